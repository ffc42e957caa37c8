#include "Devices/Pulse/PulseCore.h"

#include <chrono>
#include <thread>

#include "Devices/Pulse/PulseChannelMap.h"
#include "Devices/Pulse/PulseDevice.h"
#include "Devices/Pulse/PulseRequest.h"
#include "Devices/Pulse/PulseStreams.h"
#include "Base/Clock.h"
#include "Base/ErrorLog.h"

namespace kvdev {

namespace {
// The main loop's own timers (not tied to a context, which may be replaced) take times of
// day.
timeval fromNow(pa_usec_t us)
{
  timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, us);
  return tv;
}

struct VolumeRequest {
  PulseCore* core;
  bool sink;
  uint32_t index;
};
} // namespace

// ---------------------------------------------------------------------------------------
// The connection and the mirror

PulseCore::PulseCore(AudioDeviceRegistry& registry)
    : mRegistry(&registry),
      mEvents([this](const std::string& uid, AudioDeviceEvent event) {
        mRegistry->notify(uid, event);
      },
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
    if (mContext) {
      pa_context_set_state_callback(mContext, nullptr, nullptr);
      pa_context_set_subscribe_callback(mContext, nullptr, nullptr);
      pa_context_disconnect(mContext);
      pa_context_unref(mContext);
    }
    for (pa_context* c : mRetired)
      pa_context_unref(c);
    pa_threaded_mainloop_free(mLoop);
  }
}

void PulseCore::detach()
{
  mEvents.stop();
}

void PulseCore::post(const std::string& uid, AudioDeviceEvent event)
{
  mEvents.post(uid, event);
}

PulseTraffic PulseCore::traffic() const
{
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
    mFirstFailed = true;  // a late answer must not bring this half-made core to life
  pa_threaded_mainloop_unlock(mLoop);
  return ok;
}

// Main loop (or the connecting thread holding the loop lock).
bool PulseCore::openContext()
{
  mContext = pa_context_new(pa_threaded_mainloop_get_api(mLoop), "Kestrova");
  if (!mContext)
    return false;
  mContextReady = false;
  ++mConnections;
  pa_context_set_state_callback(mContext, &PulseCore::contextState, this);
  // No autospawn: a machine without a server must not get one from us. Later connections
  // go to the server of the first, whatever the environment says by then.
  return pa_context_connect(mContext, mServer.empty() ? nullptr : mServer.c_str(),
                            PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void PulseCore::contextState(pa_context* c, void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  if (c != core->mContext)
    return;
  const auto s = pa_context_get_state(c);
  if (s == PA_CONTEXT_READY) {
    if (core->mFirstFailed)
      return;
    core->mContextReady = true;
    if (core->mServer.empty())
      if (const char* server = pa_context_get_server(c))
        core->mServer = server;
    core->startLoading();
    return;
  }
  if (PA_CONTEXT_IS_GOOD(s))
    return;
  if (!core->mEverConnected) {
    core->mFirstFailed = true;  // connect() gives up; nobody retries a backend never made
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
  // (one per server restart). An attempt that never got through goes at once.
  pa_context_set_state_callback(mContext, nullptr, nullptr);
  pa_context_set_subscribe_callback(mContext, nullptr, nullptr);
  if (mContextReady)
    mRetired.push_back(mContext);
  else
    pa_context_unref(mContext);
  mContext = nullptr;
  scheduleRetry();
}

void PulseCore::scheduleRetry()
{
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mLoop);
  timeval tv = fromNow(pa_usec_t(mBackoff.next()) * 1000);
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
    if (core->mContext) {
      pa_context_set_state_callback(core->mContext, nullptr, nullptr);
      pa_context_unref(core->mContext);
      core->mContext = nullptr;
    }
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
  const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK |
                                           PA_SUBSCRIPTION_MASK_SOURCE |
                                           PA_SUBSCRIPTION_MASK_CARD |
                                           PA_SUBSCRIPTION_MASK_SERVER |
                                           PA_SUBSCRIPTION_MASK_MODULE);
  constexpr auto kCards = &nodeReply<pa_card_info, &PulseCore::storeCard, &PulseCore::initialListDone>;
  constexpr auto kSinks = &nodeReply<pa_sink_info, &PulseCore::storeSink, &PulseCore::initialListDone>;
  constexpr auto kSources =
      &nodeReply<pa_source_info, &PulseCore::storeSource, &PulseCore::initialListDone>;
  constexpr const char* kWhere = "-[PulseAudioBackend startLoading]";
  auto self = this;
  const bool sent =
      pulseRequest(mContext, kWhere,
                   [&](pa_context* c) { return pa_context_subscribe(c, mask, nullptr, nullptr); }) ==
          noErr &&
      pulseRequest(mContext, kWhere,
                   [&](pa_context* c) { return pa_context_get_card_info_list(c, kCards, self); }) ==
          noErr &&
      pulseRequest(mContext, kWhere,
                   [&](pa_context* c) { return pa_context_get_sink_info_list(c, kSinks, self); }) ==
          noErr &&
      pulseRequest(mContext, kWhere,
                   [&](pa_context* c) { return pa_context_get_source_info_list(c, kSources, self); }) ==
          noErr &&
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
  mConnected.store(true);
  {
    std::lock_guard lock(mState);
    mLoaded = true;
    if (!mEverConnected) {
      // The first connection: what the server has is where events start from.
      for (auto& v : views())
        mSnapshot[v.uid] = summaryOf(v);
    } else {
      // Again after a loss: devices held open come back (Revived), the rest are listed.
      refresh();
    }
  }
  mEverConnected = true;
}

void PulseCore::subscribed(pa_context*, pa_subscription_event_type_t t, uint32_t idx,
                           void* self)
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

// ---------------------------------------------------------------------------------------
// Coalesced requests (main loop)

void PulseCore::markDirty(pa_subscription_event_type_t facility, uint32_t idx)
{
  switch (facility) {
  case PA_SUBSCRIPTION_EVENT_SINK: mDirty.sinks.insert(idx); break;
  case PA_SUBSCRIPTION_EVENT_SOURCE: mDirty.sources.insert(idx); break;
  case PA_SUBSCRIPTION_EVENT_CARD: mDirty.cards.insert(idx); break;
  case PA_SUBSCRIPTION_EVENT_SERVER: mDirty.server = true; break;
  default: return;
  }
  scheduleBatch();
}

void PulseCore::scheduleBatch()
{
  if (mBatch)
    return;  // the batch already due takes this one in
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mLoop);
  timeval tv = fromNow(kPulseCoalesceUs);
  mBatch = api->time_new(api, &tv, &PulseCore::batchTimer, this);
}

void PulseCore::batchTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*,
                           void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  api->time_free(e);
  core->mBatch = nullptr;
  core->sendBatch();
}

void PulseCore::sendBatch()
{
  constexpr auto kBatchSink = &nodeReply<pa_sink_info, &PulseCore::storeSink, &PulseCore::batchReplyDone>;
  constexpr auto kBatchSource =
      &nodeReply<pa_source_info, &PulseCore::storeSource, &PulseCore::batchReplyDone>;
  constexpr auto kBatchCard = &nodeReply<pa_card_info, &PulseCore::storeCard, &PulseCore::batchReplyDone>;
  Dirty d = std::move(mDirty);
  mDirty = Dirty{};
  if (!mContext || pa_context_get_state(mContext) != PA_CONTEXT_READY || !mConnected.load())
    return;
  // More than a few nodes of one kind changed: their whole list is one request.
  constexpr size_t kListFrom = 4;
  // After one request fails the connection has: the rest are not tried (its loss is
  // told by the state callback, and the next connection asks for everything).
  bool failed = false;
  auto ask = [&](auto&& call) {
    if (failed)
      return;
    if (pulseRequest(mContext, "-[PulseAudioBackend sendBatch]", call) != noErr) {
      failed = true;
      return;
    }
    ++mRequests;
    ++mBatchReplies;
  };
  auto self = this;
  if (d.all || d.sinks.size() >= kListFrom)
    ask([&](pa_context* c) { return pa_context_get_sink_info_list(c, kBatchSink, self); });
  else
    for (uint32_t i : d.sinks)
      ask([&](pa_context* c) { return pa_context_get_sink_info_by_index(c, i, kBatchSink, self); });
  if (d.all || d.sources.size() >= kListFrom)
    ask([&](pa_context* c) { return pa_context_get_source_info_list(c, kBatchSource, self); });
  else
    for (uint32_t i : d.sources)
      ask([&](pa_context* c) {
        return pa_context_get_source_info_by_index(c, i, kBatchSource, self);
      });
  if (d.all || d.cards.size() >= kListFrom)
    ask([&](pa_context* c) { return pa_context_get_card_info_list(c, kBatchCard, self); });
  else
    for (uint32_t i : d.cards)
      ask([&](pa_context* c) { return pa_context_get_card_info_by_index(c, i, kBatchCard, self); });
  if (d.all || d.server)
    ask([&](pa_context* c) { return pa_context_get_server_info(c, &PulseCore::batchServer, self); });
  if (mBatchReplies == 0 && d.refresh) {
    std::lock_guard lock(mState);
    refresh();
  } else if (d.refresh) {
    mDirty.refresh = true;  // done with the replies' refresh
  }
}

// One reply of a batch is complete; the last one turns the whole batch into events.
void PulseCore::batchReplyDone()
{
  if (mBatchReplies > 0 && --mBatchReplies > 0)
    return;
  mDirty.refresh = false;
  std::lock_guard lock(mState);
  refresh();
}

void PulseCore::batchServer(pa_context* c, const pa_server_info* i, void* self)
{
  serverInfo(c, i, self);
  static_cast<PulseCore*>(self)->batchReplyDone();
}

// ---------------------------------------------------------------------------------------
// The mirror

void PulseCore::storeSink(const pa_sink_info* i)
{
  NodeRec n = sinkRecord(*i);
  std::lock_guard lock(mState);
  if (mVolumePending.count({true, n.index}))
    if (auto it = mSinks.find(n.index); it != mSinks.end())
      n.volume = it->second.volume;
  mSinks[n.index] = std::move(n);
}

void PulseCore::storeSource(const pa_source_info* i)
{
  NodeRec n = sourceRecord(*i);
  std::lock_guard lock(mState);
  if (mVolumePending.count({false, n.index}))
    if (auto it = mSources.find(n.index); it != mSources.end())
      n.volume = it->second.volume;
  mSources[n.index] = std::move(n);
}

void PulseCore::storeCard(const pa_card_info* i)
{
  CardRec c = cardRecord(*i);
  std::lock_guard lock(mState);
  mCards[c.index] = std::move(c);
}

void PulseCore::serverInfo(pa_context*, const pa_server_info* i, void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  if (!i)
    return;
  std::lock_guard lock(core->mState);
  core->mDefaultSink = i->default_sink_name ? i->default_sink_name : "";
  core->mDefaultSource = i->default_source_name ? i->default_source_name : "";
}

// The first lists of a connection: stored as they come, turned into events once all are in.
void PulseCore::initialListDone()
{
  if (--mPending == 0)
    loaded();
}

void PulseCore::initialServer(pa_context* c, const pa_server_info* i, void* self)
{
  serverInfo(c, i, self);
  static_cast<PulseCore*>(self)->initialListDone();
}

void PulseCore::requestDone(pa_context*, int success, void* self)
{
  if (!success) {
    auto* core = static_cast<PulseCore*>(self);
    KV_LOG_ERR("-[PulseAudioBackend requestDone]", deviceCantMeetRequest);
    core->reloadAll();
  }
}

void PulseCore::reloadAll()
{
  mDirty.all = true;
  scheduleBatch();
}

std::vector<DeviceView> PulseCore::views() const
{
  struct Group {
    std::string key, name;
    std::vector<const NodeRec*> sinks, sources, monitors;
  };
  std::vector<Group> groups;
  auto groupOf = [&](const std::string& key) -> Group& {
    for (auto& g : groups)
      if (g.key == key)
        return g;
    groups.push_back({key, {}, {}, {}, {}});
    return groups.back();
  };
  auto keyOf = [&](const NodeRec& n, std::string* name) -> std::string {
    const NodeRec* base = &n;
    if (!n.isSink && n.monitorOf != kPulseNone)
      if (auto it = mSinks.find(n.monitorOf); it != mSinks.end())
        base = &it->second;
    if (base->card != kPulseNone)
      if (auto it = mCards.find(base->card); it != mCards.end()) {
        *name = it->second.description;
        return it->second.name;
      }
    *name = base->description;
    if (!base->busPath.empty())
      return "bus:" + base->busPath;
    return base->name;
  };
  for (auto& [idx, n] : mSinks) {
    std::string name;
    auto& g = groupOf(keyOf(n, &name));
    g.sinks.push_back(&n);
    if (g.name.empty())
      g.name = name;
  }
  for (auto& [idx, n] : mSources) {
    std::string name;
    auto& g = groupOf(keyOf(n, &name));
    (n.monitorOf != kPulseNone ? g.monitors : g.sources).push_back(&n);
    if (g.name.empty())
      g.name = name;
  }
  std::vector<DeviceView> out;
  for (auto& g : groups) {
    DeviceView v;
    v.uid = "pulse:" + g.key;
    v.name = g.name;
    v.sink = g.sinks.empty() ? nullptr : g.sinks.front();
    v.source = !g.sources.empty() ? g.sources.front()
                                  : (g.monitors.empty() ? nullptr : g.monitors.front());
    out.push_back(std::move(v));
  }
  return out;
}

bool PulseCore::viewOf(const std::string& uid, DeviceView* out) const
{
  for (auto& v : views())
    if (v.uid == uid) {
      *out = v;
      return true;
    }
  return false;
}

AudioDeviceInfo PulseCore::infoOf(const DeviceView& v) const
{
  AudioDeviceInfo d;
  d.uid = v.uid;
  d.name = v.name;
  d.backend = "pulse";
  d.canRecord = v.source != nullptr;
  d.canPreview = v.sink != nullptr;
  d.recordHardwareGain = d.canRecord;
  // A sink's volume is every program's on the desktop: the preview's gain is ours, applied
  // to our own sound.
  d.previewHardwareGain = false;
  d.hardwarePlaythrough = v.source && v.sink && v.source->monitorOf != v.sink->index;
  d.recordMonitorsPreview = v.source && v.sink && v.source->monitorOf == v.sink->index;
  d.alive = mStalled.count(v.uid) == 0;
  const Chosen* chosen = nullptr;
  if (auto it = mChosen.find(v.uid); it != mChosen.end())
    chosen = &it->second;
  if (v.source) {
    d.inputs = nodePorts(*v.source, &d.selectedInput);
    d.recordFormats = nodeFormats(*v.source);
    d.recordFormat = chosen && chosen->hasRecord && hasStreamFormat(d.recordFormats, chosen->record)
                         ? chosen->record
                         : nativeFormat(*v.source);
    d.recordChannelLabels = labelsFromPulseMap(v.source->map);
  }
  if (v.sink) {
    d.outputs = nodePorts(*v.sink, &d.selectedOutput);
    d.previewFormats = nodeFormats(*v.sink);
    d.previewFormat = chosen && chosen->hasPreview && hasStreamFormat(d.previewFormats, chosen->preview)
                          ? chosen->preview
                          : nativeFormat(*v.sink);
    d.previewChannelLabels = labelsFromPulseMap(v.sink->map);
  }
  return d;
}

Summary PulseCore::summaryOf(const DeviceView& v) const
{
  Summary s;
  s.name = v.name;
  if (v.source) {
    s.source = v.source->index;
    s.recordFormats = nodeFormats(*v.source);
    s.recordLabels = labelsFromPulseMap(v.source->map);
    s.recordVolume = v.source->volume;
    s.inPorts = v.source->ports;
    s.inActive = v.source->activePort;
  }
  if (v.sink) {
    s.sink = v.sink->index;
    s.previewFormats = nodeFormats(*v.sink);
    s.previewLabels = labelsFromPulseMap(v.sink->map);
    s.outPorts = v.sink->ports;
    s.outActive = v.sink->activePort;
  }
  return s;
}

void PulseCore::refresh()
{
  if (!mLoaded)
    return;
  ++mRefreshes;
  std::map<std::string, Summary> now;
  std::map<std::string, DeviceView> byUid;
  for (auto& v : views()) {
    now[v.uid] = summaryOf(v);
    byUid[v.uid] = v;
  }
  bool listChanged = false;
  for (auto& [uid, old] : mSnapshot) {
    if (now.count(uid))
      continue;
    listChanged = true;
    // Keep what it was while someone still holds it, so its info reads "not alive".
    if (auto it = mOpen.find(uid); it != mOpen.end() && !it->second.expired()) {
      AudioDeviceInfo d;
      d.uid = uid;
      d.name = old.name;
      d.backend = "pulse";
      d.canRecord = old.source != kPulseNone;
      d.canPreview = old.sink != kPulseNone;
      d.alive = false;
      mDead[uid] = d;
    }
    mLoopbacks.erase(uid);
    mStalled.erase(uid);  // gone for good now; a node that comes back starts afresh
    post(uid, AudioDeviceEvent::Died);
  }
  for (auto& [uid, s] : now) {
    auto it = mSnapshot.find(uid);
    if (it == mSnapshot.end()) {
      listChanged = true;
      if (mDead.erase(uid))
        post(uid, AudioDeviceEvent::Revived);
      continue;
    }
    const Summary& o = it->second;
    if (o.name != s.name || o.source != s.source || o.sink != s.sink)
      listChanged = true;
    if (!sameFormatList(o.recordFormats, s.recordFormats)) {
      post(uid, AudioDeviceEvent::RecordFormatList);
      auto c = mChosen.find(uid);
      if (c != mChosen.end() && c->second.hasRecord && !hasStreamFormat(s.recordFormats, c->second.record))
        c->second.hasRecord = false;
      post(uid, AudioDeviceEvent::RecordFormat);
    }
    if (!sameFormatList(o.previewFormats, s.previewFormats)) {
      post(uid, AudioDeviceEvent::PreviewFormatList);
      auto c = mChosen.find(uid);
      if (c != mChosen.end() && c->second.hasPreview &&
          !hasStreamFormat(s.previewFormats, c->second.preview))
        c->second.hasPreview = false;
      post(uid, AudioDeviceEvent::PreviewFormat);
    }
    if (o.recordLabels != s.recordLabels)
      post(uid, AudioDeviceEvent::RecordChannelLabels);
    if (o.previewLabels != s.previewLabels)
      post(uid, AudioDeviceEvent::PreviewChannelLabels);
    if (!sameVolume(o.recordVolume, s.recordVolume))
      post(uid, AudioDeviceEvent::RecordGain);
    if (o.inPorts != s.inPorts)
      post(uid, AudioDeviceEvent::InputList);
    if (o.inActive != s.inActive)
      post(uid, AudioDeviceEvent::InputSelection);
    if (o.outPorts != s.outPorts)
      post(uid, AudioDeviceEvent::OutputList);
    if (o.outActive != s.outActive)
      post(uid, AudioDeviceEvent::OutputSelection);
  }
  mSnapshot = std::move(now);
  if (listChanged)
    post({}, AudioDeviceEvent::DeviceListChanged);
}

std::vector<AudioDeviceInfo> PulseCore::devices() const
{
  std::lock_guard lock(mState);
  std::vector<AudioDeviceInfo> list;
  for (auto& v : views())
    list.push_back(infoOf(v));
  for (auto& [uid, d] : mDead)
    if (auto it = mOpen.find(uid); it != mOpen.end() && !it->second.expired())
      list.push_back(d);
  return list;
}

bool PulseCore::deviceInfo(const std::string& uid, AudioDeviceInfo* out) const
{
  std::lock_guard lock(mState);
  return infoLocked(uid, out);
}

bool PulseCore::infoLocked(const std::string& uid, AudioDeviceInfo* out) const
{
  DeviceView v;
  if (viewOf(uid, &v)) {
    *out = infoOf(v);
    return true;
  }
  if (auto it = mDead.find(uid); it != mDead.end()) {
    *out = it->second;
    return true;
  }
  return false;
}

std::set<int> PulseCore::alsaCards() const
{
  std::lock_guard lock(mState);
  std::set<int> cards;
  for (auto& [i, c] : mCards)
    if (c.alsaCard >= 0)
      cards.insert(c.alsaCard);
  for (auto* nodes : {&mSinks, &mSources})
    for (auto& [i, n] : *nodes)
      if (n.alsaCard >= 0)
        cards.insert(n.alsaCard);
  return cards;
}

std::string PulseCore::defaultDevice(AudioSide side) const
{
  std::lock_guard lock(mState);
  const std::string& name = side == AudioSide::Record ? mDefaultSource : mDefaultSink;
  if (name.empty())
    return {};
  for (auto& v : views()) {
    const NodeRec* n = side == AudioSide::Record ? v.source : v.sink;
    if (n && n->name == name)
      return v.uid;
    // The default source may be a monitor that is not the device's record side.
    if (side == AudioSide::Record && v.sink && name == v.sink->name + ".monitor")
      return v.uid;
  }
  return {};
}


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

void PulseCore::captureStopped(const std::string& uid)
{
  mCaptures.erase(uid);
}

void PulseCore::playbackStarted(const std::string& uid, PulsePlayback* playback)
{
  mPlaybacks[uid] = WatchedPlayback{playback, playback->written};
  armStallCheck();
}

void PulseCore::playbackStopped(const std::string& uid)
{
  mPlaybacks.erase(uid);
}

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
  struct Event {
    std::string uid;
    AudioDeviceEvent event;
    const char* why;  // a loss's log line
  };
  std::vector<Event> events;
  constexpr const char* kCaptureStalled =
      "-[PulseAudioBackend stallTimer] the capture stopped delivering";
  bool ping = false;
  {
    std::lock_guard lock(core->mState);
    for (auto& [uid, w] : core->mCaptures) {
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
        if (moved && core->mStalled.erase(uid)) {
          // Found again: its sound is counted from here, the block that came with it too
          // (as at the first data): a source that hands over seconds at a time is not
          // lost again a second after it was found.
          w.baseNs = now;
          w.baseBytes = before;
          events.push_back({uid, AudioDeviceEvent::Revived, nullptr});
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
        const int64_t soundNs = bytesPerSecond > 0
                                    ? int64_t(double(seen - w.baseBytes) / bytesPerSecond * 1e9)
                                    : 0;
        stalled = now - w.sinceNs > kPulseStallNs && (now - w.baseNs) - soundNs > kPulseStallNs;
      }
      if (stalled && !core->mStalled.count(uid)) {
        core->mStalled.insert(uid);
        events.push_back({uid, AudioDeviceEvent::Died, kCaptureStalled});
      }
    }
    // A preview output the server takes nothing from while its sources have sound; one
    // that is written to again is found again.
    for (auto& [uid, w] : core->mPlaybacks) {
      PulsePlayback* pb = w.playback;
      if (!pb->stream || pa_stream_get_state(pb->stream) != PA_STREAM_READY || pb->orphaned)
        continue;
      const bool moved = pb->written != w.written;
      w.written = pb->written;
      if (late) {  // our own late wake-up: count again from now
        pb->starvedSinceNs = -1;
        pb->lastWriteNs = now;
      }
      if (moved && !core->mCaptures.count(uid) && core->mStalled.erase(uid))
        events.push_back({uid, AudioDeviceEvent::Revived, nullptr});
      // One the server never started playing counts from its start, with a start's grace.
      const bool starved = pb->starvedSinceNs >= 0 && now - pb->starvedSinceNs > kPulseStallNs;
      const bool neverStarted = !pb->served && pb->written > 0 && now - pb->startNs > kPulseStartNs &&
                                pb->preview->anyQueued();
      if ((starved || neverStarted) && !core->mStalled.count(uid)) {
        core->mStalled.insert(uid);
        events.push_back({uid, AudioDeviceEvent::Died,
                          neverStarted ? "-[PulseAudioBackend stallTimer] the server never started playing"
                                       : "-[PulseAudioBackend stallTimer] the server stopped playing"});
      }
    }
    for (auto& uid : core->mStalled)
      if (!core->mCaptures.count(uid) && !core->mPlaybacks.count(uid))
        ping = true;
  }
  for (auto& ev : events) {
    if (ev.why)
      KV_LOG_ERR(ev.why, deviceGone);
    core->post(ev.uid, ev.event);
  }
  if (ping && !core->mPingPending && core->mContext &&
      pa_context_get_state(core->mContext) == PA_CONTEXT_READY &&
      pulseRequest(core->mContext, "-[PulseAudioBackend stallTimer]", [&](pa_context* c) {
        return pa_context_get_server_info(c, &PulseCore::serverAnswered, core);
      }) == noErr) {
    core->mPingPending = true;
    ++core->mRequests;
  }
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

// ---------------------------------------------------------------------------------------
// Devices and their requests

std::shared_ptr<PulseDevice> PulseCore::open(const std::string& uid)
{
  std::lock_guard lock(mState);
  if (auto it = mOpen.find(uid); it != mOpen.end())
    if (auto d = it->second.lock())
      return d;
  DeviceView v;
  if (!viewOf(uid, &v))
    return nullptr;
  auto device = std::make_shared<PulseDevice>(shared_from_this(), uid);
  mOpen[uid] = device;
  return device;
}

OSStatus PulseCore::sideNode(const std::string& uid, bool record, DeviceView* view,
                             const NodeRec** node) const
{
  if (!viewOf(uid, view))
    return deviceGone;
  *node = record ? view->source : view->sink;
  return *node ? noErr : noDeviceForChannel;
}

OSStatus PulseCore::selectPort(const std::string& uid, bool record, uint32_t portId)
{
  if (!connected())
    return deviceGone;
  LoopLock loop(mLoop);
  std::lock_guard lock(mState);
  DeviceView v;
  const NodeRec* node = nullptr;
  if (OSStatus err = sideNode(uid, record, &v, &node))
    return err;
  if (node->ports.empty())
    return portId == 1 ? noErr : paramErr;
  if (portId == 0 || portId > node->ports.size())
    return paramErr;
  const std::string& port = node->ports[portId - 1].name;
  if (port == node->activePort)
    return noErr;
  if (OSStatus st = pulseRequest(mContext, "-[PulseAudioBackend selectPort]", [&](pa_context* c) {
        return record ? pa_context_set_source_port_by_index(c, node->index, port.c_str(),
                                                            &PulseCore::requestDone, this)
                      : pa_context_set_sink_port_by_index(c, node->index, port.c_str(),
                                                          &PulseCore::requestDone, this);
      }))
    return st;
  auto& nodes = record ? mSources : mSinks;
  nodes[node->index].activePort = port;
  refresh();
  return noErr;
}

OSStatus PulseCore::chooseFormat(const std::string& uid, bool record,
                                 const AudioStreamBasicDescription& f, bool streamRunning)
{
  {
    std::lock_guard lock(mState);
    DeviceView v;
    const NodeRec* node = nullptr;
    if (OSStatus err = sideNode(uid, record, &v, &node))
      return err;
    if (!hasStreamFormat(nodeFormats(*node), f))
      return formatNotSupported;
    const AudioDeviceInfo info = infoOf(v);
    const AudioStreamBasicDescription current = record ? info.recordFormat : info.previewFormat;
    if (sameStreamFormat(current, f))
      return noErr;
    if (streamRunning)
      return cantChangeWhilePreviewing;
    auto& c = mChosen[uid];
    (record ? c.record : c.preview) = f;
    (record ? c.hasRecord : c.hasPreview) = true;
  }
  post(uid, record ? AudioDeviceEvent::RecordFormat : AudioDeviceEvent::PreviewFormat);
  return noErr;
}

OSStatus PulseCore::streamTarget(const std::string& uid, bool record, std::string* node,
                                 pa_channel_map* map, pa_sample_spec* spec) const
{
  AudioStreamBasicDescription format;
  {
    std::lock_guard lock(mState);
    DeviceView v;
    const NodeRec* n = nullptr;
    if (OSStatus err = sideNode(uid, record, &v, &n))
      return err;
    *node = n->name;
    *map = n->map;
    const AudioDeviceInfo info = infoOf(v);
    format = record ? info.recordFormat : info.previewFormat;
  }
  spec->format = PA_SAMPLE_FLOAT32LE;
  spec->rate = uint32_t(format.mSampleRate);
  spec->channels = uint8_t(format.mChannelsPerFrame);
  if (!pa_sample_spec_valid(spec) || map->channels != spec->channels)
    return formatNotSupported;
  return noErr;
}

OSStatus PulseCore::setVolume(const std::string& uid, bool record, uint32_t channel, float gain)
{
  if (!record)
    return noDeviceForChannel;  // a sink's volume is not ours to set
  if (!connected())
    return deviceGone;
  LoopLock loop(mLoop);
  std::lock_guard lock(mState);
  DeviceView v;
  const NodeRec* node = nullptr;
  if (OSStatus err = sideNode(uid, record, &v, &node))
    return err;
  if (channel > node->volume.channels)
    return paramErr;
  pa_cvolume cv = node->volume;
  const pa_volume_t target = pa_sw_volume_from_linear(gain);
  if (channel == 0) {
    if (pa_cvolume_max(&cv) == PA_VOLUME_MUTED)
      pa_cvolume_set(&cv, cv.channels, target);
    else
      pa_cvolume_scale(&cv, target);
  } else {
    cv.values[channel - 1] = target;
  }
  auto* request = new VolumeRequest{this, false, node->index};
  if (OSStatus st = pulseRequest(mContext, "-[PulseAudioBackend setVolume]", [&](pa_context* c) {
        return pa_context_set_source_volume_by_index(c, node->index, &cv, &PulseCore::volumeDone,
                                                     request);
      })) {
    delete request;  // its callback never comes
    return st;
  }
  ++mVolumePending[{false, node->index}];
  mSources[node->index].volume = cv;
  refresh();
  return noErr;
}

// Main loop: the server answered a volume set. Its own state is read again, now that no
// reply older than the set can come.
void PulseCore::volumeDone(pa_context* c, int success, void* request)
{
  std::unique_ptr<VolumeRequest> r(static_cast<VolumeRequest*>(request));
  PulseCore* core = r->core;
  {
    std::lock_guard lock(core->mState);
    auto it = core->mVolumePending.find({r->sink, r->index});
    if (it != core->mVolumePending.end() && --it->second <= 0)
      core->mVolumePending.erase(it);
  }
  if (!success)
    KV_LOG_ERR("-[PulseAudioBackend volumeDone]", deviceCantMeetRequest);
  if (pa_context_get_state(c) != PA_CONTEXT_READY)
    return;
  core->markDirty(r->sink ? PA_SUBSCRIPTION_EVENT_SINK : PA_SUBSCRIPTION_EVENT_SOURCE, r->index);
}

OSStatus PulseCore::volume(const std::string& uid, bool record, uint32_t channel,
                           float* gain) const
{
  if (!record)
    return noDeviceForChannel;
  std::lock_guard lock(mState);
  DeviceView v;
  const NodeRec* node = nullptr;
  if (OSStatus err = sideNode(uid, record, &v, &node))
    return err;
  if (channel > node->volume.channels)
    return paramErr;
  *gain = linearGain(node->volume, channel);
  return noErr;
}

} // namespace kvdev
