/*
 * Hands out shared devices by uid and carries out what they ask of the server: port, stream format
 * and source volume. Each request looks up its device's source or sink under mState, checks its
 * arguments against that record, and returns early when nothing would change or the request cannot
 * be met. Port and volume changes go to the server, and the local record is updated as soon as the
 * request is out, without waiting for the answer. A format choice is just stored here. Where both
 * locks are needed, the main-loop lock is taken before mState.
 */
#include "Devices/Pulse/PulseCore.h"

#include "Devices/Pulse/PulseDevice.h"
#include "Devices/Pulse/PulseRequest.h"
#include "Base/ErrorLog.h"

namespace kvdev {

namespace {
// Carried through the C callback as its user data. volumeDone owns and frees it once the request
// is out.
struct VolumeRequest {
  PulseCore* core;
  bool sink;
  uint32_t index;
};
} // namespace

// ---------------------------------------------------------------------------------------
// Devices and their requests

std::shared_ptr<PulseDevice> PulseCore::open(const std::string& uid)
{
  std::lock_guard lock(mState);
  // The map holds weak references, so an entry may outlive its device; an expired one is replaced
  // below.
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

// Callers hold mState. An unknown uid gives deviceGone, while a known device lacking the asked
// side gives noDeviceForChannel.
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
  // A node without ports still accepts id 1, as its one implied port.
  if (node->ports.empty())
    return portId == 1 ? noErr : paramErr;
  // Port ids count from 1: with three ports, 3 picks ports[2], and 0 or 4 is refused.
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
  // Recorded at once, so that choosing the same port again returns early instead of sending a
  // second request.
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
    // Tested before the running check, so asking for the current format succeeds even during a
    // stream.
    if (sameStreamFormat(current, f))
      return noErr;
    if (streamRunning)
      return cantChangeWhilePreviewing;
    auto& c = mChosen[uid];
    (record ? c.record : c.preview) = f;
    (record ? c.hasRecord : c.hasPreview) = true;
  }
  // Posted after the block above has released mState.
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
  // Samples are always 32-bit float; just the rate and channel count come from the format. A
  // 2-channel format on a node with a 6-channel map is refused below.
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
    return noDeviceForChannel; // a sink's volume is not ours to set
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
  // Channel 0 means all channels. Scaling brings the loudest to the target and keeps the balance:
  // 40000 and 20000 with a target of 30000 become 30000 and 15000. A fully muted volume has no
  // balance to keep, so every channel gets the target.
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
    delete request; // its callback never comes
    return st;
  }
  // Counts unanswered sets per node. The loop lock is still held, so volumeDone cannot run before
  // this increment.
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
    // With two sets under way, the first answer leaves 1 and the second removes the entry.
    if (it != core->mVolumePending.end() && --it->second <= 0)
      core->mVolumePending.erase(it);
  }
  if (!success)
    KV_LOG_ERR("-[PulseAudioBackend volumeDone]", deviceCantMeetRequest);
  if (!pulseContextReady(c))
    return;
  // Done after a failed set too, because setVolume has already put the new volume in the local
  // record.
  core->markDirty(r->sink ? PA_SUBSCRIPTION_EVENT_SINK : PA_SUBSCRIPTION_EVENT_SOURCE, r->index);
}

OSStatus PulseCore::volume(const std::string& uid, bool record, uint32_t channel, float* gain) const
{
  if (!record)
    return noDeviceForChannel;
  std::lock_guard lock(mState);
  DeviceView v;
  const NodeRec* node = nullptr;
  if (OSStatus err = sideNode(uid, record, &v, &node))
    return err;
  // For a 2-channel source, 0, 1 and 2 pass.
  if (channel > node->volume.channels)
    return paramErr;
  *gain = linearGain(node->volume, channel);
  return noErr;
}

} // namespace kvdev
