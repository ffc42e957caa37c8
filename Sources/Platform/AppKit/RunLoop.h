#pragma once
// Run-loop modes and timers that fire only in the modes they were added in.
//
// The current mode is ModalPanel while a modal panel runs (runModal), EventTracking while
// a control is tracked (a slider or scroll bar held down, a menu open), Default otherwise.
// A timer whose modes do not include the current one does not fire; once the loop is back
// in one of its modes it fires once for all the ticks it missed.
//
// Threads: everything here is main-thread only, except performOnMainThread, which any
// thread may call.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QDialog;
class QObject;

namespace appkit {

enum RunLoopMode : uint8_t {
  kDefaultRunLoopMode = 1,
  kModalPanelRunLoopMode = 2,
  kEventTrackingRunLoopMode = 4,
};
using RunLoopModes = uint8_t;
inline constexpr RunLoopModes kCommonRunLoopModes =
    kDefaultRunLoopMode | kModalPanelRunLoopMode | kEventTrackingRunLoopMode;

class Timer;

class RunLoop {
public:
  static RunLoop& main();

  RunLoopMode currentMode() const;
  bool isCurrentModeIn(RunLoopModes modes) const { return (currentMode() & modes) != 0; }

  // Modes nest: a modal panel opened from a tracked menu, and so on.
  void pushMode(RunLoopMode mode);
  void popMode(RunLoopMode mode); // removes the innermost entry of that mode

  // Installs the application-wide event filter that enters and leaves EventTracking.
  // Called once by the application; harmless to call again.
  void installTrackingFilter();

  // Internal: timers and deferred calls register here to hear of mode changes.
  void addModeObserver(void* key, std::function<void()> onChange);
  void removeModeObserver(void* key);

private:
  RunLoop() = default;
  void modeChanged();

  // main thread
  std::vector<RunLoopMode> mModeStack;
  std::vector<std::pair<void*, std::function<void()>>> mObservers;
  QObject* mTrackingFilter = nullptr;
};

// A scope in which the main run loop is in `mode`.
class RunLoopModeScope {
public:
  explicit RunLoopModeScope(RunLoopMode mode) : mMode(mode) { RunLoop::main().pushMode(mode); }
  ~RunLoopModeScope() { RunLoop::main().popMode(mMode); }
  RunLoopModeScope(const RunLoopModeScope&) = delete;
  RunLoopModeScope& operator=(const RunLoopModeScope&) = delete;

private:
  RunLoopMode mMode;
};

class Timer : public std::enable_shared_from_this<Timer> {
public:
  using Callback = std::function<void(Timer&)>;

  // A coalesced timer may fire up to 5 % of its interval (at least 20 ms) off its
  // schedule; repeating coalesced timers with the same interval settle onto the same
  // instants within a few firings and then fire in one wake-up of the thread. A precise
  // timer keeps to the millisecond. Intervals under 20 ms are always precise.
  enum class Precision : uint8_t { Precise, Coalesced };

  // Starts a timer whose first firing is `interval` seconds from now. The caller holds the
  // returned reference; the timer stops firing when invalidated or when the last
  // reference goes.
  static std::shared_ptr<Timer> scheduled(double intervalSeconds, bool repeats, RunLoopModes modes,
                                          Callback callback);
  // The same, first firing `firstSeconds` from now and then every `intervalSeconds`.
  static std::shared_ptr<Timer> scheduled(double firstSeconds, double intervalSeconds, bool repeats,
                                          RunLoopModes modes, Callback callback,
                                          Precision precision = Precision::Precise);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void invalidate();
  bool isValid() const { return mValid; }
  double interval() const { return mInterval; }
  RunLoopModes modes() const { return mModes; }
  Precision precision() const;
  uint64_t fireCount() const { return mFireCount; }

private:
  struct Private;
  Timer(double interval, bool repeats, RunLoopModes modes, Callback cb);
  void tick();
  void fire();

  // main thread
  double mInterval;
  bool mRepeats;
  RunLoopModes mModes;
  Callback mCallback;
  bool mValid = true;
  bool mMissed = false;
  uint64_t mFireCount = 0;
  std::unique_ptr<Private> d;
};

// Queues `fn` to run on the main thread once the main loop is in one of `modes`. With
// `wait` the calling thread blocks until it has run (never pass wait from the main thread
// or from real-time code).
void performOnMainThread(std::function<void()> fn, RunLoopModes modes, bool wait = false);

// Runs a dialog application-modally in the modal-panel mode; returns QDialog::exec's code.
int runModal(QDialog& dialog);

bool isMainThread();

} // namespace appkit
