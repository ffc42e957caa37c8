#pragma once
// The server's sinks, sources and cards as the Pulse backend keeps them, and the pure
// functions that turn them into what the device interface shows. No locks, no threads:
// PulseCore holds these under its state lock.
#include <pulse/pulseaudio.h>

#include <string>
#include <vector>

#include "Devices/AudioDevice.h"

namespace kvdev {

inline constexpr uint32_t kPulseNone = PA_INVALID_INDEX;

struct PortRec {
  std::string name, description;
  bool operator==(const PortRec&) const = default;
};

// A sink or a source as the server last described it.
struct NodeRec {
  bool isSink = false;
  uint32_t index = kPulseNone;
  std::string name, description;
  uint32_t card = kPulseNone;
  uint32_t monitorOf = kPulseNone; // a source: the sink it monitors
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_cvolume volume{};
  std::vector<PortRec> ports;
  std::string activePort;
  std::string busPath;
  int alsaCard = -1;
};

struct CardRec {
  uint32_t index = kPulseNone;
  std::string name, description, busPath;
  int alsaCard = -1;
};

// What a device is made of now.
struct DeviceView {
  std::string uid, name;
  const NodeRec* source = nullptr;
  const NodeRec* sink = nullptr;
};

// The compared parts of a device, for turning server changes into events.
struct Summary {
  std::string name;
  uint32_t source = kPulseNone, sink = kPulseNone;
  std::vector<AudioStreamBasicDescription> recordFormats, previewFormats;
  // pipewire-pulse tells a node's real channel map only once it has run (aux0, aux1, ...
  // before): a change of names is a change of the device.
  std::vector<AudioChannelLabel> recordLabels, previewLabels;
  pa_cvolume recordVolume{};
  std::vector<PortRec> inPorts, outPorts;
  std::string inActive, outActive;
};

NodeRec sinkRecord(const pa_sink_info& i);
NodeRec sourceRecord(const pa_source_info& i);
CardRec cardRecord(const pa_card_info& i);

// The server converts rates itself; the channel count and map stay the node's own.
std::vector<AudioStreamBasicDescription> nodeFormats(const NodeRec& n);
AudioStreamBasicDescription nativeFormat(const NodeRec& n);
std::vector<AudioPort> nodePorts(const NodeRec& n, uint32_t* selected);
bool sameFormatList(const std::vector<AudioStreamBasicDescription>& a,
                    const std::vector<AudioStreamBasicDescription>& b);

// Linear 0..1 of channel 0 (the loudest) or 1..n.
float linearGain(const pa_cvolume& v, uint32_t channel);
// Two volumes are the same when both are absent (a side the device lacks) or both hold the
// same channels and values.
bool sameVolume(const pa_cvolume& a, const pa_cvolume& b);

// Module arguments are parsed by the server: names go in double quotes, and a name that
// could break out of them is refused.
bool quotable(const std::string& s);

// Takes the main-loop lock unless this is the main-loop thread (libpulse callbacks).
class LoopLock {
public:
  explicit LoopLock(pa_threaded_mainloop* m)
      : mLoop(m), mLocked(m && !pa_threaded_mainloop_in_thread(m))
  {
    if (mLocked)
      pa_threaded_mainloop_lock(mLoop);
  }
  ~LoopLock()
  {
    if (mLocked)
      pa_threaded_mainloop_unlock(mLoop);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

private:
  pa_threaded_mainloop* mLoop;
  bool mLocked;
};

} // namespace kvdev
