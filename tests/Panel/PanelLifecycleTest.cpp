// The settings panel's lifecycle, its property-setting wrapper and the channel preview,
// against the real platform audio channel on the synthetic interface.
#include <QKeyEvent>

#include "NSOpaqueGrayRulerView.h"
#include "PanelFixture.h"

using namespace kvtest;

namespace {

// Most of these tests open the panel with runPanel, whose callback runs inside the modal loop, and
// look at the track and grabber again once it has closed. Opening stops the grabber, turns
// metering on and takes a copy of the settings. Closing brings back the grabber's state and the
// metering flags, and Cancel also writes the copy back. The remaining tests use the property
// wrapper, the preview timer and the freshly built layout without opening the panel. Faults armed
// for single properties stand for refusals by the channel.
class PanelLifecycleTest : public PanelFixture {};

TEST_F(PanelLifecycleTest, NullTrackGivesNoController)
{
  // Called directly because makePanel dereferences its result, which is null here.
  EXPECT_FALSE(SGAudioSettings::initWithSGChan(nullptr));
}

// Each flag is both a step taken before opening and a state expected after closing. A paused
// recording still counts as recording, so the last case expects both.
struct GrabberCase {
  const char* name;
  bool preview, record, pause;
};

TEST_F(PanelLifecycleTest, GrabberGoesBackToItsStateAfterClosing)
{
  const GrabberCase cases[] = {
      {"stopped", false, false, false},
      {"previewing", true, false, false},
      {"recording", false, true, false},
      {"recording and paused", false, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pass before leaves the grabber as the panel restored it, perhaps previewing or
    // recording, so each case first goes back to stopped.
    grabber->stop();
    if (c.preview) {
      ASSERT_EQ(grabber->preview(), 0);
    }
    if (c.record) {
      ASSERT_EQ(grabber->record(), 0);
    }
    if (c.pause) {
      ASSERT_EQ(grabber->pause(), 0);
    }
    // Starts false, so the test also fails if the callback never runs.
    bool stoppedWhileOpen = false;
    makePanel();
    runPanel([&] { stoppedWhileOpen = grabber->isStopped(); });
    EXPECT_TRUE(stoppedWhileOpen);
    EXPECT_EQ(grabber->isPreviewing(), c.preview);
    EXPECT_EQ(grabber->isRecording(), c.record);
    EXPECT_EQ(grabber->isPaused(), c.pause);
    panel.reset();
  }
  grabber->stop();
}

TEST_F(PanelLifecycleTest, MeteringIsOnWhileOpenAndPutBackAfter)
{
  for (uint8_t before : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(before));
    set<uint8_t>(AUDR, fourcc("lmet"), before);
    set<uint8_t>(AUDO, fourcc("lmet"), before);
    if (before == 1) {
      // Already on: neither opening nor closing writes the flags.
      kvfault::arm("QTSetComponentProperty", paramErr, AUDR, fourcc("lmet"), 1);
      kvfault::arm("QTSetComponentProperty", paramErr, AUDO, fourcc("lmet"), 1);
    }
    uint8_t recOpen = 0, chanOpen = 0;
    makePanel();
    // The flags are read inside the modal loop, because closing has already put them back by the
    // time runPanel returns.
    runPanel([&] {
      recOpen = get<uint8_t>(AUDR, fourcc("lmet"));
      chanOpen = get<uint8_t>(AUDO, fourcc("lmet"));
    });
    EXPECT_EQ(recOpen, 1);
    EXPECT_EQ(chanOpen, 1);
    EXPECT_EQ(get<uint8_t>(AUDR, fourcc("lmet")), before);
    EXPECT_EQ(get<uint8_t>(AUDO, fourcc("lmet")), before);
    if (before == 1) {
      // A write to the flag would have used up the fault, so finding it still armed proves that
      // none was made.
      EXPECT_TRUE(kvfault::take("QTSetComponentProperty", AUDR, fourcc("lmet")));
      EXPECT_TRUE(kvfault::take("QTSetComponentProperty", AUDO, fourcc("lmet")));
    }
    kvfault::clear();
    panel.reset();
  }
}

TEST_F(PanelLifecycleTest, CancelPutsBackTheSettingsTakenAtOpeningAndOkKeepsChanges)
{
  set<float>(AUDO, fourcc("mgan"), 0.8f);
  set<uint32_t>(AUDR, fourcc("inpt"), kvdev::kSyntheticInputTones);
  // Cancel has to come first, because it leaves 0.8 and the tones input for the second pass. After
  // OK the panel would open on 0.25 and silence, and Cancel would rightly return to those.
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "Cancel" : "OK");
    makePanel();
    // With the box off the slider drives the gain of AUDO, which is the one checked below.
    ui().useHardwareGainButton->setChecked(false);
    runPanel(
        [&] {
          // Through the panel's own controls: the channel gain and the input.
          ui().recMasterGainSlider->setFloatValue(0.25f);
          panel->setRecordMasterGain(ui().recMasterGainSlider);
          appkit::popUpSelectItem(ui().recDeviceInputsPopUp, 1);
          panel->selectRecordInput(ui().recDeviceInputsPopUp);
          // Checked while the panel is open, so the old values found after Cancel must come from a
          // restore and not from changes that never arrived.
          EXPECT_FLOAT_EQ(get<float>(AUDO, fourcc("mgan")), 0.25f);
          EXPECT_EQ(get<uint32_t>(AUDR, fourcc("inpt")), kvdev::kSyntheticInputSilence);
        },
        cancel);
    if (cancel) {
      EXPECT_FLOAT_EQ(get<float>(AUDO, fourcc("mgan")), 0.8f);
      EXPECT_EQ(get<uint32_t>(AUDR, fourcc("inpt")), kvdev::kSyntheticInputTones);
    } else {
      EXPECT_FLOAT_EQ(get<float>(AUDO, fourcc("mgan")), 0.25f);
      EXPECT_EQ(get<uint32_t>(AUDR, fourcc("inpt")), kvdev::kSyntheticInputSilence);
    }
    EXPECT_TRUE(appkit::alertHistory().empty());
    panel.reset();
  }
}

TEST_F(PanelLifecycleTest, EscapeAndTheWindowsCloseButtonCancel)
{
  set<float>(AUDO, fourcc("mgan"), 0.8f);
  for (bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "Escape" : "close button");
    makePanel();
    ui().useHardwareGainButton->setChecked(false);
    // No cancel argument is given, so a panel still visible after the callback would get a click
    // on OK. The gain would then stay at 0.3 and the check for 0.8 would fail, so the key or the
    // close must really cancel.
    runPanel([&] {
      ui().recMasterGainSlider->setFloatValue(0.3f);
      panel->setRecordMasterGain(ui().recMasterGainSlider);
      if (escape) {
        // Sent straight to the layout, so the test does not depend on which window has the
        // keyboard focus.
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&ui(), &esc);
      } else {
        ui().close();
      }
    });
    EXPECT_FALSE(ui().isVisible());
    EXPECT_FLOAT_EQ(get<float>(AUDO, fourcc("mgan")), 0.8f);
    panel.reset();
  }
}

TEST_F(PanelLifecycleTest, CancelWithoutSavedSettingsOnlyCloses)
{
  set<float>(AUDO, fourcc("mgan"), 0.8f);
  // Makes the read of the settings copy fail at opening, which leaves Cancel with nothing to write
  // back.
  kvfault::arm("QTGetComponentProperty", paramErr, AUDO, fourcc("setu"));
  makePanel();
  ui().useHardwareGainButton->setChecked(false);
  runPanel(
      [&] {
        ui().recMasterGainSlider->setFloatValue(0.4f);
        panel->setRecordMasterGain(ui().recMasterGainSlider);
      },
      true);
  EXPECT_FALSE(ui().isVisible());
  EXPECT_TRUE(appkit::alertHistory().empty());
  // The change made in the panel stays, since there was no copy to restore.
  EXPECT_FLOAT_EQ(get<float>(AUDO, fourcc("mgan")), 0.4f);
}

TEST_F(PanelLifecycleTest, FailedRestoreOnCancelIsReportedAndThePanelClosesAllTheSame)
{
  makePanel();
  // Armed once the panel is open, so the write it refuses is the restore made by Cancel.
  runPanel([&] { kvfault::arm("QTSetComponentProperty", badSettingsData, AUDO, fourcc("setu")); },
           true);
  EXPECT_FALSE(ui().isVisible());
  // Asserted, not just expected, because the lines below index the first alert.
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_EQ(appkit::alertHistory()[0].title, "kestrova");
  EXPECT_EQ(appkit::alertHistory()[0].message,
            "Trouble restoring settings after cancel (" + std::to_string(badSettingsData) + ")");
}

TEST_F(PanelLifecycleTest, TitleCarriesTheTracksPositionInTheGrabber)
{
  auto second = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(second);
  for (auto [chan, number] : {std::pair{track.get(), 1}, {second.get(), 2}}) {
    // Created directly because makePanel is tied to the fixture's own track. Positions in the
    // title count from 1.
    panel = SGAudioSettings::initWithSGChan(chan);
    QString title;
    runPanel([&] { title = ui().windowTitle(); });
    EXPECT_EQ(title, QString("Audio Settings (Channel %1)").arg(number));
    panel.reset();
  }
}

TEST_F(PanelLifecycleTest, WrapperRetriesAChangeRefusedWhilePreviewingWithThePreviewStopped)
{
  makePanel();
  panel->startChannelPreview();
  const auto mono = canonicalFloatFormat(48000, 1);
  // The channel itself refuses it while its preview runs...
  EXPECT_EQ(track->setProperty(AUDR, fourcc("frmt"), sizeof mono, &mono),
            cantChangeWhilePreviewing);
  // ...the wrapper stops the preview, sets it and starts the preview again.
  EXPECT_EQ(panel->setSGAudioProperty(AUDR, fourcc("frmt"), sizeof mono, &mono), 0);
  EXPECT_EQ(get<AudioStreamBasicDescription>(AUDR, fourcc("frmt")).mChannelsPerFrame, 1u);
  EXPECT_TRUE(panel->channelPreviewRunning());
  const auto stereo = canonicalFloatFormat(48000, 2);
  // The refusal shows that the channel itself is previewing, not just that the panel believes so.
  EXPECT_EQ(track->setProperty(AUDR, fourcc("frmt"), sizeof stereo, &stereo),
            cantChangeWhilePreviewing); // running again
  // A failure other than -2200 is returned as it is, without a second attempt.
  kvfault::arm("QTSetComponentProperty", paramErr, AUDO, fourcc("mgan"), 2);
  const float g = 0.5f;
  EXPECT_EQ(panel->setSGAudioProperty(AUDO, fourcc("mgan"), 4, &g), paramErr);
  // Two faults were armed and the single attempt used one. A retry would have used the second and
  // left nothing to take.
  EXPECT_TRUE(kvfault::take("QTSetComponentProperty", AUDO, fourcc("mgan")));
  panel->stopChannelPreview();
}

TEST_F(PanelLifecycleTest, ChannelPreviewIsIdledOnlyInThePanelModes)
{
  makePanel();
  panel->startChannelPreview();
  auto timer = panel->previewTimer();
  ASSERT_TRUE(timer);
  EXPECT_DOUBLE_EQ(timer->interval(), 0.05);
  // A second start keeps the one timer and runs the channel's preview again.
  panel->startChannelPreview();
  EXPECT_EQ(panel->previewTimer(), timer);
  // The device runs, but in the default mode the timer never fires.
  EXPECT_TRUE(kvtest::spinUntil([&] { return synth->inputFrames() > 9600; }, 3000));
  // No mode scope has been entered yet, so the wait above ran in the default mode.
  EXPECT_EQ(timer->fireCount(), 0u);
  for (auto mode : {appkit::kModalPanelRunLoopMode, appkit::kEventTrackingRunLoopMode}) {
    SCOPED_TRACE(int(mode));
    appkit::RunLoopModeScope scope(mode);
    // Counted afresh for each mode, so firings in the modal mode cannot pass for firings in the
    // tracking mode.
    const uint64_t before = timer->fireCount();
    EXPECT_TRUE(kvtest::spinUntil([&] { return timer->fireCount() >= before + 3; }, 3000));
  }
  panel->stopChannelPreview();
  EXPECT_FALSE(panel->previewTimer());
  // The panel has dropped its timer, and the copy held here shows it was also invalidated and not
  // merely forgotten.
  EXPECT_FALSE(timer->isValid());
  // The channel is stopped: a format change is accepted at once.
  const auto mono = canonicalFloatFormat(48000, 1);
  EXPECT_EQ(track->setProperty(AUDR, fourcc("frmt"), sizeof mono, &mono), 0);
  panel->stopChannelPreview(); // again: harmless
  EXPECT_FALSE(panel->previewTimer());
}

TEST_F(PanelLifecycleTest, EffectsButtonNeedsTheSystemVersionOfTenFour)
{
  makePanel();
  EXPECT_TRUE(ui().fxPanelButton->isEnabled());
  // The cast gives both sides the same pointer type, as widget() returns a plain QWidget pointer.
  EXPECT_EQ(ui().fxScrollView->widget(), static_cast<QWidget*>(ui().fxContainerView));
  panel.reset();
  // Armed before the panel is built, because the button's state is settled during construction. A
  // version that cannot be read leaves the button disabled.
  kvfault::arm("Gestalt", gestaltUndefSelectorErr, fourcc("sysv"));
  makePanel();
  EXPECT_FALSE(ui().fxPanelButton->isEnabled());
}

TEST_F(PanelLifecycleTest, StripsBoxContainerIsTheScrollViewsDocument)
{
  makePanel();
  // No update method is called first, so the container must be in place as soon as the panel
  // exists.
  EXPECT_EQ(ui().recDeviceChannelsScrollView->widget(),
            static_cast<QWidget*>(ui().recDeviceChannelsContainerView));
  EXPECT_EQ(ui().recDeviceChannelsScrollView->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(ui().cancelButton->text(), "Cancel");
}

} // namespace
