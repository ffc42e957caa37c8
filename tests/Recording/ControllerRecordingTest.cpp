// The controller's recording control and take naming, on a real folder.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <fstream>

#include "AppKit/Alerts.h"
#include "AppKit/FileAttributes.h"
#include "AppKit/System.h"
#include "ChildProcess.h"
#include "KVController.h"
#include "Base/FaultSwitch.h"
#include "TestChannels.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(TakeNaming, SeparateAddendumExamples)
{
  struct Case {
    const char* path;
    const char* base;
    int32_t number;
  };
  for (Case c :
       {Case{"/a/Take 12.mov", "/a/Take", 12}, Case{"/a/Take 7.mov", "/a/Take", 7},
        Case{"/a/Take 007.mov", "/a/Take 007", 0}, Case{"/a/Take 10000.mov", "/a/Take 10000", 0},
        Case{"/a/42.mov", "/a/42", 0}, Case{"/a/Take 0.mov", "/a/Take 0", 0},
        Case{"/a/Take 9999.mov", "/a/Take", 9999}, Case{"/a/Take -3.mov", "/a/Take -3", 0},
        Case{"/a/Take 5x.mov", "/a/Take 5x", 0}, Case{"/a.b/Take 5", "/a.b/Take", 5}}) {
    auto [base, n] = KVController::splitAddendum(c.path);
    EXPECT_EQ(base, c.base) << c.path;
    EXPECT_EQ(n, c.number) << c.path;
  }
  EXPECT_EQ(KVController::takeName("/u/KV capture.mov", 0), "/u/KV capture.mov");
  EXPECT_EQ(KVController::takeName("/u/KV capture", 3), "/u/KV capture 3.mov");
  EXPECT_EQ(KVController::takeName("/u/x.y/KV capture.mov", 12000), "/u/x.y/KV capture 12000.mov");
}

class RecordingControl : public testing::Test {
protected:
  void SetUp() override
  {
    kvtest::registerTestChannelType();
    home.enter();
    fs::create_directories(desktop());
  }
  void TearDown() override { home.leave(); }
  fs::path desktop() const { return home.path() / "Desktop"; }
  std::string field() const { return c->captureToField()->text().toStdString(); }
  void launch()
  {
    c = std::make_unique<KVController>();
    c->applicationDidFinishLaunching();
    c->grabber()->stop();
    kvtest::TestAudioTrack::create<kvtest::TestAudioTrack>(c->grabber());
    c->reloadTable();
    c->recordPauseButton()->setEnabled(true);
    c->grabber()->preview();
  }
  void take()
  {
    c->recordPause();
    ASSERT_TRUE(c->grabber()->isRecording());
    kvtest::spinFor(60);
    c->stop();
  }
  // State of the window: title, stop, browse/table/add enabled, isRecording, isPaused.
  void expectState(const char* title, bool stop, bool others, bool recording, bool paused)
  {
    EXPECT_EQ(c->recordPauseButton()->text().toStdString(), title);
    EXPECT_TRUE(c->recordPauseButton()->isEnabled());
    EXPECT_EQ(c->stopButton()->isEnabled(), stop);
    EXPECT_EQ(c->mainWindow()->browseButton->isEnabled(), others);
    EXPECT_EQ(c->tableView()->isEnabled(), others);
    EXPECT_EQ(c->addVideoButton()->isEnabled(), others);
    EXPECT_EQ(c->addAudioButton()->isEnabled(), others);
    EXPECT_EQ(c->isRecording(), recording);
    EXPECT_EQ(c->isPaused(), paused);
  }
  static bool xattrsWork(const std::string& dir)
  {
    const std::string probe = dir + "/.xattr-probe";
    std::ofstream(probe) << "x";
    const bool ok = setxattr(probe.c_str(), "user.kv-probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return ok;
  }

  // Declared before the controller, so it is destroyed after it: members go in reverse order.
  kvtest::TestHome home;
  std::unique_ptr<KVController> c;
};

TEST_F(RecordingControl, TakeSequenceAndHiddenExtension)
{
  launch();
  const std::string first = (desktop() / "KV capture.mov").string();
  EXPECT_EQ(field(), first);
  take();
  EXPECT_TRUE(fs::exists(first));
  // Only this check depends on extended attributes; the naming checks run on any file system.
  if (xattrsWork(desktop().string())) {
    EXPECT_TRUE(appkit::isExtensionHidden(first));
  }
  EXPECT_EQ(field(), (desktop() / "KV capture 1.mov").string());
  take();
  EXPECT_TRUE(fs::exists(desktop() / "KV capture 1.mov"));
  EXPECT_EQ(field(), (desktop() / "KV capture 2.mov").string());
  EXPECT_TRUE(c->grabber()->isPreviewing());
  EXPECT_TRUE(appkit::alertHistory().empty());
  // Once the first recording has started the field stays disabled.
  EXPECT_FALSE(c->captureToField()->isEnabled());
}

TEST_F(RecordingControl, ExistingTakesAreSkippedAtLaunchAndNumbersNeverGoDown)
{
  // The plain name counts as number 0, so 0, 1 and 3 are in use. Launch takes the first gap, 2,
  // and after that take the search goes upwards past 3 to 4.
  std::ofstream(desktop() / "KV capture.mov") << "old";
  std::ofstream(desktop() / "KV capture 1.mov") << "old";
  std::ofstream(desktop() / "KV capture 3.mov") << "old";
  launch();
  EXPECT_EQ(field(), (desktop() / "KV capture 2.mov").string());
  take();
  EXPECT_EQ(field(), (desktop() / "KV capture 4.mov").string());
}

TEST_F(RecordingControl, PickedTakeIsOverwrittenThenNumberingGoesOn)
{
  launch();
  const std::string picked = (desktop() / "Take 5.mov").string();
  std::ofstream(picked) << "an older take that the user chose to replace";
  // The first argument is the panel's result: 1 accepts the path, 0 cancels. An accepted path is
  // used as it stands even though the file exists, unlike the names chosen at launch, which skip
  // existing files.
  c->browseCaptureFilePanelDidEnd(1, picked);
  EXPECT_EQ(field(), picked);
  EXPECT_EQ(c->originalSavePath(), (desktop() / "Take").string());
  EXPECT_EQ(c->fileAddendumNumber(), 5);
  EXPECT_FALSE(c->hasRecordedFlag());
  // A cancelled sheet changes nothing.
  c->browseCaptureFilePanelDidEnd(0, (desktop() / "Other.mov").string());
  EXPECT_EQ(field(), picked);
  take();
  EXPECT_EQ(fs::file_size(picked), 0u); // overwritten by the (trackless) recording
  EXPECT_EQ(field(), (desktop() / "Take 6.mov").string());
}

// Counting must go on from the stored base and number, not from the name in the field. Split
// again, "Take 10000" would be a base with number 0, and the take after it would be called "Take
// 10000 1.mov".
TEST_F(RecordingControl, TakeAboveNineThousandNineHundredNinetyNine)
{
  launch();
  const std::string picked = (desktop() / "Take 9999.mov").string();
  c->browseCaptureFilePanelDidEnd(1, picked);
  EXPECT_EQ(c->fileAddendumNumber(), 9999);
  take();
  EXPECT_EQ(field(), (desktop() / "Take 10000.mov").string());
  take();
  EXPECT_TRUE(fs::exists(desktop() / "Take 10000.mov"));
  EXPECT_EQ(field(), (desktop() / "Take 10001.mov").string());
}

TEST_F(RecordingControl, StatesThroughRecordPauseResumeStop)
{
  launch();
  expectState("Record", false, true, false, false);
  c->recordPause();
  expectState("Pause", true, false, true, false);
  c->recordPause();
  expectState("Resume", true, false, false, true);
  EXPECT_TRUE(c->grabber()->isPaused());
  c->recordPause();
  expectState("Pause", true, false, true, false);
  // The take was running again after the resume, so this call pauses it a second time and the stop
  // below meets a paused take.
  c->recordPause();
  c->stop(); // stop while paused ends the recording
  expectState("Record", false, true, false, false);
  EXPECT_TRUE(c->grabber()->isPreviewing());
  // Stop with no recording: only the beep.
  c->stop();
  EXPECT_TRUE(c->grabber()->isPreviewing());
  EXPECT_TRUE(appkit::alertHistory().empty());
}

TEST_F(RecordingControl, UnusablePlacesAreReportedAndPreviewGoesOn)
{
  launch();
  fs::create_directory(desktop() / "Folder.mov");
  fs::create_symlink(desktop() / "elsewhere.mov", desktop() / "Link.mov");
  ASSERT_EQ(mkfifo((desktop() / "Pipe.mov").c_str(), 0644), 0);
  // A FIFO with a reader: the open itself would succeed; the check after it refuses.
  const int reader = ::open((desktop() / "Pipe.mov").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct Case {
    std::string path;
    const char* error;
    std::string cause;
  };
  for (const Case& k :
       {Case{(desktop() / "missing" / "Take.mov").string(), "(Error -43)",
             "The folder “" + (desktop() / "missing").string() + "” does not exist."},
        Case{(desktop() / "Folder.mov").string(), "(Error -1302)", "is not a plain file"},
        Case{(desktop() / "Link.mov").string(), "(Error -1302)", "is not a plain file"},
        Case{(desktop() / "Pipe.mov").string(), "(Error -1302)", "is not a plain file"},
        Case{(desktop() / (std::string(300, 'x') + ".mov")).string(), "(Error -37)",
             "is longer than the system allows"}}) {
    appkit::clearAlertHistory();
    c->browseCaptureFilePanelDidEnd(1, k.path);
    c->recordPause();
    ASSERT_EQ(appkit::alertHistory().size(), 1u) << k.path;
    const auto& alert = appkit::alertHistory().front();
    EXPECT_EQ(alert.title, "Kestrova");
    EXPECT_NE(alert.message.find("\"" + k.path + "\""), std::string::npos) << alert.message;
    EXPECT_NE(alert.message.find(k.error), std::string::npos) << alert.message;
    EXPECT_NE(alert.message.find(k.cause), std::string::npos) << alert.message;
    expectState("Record", false, true, false, false);
    EXPECT_TRUE(c->grabber()->isPreviewing());
    EXPECT_EQ(field(), k.path); // the name does not move on: nothing was recorded
  }
  ::close(reader);
  EXPECT_FALSE(fs::exists(desktop() / "elsewhere.mov")) << "the link was followed";
}

// A link planted at the next take's name (a shared folder) is passed over, never followed.
TEST_F(RecordingControl, ALinkAtTheNextTakeIsPassedOver)
{
  launch();
  // The link dangles, so a test for existence that follows links would call this name free. It is
  // planted after launch because the next name is chosen when a take ends.
  fs::create_symlink(desktop() / "target.mov", desktop() / "KV capture 1.mov");
  take();
  EXPECT_EQ(field(), (desktop() / "KV capture 2.mov").string());
  take();
  // symlink_status looks at the entry itself; plain status would also accept a link to a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(desktop() / "KV capture 2.mov")));
  EXPECT_FALSE(fs::exists(desktop() / "target.mov"));
  EXPECT_TRUE(appkit::alertHistory().empty());
}

// The take number stops at the largest there is instead of wrapping to a negative one.
TEST_F(RecordingControl, TakeNumbersDoNotOverflow)
{
  std::ofstream(desktop() / "KV capture 2147483646.mov") << "x";
  QSettings prefs;
  prefs.setValue("lastOriginalPath",
                 QString::fromStdString((desktop() / "KV capture.mov").string()));
  prefs.setValue("lastOriginalPathAddendum", 2147483646);
  prefs.sync();
  launch();
  EXPECT_EQ(field(), (desktop() / "KV capture 2147483647.mov").string());
  take();
  EXPECT_TRUE(fs::exists(desktop() / "KV capture 2147483647.mov"));
  EXPECT_EQ(c->fileAddendumNumber(), INT32_MAX);
  EXPECT_EQ(fs::path(field()).filename().string().find('-'), std::string::npos) << field();
}

TEST_F(RecordingControl, WriteFailureMidTakeIsReportedAndPreviewResumes)
{
  launch();
  const std::string path = field();
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  kvfault::arm("SGIdle", dskFulErr);
  ASSERT_TRUE(kvtest::spinUntil([&] { return !appkit::alertHistory().empty(); }, 3000));
  const auto& alert = appkit::alertHistory().front();
  EXPECT_EQ(alert.title, "Kestrova");
  EXPECT_NE(alert.message.find(path), std::string::npos) << alert.message;
  EXPECT_NE(alert.message.find("There is no space left on the disk of “" + desktop().string() +
                               "”."),
            std::string::npos)
      << alert.message;
  EXPECT_NE(alert.message.find("(Error -34)"), std::string::npos) << alert.message;
  expectState("Record", false, true, false, false);
  EXPECT_TRUE(c->grabber()->isPreviewing());
  EXPECT_TRUE(fs::exists(path)); // what was written is kept
  EXPECT_EQ(field(), (desktop() / "KV capture 1.mov").string());
}

// Quitting during a take asks first; Cancel keeps the take going, Stop and Quit ends it
// properly. With no take there is no question and no beep.
TEST_F(RecordingControl, QuitDuringATakeAsksAndQuitOtherwiseIsSilent)
{
  launch();
  // The beep count runs on across the process, so the checks compare it with this starting value
  // and not with zero.
  const unsigned beeps = appkit::beepsSoFar();
  EXPECT_TRUE(c->applicationShouldTerminate());
  c->applicationWillTerminate();
  EXPECT_EQ(appkit::beepsSoFar(), beeps) << "quitting with no take beeped";
  EXPECT_TRUE(appkit::alertHistory().empty());

  const std::string path = field();
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  // Sets the answer the question will get: false stands for Cancel, true for Stop and Quit. The
  // question is logged in the alert history like an alert.
  appkit::setQuestionAnswer(false);
  EXPECT_FALSE(c->applicationShouldTerminate());
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_EQ(appkit::alertHistory()[0].message, "Stop recording and quit?");
  EXPECT_TRUE(c->grabber()->isRecording()) << "Cancel ended the take";
  // Closing the window asks the same.
  EXPECT_FALSE(c->mainWindow()->close());
  EXPECT_TRUE(c->grabber()->isRecording());

  appkit::setQuestionAnswer(true);
  EXPECT_TRUE(c->applicationShouldTerminate());
  c->applicationWillTerminate();
  appkit::setQuestionAnswer(true);
  EXPECT_FALSE(c->grabber()->isRecording());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(appkit::beepsSoFar(), beeps);
  // The Stop button with nothing recording still beeps.
  c->stop();
  EXPECT_EQ(appkit::beepsSoFar(), beeps + 1);
}

// Quit (Ctrl+Q) during a take asks once: "Stop and Quit" ends the event loop with no second
// question (the application's own closing of its windows used to ask again, in a new
// window, while the take went on); Cancel keeps the take and the window.
TEST_F(RecordingControl, QuitDuringATakeAsksOnce)
{
  launch();
  const std::string path = field();
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  QAction* quit = c->mainWindow()->quitItem;
  ASSERT_TRUE(quit);

  appkit::clearAlertHistory();
  appkit::setQuestionAnswer(false);
  quit->trigger();
  EXPECT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_TRUE(c->grabber()->isRecording());
  EXPECT_TRUE(c->mainWindow()->isVisible());

  appkit::clearAlertHistory();
  appkit::setQuestionAnswer(true);
  bool gaveUp = false;
  QTimer::singleShot(0, c.get(), [quit] { quit->trigger(); });
  // Only a bound for a run that never ends; the loop ends as soon as the quit is through.
  QTimer::singleShot(20000, c.get(), [&gaveUp] {
    gaveUp = true;
    QCoreApplication::exit(1);
  });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(gaveUp) << "Stop and Quit did not quit";
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_EQ(appkit::alertHistory()[0].message, "Stop recording and quit?");
  c->applicationWillTerminate();
  EXPECT_FALSE(c->grabber()->isRecording());
  EXPECT_TRUE(fs::exists(path));
}

// During a take the Video menu's quality items (which stop the grabber) are disabled and
// do nothing; the frame-rate items stay enabled and leave the take running.
TEST_F(RecordingControl, VideoMenuItemsThatWouldStopTheTakeAreDisabled)
{
  launch();
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  // The items' enabled state is brought up to date by this call, so it is repeated after the stop
  // before they are checked again.
  c->validateMenus();
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(c->previewQualityItems().isEmpty());
  for (QAction* a : c->previewQualityItems())
    EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
  for (QAction* a : c->frameRateItems())
    EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
  // Calls the action directly, past the disabled menu item, to show that the handler itself also
  // refuses during a take.
  c->setVideoPreviewQuality(c->previewQualityItems().first());
  EXPECT_TRUE(c->grabber()->isRecording());
  c->setVideoPreviewFrameRate(c->frameRateItems().last());
  EXPECT_TRUE(c->grabber()->isRecording());
  c->stop();
  c->validateMenus();
  for (QAction* a : c->previewQualityItems())
    EXPECT_TRUE(a->isEnabled());
}

// A take that fails while the platform's own stop fails as well: the grabber is stopped
// all the same, the controls are back to Record, one alert names the cause, and the
// status line says so too.
TEST_F(RecordingControl, AFailedTakeWhoseStopFailsStillEndsWithOneAlert)
{
  launch();
  const std::string path = field();
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  kvfault::arm("SGStop", ioErr);
  kvfault::arm("SGIdle", dskFulErr);
  ASSERT_TRUE(kvtest::spinUntil([&] { return !appkit::alertHistory().empty(); }, 3000));
  // No second alert follows: the preview comes back after the alert, and the grabber's
  // idle passes (50 a second) after that find nothing more to say.
  ASSERT_TRUE(kvtest::spinUntil([&] { return c->grabber()->isPreviewing(); }, 5000));
  ASSERT_TRUE(kvtest::spinTimerTicks(5, 20));
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  const std::string& m = appkit::alertHistory()[0].message;
  EXPECT_NE(m.find("There is no space left on the disk"), std::string::npos) << m;
  EXPECT_NE(m.find(path), std::string::npos) << m;
  EXPECT_FALSE(c->grabber()->isRecording());
  expectState("Record", false, true, false, false);
  const std::string status = c->mainWindow()->statusLine->text().toStdString();
  EXPECT_NE(status.find("stopped"), std::string::npos) << status;
  EXPECT_NE(status.find("no space left"), std::string::npos) << status;
}

// A session bus of the test's own: nothing on it and nothing it could start, until a test
// puts a file manager there.
class TestBus {
public:
  TestBus()
  {
    address = "unix:path=" + dir.file("bus");
    std::ofstream(dir.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address
        << "</listen><auth>EXTERNAL</auth>\n"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    pid = kvtest::spawnQuiet({"dbus-daemon", "--config-file=" + dir.file("bus.conf"), "--nofork"});
  }
  ~TestBus()
  {
    QDBusConnection::disconnectFromBus("kv-test-file-manager");
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Up once a client can connect.
  bool up()
  {
    return pid > 0 && kvtest::spinUntil([&] { return fs::exists(dir.file("bus")); }, 5000) &&
           connection().isConnected();
  }
  QDBusConnection connection()
  {
    return QDBusConnection::connectToBus(QString::fromStdString(address), "kv-test-file-manager");
  }
  kvtest::TempDir dir;
  std::string address;
  pid_t pid = -1;
};

// org.freedesktop.FileManager1 as a file manager offers it: what ShowItems was given.
class FakeFileManager : public QDBusVirtualObject {
public:
  QString introspect(const QString&) const override
  {
    return "<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
           "<arg type=\"as\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
           "</method></interface>";
  }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override
  {
    if (m.interface() != "org.freedesktop.FileManager1" || m.member() != "ShowItems")
      return false;
    shown.push_back(m.arguments().value(0).toStringList());
    bus.send(refuses ? m.createErrorReply(QDBusError::AccessDenied, "not now") : m.createReply());
    return true;
  }
  std::vector<QStringList> shown;
  bool refuses = false;
};

// A stand-in for xdg-open: writes what it was asked to open into `log`, exits with `code`.
std::string fakeOpener(const kvtest::TempDir& dir, const std::string& log, int code)
{
  const std::string script = dir.file("opener-" + std::to_string(code));
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << log << "'\nexit " << code << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::string contentsOf(const std::string& file)
{
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The take's two buttons reach the desktop with its path: Open the opener, Show in Folder
// the file manager on the bus, else (none there, one that refuses, no bus) the opener with
// the folder. The name, markup and URI characters and all, is shown as it is.
TEST_F(RecordingControl, OpenAndShowInFolderReachTheDesktopWithTheTakesPath)
{
  TestBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  kvtest::TempDir tools;
  const std::string log = tools.file("opened");
  appkit::setFileOpener(fakeOpener(tools, log, 0));
  appkit::setFileManagerBus(bus.address);
  launch();
  const std::string path = (desktop() / "<b>x #1 50%.mov").string();
  c->browseCaptureFilePanelDidEnd(1, path);
  take();
  ASSERT_TRUE(fs::exists(path));
  auto* w = c->mainWindow();
  QLabel* line = w->statusLine;
  // The name as it is, then the take's length (a moment, which a loaded machine can make a
  // second) and its size.
  const std::string text = line->text().toStdString();
  const std::string head = "Saved “<b>x #1 50%.mov” · ";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_TRUE(std::regex_search(text.substr(head.size()), std::regex("^0:0[0-9] · [0-9]"))) << text;
  EXPECT_EQ(line->textFormat(), Qt::PlainText);

  w->openTakeButton->click();
  ASSERT_TRUE(kvtest::spinUntil([&] { return contentsOf(log) == path; }, 5000)) << contentsOf(log);
  fs::remove(log);

  FakeFileManager fm;
  QDBusConnection service = bus.connection();
  ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/FileManager1", &fm));
  ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));
  w->showTakeInFolderButton->click();
  ASSERT_TRUE(kvtest::spinUntil([&] { return !fm.shown.empty(); }, 5000));
  ASSERT_EQ(fm.shown.size(), 1u);
  ASSERT_EQ(fm.shown[0].size(), 1);
  const QString uri = fm.shown[0][0];
  EXPECT_EQ(QUrl(uri).toLocalFile().toStdString(), path) << uri.toStdString();
  for (QChar raw : QString(" #<>"))
    EXPECT_FALSE(uri.contains(raw)) << uri.toStdString();
  EXPECT_TRUE(uri.contains("%25")) << uri.toStdString();
  EXPECT_TRUE(uri.startsWith("file:///")) << uri.toStdString();

  struct Case {
    const char* what;
    bool fileManager;
    bool refuses;
    std::string bus;
  };
  const Case cases[] = {
      {"a file manager", true, false, bus.address},
      {"a file manager that refuses", true, true, bus.address},
      {"none on the bus", false, false, bus.address},
      {"no bus", false, false, "unix:path=" + tools.file("no-bus")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fm.shown.clear();
    fm.refuses = k.refuses;
    fs::remove(log);
    if (!k.fileManager)
      service.unregisterService("org.freedesktop.FileManager1");
    appkit::setFileManagerBus(k.bus);
    int done = -1;
    appkit::showInFileManager(c->savedTake()->path, [&](bool shown) { done = shown; });
    ASSERT_TRUE(kvtest::spinUntil([&] { return done >= 0; }, 15000));
    EXPECT_EQ(done, 1);
    EXPECT_EQ(fm.shown.size(), k.fileManager ? 1u : 0u);
    if (k.fileManager && !k.refuses) {
      EXPECT_FALSE(fs::exists(log)) << "the folder opened as well: " << contentsOf(log);
    } else {
      EXPECT_EQ(contentsOf(log), desktop().string());
    }
  }
  EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory()[0].message;

  // Nothing that can play it: the user is told, with where the take is.
  appkit::setFileOpener(fakeOpener(tools, log, 3));
  w->openTakeButton->click();
  ASSERT_TRUE(kvtest::spinUntil([] { return !appkit::alertHistory().empty(); }, 5000));
  const std::string& m = appkit::alertHistory()[0].message;
  EXPECT_NE(m.find("could not be opened"), std::string::npos) << m;
  EXPECT_NE(m.find(path), std::string::npos) << m;

  service.unregisterObject("/org/freedesktop/FileManager1");
  appkit::setFileManagerBus({});
  appkit::setFileOpener("xdg-open");
}

// The saved take's words: its name as on disk, its length as players round it, its size,
// and the losses only where there were any.
TEST(StatusLine, SavedTakeText)
{
  struct Length {
    int64_t ns;
    const char* says;
  };
  for (Length k : {Length{0, "0:00"}, Length{499'000'000, "0:00"}, Length{500'000'000, "0:01"},
                   Length{59'600'000'000, "1:00"}, Length{83'400'000'000, "1:23"},
                   Length{3599'400'000'000, "59:59"}, Length{3600'000'000'000, "1:00:00"},
                   Length{3723'000'000'000, "1:02:03"}, Length{36000'000'000'000, "10:00:00"}})
    EXPECT_EQ(KVController::takeLengthText(k.ns), k.says) << k.ns;

  struct Take {
    KVController::SavedTake take;
    const char* says;
  };
  const Take takes[] = {
      {{"/u/Desktop/KV capture 3.mov", 83'000'000'000, 12'400'000, 0, 0, 0},
       "Saved “KV capture 3.mov” · 1:23 · 12.4 MB"},
      {{"/u/Desktop/Long.mov", 7384'000'000'000, 2'345'678'901, 0, 0, 0},
       "Saved “Long.mov” · 2:03:04 · 2.3 GB"},
      {{"/u/a.b/Short", 1'200'000'000, 456'789, 0, 0, 0}, "Saved “Short” · 0:01 · 456.8 KB"},
      {{"/u/Lossy.mov", 61'000'000'000, 50'000'000, 2, 0, 1},
       "Saved “Lossy.mov” · 1:01 · 50.0 MB · dropped frames: 2 · audio gaps: 0 · monitor underruns: 1"},
      {{"/u/Gaps.mov", 61'000'000'000, 50'000'000, 0, 3, 0},
       "Saved “Gaps.mov” · 1:01 · 50.0 MB · dropped frames: 0 · audio gaps: 3 · monitor underruns: 0"},
  };
  for (const Take& k : takes)
    EXPECT_EQ(KVController::savedTakeText(k.take), k.says);
}

// The status line's words for its figures: warnings below 1 GiB free and at five minutes
// left at the current rate.
TEST(StatusLine, FiguresAndWarnings)
{
  // The threshold is binary but the text uses decimal units: 50 GiB is 53,687,091,200 bytes and
  // reads 53.7 GB. The five-minute case has 3 GiB free, well above the 1 GiB limit, and a rate
  // that fills it in 280 s, so only the time left can cause its warning. A rate of 0 gives no time
  // estimate, and free space of -1 gives no warning.
  struct Case {
    const char* what;
    int64_t freeBytes;
    double bytesPerSecond;
    bool warning;
    const char* says;
  } cases[] = {
      {"plenty", int64_t(50) << 30, 1e6, false, "53.7 GB free"},
      {"under 1 GiB", int64_t(900) << 20, 1e3, true, "less than 1 GB left"},
      {"five minutes at this rate", int64_t(3) << 30, 3.0 * double(int64_t(1) << 30) / 280, true,
       "about 5 minutes of recording left"},
      {"rate not known yet", int64_t(3) << 30, 0, false, "3.2 GB free"},
      {"free space unknown", -1, 1e6, false, "audio gaps: 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    KVController::StatusFigures f;
    f.recording = true;
    f.elapsedNs = 3723'000'000'000; // 1:02:03
    f.fileBytes = 12'345'678;
    f.freeBytes = k.freeBytes;
    f.bytesPerSecond = k.bytesPerSecond;
    f.droppedVideoFrames = 7;
    f.audioGaps = 2;
    f.previewUnderruns = 3;
    const auto line = KVController::statusLineFor(f);
    EXPECT_EQ(line.warning, k.warning) << line.text;
    EXPECT_NE(line.text.find(k.says), std::string::npos) << line.text;
    // rfind with position 0 can match only at the start, so this checks the prefix. 12,345,678
    // bytes read as 12.3 MB.
    EXPECT_EQ(line.text.rfind("Recording 1:02:03 · 12.3 MB", 0), 0u) << line.text;
    EXPECT_NE(line.text.find("dropped frames: 7"), std::string::npos) << line.text;
    EXPECT_NE(line.text.find("monitor underruns: 3"), std::string::npos) << line.text;
  }
  // With default figures there is nothing to report, and the line is empty.
  EXPECT_TRUE(KVController::statusLineFor({}).text.empty());
}

} // namespace
