#include "Devices/Pulse/PulseCore.h"

#include <chrono>
#include <thread>

#include "Devices/Pulse/PulseChannelMap.h"
#include "Devices/Pulse/PulseDevice.h"
#include "Base/ErrorLog.h"

namespace kvdev {

namespace {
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
    if (mContext) {
      pa_context_set_state_callback(mContext, nullptr, nullptr);
      pa_context_set_subscribe_callback(mContext, nullptr, nullptr);
      pa_context_disconnect(mContext);
      pa_context_unref(mContext);
    }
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

bool PulseCore::connect(int timeoutMs)
{
  mLoop = pa_threaded_mainloop_new();
  if (!mLoop)
    return false;
  mContext = pa_context_new(pa_threaded_mainloop_get_api(mLoop), "Kestrova");
  if (!mContext)
    return false;
  pa_context_set_state_callback(mContext, &PulseCore::contextState, this);
  // No autospawn: a machine without a server must not get one from us.
  if (pa_context_connect(mContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return false;
  if (pa_threaded_mainloop_start(mLoop) < 0)
    return false;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto waitFor = [&](auto done) {
    pa_threaded_mainloop_lock(mLoop);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pa_threaded_mainloop_unlock(mLoop);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pa_threaded_mainloop_lock(mLoop);
    }
    const bool ok = done();
    pa_threaded_mainloop_unlock(mLoop);
    return ok;
  };
  const bool ready = waitFor([&] {
    const auto s = pa_context_get_state(mContext);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!ready || pa_context_get_state(mContext) != PA_CONTEXT_READY)
    return false;

  {
    LoopLock lock(mLoop);
    mPending = 4;
    pa_context_set_subscribe_callback(mContext, &PulseCore::subscribed, this);
    const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK |
                                             PA_SUBSCRIPTION_MASK_SOURCE |
                                             PA_SUBSCRIPTION_MASK_CARD |
                                             PA_SUBSCRIPTION_MASK_SERVER |
                                             PA_SUBSCRIPTION_MASK_MODULE);
    pa_operation_unref(pa_context_subscribe(mContext, mask, nullptr, nullptr));
    pa_operation_unref(pa_context_get_card_info_list(mContext, &PulseCore::initialCards, this));
    pa_operation_unref(pa_context_get_sink_info_list(mContext, &PulseCore::initialSinks, this));
    pa_operation_unref(
        pa_context_get_source_info_list(mContext, &PulseCore::initialSources, this));
    pa_operation_unref(pa_context_get_server_info(mContext, &PulseCore::initialServer, this));
  }
  if (!waitFor([&] { return mPending == 0; }))
    return false;
  {
    LoopLock loop(mLoop);
    std::lock_guard lock(mState);
    for (auto& v : views())
      mSnapshot[v.uid] = summaryOf(v);
    mLoaded = true;
  }
  mConnected.store(true);
  return true;
}

void PulseCore::contextState(pa_context* c, void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  const auto s = pa_context_get_state(c);
  if (PA_CONTEXT_IS_GOOD(s) || !core->mConnected.exchange(false))
    return;
  // The server went away: every device dies.
  KV_LOG_ERR("-[PulseAudioBackend contextState]", deviceGone);
  std::lock_guard lock(core->mState);
  core->mSinks.clear();
  core->mSources.clear();
  core->mCards.clear();
  core->mLoopbacks.clear();
  core->refresh();
}

void PulseCore::subscribed(pa_context* c, pa_subscription_event_type_t t, uint32_t idx,
                           void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  auto forget = [&](auto& nodes) {
    std::lock_guard lock(core->mState);
    nodes.erase(idx);
    core->refresh();
  };
  switch (facility) {
  case PA_SUBSCRIPTION_EVENT_SINK:
    if (removed)
      forget(core->mSinks);
    else
      pa_operation_unref(pa_context_get_sink_info_by_index(c, idx, &PulseCore::sinkInfo, self));
    break;
  case PA_SUBSCRIPTION_EVENT_SOURCE:
    if (removed)
      forget(core->mSources);
    else
      pa_operation_unref(
          pa_context_get_source_info_by_index(c, idx, &PulseCore::sourceInfo, self));
    break;
  case PA_SUBSCRIPTION_EVENT_CARD:
    if (removed)
      forget(core->mCards);
    else
      pa_operation_unref(pa_context_get_card_info_by_index(c, idx, &PulseCore::cardInfo, self));
    break;
  case PA_SUBSCRIPTION_EVENT_SERVER:
    pa_operation_unref(pa_context_get_server_info(c, &PulseCore::serverInfo, self));
    break;
  case PA_SUBSCRIPTION_EVENT_MODULE:
    if (removed)
      core->moduleRemoved(idx);
    break;
  default:
    break;
  }
}

void PulseCore::storeSink(const pa_sink_info* i)
{
  NodeRec n = sinkRecord(*i);
  std::lock_guard lock(mState);
  if (mVolumePending.count({true, n.index}))
    if (auto it = mSinks.find(n.index); it != mSinks.end())
      n.volume = it->second.volume;
  mSinks[n.index] = std::move(n);
  refresh();
}

void PulseCore::storeSource(const pa_source_info* i)
{
  NodeRec n = sourceRecord(*i);
  std::lock_guard lock(mState);
  if (mVolumePending.count({false, n.index}))
    if (auto it = mSources.find(n.index); it != mSources.end())
      n.volume = it->second.volume;
  mSources[n.index] = std::move(n);
  refresh();
}

void PulseCore::storeCard(const pa_card_info* i)
{
  CardRec c = cardRecord(*i);
  std::lock_guard lock(mState);
  mCards[c.index] = std::move(c);
  refresh();
}

void PulseCore::sinkInfo(pa_context*, const pa_sink_info* i, int eol, void* self)
{
  if (eol == 0 && i)
    static_cast<PulseCore*>(self)->storeSink(i);
}

void PulseCore::sourceInfo(pa_context*, const pa_source_info* i, int eol, void* self)
{
  if (eol == 0 && i)
    static_cast<PulseCore*>(self)->storeSource(i);
}

void PulseCore::cardInfo(pa_context*, const pa_card_info* i, int eol, void* self)
{
  if (eol == 0 && i)
    static_cast<PulseCore*>(self)->storeCard(i);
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

void PulseCore::initialSinks(pa_context* c, const pa_sink_info* i, int eol, void* self)
{
  sinkInfo(c, i, eol, self);
  if (eol)
    --static_cast<PulseCore*>(self)->mPending;
}

void PulseCore::initialSources(pa_context* c, const pa_source_info* i, int eol, void* self)
{
  sourceInfo(c, i, eol, self);
  if (eol)
    --static_cast<PulseCore*>(self)->mPending;
}

void PulseCore::initialCards(pa_context* c, const pa_card_info* i, int eol, void* self)
{
  cardInfo(c, i, eol, self);
  if (eol)
    --static_cast<PulseCore*>(self)->mPending;
}

void PulseCore::initialServer(pa_context* c, const pa_server_info* i, void* self)
{
  serverInfo(c, i, self);
  --static_cast<PulseCore*>(self)->mPending;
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
  if (!mContext || pa_context_get_state(mContext) != PA_CONTEXT_READY)
    return;
  pa_operation_unref(pa_context_get_sink_info_list(mContext, &PulseCore::sinkInfo, this));
  pa_operation_unref(pa_context_get_source_info_list(mContext, &PulseCore::sourceInfo, this));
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
  d.previewHardwareGain = d.canPreview;
  d.hardwarePlaythrough = v.source && v.sink && v.source->monitorOf != v.sink->index;
  d.recordMonitorsPreview = v.source && v.sink && v.source->monitorOf == v.sink->index;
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
    s.recordVolume = v.source->volume;
    s.inPorts = v.source->ports;
    s.inActive = v.source->activePort;
  }
  if (v.sink) {
    s.sink = v.sink->index;
    s.previewFormats = nodeFormats(*v.sink);
    s.previewVolume = v.sink->volume;
    s.outPorts = v.sink->ports;
    s.outActive = v.sink->activePort;
  }
  return s;
}

void PulseCore::refresh()
{
  if (!mLoaded)
    return;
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
    if (!sameVolume(o.recordVolume, s.recordVolume))
      post(uid, AudioDeviceEvent::RecordGain);
    if (!sameVolume(o.previewVolume, s.previewVolume))
      post(uid, AudioDeviceEvent::PreviewGain);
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
  pa_operation* op =
      record ? pa_context_set_source_port_by_index(mContext, node->index, port.c_str(),
                                                   &PulseCore::requestDone, this)
             : pa_context_set_sink_port_by_index(mContext, node->index, port.c_str(),
                                                 &PulseCore::requestDone, this);
  if (!op)
    return deviceGone;
  pa_operation_unref(op);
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
  auto* request = new VolumeRequest{this, !record, node->index};
  pa_operation* op =
      record ? pa_context_set_source_volume_by_index(mContext, node->index, &cv,
                                                     &PulseCore::volumeDone, request)
             : pa_context_set_sink_volume_by_index(mContext, node->index, &cv,
                                                   &PulseCore::volumeDone, request);
  if (!op) {
    delete request;
    return deviceGone;
  }
  pa_operation_unref(op);
  ++mVolumePending[{!record, node->index}];
  (record ? mSources : mSinks)[node->index].volume = cv;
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
  pa_operation* op =
      r->sink ? pa_context_get_sink_info_by_index(c, r->index, &PulseCore::sinkInfo, core)
              : pa_context_get_source_info_by_index(c, r->index, &PulseCore::sourceInfo, core);
  if (op)
    pa_operation_unref(op);
}

OSStatus PulseCore::volume(const std::string& uid, bool record, uint32_t channel,
                           float* gain) const
{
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
