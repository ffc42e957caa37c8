// A first session as a user lives it, in the real window: no desktop folder, a 1280 x 720
// camera, a take, a saved setup, quit, relaunch, restore. And a take into a disk that fills
// up. Runs on any platform plugin; scripts/trust-screenshots runs it under Xvfb as an
// ordinary user and keeps the window grabs (KV_SCREENSHOT_DIR).
#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTableWidget>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "AppKit/Alerts.h"
#include "Base/Clock.h"
#include "Base/FaultSwitch.h"
#include "Movies/Audio/AudioChannel.h"
#include "Devices/Synthetic/SyntheticCamera.h"
#include "KVController.h"
#include "MovieProbe.h"
#include "Movies/Video/VideoChannel.h"
#include "SGVideo.h"
#include "SampleCIView.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

void shot(KVController& c, const char* name)
{
  const char* dir = std::getenv("KV_SCREENSHOT_DIR");
  if (!dir)
    return;
  QWidget* w = c.mainWindow();
  QScreen* screen = w->screen();
  QImage img = screen ? screen->grabWindow(w->winId()).toImage() : QImage();
  if (img.isNull() || img.width() < 10)
    img = w->grab().toImage();
  img.save(QString(dir) + "/" + name + ".png");
}

// The camera of the setup at 1280 x 720, as its settings dialog would leave it.
std::shared_ptr<SGVideo> addCamera(KVController& c)
{
  c.grabber()->stop();
  auto video = SGChan::create<SGVideo>(c.grabber());
  if (!video)
    return nullptr;
  VideoChannelSettings s;
  SGGetVideoChannelSettings(video->chanComponent(), &s);
  s.width = 1280;
  s.height = 720;
  SGSetVideoChannelSettings(video->chanComponent(), s);
  video->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
  c.makePreviewWindowForSGVideo(video.get());
  c.reloadTable();
  c.recordPauseButton()->setEnabled(true);
  c.grabber()->preview();
  c.saveLastSettings();
  return video;
}

// The preview shows the camera at 16:9 inside the video box, bars above and below.
void expectSixteenByNine(SampleCIView* view)
{
  ASSERT_TRUE(view);
  ASSERT_TRUE(kvtest::spinUntil([&] { return view->image() != nullptr; }, 5000));
  const QRectF r = view->pictureRect(view->cleanRect());
  ASSERT_GT(r.height(), 0);
  EXPECT_NEAR(r.width() / r.height(), 16.0 / 9.0, 0.01) << r.width() << " x " << r.height();
  EXPECT_TRUE(QRectF(view->rect()).contains(r));
  QImage img(view->size(), QImage::Format_ARGB32);
  img.fill(Qt::magenta);
  QPainter p(&img);
  view->drawRect(p, view->bounds(), true);
  p.end();
  const int midX = view->width() / 2;
  if (r.top() > 2) {
    EXPECT_EQ(qAlpha(img.pixel(midX, int(r.top()) - 2)), 0) << "the bar above is clear";
  }
  QSet<QRgb> colours;
  for (int x = int(r.left()) + 2; x < int(r.right()) - 2; x += 8)
    colours.insert(img.pixel(x, int(r.top() + r.height() / 4)) & 0xffffff);
  EXPECT_GE(colours.size(), 6) << "the colour bars fill the picture";
}

class FirstUse : public ::testing::Test {
protected:
  void SetUp() override
  {
    appkit::clearAlertHistory();
    kvdev::setSyntheticCameraPresent(true);
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:1");
    ::chmod(home.path().c_str(), 0755);
    prefsFile = home.file("prefs.ini");
    // As root the shared folder would be made in the real /var/lib: a stand-in of the
    // same shape instead. An ordinary user gets the real places (and cannot make it).
    if (::geteuid() == 0) {
      places.shared = home.path() / "var-lib" / "kestrova" / "Settings";
      places.personal = home.path() / ".local" / "share" / "Kestrova" / "Settings";
    }
  }
  void TearDown() override
  {
    setAudioChannelDefaultDevices("", "");
    kvfault::clear();
  }
  std::unique_ptr<KVController> launch()
  {
    auto c = std::make_unique<KVController>();
    c->setPreferences(
        std::make_unique<QSettings>(QString::fromStdString(prefsFile), QSettings::IniFormat));
    // An ordinary user gets the standard places of the home the test set.
    c->setSettingsPlaces(::geteuid() == 0 ? places : SettingsPlaces::standard());
    if (::geteuid() != 0)
      places = SettingsPlaces::standard();
    c->applicationDidFinishLaunching();
    return c;
  }
  // Ends the open sheet with OK on `file`.
  static void endSheet(KVController& c, const QString& file)
  {
    QFileDialog* panel = c.settingsPanel();
    ASSERT_TRUE(panel);
    panel->selectFile(file);
    static_cast<QDialog*>(panel)->done(QDialog::Accepted);
    kvtest::spinFor(20);
  }

  kvtest::TempDir home;
  kvtest::ScopedEnv homeEnv{"HOME", nullptr};
  kvtest::ScopedEnv configEnv{"XDG_CONFIG_HOME", nullptr};
  kvtest::ScopedEnv dataEnv{"XDG_DATA_HOME", nullptr};
  std::string prefsFile;
  SettingsPlaces places;
};

TEST_F(FirstUse, NoDesktopATakeASavedSetupQuitRelaunchRestore)
{
  kvtest::ScopedEnv h("HOME", home.path().c_str());
  kvtest::ScopedEnv cfg("XDG_CONFIG_HOME", (home.path() / ".config").c_str());
  ASSERT_FALSE(fs::exists(home.path() / "Desktop"));
  const fs::path videos = home.path() / "Videos";
  std::string setupFile;
  {
    auto c = launch();
    EXPECT_EQ(c->captureToField()->text().toStdString(), (videos / "KV capture.mov").string());
    EXPECT_TRUE(fs::is_directory(videos));
    kvtest::spinFor(300);
    shot(*c, "1-first-launch");

    auto video = addCamera(*c);
    ASSERT_TRUE(video);
    expectSixteenByNine(video->previewView());
    kvtest::spinFor(500);
    shot(*c, "2-camera-1280x720");

    c->recordPause();
    ASSERT_TRUE(c->grabber()->isRecording());
    ASSERT_TRUE(kvtest::spinUntil(
        [&] { return c->grabber()->recordStatistics().elapsedNs > 2'000'000'000; }, 6000));
    c->updateStatusLine();
    shot(*c, "3-recording");
    EXPECT_NE(c->mainWindow()->statusLine->text().indexOf("Recording 0:00:0"), -1)
        << c->mainWindow()->statusLine->text().toStdString();
    c->stop();
    EXPECT_GT(fs::file_size(videos / "KV capture.mov"), 10000u);
    // Both readers see the 1280 x 720 take.
    const auto movie = kvtest::probeMovie((videos / "KV capture.mov").string(), false);
    ASSERT_TRUE(movie.opened) << movie.error;
    ASSERT_TRUE(movie.video());
    EXPECT_EQ(movie.video()->width, 1280);
    EXPECT_EQ(movie.video()->height, 720);
    EXPECT_GT(movie.video()->duration(), 1.9);
    EXPECT_EQ(c->captureToField()->text().toStdString(), (videos / "KV capture 1.mov").string());

    c->saveSettings();
    ASSERT_TRUE(c->settingsPanel());
    const std::string folder = c->settingsStore().folder().string();
    // An ordinary user cannot write the shared folder: the setup goes into their own.
    if (::geteuid() != 0) {
      EXPECT_EQ(folder, places.personal.string());
    }
    endSheet(*c, QString::fromStdString(folder + "/Camera.Kestrova"));
    setupFile = folder + "/Camera.Kestrova";
    EXPECT_TRUE(fs::is_regular_file(setupFile));
    EXPECT_NE(c->setupPlaceText(setupFile).find("yours"), std::string::npos);

    video.reset();
    EXPECT_TRUE(c->applicationShouldTerminate());
    c->applicationWillTerminate();
  }
  {
    auto c = launch();
    // The last setup is back, and the name has moved past the take on disk.
    ASSERT_EQ(c->numberOfRowsInTableView(), 1);
    EXPECT_EQ(c->tableObjectValue("Type", 0), "Video");
    EXPECT_EQ(c->captureToField()->text().toStdString(), (videos / "KV capture 1.mov").string());
    // Removed, then restored from the saved setup.
    c->grabber()->stop();
    c->grabber()->removeChannel(c->grabber()->channels()[0].get());
    c->reloadTable();
    ASSERT_EQ(c->numberOfRowsInTableView(), 0);
    c->restoreSettings();
    {
      // The sheet lists both folders at its side and says, for the setup, where it is and
      // whose it is.
      QFileDialog* panel = c->settingsPanel();
      ASSERT_TRUE(panel);
      EXPECT_EQ(size_t(panel->sidebarUrls().size()), c->settingsFolders().size());
      EXPECT_EQ(c->settingsFolders().back(), places.personal);
      auto* proxy = panel->proxyModel();
      ASSERT_TRUE(proxy);
      auto* files = qobject_cast<QFileSystemModel*>(proxy->sourceModel());
      ASSERT_TRUE(files);
      const QModelIndex type =
          proxy->mapFromSource(files->index(QString::fromStdString(setupFile), 2));
      const QString text = proxy->data(type, Qt::DisplayRole).toString();
      EXPECT_TRUE(text.contains("yours")) << text.toStdString();
      EXPECT_TRUE(text.contains(::geteuid() == 0 ? "shared folder" : "your own folder"))
          << text.toStdString();
    }
    endSheet(*c, QString::fromStdString(setupFile));
    ASSERT_EQ(c->numberOfRowsInTableView(), 1);
    auto video = std::dynamic_pointer_cast<SGVideo>(c->grabber()->channels()[0]);
    ASSERT_TRUE(video);
    expectSixteenByNine(video->previewView());
    kvtest::spinFor(500);
    shot(*c, "4-restored");
    EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory()[0].message;
    video.reset();
    c->applicationWillTerminate();
  }
}

// A take into a 2 MiB disk: within a second of the write that failed the alert names
// the full disk, the controls are back to Record, and the next take into a good folder
// records.
TEST_F(FirstUse, TakeIntoAFullDiskEndsWithinASecondAndTheNextTakeRecords)
{
  kvtest::SmallDisk disk(2u << 20);
  if (!disk.mounted())
    GTEST_SKIP() << "no tmpfs can be mounted here (the fault switch covers the rest)";
  kvtest::ScopedEnv h("HOME", home.path().c_str());
  fs::create_directory(home.path() / "Desktop");
  auto c = launch();
  auto video = addCamera(*c);
  ASSERT_TRUE(video);
  const std::string full = (disk.path() / "Take.mov").string();
  c->browseCaptureFilePanelDidEnd(1, full);
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  // The moment the file stopped growing is the write that failed.
  int64_t lastGrowth = steadyNowNs();
  uintmax_t size = 0;
  int64_t alertAt = 0;
  ASSERT_TRUE(kvtest::spinUntil(
      [&] {
        std::error_code ec;
        const auto now = fs::file_size(full, ec);
        if (!ec && now != size) {
          size = now;
          lastGrowth = steadyNowNs();
        }
        if (!appkit::alertHistory().empty() && !alertAt)
          alertAt = steadyNowNs();
        return alertAt != 0;
      },
      15000));
  shot(*c, "5-disk-full");
  EXPECT_LT(alertAt - lastGrowth, 1'000'000'000) << "the alert came late";
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  const std::string& m = appkit::alertHistory()[0].message;
  EXPECT_NE(m.find("no space left on the disk"), std::string::npos) << m;
  EXPECT_EQ(c->recordPauseButton()->text(), "Record");
  EXPECT_FALSE(c->stopButton()->isEnabled());
  EXPECT_FALSE(c->grabber()->isRecording());
  EXPECT_NE(c->mainWindow()->statusLine->text().indexOf("no space left"), -1);

  appkit::clearAlertHistory();
  const std::string good = (home.path() / "Desktop" / "Next.mov").string();
  c->browseCaptureFilePanelDidEnd(1, good);
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  kvtest::spinFor(1500);
  c->stop();
  EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory()[0].message;
  EXPECT_GT(fs::file_size(good), 10000u);
  video.reset();
}

} // namespace
