#pragma once
// A grabber with one audio track on the synthetic interface and the track's settings panel,
// against the real platform audio channel.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "AppKit/Alerts.h"
#include "AppKit/FloatSlider.h"
#include "AppKit/PopUpButton.h"
#include "AppKit/RunLoop.h"
#include "Devices/AudioDevice.h"
#include "Devices/Synthetic/SyntheticAudio.h"
#include "Movies/Audio/AudioChannel.h"
#include "Base/FaultSwitch.h"
#include "SGAudio.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"
#include "SeqGrab.h"
#include "TestSupport.h"

namespace kvtest {

class PanelFixture : public testing::Test {
protected:
  void SetUp() override
  {
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
    synth = std::static_pointer_cast<kvdev::SyntheticAudioDevice>(
        kvdev::AudioDeviceRegistry::instance().open("synthetic:0"));
    ASSERT_TRUE(synth);
    synth->setPresent(true);
    synth->setRecordFormat(canonicalFloatFormat(48000, 2));
    // The devices live as long as the process: each test starts them from the same state.
    synth->selectInput(kvdev::kSyntheticInputTones);
    synth->setPlaythrough(false);
    synth->setHardwareGain(kvdev::AudioSide::Record, 0, 1.f);
    synth->setHardwareGain(kvdev::AudioSide::Preview, 0, 1.f);
    grabber = SeqGrab::create();
    ASSERT_TRUE(grabber);
    track = SGChan::create<SGAudio>(grabber.get());
    ASSERT_TRUE(track);
    appkit::clearAlertHistory();
  }
  void TearDown() override
  {
    panel.reset();
    kvfault::clear();
    track.reset();
    grabber.reset();
    if (synth)
      synth->setPresent(true);
    setAudioChannelDefaultDevices("", "");
    appkit::clearAlertHistory();
  }

  SGAudioSettings& makePanel()
  {
    panel = SGAudioSettings::initWithSGChan(track.get());
    EXPECT_TRUE(panel);
    return *panel;
  }
  SGAudioSettingsLayout& ui() { return *panel->layout(); }

  // Shows the panel; `whileOpen` runs inside its modal loop, then the button is clicked.
  void runPanel(const std::function<void()>& whileOpen, bool cancel = false)
  {
    if (!panel)
      makePanel();
    QTimer::singleShot(0, [this, whileOpen, cancel] {
      whileOpen();
      if (ui().isVisible())
        (cancel ? ui().cancelButton : ui().okButton)->click();
    });
    panel->showPanel(nullptr);
  }

  template <class T>
  T get(OSType cls, OSType id)
  {
    T v{};
    EXPECT_EQ(track->getProperty(cls, id, sizeof v, &v, nullptr), 0);
    return v;
  }
  template <class T>
  void set(OSType cls, OSType id, T v)
  {
    ASSERT_EQ(track->setProperty(cls, id, sizeof v, &v), 0);
  }
  std::vector<std::string> deviceUIDs()
  {
    std::vector<std::string> out;
    auto list = track->deviceList();
    for (size_t i = 0; list && i < list->size(); ++i)
      out.push_back(dictString((*list)[i], kAudioDeviceKeyUID).value_or(""));
    return out;
  }
  // Menus tag their items with indexes into the device list, and other tests add and
  // remove devices on the shared sound server meanwhile: build until the list held still
  // across the build, and answer deviceIndex from that list.
  void buildAgainstSteadyList(const std::function<void()>& build)
  {
    for (int turn = 0; turn < 100; ++turn) {
      auto before = deviceUIDs();
      build();
      if (deviceUIDs() == before) {
        steadyList = std::move(before);
        return;
      }
    }
    ADD_FAILURE() << "the device list never held still across a menu build";
  }
  // The index of a device in the track's device list ("#dva"), -1 when absent.
  long deviceIndex(const std::string& u)
  {
    const auto list = steadyList.empty() ? deviceUIDs() : steadyList;
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i] == u)
        return long(i);
    return -1;
  }
  std::vector<std::string> steadyList;
  // Chooses the item of a menu as a user would, sending its action.
  static void choose(QComboBox* popUp, int index)
  {
    popUp->setCurrentIndex(index);
    emit popUp->activated(index);
  }
  std::vector<std::string> alerts() const
  {
    std::vector<std::string> out;
    for (auto& a : appkit::alertHistory())
      out.push_back(a.title + ": " + a.message);
    return out;
  }

  std::string uid(OSType cls)
  {
    std::string* s = nullptr;
    EXPECT_EQ(track->getProperty(cls, fourcc("uid "), kAudioObjectRefSize, &s, nullptr), 0);
    auto owned = adoptAudioObject(s);
    return owned ? *owned : std::string();
  }
  void setUID(OSType cls, const std::string& u)
  {
    const std::string* slot = &u;
    ASSERT_EQ(track->setProperty(cls, fourcc("uid "), kAudioObjectRefSize, &slot), 0);
  }

  std::shared_ptr<kvdev::SyntheticAudioDevice> synth;
  std::unique_ptr<SeqGrab> grabber;
  std::shared_ptr<SGAudio> track;
  std::unique_ptr<SGAudioSettings> panel;
};

} // namespace kvtest
