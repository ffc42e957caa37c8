// Play-through: a module-loopback from a device's source to its sink, loaded and unloaded
// on the server on the user's request; the server may refuse it, or unload it with its
// source or sink. PulseCore's loopback requests, on the callers' threads and the main loop.
#include "Devices/Pulse/PulseCore.h"
#include "Devices/Pulse/PulseRequest.h"

#include "Base/ErrorLog.h"

namespace kvdev {

namespace {
constexpr uint32_t kLoopbackPending = PA_INVALID_INDEX;
} // namespace

bool PulseCore::hasLoopback(const std::string& uid) const
{
  std::lock_guard lock(mState);
  return mLoopbacks.count(uid) > 0;
}

OSStatus PulseCore::setLoopback(const std::string& uid, bool on)
{
  if (!connected())
    return deviceGone;
  LoopLock loop(mLoop);
  {
    std::lock_guard lock(mState);
    DeviceView v;
    if (!viewOf(uid, &v))
      return deviceGone;
    if (!infoOf(v).hardwarePlaythrough)
      return deviceCantMeetRequest;
    auto it = mLoopbacks.find(uid);
    if (on == (it != mLoopbacks.end()))
      return noErr;
    if (on) {
      if (!quotable(v.source->name) || !quotable(v.sink->name))
        return paramErr;
      const std::string args = "source=\"" + v.source->name + "\" sink=\"" + v.sink->name +
                               "\" latency_msec=20 source_dont_move=true sink_dont_move=true";
      if (OSStatus st =
              pulseRequest(mContext, "-[PulseAudioBackend setLoopback]", [&](pa_context* c) {
                return pa_context_load_module(c, "module-loopback", args.c_str(),
                                              &PulseCore::moduleLoaded, this);
              }))
        return st;
      mLoopbacks[uid] = kLoopbackPending;
      mLoadQueue.emplace_back(uid, true);
    } else {
      // Off always succeeds here; a request that cannot go out has its line.
      const uint32_t module = it->second;
      if (module != kLoopbackPending)
        pulseRequest(mContext, "-[PulseAudioBackend setLoopback]", [&](pa_context* c) {
          return pa_context_unload_module(c, module, nullptr, nullptr);
        });
      else
        for (auto& q : mLoadQueue)
          if (q.first == uid)
            q.second = false;
      mLoopbacks.erase(it);
    }
  }
  post(uid, AudioDeviceEvent::Playthrough);
  return noErr;
}

// Main loop: a loopback of ours unloaded from outside (or with its source or sink).
void PulseCore::moduleRemoved(uint32_t idx)
{
  std::vector<std::string> off;
  {
    std::lock_guard lock(mState);
    for (auto it = mLoopbacks.begin(); it != mLoopbacks.end();)
      if (it->second == idx) {
        off.push_back(it->first);
        it = mLoopbacks.erase(it);
      } else {
        ++it;
      }
  }
  for (auto& uid : off)
    post(uid, AudioDeviceEvent::Playthrough);
}

// Main loop.
void PulseCore::moduleLoaded(pa_context* c, uint32_t idx, void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  std::string uid;
  bool wanted = false;
  {
    std::lock_guard lock(core->mState);
    if (core->mLoadQueue.empty())
      return;
    std::tie(uid, wanted) = core->mLoadQueue.front();
    core->mLoadQueue.pop_front();
    auto it = core->mLoopbacks.find(uid);
    if (idx == PA_INVALID_INDEX) { // the server refused the loopback
      if (it != core->mLoopbacks.end() && it->second == kLoopbackPending)
        core->mLoopbacks.erase(it);
    } else if (wanted && it != core->mLoopbacks.end()) {
      it->second = idx;
      return;
    }
  }
  if (idx == PA_INVALID_INDEX) {
    KV_LOG_ERR("-[PulseAudioBackend moduleLoaded]", deviceCantMeetRequest);
    core->post(uid, AudioDeviceEvent::Playthrough);
  } else {
    // Switched off while loading.
    pulseRequest(c, "-[PulseAudioBackend moduleLoaded]", [&](pa_context* ctx) {
      return pa_context_unload_module(ctx, idx, nullptr, nullptr);
    });
  }
}

} // namespace kvdev
