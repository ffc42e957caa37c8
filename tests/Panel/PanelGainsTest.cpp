// Gains, hardware play-through and preview options of the settings panel, against the real
// platform audio channel on the synthetic interface.
#include <set>
#include <thread>

#include "PanelFixture.h"
#include "ScriptedDevices.h"

using namespace kvtest;

namespace {

// These tests build the panel without showing it and call its update methods and control actions
// themselves. They then compare the widgets, the track's properties and, in places, the synthetic
// device's own state. The grabber and track are new for each test, but the device outlives them
// and is put back to a known state by SetUp. Refused reads and writes come from faults armed for
// one property. The last test enters the modal run loop mode by hand and registers for
// notifications, so that changes made outside the panel reach its controls.
class PanelGainsTest : public PanelFixture {};

TEST_F(PanelGainsTest, TheRecordSliderSetsTheChosenGainAndShowsItWithTwoDecimals)
{
  for (bool hardware : {true, false}) {
    SCOPED_TRACE(hardware ? "device gain" : "channel gain");
    // Both gains start at 1, so the one that ends at 0.5 is the one the slider wrote, and the
    // other shows it was left alone.
    set<float>(AUDR, fourcc("mgan"), 1.f);
    set<float>(AUDO, fourcc("mgan"), 1.f);
    makePanel();
    ui().useHardwareGainButton->setChecked(hardware);
    EXPECT_EQ(panel->usingHardwareGainControls(), hardware);
    ui().recMasterGainSlider->setFloatValue(0.5f);
    panel->setRecordMasterGain(ui().recMasterGainSlider);
    EXPECT_FLOAT_EQ(get<float>(hardware ? AUDR : AUDO, fourcc("mgan")), 0.5f);
    EXPECT_FLOAT_EQ(get<float>(hardware ? AUDO : AUDR, fourcc("mgan")), 1.f);
    EXPECT_EQ(ui().recMasterGainText->text(), "0.50");
    // The device's own gain controls hold the device gain.
    if (hardware) {
      float g = 0;
      ASSERT_EQ(synth->hardwareGain(kvdev::AudioSide::Record, 0, &g), 0);
      EXPECT_FLOAT_EQ(g, 0.5f);
    }
    // makePanel creates the new panel before its assignment destroys the old one, so without this
    // reset two panels would briefly share the track.
    panel.reset();
  }
}

TEST_F(PanelGainsTest, AFailedGainWriteLeavesTheTextAndTheSlider)
{
  makePanel();
  panel->updateAllControls(nullptr);
  const QString before = ui().prevMasterGainText->text();
  // Armed without a count, the fault is used up by the first refused write, which is why the
  // slider move further down succeeds without a clear.
  kvfault::arm("QTSetComponentProperty", paramErr, AUDP, fourcc("mgan"));
  ui().prevMasterGainSlider->setFloatValue(0.2f);
  panel->setPreviewMasterGain(ui().prevMasterGainSlider);
  // After a refused write the text keeps the last value shown, while the knob stays at 0.2 where
  // it was put, and no alert is raised.
  EXPECT_EQ(ui().prevMasterGainText->text(), before);
  EXPECT_FLOAT_EQ(ui().prevMasterGainSlider->floatValue(), 0.2f);
  EXPECT_TRUE(alerts().empty());
  // The user moving the slider applies it (the slider's action).
  ui().prevMasterGainSlider->setValue(700);
  // Slider position 700 reads as a gain of 0.7, so one position is a thousandth.
  EXPECT_NEAR(get<float>(AUDP, fourcc("mgan")), 0.7f, 1e-6);
  EXPECT_EQ(ui().prevMasterGainText->text(), "0.70");
}

TEST_F(PanelGainsTest, AGainThatCannotBeReadNowShowsNotAvailableUntilTheChannelGainIsChosen)
{
  makePanel();
  ui().useHardwareGainButton->setChecked(true);
  // Cannot be read now: the information lacks the bit and a read fails.
  kvfault::arm("QTGetComponentPropertyInfo", seqGrabInfoNotAvailable, AUDR, fourcc("mgan"), 100);
  // The count of 100 keeps the gain unreadable however often one refresh asks for it.
  kvfault::arm("QTGetComponentProperty", seqGrabInfoNotAvailable, AUDR, fourcc("mgan"), 100);
  panel->updateRecordDeviceControls(nullptr);
  EXPECT_FALSE(ui().recMasterGainSlider->isEnabled());
  EXPECT_EQ(ui().recMasterGainText->text(), "N/A");
  // Off: the channel's gain is the target and the slider comes back.
  ui().useHardwareGainButton->click();
  EXPECT_FALSE(panel->usingHardwareGainControls());
  // The faults are not cleared before this, but they name AUDR, so the gain of AUDO can still be
  // read.
  EXPECT_TRUE(ui().recMasterGainSlider->isEnabled());
  EXPECT_NE(ui().recMasterGainText->text(), "N/A");
}

TEST_F(PanelGainsTest, SwitchingTheGainTargetCarriesTheShownValueOver)
{
  // The values 0.2, 0.9 and 0.6 all differ, so a 0.6 found in either gain can only have come from
  // the slider.
  set<float>(AUDR, fourcc("mgan"), 0.2f);
  set<float>(AUDO, fourcc("mgan"), 0.9f);
  makePanel();
  ui().useHardwareGainButton->setChecked(true);
  ui().recMasterGainSlider->setFloatValue(0.6f);
  // Opening writes the slider's value into the gain in force, then reads it back.
  panel->updateRecordDeviceControls(nullptr);
  EXPECT_FLOAT_EQ(get<float>(AUDR, fourcc("mgan")), 0.6f);
  EXPECT_FLOAT_EQ(ui().recMasterGainSlider->floatValue(), 0.6f);
  ui().useHardwareGainButton->click(); // to the channel's gain
  // The click replaces the channel's own 0.9 with the 0.6 on the slider, instead of moving the
  // slider to 0.9.
  EXPECT_FLOAT_EQ(get<float>(AUDO, fourcc("mgan")), 0.6f);
  EXPECT_FLOAT_EQ(ui().recMasterGainSlider->floatValue(), 0.6f);
  EXPECT_EQ(ui().recMasterGainText->text(), "0.60");
  EXPECT_FLOAT_EQ(get<float>(AUDR, fourcc("mgan")), 0.6f); // left where it was
}

TEST_F(PanelGainsTest, HardwarePlaythroughMakesTheRecordDeviceThePreviewDevice)
{
  // Preview starts on another device, so the switch to the record device can be seen.
  setUID(AUDP, "synthetic:1");
  makePanel();
  panel->updateAllControls(nullptr);
  EXPECT_TRUE(ui().hardPlaythruEnabledButton->isEnabled());
  EXPECT_FALSE(ui().hardPlaythruEnabledButton->isChecked());
  ui().hardPlaythruEnabledButton->click(); // on
  // One click has to change the preview device, the flag on the record side and the device itself,
  // so each is checked.
  EXPECT_EQ(uid(AUDP), "synthetic:0");
  EXPECT_EQ(get<uint8_t>(AUDR, fourcc("hard")), 1);
  EXPECT_TRUE(synth->playthrough());
  EXPECT_TRUE(ui().hardPlaythruEnabledButton->isChecked());
  EXPECT_EQ(appkit::popUpSelectedTitle(ui().prevDevicesPopUp), "Kestrova Test Signal");
  ui().hardPlaythruEnabledButton->click(); // off: the preview device stays
  EXPECT_EQ(get<uint8_t>(AUDR, fourcc("hard")), 0);
  EXPECT_FALSE(synth->playthrough());
  EXPECT_EQ(uid(AUDP), "synthetic:0");
}

TEST_F(PanelGainsTest, ADeviceWithoutPlaythroughLeavesTheCheckBoxDisabledAndOff)
{
  ScriptedAudioBackend::instance().setDevices(
      {ScriptedAudioBackend::device("plain", "Plain Interface")});
  makePanel();
  // The box is checked first, so the update has to clear it and not merely leave it as it was.
  ui().hardPlaythruEnabledButton->setChecked(true);
  setUID(AUDR, "scripted:plain");
  panel->updateHardwarePlaythruButton(nullptr);
  EXPECT_FALSE(ui().hardPlaythruEnabledButton->isEnabled());
  EXPECT_FALSE(ui().hardPlaythruEnabledButton->isChecked());
  // The track goes back to the synthetic device before the scripted list is emptied, so it does
  // not refer to a removed device. The backend is a shared instance, and a leftover device would
  // show up in later tests.
  setUID(AUDR, "synthetic:0");
  ScriptedAudioBackend::instance().setDevices({});
}

TEST_F(PanelGainsTest, PlayWhileRecordingChangesOnlyItsUsageBit)
{
  makePanel();
  // The box stands for bit 4, which 1 and 3 lack and 7 and 5 have. Starting from 3, the first
  // click gives 7 and the second gives 3 again.
  for (int32_t usage : {1, 3, 7, 5}) {
    SCOPED_TRACE(usage);
    track->setUsage(usage);
    panel->updatePlayWhileRecordingButton(nullptr);
    EXPECT_EQ(ui().previewWhileRecordingButton->isChecked(), (usage & 4) != 0);
    ui().previewWhileRecordingButton->click();
    EXPECT_EQ(track->usage(), usage ^ 4);
    ui().previewWhileRecordingButton->click();
    EXPECT_EQ(track->usage(), usage);
  }
}

TEST_F(PanelGainsTest,
       PreviewFlagsItemsAreFlagsTheChannelActsOnAndChoosingTheSameOneKeepsThePreview)
{
  makePanel();
  QComboBox* flags = ui().previewFlagsPopUp;
  ASSERT_GE(appkit::popUpNumberOfItems(flags), 2);
  const std::set<long> accepted(std::begin(kAudioChannelPlayFlags),
                                std::end(kAudioChannelPlayFlags));
  std::set<long> tags;
  for (int i = 0; i < appkit::popUpNumberOfItems(flags); ++i) {
    const long tag = appkit::popUpItemTag(flags, i);
    EXPECT_TRUE(accepted.count(tag)) << tag;
    // The insert reports false for a tag already in the set. With two items for one tag, finding
    // an item by its tag would be ambiguous.
    EXPECT_TRUE(tags.insert(tag).second) << "two items for " << tag;
  }
  track->setPreviewFlags(int32_t(channelPlayNormal));
  panel->updatePreviewFlagsPopUp(nullptr);
  EXPECT_EQ(appkit::popUpSelectedTag(flags), channelPlayNormal);

  panel->startChannelPreview();
  // Held here so the same timer can still be questioned after the panel has replaced it.
  auto timer = panel->previewTimer();
  // The action is sent even though the index does not change, so the panel itself has to notice
  // that the flags are the same.
  choose(flags, appkit::popUpIndexOfItemWithTag(flags, channelPlayNormal)); // the same
  EXPECT_EQ(panel->previewTimer(), timer);
  EXPECT_TRUE(timer->isValid());
  choose(flags, appkit::popUpIndexOfItemWithTag(flags, channelPlayHighQuality));
  EXPECT_EQ(track->previewFlags(), int32_t(channelPlayHighQuality));
  EXPECT_FALSE(timer->isValid()); // stopped and started again
  EXPECT_TRUE(panel->channelPreviewRunning());
  panel->stopChannelPreview();
}

TEST_F(PanelGainsTest, ThePreviewGroupWritesThePlayWhileRecordingStateBackIntoTheUsage)
{
  makePanel();
  // The value 7 includes bit 4. The box must be refreshed from the usage before it is written
  // back, since an unchecked box would turn 7 into 3.
  track->setUsage(7);
  panel->updatePreviewDeviceControls(nullptr);
  EXPECT_TRUE(ui().previewWhileRecordingButton->isChecked());
  EXPECT_EQ(track->usage(), 7);
  set<float>(AUDP, fourcc("mgan"), 0.25f);
  panel->updatePreviewDeviceControls(nullptr);
  // Here the channel's value moves the slider, the opposite of the record group above, where the
  // slider's value is written to the gain.
  EXPECT_FLOAT_EQ(ui().prevMasterGainSlider->floatValue(), 0.25f);
  EXPECT_EQ(ui().prevMasterGainText->text(), "0.25");
}

} // namespace

namespace {

TEST_F(PanelGainsTest, AGainChangedElsewhereMovesTheSliderUnlessTheUserHoldsIt)
{
  makePanel();
  ui().useHardwareGainButton->setChecked(true);
  panel->updateAllControls(nullptr);
  // The panel is never shown in this test, so the scope supplies the modal mode until the test
  // ends.
  appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
  panel->registerForNotifications(true);
  // Another part of the program (or the device's mixer) sets the gains.
  std::thread([&] {
    const float rec = 0.4f, prev = 0.3f;
    track->setProperty(AUDR, fourcc("mgan"), 4, &rec);
    track->setProperty(AUDP, fourcc("mgan"), 4, &prev);
  }).join();
  // The thread has already been joined, but the controls follow only as the run loop turns, hence
  // the wait.
  EXPECT_TRUE(spinUntil([&] {
    return ui().recMasterGainText->text() == "0.40" && ui().prevMasterGainText->text() == "0.30";
  }));
  EXPECT_FLOAT_EQ(ui().recMasterGainSlider->floatValue(), 0.4f);
  EXPECT_FLOAT_EQ(ui().prevMasterGainSlider->floatValue(), 0.3f);
  // While the user drags the knob, the echo of an older value does not pull it back.
  ui().prevMasterGainSlider->setSliderDown(true);
  set<float>(AUDP, fourcc("mgan"), 0.9f);
  set<float>(AUDR, fourcc("mgan"), 0.5f); // a later report, to know the first one was handled
  EXPECT_TRUE(spinUntil([&] { return ui().recMasterGainText->text() == "0.50"; }));
  // The track's preview gain is 0.9 by now, yet the held knob still shows 0.3.
  EXPECT_FLOAT_EQ(ui().prevMasterGainSlider->floatValue(), 0.3f);
  ui().prevMasterGainSlider->setSliderDown(false);
  panel->registerForNotifications(false);
}

} // namespace
