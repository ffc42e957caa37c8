// A user's session on the PulseAudio test server with a plugin whose run() stops
// returning, in the real window: Add Audio, the sine source, Effects..., the plugin added
// (the panel's preview runs it and it hangs); the effect is stopped and the user told,
// the sheet says so when opened again, OK returns at once and a take then carries the
// tone. Under Xvfb (scripts/effects-hang-screenshots) the screen is grabbed at each step
// into KV_SCREENSHOT_DIR.
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include <chrono>
#include <filesystem>

#include "AppKit/Alerts.h"
#include "AppKit/PopUpButton.h"
#include "AudioUnits/LadspaHost.h"
#include "KVController.h"
#include "Movies/Audio/AudioChannel.h"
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
  spinFor(300); // let the screen settle on what was just drawn
  QGuiApplication::primaryScreen()->grabWindow(0).save(
      QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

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

bool told(const std::string& s)
{
  for (auto& a : appkit::alertHistory())
    if (a.message.find(s) != std::string::npos)
      return true;
  return false;
}

class EffectsHangSession : public testing::Test {
protected:
  void SetUp() override
  {
    setAudioChannelDefaultDevices("", "");
    home.enter();
    fs::create_directories(home.path() / "Desktop");
    SGAudio::registerTrackMaker();
    SGAudioSettings::installAsSettingsPanel();
    for (auto& p : ladspa::scan({KV_LADSPA_RUNTIME}, ladspa::probeHelperPath()))
      registered.push_back(registerAudioComponent(p.description, p.name, p.factory));
  }
  void TearDown() override
  {
    c.reset();
    SGAudio::setSettingsPanelRunner(nullptr);
    home.leave();
    appkit::clearAlertHistory();
    for (auto x : registered)
      unregisterAudioComponent(x);
  }
  SGAudio* onlyTrack() const
  {
    auto& chans = c->grabber()->channels();
    return chans.size() == 1 ? static_cast<SGAudio*>(chans[0].get()) : nullptr;
  }

  kvtest::TestHome home;
  std::unique_ptr<KVController> c;
  std::vector<Component> registered;
};

TEST_F(EffectsHangSession, AHangingPluginIsStoppedTheUserToldAndOKReturns)
{
  REQUIRE_PULSE();
  ASSERT_EQ(registered.size(), 2u);
  c = std::make_unique<KVController>();
  c->setPreferences(
      std::make_unique<QSettings>(QString::fromStdString((home.path() / "prefs.ini").string()),
                                  QSettings::IniFormat));
  c->applicationDidFinishLaunching();
  c->mainWindow()->show();
  shoot("hang-0-main-window");

  bool stopped = false, noted = false;
  std::string note;
  std::chrono::steady_clock::time_point okPressed;
  whenPanelOpens([&](SGAudioSettingsLayout& l) {
    const int sine = l.recDevicesPopUp->findText("Sine", Qt::MatchStartsWith);
    ASSERT_GE(sine, 0);
    l.recDevicesPopUp->setCurrentIndex(sine);
    emit l.recDevicesPopUp->activated(sine);
    l.fxPanelButton->click();
    const int hang = l.addFXButton->findText("Test hangs when run");
    ASSERT_GT(hang, 0);
    l.addFXButton->setCurrentIndex(hang);
    emit l.addFXButton->activated(hang);
    shoot("hang-1-effect-added");
    // The panel's preview runs the plugin; it hangs after its 20th run and is stopped.
    stopped = spinUntil([&] { return told("\u201cTest hangs when run\u201d stopped responding"); },
                        15000);
    shoot("hang-2-stopped");
    l.fxCloseButton->click();
    l.fxPanelButton->click();
    noted = l.fxNotesText->isVisible();
    note = l.fxNotesText->text().toStdString();
    shoot("hang-3-sheet-again");
    l.fxCloseButton->click();
    okPressed = std::chrono::steady_clock::now();
    l.okButton->click();
  });
  c->addAudioButton()->click();
  const auto okTook = std::chrono::steady_clock::now() - okPressed;
  shoot("hang-4-after-ok");
  ASSERT_TRUE(onlyTrack());
  EXPECT_TRUE(stopped);
  EXPECT_EQ(onlyTrack()->fxFault(0), SGAudio::FXFault::Stuck);
  EXPECT_TRUE(noted);
  EXPECT_NE(note.find("stopped responding"), std::string::npos) << note;
  EXPECT_LT(okTook, std::chrono::seconds(3));

  // The program lives: a take from the same source carries the tone.
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  const uint8_t on = 1;
  onlyTrack()->setProperty(AUDR, fourcc("lmet"), 1, &on);
  EXPECT_TRUE(spinUntil(
      [&] {
        float level[1] = {-1000.f};
        return onlyTrack()->getProperty(AUDR, fourcc("aplv"), sizeof level, level, nullptr) == 0 &&
               level[0] > -40.f;
      },
      10000));
  // A second and a half more of sound through the track.
  auto* channel = dynamic_cast<AudioChannel*>(onlyTrack()->chanComponent());
  ASSERT_TRUE(channel);
  const uint64_t heard = channel->pathStats().frames;
  EXPECT_TRUE(spinUntil([&] { return channel->pathStats().frames >= heard + 72000; }, 10000));
  shoot("hang-5-recording");
  c->stop();
  const fs::path take = home.path() / "Desktop" / "KV capture.mov";
  ASSERT_TRUE(fs::exists(take));
  if (const char* keep = std::getenv("KV_SCREENSHOT_DIR"))
    fs::copy_file(take, fs::path(keep) / "hang-take.mov", fs::copy_options::overwrite_existing);
  const ProbedMovie movie = probeMovie(take.string(), true);
  ASSERT_TRUE(movie.opened) << movie.error;
  ASSERT_EQ(movie.audio().size(), 1u);
  // Its middle half (a Pulse source's last moments at Stop are a matter of their own).
  const auto& x = movie.audio()[0]->decoded.at(0);
  ASSERT_GT(x.size(), size_t(movie.audio()[0]->sampleRate / 2));
  const ChannelSignal signal =
      analyseChannel(x, movie.audio()[0]->sampleRate, x.size() / 4, x.size() / 2);
  EXPECT_NEAR(signal.toneHz, 440, 5);
  EXPECT_GT(signal.levelDb, -30);
}

} // namespace
