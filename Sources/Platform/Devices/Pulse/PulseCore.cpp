#include "Devices/Pulse/PulseCore.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <thread>
#include <utility>

#include "Devices/Pulse/PulseRequest.h"
#include "Base/ErrorLog.h"

namespace kvdev {

// ---------------------------------------------------------------------------------------
// The connection, made again when lost (main loop)

PulseCore::PulseCore(AudioDeviceRegistry& registry)
    : mRegistry(&registry),
      mEvents([this](const std::string& uid,
                     AudioDeviceEvent event) { mRegistry->notify(uid, event); },
              "kv-pulse-events")
{
}

PulseCore::~PulseCore()
{
  detach();
  if (mLoop) {
    pa_threaded_mainloop_stop(mLoop);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mLoop);
    for (pa_time_event** e : {&mRetry, &mBatch, &mStallCheck})
      if (*e) {
        api->time_free(*e);
        *e = nullptr;
      }
    for (pa_context* c : {mContext, mOutContext})
      if (c) {
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_set_subscribe_callback(c, nullptr, nullptr);
        pa_context_disconnect(c);
        pa_context_unref(c);
      }
    for (pa_context* c : mRetired)
      pa_context_unref(c);
    pa_threaded_mainloop_free(mLoop);
  }
}

void PulseCore::detach() { mEvents.stop(); }

void PulseCore::post(const std::string& uid, AudioDeviceEvent event) { mEvents.post(uid, event); }

PulseTraffic PulseCore::traffic() const
{
  // The counters are loaded one after another, so the four values need not come from the same
  // instant.
  PulseTraffic t;
  t.serverEvents = mServerEvents.load();
  t.requests = mRequests.load();
  t.refreshes = mRefreshes.load();
  t.connections = mConnections.load();
  return t;
}

bool PulseCore::connect(int timeoutMs)
{
  mLoop = pa_threaded_mainloop_new();
  if (!mLoop)
    return false;
  if (pa_threaded_mainloop_start(mLoop) < 0)
    return false;
  {
    LoopLock lock(mLoop);
    // The loop thread carries every capture and playback: on a busy machine a thread of
    // ordinary priority waits for a core tens of milliseconds, and a monitored input that
    // comes that late is a cycle of silence on a server that plays in small cycles. Real
    // time when the system lets us (best effort, as the synthetic device's thread).
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(mLoop),
        [](pa_mainloop_api*, void*) {
          pthread_setname_np(pthread_self(), "kv-pulse");
          sched_param param{};
          param.sched_priority = 10;
          pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        },
        nullptr);
    if (!openContext())
      return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pa_threaded_mainloop_lock(mLoop);
  while (!mConnected.load() && !mFirstFailed && std::chrono::steady_clock::now() < deadline) {
    pa_threaded_mainloop_unlock(mLoop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(mLoop);
  }
  const bool ok = mConnected.load();
  if (!ok)
    mFirstFailed = true; // a late answer must not bring this half-made core to life
  pa_threaded_mainloop_unlock(mLoop);
  return ok;
}

// Main loop (or the connecting thread holding the loop lock). The preview outputs play
// through a second connection: pipewire-pulse holds back a client's record data while the
// same client has a playback stream (it came 10-35 ms late and in bursts, against a steady
// 5.3 ms for a record stream alone), and a monitored input is heard that much later, its
// output running dry between bursts. The two are one connection to the rest of the
// backend: ready when both are, lost when either is.
bool PulseCore::openContext()
{
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mLoop);
  mContext = pa_context_new(api, "Kestrova");
  if (!mContext)
    return false;
  mOutContext = pa_context_new(api, "Kestrova preview");
  if (!mOutContext)
    return false;
  mContextReady = mOutContextReady = false;
  ++mConnections;
  // No autospawn: a machine without a server must not get one from us. Later connections
  // go to the server of the first, whatever the environment says by then.
  const char* server = mServer.empty() ? nullptr : mServer.c_str();
  for (pa_context* c : {mContext, mOutContext}) {
    pa_context_set_state_callback(c, &PulseCore::contextState, this);
    if (pa_context_connect(c, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return false;
  }
  return true;
}

// Main loop, and the connecting thread holding the loop lock: a connection that failed to
// start, or that is given up, goes with its state callback gone.
void PulseCore::dropContexts()
{
  for (pa_context** c : {&mContext, &mOutContext}) {
    if (!*c)
      continue;
    pa_context_set_state_callback(*c, nullptr, nullptr);
    pa_context_set_subscribe_callback(*c, nullptr, nullptr);
    pa_context_disconnect(*c);
    pa_context_unref(*c);
    *c = nullptr;
  }
}

void PulseCore::contextState(pa_context* c, void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  if (c != core->mContext && c != core->mOutContext)
    return;
  const auto s = pa_context_get_state(c);
  if (s == PA_CONTEXT_READY) {
    if (core->mFirstFailed)
      return;
    (c == core->mContext ? core->mContextReady : core->mOutContextReady) = true;
    if (!core->mContextReady || !core->mOutContextReady)
      return;
    if (core->mServer.empty())
      if (const char* server = pa_context_get_server(core->mContext))
        core->mServer = server;
    core->startLoading();
    return;
  }
  if (PA_CONTEXT_IS_GOOD(s))
    return;
  if (!core->mEverConnected) {
    core->mFirstFailed = true; // connect() gives up; nobody retries a backend never made
    return;
  }
  core->connectionLost();
}

// Main loop: the server went away, or an attempt to reach it again failed.
void PulseCore::connectionLost()
{
  if (mConnected.exchange(false)) {
    // Every device dies with it; the one line for a lost server (attempts log nothing).
    KV_LOG_ERR("-[PulseAudioBackend contextState]", deviceGone);
    {
      std::lock_guard lock(mState);
      mSinks.clear();
      mSources.clear();
      mCards.clear();
      mLoopbacks.clear();
      mLoadQueue.clear();
      mVolumePending.clear();
      mStalled.clear();
      refresh();
      mLoaded = false;
    }
    mDirty = Dirty{};
    mBatchReplies = 0;
    mPingPending = false;
  }
  // A context that was ready may still be named by a stream: it stays until the core goes
  // (two per server restart). An attempt that never got through goes at once. One of the
  // pair may still be connected: it is ended, and its streams fail with it.
  for (auto [c, ready] :
       {std::pair{&mContext, mContextReady}, std::pair{&mOutContext, mOutContextReady}}) {
    if (!*c)
      continue;
    pa_context_set_state_callback(*c, nullptr, nullptr);
    pa_context_set_subscribe_callback(*c, nullptr, nullptr);
    pa_context_disconnect(*c);
    if (ready)
      mRetired.push_back(*c);
    else
      pa_context_unref(*c);
    *c = nullptr;
  }
  mContextReady = mOutContextReady = false;
  scheduleRetry();
}

void PulseCore::scheduleRetry()
{
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mLoop);
  // The backoff's number is multiplied by 1000 to give microseconds, so 500 becomes 500,000.
  timeval tv = fromNow(pa_usec_t(mBackoff.next()) * 1000);
  // Failing to connect can lead here twice, from connectionLost() and from retryTimer().
  // Restarting the armed timer keeps it to one.
  if (mRetry)
    api->time_restart(mRetry, &tv);
  else
    mRetry = api->time_new(api, &tv, &PulseCore::retryTimer, this);
}

void PulseCore::retryTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*,
                           void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  api->time_free(e);
  core->mRetry = nullptr;
  if (core->mContext)
    return;
  if (!core->openContext()) {
    core->dropContexts();
    core->scheduleRetry();
  }
}

// Main loop: one subscription per connection, and each list asked for once.
void PulseCore::startLoading()
{
  {
    std::lock_guard lock(mState);
    mLoaded = false;
  }
  mPending = 4;
  pa_context_set_subscribe_callback(mContext, &PulseCore::subscribed, this);
  const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                           PA_SUBSCRIPTION_MASK_CARD | PA_SUBSCRIPTION_MASK_SERVER |
                                           PA_SUBSCRIPTION_MASK_MODULE);
  constexpr auto kCards =
      &nodeReply<pa_card_info, &PulseCore::storeCard, &PulseCore::initialListDone>;
  constexpr auto kSinks =
      &nodeReply<pa_sink_info, &PulseCore::storeSink, &PulseCore::initialListDone>;
  constexpr auto kSources =
      &nodeReply<pa_source_info, &PulseCore::storeSource, &PulseCore::initialListDone>;
  constexpr const char* kWhere = "-[PulseAudioBackend startLoading]";
  auto self = this;
  const bool sent =
      pulseRequest(mContext, kWhere,
                   [&](pa_context* c) {
                     return pa_context_subscribe(c, mask, nullptr, nullptr);
                   }) == noErr &&
      pulseRequest(mContext, kWhere,
                   [&](pa_context* c) { return pa_context_get_card_info_list(c, kCards, self); }) ==
          noErr &&
      pulseRequest(mContext, kWhere,
                   [&](pa_context* c) { return pa_context_get_sink_info_list(c, kSinks, self); }) ==
          noErr &&
      pulseRequest(mContext, kWhere,
                   [&](pa_context* c) {
                     return pa_context_get_source_info_list(c, kSources, self);
                   }) == noErr &&
      pulseRequest(mContext, kWhere, [&](pa_context* c) {
        return pa_context_get_server_info(c, &PulseCore::initialServer, self);
      }) == noErr;
  if (!sent) {
    // The connection failed under us: ended here, it is made again like any lost one (a
    // first connection gives up), and the lists already asked for never answer.
    pa_context_disconnect(mContext);
    return;
  }
  mRequests += 4;
}

void PulseCore::loaded()
{
  // Connected before the devices are announced: whoever hears Revived may start a stream
  // at once.
  mBackoff.reset();
  // Also what lets connect() stop waiting.
  mConnected.store(true);
  {
    std::lock_guard lock(mState);
    mLoaded = true;
    // Filling the snapshot directly posts no events. On a later connection the snapshot is empty
    // after the loss, so refresh() sees the devices as new.
    if (!mEverConnected) {
      // The first connection: what the server has is where events start from.
      for (auto& v : views())
        mSnapshot[v.uid] = summaryOf(v);
    } else {
      // Again after a loss: devices held open come back (Revived), the rest are listed.
      refresh();
    }
  }
  // Set last, because the branch above needs the value from before this connection.
  mEverConnected = true;
}

void PulseCore::subscribed(pa_context*, pa_subscription_event_type_t t, uint32_t idx, void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  const auto facility = pa_subscription_event_type_t(t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK);
  const bool removed = (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  if (!removed && facility != PA_SUBSCRIPTION_EVENT_MODULE)
    ++core->mServerEvents;
  if (facility == PA_SUBSCRIPTION_EVENT_MODULE) {
    if (removed)
      core->moduleRemoved(idx);
    return;
  }
  if (removed) {
    std::lock_guard lock(core->mState);
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK: core->mSinks.erase(idx); break;
    case PA_SUBSCRIPTION_EVENT_SOURCE: core->mSources.erase(idx); break;
    case PA_SUBSCRIPTION_EVENT_CARD: core->mCards.erase(idx); break;
    default: break;
    }
    // A reply already asked for would bring it back: it is asked again with the batch.
    core->mDirty.sinks.erase(facility == PA_SUBSCRIPTION_EVENT_SINK ? idx : kPulseNone);
    core->mDirty.sources.erase(facility == PA_SUBSCRIPTION_EVENT_SOURCE ? idx : kPulseNone);
    core->mDirty.cards.erase(facility == PA_SUBSCRIPTION_EVENT_CARD ? idx : kPulseNone);
    core->mDirty.refresh = true;
    core->scheduleBatch();
    return;
  }
  core->markDirty(facility, idx);
}

} // namespace kvdev
