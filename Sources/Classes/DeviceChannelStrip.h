#pragma once
// One row of the audio settings panel's record channels box: the strip of one channel of
// the record device. Enable puts the device channel into the recording (the channel map
// and layout are rebuilt from every strip, in device channel order), mute and solo set the
// per-channel gains (mute wins over solo), the label menu names the recorded channel, the
// slider sets its gain, and a one-channel horizontal meter shows its level, polled twenty
// times a second while the panel runs modally or a control is tracked.
//
// A strip is enabled, muted or soloed exactly when its button is on.
//
// Threads: main thread only. mMutex guards the levels buffer and the map position; it is
// the only lock, and nothing else is held with it.
#include <QPointer>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Base/FourCC.h"
#include "Base/Status.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QObject;
class QPushButton;
class QSlider;
class QWidget;
class HorizontalMeteringView;
class DeviceChannelStripHost;
class SGAudio;

namespace appkit {
class Timer;
}

class DeviceChannelStrip {
public:
  // The panel is not owned; it owns the strip.
  DeviceChannelStrip(DeviceChannelStripHost* parent, uint32_t channelNumber);
  ~DeviceChannelStrip();
  DeviceChannelStrip(const DeviceChannelStrip&) = delete;
  DeviceChannelStrip& operator=(const DeviceChannelStrip&) = delete;

  // ---- metering ----
  void startMetering();
  void stopMetering();
  bool isMetering() const { return mUpdateMeterTimer != nullptr; }
  std::shared_ptr<appkit::Timer> levelTimer() const { return mUpdateMeterTimer; }

  // ---- accessors ----
  QWidget* deviceChannelStripView() const { return mStripView; }
  QSlider* gainSlider() const { return mGainSlider; }
  QLineEdit* gainText() const { return mGainText; }
  QCheckBox* enableButton() const { return mEnableButton; }
  QPushButton* muteButton() const { return mMuteButton; }
  QPushButton* soloButton() const { return mSoloButton; }
  QComboBox* labelPopUp() const { return mLabelPopUp; }
  HorizontalMeteringView* meteringView() const { return mMeteringView; }
  uint32_t deviceChannel() const { return mChannelNumber; }
  // The index into the gain array: the device channel with hardware gain controls, the
  // position in the channel map otherwise.
  uint32_t channelNumber() const;
  uint32_t channelLabel() const; // the selected label (unknown when nothing is)
  bool isEnabled() const;
  bool isMuted() const;
  bool isSoloed() const;
  // Sets the enable button without sending its action.
  void setEnabled(bool enabled);
  // The slider's value as a gain (the slider works in hundredths).
  float gainValue() const;

  // ---- actions (sent by the strip's own controls) ----
  void toggleChannelEnabled(QObject* sender);
  void toggleChannelMuted(QObject* sender);
  void toggleChannelSoloed(QObject* sender);
  void setChannelLabel(QObject* sender);
  void setChannelGain(QObject* sender);

  // ---- refresh ----
  void updateAllUI();
  void updateChannelLabelPopUp(QObject* sender);
  void updateGain(QObject* sender);
  void updateChannelLevel();
  void updateLevelMeterTimer(appkit::Timer& timer);
  void invalidateChannelMap();
  bool anotherChannelIsSoloed() const;

  // The level timer's figures.
  static constexpr double kFirstLevelSeconds = 0.1;
  static constexpr double kLevelIntervalSeconds = 0.05;

private:
  void loadLayout();
  SGAudio* channel() const;
  OSType gainClass() const;
  // The layout of every enabled strip's label, in device channel order; also the map.
  void buildMapAndLayout(std::vector<int32_t>& map, std::vector<uint8_t>& layout) const;
  const std::vector<DeviceChannelStrip*> siblings() const;

  // ---- main thread ----
  DeviceChannelStripHost* mParent;
  uint32_t mChannelNumber;
  QPointer<QWidget> mStripView;
  QCheckBox* mEnableButton = nullptr;
  QPushButton* mMuteButton = nullptr;
  QPushButton* mSoloButton = nullptr;
  QComboBox* mLabelPopUp = nullptr;
  QSlider* mGainSlider = nullptr;
  QLineEdit* mGainText = nullptr;
  HorizontalMeteringView* mMeteringView = nullptr;
  std::shared_ptr<appkit::Timer> mUpdateMeterTimer;

  // ---- under mMutex ----
  mutable std::mutex mMutex;
  std::unique_ptr<float[]> mLevelsArray;
  uint32_t mLevelsArraySize = 0;
  uint32_t mMyIndex = 0;
};

// The strip layout's size: exactly the strips box's pitch high.
inline constexpr int kDeviceChannelStripWidth = 470;
inline constexpr int kDeviceChannelStripHeight = 25;
// The strips box: strips 25 points apart, 4 points above the first, 204 points in view.
inline constexpr float kDeviceChannelStripPitch = 25;
inline constexpr float kDeviceChannelsTopMargin = 4;
inline constexpr int kDeviceChannelsVisibleHeight = 204;
