// The status line under the tracks: how the running take is going (elapsed time, file
// size, free space with its warnings, dropped frames, audio gaps, monitor underruns),
// twice a second; between takes, how the last one ended and where it went, with buttons
// to open it and to show it in its folder.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "AppKit/Alerts.h"
#include "AppKit/System.h"
#include "KVController.h"

namespace {

// Keeps measuring apart from wording. On each timer tick updateStatusLine() gathers figures from
// the grabber and the file system, statusLineFor() turns them into text, and showStatusLine() puts
// it in the window. Between takes, betweenTakesLine() joins mFaultLine and mSavedTake instead;
// setTakeEndedByFault() and keepSavedTake() fill these, and the first tick of the next take clears
// them. mRateSamples carries file sizes from tick to tick to give the writing rate.
constexpr int64_t kGiB = int64_t(1) << 30;
constexpr double kWarnSecondsLeft = 5 * 60;
constexpr int64_t kRateWindowNs = 10'000'000'000; // the rate is of the last ten seconds

// Drops the part of a second: 3,725.9 seconds give “1:02:05”. Hours are neither padded nor wrapped
// at 24.
std::string elapsedText(int64_t ns)
{
  const int64_t s = ns / 1'000'000'000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64 ":%02d:%02d", s / 3600, int(s / 60 % 60), int(s % 60));
  return buf;
}

// “/a/t.mov” gives “/a”, “/t.mov” gives “/” and a bare “t.mov” gives “.”, so the result can be
// handed to statvfs().
std::string folderOf(const std::string& path)
{
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string nameOf(const std::string& path)
{
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Starts with its own separator, as both callers append it to a text already begun.
std::string lossesText(uint64_t droppedVideoFrames, uint64_t audioGaps, uint64_t previewUnderruns)
{
  return " · dropped frames: " + std::to_string(droppedVideoFrames) +
         " · audio gaps: " + std::to_string(audioGaps) +
         " · monitor underruns: " + std::to_string(previewUnderruns);
}

} // namespace

// Units go by thousands, not 1024: 1,536,000 bytes give “1.5 MB”.
std::string KVController::byteCountText(int64_t bytes)
{
  char buf[32];
  const double b = double(bytes);
  if (bytes < 1000)
    std::snprintf(buf, sizeof buf, "%" PRId64 " bytes", bytes);
  else if (bytes < 1000 * 1000)
    std::snprintf(buf, sizeof buf, "%.1f KB", b / 1e3);
  else if (bytes < int64_t(1000) * 1000 * 1000)
    std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.1f GB", b / 1e9);
  return buf;
}

KVController::StatusLine KVController::statusLineFor(const StatusFigures& f)
{
  StatusLine line;
  if (!f.recording)
    return line;
  line.text = std::string(f.paused ? "Paused " : "Recording ") + elapsedText(f.elapsedNs) + " · " +
              byteCountText(f.fileBytes);
  // updateStatusLine() fills this in only when statvfs() succeeds. A negative value means unknown,
  // and leaves out the disk warnings below as well.
  if (f.freeBytes >= 0)
    line.text += " · " + byteCountText(f.freeBytes) + " free";
  line.text += lossesText(f.droppedVideoFrames, f.audioGaps, f.previewUnderruns);
  for (const std::string& camera : f.camerasWithoutPictures) {
    line.warning = true;
    line.text += " — no pictures from \"" + camera + "\"";
  }
  if (f.freeBytes >= 0) {
    // -1 stands for no known rate, which rules out the warning by time but not the one by size.
    const double secondsLeft = f.bytesPerSecond > 0 ? double(f.freeBytes) / f.bytesPerSecond : -1;
    if (secondsLeft >= 0 && secondsLeft <= kWarnSecondsLeft) {
      line.warning = true;
      // Adding 0.5 before the cut rounds to the nearest minute. With 6,000,000,000 bytes free at
      // 25,000,000 a second, 240 seconds are left and the text says 4.
      line.text += " — about " + std::to_string(int64_t(secondsLeft / 60 + 0.5)) +
                   " minutes of recording left on the disk at this rate";
    } else if (f.freeBytes < kGiB) {
      line.warning = true;
      line.text += " — less than 1 GB left on the disk";
    }
  }
  return line;
}

std::string KVController::takeLengthText(int64_t ns)
{
  // To the nearest second, as a player rounds a movie's length.
  const int64_t s = (std::max<int64_t>(0, ns) + 500'000'000) / 1'000'000'000;
  char buf[32];
  // The form is chosen after rounding: 3,599.6 seconds have become 3,600 and show as “1:00:00”,
  // while 59.5 show as “1:00”.
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02d:%02d", s / 3600, int(s / 60 % 60),
                  int(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%d:%02d", int(s / 60), int(s % 60));
  return buf;
}

std::string KVController::savedTakeText(const SavedTake& take)
{
  std::string text = "Saved “" + nameOf(take.path) + "” · " + takeLengthText(take.durationNs) +
                     " · " + byteCountText(take.fileBytes);
  // One count above zero brings in all three, zeros included; a take without losses shows none.
  if (take.droppedVideoFrames || take.audioGaps || take.previewUnderruns)
    text += lossesText(take.droppedVideoFrames, take.audioGaps, take.previewUnderruns);
  return text;
}

// Call it once the take has ended, with mGrabber set: the figures come from lastTakeStatistics(),
// while the size is read from the file itself.
void KVController::keepSavedTake(const std::string& path)
{
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Forgets the earlier take too, so the buttons cannot lead to a file other than the one just
    // asked about.
    mSavedTake.reset();
    return;
  }
  const SGRecordStatistics& last = mGrabber->lastTakeStatistics();
  SavedTake take;
  std::error_code ec;
  // An absolute path stays right if the working directory changes later; if it cannot be formed,
  // the path is kept as given.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  take.path = ec ? path : absolute.string();
  take.durationNs = last.elapsedNs;
  take.fileBytes = int64_t(st.st_size);
  take.droppedVideoFrames = last.droppedVideoFrames;
  take.audioGaps = last.audioGaps;
  take.previewUnderruns = last.previewUnderruns;
  mSavedTake = take;
}

void KVController::clearSavedTake()
{
  mSavedTake.reset();
  mFaultLine.clear();
}

// The fault comes first and the saved take after it. Only a fault makes the line a warning.
KVController::StatusLine KVController::betweenTakesLine() const
{
  StatusLine line{mFaultLine, !mFaultLine.empty()};
  if (mSavedTake)
    line.text += (line.text.empty() ? "" : " ") + savedTakeText(*mSavedTake);
  return line;
}

void KVController::openSavedTake()
{
  if (!mSavedTake)
    return;
  // Copied for the callback, so its message does not depend on mSavedTake, which a new take
  // clears.
  const std::string path = mSavedTake->path;
  appkit::openWithDefaultApplication(path, [path](bool opened) {
    if (!opened)
      appkit::runAlertPanel("Kestrova", "“" + nameOf(path) +
                                            "” could not be opened: there is no program to "
                                            "play movies, or the file is no longer at “" +
                                            path + "”.");
  });
}

void KVController::showSavedTakeInFolder()
{
  if (!mSavedTake)
    return;
  const std::string path = mSavedTake->path;
  appkit::showInFileManager(path, [path](bool shown) {
    if (!shown)
      appkit::runAlertPanel("Kestrova", "The folder of “" + nameOf(path) +
                                            "” could not be shown: there is no file manager. "
                                            "The take is at “" +
                                            path + "”.");
  });
}

// To be called once: a second call would connect the buttons again, and one click would then open
// the take twice.
void KVController::startStatusLine()
{
  connect(mMainWindow->openTakeButton, &QPushButton::clicked, this, [this] { openSavedTake(); });
  connect(mMainWindow->showTakeInFolderButton, &QPushButton::clicked, this,
          [this] { showSavedTakeInFolder(); });
  mStatusTimer = appkit::Timer::scheduled(0.5, true, appkit::kCommonRunLoopModes,
                                          [this](appkit::Timer&) { updateStatusLine(); });
}

void KVController::updateStatusLine()
{
  if (!mGrabber)
    return;
  const SGRecordStatistics st = mGrabber->recordStatistics();
  StatusFigures f;
  f.recording = st.recording;
  if (!st.recording) {
    // Samples of one take must not be measured against those of the next, whose time and size
    // start over.
    mRateSamples.clear();
    showStatusLine(betweenTakesLine());
    return;
  }
  clearSavedTake();
  f.paused = mIsPaused;
  f.elapsedNs = st.elapsedNs;
  f.fileBytes = st.fileBytes;
  f.droppedVideoFrames = st.droppedVideoFrames;
  f.audioGaps = st.audioGaps;
  f.previewUnderruns = st.previewUnderruns;
  f.camerasWithoutPictures = st.camerasWithoutPictures;
  struct statvfs vfs;
  // Asks about the folder of the file being recorded, so the space is that of the disk being
  // written to.
  const std::string folder = folderOf(mRecordingPath);
  if (::statvfs(folder.c_str(), &vfs) == 0)
    f.freeBytes = int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
  // The rate of the last few seconds: what the take writes now, not on average.
  mRateSamples.emplace_back(st.elapsedNs, st.fileBytes);
  // Two samples stay even when the older has left the window, so that there is a span to measure.
  // At two ticks a second the window holds about twenty.
  while (mRateSamples.size() > 2 && st.elapsedNs - mRateSamples.front().first > kRateWindowNs)
    mRateSamples.pop_front();
  const auto& [t0, b0] = mRateSamples.front();
  // On the first tick the front is the sample just added and the span is zero; waiting for a full
  // second avoids that division. 50,000,000 bytes in 2 seconds give 25,000,000 a second.
  if (st.elapsedNs - t0 >= 1'000'000'000)
    f.bytesPerSecond = double(st.fileBytes - b0) * 1e9 / double(st.elapsedNs - t0);
  mStatusFigures = f;
  showStatusLine(statusLineFor(f));
}

// Shown at once, then repeated by each tick until the next take. The grabber must have stopped
// recording by now, as a tick during a take clears mFaultLine.
void KVController::setTakeEndedByFault(OSStatus status, const std::string& path)
{
  mFaultLine = "The take “" + path + "” stopped: " + causeSentence(status, path);
  showStatusLine(betweenTakesLine());
}

void KVController::showStatusLine(const StatusLine& line)
{
  QLabel* label = mMainWindow->statusLine;
  label->setText(QString::fromStdString(line.text));
  label->setProperty("kvWarning", line.warning);
  // The empty style takes the warning look off again once the cause is gone.
  label->setStyleSheet(line.warning ? "color: #b00000; font-weight: bold;" : "");
  // Both buttons act on mSavedTake. Asking the grabber as well hides them during a take even if
  // the old one has not been cleared yet.
  const bool saved = mSavedTake && !(mGrabber && mGrabber->isRecording());
  mMainWindow->openTakeButton->setVisible(saved);
  mMainWindow->showTakeInFolderButton->setVisible(saved);
}
