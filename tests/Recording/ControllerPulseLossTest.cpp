// The application's window while the PulseAudio server under a take dies and comes back:
// the track's row shows the device gone at once, the alert after Stop says from when the
// track holds silence, the row shows it found again, and the next take records the
// server's sine. The registry is the process's own, so the case runs in a child process
// whose registry reaches a server of its own. scripts/lost-device-screenshots runs the
// child under Xvfb as an ordinary user and keeps the window grabs (KV_SCREENSHOT_DIR).
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTableWidget>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "AppKit/Alerts.h"
#include "ChildProcess.h"
#include "KVController.h"
#include "LiveTakeSupport.h"

using namespace kvtest;

namespace {

constexpr const char* kChild = "KV_PULSE_WINDOW_CHILD";

void shot(QWidget* w, const char* name)
{
  const char* dir = std::getenv("KV_SCREENSHOT_DIR");
  if (!dir || !w)
    return;
  QScreen* screen = w->screen();
  QImage img = screen ? screen->grabWindow(w->winId()).toImage() : QImage();
  if (img.isNull() || img.width() < 10)
    img = w->grab().toImage();
  img.save(QString(dir) + "/" + name + ".png");
}

std::string rowText(KVController& c, int row)
{
  QTableWidgetItem* item = c.tableView()->item(row, 1);
  return item ? item->text().toStdString() : std::string();
}

TEST(PulseLossWindowChild, RowAlertAndNextTake)
{
  if (!std::getenv(kChild))
    GTEST_SKIP() << "only run as the child of PulseLossWindow";
  PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  ASSERT_EQ(server.pactl("set-default-source kv_sine"), 0);
  setenv("PULSE_SERVER", server.server().c_str(), 1);
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path().c_str());
  ScopedEnv cfg("XDG_CONFIG_HOME", (home.path() / ".config").c_str());
  appkit::clearAlertHistory();
  kvdev::setSyntheticCameraPresent(true);

  KVController c;
  c.setPreferences(std::make_unique<QSettings>(QString::fromStdString(home.file("prefs.ini")),
                                               QSettings::IniFormat));
  c.applicationDidFinishLaunching();
  // A camera and a sound track on the server's default source, as Add Video and Add
  // Audio make them (their settings panels left out).
  c.grabber()->stop();
  auto video = SGChan::create<SGVideo>(c.grabber());
  ASSERT_TRUE(video);
  video->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
  c.makePreviewWindowForSGVideo(video.get());
  auto audio = SGChan::create<SGAudio>(c.grabber());
  ASSERT_TRUE(audio);
  audio->setUsage(seqGrabRecord);
  c.reloadTable();
  c.recordPauseButton()->setEnabled(true);
  c.grabber()->preview();
  ASSERT_EQ(c.tableView()->rowCount(), 2);
  const std::string before = rowText(c, 1);
  ASSERT_NE(before.find("Sine source"), std::string::npos) << before;
  EXPECT_EQ(before.find("(gone)"), std::string::npos) << before;

  const std::string first = c.captureToField()->text().toStdString();
  c.recordPause();
  ASSERT_TRUE(c.grabber()->isRecording());
  ASSERT_TRUE(
      spinUntil([&] { return c.grabber()->recordStatistics().elapsedNs > 1'500'000'000; }, 6000));
  server.kill();
  ASSERT_TRUE(spinUntil([&] { return rowText(c, 1).find("(gone)") != std::string::npos; }, 1500))
      << "the row does not show the device gone: " << rowText(c, 1);
  spinFor(300);
  shot(c.mainWindow(), "1-recording-device-gone");
  EXPECT_TRUE(appkit::alertHistory().empty()) << "nothing is said before the take ends";
  ASSERT_TRUE(
      spinUntil([&] { return c.grabber()->recordStatistics().elapsedNs > 3'000'000'000; }, 6000));
  c.stop();
  ASSERT_TRUE(spinUntil([] { return !appkit::alertHistory().empty(); }, 2000));
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  const auto alert = appkit::alertHistory()[0];
  EXPECT_EQ(alert.title, "Kestrova");
  EXPECT_NE(alert.message.find(first), std::string::npos) << alert.message;
  EXPECT_NE(alert.message.find("holds silence from 0:0"), std::string::npos) << alert.message;
  {
    // The alert as the user sees it (alerts are only recorded in tests).
    QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(alert.title),
                    QString::fromStdString(alert.message), QMessageBox::Ok, c.mainWindow());
    box.setWindowModality(Qt::NonModal);
    box.show();
    spinFor(400);
    shot(&box, "2-alert-after-stop");
  }
  const auto m = probeMovie(first, true);
  ASSERT_TRUE(m.opened) << m.error;
  ASSERT_TRUE(m.video());
  ASSERT_EQ(m.audio().size(), 1u);
  EXPECT_NEAR(m.audio()[0]->end, m.video()->end, kFrame) << "the sound track keeps its length";

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(spinUntil([&] { return rowText(c, 1).find("(gone)") == std::string::npos; }, 10000))
      << "the row never shows the device found again: " << rowText(c, 1);
  spinFor(300);
  shot(c.mainWindow(), "3-found-again");

  appkit::clearAlertHistory();
  const std::string second = c.captureToField()->text().toStdString();
  ASSERT_NE(second, first);
  c.recordPause();
  // Four seconds: the sine source's first block may be stamped before the take began.
  ASSERT_TRUE(
      spinUntil([&] { return c.grabber()->recordStatistics().elapsedNs > 4'000'000'000; }, 8000));
  shot(c.mainWindow(), "4-next-take");
  c.stop();
  spinFor(200);
  EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory()[0].message;
  const auto n = probeMovie(second, true);
  ASSERT_TRUE(n.opened) << n.error;
  ASSERT_EQ(n.audio().size(), 1u);
  ASSERT_FALSE(n.audio()[0]->decoded.empty());
  ASSERT_GT(n.audio()[0]->decoded[0].size(), size_t(3.8 * 48000));
  const auto sig =
      analyseChannel(n.audio()[0]->decoded[0], 48000, size_t(2.3 * 48000), size_t(1.4 * 48000));
  EXPECT_NEAR(sig.toneHz, 440, 0.001 * 440) << "the next take records the server's sine";
  video.reset();
  audio.reset();
}

TEST(PulseLossWindow, TrackRowAlertAndNextTakeWhenTheServerDiesAndReturns)
{
  REQUIRE_PULSE();
  const std::string child = "PulseLossWindowChild.RowAlertAndNextTake";
  TempDir reports;
  const std::string report = reports.file("child.json");
  const pid_t pid = spawnSelf(child, {std::string(kChild) + "=1"}, report);
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  spinUntil([&] { return ended = ended || waitpid(pid, &status, WNOHANG) == pid; }, 90000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not finish within 90 s";
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed (its output is above)";
  std::string why;
  EXPECT_TRUE(childTestPassed(report, child, &why)) << why;
}

} // namespace
