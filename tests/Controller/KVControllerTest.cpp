// The controller's launch, table, track removal, notifications, menus and help.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AppKit/System.h"

#include "AppKit/Alerts.h"
#include "KVController.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "TestChannels.h"
#include "TestSupport.h"

using kvtest::TestAudioTrack;
using kvtest::TestVideoTrack;

namespace {

// The tests drive a real controller through its widgets, table methods and notifications, with
// test tracks in place of devices and a temporary home in place of the user's. A test launches the
// controller, usually stops its grabber, creates tracks on that grabber, and calls reloadTable or
// posts a notification so that the table catches up. Faults are armed before the controller is
// built, since construction and launch are what they affect. The help tests extend the fixture
// with a resource folder and a scripted file opener, then wait on the event loop for the opener's
// result.
class ControllerTest : public testing::Test {
protected:
  void SetUp() override
  {
    // Both steps come before a controller exists, so its launch already sees the test channel type
    // and the temporary home.
    kvtest::registerTestChannelType();
    home.enter();
  }
  // A controller held by a test body is destroyed before this runs, so it still has the temporary
  // home while it shuts down.
  void TearDown() override { home.leave(); }
  std::unique_ptr<KVController> launch()
  {
    auto c = std::make_unique<KVController>();
    // The constructor does not finish the launch; the test makes this call in place of the
    // application. A refused launch can be checked without it, as the QuickTime test does.
    c->applicationDidFinishLaunching();
    return c;
  }
  // As every operation that changes tracks does: stop the grabber first.
  std::unique_ptr<KVController> launchStopped()
  {
    auto c = launch();
    // The grabber is null when it could not be opened, and the controller is still returned.
    if (c->grabber())
      c->grabber()->stop();
    return c;
  }
  kvtest::TestHome home;
};

TEST_F(ControllerTest, FirstLaunchWithEmptyPreferences)
{
  // The default capture path is expected in this folder, so it has to exist before the launch.
  std::filesystem::create_directory(home.path() / "Desktop");
  auto c = launch();
  EXPECT_FALSE(c->launchRefused());
  EXPECT_TRUE(appkit::alertHistory().empty());
  EXPECT_EQ(c->mainWindow()->windowTitle(), "Kestrova");
  const std::string expected = (home.path() / "Desktop" / "KV capture.mov").string();
  EXPECT_EQ(c->captureToField()->text().toStdString(), expected);
  EXPECT_EQ(c->originalSavePath(), expected);
  EXPECT_EQ(c->fileAddendumNumber(), 0);

  // Controls at launch with no tracks.
  EXPECT_FALSE(c->recordPauseButton()->isEnabled());
  EXPECT_EQ(c->recordPauseButton()->text(), "Record");
  EXPECT_FALSE(c->stopButton()->isEnabled());
  EXPECT_TRUE(c->addVideoButton()->isEnabled());
  EXPECT_TRUE(c->addAudioButton()->isEnabled());
  EXPECT_TRUE(c->mainWindow()->browseButton->isEnabled());
  EXPECT_TRUE(c->tableView()->isEnabled());
  EXPECT_EQ(c->previewQualityPopUp()->count(), 2);
  EXPECT_GE(c->videoBox()->minimumWidth(), 400);

  // The table's columns, in order.
  ASSERT_EQ(c->tableView()->columnCount(), 4);
  const char* columns[] = {"Type", "Summary", "Settings", "Remove"};
  // The order matters beyond the headings: other tests reach the Settings button as column 2 and
  // the Remove button as column 3.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(c->tableView()->horizontalHeaderItem(i)->text().toStdString(), columns[i]);
  EXPECT_EQ(c->numberOfRowsInTableView(), 0);

  // Idle rate and delegate.
  ASSERT_TRUE(c->grabber());
  EXPECT_EQ(c->grabber()->idleFrequency(), 50u);
  EXPECT_EQ(c->grabber()->delegate(), c.get());
  EXPECT_TRUE(c->grabber()->isPreviewing());
  EXPECT_FALSE(c->isRecording());
  EXPECT_FALSE(c->isPaused());
}

TEST_F(ControllerTest, OldMovieServicesAreRefusedWithAnAlert)
{
  // The refusal is decided in the constructor: the launch method is not called here, yet
  // launchRefused and the alert are already set.
  kvfault::arm("Gestalt", gestaltUndefSelectorErr);
  KVController c;
  EXPECT_TRUE(c.launchRefused());
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_EQ(appkit::alertHistory()[0].title, "Kestrova");
  EXPECT_EQ(appkit::alertHistory()[0].message, "Please upgrade to QuickTime 7 to run Kestrova");
}

TEST_F(ControllerTest, AGrabberThatCannotOpenLeavesTheWindowUp)
{
  kvfault::arm("OpenADefaultComponent", couldntGetRequiredComponent);
  // Standard error is captured around the launch alone, so the message looked for must come from
  // opening the grabber.
  testing::internal::CaptureStderr();
  auto c = launch();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("-[SeqGrab init] ### Err -9405"),
            std::string::npos);
  EXPECT_EQ(c->grabber(), nullptr);
  EXPECT_EQ(c->numberOfRowsInTableView(), 0);
  EXPECT_FALSE(c->addVideoButton()->isEnabled());
  EXPECT_FALSE(c->recordPauseButton()->isEnabled());
  // With no grabber there is nothing to set up. These last two calls have no result to check; they
  // must simply return without crashing.
  c->doChannelSettings();
  c->displayHelp();
}

TEST_F(ControllerTest, TypeAndSummaryColumns)
{
  auto c = launchStopped();
  auto audio = TestAudioTrack::create<TestAudioTrack>(c->grabber());
  auto video = TestVideoTrack::create<TestVideoTrack>(c->grabber());
  // Creating a track directly on the grabber announces nothing, so the table stays empty until it
  // is told to reload.
  c->reloadTable();
  ASSERT_EQ(c->numberOfRowsInTableView(), 2);
  EXPECT_EQ(c->tableObjectValue("Type", 0), "Audio");
  EXPECT_EQ(c->tableObjectValue("Type", 1), "Video");
  EXPECT_EQ(c->tableObjectValue("Summary", 0), "test audio");
  // The Settings column has no text of its own; its cell holds a button, checked below.
  EXPECT_EQ(c->tableObjectValue("Settings", 0), "");
  // Row 5 is past the two tracks, and the answer is an empty string rather than a failure.
  EXPECT_EQ(c->tableObjectValue("Type", 5), "");
  EXPECT_EQ(c->tableView()->item(1, 0)->text(), "Video");
  EXPECT_FALSE(c->tableShouldEditTableColumn("Type", 0));
  EXPECT_NE(qobject_cast<QPushButton*>(c->tableView()->cellWidget(0, 2)), nullptr);
  EXPECT_NE(qobject_cast<QPushButton*>(c->tableView()->cellWidget(0, 3)), nullptr);
}

TEST_F(ControllerTest, RemovingTracksThroughTheRemoveControl)
{
  auto c = launchStopped();
  auto* sg = c->grabber();
  // The returned handles are dropped here, so the two rows depend on the grabber keeping its
  // tracks.
  TestAudioTrack::create<TestAudioTrack>(sg);
  TestVideoTrack::create<TestVideoTrack>(sg);
  c->reloadTable();
  // The tracks were not announced, so the button is enabled by hand. The first removal must leave
  // it so and the last must turn it off.
  c->recordPauseButton()->setEnabled(true);
  // Previewing starts here so that the first removal has a running preview to bring back.
  ASSERT_EQ(sg->preview(), 0);

  // Remove the first: tracks remain, Record enabled, previewing again.
  qobject_cast<QPushButton*>(c->tableView()->cellWidget(0, 3))->click();
  EXPECT_EQ(c->numberOfRowsInTableView(), 1);
  // The video track moves up from row 1 to row 0, which is why the second click looks up row 0
  // afresh.
  EXPECT_EQ(c->tableObjectValue("Type", 0), "Video");
  EXPECT_TRUE(c->recordPauseButton()->isEnabled());
  EXPECT_TRUE(sg->isPreviewing());

  // Remove the last: Record disabled, the grabber stays stopped.
  qobject_cast<QPushButton*>(c->tableView()->cellWidget(0, 3))->click();
  EXPECT_EQ(c->numberOfRowsInTableView(), 0);
  EXPECT_EQ(c->tableView()->rowCount(), 0);
  EXPECT_FALSE(c->recordPauseButton()->isEnabled());
  EXPECT_TRUE(sg->isStopped());

  // No clicked row: nothing happens.
  c->removeChannel();
  EXPECT_TRUE(sg->isStopped());
}

TEST_F(ControllerTest, SettingsControlStopsShowsAndPreviewsAgain)
{
  auto c = launchStopped();
  auto audio = TestAudioTrack::create<TestAudioTrack>(c->grabber());
  c->reloadTable();
  c->doChannelSettings(); // nothing selected: nothing happens
  // The click both selects the row and runs the settings. The grabber was stopped beforehand, so
  // the preview seen at the end was started by this control.
  qobject_cast<QPushButton*>(c->tableView()->cellWidget(0, 2))->click();
  EXPECT_EQ(c->tableView()->selectionModel()->selectedRows().size(), 1);
  EXPECT_TRUE(c->grabber()->isPreviewing());
}

// A track whose settings dialog changes the device it records from.
class SwitchingAudioTrack : public TestAudioTrack {
public:
  explicit SwitchingAudioTrack(SeqGrab* g) : TestAudioTrack(g) {}
  std::string summaryString() const override { return mDevice; }
  // The new device takes effect before the dialog returns 0, so a summary read afterwards gives
  // the new name.
  OSStatus showSettingsDialog() override
  {
    mDevice = "Second Interface";
    return 0;
  }

private:
  std::string mDevice = "First Interface";
};

TEST_F(ControllerTest, TheRowShowsWhatTheSettingsDialogChose)
{
  auto c = launchStopped();
  auto audio = SwitchingAudioTrack::create<SwitchingAudioTrack>(c->grabber());
  c->reloadTable();
  ASSERT_EQ(c->tableView()->item(0, 1)->text().toStdString(), "First Interface");
  // The pointer is kept to compare after the click: a rebuilt row would have a different button,
  // even if it looked the same.
  auto* settings = qobject_cast<QPushButton*>(c->tableView()->cellWidget(0, 2));
  ASSERT_TRUE(settings);
  settings->click();
  EXPECT_EQ(c->tableView()->item(0, 1)->text().toStdString(), "Second Interface");
  // The row keeps its controls: the same button opens the dialog again.
  EXPECT_EQ(c->tableView()->cellWidget(0, 2), settings);
}

TEST_F(ControllerTest, ChannelNotificationsFromItsGrabberOnly)
{
  auto c = launchStopped();
  auto& center = appkit::NotificationCenter::defaultCenter();
  auto a = TestAudioTrack::create<TestAudioTrack>(c->grabber());
  auto v = TestVideoTrack::create<TestVideoTrack>(c->grabber());
  EXPECT_EQ(c->tableView()->rowCount(), 0); // not announced yet

  // Another sender, or no channel: ignored.
  int other = 0;
  // The address of a local integer serves as a foreign sender; the sender is compared by identity,
  // so its value does not matter.
  center.post(SeqGrabChannelAddedNotification, &other,
              {{SeqGrabChannelKey, std::shared_ptr<SGChan>(a)}});
  // The sender is right this time, but the empty dictionary names no channel.
  center.post(SeqGrabChannelAddedNotification, c->grabber(), {});
  EXPECT_EQ(c->tableView()->rowCount(), 0);

  center.post(SeqGrabChannelAddedNotification, c->grabber(),
              {{SeqGrabChannelKey, std::shared_ptr<SGChan>(v)}});
  // The notification names the video track alone, yet both rows appear, because the table is
  // filled from the grabber's tracks and not from the message.
  EXPECT_EQ(c->tableView()->rowCount(), 2);
  auto rows = c->tableView()->selectionModel()->selectedRows();
  ASSERT_EQ(rows.size(), 1);
  // The track just announced is the one selected: video was created second, so it is row 1.
  EXPECT_EQ(rows.first().row(), 1);

  // The track leaves the grabber before the notice goes out, so the table rebuilt in response
  // finds one track.
  c->grabber()->removeChannel(v.get());
  center.post(SeqGrabChannelRemovedNotification, c->grabber(),
              {{SeqGrabChannelKey, std::shared_ptr<SGChan>(v)}});
  EXPECT_EQ(c->tableView()->rowCount(), 1);
  rows = c->tableView()->selectionModel()->selectedRows();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows.first().row(), 0);
}

TEST_F(ControllerTest, MenuValidationWhileRecordingOrPaused)
{
  auto c = launch();
  auto* w = c->mainWindow();
  // These actions join the menus after launch, so the validation must also reach items added
  // later.
  QAction* file = w->fileMenu->addAction("Save Settings…");
  QAction* edit = w->editMenu->addAction("Copy");
  QAction* video = w->videoMenu->addAction("Device Native");
  QAction* help = w->helpMenu->actions().first();

  struct Case {
    bool recording, paused;
    bool fileEditHelpEnabled;
  };
  // The last case returns to idle after both flags were set, which shows that the menus come back
  // and are not just switched off once.
  for (const Case& k :
       {Case{false, false, true}, Case{true, false, false}, Case{false, true, false},
        Case{true, true, false}, Case{false, false, true}}) {
    // Setting the properties changes the state without a real recording, and the menus must follow
    // at once, with no event processing in between.
    c->setProperty("isRecording", k.recording);
    c->setProperty("isPaused", k.paused);
    EXPECT_EQ(file->isEnabled(), k.fileEditHelpEnabled) << k.recording << k.paused;
    EXPECT_EQ(edit->isEnabled(), k.fileEditHelpEnabled);
    EXPECT_EQ(help->isEnabled(), k.fileEditHelpEnabled);
    EXPECT_TRUE(video->isEnabled());
    EXPECT_EQ(c->validateMenuItem(video), true);
    // Quit is the application's, not one the controller validates.
    EXPECT_TRUE(w->quitItem->isEnabled());
  }
}

// A stand-in for xdg-open: writes the file it was asked to open into `log`, exits with
// `code` (3 is xdg-open's "no application for this file").
std::string fakeOpener(const kvtest::TempDir& dir, const std::string& log, int code)
{
  // The exit code is part of the name, so openers with different codes can share a folder.
  const std::string script = dir.file("opener-" + std::to_string(code));
  // printf adds no newline, so the log holds the path exactly and can be used as a file name. The
  // stream closes at the end of the statement, before the script is run.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << log << "'\nexit " << code << "\n";
  // A newly written file has no execute permission; without this the opener could not start.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

class Help : public ControllerTest {
protected:
  void SetUp() override
  {
    // The base fixture goes first, so the temporary home is in place before the help resources are
    // laid out.
    ControllerTest::SetUp();
    const std::filesystem::path built =
        std::filesystem::path(KV_BINARY_DIR) / "Kestrova Users Guide.pdf";
    // A fatal failure in SetUp skips the test body, so no help test runs without a built guide.
    ASSERT_TRUE(std::filesystem::exists(built)) << built;
    appkit::setBundleResourceFolder(bundle.path().string());
    std::filesystem::copy_file(built, beside, std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override
  {
    // The opener and the resource folder are settings of the whole process; left as they are, they
    // would carry over into later tests.
    appkit::setFileOpener("xdg-open");
    appkit::setBundleResourceFolder({});
    ControllerTest::TearDown();
  }
  kvtest::TempDir bundle; // the program's resources, a folder of this test's own
  // This is initialised from the folder above, so it must stay declared after it.
  const std::filesystem::path beside = bundle.path() / "Kestrova Users Guide.pdf";
  kvtest::TempDir tools;
};

// Sees the QProcess objects the application lets go of: the opener is deleted once its
// exit has been seen to, which is when an alert about it would have been raised.
class OpenerEnds : public QObject {
public:
  // A filter on the application object sees events for objects in the main thread, so the opener's
  // process need not be reachable from the test.
  OpenerEnds() { qApp->installEventFilter(this); }
  ~OpenerEnds() override { qApp->removeEventFilter(this); }
  int ended = 0;

protected:
  bool eventFilter(QObject* o, QEvent* e) override
  {
    // The object is still whole when this event arrives, so the cast can tell a QProcess from
    // anything else being deleted.
    if (e->type() == QEvent::DeferredDelete && qobject_cast<QProcess*>(o))
      ++ended;
    // False lets the event go on, so the deletion still happens.
    return false;
  }
};

TEST_F(Help, OpensTheUsersGuide)
{
  const std::string log = tools.file("opened");
  appkit::setFileOpener(fakeOpener(tools, log, 0));
  OpenerEnds openers;
  std::string logged;
  // The observer writes to a local variable, so it is removed before the test ends. It keeps the
  // last message alone: "display Guide" must be the final one logged.
  const int id = addSysLogObserver([&](const std::string& s) { logged = s; });
  auto c = launch();
  c->displayHelp();
  removeSysLogObserver(id);
  EXPECT_EQ(logged, "display Guide");
  // The shell creates the log before printf fills it, so waiting for the file to exist is not
  // enough; it must also hold a character.
  ASSERT_TRUE(kvtest::spinUntil(
      [&] {
        std::ifstream in(log);
        return in.good() && in.peek() != EOF;
      },
      5000));
  std::ifstream in(log);
  const std::string path{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(std::filesystem::path(path).filename(), "Kestrova Users Guide.pdf");
  QFile pdf(QString::fromStdString(path));
  ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
  EXPECT_EQ(pdf.read(5), QByteArray("%PDF-"));
  EXPECT_GT(pdf.size(), 2000);
  // An alert could still come until the opener's exit has been handled. Checking the history
  // earlier would prove nothing.
  ASSERT_TRUE(kvtest::spinUntil([&] { return openers.ended > 0; }, 10000))
      << "the opener's exit is never seen to";
  EXPECT_TRUE(appkit::alertHistory().empty());
}

// Where nothing can show the guide, the user is told where it is.
TEST_F(Help, WithoutAViewerSaysWhereTheGuideIs)
{
  const std::string log = tools.file("opened");
  struct Case {
    const char* name;
    std::string opener;
  };
  // The two cases fail at different points: the first opener runs and exits with 3, the second
  // cannot be started at all. Both must lead to the same message.
  for (const Case& k : {Case{"no application for PDF", fakeOpener(tools, log, 3)},
                        Case{"no opener at all", tools.file("no-such-opener")}}) {
    SCOPED_TRACE(k.name);
    // Both cases run within one test, so the first alert would otherwise make the second count 2.
    appkit::clearAlertHistory();
    appkit::setFileOpener(k.opener);
    auto c = launch();
    bool failed = false;
    QObject::connect(c.get(), &KVController::helpFailed, [&] { failed = true; });
    c->displayHelp();
    // The failure is known only once the opener has ended or failed to start, so the event loop
    // has to run until the signal arrives.
    ASSERT_TRUE(kvtest::spinUntil([&] { return failed; }, 5000));
    ASSERT_EQ(appkit::alertHistory().size(), 1u);
    const std::string& m = appkit::alertHistory().front().message;
    EXPECT_NE(m.find("no program to show PDF files"), std::string::npos) << m;
    EXPECT_NE(m.find(std::filesystem::canonical(beside).string()), std::string::npos) << m;
  }
}

TEST_F(Help, NotInstalledSaysWhereItBelongs)
{
  // SetUp put the guide here; taking it away leaves a resource folder without one.
  std::filesystem::remove(beside);
  auto c = launch();
  c->displayHelp();
  // There is no wait here: a missing guide is noticed inside displayHelp, before any opener is
  // started.
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  const std::string& m = appkit::alertHistory().front().message;
  EXPECT_NE(m.find("not installed"), std::string::npos) << m;
  EXPECT_NE(m.find(bundle.path().string()), std::string::npos) << m;
}

} // namespace
