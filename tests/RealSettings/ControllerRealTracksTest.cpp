// The controller with the real tracks: a two-track setup saved, its tracks removed and the
// setup restored in the main window; and the last setup, base path and take number back at
// the next launch. Under Xvfb (scripts/settings-screenshot) the window is real and the
// screen is grabbed at each step into KV_SCREENSHOT_DIR.
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>

#include <cstdlib>
#include <fstream>

#include "AppKit/Alerts.h"
#include "KVController.h"
#include "RealTracks.h"
#include "SampleCIView.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

std::vector<uint8_t> fileBytes(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ControllerRealTracks : public RealTracksFixture {
protected:
  void SetUp() override
  {
    RealTracksFixture::SetUp();
    tmp.enter();
    prefsFile = (tmp.path() / "prefs.ini").string();
    // Accept every dialog the Add buttons open (the track's settings), after a look.
    answer.setInterval(200);
    QObject::connect(&answer, &QTimer::timeout, [this] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (d && !qobject_cast<QFileDialog*>(d)) {
        shoot("settings-dialog-" + std::to_string(++dialogs), d);
        d->accept();
      }
    });
    answer.start();
  }
  void TearDown() override
  {
    answer.stop();
    appkit::clearAlertHistory();
    tmp.leave();
    RealTracksFixture::TearDown();
  }

  std::unique_ptr<KVController> launch()
  {
    auto c = std::make_unique<KVController>();
    c->setPreferences(
        std::make_unique<QSettings>(QString::fromStdString(prefsFile), QSettings::IniFormat));
    c->setSettingsStore(std::make_unique<SettingsStore>(folder));
    c->applicationDidFinishLaunching();
    return c;
  }
  QSettings prefs() const
  {
    return QSettings(QString::fromStdString(prefsFile), QSettings::IniFormat);
  }

  static void endSheet(KVController& c, const QString& file, bool ok)
  {
    QFileDialog* panel = c.settingsPanel();
    ASSERT_TRUE(panel);
    panel->selectFile(file);
    static_cast<QDialog*>(panel)->done(ok ? QDialog::Accepted : QDialog::Rejected);
    spinFor(10);
  }

  // Both tracks through the window's Add buttons, then moved off their defaults the way
  // the settings panels would, and remembered as the panels' closing does.
  void addTwoTracks(KVController& c)
  {
    c.addVideoButton()->click();
    c.addAudioButton()->click();
    ASSERT_EQ(c.grabber()->channels().size(), 2u);
    auto* v = dynamic_cast<SGVideo*>(c.grabber()->channels()[0].get());
    auto* a = dynamic_cast<SGAudio*>(c.grabber()->channels()[1].get());
    ASSERT_TRUE(v && a);
    c.grabber()->stop();
    VideoChannelSettings s = videoSettings(*v);
    s.deviceUID = kvdev::kSyntheticCameraUid;
    s.deviceName = kvdev::kSyntheticCameraName;
    s.input = uint32_t(kvdev::TestPattern::MovingGrid);
    s.width = 1280;
    s.height = 720;
    s.frameRate = 15;
    ASSERT_EQ(SGSetVideoChannelSettings(v->chanComponent(), s), 0);
    const int32_t map[2] = {1, 0};
    ASSERT_EQ(a->setProperty(AUDR, fourcc("cmap"), sizeof map, map), 0);
    ASSERT_EQ(setProp(*a, AUDO, fourcc("mgan"), 0.3f), 0);
    ASSERT_EQ(c.grabber()->preview(), 0);
    c.saveLastSettings();
  }

  // The tracks are the two set up above, and both preview: video frames reach the view
  // and audio reaches the preview device.
  void expectTwoTracksPreviewing(KVController& c)
  {
    ASSERT_EQ(c.grabber()->channels().size(), 2u);
    auto* v = dynamic_cast<SGVideo*>(c.grabber()->channels()[0].get());
    auto* a = dynamic_cast<SGAudio*>(c.grabber()->channels()[1].get());
    ASSERT_TRUE(v && a);
    EXPECT_EQ(c.tableView()->rowCount(), 2);
    EXPECT_EQ(c.tableObjectValue("Type", 0), "Video");
    EXPECT_EQ(c.tableObjectValue("Type", 1), "Audio");
    const VideoChannelSettings s = videoSettings(*v);
    EXPECT_EQ(s.input, uint32_t(kvdev::TestPattern::MovingGrid));
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.frameRate, 15);
    EXPECT_EQ(arrayProp<int32_t>(*a, AUDR, fourcc("cmap")), (std::vector<int32_t>{1, 0}));
    float g = 0;
    EXPECT_EQ(getProp(*a, AUDO, fourcc("mgan"), g), 0);
    EXPECT_FLOAT_EQ(g, 0.3f);
    EXPECT_TRUE(c.grabber()->isPreviewing());
    EXPECT_TRUE(c.recordPauseButton()->isEnabled());
    ASSERT_TRUE(v->previewView());
    EXPECT_EQ(v->previewView()->parentWidget(), c.videoBox());
    auto dev = std::dynamic_pointer_cast<kvdev::SyntheticAudioDevice>(
        kvdev::AudioDeviceRegistry::instance().open(stringProp(*a, AUDP, fourcc("uid "))));
    ASSERT_TRUE(dev);
    dev->resetOutputCounters();
    const uint32_t frames = v->frameCount();
    EXPECT_TRUE(spinUntil([&] { return v->frameCount() >= frames + 5; }, 5000));
    EXPECT_TRUE(spinUntil([&] { return dev->outputFrames() > 4800; }, 5000));
  }

  // The whole screen (or the given widget) into KV_SCREENSHOT_DIR, when set.
  void shoot(const std::string& name, QWidget* w = nullptr)
  {
    const char* dir = std::getenv("KV_SCREENSHOT_DIR");
    if (!dir)
      return;
    QScreen* screen = QGuiApplication::primaryScreen();
    QImage img = w ? w->grab().toImage() : (screen ? screen->grabWindow(0).toImage() : QImage());
    if (!img.isNull())
      img.save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
  }

  kvtest::TestHome tmp;
  std::string prefsFile;
  fs::path folder = tmp.path() / "Users" / "Shared" / "Kestrova Settings";
  QTimer answer;
  int dialogs = 0;
};

TEST_F(ControllerRealTracks, SaveRemoveRestoreBringsTheSameTwoTracksBackPreviewing)
{
  auto c = launch();
  c->mainWindow()->resize(1000, 700);
  c->mainWindow()->move(20, 20);
  ASSERT_NO_FATAL_FAILURE(addTwoTracks(*c));
  spinFor(800);
  shoot("1-two-tracks");

  c->saveSettings();
  endSheet(*c, "Two tracks.Kestrova", true);
  const fs::path file = folder / "Two tracks.Kestrova";
  ASSERT_TRUE(fs::exists(file));
  c->grabber()->stop();
  const auto snap = c->grabber()->settings();
  ASSERT_TRUE(snap);
  EXPECT_EQ(fileBytes(file), *snap);
  c->grabber()->preview();

  // Remove both with the rows' Remove buttons.
  for (int i = 0; i < 2; ++i)
    qobject_cast<QPushButton*>(c->tableView()->cellWidget(0, 3))->click();
  ASSERT_EQ(c->tableView()->rowCount(), 0);
  ASSERT_TRUE(c->grabber()->channels().empty());
  spinFor(300);
  shoot("2-removed");

  c->restoreSettings();
  if (std::getenv("KV_SCREENSHOT_DIR")) {
    // The restore sheet as the user sees it, for the guide.
    c->settingsPanel()->selectFile("Two tracks.Kestrova");
    spinUntil([&] { return c->settingsPanel()->isVisible(); });
    shoot("restore-sheet", c->settingsPanel());
  }
  endSheet(*c, "Two tracks.Kestrova", true);
  EXPECT_TRUE(appkit::alertHistory().empty());
  expectTwoTracksPreviewing(*c);
  spinFor(800);
  shoot("3-restored");
  if (const char* hold = std::getenv("KV_SETTINGS_HOLD_MS"))
    spinFor(std::atoi(hold)); // for the script's own screenshot
  // Remembered as restored: the grabber's snapshot now, stopped.
  c->grabber()->stop();
  const auto now = c->grabber()->settings();
  ASSERT_TRUE(now);
  const QByteArray last = prefs().value("lastSettings").toByteArray();
  EXPECT_EQ(std::vector<uint8_t>(last.begin(), last.end()), *now);
  EXPECT_EQ(prefs().value("settingsPath").toString().toStdString(), file.string());
}

TEST_F(ControllerRealTracks, LastSetupBasePathAndTakeNumberComeBackAtTheNextLaunch)
{
  const fs::path movies = tmp.path() / "Movies";
  fs::create_directory(movies);
  {
    auto c = launch();
    ASSERT_NO_FATAL_FAILURE(addTwoTracks(*c));
    c->browseCaptureFilePanelDidEnd(1, (movies / "Take 3.mov").string());
    EXPECT_EQ(c->originalSavePath(), (movies / "Take").string());
    EXPECT_EQ(c->fileAddendumNumber(), 3);
    c->applicationWillTerminate();
  }
  EXPECT_EQ(prefs().value("lastOriginalPath").toString().toStdString(), (movies / "Take").string());
  EXPECT_EQ(prefs().value("lastOriginalPathAddendum").toInt(), 3);
  ASSERT_FALSE(prefs().value("lastSettings").toByteArray().isEmpty());

  auto again = launch();
  EXPECT_EQ(again->originalSavePath(), (movies / "Take").string());
  EXPECT_EQ(again->fileAddendumNumber(), 3);
  EXPECT_EQ(again->captureToField()->text().toStdString(), (movies / "Take 3.mov").string());
  expectTwoTracksPreviewing(*again);
  EXPECT_TRUE(appkit::alertHistory().empty());
}

} // namespace
