// The device channel strip against the real audio channel on the synthetic interface:
// titles, the channel map and layout, gains with mute and solo, the label menu, the level
// timer and the failures a device can answer with.
#include <QImage>
#include <QKeyEvent>

#include <chrono>
#include <cstdlib>

#include "AppKit/RunLoop.h"
#include "DeviceChannelLevels.h"
#include "NSOpaqueGrayRulerView.h"
#include "StripsFixture.h"

using namespace kvtest;

namespace {

class StripTest : public PanelFixture {};

TEST_F(StripTest, TitlesCountFromOneWithTwoDigits)
{
  open(16);
  EXPECT_EQ(strip(0).enableButton()->text().toStdString(), "Channel 01");
  EXPECT_EQ(strip(9).enableButton()->text().toStdString(), "Channel 10");
  EXPECT_EQ(strip(15).enableButton()->text().toStdString(), "Channel 16");
  // The meter: one channel with its clip indicator, on the default scale.
  EXPECT_EQ(strip(3).meteringView()->numChannels(), 1);
  EXPECT_TRUE(strip(3).meteringView()->hasClipIndicator());
  EXPECT_EQ(strip(3).meteringView()->maxValue(), 1.0);
  // The strip's view fits the 25-point pitch.
  EXPECT_LE(strip(0).deviceChannelStripView()->height(), 25);
}

TEST_F(StripTest, EnabledStripsMakeTheMapAndLayoutInDeviceOrder)
{
  open(4);
  useSoftwareGains();
  selectLabel(0, kAudioChannelLabel_Left);
  selectLabel(2, kAudioChannelLabel_Center);
  clickEnable(1);
  clickEnable(3);
  EXPECT_FALSE(strip(1).isEnabled());
  EXPECT_EQ(map(), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(labels(AUDR),
            (std::vector<uint32_t>{kAudioChannelLabel_Left, kAudioChannelLabel_Center}));
  // The layout is given by its descriptions.
  const auto bytes = layout(AUDR);
  uint32_t tag = 1, bitmap = 1;
  std::memcpy(&tag, bytes.data(), 4);
  std::memcpy(&bitmap, bytes.data() + 4, 4);
  EXPECT_EQ(tag, kAudioChannelLayoutTag_UseChannelDescriptions);
  EXPECT_EQ(bitmap, 0u);
  // Strip 2 finds itself at map position 1 once it has read its level.
  strip(2).updateChannelLevel();
  EXPECT_EQ(strip(2).channelNumber(), 1u);
  // The recorded channels decide the output format while the user has chosen none.
  EXPECT_EQ(format(AUDO).mChannelsPerFrame, 2u);
  EXPECT_EQ(labels(AUDO),
            (std::vector<uint32_t>{kAudioChannelLabel_Left, kAudioChannelLabel_Center}));
  // The other strips follow: a disabled strip's controls are off and its gain reads N/A.
  EXPECT_FALSE(strip(1).muteButton()->isEnabled());
  EXPECT_FALSE(strip(1).labelPopUp()->isEnabled());
  EXPECT_FALSE(strip(1).gainSlider()->isEnabled());
  EXPECT_EQ(strip(1).gainText()->text().toStdString(), "N/A");
  EXPECT_TRUE(strip(2).gainSlider()->isEnabled());
  EXPECT_TRUE(panel->channelPreviewRunning());
}

TEST_F(StripTest, DisablingTheLastStripSetsAnEmptyMapAndLayout)
{
  open(2);
  clickEnable(0);
  clickEnable(1);
  EXPECT_TRUE(map().empty());
  const auto bytes = layout(AUDR);
  ASSERT_EQ(bytes.size(), kAudioChannelLayoutHeaderSize);
  uint32_t count = 99;
  std::memcpy(&count, bytes.data() + 8, 4);
  EXPECT_EQ(count, 0u);
}

TEST_F(StripTest, SoloSilencesTheOthersAndMuteWinsOverSolo)
{
  open(3);
  useSoftwareGains();
  strip(1).gainSlider()->setValue(150); // 1.50
  strip(1).soloButton()->click();
  EXPECT_EQ(gains(AUDO), (std::vector<float>{0.f, 1.5f, 0.f}));
  EXPECT_EQ(strip(1).gainText()->text().toStdString(), "1.50");
  // The others keep their own slider while silenced.
  EXPECT_TRUE(strip(0).anotherChannelIsSoloed());
  EXPECT_FALSE(strip(1).anotherChannelIsSoloed());
  strip(0).updateGain(nullptr);
  EXPECT_EQ(strip(0).gainSlider()->value(), 100);
  strip(1).muteButton()->click();
  EXPECT_EQ(gains(AUDO), (std::vector<float>{0.f, 0.f, 0.f}));
  // Solo off: strip 1 is still muted, the others sound again.
  strip(1).soloButton()->click();
  EXPECT_EQ(gains(AUDO), (std::vector<float>{1.f, 0.f, 1.f}));
}

int colourDistance(QColor a, QColor b)
{
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// Mute and solo say plainly when they are on: a filled colour of their own, far from the
// off face and from the grey box around them, not an outline.
TEST_F(StripTest, MuteAndSoloOnAreFilledColoursOnTheGreyBox)
{
  open(2);
  const QColor grey = NSOpaqueGrayRulerView::fillColor();
  // Inside the border, left of the letter.
  auto face = [](QPushButton* b) {
    const QImage shot = b->grab().toImage();
    return shot.pixelColor(4, shot.height() / 2);
  };
  QColor on[2];
  int i = 0;
  for (QPushButton* b : {strip(0).muteButton(), strip(0).soloButton()}) {
    SCOPED_TRACE(b->objectName().toStdString());
    ASSERT_FALSE(b->isChecked());
    const QColor off = face(b);
    b->click();
    ASSERT_TRUE(b->isChecked());
    on[i] = face(b);
    EXPECT_GE(colourDistance(on[i], off), 150)
        << on[i].name().toStdString() << " " << off.name().toStdString();
    EXPECT_GE(colourDistance(on[i], grey), 150) << on[i].name().toStdString();
    // The letter stays readable on the colour.
    const QImage shot = b->grab().toImage();
    int strongest = 0;
    for (int x = 0; x < shot.width(); ++x)
      strongest = std::max(strongest, colourDistance(shot.pixelColor(x, shot.height() / 2), on[i]));
    EXPECT_GE(strongest, 300);
    b->click();
    EXPECT_EQ(face(b), off);
    ++i;
  }
  EXPECT_GE(colourDistance(on[0], on[1]), 150) << "mute and solo look alike";
}

// Tab reaches mute and solo after the strip's enable box, and Space toggles them with
// their action, as a click does.
TEST_F(StripTest, MuteAndSoloTakeTheKeyboardFocusAndToggleWithSpace)
{
  open(2);
  useSoftwareGains();
  QWidget* window = panel->layout();
  window->show();
  window->activateWindow();
  ASSERT_TRUE(spinUntil([&] { return window->isActiveWindow(); }, 3000));
  auto key = [](QWidget* to, int k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, k == Qt::Key_Space ? " " : "");
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier, k == Qt::Key_Space ? " " : "");
    QCoreApplication::sendEvent(to, &press);
    QCoreApplication::sendEvent(to, &release);
  };
  strip(1).enableButton()->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), strip(1).enableButton());
  const QImage unfocused = strip(1).muteButton()->grab().toImage();
  key(strip(1).enableButton(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), strip(1).muteButton());
  // Where the focus is shows: the button's edge changes.
  const QImage focused = strip(1).muteButton()->grab().toImage();
  EXPECT_GE(colourDistance(focused.pixelColor(1, focused.height() / 2),
                           unfocused.pixelColor(1, unfocused.height() / 2)),
            100);
  key(strip(1).muteButton(), Qt::Key_Space);
  EXPECT_TRUE(strip(1).isMuted());
  EXPECT_EQ(gains(AUDO), (std::vector<float>{1.f, 0.f}));
  key(strip(1).muteButton(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), strip(1).soloButton());
  key(strip(1).soloButton(), Qt::Key_Space);
  EXPECT_TRUE(strip(1).isSoloed());
  EXPECT_EQ(gains(AUDO), (std::vector<float>{0.f, 0.f})); // the solo is muted: mute wins
  key(strip(1).soloButton(), Qt::Key_Space);
  EXPECT_FALSE(strip(1).isSoloed());
  EXPECT_EQ(gains(AUDO), (std::vector<float>{1.f, 0.f}));
  // With KV_SCREENSHOT_DIR set: the panel with the second strip muted and soloed.
  if (const char* dir = std::getenv("KV_SCREENSHOT_DIR")) {
    key(strip(1).soloButton(), Qt::Key_Space);
    spinFor(200);
    window->grab().save(QString(dir) + "/strips-mute-solo.png");
  }
  window->hide();
}

TEST_F(StripTest, GainIndexIsTheDeviceChannelWithHardwareGainsAndTheMapPositionWithout)
{
  open(4);
  useSoftwareGains();
  clickEnable(1);
  clickEnable(3);
  ASSERT_EQ(map(), (std::vector<int32_t>{0, 2}));

  strip(2).gainSlider()->setValue(50);
  const auto soft = gains(AUDO);
  ASSERT_EQ(soft.size(), 2u);
  EXPECT_FLOAT_EQ(soft[1], 0.5f);
  EXPECT_FLOAT_EQ(soft[0], 1.f);

  panel->layout()->useHardwareGainButton->setChecked(true);
  panel->toggleUseHardwareGainControls(nullptr);
  ASSERT_TRUE(panel->usingHardwareGainControls());
  EXPECT_EQ(strip(2).channelNumber(), 2u);
  strip(2).gainSlider()->setValue(25);
  const auto hard = gains(AUDR);
  ASSERT_EQ(hard.size(), 4u);
  EXPECT_FLOAT_EQ(hard[2], 0.25f);
  // Channels no enabled strip stands for are sent as -1 (left as they are).
  EXPECT_FLOAT_EQ(hard[1], 1.f);
  EXPECT_FLOAT_EQ(hard[3], 1.f);
}

TEST_F(StripTest, AnUnreadableGainShowsNotAvailable)
{
  open(2);
  kvfault::arm("QTGetComponentPropertyInfo", kAudioUnknownPropertyErr, 0, fourcc("cgan"));
  strip(0).updateGain(nullptr);
  EXPECT_FALSE(strip(0).gainSlider()->isEnabled());
  EXPECT_EQ(strip(0).gainText()->text().toStdString(), "N/A");
}

TEST_F(StripTest, LayoutGivenByTagOrBitmapSelectsTheRightLabel)
{
  struct Case {
    const char* what;
    uint32_t tag;
    uint32_t bitmap;
    uint32_t expect0, expect1;
  };
  const Case cases[] = {
      {"stereo tag", kAudioChannelLayoutTag_Stereo, 0, kAudioChannelLabel_Left,
       kAudioChannelLabel_Right},
      {"bitmap C + LFE", kAudioChannelLayoutTag_UseChannelBitmap, 0x4 | 0x8,
       kAudioChannelLabel_Center, kAudioChannelLabel_LFEScreen},
      {"discrete tag", kAudioChannelLayoutTag_DiscreteInOrder | 2, 0, kAudioChannelLabel_Discrete_0,
       kAudioChannelLabel_Discrete_0 + 1},
  };
  open(2);
  for (const auto& c : cases) {
    std::vector<uint8_t> header(kAudioChannelLayoutHeaderSize, 0);
    std::memcpy(header.data(), &c.tag, 4);
    std::memcpy(header.data() + 4, &c.bitmap, 4);
    ASSERT_EQ(track->setProperty(AUDR, fourcc("clay"), ByteCount(header.size()), header.data()), 0);
    strip(0).updateChannelLabelPopUp(nullptr);
    strip(1).updateChannelLabelPopUp(nullptr);
    EXPECT_EQ(strip(0).channelLabel(), c.expect0) << c.what;
    EXPECT_EQ(strip(1).channelLabel(), c.expect1) << c.what;
  }
}

TEST_F(StripTest, LabelMenuOffersTheFixedLabelsThenTheDeviceChannels)
{
  open(3);
  QComboBox* menu = strip(0).labelPopUp();
  ASSERT_EQ(menu->count(), 26 + 3);
  EXPECT_EQ(menu->itemData(0).toUInt(), kAudioChannelLabel_Unknown);
  EXPECT_EQ(menu->itemText(1).toStdString(), "Left");
  EXPECT_EQ(menu->itemData(25).toUInt(), 44u);
  EXPECT_EQ(menu->itemData(28).toUInt(), kAudioChannelLabel_Discrete_0 + 2);
  // An unreadable layout leaves the unknown label selected.
  kvfault::arm("QTGetComponentPropertyInfo", kAudioUnknownPropertyErr, AUDR, fourcc("clay"));
  strip(0).updateChannelLabelPopUp(nullptr);
  EXPECT_EQ(strip(0).channelLabel(), kAudioChannelLabel_Unknown);
  // A disabled strip's menu is left as it is.
  selectLabel(2, kAudioChannelLabel_Right);
  clickEnable(2);
  const int before = strip(2).labelPopUp()->currentIndex();
  strip(2).updateChannelLabelPopUp(nullptr);
  EXPECT_EQ(strip(2).labelPopUp()->currentIndex(), before);
}

TEST_F(StripTest, ChoosingALabelRewritesTheLayoutOnly)
{
  open(3);
  clickEnable(1);
  selectLabel(2, kAudioChannelLabel_LeftSurround);
  EXPECT_EQ(map(), (std::vector<int32_t>{0, 2}));
  const auto l = labels(AUDR);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1], kAudioChannelLabel_LeftSurround);
  EXPECT_EQ(labels(AUDO), l);
  EXPECT_TRUE(panel->channelPreviewRunning());
}

TEST_F(StripTest, ARefusedMapIsLoggedAndNothingElseChanges)
{
  open(3);
  const auto layoutBefore = layout(AUDR);
  const auto formatBefore = format(AUDO);
  kvfault::arm("QTSetComponentProperty", paramErr, AUDR, fourcc("cmap"));
  StderrCapture err;
  clickEnable(1);
  const std::string log = err.take();
  EXPECT_NE(log.find("DeviceChannelStrip.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(":-[DeviceChannelStrip toggleChannelEnabled:] ### Err -50\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(strip(1).isEnabled()); // the button keeps its new state
  EXPECT_EQ(map(), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(layout(AUDR), layoutBefore);
  EXPECT_TRUE(sameStreamFormat(format(AUDO), formatBefore));
  // The channel preview is not started again and the other strips are not refreshed.
  EXPECT_FALSE(panel->channelPreviewRunning());
  EXPECT_TRUE(strip(1).muteButton()->isEnabled());
}

TEST_F(StripTest, ARefusedLayoutIsLoggedWithItsMethod)
{
  open(2);
  kvfault::arm("QTSetComponentProperty", paramErr, AUDR, fourcc("clay"));
  StderrCapture err;
  selectLabel(1, kAudioChannelLabel_Center);
  const std::string log = err.take();
  EXPECT_NE(log.find(":-[DeviceChannelStrip setChannelLabel:] ### Err -50\n"), std::string::npos)
      << log;
  EXPECT_NE(labels(AUDR).back(), kAudioChannelLabel_Center);
}

TEST_F(StripTest, LevelTimerPollsTwentyTimesASecondInThePanelModesOnly)
{
  open(2);
  const uint8_t on = 1;
  ASSERT_EQ(track->setProperty(AUDR, fourcc("lmet"), 1, &on), 0);
  panel->startChannelPreview();
  // Strip 1 polls alone, so that every level read is its own.
  strip(0).stopMetering();
  auto& s = strip(1);
  ASSERT_TRUE(s.isMetering());
  DeviceChannelLevels& levels = panel->recordLevels();
  using Clock = std::chrono::steady_clock;
  // In the default mode the meter stays where it is: nothing is read while a timer of the
  // strip's interval in that mode fires six times.
  {
    const uint64_t readsBefore = levels.reads();
    int probe = 0;
    auto t =
        appkit::Timer::scheduled(DeviceChannelStrip::kLevelIntervalSeconds, true,
                                 appkit::kDefaultRunLoopMode, [&](appkit::Timer&) { ++probe; });
    ASSERT_TRUE(kvtest::spinUntil([&] { return probe >= 6; }, 10000));
    t->invalidate();
    EXPECT_EQ(levels.reads(), readsBefore);
    EXPECT_EQ(s.meteringView()->meterValue(0), 0.f);
  }
  {
    appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
    ASSERT_TRUE(kvtest::spinUntil([&] { return s.meteringView()->meterValue(0) > 0.f; }, 3000));
    // Twenty times a second, each time reading the level arrays: twenty ticks take about a
    // second (a strip polling at 40 or at 7 times a second falls outside).
    // Counted from a tick on: the firing that makes up for the ticks missed in the default
    // mode may come just before one, and share its read.
    const uint64_t entered = s.levelTimer()->fireCount();
    ASSERT_TRUE(kvtest::spinUntil([&] { return s.levelTimer()->fireCount() > entered; }, 3000));
    constexpr uint64_t kTicks = 20;
    const uint64_t firedBefore = s.levelTimer()->fireCount();
    const uint64_t readsBefore = levels.reads();
    const auto t0 = Clock::now();
    ASSERT_TRUE(
        kvtest::spinUntil([&] { return s.levelTimer()->fireCount() >= firedBefore + kTicks; },
                          10000))
        << "ticks in 10 s: " << s.levelTimer()->fireCount() - firedBefore;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(seconds, 0.5);
    EXPECT_LE(seconds, 3.0);
    // Two arrays a tick; a late tick that lands within the sharing time of the one before
    // shares its reads, hence the margin.
    EXPECT_GE(levels.reads() - readsBefore, kTicks) << "the ticks read no levels";
  }
  {
    appkit::RunLoopModeScope tracking(appkit::kEventTrackingRunLoopMode);
    // A strip whose channel is not in the map shows an empty meter though enabled.
    const int32_t only0 = 0;
    ASSERT_EQ(panel->setSGAudioProperty(AUDR, fourcc("cmap"), 4, &only0), 0);
    s.invalidateChannelMap();
    ASSERT_TRUE(kvtest::spinUntil([&] { return s.meteringView()->meterValue(0) == 0.f; }, 3000));
    EXPECT_TRUE(s.isEnabled());
  }
  s.stopMetering();
  EXPECT_FALSE(s.isMetering());
}

// The strips poll together (their timers fire in one pass of the event loop): each level
// array is read once for all of them, and each strip still shows its own channel.
TEST_F(StripTest, StripsPollingTogetherShareOneReadOfEachLevelArray)
{
  open(4);
  useSoftwareGains();
  for (size_t k = 0; k < 4; ++k)
    strip(k).gainSlider()->setValue(100 - 25 * int(k)); // 1.0, 0.75, 0.5, 0.25
  const uint8_t on = 1;
  ASSERT_EQ(track->setProperty(AUDR, fourcc("lmet"), 1, &on), 0);
  panel->startChannelPreview();
  ASSERT_TRUE(kvtest::spinUntil(
      [&] {
        float v[4];
        return track->getProperty(AUDR, fourcc("aplv"), sizeof v, v, nullptr) == 0 &&
               v[3] > -40.f && v[0] > v[3];
      },
      3000));
  DeviceChannelLevels& levels = panel->recordLevels();
  using Clock = std::chrono::steady_clock;
  const auto pollAll = [&] {
    levels.invalidate();
    const uint64_t before = levels.reads();
    const auto t0 = Clock::now();
    for (size_t k = 0; k < 4; ++k)
      strip(k).updateChannelLevel();
    // Only a poll that came within the sharing time of the first read must share it.
    const bool together = Clock::now() - t0 < DeviceChannelLevels::kShareTime;
    return std::pair{levels.reads() - before, together};
  };
  const auto [reads, together] = pollAll();
  if (together) {
    EXPECT_EQ(reads, 2u);
  }
  EXPECT_LE(reads, 8u);
  for (size_t k = 1; k < 4; ++k)
    EXPECT_LT(strip(k).meteringView()->meterValue(0), strip(k - 1).meteringView()->meterValue(0))
        << k;

  // A change of the record side through the panel forgets the values at once.
  strip(0).updateChannelLevel();
  const uint64_t before = levels.reads();
  ASSERT_EQ(panel->setSGAudioProperty(AUDR, fourcc("lmet"), 1, &on), 0);
  strip(1).updateChannelLevel();
  EXPECT_EQ(levels.reads(), before + 2);

  // A failed read is what every strip polling with it sees; the next moment reads again.
  kvfault::arm("QTGetComponentProperty", paramErr, AUDR, fourcc("aplv"));
  const auto [failedReads, failedTogether] = pollAll();
  EXPECT_GE(failedReads, 2u);
  EXPECT_EQ(strip(0).meteringView()->meterValue(0), 0.f);
  if (failedTogether) {
    for (size_t k = 1; k < 4; ++k)
      EXPECT_EQ(strip(k).meteringView()->meterValue(0), 0.f) << k;
  }
  for (size_t k = 0; k < 4; ++k)
    EXPECT_GT(strip(k).meteringView()->meterValue(1), 0.f) << k; // the peaks were read
  pollAll();
  EXPECT_GT(strip(3).meteringView()->meterValue(0), 0.f);
  panel->stopChannelPreview();
}

} // namespace
