#pragma once
// Audio devices behind one interface: the synthetic test-signal interface, PulseAudio and
// ALSA each provide AudioDevice objects through the registry. A device has a record side
// (inputs, stream formats, hardware gain), a preview side (outputs, stream formats, gain)
// and may offer hardware play-through.
//
// Threads:
// - info(), the registry's devices() and every setter may be called from any non-real-time
//   thread; they never block for long (a backend answers from its cached state and sends
//   requests to its own thread).
// - The input callback runs on the device's real-time thread: it must not allocate, lock or
//   block. The backend allocates nothing per buffer either.
// - writeOutput() is real-time safe: it copies into the device's ring and never blocks (a
//   full ring drops the oldest data).
// - Observers are called on the backend's own thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Movies/AudioFormat.h"
#include "Movies/Status.h"

namespace kvdev {

enum class AudioSide { Record, Preview };

struct AudioPort {
  std::string name;       // "Line In", "Monitor of Null Output", ...
  uint32_t id = 0;        // stable within the device; the selection is by id
};

// Channel labels in the platform's numbering (1 left, 2 right, 3 centre, 4 LFE, 5 left
// surround, 6 right surround, ... 100 + n for "discrete n"): the mapping tables live with
// each backend.
using AudioChannelLabel = uint32_t;

struct AudioDeviceInfo {
  std::string uid;        // stable across runs: "synthetic:0", "pulse:alsa_card.pci-...", "alsa:hw:1"
  std::string name;       // for people
  std::string backend;    // "synthetic", "pulse", "alsa"
  bool canRecord = false;
  bool canPreview = false;
  bool alive = true;      // false once the device has gone away
  int32_t hogPid = -1;    // process holding the device exclusively, -1 for none
  bool inUse = false;     // some process other than us is using it
  bool recordHardwareGain = false;  // "mgan"/"cgan" on the device itself
  bool previewHardwareGain = false;
  bool hardwarePlaythrough = false;
  std::vector<AudioPort> inputs;
  uint32_t selectedInput = 0;
  std::vector<AudioPort> outputs;
  uint32_t selectedOutput = 0;
  std::vector<AudioStreamBasicDescription> recordFormats;   // "#frm", device order
  AudioStreamBasicDescription recordFormat;                 // current
  std::vector<AudioStreamBasicDescription> previewFormats;
  AudioStreamBasicDescription previewFormat;
  std::vector<AudioChannelLabel> recordChannelLabels;       // one per channel of recordFormat
  std::vector<AudioChannelLabel> previewChannelLabels;
};

// What changed on a device; observers re-read info().
enum class AudioDeviceEvent {
  DeviceListChanged,  // devices came or went (uid empty)
  Died,               // the device went away: alive is now false
  Revived,            // it came back
  RecordFormatList, RecordFormat, InputList, InputSelection, RecordGain,
  PreviewFormatList, PreviewFormat, OutputList, OutputSelection, PreviewGain,
  Hogged, InUse, Playthrough,
};

// Real-time: interleaved 32-bit float in the current record format (rate and channel
// count), `frames` frames; `hostTimeNs` is the steady-clock time (steadyNowNs) at which the
// first frame was captured, as well as the backend can tell.
using AudioInputProc = void (*)(void* context, const float* interleaved, uint32_t frames,
                                int64_t hostTimeNs);

class AudioDevice {
public:
  virtual ~AudioDevice() = default;

  virtual AudioDeviceInfo info() const = 0;

  // ---- record side ----
  virtual OSStatus selectInput(uint32_t portId) = 0;
  virtual OSStatus setRecordFormat(const AudioStreamBasicDescription& format) = 0;
  // Starts capture; the proc is called on the device thread with about `framesPerBuffer`
  // frames each time. One input client per device object at a time.
  virtual OSStatus startInput(AudioInputProc proc, void* context, uint32_t framesPerBuffer) = 0;
  virtual void stopInput() = 0;  // returns once the proc will not be called again

  // ---- preview side ----
  virtual OSStatus selectOutput(uint32_t portId) = 0;
  virtual OSStatus setPreviewFormat(const AudioStreamBasicDescription& format) = 0;
  virtual OSStatus startOutput() = 0;
  // Real-time safe. Interleaved float in the current preview format.
  virtual void writeOutput(const float* interleaved, uint32_t frames) = 0;
  virtual void stopOutput() = 0;

  // ---- hardware gain (channel 0 = master, 1..n = each channel), linear 0..1 ----
  virtual OSStatus setHardwareGain(AudioSide side, uint32_t channel, float gain) = 0;
  virtual OSStatus hardwareGain(AudioSide side, uint32_t channel, float* gain) const = 0;

  // ---- hardware play-through: the device routes its input to its output itself ----
  virtual OSStatus setPlaythrough(bool on) = 0;
  virtual bool playthrough() const = 0;
};

class AudioDeviceBackend {
public:
  virtual ~AudioDeviceBackend() = default;
  virtual std::string name() const = 0;
  virtual std::vector<AudioDeviceInfo> devices() const = 0;
  virtual std::shared_ptr<AudioDevice> open(const std::string& uid) = 0;
};

using AudioDeviceObserver = std::function<void(const std::string& uid, AudioDeviceEvent event)>;

// All audio devices of all backends. The synthetic backend is always there and first.
class AudioDeviceRegistry {
public:
  static AudioDeviceRegistry& instance();

  std::vector<AudioDeviceInfo> devices() const;
  // The device with that uid, shared between its users; null when unknown.
  std::shared_ptr<AudioDevice> open(const std::string& uid);
  std::string defaultRecordDevice() const;
  std::string defaultPreviewDevice() const;

  int addObserver(AudioDeviceObserver observer);
  void removeObserver(int id);

  // Backends call these.
  void addBackend(std::unique_ptr<AudioDeviceBackend> backend);
  void notify(const std::string& uid, AudioDeviceEvent event);
};

} // namespace kvdev
