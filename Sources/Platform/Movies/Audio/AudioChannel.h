#pragma once
// The platform audio channel ("audi"): one record device and one preview device from the
// audio device registry, the full property table of classes "audo" (the channel), "audr"
// (record device), "audp" (preview device) and "pnfo" (the property list), and the audio
// path that runs on the record device's real-time thread:
//
//   device input -> conversion to the record rate -> channel map ("cmap") -> device-side
//   software gains (when the device has no hardware gain) -> per-channel and master gains
//   ("audo"/"cgan", "mgan") -> channel audio callback ("_mxc", in place) -> level meters
//   ("aplv", "phlv") -> preview output ("audp"/"mgan") and the record queue.
//
// Value layouts of the properties: AudioChannelValues.h. The table of every property with
// its type, size, flags, whether it is refused while the channel runs and its set handler
// is at the top of AudioChannelProperties.cpp. The files: AudioChannel.cpp (construction, the registry
// observer), AudioChannelDevices.cpp (choosing and opening devices, their events),
// AudioChannelProperties.cpp (the table, get and set, listeners), AudioChannelPath.cpp (the
// real-time path and the run hooks), AudioChannelSettings.cpp (the settings form).
//
// Threads:
// - Property calls may come from any non-real-time thread; they take the channel's state
//   lock briefly and never wait on the audio thread.
// - Listeners are called on the thread that made the change: the caller of a set, or the
//   device backend's thread for device events. A listener may call back into the channel
//   but must not wait for the main thread (QTRemoveComponentPropertyListener, a main-thread
//   call, returns only once that listener is not running).
// - Run hooks (startRun, idle, setPaused, stopRun) and settings are main-thread calls.
// - The audio path runs on the device thread. It allocates nothing, takes no lock and
//   never waits: gains, meter switches and the callback record reach it through atomics;
//   levels and the recorded audio leave it through atomics and single-producer
//   single-consumer rings, drained on the main thread in idle().
//
// Sharing: several channels may record from one device and preview on one device. The
// first to start opens the device's input (or output) and the last to stop closes it; each
// input buffer goes through every channel on it, and their previews are mixed before they
// reach a preview device they share.
//
// Runs: in a grabber run the channel is heard when its usage has "play during record" (4)
// and records when it has "record" (1) and the run makes a movie. Previewed by itself
// (SGStartPreview) it is heard when its usage has "preview" (2) and never records.
//
// Devices that go away: the channel keeps their uid and settings and reports them not
// alive; a run on a missing record device captures silence, and a take that loses its
// record device tells the writer so the track keeps its length.
#include <climits>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioChannelValues.h"
#include "Movies/ChannelComponent.h"

struct AudioTrackFormat;

namespace kvdev {
class AudioDevice;
struct AudioDeviceInfo;
} // namespace kvdev

// Registers the "audi" channel kind (ChannelTypes.cpp calls it).
void registerAudioChannelType();

// The devices a new audio channel starts on; empty strings mean the registry's defaults.
// Main thread. Used where a run must not depend on the machine's sound server (tests).
void setAudioChannelDefaultDevices(const std::string& recordUid, const std::string& previewUid);

// Whether the channel's record device is the monitor of the output it previews to: such a
// channel is not previewed (it still records), since its preview would feed back into
// what it records. Main thread.
bool SGAudioChannelPreviewFeedsBack(SGChannel c);

// The play flags the audio channel acts on: high quality resamples with the slower, cleaner
// filter; the others play as normal.
inline constexpr long kAudioChannelPlayFlags[] = {channelPlayNormal, channelPlayHighQuality};

inline constexpr uint32_t kAudioChannelMaxChannels = kAudioMaxChannels;
inline constexpr uint32_t kAudioChannelFramesPerBuffer = 512;

// Level meter figures.
inline constexpr double kAudioMeterPowerWindowSeconds = 0.3;
inline constexpr double kAudioMeterPeakHoldSeconds = 1.0;
inline constexpr double kAudioMeterPeakFallDbPerSecond = 20.0 / 1.7;
inline constexpr float kAudioMeterFloorDb = -120.f; // below this a level reads as silence

class AudioChannel final : public SGChannelImpl {
public:
  // The channel factory: null (noDeviceForChannel) when no device can record.
  static std::unique_ptr<SGChannelImpl> make(SeqGrabComponent grabber, OSErr* status);

  AudioChannel(SeqGrabComponent grabber, const std::string& recordUid,
               const std::string& previewUid);
  ~AudioChannel() override;

  OSType mediaType() const override { return SGAudioMediaType; }
  TimeScale timeScale() const override;

  OSStatus getPropertyInfo(ComponentPropertyClass cls, ComponentPropertyID id, OSType* type,
                           ByteCount* size, uint32_t* flags) override;
  OSStatus getProperty(ComponentPropertyClass cls, ComponentPropertyID id, ByteCount size,
                       void* address, ByteCount* sizeUsed) override;
  OSStatus setProperty(ComponentPropertyClass cls, ComponentPropertyID id, ByteCount size,
                       const void* address) override;
  OSStatus addPropertyListener(ComponentPropertyClass cls, ComponentPropertyID id,
                               QTComponentPropertyListenerProc proc, void* userData) override;
  OSStatus removePropertyListener(ComponentPropertyClass cls, ComponentPropertyID id,
                                  QTComponentPropertyListenerProc proc, void* userData) override;

  OSErr startRun(SGRunContext& run) override;
  OSErr idle(SGRunContext& run) override;
  OSErr stopRun(SGRunContext& run) override;
  std::string lostDeviceName() const override { return mLostDeviceName; }
  int64_t lostDeviceTimeNs() const override { return mLostDeviceName.empty() ? -1 : mLostAtNs; }
  bool previewFeedsBack() const;
  // Record buffers the queue had no room for, and a lost device, since the run started.
  RunLosses runLosses() const override;

  // Versioned, length-checked bytes of everything the channel has ("audo"/"setu" too).
  OSErr getSettings(std::vector<uint8_t>& out) override;
  OSErr setSettings(std::span<const uint8_t> bytes) override;

  // What the audio path did so far (any thread; for diagnostics, tests and benchmarks).
  struct PathStats {
    uint64_t buffers = 0; // input buffers processed
    uint64_t frames = 0;
    uint64_t pathNs = 0; // time spent in the path, summed
    uint64_t maxPathNs = 0;
    uint64_t recordOverruns = 0; // buffers dropped because the record queue was full
    uint64_t callbackErrors = 0; // nonzero statuses of the "_mxc" callback
  };
  PathStats pathStats() const;
  // Times the preview device's output ran dry since it started (0 when it cannot tell);
  // any non-real-time thread.
  uint64_t previewUnderruns() const;

  struct State;        // the configuration (AudioChannelState.h)
  struct SettingsForm; // the settings' fields as stored (AudioChannelSettings.cpp)
  struct Rt;           // the real-time path of one run (AudioChannelPath.cpp)

  struct PropertyEntry;

private:
  friend struct Rt;
  static const PropertyEntry* findEntry(OSType cls, OSType id);

  // ---- listeners (any thread) ----
  void notifyListeners(OSType cls, OSType id);
  struct Listener {
    OSType cls;
    OSType id;
    QTComponentPropertyListenerProc proc;
    void* userData;
  };
  std::recursive_mutex mListenerLock; // held while listeners run
  std::vector<Listener> mListeners;

  // ---- devices ----
  void onDeviceEvent(const std::string& uid, int event); // backend thread
  void refreshDevices(const std::vector<kvdev::AudioDeviceInfo>& all, bool record,
                      bool preview); // caller holds mLock
  OSStatus selectDevice(bool record, const std::string& uid);
  void openDevices();

  // Property helpers (AudioChannelProperties.cpp)
  OSStatus getValue(OSType cls, OSType id, const std::vector<kvdev::AudioDeviceInfo>& devices,
                    std::vector<uint8_t>& out, void*& object);
  // A set, one handler per settable row of the table (the row names it). `changed` collects
  // the properties whose listeners are called once the set is done, with no lock held.
  struct SetArgs;
  using Changed = std::vector<std::pair<OSType, OSType>>;
  using Setter = OSStatus (AudioChannel::*)(const SetArgs& a, Changed& changed);
  friend struct AudioChannelPropertyTable;
  OSStatus setSettingsHandle(const SetArgs& a, Changed& changed);
  OSStatus setDeviceUid(const SetArgs& a, Changed& changed);
  OSStatus setCallback(const SetArgs& a, Changed& changed);
  OSStatus setDeviceFormat(const SetArgs& a, Changed& changed);
  OSStatus setPort(const SetArgs& a, Changed& changed);
  OSStatus setOutputGain(const SetArgs& a, Changed& changed);
  OSStatus setDeviceGain(const SetArgs& a, Changed& changed);
  OSStatus setOutputChannelGains(const SetArgs& a, Changed& changed);
  OSStatus setDeviceChannelGains(const SetArgs& a, Changed& changed);
  OSStatus setMeter(const SetArgs& a, Changed& changed);
  OSStatus setPlaythrough(const SetArgs& a, Changed& changed);
  OSStatus setChannelMap(const SetArgs& a, Changed& changed);
  OSStatus setLayout(const SetArgs& a, Changed& changed);
  OSStatus setCookie(const SetArgs& a, Changed& changed);
  OSStatus setOutputFormat(const SetArgs& a, Changed& changed);
  // "audr"/"aplv" and "phlv", written straight into the caller's buffer: the strips poll
  // them twenty times a second each, so the read allocates nothing.
  OSStatus getLevels(OSType id, ByteCount size, void* address, ByteCount* sizeUsed);
  ByteCount currentSize(OSType cls, OSType id);
  uint32_t currentFlags(const PropertyEntry& e);

  // setSettings' steps, after the whole form has read cleanly: the devices taken, the
  // device-side settings applied to those present, the channel's own state stored.
  struct SettingsDevices;
  void takeSettingsDevices(const SettingsForm& p);
  SettingsDevices applySettingsToDevices(const SettingsForm& p);
  void storeSettings(const SettingsForm& p, const SettingsDevices& d);

  // ---- any thread, under mLock ----
  mutable std::mutex mLock;
  std::unique_ptr<State> mState;
  uint64_t mRecordLosses = 0; // times the record device went from alive to gone

  // ---- crosses to the audio thread (atomics only) ----
public:
  struct Shared {
    std::array<std::atomic<float>, kAudioChannelMaxChannels> chanGain; // "audo"/"cgan"
    std::array<std::atomic<float>, kAudioChannelMaxChannels>
        devChanGain;                       // "audr"/"cgan" in software
    std::atomic<float> masterGain{1.f};    // "audo"/"mgan"
    std::atomic<float> devMasterGain{1.f}; // "audr"/"mgan" in software
    std::atomic<float> previewGain{1.f};   // "audp"/"mgan" in software
    std::atomic<bool> meterOn{false};      // "audr"/"lmet" or "audo"/"lmet"
    std::atomic<uint32_t> meterGeneration{0};
    std::array<std::atomic<float>, kAudioChannelMaxChannels> averagePower;
    std::array<std::atomic<float>, kAudioChannelMaxChannels> peakHold;
    // "_mxc": setters fill the next slot round robin and publish its index, so the path
    // reads a whole record without a lock (also when the callback itself changes it).
    std::array<SGAudioCallbackStruct, 4> callbackSlots;
    std::atomic<uint32_t> callbackSlot{0};
    std::atomic<uint32_t> nextCallbackSlot{0};
    std::atomic<bool> callbackSet{false};
    // Odd while the path is inside the callback. Taking the callback away waits for it to
    // leave, so that its caller may then free what the callback used; the path's own
    // thread (a callback that changes it) does not wait for itself.
    std::atomic<uint32_t> callbackInside{0};
    static thread_local bool tInCallback;
    std::atomic<uint64_t> buffers{0}, frames{0}, pathNs{0}, maxPathNs{0}, overruns{0},
        callbackErrors{0};
    // Stretches of buffers in a row that found the record queue full: one loss each.
    std::atomic<uint64_t> overrunStretches{0};
    Shared();
  };

private:
  std::unique_ptr<Shared> mShared;

  // ---- main thread: the current run ----
  // startRun's steps: the plan (what the run does, its formats), its allocations (all of
  // them: the path makes none), then its devices started.
  void planRun(const SGRunContext& run, Rt& rt, AudioTrackFormat* track);
  OSErr allocateRun(Rt& rt);
  OSErr startRunDevices(Rt& rt);
  struct RtDeleter {
    void operator()(Rt* rt) const;
  };
  std::unique_ptr<Rt, RtDeleter> mRt;
  int mTrack = -1;
  bool mTrackLostReported = false; // the track was lost this run (named, counted)
  bool mTrackLost = false;         // and its device has not delivered since
  uint64_t mTrackLosses = 0;       // times it was lost this run
  uint64_t mLossesAtRunStart = 0;  // mRecordLosses when the run started
  uint64_t mOverrunsAtStart = 0;
  uint64_t mOverrunStretchesAtStart = 0;
  uint64_t mUnderrunsAtStart = 0; // of the preview device, when the run joined it
  std::string mLostDeviceName;    // of the last recording run
  int64_t mLostAtNs = 0;          // the run time the track's sound ended at
  int64_t mWrittenEndNs = 0;      // the run time of the end of what was written so far
  uint64_t mStampGaps = 0;        // stretches the device handed over nothing for, this run
  uint64_t mOverrunsSeen = 0;     // the overruns when the queue was last drained
  std::vector<float> mDrain;
  int64_t mCutoffRunNs = INT64_MAX; // set at Stop: audio captured after it is not written

  // ---- registry observer ----
  struct Gate;
  std::shared_ptr<Gate> mGate;
  int mObserverId = -1;
};
