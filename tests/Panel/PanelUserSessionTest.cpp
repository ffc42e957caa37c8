// A user's session with the settings panel, from the main window, on the project's
// PulseAudio test server: Add Audio opens the panel on the server's default device; the
// user changes the record device, the format and the gains with the keyboard and cancels;
// reopened, the panel shows everything as before; the user picks the server's sine source
// and confirms; a take then carries that device's 440 Hz tone, read back by FFmpeg and by
// GStreamer. Under Xvfb (scripts/panel-screenshots) the screen is grabbed at each step
// into KV_SCREENSHOT_DIR.
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTableWidget>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "AudioUnits/AUGenericView.h"
#include "KVController.h"
#include "NSOpaqueGrayRulerView.h"
#include "MovieProbe.h"
#include "PanelFixture.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

void shoot(const std::string& name)
{
  const char* dir = std::getenv("KV_SCREENSHOT_DIR");
  if (!dir || !QGuiApplication::primaryScreen())
    return;
  spinFor(300); // let the window manager-less screen settle on what was just drawn
  QGuiApplication::primaryScreen()->grabWindow(0).save(
      QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

// A key as the user types it, to the widget that has the focus.
void type(QWidget* w, int key, const QString& text = {})
{
  w->setFocus(Qt::TabFocusReason);
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(w, &press);
  QCoreApplication::sendEvent(w, &release);
}
void typeText(QWidget* w, const QString& text)
{
  // A pop-up's type-ahead starts over after the keyboard interval; a loaded machine can
  // take longer than that between two keys, so the interval is made long while typing.
  const int interval = QApplication::keyboardInputInterval();
  QApplication::setKeyboardInputInterval(60000);
  for (QChar ch : text)
    type(w, 0, QString(ch));
  QApplication::setKeyboardInputInterval(interval);
}

// Runs `fn` on the settings panel once it is the active modal window.
void whenPanelOpens(std::function<void(SGAudioSettingsLayout&)> fn)
{
  auto* poll = new QTimer;
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll, fn] {
    auto* l = qobject_cast<SGAudioSettingsLayout*>(QApplication::activeModalWidget());
    if (!l || !l->isVisible())
      return;
    poll->stop();
    poll->deleteLater();
    fn(*l);
  });
  poll->start();
}

struct Shown {
  std::string device, format;
  float gain = -1;
  QString gainText;
  bool operator==(const Shown&) const = default;
};
Shown shown(const SGAudioSettingsLayout& l)
{
  return {appkit::popUpSelectedTitle(l.recDevicesPopUp),
          appkit::popUpSelectedTitle(l.recDeviceFormatPopUp), l.recMasterGainSlider->floatValue(),
          l.recMasterGainText->text()};
}

class PanelUserSession : public testing::Test {
protected:
  void SetUp() override
  {
    setAudioChannelDefaultDevices("", "");
    home.enter();
    fs::create_directories(home.path() / "Desktop");
    SGAudio::registerTrackMaker();
    SGAudioSettings::installAsSettingsPanel();
  }
  void TearDown() override
  {
    c.reset();
    SGAudio::setSettingsPanelRunner(nullptr);
    home.leave();
    appkit::clearAlertHistory();
  }
  SGAudio* onlyTrack() const
  {
    auto& chans = c->grabber()->channels();
    return chans.size() == 1 ? static_cast<SGAudio*>(chans[0].get()) : nullptr;
  }
  std::string recordUID() const
  {
    std::string* s = nullptr;
    onlyTrack()->getProperty(AUDR, fourcc("uid "), kAudioObjectRefSize, &s, nullptr);
    auto owned = adoptAudioObject(s);
    return owned ? *owned : std::string();
  }

  kvtest::TestHome home;
  std::unique_ptr<KVController> c;
};

TEST_F(PanelUserSession, ChangeCancelReopenChooseAndRecordTheChosenDevice)
{
  REQUIRE_PULSE();
  auto& reg = kvdev::AudioDeviceRegistry::instance();
  ASSERT_TRUE(spinUntil([&] { return reg.defaultRecordDevice() == "pulse:kv_stereo"; }, 5000));
  c = std::make_unique<KVController>();
  c->setPreferences(
      std::make_unique<QSettings>(QString::fromStdString((home.path() / "prefs.ini").string()),
                                  QSettings::IniFormat));
  c->applicationDidFinishLaunching();
  c->mainWindow()->show();
  shoot("0-main-window");

  // ---- Add Audio: the panel opens on the server's default device; the user changes the
  // device, the format and the gain, then cancels ----
  Shown atOpen, changed;
  std::string uidAtOpen;
  AudioStreamBasicDescription formatAtOpen{};
  bool heldWhileOpen = false;
  whenPanelOpens([&](SGAudioSettingsLayout& l) {
    atOpen = shown(l);
    uidAtOpen = recordUID();
    onlyTrack()->getProperty(AUDR, fourcc("frmt"), sizeof formatAtOpen, &formatAtOpen, nullptr);
    shoot("1-add-audio-opened");
    typeText(l.recDevicesPopUp, "KV-E");
    type(l.recDeviceFormatPopUp, Qt::Key_Down);
    type(l.recMasterGainSlider, Qt::Key_PageDown);
    type(l.recMasterGainSlider, Qt::Key_PageDown);
    type(l.recMasterGainSlider, Qt::Key_PageDown);
    changed = shown(l);
    heldWhileOpen = recordUID() == "pulse:kv_eight";
    shoot("2-changed");
    l.cancelButton->click();
  });
  c->addAudioButton()->click();
  ASSERT_TRUE(onlyTrack());
  EXPECT_EQ(uidAtOpen, "pulse:kv_stereo");
  EXPECT_EQ(atOpen.device, "KV-Stereo");
  EXPECT_EQ(changed.device, "KV-Eight");
  EXPECT_TRUE(heldWhileOpen);
  EXPECT_NE(changed.format, atOpen.format);
  EXPECT_LT(changed.gain, atOpen.gain - 0.2f);
  shoot("3-cancelled");

  // ---- Reopen from the table: everything as before ----
  Shown reopened;
  std::string uidReopened;
  AudioStreamBasicDescription formatReopened{};
  whenPanelOpens([&](SGAudioSettingsLayout& l) {
    reopened = shown(l);
    uidReopened = recordUID();
    onlyTrack()->getProperty(AUDR, fourcc("frmt"), sizeof formatReopened, &formatReopened, nullptr);
    shoot("4-reopened");
    // ---- the user picks the sine source and confirms with OK ----
    // Chosen by its name: other tests on the same server add and remove devices meanwhile,
    // so the menu's order is not fixed.
    const int sine = l.recDevicesPopUp->findText("Sine", Qt::MatchStartsWith);
    ASSERT_GE(sine, 0);
    l.recDevicesPopUp->setCurrentIndex(sine);
    emit l.recDevicesPopUp->activated(sine);
    shoot("5-sine-chosen");
    l.okButton->click();
  });
  auto* settings = qobject_cast<QPushButton*>(c->tableView()->cellWidget(0, 2));
  ASSERT_TRUE(settings);
  settings->click();
  EXPECT_EQ(reopened, atOpen);
  EXPECT_EQ(uidReopened, uidAtOpen);
  EXPECT_TRUE(sameStreamFormat(formatReopened, formatAtOpen));
  EXPECT_EQ(recordUID(), "pulse:kv_sine");
  EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory().front().message;

  // ---- a take ----
  // In 16-bit integer linear PCM, which every reader takes in the same byte order (the
  // output format is the panel's output format row; here it is set on the track).
  AudioStreamBasicDescription out{};
  ASSERT_EQ(onlyTrack()->getProperty(AUDO, fourcc("frmt"), sizeof out, &out, nullptr), 0);
  out.mFormatID = kAudioFormatLinearPCM;
  out.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  out.mBitsPerChannel = 16;
  out.mFramesPerPacket = 1;
  out.mBytesPerFrame = out.mBytesPerPacket = 2 * out.mChannelsPerFrame;
  c->grabber()->stop();
  ASSERT_EQ(onlyTrack()->setProperty(AUDO, fourcc("frmt"), sizeof out, &out), 0);
  c->grabber()->preview();
  ASSERT_TRUE(c->grabber()->isPreviewing());
  // A sound server may take a moment to deliver from a source opened for the take: the
  // take goes on until the tone shows in the track's level, then a second and a half more.
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  const uint8_t on = 1, off = 0;
  onlyTrack()->setProperty(AUDR, fourcc("lmet"), 1, &on);
  EXPECT_TRUE(spinUntil(
      [&] {
        float level[1] = {-1000.f};
        return onlyTrack()->getProperty(AUDR, fourcc("aplv"), sizeof level, level, nullptr) == 0 &&
               level[0] > -40.f;
      },
      10000));
  onlyTrack()->setProperty(AUDR, fourcc("lmet"), 1, &off);
  spinFor(1500); // the rest of the take's length
  shoot("6-recording");
  c->stop();
  const fs::path take = home.path() / "Desktop" / "KV capture.mov";
  ASSERT_TRUE(fs::exists(take));
  if (const char* keep = std::getenv("KV_SCREENSHOT_DIR"))
    fs::copy_file(take, fs::path(keep) / "take.mov", fs::copy_options::overwrite_existing);
  // Both readers, which must agree; the tone is the sine source's, the default device
  // (a sink's monitor) being silent.
  const ProbedMovie movie = probeMovie(take.string(), true);
  ASSERT_TRUE(movie.opened) << movie.error;
  const auto sound = movie.audio();
  ASSERT_EQ(sound.size(), 1u);
  ASSERT_FALSE(sound[0]->decoded.empty());
  EXPECT_GT(sound[0]->decodedSeconds(), 1.5);
  const auto& x = sound[0]->decoded[0];
  // The last second but the final tenth: the tone had reached the track by then.
  const size_t second = size_t(sound[0]->sampleRate), edge = second / 10;
  ASSERT_GT(x.size(), second + edge);
  const ChannelSignal signal =
      analyseChannel(x, sound[0]->sampleRate, x.size() - second - edge, second);
  EXPECT_NEAR(signal.toneHz, 440, 5) << "not the sine source's tone";
  EXPECT_GT(signal.levelDb, -30);
}

// Drags a slider's knob to its left end with the mouse, as a user does.
void dragToTheLeft(QSlider* s)
{
  QStyleOptionSlider opt;
  opt.initFrom(s);
  opt.orientation = s->orientation();
  opt.minimum = s->minimum();
  opt.maximum = s->maximum();
  opt.sliderPosition = opt.sliderValue = s->value();
  const QPoint from =
      s->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, s).center();
  auto send = [s](QEvent::Type t, QPoint at, Qt::MouseButtons held) {
    QMouseEvent e(t, QPointF(at), s->mapToGlobal(QPointF(at)), Qt::LeftButton, held,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(s, &e);
  };
  send(QEvent::MouseButtonPress, from, Qt::LeftButton);
  for (int x = from.x(); x >= 0; x -= 5)
    send(QEvent::MouseMove, QPoint(x, from.y()), Qt::LeftButton);
  send(QEvent::MouseButtonRelease, QPoint(0, from.y()), Qt::NoButton);
}

// Picks an item of a menu by its title, as a click in its list does.
void pick(QComboBox* menu, const QString& title)
{
  const int i = menu->findText(title);
  ASSERT_GE(i, 0) << title.toStdString();
  menu->setCurrentIndex(i);
  emit menu->activated(i);
}

std::vector<AUGenericView*> sheetEditors(SGAudioSettingsLayout& l)
{
  std::vector<AUGenericView*> out;
  for (QObject* child : l.fxContainerView->children())
    if (auto* e = qobject_cast<AUGenericView*>(child))
      out.push_back(e);
  return out;
}

// The effects sheet as a user meets it from the main window: Add Audio, Effects..., Gain
// from the menu, Escape, Effects... again, Remove Last, then the slider of whatever editor
// is left dragged with the mouse (an editor used to stay for the removed unit and the drag
// wrote into freed memory), a new Gain dragged, Done, OK. Under Xvfb the screen is grabbed
// at each step (fx-1 ... fx-6).
TEST_F(PanelUserSession, EffectsSheetEscapeReopenRemoveLastAndDrag)
{
  REQUIRE_PULSE();
  c = std::make_unique<KVController>();
  c->setPreferences(
      std::make_unique<QSettings>(QString::fromStdString((home.path() / "prefs.ini").string()),
                                  QSettings::IniFormat));
  c->applicationDidFinishLaunching();
  c->mainWindow()->show();
  std::vector<size_t> editorsSeen;
  size_t unitsAfterRemove = 99;
  float gainAfterDrag = 0;
  whenPanelOpens([&](SGAudioSettingsLayout& l) {
    l.fxPanelButton->click();
    ASSERT_TRUE(spinUntil([&] { return l.fxPanel->isVisible(); }, 5000));
    pick(l.addFXButton, "Gain");
    editorsSeen.push_back(sheetEditors(l).size());
    shoot("fx-1-gain-added");
    type(l.addFXButton, Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !l.fxPanel->isVisible(); }, 5000));
    shoot("fx-2-escaped");
    l.fxPanelButton->click();
    ASSERT_TRUE(spinUntil([&] { return l.fxPanel->isVisible(); }, 5000));
    editorsSeen.push_back(sheetEditors(l).size());
    shoot("fx-3-opened-again");
    l.removeFXButton->click();
    unitsAfterRemove = onlyTrack()->fxUnitsCount();
    editorsSeen.push_back(sheetEditors(l).size());
    shoot("fx-4-removed-last");
    for (AUGenericView* e : sheetEditors(l))
      if (QSlider* s = e->sliderFor(0))
        dragToTheLeft(s);
    pick(l.addFXButton, "Gain");
    const auto editors = sheetEditors(l);
    editorsSeen.push_back(editors.size());
    if (editors.size() == 1 && editors[0]->sliderFor(0)) {
      dragToTheLeft(editors[0]->sliderFor(0));
      AudioUnitGetParameter(editors[0]->audioUnit(), 0, kAudioUnitScope_Global, 0, &gainAfterDrag);
    }
    shoot("fx-5-new-gain-dragged");
    l.fxCloseButton->click();
    shoot("fx-6-done");
    l.okButton->click();
  });
  c->addAudioButton()->click();
  ASSERT_TRUE(onlyTrack());
  EXPECT_EQ(editorsSeen, (std::vector<size_t>{1, 1, 0, 1}));
  EXPECT_EQ(unitsAfterRemove, 0u);
  EXPECT_EQ(onlyTrack()->fxUnitsCount(), 1u);
  EXPECT_FLOAT_EQ(gainAfterDrag, -40.f); // the bottom of the gain's range
  EXPECT_TRUE(appkit::alertHistory().empty());
}

TEST(PanelLayout, FitsTheScreenAndEveryControlIsReachableByTheKeyboardInReadingOrder)
{
  SGAudioSettingsLayout l;
  l.show();
  EXPECT_LE(l.width(), 1280);
  EXPECT_LE(l.height(), 800 - 60); // room for a panel bar and the title
  EXPECT_LE(l.minimumSizeHint().width(), 1280);
  QWidget* expected[] = {l.recDevicesPopUp,
                         l.recDeviceInputsPopUp,
                         l.recDeviceFormatPopUp,
                         l.recMasterGainSlider,
                         l.useHardwareGainButton,
                         l.prevDevicesPopUp,
                         l.prevDeviceOutputsPopUp,
                         l.prevDeviceFormatPopUp,
                         l.prevMasterGainSlider,
                         l.hardPlaythruEnabledButton,
                         l.previewWhileRecordingButton,
                         l.previewFlagsPopUp,
                         l.outputFormatButton,
                         l.fxPanelButton,
                         l.cancelButton,
                         l.okButton};
  // Walk the focus chain from the first control as Tab does.
  std::vector<QWidget*> chain;
  QWidget* w = l.recDevicesPopUp;
  for (int i = 0; i < 200 && (chain.empty() || w != chain.front()); ++i) {
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&l) && w->window() == &l)
      chain.push_back(w);
    w = w->nextInFocusChain();
  }
  size_t at = 0;
  for (QWidget* e : expected) {
    auto it = std::find(chain.begin() + std::ptrdiff_t(at), chain.end(), e);
    ASSERT_NE(it, chain.end()) << e->metaObject()->className() << " "
                               << e->accessibleName().toStdString() << " out of order";
    at = size_t(it - chain.begin());
  }
  // Every menu and slider has a label that names it and takes the focus there by its key.
  QWidget* named[] = {l.recDevicesPopUp, l.recDeviceFormatPopUp, l.recMasterGainSlider,
                      l.prevDevicesPopUp};
  for (QWidget* control : named) {
    bool labelled = false;
    for (auto* label : l.findChildren<QLabel*>())
      labelled = labelled || label->buddy() == control;
    EXPECT_TRUE(labelled) << control->metaObject()->className();
  }
}

} // namespace
