#pragma once
// How long a backend waits before its next attempt to reach a sound or video server that
// went away: short at first (a restart takes a moment), doubling up to a ceiling, so a
// server that stays down costs one attempt every couple of seconds and no log lines.
//
// Threads: owned by one backend thread (its main loop); no locks.
#include <algorithm>
#include <cstdint>

namespace kvdev {

class ReconnectBackoff {
public:
  static constexpr int kFirstMs = 100;
  static constexpr int kMostMs = 2000;

  // The wait before the next attempt; each call doubles the one after, up to kMostMs.
  int next()
  {
    const int ms = mNextMs;
    mNextMs = std::min(mNextMs * 2, kMostMs);
    ++mAttempts;
    return ms;
  }
  // The server answered: the next loss starts again from the short wait.
  void reset()
  {
    mNextMs = kFirstMs;
    mAttempts = 0;
  }
  // Attempts since the last reset.
  uint32_t attempts() const { return mAttempts; }

private:
  int mNextMs = kFirstMs;
  uint32_t mAttempts = 0;
};

} // namespace kvdev
