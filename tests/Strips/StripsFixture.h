#pragma once
// An audio track on the synthetic test-signal interface with its settings panel, and the
// readers the strip and output-format tests share.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QSlider>
#include <QLineEdit>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AppKit/Alerts.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "Devices/AudioDevice.h"
#include "DeviceChannelStrip.h"
#include "HorizontalMeteringView.h"
#include "Media/AudioFormatServices.h"
#include "Movies/Audio/AudioChannel.h"
#include "SGAudio.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"
#include "SeqGrab.h"
#include "TestSupport.h"

namespace kvtest {

// Captures what goes to standard error while it lives.
class StderrCapture {
public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture()
  {
    // A test that returns early may not reach take; the capture still has to be closed, since
    // gtest allows one at a time.
    if (!mDone)
      testing::internal::GetCapturedStderr();
  }
  std::string take()
  {
    // Tells the destructor that the capture is already closed; take is therefore good for one call
    // per object.
    mDone = true;
    return testing::internal::GetCapturedStderr();
  }

private:
  bool mDone = false;
};

class PanelFixture : public testing::Test {
protected:
  void SetUp() override
  {
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:1");
    dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), 0);
    // The interface is the process's own and keeps its gains, as hardware does: each test
    // starts from unity (master and every channel a test opens).
    for (uint32_t channel = 0; channel <= kAudioMaxChannels; ++channel)
      dev->setHardwareGain(kvdev::AudioSide::Record, channel, 1.f);
    grabber = SeqGrab::create();
    ASSERT_TRUE(grabber);
    appkit::setAlertsInteractive(false);
    appkit::clearAlertHistory();
  }
  void TearDown() override
  {
    panel.reset();
    track.reset();
    kvfault::clear();
    grabber.reset();
    setAudioChannelDefaultDevices("", "");
  }

  // A track on `channels` device channels and its panel with the strips built.
  void open(uint32_t channels)
  {
    ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, channels)), 0);
    track = SGChan::create<SGAudio>(grabber.get());
    ASSERT_TRUE(track);
    panel = SGAudioSettings::initWithSGChan(track.get());
    panel->updateRecordDeviceChannelsBox(nullptr);
    ASSERT_EQ(panel->recDeviceChannelStrips().size(), channels);
  }

  // As the user unticks the hardware gain box: the strips then set the channel's gains.
  void useSoftwareGains()
  {
    // setChecked does not emit clicked, so the action is called by hand.
    panel->layout()->useHardwareGainButton->setChecked(false);
    panel->toggleUseHardwareGainControls(nullptr);
    ASSERT_FALSE(panel->usingHardwareGainControls());
  }

  // An index past the last strip throws, because of at.
  DeviceChannelStrip& strip(size_t k) { return *panel->recDeviceChannelStrips().at(k); }

  // Clicks the enable button as a user would (the state flips, then the action runs).
  void clickEnable(size_t k) { strip(k).enableButton()->click(); }

  template <class T>
  std::vector<T> readArray(OSType cls, OSType id)
  {
    // The size in bytes is asked for first and divided by the element size: 8 bytes of int32_t
    // give 2 entries. A size of zero skips the read and gives an empty vector.
    ByteCount size = 0;
    EXPECT_EQ(track->getPropertyInfo(cls, id, nullptr, &size, nullptr), 0);
    std::vector<T> v(size / sizeof(T));
    if (size) {
      EXPECT_EQ(track->getProperty(cls, id, size, v.data(), nullptr), 0);
    }
    return v;
  }
  std::vector<int32_t> map() { return readArray<int32_t>(AUDR, fourcc("cmap")); }
  std::vector<float> gains(OSType cls) { return readArray<float>(cls, fourcc("cgan")); }
  std::vector<uint8_t> layout(OSType cls) { return readArray<uint8_t>(cls, fourcc("clay")); }
  std::vector<uint32_t> labels(OSType cls)
  {
    // A layout that yields no labels gives this one marker value, so a comparison fails instead of
    // an empty optional being read.
    return labelsOfLayoutBytes(layout(cls)).value_or(std::vector<uint32_t>{0xDEAD});
  }
  AudioStreamBasicDescription format(OSType cls)
  {
    AudioStreamBasicDescription d;
    EXPECT_EQ(track->getProperty(cls, fourcc("frmt"), sizeof d, &d, nullptr), 0);
    return d;
  }
  void setMap(const std::vector<int32_t>& m)
  {
    // The size is in bytes, 4 for each entry: {3, 6} is sent as 8.
    ASSERT_EQ(track->setProperty(AUDR, fourcc("cmap"), ByteCount(4 * m.size()), m.data()), 0);
  }
  void selectLabel(size_t k, uint32_t label)
  {
    QComboBox* menu = strip(k).labelPopUp();
    const int at = menu->findData(label);
    ASSERT_GE(at, 0) << "label " << label;
    menu->setCurrentIndex(at);
    // Sent by hand because a change of index made in code does not emit it.
    emit menu->activated(at);
  }

  std::shared_ptr<kvdev::AudioDevice> dev;
  std::unique_ptr<SeqGrab> grabber;
  std::shared_ptr<SGAudio> track;
  std::unique_ptr<SGAudioSettings> panel;
};

} // namespace kvtest
