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
// - writeOutput() is real-time safe: it copies into the ring of its source and never blocks
//   (a full ring drops the oldest data).
// - Observers are called on the backend's device-event thread (DeviceEventThread: Pulse,
//   ALSA), never on a real-time or stream thread and never with a backend lock held; the
//   synthetic backend calls them on the thread that made the change (its setters and
//   instrument controls are called from test and main threads only).
//
// Required and optional: every backend implements the methods marked "required". The
// optional ones (hardware gain, hardware play-through) have a default here that answers as
// a device without the feature does; capabilities() says which a device really offers, so
// a caller asks before it relies on one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Media/AudioFormat.h"
#include "Base/Status.h"

namespace kvdev {

// Producers one preview output mixes at most (writeOutput's `source`).
inline constexpr uint32_t kAudioOutputSources = 16;

enum class AudioSide { Record, Preview };

struct AudioPort {
  std::string name; // "Line In", "Monitor of Null Output", ...
  uint32_t id = 0;  // stable within the device; the selection is by id
};

// Channel labels in the platform's numbering (1 left, 2 right, 3 centre, 4 LFE, 5 left
// surround, 6 right surround, ... 100 + n for "discrete n"): the mapping tables live with
// each backend.
using AudioChannelLabel = uint32_t;

// The labels the backends use (added), numbered as above.
inline constexpr AudioChannelLabel kAudioChannelLabelUnknown = 0;
inline constexpr AudioChannelLabel kAudioChannelLabelLeft = 1;
inline constexpr AudioChannelLabel kAudioChannelLabelRight = 2;
inline constexpr AudioChannelLabel kAudioChannelLabelCenter = 3;
inline constexpr AudioChannelLabel kAudioChannelLabelLFEScreen = 4;
inline constexpr AudioChannelLabel kAudioChannelLabelLeftSurround = 5;
inline constexpr AudioChannelLabel kAudioChannelLabelRightSurround = 6;
inline constexpr AudioChannelLabel kAudioChannelLabelLeftCenter = 7;
inline constexpr AudioChannelLabel kAudioChannelLabelRightCenter = 8;
inline constexpr AudioChannelLabel kAudioChannelLabelCenterSurround = 9;
inline constexpr AudioChannelLabel kAudioChannelLabelLeftSurroundDirect = 10;
inline constexpr AudioChannelLabel kAudioChannelLabelRightSurroundDirect = 11;
inline constexpr AudioChannelLabel kAudioChannelLabelTopCenterSurround = 12;
inline constexpr AudioChannelLabel kAudioChannelLabelVerticalHeightLeft = 13;
inline constexpr AudioChannelLabel kAudioChannelLabelVerticalHeightCenter = 14;
inline constexpr AudioChannelLabel kAudioChannelLabelVerticalHeightRight = 15;
inline constexpr AudioChannelLabel kAudioChannelLabelTopBackLeft = 16;
inline constexpr AudioChannelLabel kAudioChannelLabelTopBackCenter = 17;
inline constexpr AudioChannelLabel kAudioChannelLabelTopBackRight = 18;
inline constexpr AudioChannelLabel kAudioChannelLabelMono = 42;
inline constexpr AudioChannelLabel kAudioChannelLabelDiscrete0 = 100; // + n

struct AudioDeviceInfo {
  std::string uid;     // stable across runs: "synthetic:0", "pulse:alsa_card.pci-...", "alsa:hw:1"
  std::string name;    // for people
  std::string backend; // "synthetic", "pulse", "alsa"
  bool canRecord = false;
  bool canPreview = false;
  bool alive = true;               // false once the device has gone away
  int32_t hogPid = -1;             // process holding the device exclusively, -1 for none
  bool inUse = false;              // some process other than us is using it
  bool recordHardwareGain = false; // "mgan"/"cgan" on the device itself
  bool previewHardwareGain = false;
  bool hardwarePlaythrough = false;
  // The record side is the monitor of this device's own output: previewing what it
  // records to that output would feed back.
  bool recordMonitorsPreview = false;
  std::vector<AudioPort> inputs;
  uint32_t selectedInput = 0;
  std::vector<AudioPort> outputs;
  uint32_t selectedOutput = 0;
  std::vector<AudioStreamBasicDescription> recordFormats; // "#frm", device order
  AudioStreamBasicDescription recordFormat;               // current
  std::vector<AudioStreamBasicDescription> previewFormats;
  AudioStreamBasicDescription previewFormat;
  std::vector<AudioChannelLabel> recordChannelLabels; // one per channel of recordFormat
  std::vector<AudioChannelLabel> previewChannelLabels;
};

// What changed on a device; observers re-read info().
enum class AudioDeviceEvent {
  DeviceListChanged, // devices came or went (uid empty)
  Died,              // the device went away: alive is now false
  Revived,           // it came back
  RecordFormatList,
  RecordFormat,
  InputList,
  InputSelection,
  RecordGain,
  PreviewFormatList,
  PreviewFormat,
  OutputList,
  OutputSelection,
  PreviewGain,
  Hogged,
  InUse,
  Playthrough,
  RecordChannelLabels,
  PreviewChannelLabels, // the server renamed a side's channels
};

// Real-time: interleaved 32-bit float in the current record format (rate and channel
// count), `frames` frames; `hostTimeNs` is the steady-clock time (steadyNowNs) at which the
// first frame was captured, as well as the backend can tell.
using AudioInputProc = void (*)(void* context, const float* interleaved, uint32_t frames,
                                int64_t hostTimeNs);

// What a device offers beyond the required methods (capabilities()).
enum AudioDeviceCapability : uint32_t {
  kAudioDeviceRecords = 1,              // the record side (startInput)
  kAudioDevicePreviews = 2,             // the preview side (startOutput)
  kAudioDeviceRecordHardwareGain = 4,   // setHardwareGain(Record, ...) reaches the device
  kAudioDevicePreviewHardwareGain = 8,  // setHardwareGain(Preview, ...) likewise
  kAudioDeviceHardwarePlaythrough = 16, // setPlaythrough(true) can succeed
  kAudioDeviceSelectsInput = 32,        // more than nothing to choose in selectInput
  kAudioDeviceSelectsOutput = 64,
};

class AudioDevice {
public:
  virtual ~AudioDevice() = default;

  // Required. Any thread; from cached state, never blocks.
  virtual AudioDeviceInfo info() const = 0;

  // The AudioDeviceCapability bits of the device as it is now (from info()). Any thread.
  uint32_t capabilities() const
  {
    const AudioDeviceInfo i = info();
    return (i.canRecord ? kAudioDeviceRecords : 0u) | (i.canPreview ? kAudioDevicePreviews : 0u) |
           (i.recordHardwareGain ? kAudioDeviceRecordHardwareGain : 0u) |
           (i.previewHardwareGain ? kAudioDevicePreviewHardwareGain : 0u) |
           (i.hardwarePlaythrough ? kAudioDeviceHardwarePlaythrough : 0u) |
           (!i.inputs.empty() ? kAudioDeviceSelectsInput : 0u) |
           (!i.outputs.empty() ? kAudioDeviceSelectsOutput : 0u);
  }

  // ---- record side (required; a device that cannot record answers noDeviceForChannel) ----
  // Any non-real-time thread.
  // selectInput: noErr, paramErr (no such port), noDeviceForChannel, deviceGone.
  virtual OSStatus selectInput(uint32_t portId) = 0;
  // setRecordFormat: noErr (also when it is the current one), formatNotSupported (not in
  // recordFormats), cantChangeWhilePreviewing (input running), noDeviceForChannel,
  // deviceGone.
  virtual OSStatus setRecordFormat(const AudioStreamBasicDescription& format) = 0;
  // Starts capture; the proc is called on the device thread with about `framesPerBuffer`
  // frames each time. One input client per device object at a time.
  // noErr, paramErr (no proc, or already started), deviceBusy (another process holds it),
  // deviceGone, formatNotSupported, noDeviceForChannel, ioErr.
  //
  // The proc is real-time code: it may read and write its own memory, atomics and
  // single-producer/single-consumer rings, and call writeOutput() of a device. It must not
  // allocate, lock, log, wait, or call any other method of this or another device (above
  // all not stopInput(), which waits for it), and it must return well within a buffer's time.
  virtual OSStatus startInput(AudioInputProc proc, void* context, uint32_t framesPerBuffer) = 0;
  virtual void stopInput() = 0; // returns once the proc will not be called again; idempotent

  // ---- preview side (required; a device that cannot preview answers noDeviceForChannel) ----
  // selectOutput, setPreviewFormat: as their record twins.
  virtual OSStatus selectOutput(uint32_t portId) = 0;
  virtual OSStatus setPreviewFormat(const AudioStreamBasicDescription& format) = 0;
  // noErr, deviceBusy, deviceGone, formatNotSupported, noDeviceForChannel, ioErr.
  virtual OSStatus startOutput() = 0;
  // Real-time safe. Interleaved float in the current preview format from producer `source`
  // (below kAudioOutputSources; calls for one source come from one thread at a time, other
  // sources may write from other threads at once). The output plays the sum of its
  // sources, each kept at the output's latency target: audio a source piles up beyond it
  // (after a late wake-up or an underrun) is skipped. Dropped when the output is not
  // running, or the source is out of range.
  virtual void writeOutput(uint32_t source, const float* interleaved, uint32_t frames) = 0;
  virtual void stopOutput() = 0; // idempotent

  // ---- hardware gain (optional: kAudioDevice*HardwareGain) ----
  // Channel 0 = master, 1..n = each channel; linear 0..1. Any non-real-time thread.
  // noErr, paramErr (gain or channel out of range, null out), noDeviceForChannel (no gain
  // control on that side: the default), deviceGone.
  virtual OSStatus setHardwareGain(AudioSide side, uint32_t channel, float gain)
  {
    (void)side, (void)channel, (void)gain;
    return noDeviceForChannel;
  }
  virtual OSStatus hardwareGain(AudioSide side, uint32_t channel, float* gain) const
  {
    (void)side, (void)channel, (void)gain;
    return noDeviceForChannel;
  }

  // ---- hardware play-through (optional: kAudioDeviceHardwarePlaythrough) ----
  // The device routes its input to its output itself. Off always succeeds; on is
  // deviceCantMeetRequest where the device cannot (the default), else noErr or deviceGone.
  virtual OSStatus setPlaythrough(bool on) { return on ? deviceCantMeetRequest : noErr; }
  virtual bool playthrough() const { return false; }

  // ---- optional: how the preview output has fared since startOutput (any thread) ----
  // Times the output ran dry (the sound server or driver played silence for lack of data).
  // 0 for a backend that cannot tell.
  virtual uint64_t previewUnderruns() const { return 0; }
};

class AudioDeviceBackend {
public:
  virtual ~AudioDeviceBackend() = default;
  virtual std::string name() const = 0;
  virtual std::vector<AudioDeviceInfo> devices() const = 0;
  virtual std::shared_ptr<AudioDevice> open(const std::string& uid) = 0;
  // The uid of the device the system would pick for that side, empty when the backend has
  // no opinion (added; not required).
  virtual std::string defaultDevice(AudioSide side) const
  {
    (void)side;
    return {};
  }
};

using AudioDeviceObserver = std::function<void(const std::string& uid, AudioDeviceEvent event)>;

// All audio devices of all backends. The synthetic backend is always there and first.
//
// Which backends: instance() builds them on its first call: synthetic, then PulseAudio if a
// server answers (connect bounded to about a second), then ALSA with the hw cards that no
// Pulse card holds (a card Pulse runs is listed once, under "pulse:"; ALSA lists the rest
// under "alsa:hw:C,D"). A backend that finds nothing is left out after one stderr line.
//
// Defaults: the device the sound server calls its default (Pulse's default source / sink),
// else the first alive device of that side, which is the synthetic one. Code that must run
// the same everywhere (tests) opens "synthetic:0" by uid.
//
// Observers: called on the thread of the backend that posts (the synthetic backend posts on
// the thread that made the change, Pulse and ALSA on their own event threads), with no registry lock
// held, so events of different backends may reach an observer at the same time.
// removeObserver returns once the observer is not running on another thread and will not
// be called again; it may be called from inside an observer.
enum AudioBackendMask : uint32_t {
  kAudioBackendSynthetic = 1,
  kAudioBackendPulse = 2,
  kAudioBackendAlsa = 4,
  kAudioBackendAll = 7,
};

class AudioDeviceRegistry {
public:
  static AudioDeviceRegistry& instance();

  // A registry of its own with only the backends in `mask` (tests; added). The backends
  // are built at once; one that finds nothing is left out as in instance().
  static std::unique_ptr<AudioDeviceRegistry> create(uint32_t mask);
  // An empty registry for a test to add backends to by hand (added).
  AudioDeviceRegistry();
  ~AudioDeviceRegistry();
  AudioDeviceRegistry(const AudioDeviceRegistry&) = delete;
  AudioDeviceRegistry& operator=(const AudioDeviceRegistry&) = delete;
  // The backend named `name` ("synthetic", "pulse", "alsa"), null when absent (added).
  AudioDeviceBackend* backend(const std::string& name) const;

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

private:
  void addBackends(uint32_t mask);
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

} // namespace kvdev
