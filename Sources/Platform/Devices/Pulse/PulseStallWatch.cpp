#include "Devices/Pulse/PulseCore.h"

#include "Devices/Pulse/PulseRequest.h"
#include "Devices/Pulse/PulseStreams.h"
#include "Base/Clock.h"
#include "Base/ErrorLog.h"

namespace kvdev {

// ---------------------------------------------------------------------------------------
// Captures that stop delivering (main loop, or a caller holding the loop lock)

void PulseCore::captureStarted(const std::string& uid, PulseCapture* capture)
{
  Watched w;
  w.capture = capture;
  w.seen = capture->delivered;
  w.sinceNs = w.startNs = steadyNowNs();
  mCaptures[uid] = w;
  armStallCheck();
}

void PulseCore::captureStopped(const std::string& uid) { mCaptures.erase(uid); }

void PulseCore::playbackStarted(const std::string& uid, PulsePlayback* playback)
{
  mPlaybacks[uid] = WatchedPlayback{playback, playback->written};
  armStallCheck();
}

void PulseCore::playbackStopped(const std::string& uid) { mPlaybacks.erase(uid); }

void PulseCore::armStallCheck()
{
  if (mStallCheck)
    return;
  mLastCheckNs = steadyNowNs();
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mLoop);
  timeval tv = fromNow(kPulseStallCheckUs);
  mStallCheck = api->time_new(api, &tv, &PulseCore::stallTimer, this);
}

// Main loop. A capture whose deliveries have not moved for kPulseStallNs loses its device
// (a frozen server, a source that hangs); it is found again when data flows once more, or,
// with no capture left on it, when the server answers a request again.
void PulseCore::stallTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*,
                           void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  const int64_t now = steadyNowNs();
  // A late wake-up of our own loop says nothing about the server: start counting again.
  const bool late = now - core->mLastCheckNs > 3 * int64_t(kPulseStallCheckUs) * 1000;
  core->mLastCheckNs = now;
  std::vector<StallEvent> events;
  bool ping = false;
  {
    std::lock_guard lock(core->mState);
    core->watchCaptures(now, late, &events);
    core->watchPlaybacks(now, late, &events);
    for (auto& uid : core->mStalled)
      if (!core->mCaptures.count(uid) && !core->mPlaybacks.count(uid))
        ping = true;
  }
  for (auto& ev : events) {
    if (ev.why)
      KV_LOG_ERR(ev.why, deviceGone);
    core->post(ev.uid, ev.event);
  }
  if (ping)
    core->pingServer();
  bool again;
  {
    std::lock_guard lock(core->mState);
    again = !core->mCaptures.empty() || !core->mPlaybacks.empty() || !core->mStalled.empty();
  }
  if (again) {
    timeval tv = fromNow(kPulseStallCheckUs);
    api->time_restart(e, &tv);
  } else {
    api->time_free(e);
    core->mStallCheck = nullptr;
  }
}

// Main loop, under mState: each running capture's deliveries since the last look.
void PulseCore::watchCaptures(int64_t now, bool late, std::vector<StallEvent>* events)
{
  constexpr const char* kCaptureStalled =
      "-[PulseAudioBackend stallTimer] the capture stopped delivering";
  for (auto& [uid, w] : mCaptures) {
    // Only a stream of the current connection is judged: one the server took down with
    // it has already died with its device.
    pa_stream* st = w.capture->stream;
    if (!st || pa_stream_get_state(st) != PA_STREAM_READY || w.capture->orphaned)
      continue;
    const uint64_t seen = w.capture->delivered;
    const bool moved = seen != w.seen;
    if (moved && w.baseNs < 0) {
      // The first data since the start: what a late start took is not a stall. A stream
      // taken over from a stopped capture has delivered before: only what came since its
      // start counts.
      w.baseNs = now;
      w.baseBytes = w.seen;
    }
    if (moved || late) {
      const uint64_t before = w.seen;
      w.seen = seen;
      w.sinceNs = now;
      if (late && w.baseNs >= 0) {
        w.baseNs = now;
        w.baseBytes = seen;
      }
      if (moved && mStalled.erase(uid)) {
        // Found again: its sound is counted from here, the block that came with it too
        // (as at the first data): a source that hands over seconds at a time is not lost
        // again a second after it was found.
        w.baseNs = now;
        w.baseBytes = before;
        events->push_back({uid, AudioDeviceEvent::Revived, nullptr});
      }
      continue;
    }
    bool stalled;
    if (w.baseNs < 0) {
      // Until its first data a stream is starting: a fresh or resumed source (a null
      // sink's monitor) may take a second or two; only a start that never comes is lost.
      stalled = now - w.startNs > kPulseStartNs;
    } else {
      const double bytesPerSecond = double(w.capture->channels) * sizeof(float) * w.capture->rate;
      const int64_t soundNs =
          bytesPerSecond > 0 ? int64_t(double(seen - w.baseBytes) / bytesPerSecond * 1e9) : 0;
      stalled = now - w.sinceNs > kPulseStallNs && (now - w.baseNs) - soundNs > kPulseStallNs;
    }
    if (stalled && !mStalled.count(uid)) {
      mStalled.insert(uid);
      events->push_back({uid, AudioDeviceEvent::Died, kCaptureStalled});
    }
  }
}

// Main loop, under mState: a preview output the server takes nothing from while its
// sources have sound; one that is written to again is found again.
void PulseCore::watchPlaybacks(int64_t now, bool late, std::vector<StallEvent>* events)
{
  for (auto& [uid, w] : mPlaybacks) {
    PulsePlayback* pb = w.playback;
    if (!pb->stream || pa_stream_get_state(pb->stream) != PA_STREAM_READY || pb->orphaned)
      continue;
    const bool moved = pb->written != w.written;
    w.written = pb->written;
    if (late) { // our own late wake-up: count again from now
      pb->starvedSinceNs = -1;
      pb->lastWriteNs = now;
    }
    if (moved && !mCaptures.count(uid) && mStalled.erase(uid))
      events->push_back({uid, AudioDeviceEvent::Revived, nullptr});
    // One the server never started playing counts from its start, with a start's grace.
    const bool starved = pb->starvedSinceNs >= 0 && now - pb->starvedSinceNs > kPulseStallNs;
    const bool neverStarted = !pb->served && pb->written > 0 && now - pb->startNs > kPulseStartNs &&
                              pb->preview->anyQueued();
    if ((starved || neverStarted) && !mStalled.count(uid)) {
      mStalled.insert(uid);
      events->push_back({uid, AudioDeviceEvent::Died,
                         neverStarted
                             ? "-[PulseAudioBackend stallTimer] the server never started playing"
                             : "-[PulseAudioBackend stallTimer] the server stopped playing"});
    }
  }
}

// Main loop: a device lost with no stream of ours on it to find it again; one request,
// and its answer (serverAnswered) brings it back.
void PulseCore::pingServer()
{
  if (!mPingPending && pulseContextReady(mContext) &&
      pulseRequest(mContext, "-[PulseAudioBackend stallTimer]", [&](pa_context* c) {
        return pa_context_get_server_info(c, &PulseCore::serverAnswered, this);
      }) == noErr) {
    mPingPending = true;
    ++mRequests;
  }
}

// Main loop: the server answered; stalled devices with no capture of ours are back.
void PulseCore::serverAnswered(pa_context*, const pa_server_info*, void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  core->mPingPending = false;
  std::vector<std::string> back;
  {
    std::lock_guard lock(core->mState);
    for (auto it = core->mStalled.begin(); it != core->mStalled.end();)
      if (!core->mCaptures.count(*it) && !core->mPlaybacks.count(*it)) {
        back.push_back(*it);
        it = core->mStalled.erase(it);
      } else {
        ++it;
      }
  }
  for (auto& uid : back)
    core->post(uid, AudioDeviceEvent::Revived);
}

} // namespace kvdev
