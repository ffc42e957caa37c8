#pragma once
// The audio track: one platform audio channel of the grabber. Everything about the track
// is a typed property of the channel (classes "audo", "audr", "audp", "pnfo"; value
// layouts in Movies/AudioChannelValues.h); property changes come back as the named
// notifications below, posted on the default centre with the track as object.
//
// Threads: creation, property access, the device lists, the summary and the settings
// dialog are main-thread calls. The platform calls the property listener on a thread of
// its choice (a device backend's thread, say); the notification is posted there, so
// observers move interface work to the main thread themselves.
#include <pthread.h>
#include <setjmp.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "AudioUnits/AudioComponents.h"
#include "Movies/Audio/AudioChannelValues.h"
#include "SGChan.h"

inline constexpr const char* SGAudioRecordDeviceDiedNotification =
    "SGAudioRecordDeviceDiedNotification";
inline constexpr const char* SGAudioRecordDeviceHoggedChangedNotification =
    "SGAudioRecordDeviceHoggedChangedNotification";
inline constexpr const char* SGAudioRecordDeviceInUseChangedNotification =
    "SGAudioRecordDeviceInUseChangedNotification";
inline constexpr const char* SGAudioRecordDeviceStreamFormatChangedNotification =
    "SGAudioRecordDeviceStreamFormatChangedNotification";
inline constexpr const char* SGAudioRecordDeviceStreamFormatListChangedNotification =
    "SGAudioRecordDeviceStreamFormatListChangedNotification";
inline constexpr const char* SGAudioRecordDeviceInputSelectionNotification =
    "SGAudioRecordDeviceInputSelectionNotification";
inline constexpr const char* SGAudioRecordDeviceInputListChangedNotification =
    "SGAudioRecordDeviceInputListChangedNotification";
inline constexpr const char* SGAudioPreviewDeviceDiedNotification =
    "SGAudioPreviewDeviceDiedNotification";
inline constexpr const char* SGAudioPreviewDeviceHoggedChangedNotification =
    "SGAudioPreviewDeviceHoggedChangedNotification";
inline constexpr const char* SGAudioPreviewDeviceInUseChangedNotification =
    "SGAudioPreviewDeviceInUseChangedNotification";
inline constexpr const char* SGAudioPreviewDeviceStreamFormatChangedNotification =
    "SGAudioPreviewDeviceStreamFormatChangedNotification";
inline constexpr const char* SGAudioPreviewDeviceStreamFormatListChangedNotification =
    "SGAudioPreviewDeviceStreamFormatListChangedNotification";
inline constexpr const char* SGAudioPreviewDeviceOutputSelectionChangedNotification =
    "SGAudioPreviewDeviceOutputSelectionChangedNotification";
inline constexpr const char* SGAudioPreviewDeviceOutputListChangedNotification =
    "SGAudioPreviewDeviceOutputListChangedNotification";
inline constexpr const char* SGAudioOutputStreamFormatChangedNotification =
    "SGAudioOutputStreamFormatChangedNotification";
// The device's own master gain changed (its mixer, another program).
inline constexpr const char* SGAudioRecordDeviceMasterGainChangedNotification =
    "SGAudioRecordDeviceMasterGainChangedNotification";
inline constexpr const char* SGAudioPreviewDeviceMasterGainChangedNotification =
    "SGAudioPreviewDeviceMasterGainChangedNotification";
inline constexpr const char* SGAudioDeviceListChangedNotification =
    "SGAudioDeviceListChangedNotification";

namespace appkit {
class Timer;
}

class SGAudio : public SGChan {
public:
  ~SGAudio() override;
  void platformChannelGone() override;

  OSType channelType() const override { return SGAudioMediaType; }

  OSStatus getPropertyInfo(OSType cls, OSType id, OSType* type, ByteCount* size,
                           uint32_t* flags) const;
  OSStatus getProperty(OSType cls, OSType id, ByteCount size, void* address,
                       ByteCount* sizeUsed) const;
  OSStatus setProperty(OSType cls, OSType id, ByteCount size, const void* address);

  // The devices, as shared references (the track keeps none); none when unreadable.
  std::shared_ptr<AudioDictionaryArray> deviceList() const;
  std::shared_ptr<AudioDictionaryArray> recordCapableDeviceList() const;
  std::shared_ptr<AudioDictionaryArray> previewCapableDeviceList() const;

  std::string summaryString() const override;
  std::vector<uint8_t> trackSettings() const override
  {
    return mFXUnitsCount ? fxSettings() : std::vector<uint8_t>{};
  }
  OSStatus setTrackSettings(std::span<const uint8_t> bytes) override
  {
    return setFXSettings(bytes);
  }
  bool isVideoChannel() const override { return false; }
  bool isAudioChannel() const override { return true; }
  OSStatus showSettingsDialog() override;

  // Any thread: the property listener's target.
  void notifyOfChangeInPropClass(OSType cls, OSType id);

  // ---- the effects chain ----
  // Up to kMaxFXUnits effect units the captured audio passes through, in place, inside
  // the channel audio callback ("_mxc"): the callback renders the last unit, each unit
  // pulls its input from the one before, the first reads the captured buffers.
  //
  // Main thread, with no audio running (the grabber and the channel preview stopped):
  // fxUnits, fxUnitsCount, insertAUFXUnit, removeAUFXUnit. The units are configured for the
  // callback's format in the callback itself, when doInitFXUnits is set; what a format
  // needs is set aside here, off the audio thread.
  static constexpr uint32_t kMaxFXUnits = 6;
  AudioUnit* fxUnits() { return mFXUnits.data(); }
  uint32_t fxUnitsCount() const { return mFXUnitsCount; }
  // Appends a unit of the first component matching the description (type "aufx"), not yet
  // initialised; null when the chain is full or no component matches or opens.
  AudioUnit insertAUFXUnit(const ComponentDescription* description);
  // Closes the unit and takes it out, keeping the others in order; false when it is not
  // in the chain.
  bool removeAUFXUnit(AudioUnit unit);
  // The chain as stored in a setup: each unit's component and parameter values. Reading
  // it back replaces the chain; effects no longer installed are left out, one log line
  // each. A malformed form changes nothing and gives badSettingsData.
  std::vector<uint8_t> fxSettings() const;
  OSStatus setFXSettings(std::span<const uint8_t> bytes);

  // Real-time: the channel audio callback and the units' input callback.
  OSStatus sgAudioCallbackRender(uint32_t* flags, const AudioTimeStamp* timeStamp,
                                 uint32_t* numPackets, AudioBufferList* buffer,
                                 const void* packetDescs);
  OSStatus fxUnitRender(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                        uint32_t bus, uint32_t numFrames, AudioBufferList* buffer);

  // A unit that gives samples that are not finite, that overruns its buffer's time again
  // and again, or that stops returning (held in it for kFXStuckMs) is turned off: the
  // audio passes it unchanged from then on (a stuck one is left where it hangs and never
  // closed), and the user is told once, in an alert on the main thread.
  enum class FXFault : uint8_t { None, NotFinite, Overruns, Stuck };
  static constexpr int64_t kFXStuckMs = 2000;
  // Any thread: what turned the unit at `index` off.
  FXFault fxFault(uint32_t index) const
  {
    return index < kMaxFXUnits ? FXFault(mFXSlots[index].fault.load()) : FXFault::None;
  }
  // Main thread: one sentence for each unit of the chain that was turned off.
  std::vector<std::string> fxBypassSentences() const;
  // Main thread: tells the user of every unit turned off, once; a timer calls it while
  // the chain has units. (A render held in one unit is stopped by a watch thread.)
  void checkFXFaults();

  // Any thread: the chain is configured again before the next audio passes (set at
  // creation, by every insertion and by record-device deaths and format changes).
  bool doInitFXUnits() const { return mDoInitFXUnits.load(); }
  void setDoInitFXUnits(bool v) { mDoInitFXUnits.store(v); }

  // The (class, id) pairs of a property list whose descriptions carry the listener flag,
  // in order; a list shorter than one description gives none.
  static std::vector<std::pair<OSType, OSType>> listenedProperties(
      std::span<const uint8_t> propertyList);

  // Makes the grabber's settings snapshot re-create audio tracks as SGAudio (adopting the
  // platform channel). Main thread, once at start-up; calling it again does no harm.
  static void registerTrackMaker();

  // How the settings panel runs: set once by the panel's code. Without one,
  // showSettingsDialog shows nothing and returns 0.
  using SettingsPanelRunner = std::function<void(SGAudio&)>;
  static void setSettingsPanelRunner(SettingsPanelRunner runner);

protected:
  friend class SGChan;
  explicit SGAudio(SeqGrab* grabber) : SGChan(grabber) {}
  bool initWithSeqGrab() override;

private:
  void removeListeners();
  static void propertyListener(ComponentInstance component, ComponentPropertyClass cls,
                               ComponentPropertyID id, void* userData);

  bool removeFXUnitAt(uint32_t index, bool fromAudioThread);
  void closeDroppedFXUnits();
  void closeFXUnits(); // last to first, the callback taken away first
  // Main thread, no audio running: the callback's format, and each unit's resources for it.
  void prepareFXFormat();
  void installMixCallback(bool on);
  void closeFXUnit(uint32_t index); // main thread; a stuck unit is left alone
  std::string fxFaultSentence(uint32_t index) const;
  // real-time: renders the unit at pass position `pos`, judging it when it returns.
  OSStatus renderFXUnit(int32_t pos, const AudioTimeStamp* timeStamp, uint32_t frames,
                        AudioBufferList* buffer);
  void judgeFXUnit(int32_t pos, int64_t ownNs, uint32_t frames, AudioBufferList* buffer);
  static void escapeSignal(int);
  void watchFX(bool on);  // main thread: the watch thread looks at this track or not
  void stopStuckFXUnit(); // the watch thread
  static OSStatus channelAudioCallback(SGChannelImpl* channel, void* refCon, uint32_t* flags,
                                       const AudioTimeStamp* timeStamp, uint32_t* numPackets,
                                       AudioBufferList* buffer, const void* packetDescs);
  static OSStatus unitInputCallback(void* refCon, AudioUnitRenderActionFlags* flags,
                                    const AudioTimeStamp* timeStamp, uint32_t bus,
                                    uint32_t numFrames, AudioBufferList* buffer);

  // ---- the effects chain: changed on the main thread while no audio runs, or by the
  // configuration pass on the audio thread; the flag is the one value crossing threads ----
  std::array<AudioUnit, kMaxFXUnits> mFXUnits{};
  uint32_t mFXUnitsCount = 0;
  std::atomic<bool> mDoInitFXUnits{false};
  AudioStreamBasicDescription mFXFormat; // "_mcf", read while no audio runs
  // Units the configuration pass dropped: closed later on the main thread, since closing
  // frees memory.
  std::array<AudioUnit, kMaxFXUnits> mDroppedFX{};
  uint32_t mDroppedFXCount = 0;

  // What turned each unit off, by chain position (moved with the units): set by the audio
  // thread, or by the main thread for a stuck one; `told` is the main thread's.
  struct FXSlot {
    std::atomic<uint8_t> fault{0};
    std::atomic<bool> told{false};
    uint16_t overruns = 0; // audio thread: +2 per render over budget, -1 per one within
  };
  std::array<FXSlot, kMaxFXUnits> mFXSlots;
  std::shared_ptr<appkit::Timer> mFXWatch; // main thread, while the chain has units
  // Sized on the main thread; the audio thread keeps the pass's input there, to put back
  // when a unit spoiled the buffer.
  std::vector<float> mFXDry;

  // ---- crosses threads: the unit processing now, (start ms << 8) | (index + 1); 0 when
  // none. A stuck one is stopped by a signal to the audio thread when `mFXEscape` still
  // names it. ----
  std::atomic<uint64_t> mFXRunning{0};
  std::atomic<uint64_t> mFXEscape{0};
  std::atomic<pthread_t> mFXThread{};

  // ---- audio thread: one render pass ----
  std::array<uint32_t, kMaxFXUnits> mPassUnits{}; // the chain positions not turned off
  int32_t mPassCount = 0;
  std::array<sigjmp_buf, kMaxFXUnits> mPassEscapes;
  int64_t mPassMarkNs = 0;   // when the unit processing now got its input
  int64_t mPassBudgetNs = 0; // the buffer's time
  size_t mPassDryBytes = 0;  // of the input kept in mFXDry
  bool mPassSpoiled = false; // a unit was turned off in this pass
  int32_t mPullUnitIndex = 0;
  AudioBufferList* mPullBuffer = nullptr; // the captured buffers, during a pass only
  bool mRenderFailing = false;            // a failure was told; quiet until a render succeeds
  // The failure that began a streak, for the main thread's log line (checkFXFaults): a
  // line written here would allocate and lock on the audio thread.
  std::atomic<OSStatus> mRenderFailure{0};

  // main thread: the listeners this track registered
  std::vector<std::pair<OSType, OSType>> mListened;
};
