// The controller recording real tracks on the synthetic devices: the lowered video preview
// during a take and its reset at the stop, and the alert naming a device that went away
// mid-take.
#include <QComboBox>
#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <unistd.h>

#include "AppKit/Alerts.h"
#include "KVController.h"
#include "LiveTakeSupport.h"
#include "CameraNode.h"
#include "MovieProbe.h"
#include "TestSupport.h"

#include <QLabel>

namespace fs = std::filesystem;

namespace {

constexpr OSType AUDR_CLASS = fourcc("audr");

class ControllerLive : public ::testing::Test {
protected:
  void SetUp() override
  {
    kvfault::clear();
    appkit::clearAlertHistory();
    kvdev::setSyntheticCameraPresent(true);
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:1");
    device = std::dynamic_pointer_cast<kvdev::SyntheticAudioDevice>(
        kvdev::AudioDeviceRegistry::instance().open("synthetic:0"));
    ASSERT_TRUE(device);
    device->setPresent(true);
    home.enter();
    fs::create_directories(home.path() / "Desktop");

    c = std::make_unique<KVController>();
    c->applicationDidFinishLaunching();
    c->grabber()->stop();
    video = SGChan::create<SGVideo>(c->grabber());
    ASSERT_TRUE(video);
    video->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
    c->makePreviewWindowForSGVideo(video.get());
    audio = SGChan::create<SGAudio>(c->grabber());
    ASSERT_TRUE(audio);
    audio->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
    c->reloadTable();
    c->recordPauseButton()->setEnabled(true);
    ASSERT_EQ(c->grabber()->preview(), 0);
  }
  void TearDown() override
  {
    video.reset();
    audio.reset();
    c.reset();
    if (device)
      device->setPresent(true);
    kvdev::setSyntheticCameraPresent(true);
    kvdev::setSyntheticCameraDelivers(true);
    setAudioChannelDefaultDevices("", "");
    home.leave();
  }
  std::string field() const { return c->captureToField()->text().toStdString(); }
  // The tracks table's summary of a row (the video track's first).
  std::string rowText(int row) const
  {
    QTableWidgetItem* item = c->tableView()->item(row, 1);
    return item ? item->text().toStdString() : std::string();
  }
  // Waits (up to 3 s) until the video track shows a frame again: the preview is back.
  bool previewShowsAgain()
  {
    const uint32_t before = video->frameCount();
    return kvtest::spinUntil([&] { return video->frameCount() != before; }, 3000);
  }
  // The grabber stopped and the video track moved to the PipeWire camera `uid`, once the
  // test server lists it with its formats.
  void usePipeWireCamera(const std::string& uid)
  {
    ASSERT_TRUE(kvtest::spinUntil(
        [&] {
          for (const auto& d : kvdev::VideoDeviceRegistry::instance().devices())
            if (d.uid == uid)
              return d.alive && !d.formats.empty();
          return false;
        },
        15000))
        << uid;
    c->grabber()->stop();
    ASSERT_EQ(SGSetChannelDeviceByUID(video->chanComponent(), uid), 0);
    c->reloadTable();
  }
  // Frames the video track showed during `ms` of running.
  uint32_t framesShownIn(int ms)
  {
    const uint32_t before = video->frameCount();
    kvtest::spinFor(ms);
    return video->frameCount() - before;
  }

  kvtest::TestHome home;
  std::shared_ptr<kvdev::SyntheticAudioDevice> device;
  std::unique_ptr<KVController> c;
  std::shared_ptr<SGVideo> video;
  std::shared_ptr<SGAudio> audio;
};

TEST_F(ControllerLive, LowerPreviewWhileRecordingAndNormalAfterEveryStop)
{
  // The second pop-up item: 5 frames a second at low quality during the take.
  c->previewQualityPopUp()->setCurrentIndex(1);
  kvtest::spinFor(200);
  const uint32_t previewing = framesShownIn(1000);
  EXPECT_GE(previewing, 15u);
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  EXPECT_FLOAT_EQ(video->desiredPreviewFrameRate(), 5.0f);
  EXPECT_EQ(video->previewQuality(), 256u);
  kvtest::spinFor(300);
  const uint32_t recording = framesShownIn(1500);
  EXPECT_GE(recording, 4u);
  EXPECT_LE(recording, 11u) << "the preview is held to about 5 frames a second";
  const std::string first = field();
  c->stop();
  EXPECT_FLOAT_EQ(video->desiredPreviewFrameRate(), 0.0f);
  EXPECT_EQ(video->previewQuality(), 512u);
  // Timed from the preview's first frame after the stop (a loaded machine restarts it late).
  ASSERT_TRUE(previewShowsAgain());
  EXPECT_GE(framesShownIn(1000), 15u) << "back to the device's rate";
  EXPECT_TRUE(fs::exists(first));
  EXPECT_NE(field(), first);

  // With the first item the take previews as the stop before it left the track: device
  // rate, normal quality, whatever the Video menu chose; and so after the stop.
  c->previewQualityPopUp()->setCurrentIndex(0);
  QAction* high = nullptr;
  for (QAction* a : c->previewQualityItems())
    if (a->text() == "High Preview Quality")
      high = a;
  ASSERT_TRUE(high);
  c->setVideoPreviewQuality(high);
  video->setDesiredPreviewFrameRate(15.0f);
  EXPECT_EQ(video->previewQuality(), 768u);
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  EXPECT_FLOAT_EQ(video->desiredPreviewFrameRate(), 0.0f);
  EXPECT_EQ(video->previewQuality(), 512u);
  kvtest::spinFor(300);
  c->stop();
  EXPECT_FLOAT_EQ(video->desiredPreviewFrameRate(), 0.0f);
  EXPECT_EQ(video->previewQuality(), 512u);
  kvtest::spinFor(100);
  EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory()[0].message;
}

// A device that goes away mid-take: the take goes on to the user's stop, the file holds
// every track, and the alert that follows names the device and what its track holds.
TEST_F(ControllerLive, DeviceLostMidTakeIsNamedWhenTheTakeEnds)
{
  struct Case {
    const char* what;
    std::function<void(bool)> present;
    const char* name;
    const char* holds;
  };
  const Case cases[] = {
      {"interface", [this](bool p) { device->setPresent(p); }, "Kestrova Test Signal", "silence"},
      {"camera", [](bool p) { kvdev::setSyntheticCameraPresent(p); }, kvdev::kSyntheticCameraName,
       "its last picture"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    appkit::clearAlertHistory();
    const std::string path = field();
    c->recordPause();
    ASSERT_TRUE(c->grabber()->isRecording());
    kvtest::spinFor(800);
    const int row = k.name == std::string(kvdev::kSyntheticCameraName) ? 0 : 1;
    EXPECT_EQ(rowText(row).find("(gone)"), std::string::npos) << rowText(row);
    k.present(false);
    const auto lost = std::chrono::steady_clock::now();
    // The track's row says the device is gone while the take goes on (1.2 s of it).
    EXPECT_TRUE(
        kvtest::spinUntil([&] { return rowText(row).find("(gone)") != std::string::npos; }, 1100))
        << rowText(row);
    kvtest::spinFor(1200 - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - lost)
                                   .count()));
    EXPECT_TRUE(c->grabber()->isRecording()) << "the take goes on";
    EXPECT_TRUE(appkit::alertHistory().empty()) << "nothing is said before the take ends";
    c->stop();
    ASSERT_TRUE(kvtest::spinUntil([] { return !appkit::alertHistory().empty(); }, 2000));
    ASSERT_EQ(appkit::alertHistory().size(), 1u);
    const auto& alert = appkit::alertHistory()[0];
    EXPECT_EQ(alert.title, "Kestrova");
    EXPECT_NE(alert.message.find(std::string("\"") + k.name + "\""), std::string::npos)
        << alert.message;
    EXPECT_NE(alert.message.find(k.holds), std::string::npos) << alert.message;
    EXPECT_NE(alert.message.find(path), std::string::npos) << alert.message;

    const auto m = kvtest::probeMovie(path, false);
    ASSERT_TRUE(m.opened) << m.error;
    ASSERT_EQ(m.count(AVMEDIA_TYPE_VIDEO), 1);
    ASSERT_EQ(m.count(AVMEDIA_TYPE_AUDIO), 1);
    // Every track as long as the take: 2 s of waits, or longer when a loaded machine
    // stretched them, as the grabber timed it.
    const double recorded = double(c->grabber()->lastTakeStatistics().elapsedNs) / 1e9;
    EXPECT_GE(recorded, 1.95);
    for (const auto& t : m.tracks)
      EXPECT_NEAR(t.duration(), recorded, 0.15) << "track type " << t.type;

    // Back again: the row says so, and the next take has nothing to report.
    k.present(true);
    EXPECT_TRUE(
        kvtest::spinUntil([&] { return rowText(row).find("(gone)") == std::string::npos; }, 2000))
        << rowText(row);
    kvtest::spinFor(300);
    appkit::clearAlertHistory();
    c->recordPause();
    kvtest::spinFor(500);
    c->stop();
    kvtest::spinFor(100);
    EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory()[0].message;
  }
}

// A device gone before the takes (found by the user simulator: the interface unplugged,
// Record, Stop, Record, Stop): the first take tells it, naming the device; the next, with
// the device still gone, tells nothing more; back and lost again mid-take, it is told again.
TEST_F(ControllerLive, ADeviceGoneBeforeTwoTakesIsToldOnce)
{
  device->setPresent(false);
  ASSERT_TRUE(
      kvtest::spinUntil([&] { return rowText(1).find("(gone)") != std::string::npos; }, 2000));
  auto take = [&] {
    c->recordPause();
    EXPECT_TRUE(c->grabber()->isRecording());
    kvtest::spinFor(300);
    c->stop();
    kvtest::spinTimerTicks(10);
  };
  take();
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_NE(appkit::alertHistory()[0].message.find("\"Kestrova Test Signal\""), std::string::npos)
      << appkit::alertHistory()[0].message;
  take();
  EXPECT_EQ(appkit::alertHistory().size(), 1u) << appkit::alertHistory().back().message;

  device->setPresent(true);
  ASSERT_TRUE(
      kvtest::spinUntil([&] { return rowText(1).find("(gone)") == std::string::npos; }, 2000));
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  kvtest::spinFor(400);
  device->setPresent(false);
  kvtest::spinFor(400);
  c->stop();
  EXPECT_TRUE(kvtest::spinUntil([] { return appkit::alertHistory().size() == 2; }, 2000));
  EXPECT_EQ(appkit::alertHistory().size(), 2u);
}

// A camera gone before the take began (found by the user simulator): the take still holds
// its video track, which both readers see, and the user is told the camera was missing.
TEST_F(ControllerLive, ACameraGoneBeforeTheTakeStillLeavesAVideoTrackBothReadersSee)
{
  const std::string path = field();
  kvdev::setSyntheticCameraPresent(false);
  ASSERT_TRUE(
      kvtest::spinUntil([&] { return rowText(0).find("(gone)") != std::string::npos; }, 2000));
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  kvtest::spinFor(1000);
  c->stop();
  EXPECT_TRUE(kvtest::spinUntil([] { return !appkit::alertHistory().empty(); }, 2000));
  if (!appkit::alertHistory().empty()) {
    EXPECT_NE(appkit::alertHistory()[0].message.find(std::string("\"") +
                                                     kvdev::kSyntheticCameraName + "\""),
              std::string::npos)
        << appkit::alertHistory()[0].message;
  }
  const auto m = kvtest::probeMovie(path, false);
  ASSERT_TRUE(m.opened) << m.error;
  EXPECT_EQ(m.count(AVMEDIA_TYPE_VIDEO), 1);
  EXPECT_EQ(m.count(AVMEDIA_TYPE_AUDIO), 1);
}

// A track whose strips are all off records nothing in a take; its device gone and back
// mid-take restarts its preview (found by the user simulator under AddressSanitizer: the
// restart's stop drained through idle, which restarted it again, until the stack ran out).
TEST_F(ControllerLive, ATrackRecordingNoChannelSurvivesItsDeviceGoingAndComingBackMidTake)
{
  c->grabber()->stop();
  ASSERT_EQ(audio->setProperty(AUDR_CLASS, fourcc("cmap"), 0, nullptr), 0);
  ASSERT_EQ(c->grabber()->preview(), 0);
  const std::string path = field();
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  kvtest::spinFor(300);
  device->setPresent(false);
  ASSERT_TRUE(
      kvtest::spinUntil([&] { return rowText(1).find("(gone)") != std::string::npos; }, 2000));
  device->setPresent(true);
  ASSERT_TRUE(
      kvtest::spinUntil([&] { return rowText(1).find("(gone)") == std::string::npos; }, 2000));
  kvtest::spinTimerTicks(20);
  EXPECT_TRUE(c->grabber()->isRecording());
  c->stop();
  const auto m = kvtest::probeMovie(path, false);
  ASSERT_TRUE(m.opened) << m.error;
  EXPECT_EQ(m.count(AVMEDIA_TYPE_VIDEO), 1);
}

// A camera unplugged just before Stop (found by the user simulator: Record, camera gone,
// Stop, Record, Stop): the take it went away in tells it, the next one does not.
TEST_F(ControllerLive, ACameraGoneJustBeforeStopIsToldAfterThatTake)
{
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  kvtest::spinFor(300);
  kvdev::setSyntheticCameraPresent(false);
  c->stop();
  ASSERT_TRUE(kvtest::spinUntil([] { return !appkit::alertHistory().empty(); }, 2000));
  EXPECT_NE(appkit::alertHistory()[0].message.find(std::string("\"") + kvdev::kSyntheticCameraName +
                                                   "\""),
            std::string::npos)
      << appkit::alertHistory()[0].message;
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  kvtest::spinFor(300);
  c->stop();
  kvtest::spinTimerTicks(10);
  EXPECT_EQ(appkit::alertHistory().size(), 1u) << appkit::alertHistory().back().message;
}

// A take paused at once and stopped (found by the user simulator): no picture reached the
// video track, which still holds one both readers see.
TEST_F(ControllerLive, ATakePausedAtOnceStillHoldsAVideoTrackBothReadersSee)
{
  const std::string path = field();
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  c->recordPause();
  ASSERT_TRUE(c->isPaused());
  kvtest::spinFor(300);
  c->stop();
  const auto m = kvtest::probeMovie(path, false);
  ASSERT_TRUE(m.opened) << m.error;
  EXPECT_EQ(m.count(AVMEDIA_TYPE_VIDEO), 1);
  EXPECT_EQ(m.count(AVMEDIA_TYPE_AUDIO), 1);
  EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory()[0].message;
}

// A take onto a disk already full (found by the user simulator: a second take into the
// disk the first one filled): the user is told, the preview goes on, and no file is left
// that no player can open.
TEST_F(ControllerLive, ATakeOntoAFullDiskLeavesNoUnplayableFile)
{
  kvtest::SmallDisk disk(1u << 20);
  if (!disk.mounted()) {
    if (kvtest::underCI())
      FAIL() << "no small disk (the mount needs root)";
    GTEST_SKIP() << "no small disk (the mount needs root)";
  }
  {
    std::ofstream fill(disk.path() / "filler", std::ios::binary);
    const std::vector<char> block(64 * 1024, 'x');
    while (fill.write(block.data(), std::streamsize(block.size())))
      fill.flush();
  }
  const fs::path take = disk.path() / "Full.mov";
  c->browseCaptureFilePanelDidEnd(1, take.string());
  c->recordPause();
  ASSERT_TRUE(kvtest::spinUntil([&] { return !c->grabber()->isRecording(); }, 10000));
  ASSERT_TRUE(kvtest::spinUntil([] { return !appkit::alertHistory().empty(); }, 3000));
  EXPECT_NE(appkit::alertHistory()[0].message.find("no space left"), std::string::npos)
      << appkit::alertHistory()[0].message;
  EXPECT_NE(appkit::alertHistory()[0].message.find("Nothing of it could be kept."),
            std::string::npos)
      << appkit::alertHistory()[0].message;
  EXPECT_FALSE(fs::exists(take)) << fs::file_size(take) << " bytes left behind";
  EXPECT_TRUE(kvtest::spinUntil([&] { return c->grabber()->isPreviewing(); }, 3000));
  EXPECT_TRUE(previewShowsAgain());
}

// The status line's figures against the take itself: its elapsed time is the movie's
// length, its size what the file came to (at most), and the synthetic devices lose
// nothing.
TEST_F(ControllerLive, StatusLineFiguresMatchTheTake)
{
  const std::string path = field();
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  const auto before = SGGetVideoChannelCounters(video->chanComponent());
  ASSERT_TRUE(
      kvtest::spinUntil([&] { return c->grabber()->recordStatistics().elapsedNs > 2'000'000'000; },
                        5000));
  c->updateStatusLine();
  const auto f = c->statusFigures();
  const auto after = SGGetVideoChannelCounters(video->chanComponent());
  const std::string line = c->mainWindow()->statusLine->text().toStdString();
  c->stop();
  ASSERT_TRUE(f.recording);
  EXPECT_NE(line.find("Recording 0:00:02"), std::string::npos) << line;
  EXPECT_GT(f.fileBytes, 0);
  EXPECT_LE(f.fileBytes, int64_t(fs::file_size(path)));
  EXPECT_GT(f.freeBytes, 0);
  EXPECT_GT(f.bytesPerSecond, 0);
  // Frames lost by the take: none. The preview's queue may drop some on a loaded machine;
  // those never were the take's.
  EXPECT_EQ(f.droppedVideoFrames, 0u)
      << "the preview dropped " << after.droppedOldest - before.droppedOldest;
  EXPECT_EQ(f.audioGaps, 0u);
  const auto movie = kvtest::probeMovie(path, false);
  ASSERT_TRUE(movie.opened) << movie.error;
  ASSERT_TRUE(movie.video());
  // The movie runs on to the stop, a moment after the figures were read.
  EXPECT_GE(movie.video()->duration() + 0.05, double(f.elapsedNs) / 1e9);
  EXPECT_LE(movie.video()->duration(), double(f.elapsedNs) / 1e9 + 0.5);
  // Between takes the line says where the take went, and no longer how it is going.
  c->updateStatusLine();
  const std::string saved = c->mainWindow()->statusLine->text().toStdString();
  EXPECT_EQ(saved.rfind("Saved “" + fs::path(path).filename().string() + "”", 0), 0u) << saved;
  EXPECT_EQ(saved.find("Recording"), std::string::npos) << saved;
}

// After a take the line keeps its file's name as on disk, its length (pauses left out)
// and its size, with Open and Show in Folder, until the next take starts.
TEST_F(ControllerLive, AfterATakeTheLineSaysWhereItWentUntilTheNextTakeStarts)
{
  auto* w = c->mainWindow();
  w->show();
  EXPECT_FALSE(w->openTakeButton->isVisible());
  EXPECT_FALSE(w->showTakeInFolderButton->isVisible());
  auto elapsed = [&] { return c->grabber()->recordStatistics().elapsedNs; };
  std::string previous;
  for (int take = 0; take < 2; ++take) {
    SCOPED_TRACE(take);
    const std::string path = field();
    c->recordPause();
    ASSERT_TRUE(c->grabber()->isRecording());
    // The last take's line is gone as soon as this one starts.
    const std::string during = w->statusLine->text().toStdString();
    EXPECT_EQ(during.rfind("Recording", 0), 0u) << during;
    EXPECT_FALSE(w->openTakeButton->isVisible());
    EXPECT_FALSE(w->showTakeInFolderButton->isVisible());
    EXPECT_FALSE(c->savedTake());
    ASSERT_TRUE(kvtest::spinUntil([&] { return elapsed() > 1'200'000'000; }, 5000));
    // Two seconds paused: not part of the take's length.
    c->recordPause();
    ASSERT_TRUE(c->isPaused());
    const auto pausedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(kvtest::spinUntil(
        [&] { return std::chrono::steady_clock::now() - pausedAt > std::chrono::seconds(2); },
        5000));
    c->recordPause();
    ASSERT_TRUE(kvtest::spinUntil([&] { return elapsed() > 2'300'000'000; }, 5000));
    c->stop();
    ASSERT_FALSE(c->grabber()->isRecording());
    ASSERT_TRUE(fs::exists(path));
    const std::string line = w->statusLine->text().toStdString();
    const std::string start = "Saved “" + fs::path(path).filename().string() + "” · ";
    ASSERT_EQ(line.rfind(start, 0), 0u) << line;
    // "m:ss · size": the length against the movie as the readers give it.
    std::smatch m;
    const std::string rest = line.substr(start.size());
    ASSERT_TRUE(
        std::regex_search(rest, m, std::regex(R"(^(\d+):(\d\d) · ([0-9]+\.[0-9]) (KB|MB)$)")))
        << line;
    const int minutes = std::stoi(m[1]), seconds = std::stoi(m[2]);
    const double amount = std::stod(m[3]);
    const std::string unit = m[4];
    const auto movie = kvtest::probeMovie(path, false);
    ASSERT_TRUE(movie.opened) << movie.error;
    double length = 0;
    for (const auto& t : movie.tracks)
      length = std::max(length, t.duration());
    EXPECT_NEAR(minutes * 60 + seconds, length, 0.75) << line;
    const double bytes = double(fs::file_size(path));
    const double expected = bytes >= 1e6 ? bytes / 1e6 : bytes / 1e3;
    EXPECT_EQ(unit, bytes >= 1e6 ? "MB" : "KB") << line;
    EXPECT_NEAR(amount, expected, 0.051) << line;
    // The synthetic devices lose nothing: no losses to show.
    EXPECT_EQ(line.find("audio gaps"), std::string::npos) << line;
    EXPECT_TRUE(w->openTakeButton->isVisible());
    EXPECT_TRUE(w->showTakeInFolderButton->isVisible());
    // The line stays, timer after timer, while the preview runs on.
    ASSERT_TRUE(c->grabber()->isPreviewing());
    c->updateStatusLine();
    EXPECT_EQ(w->statusLine->text().toStdString(), line);
    EXPECT_NE(line, previous);
    previous = line;
  }
  EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory()[0].message;
}

// The monitor outputs' underruns of the take reach the status line; two tracks heard on
// one output report its count once.
TEST_F(ControllerLive, MonitorUnderrunsReachTheStatusLineOncePerOutput)
{
  c->grabber()->stop();
  auto second = SGChan::create<SGAudio>(c->grabber());
  ASSERT_TRUE(second);
  second->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
  c->reloadTable();
  ASSERT_EQ(c->grabber()->preview(), 0);
  auto output = std::dynamic_pointer_cast<kvdev::SyntheticAudioDevice>(
      kvdev::AudioDeviceRegistry::instance().open("synthetic:1"));
  ASSERT_TRUE(output);
  output->countPreviewUnderruns(5); // before the take: not this take's
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  output->countPreviewUnderruns(3);
  c->updateStatusLine();
  const auto f = c->statusFigures();
  const std::string line = c->mainWindow()->statusLine->text().toStdString();
  c->stop();
  second.reset();
  EXPECT_EQ(f.previewUnderruns, 3u);
  EXPECT_NE(line.find("monitor underruns: 3"), std::string::npos) << line;
  // After the take its losses stay on the line beside where it went.
  const std::string saved = c->mainWindow()->statusLine->text().toStdString();
  EXPECT_EQ(saved.rfind("Saved “", 0), 0u) << saved;
  EXPECT_NE(saved.find("monitor underruns: 3"), std::string::npos) << saved;
  EXPECT_NE(saved.find("audio gaps: 0"), std::string::npos) << saved;
}

} // namespace

// A camera that stays connected but sends no pictures (a stalled producer): the status
// line names it while the take runs, and the alert after Stop names its track; a camera
// that sends again is not named on the next take.
TEST_F(ControllerLive, ACameraThatSendsNoPicturesIsNamed)
{
  struct Case {
    const char* what;
    int sendsForMs;       // pictures come for this long first
    const char* sentence; // what the alert says of the track
  } cases[] = {
      {"none at all", 0, "the take has no video"},
      {"stops mid-take", 1000, "its track holds the last picture from then on"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    appkit::clearAlertHistory();
    const std::string path = field();
    kvdev::setSyntheticCameraDelivers(k.sendsForMs > 0);
    c->recordPause();
    ASSERT_TRUE(c->grabber()->isRecording());
    if (k.sendsForMs > 0) {
      ASSERT_TRUE(kvtest::spinUntil(
          [&] { return c->grabber()->recordStatistics().elapsedNs > k.sendsForMs * 1'000'000LL; },
          5000));
      c->updateStatusLine();
      EXPECT_EQ(c->mainWindow()->statusLine->text().toStdString().find("no pictures"),
                std::string::npos);
      kvdev::setSyntheticCameraDelivers(false);
    }
    const std::string named =
        std::string("no pictures from \"") + kvdev::kSyntheticCameraName + "\"";
    EXPECT_TRUE(kvtest::spinUntil(
        [&] {
          c->updateStatusLine();
          return c->mainWindow()->statusLine->text().toStdString().find(named) != std::string::npos;
        },
        6000))
        << c->mainWindow()->statusLine->text().toStdString();
    EXPECT_TRUE(c->grabber()->isRecording()) << "the take goes on";
    c->stop();
    kvdev::setSyntheticCameraDelivers(true);
    ASSERT_TRUE(kvtest::spinUntil([] { return !appkit::alertHistory().empty(); }, 2000));
    ASSERT_EQ(appkit::alertHistory().size(), 1u);
    const std::string message = appkit::alertHistory()[0].message;
    EXPECT_NE(message.find(std::string("the video track of \"") + kvdev::kSyntheticCameraName +
                           "\" got no pictures"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(k.sentence), std::string::npos) << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
    // From when: the last picture, a moment before the camera stopped sending.
    std::smatch from;
    const bool timed = std::regex_search(message, from, std::regex(" from 0:(\\d\\d)\\.(\\d) on"));
    EXPECT_EQ(timed, k.sendsForMs > 0) << message;
    if (timed) {
      const double at = std::stoi(from[1]) + std::stoi(from[2]) / 10.0;
      EXPECT_GE(at, k.sendsForMs / 1000.0 - 0.2) << message;
      EXPECT_LE(at, k.sendsForMs / 1000.0 + 2.0) << message;
    }

    // Pictures again: the next take names nothing.
    ASSERT_TRUE(kvtest::spinUntil([&] { return framesShownIn(100) > 0; }, 3000));
    appkit::clearAlertHistory();
    c->recordPause();
    ASSERT_TRUE(kvtest::spinUntil(
        [&] { return c->grabber()->recordStatistics().elapsedNs > 2'500'000'000LL; }, 6000));
    c->updateStatusLine();
    EXPECT_EQ(c->mainWindow()->statusLine->text().toStdString().find("no pictures"),
              std::string::npos)
        << c->mainWindow()->statusLine->text().toStdString();
    c->stop();
    kvtest::spinFor(100);
    EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory()[0].message;
  }
}

// A PipeWire camera on the test server (the private PipeWire's gst camera node): the
// grabber stopped for longer than 3 s, as while an audio track's settings panel is open,
// then previewing again: the preview moves on, and the take after it holds the camera's
// pictures. The summary names the camera.
TEST_F(ControllerLive, APipeWireCameraPreviewsAndRecordsAfterTheGrabberStoodStill)
{
  REQUIRE_PIPEWIRE();
  const std::string name = "kv-live-camera-" + std::to_string(getpid());
  const std::string uid = "pipewire:" + name;
  kvtest::TestCameraNode node(name, kvtest::TestCameraNode::Yuy2, "LiveCamera", "ball");
  ASSERT_NO_FATAL_FAILURE(usePipeWireCamera(uid));
  EXPECT_NE(rowText(0).find("SGVideo: LiveCamera"), std::string::npos) << rowText(0);
  ASSERT_EQ(c->grabber()->preview(), 0);
  ASSERT_TRUE(kvtest::spinUntil([&] { return framesShownIn(100) > 0; }, 5000));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    c->grabber()->stop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    const uint32_t stopped = video->frameCount();
    kvtest::spinUntil([&] { return std::chrono::steady_clock::now() >= until; }, 5000);
    EXPECT_EQ(video->frameCount(), stopped) << "nothing is shown while the grabber stands";
    ASSERT_EQ(c->grabber()->preview(), 0);
    EXPECT_TRUE(kvtest::spinUntil([&] { return framesShownIn(100) > 0; }, 5000))
        << "the preview stays frozen";
  }
  appkit::clearAlertHistory();
  const std::string path = field();
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  ASSERT_TRUE(kvtest::spinUntil(
      [&] { return c->grabber()->recordStatistics().elapsedNs > 2'000'000'000LL; }, 6000));
  c->updateStatusLine();
  EXPECT_EQ(c->mainWindow()->statusLine->text().toStdString().find("no pictures"),
            std::string::npos)
      << c->mainWindow()->statusLine->text().toStdString();
  c->stop();
  kvtest::spinFor(100);
  EXPECT_TRUE(appkit::alertHistory().empty()) << appkit::alertHistory()[0].message;
  const auto m = kvtest::probeMovie(path, false);
  ASSERT_TRUE(m.opened) << m.error;
  ASSERT_TRUE(m.video());
  // 30 pictures a second for the 2 s of the take, give or take a loaded machine's losses.
  EXPECT_GT(m.video()->packets, 40) << "the take's video track";
}

// The same camera with the window stalled for 2 s mid-take: the picture goes on in the
// file through the stall.
TEST_F(ControllerLive, APipeWireCameraTakeRunsOnThroughAStalledWindow)
{
  REQUIRE_PIPEWIRE();
  const std::string name = "kv-stall-camera-" + std::to_string(getpid());
  const std::string uid = "pipewire:" + name;
  kvtest::TestCameraNode node(name, kvtest::TestCameraNode::Yuy2, "StallCamera", "ball");
  ASSERT_NO_FATAL_FAILURE(usePipeWireCamera(uid));
  const std::string path = field();
  c->recordPause();
  ASSERT_TRUE(c->grabber()->isRecording());
  ASSERT_TRUE(kvtest::spinUntil(
      [&] { return c->grabber()->recordStatistics().elapsedNs > 1'000'000'000LL; }, 6000));
  ASSERT_TRUE(kvtest::stallMainThread(2000));
  kvtest::spinFor(1000);
  EXPECT_EQ(c->grabber()->recordStatistics().droppedVideoFrames, 0u);
  c->stop();
  const auto m = kvtest::probeMovie(path, false);
  ASSERT_TRUE(m.opened) << m.error;
  ASSERT_TRUE(m.video());
  auto times = m.video()->packetTimes;
  std::sort(times.begin(), times.end());
  ASSERT_GT(times.size(), 2u);
  double widest = 0;
  for (size_t i = 1; i < times.size(); ++i)
    widest = std::max(widest, times[i] - times[i - 1]);
  // A lost stall leaves a hole of nearly 2 s; a loaded machine's node a tenth or two.
  EXPECT_LT(widest, 0.5) << "widest gap between pictures, seconds";
  EXPECT_GT(m.video()->packets, 60) << "the take's video track, about 4 s long";
}
