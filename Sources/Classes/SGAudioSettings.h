#pragma once
// The audio settings panel of one audio track (provisional: the strips box and output
// format part of it; the rest of the panel arrives with its own work).
//
// Threads: main thread only.
#include <QDialog>
#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

#include "Base/Components.h"
#include "Base/Status.h"
#include "Media/AudioFormat.h"

class QCheckBox;
class QDialog;
class QLineEdit;
class QPushButton;
class QScrollArea;
class DeviceChannelStrip;
class NSOpaqueGrayRulerView;
class SGAudio;

namespace appkit {
class Timer;
}

class SGAudioSettings {
public:
  explicit SGAudioSettings(SGAudio* chan);
  ~SGAudioSettings();

  SGAudio* sgchan() const { return mChan; }
  const std::vector<std::unique_ptr<DeviceChannelStrip>>& recDeviceChannelStrips() const
  {
    return mRecDeviceChannelStrips;
  }
  bool usingHardwareGainControls() const;
  uint32_t enabledChannelsCount() const;

  OSStatus setSGAudioPropertyWithClass(OSType cls, OSType id, ByteCount size,
                                       const void* address);
  void updateOutputControls(QObject* sender);

  // channel preview
  void startChannelPreview();
  void stopChannelPreview();
  bool channelPreviewRunning() const { return mPreviewTimer != nullptr; }

  // strips box
  void updateRecordDeviceChannelsBox(QObject* sender);
  void recDeviceChannelsBoxWasScrolled(QObject* sender);

  // output format
  static void makeASBDMovieSafe(AudioStreamBasicDescription* d);
  OSStatus openAndConfigureStdAudio(ComponentInstance* out);
  void updateOutputFormat();
  void selectOutputFormat(QObject* sender);
  void updateOutputFormatText(QObject* sender);
  bool outputFormatWasSetByUser() const { return mOutputFormatWasSetByUser; }

  // outlets
  QDialog* settingsPanel() const { return mSettingsPanel; }
  QScrollArea* recDeviceChannelsScrollView() const { return mRecDeviceChannelsScrollView; }
  NSOpaqueGrayRulerView* recDeviceChannelsContainerView() const
  {
    return mRecDeviceChannelsContainerView;
  }
  QLineEdit* outputFormatText() const { return mOutputFormatText; }
  QCheckBox* useHardwareGainButton() const { return mUseHardwareGainButton; }

private:
  // The record format's channel count after the channel map: channels per frame and bytes
  // per frame and packet follow the map's size.
  void adjustChannelCount(AudioStreamBasicDescription& d);
  void idleTimer();

  SGAudio* mChan;
  QPointer<QDialog> mSettingsPanel;
  QScrollArea* mRecDeviceChannelsScrollView = nullptr;
  NSOpaqueGrayRulerView* mRecDeviceChannelsContainerView = nullptr;
  QPushButton* mOutputFormatButton = nullptr;
  QLineEdit* mOutputFormatText = nullptr;
  QCheckBox* mUseHardwareGainButton = nullptr;
  std::vector<std::unique_ptr<DeviceChannelStrip>> mRecDeviceChannelStrips;
  QMetaObject::Connection mScrollObservation;
  bool mOutputFormatWasSetByUser = false;
  std::shared_ptr<appkit::Timer> mPreviewTimer;
};
