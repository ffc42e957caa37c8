/*
 * Mirrors the server's sinks, sources and cards, groups them into devices, and posts what changed
 * between two looks as events. The store functions and serverInfo write the mirror under mState.
 * views() builds the devices afresh at each call, and its results point into the maps, so they
 * hold only while the lock stays held. refresh() reduces them to Summary copies and compares these
 * with mSnapshot. views, viewOf, infoOf and infoLocked take no lock themselves.
 */
#include "Devices/Pulse/PulseCore.h"

#include "Devices/Pulse/PulseChannelMap.h"
#include "Base/ErrorLog.h"

namespace kvdev {

// ---------------------------------------------------------------------------------------
// The mirror

void PulseCore::storeSink(const pa_sink_info* i)
{
  NodeRec n = sinkRecord(*i);
  std::lock_guard lock(mState);
  // While this sink is in mVolumePending, the mirror's volume outlasts the reported one; the other
  // fields are still replaced. A sink not yet mirrored takes the report as it is.
  if (mVolumePending.count({true, n.index}))
    if (auto it = mSinks.find(n.index); it != mSinks.end())
      n.volume = it->second.volume;
  mSinks[n.index] = std::move(n);
}

void PulseCore::storeSource(const pa_source_info* i)
{
  NodeRec n = sourceRecord(*i);
  std::lock_guard lock(mState);
  // The false half of the key marks a source: the server numbers sinks and sources apart, so index
  // 3 can name one of each.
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
  // No info means the request failed: the names known so far stay.
  if (!i)
    return;
  std::lock_guard lock(core->mState);
  core->mDefaultSink = i->default_sink_name ? i->default_sink_name : "";
  core->mDefaultSource = i->default_source_name ? i->default_source_name : "";
}

// The first lists of a connection: stored as they come, turned into events once all are in.
void PulseCore::initialListDone()
{
  // The answer that brings mPending to 0 calls loaded(), whichever it is, so the full number has
  // to be set before the first one is handled.
  if (--mPending == 0)
    loaded();
}

// Counts down even when serverInfo got no info; otherwise a failed answer would keep loaded() from
// running.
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
  // A monitor is filed under its sink, so both land in one device. The key is the card's name,
  // else the bus path, else the node's own name: a sink "null" with neither card nor bus path and
  // its monitor both give "null", and the uid becomes "pulse:null".
  auto keyOf = [&](const NodeRec& n, std::string* name) -> std::string {
    const NodeRec* base = &n;
    if (!n.isSink && n.monitorOf != kPulseNone)
      if (auto it = mSinks.find(n.monitorOf); it != mSinks.end())
        base = &it->second;
    // A card index that mCards does not hold falls through to the bus path or name, so a node's
    // uid can change once its card is stored.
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
    // The first sink stands for the whole group. A real source goes before a monitor, which serves
    // only when the group has nothing else to record.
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
  // With sink 5, a source whose monitorOf is 5 sets recordMonitorsPreview and not
  // hardwarePlaythrough. A real source has monitorOf kPulseNone, which is no sink's index, and
  // gives the reverse. With one side missing both are false.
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
    d.previewFormat =
        chosen && chosen->hasPreview && hasStreamFormat(d.previewFormats, chosen->preview)
            ? chosen->preview
            : nativeFormat(*v.sink);
    d.previewChannelLabels = labelsFromPulseMap(v.sink->map);
  }
  return d;
}

// Copies values and keeps no pointers, since the snapshot outlives the records it came from. A
// missing side keeps the defaults: kPulseNone and empty lists.
Summary PulseCore::summaryOf(const DeviceView& v) const
{
  Summary s;
  s.name = v.name;
  if (v.source) {
    s.source = v.source->index;
    s.recordFormats = nodeFormats(*v.source);
    s.recordLabels = labelsFromPulseMap(v.source->map);
    // The sink's volume has no counterpart here: it is not the device's preview gain, so a change
    // of it posts no event.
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
      // The view is gone by now, so this is rebuilt from the old summary; formats, ports and
      // labels stay at their defaults.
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
    mStalled.erase(uid); // gone for good now; a node that comes back starts afresh
    post(uid, AudioDeviceEvent::Died);
  }
  for (auto& [uid, s] : now) {
    auto it = mSnapshot.find(uid);
    if (it == mSnapshot.end()) {
      listChanged = true;
      // An entry in mDead means somebody held the device when it went. Without one, its coming
      // shows only as a changed list.
      if (mDead.erase(uid))
        post(uid, AudioDeviceEvent::Revived);
      continue;
    }
    const Summary& o = it->second;
    // A sink removed as index 4 and back as 9 between two refreshes keeps its uid: no Died, just a
    // changed list.
    if (o.name != s.name || o.source != s.source || o.sink != s.sink)
      listChanged = true;
    if (!sameFormatList(o.recordFormats, s.recordFormats)) {
      post(uid, AudioDeviceEvent::RecordFormatList);
      // A choice the new list lacks is dropped before RecordFormat is posted, so infoOf falls back
      // to the native format. The event goes out even when the choice stays.
      auto c = mChosen.find(uid);
      if (c != mChosen.end() && c->second.hasRecord &&
          !hasStreamFormat(s.recordFormats, c->second.record))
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
  // Replaced only now: the loops above hold references into the old snapshot.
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
  // A dead device is listed while somebody holds it; after that its mDead entry is passed over,
  // not erased.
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

// Needs mState held. A live device goes before a remembered one, and unlike devices() this does
// not ask whether a dead one is still held.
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

// Cards and nodes are both asked, as either can carry an ALSA number; -1 means none.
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

} // namespace kvdev
