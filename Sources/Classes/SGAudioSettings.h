#pragma once
// The controller of one audio track's settings panel (layout "SGAudioSettings"). Made each
// time the user opens the track's settings, it runs the panel modally, applies every change
// to the track at once through setSGAudioProperty, puts back the settings taken at opening
// on Cancel and is released as soon as the modal loop ends.
//
// While the panel is open the grabber is stopped and the track runs a preview of its own
// (the channel preview), idled every 0.05 s in the modal-panel and event-tracking run-loop
// modes only, so that the strips' meters move and the preview device sounds.
//
// The operations are split by concern:
//   SGAudioSettings.cpp               creation, release, opening and closing, the refresh
//                                     groups, the property-setting wrapper, notifications
//   SGAudioSettings+Preview.cpp       the channel preview
//   SGAudioSettings+Menus.cpp         device, input and format menus
//   SGAudioSettings+Gains.cpp         gains, hardware play-through, preview options
//   SGAudioSettings+OutputFormat.cpp  the output format
//   SGAudioSettings+Strips.cpp        the channel strips box
//   SGAudioSettings+Effects.cpp       the effects sheet
//
// Threads: main thread only, except sgAudioPropListener, which the track's notifications
// reach on whatever thread the platform changed a property on; it only queues work for the
// main thread. Senders of actions are the sending controls; refreshers ignore theirs.
#include <QMetaObject>

#include <memory>
#include <vector>

#include "AppKit/NotificationCenter.h"
#include "DeviceChannelLevels.h"
#include "DeviceChannelStripHost.h"
#include "Movies/Audio/AudioChannelValues.h"
#include "Base/Components.h"
#include "Base/Handles.h"

class DeviceChannelStrip;
class QAbstractButton;
class QComboBox;
class QObject;
class SGAudio;
class SGAudioSettingsLayout;
namespace appkit {
class Timer;
} // namespace appkit

class SGAudioSettings : public DeviceChannelStripHost {
public:
  // initWithSGChan: null for a null track. The track is not owned and outlives the
  // controller.
  static std::unique_ptr<SGAudioSettings> initWithSGChan(SGAudio* chan);
  ~SGAudioSettings() override; // dealloc
  SGAudioSettings(const SGAudioSettings&) = delete;
  SGAudioSettings& operator=(const SGAudioSettings&) = delete;

  // Makes the tracks' Settings control open this panel (the application calls it once).
  static void installAsSettingsPanel();

  // ---- lifecycle ----
  SGAudio* sgchan() const override { return mChan; }
  std::vector<std::shared_ptr<DeviceChannelStrip>>& recDeviceChannelStrips() override
  {
    return mRecDeviceChannelStrips;
  }
  unsigned enabledChannelsCount() const; // with the strips (SGAudioSettings+Strips.cpp)
  // The record device's levels, read once for all the strips that poll together.
  DeviceChannelLevels& recordLevels() override { return mRecordLevels; }
  // Shows the panel and returns once it has been closed and everything is restored.
  void showPanel(QObject* sender);
  // OK and Cancel: a sender titled "Cancel" cancels, any other confirms.
  void closePanel(const QAbstractButton* sender);
  void registerForNotifications(bool on);
  // Any thread: queues the refresh a track notification calls for on the main thread.
  void sgAudioPropListener(const appkit::Notification& notification);

  // ---- refresh groups ----
  void updateAllControls(QObject* sender);
  void updateRecordDeviceControls(QObject* sender);
  void updatePreviewDeviceControls(QObject* sender);
  void updateOutputControls(QObject* sender) override;

  // The one way the panel and its strips change a track property: a change refused with
  // -2200 while the channel preview runs is made again with the preview stopped.
  OSStatus setSGAudioProperty(OSType cls, OSType id, ByteCount size, const void* address) override;

  // ---- channel preview ----
  void startChannelPreview() override;
  void stopChannelPreview() override; // also when it is not running
  void idleTimer(appkit::Timer& timer);

  // ---- device, input and format menus ----
  void updateDevicesPopUp(QComboBox* popUp, OSType cls);
  void updateInputOutputPopUp(QComboBox* popUp, OSType cls);
  void updateFormatPopUp(QComboBox* popUp, OSType cls);
  void updateRecordDevicesPopUp(QObject* sender);
  void updatePreviewDevicesPopUp(QObject* sender);
  void updateRecordDeviceInputPopUp(QObject* sender);
  void updatePreviewDeviceOutputPopUp(QObject* sender);
  void updateRecordDeviceFormatPopUp(QObject* sender);
  void updatePreviewDeviceFormatPopUp(QObject* sender);
  void selectRecordDevice(QComboBox* sender);
  void selectRecordInput(QComboBox* sender);
  void selectRecordDeviceFormat(QComboBox* sender);
  void selectPreviewDevice(QComboBox* sender);
  void selectPreviewOutput(QComboBox* sender);
  void selectPreviewDeviceFormat(QComboBox* sender);

  // ---- gains, hardware play-through, preview options ----
  void setRecordMasterGain(QObject* sender);
  void setPreviewMasterGain(QObject* sender);
  void toggleUseHardwareGainControls(QObject* sender);
  void toggleHardwarePlaythru(QObject* sender);
  void togglePlayWhileRecording(QObject* sender);
  void setPreviewFlags(QObject* sender);
  void updateUseHardwareGainControls(QObject* sender);
  void updateRecordDeviceMasterGainSlider(QObject* sender);
  void updatePreviewDeviceMasterGainSlider(QObject* sender);
  void updatePlayWhileRecordingButton(QObject* sender);
  void updateHardwarePlaythruButton(QObject* sender);
  void updatePreviewFlagsPopUp(QObject* sender);
  bool usingHardwareGainControls() const override;

  // ---- output format ----
  static void makeASBDMovieSafe(AudioStreamBasicDescription* asbd);
  OSStatus openAndConfigureStdAudio(ComponentInstance* outComponent);
  void updateOutputFormat() override;
  void selectOutputFormat(QObject* sender);
  void updateOutputFormatText(QObject* sender);
  bool outputFormatWasSetByUser() const { return mOutputFormatWasSetByUser; }

  // ---- channel strips box ----
  void updateRecordDeviceChannelsBox(QObject* sender);
  // The box's clip view moved: every strip refreshes.
  void recDeviceChannelsBoxWasScrolled(QObject* sender);
  // Tells every strip to stop metering and lets them go (release and record-device change).
  void releaseChannelStrips();

  // ---- effects sheet ----
  void showFXPanel(QObject* sender);
  void addFXUnit(QComboBox* sender);
  void addFXUnitView(ComponentInstance unit);
  void removeFXUnit(QObject* sender);
  void closeFXPanel(QObject* sender);
  void fxSheetDidEnd(int returnCode, void* contextInfo);
  void removeFXUnitViews();
  void showFXNotes();

  // The panel window (for tests and for placing sheets and alerts over it).
  SGAudioSettingsLayout* layout() const { return mLayout.get(); }
  bool channelPreviewRunning() const { return mPreviewTimer != nullptr; }
  const std::shared_ptr<appkit::Timer>& previewTimer() const { return mPreviewTimer; }

private:
  explicit SGAudioSettings(SGAudio* chan);
  void connectActions();
  void deviceDied(bool record);
  // A device's own gain moved: the slider follows unless the user holds it.
  void recordDeviceGainChanged(QObject* sender);
  void previewDeviceGainChanged(QObject* sender);
  void refreshOnMainThread(void (SGAudioSettings::*refresh)(QObject*));
  // The record format's channel count after the channel map (output format and dialog).
  void adjustChannelCount(AudioStreamBasicDescription& d);

  // ---- main thread: the panel and its outlets (the layout's, which this controller owns) ----
  std::unique_ptr<SGAudioSettingsLayout> mLayout;
  // The device list each device menu was built from: its tags index it, and the live list
  // may have changed (a device plugged or gone) before the user chooses.
  std::vector<std::string> mRecMenuUIDs;
  std::vector<std::string> mPrevMenuUIDs;

  // ---- main thread: state ----
  bool mOutputFormatWasSetByUser = false;
  SGAudio* mChan = nullptr;          // not owned
  Handle mSavedSettings = nullptr;   // "setu" taken at opening; owned
  DeviceChannelLevels mRecordLevels; // before the strips, which use it until they go
  std::vector<std::shared_ptr<DeviceChannelStrip>> mRecDeviceChannelStrips;
  QMetaObject::Connection mScrollObservation; // the strips box's scrolling
  bool mGrabberWasRecording = false;
  bool mGrabberWasPreviewing = false;
  bool mGrabberWasPaused = false;
  std::shared_ptr<appkit::Timer> mPreviewTimer; // null while the channel preview is stopped
  // A side's device was reported gone and has not been seen back: one alert per loss.
  bool mRecordDeviceGoneReported = false;
  bool mPreviewDeviceGoneReported = false;

  // ---- crosses threads ----
  // The observation of the track's notifications (removal waits for a running handler).
  appkit::ObserverToken mObservation;
  // Work queued for the main thread checks it there, so a refresh that arrives after the
  // controller has gone does nothing. Main thread only to create, reset and read.
  std::shared_ptr<SGAudioSettings*> mSelf;
};
