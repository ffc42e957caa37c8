// The controller's recording control and take naming, on a real folder.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AppKit/Alerts.h"
#include "AppKit/FileAttributes.h"
#include "KVController.h"
#include "Base/FaultSwitch.h"
#include "TestChannels.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(TakeNaming, SeparateAddendumExamples)
{
  struct Case { const char* path; const char* base; int32_t number; };
  for (Case c : {Case{"/a/Take 12.mov", "/a/Take", 12}, Case{"/a/Take 7.mov", "/a/Take", 7},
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
  void TearDown() override
  {
    home.leave();
  }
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
  struct Case { std::string path; const char* error; };
  for (const Case& k : {Case{(desktop() / "missing" / "Take.mov").string(), "(Error -43)"},
                        Case{(desktop() / "Folder.mov").string(), "(Error -48)"}}) {
    appkit::clearAlertHistory();
    c->browseCaptureFilePanelDidEnd(1, k.path);
    c->recordPause();
    ASSERT_EQ(appkit::alertHistory().size(), 1u) << k.path;
    const auto& alert = appkit::alertHistory().front();
    EXPECT_EQ(alert.title, "Kestrova");
    EXPECT_NE(alert.message.find("\"" + k.path + "\""), std::string::npos) << alert.message;
    EXPECT_NE(alert.message.find(k.error), std::string::npos) << alert.message;
    expectState("Record", false, true, false, false);
    EXPECT_TRUE(c->grabber()->isPreviewing());
    EXPECT_EQ(field(), k.path); // the name does not move on: nothing was recorded
  }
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
  EXPECT_NE(alert.message.find("The disk is full."), std::string::npos) << alert.message;
  EXPECT_NE(alert.message.find("(Error -34)"), std::string::npos) << alert.message;
  expectState("Record", false, true, false, false);
  EXPECT_TRUE(c->grabber()->isPreviewing());
  EXPECT_TRUE(fs::exists(path)); // what was written is kept
  EXPECT_EQ(field(), (desktop() / "KV capture 1.mov").string());
}

} // namespace
