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
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
  bool isVideoChannel() const override { return false; }
  bool isAudioChannel() const override { return true; }
  OSStatus showSettingsDialog() override;

  // Any thread: the property listener's target.
  void notifyOfChangeInPropClass(OSType cls, OSType id);

  // The effects chain is configured again before the next audio passes (set at creation
  // and by record-device deaths and format changes; the chain clears it).
  bool doInitFXUnits() const { return mDoInitFXUnits.load(); }
  void setDoInitFXUnits(bool v) { mDoInitFXUnits.store(v); }
  uint32_t fxUnitsCount() const { return mFXUnitsCount; }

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

  // the effects chain (built later); empty here
  uint32_t mFXUnitsCount = 0;
  std::atomic<bool> mDoInitFXUnits{false};

  // main thread: the listeners this track registered
  std::vector<std::pair<OSType, OSType>> mListened;
};
