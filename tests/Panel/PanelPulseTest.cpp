// The settings panel on the project's PulseAudio test server (scripts/test-servers/pulseaudio):
// sinks that come and go while the panel is open, and a volume changed by another program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "AudioDeviceWait.h"
#include "PanelFixture.h"

using namespace kvtest;

namespace {

using NullSink = kvtest::PulseNullSink;

bool hasItem(const QComboBox* popUp, const std::string& title)
{
  for (int i = 0; i < appkit::popUpNumberOfItems(popUp); ++i)
    if (appkit::popUpItemTitle(popUp, i) == title)
      return true;
  return false;
}

class PanelPulseTest : public PanelFixture {
protected:
  // The track records from `sink`'s monitor and previews to nowhere.
  void recordFrom(const NullSink& sink)
  {
    track.reset();
    setAudioChannelDefaultDevices(sink.uid(), "synthetic:1");
    track = SGChan::create<SGAudio>(grabber.get());
    ASSERT_TRUE(track);
    ASSERT_EQ(uid(AUDR), sink.uid());
  }
};

TEST_F(PanelPulseTest, UnloadingTheRecordDevicesSinkDisablesItsItemAndShowsTheAlert)
{
  REQUIRE_PULSE();
  const std::string description = "KV-Panel-Gone-" + std::to_string(getpid());
  NullSink sink(uniqueName("gone"), description);
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(waitListed(sink));
  recordFrom(sink);
  bool shown = false, disabled = false;
  std::vector<std::string> seen;
  runPanel([&] {
    shown = appkit::popUpSelectedTitle(ui().recDevicesPopUp) == description;
    sink.unload();
    spinUntil([&] { return !alerts().empty(); }, 5000);
    seen = alerts();
    // The menu is rebuilt for the list change as well (the sink has left the server's
    // list): the gone device stays shown and selected, disabled, also then. While the
    // panel's preview still holds it the registry lists it as not alive (its entry's tag);
    // once let go it has left the list (tag -1): either way it cannot be chosen.
    disabled = spinUntil(
        [&] {
          const int sel = appkit::popUpIndexOfSelectedItem(ui().recDevicesPopUp);
          return sel >= 0 && !appkit::popUpItemEnabled(ui().recDevicesPopUp, sel) &&
                 appkit::popUpItemTitle(ui().recDevicesPopUp, sel) == description;
        },
        5000);
  });
  EXPECT_TRUE(shown);
  EXPECT_TRUE(disabled);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(),
            "kestrova: \"" + description + "\" disappeared.  Please select a new record device.");
}

TEST_F(PanelPulseTest, LoadingASinkRebuildsBothDeviceMenus)
{
  REQUIRE_PULSE();
  const std::string description = "KV-Panel-New-" + std::to_string(getpid());
  bool inBoth = false, before = true;
  std::unique_ptr<NullSink> sink;
  runPanel([&] {
    before =
        hasItem(ui().recDevicesPopUp, description) || hasItem(ui().prevDevicesPopUp, description);
    sink = std::make_unique<NullSink>(uniqueName("new"), description);
    inBoth = spinUntil(
        [&] {
          return hasItem(ui().recDevicesPopUp, description) &&
                 hasItem(ui().prevDevicesPopUp, description);
        },
        5000);
  });
  ASSERT_TRUE(sink && sink->ok());
  EXPECT_FALSE(before);
  EXPECT_TRUE(inBoth);
  EXPECT_TRUE(alerts().empty());
}

// Choosing a record device with another channel count changes the recorded channels: the
// output format and its line follow (the line kept "2 channels" over a mono take).
TEST_F(PanelPulseTest, TheOutputFormatFollowsTheChannelCountOfANewRecordDevice)
{
  REQUIRE_PULSE();
  NullSink stereo(uniqueName("st"), "KV-Panel-Stereo", 2);
  NullSink mono(uniqueName("mo"), "KV-Panel-Mono", 1);
  ASSERT_TRUE(stereo.ok());
  ASSERT_TRUE(mono.ok());
  ASSERT_TRUE(waitListed(stereo));
  ASSERT_TRUE(waitListed(mono));
  // What the strips record afterwards is what the output format says.
  for (auto [from, to] : {std::pair{&stereo, &mono}, std::pair{&mono, &stereo}}) {
    SCOPED_TRACE(to->name());
    recordFrom(*from);
    std::string line, expected;
    unsigned enabled = 0;
    runPanel([&] {
      buildAgainstSteadyList([&] { panel->updateRecordDevicesPopUp(nullptr); });
      const int i = appkit::popUpIndexOfItemWithTag(ui().recDevicesPopUp, deviceIndex(to->uid()));
      ASSERT_GE(i, 0);
      choose(ui().recDevicesPopUp, i);
      enabled = panel->enabledChannelsCount();
      expected = enabled == 1 ? "1 channel," : std::to_string(enabled) + " channels,";
      spinUntil(
          [&] { return ui().outputFormatText->text().contains(QString::fromStdString(expected)); },
          5000);
      line = ui().outputFormatText->text().toStdString();
    });
    EXPECT_EQ(uid(AUDR), to->uid());
    if (to == &mono) {
      EXPECT_EQ(enabled, 1u);
    }
    EXPECT_NE(line.find(expected), std::string::npos) << line;
    EXPECT_EQ(get<AudioStreamBasicDescription>(AUDO, fourcc("frmt")).mChannelsPerFrame, enabled);
    panel.reset();
  }
}

TEST_F(PanelPulseTest, AServerVolumeChangeMovesTheHardwareGainSlider)
{
  REQUIRE_PULSE();
  NullSink sink(uniqueName("vol"), "KV-Panel-Volume");
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(waitListed(sink));
  recordFrom(sink);
  makePanel();
  ui().useHardwareGainButton->setChecked(true);
  float atOpen = -1, moved = -1, deviceGain = -1;
  QString text;
  runPanel([&] {
    atOpen = ui().recMasterGainSlider->floatValue();
    kvtest::runShell("pactl set-source-volume " + sink.name() + ".monitor 50%");
    spinUntil([&] { return std::fabs(ui().recMasterGainSlider->floatValue() - atOpen) > 0.1f; },
              5000);
    moved = ui().recMasterGainSlider->floatValue();
    deviceGain = get<float>(AUDR, fourcc("mgan"));
    text = ui().recMasterGainText->text();
  });
  EXPECT_FLOAT_EQ(atOpen, SGAudioSettingsLayout::kRecordGainInitial);
  // 50 % of the server's volume scale is 0.125 linear.
  EXPECT_NEAR(deviceGain, 0.125f, 0.01f);
  EXPECT_NEAR(moved, deviceGain, 0.002f);
  char expected[16];
  std::snprintf(expected, sizeof expected, "%.2f", double(deviceGain));
  EXPECT_EQ(text.toStdString(), expected);
}

} // namespace
