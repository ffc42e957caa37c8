// Recording control and capture file naming.
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "AppKit/Alerts.h"
#include "AppKit/FileAttributes.h"
#include "KVController.h"
#include "Base/ErrorLog.h"
#include "Base/FileStatus.h"
#include "SGVideo.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRecordCaptureFlags = 0x201; // to disk, do not pre-allocate

// Anything at the name counts, a dangling link too: a new take is never put where a link
// points.
bool fileExists(const std::string& path)
{
  std::error_code ec;
  return !path.empty() &&
         fs::symlink_status(fs::path(path), ec).type() != fs::file_type::not_found && !ec;
}

// The path without the extension of its last component.
std::string withoutExtension(const std::string& path)
{
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return path;
  return path.substr(0, dot);
}

std::string lastComponent(const std::string& path)
{
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path)
{
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

// What ended or refused a take, for people: the real cause in a plain sentence.
std::string KVController::causeSentence(OSStatus status, const std::string& path)
{
  switch (status) {
  case deviceGone: return "A device of the setup stopped delivering.";
  case deviceBusy: return "A device of the setup is in use by another program.";
  case noDeviceForChannel: return "A device of the setup is not there.";
  case codecErr:
  case formatNotSupported: return "The movie could not be encoded in the chosen format.";
  case writerFailed: return "The movie writer failed.";
  default: return fileProblemSentence(status, path);
  }
}

namespace {

std::string errorSuffix(OSStatus status) { return " (Error " + std::to_string(long(status)) + ")"; }

} // namespace

// ---- naming ----

std::string KVController::takeName(const std::string& basePath, int32_t number)
{
  const std::string stem = withoutExtension(basePath);
  if (number <= 0)
    return stem + ".mov";
  return stem + " " + std::to_string(number) + ".mov";
}

std::pair<std::string, int32_t> KVController::splitAddendum(const std::string& path)
{
  const std::string stem = withoutExtension(path);
  const std::string name = lastComponent(stem);
  const size_t space = name.rfind(' ');
  if (space != std::string::npos) {
    const std::string digits = name.substr(space + 1);
    const bool plain = !digits.empty() && digits.size() <= 4 && digits[0] >= '1' &&
                       digits[0] <= '9' &&
                       digits.find_first_not_of("0123456789") == std::string::npos;
    if (plain)
      return {stem.substr(0, stem.size() - digits.size() - 1), int32_t(std::stoi(digits))};
  }
  return {stem, 0};
}

void KVController::buildCaptureToFieldString()
{
  if (mOriginalSavePath.empty()) {
    mCaptureToField->clear();
    return;
  }
  mCaptureToField->setText(
      QString::fromStdString(takeName(mOriginalSavePath, mFileAddendumNumber)));
}

void KVController::setPathAddendum()
{
  if (!mHasRecorded)
    return;
  if (!fileExists(mCaptureToField->text().toStdString()))
    return;
  const std::string folder = folderOf(mOriginalSavePath);
  const std::string base = lastComponent(withoutExtension(mOriginalSavePath));
  auto candidate = [&] {
    return folder + "/" + base + " " + std::to_string(mFileAddendumNumber) + ".mov";
  };
  // The number stops at the largest there is rather than wrapping round to a negative
  // one; a take at that name is then refused as already there.
  if (mFileAddendumNumber < 0)
    mFileAddendumNumber = 0;
  if (mFileAddendumNumber < INT32_MAX)
    ++mFileAddendumNumber;
  while (fileExists(candidate()) && mFileAddendumNumber < INT32_MAX)
    ++mFileAddendumNumber;
  mCaptureToField->setText(QString::fromStdString(candidate()));
}

void KVController::separateAddendum()
{
  auto [base, number] = splitAddendum(mCaptureToField->text().toStdString());
  mFileAddendumNumber = number;
  mOriginalSavePath = base;
  buildCaptureToFieldString();
}

// ---- the capture-file sheet ----

void KVController::browseCaptureFile()
{
  const std::string current = mCaptureToField->text().toStdString();
  auto* panel =
      new QFileDialog(mMainWindow, "Capture To", QString::fromStdString(folderOf(current)));
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setAcceptMode(QFileDialog::AcceptSave);
  panel->setNameFilter("Movies (*.mov)");
  panel->setDefaultSuffix("mov");
  panel->selectFile(QString::fromStdString(lastComponent(current)));
  panel->setWindowModality(Qt::WindowModal);
  connect(panel, &QFileDialog::finished, this, [this, panel](int result) {
    const QStringList files = panel->selectedFiles();
    browseCaptureFilePanelDidEnd(result == QDialog::Accepted ? 1 : 0,
                                 files.isEmpty() ? std::string() : files.first().toStdString());
  });
  panel->open(); // the preview keeps running
}

void KVController::browseCaptureFilePanelDidEnd(int returnCode, const std::string& path)
{
  if (returnCode != 1 || path.empty())
    return;
  mFileAddendumNumber = 0;
  mCaptureToField->setText(QString::fromStdString(path));
  separateAddendum();
  mHasRecorded = false;
}

// ---- recording control ----

void KVController::connectRecordingActions()
{
  connect(mRecordPauseButton, &QPushButton::clicked, this, [this] { recordPause(); });
  connect(mStopButton, &QPushButton::clicked, this, [this] { stop(); });
  connect(mBrowseButton, &QPushButton::clicked, this, [this] { browseCaptureFile(); });
  mStopButton->setEnabled(false);
}

void KVController::recordPause()
{
  if (!mGrabber)
    return;
  if (mGrabber->isRecording()) {
    if (mGrabber->isPaused()) {
      mGrabber->resume();
      mRecordPauseButton->setText("Pause");
      setIsRecording(true);
      setIsPaused(false);
    } else {
      mGrabber->pause();
      mRecordPauseButton->setText("Resume");
      setIsRecording(false);
      setIsPaused(true);
    }
    return;
  }
  beginRecord();
}

OSStatus KVController::setCapturePath(const std::string& path, int32_t flags)
{
  const bool wasPreviewing = mGrabber->isPreviewing();
  if (wasPreviewing)
    mGrabber->stop();
  const OSStatus err = mGrabber->setCapturePath(path, flags);
  if (err)
    KV_LOG_ERR("-[KVController setCapturePath:flags:]", err);
  else if (wasPreviewing)
    mGrabber->preview();
  return err;
}

void KVController::beginRecord()
{
  if (!mGrabber)
    return;
  mStopByUser = true;
  mGrabber->stop();
  mStopByUser = false;
  const std::string path = mCaptureToField->text().toStdString();
  // A name the controller moved on to is a new take: it must not be there yet. A file
  // picked in the sheet may be replaced (the sheet asked).
  const int32_t flags = kRecordCaptureFlags | (mHasRecorded ? int32_t(kvCaptureNewFile) : 0);
  if (OSStatus err = setCapturePath(path, flags)) {
    appkit::runAlertPanel("Kestrova", "Trouble setting capture path to \"" + path + "\"" +
                                          errorSuffix(err) + " " + causeSentence(err, path));
    mGrabber->preview();
    return;
  }
  // The second choice of the pop-up lowers the video preview for the take, leaving the
  // machine to the encoders.
  if (mPreviewQualityPopUp && mPreviewQualityPopUp->currentIndex() == 1)
    setVideoPreview(5.0f, 256);
  mRecordPauseButton->setText("Pause");
  mStopButton->setEnabled(true);
  mCaptureToField->setEnabled(false);
  mBrowseButton->setEnabled(false);
  mTableView->setEnabled(false);
  mAddVideoButton->setEnabled(false);
  mAddAudioButton->setEnabled(false);
  setIsRecording(true);
  if (OSStatus err = mGrabber->record()) {
    // The file could not be made (no such folder, not writable, a folder of that name):
    // say so and go back to previewing, with the name unchanged.
    appkit::runAlertPanel("Kestrova", "Could not record to \"" + path + "\". " +
                                          causeSentence(err, path) + errorSuffix(err));
    resetRecordingControls();
    mGrabber->preview();
    return;
  }
  mHasRecorded = true;
  mGoneAtStart.clear();
  for (auto& chan : mGrabber->channels()) {
    std::string device;
    if (chan->chanComponent() && SGGetChannelLostDevice(chan->chanComponent(), &device) == 0 &&
        !device.empty())
      mGoneAtStart.insert(device);
  }
  // The last take's line gives way to this one's figures at once.
  clearSavedTake();
  updateStatusLine();
}

void KVController::stop()
{
  if (!mGrabber || !mGrabber->isRecording()) {
    appkit::beep();
    return;
  }
  const std::string path = mCaptureToField->text().toStdString();
  mStopByUser = true;
  const OSStatus err = mGrabber->stop();
  mStopByUser = false;
  mGrabber->preview();
  if (err) {
    appkit::runAlertPanel("Kestrova", "Trouble ending record operation" + errorSuffix(err) + " " +
                                          causeSentence(err, path));
    setTakeEndedByFault(err, path);
  }
  setIsRecording(false);
  setIsPaused(false);
}

void KVController::resetRecordingControls()
{
  mRecordPauseButton->setText("Record");
  mStopButton->setEnabled(false);
  setIsRecording(false);
  setIsPaused(false);
  mBrowseButton->setEnabled(true);
  mTableView->setEnabled(true);
  mAddVideoButton->setEnabled(true);
  mAddAudioButton->setEnabled(true);
}

void KVController::setVideoPreview(float frameRate, uint32_t quality)
{
  if (!mGrabber)
    return;
  for (auto& chan : mGrabber->channels())
    if (chan->isVideoChannel())
      if (auto video = std::dynamic_pointer_cast<SGVideo>(chan))
        video->setDesiredPreviewFrameRate(frameRate);
  for (auto& chan : mGrabber->channels())
    if (chan->isVideoChannel())
      if (auto video = std::dynamic_pointer_cast<SGVideo>(chan))
        video->setPreviewQuality(quality);
}

void KVController::sequenceGrabberStopped()
{
  // A recording that ends without being asked to has failed (a full disk, a write error,
  // a device): its cause is the idle status, else the platform's stop status.
  const bool endedTake = mIsRecording || mIsPaused;
  const OSStatus cause = mGrabber ? (mGrabber->lastIdleStatus() ? mGrabber->lastIdleStatus()
                                                                : mGrabber->lastStopStatus())
                                  : 0;
  const bool idleFailure = endedTake && !mStopByUser && cause != 0;
  const std::string path = mCaptureToField->text().toStdString();
  if (endedTake)
    mLastTakePath = path;
  // Tracks whose device went away mid-take were filled in by the writer; say which.
  std::vector<LostTrack> lost;
  std::vector<LostTrack> silent; // cameras that stayed but sent no pictures
  if (endedTake && mGrabber)
    for (auto& chan : mGrabber->channels()) {
      LostTrack t;
      if (chan->chanComponent() && SGGetChannelLostDevice(chan->chanComponent(), &t.device) == 0 &&
          !t.device.empty()) {
        t.video = chan->isVideoChannel();
        SGGetChannelLostDeviceTime(chan->chanComponent(), &t.fromNs);
        lost.push_back(std::move(t));
      } else if (chan->isVideoChannel() && chan->chanComponent() &&
                 SGGetChannelNoPicturesTime(chan->chanComponent(), &t.fromNs) == 0 &&
                 t.fromNs >= 0) {
        uint8_t name[256] = {};
        if (SGGetChannelDeviceAndInputNames(chan->chanComponent(), name, nullptr, nullptr) == 0)
          t.device.assign(reinterpret_cast<const char*>(name + 1), name[0]);
        t.video = true;
        silent.push_back(std::move(t));
      }
    }

  // A device already gone when the take began, and told so after an earlier take, is not
  // told again: a loss is said once. Told again once it recorded in between.
  std::vector<LostTrack> tell;
  for (auto& t : lost)
    if (!((t.fromNs <= 0 || mGoneAtStart.count(t.device)) && mToldLost.count(t.device)))
      tell.push_back(t);
  if (endedTake && mGrabber) {
    std::set<std::string> stillLost;
    for (auto& t : lost)
      stillLost.insert(t.device);
    for (auto it = mToldLost.begin(); it != mToldLost.end();)
      it = stillLost.count(*it) ? std::next(it) : mToldLost.erase(it);
    for (auto& t : tell)
      mToldLost.insert(t.device);
  }
  lost = std::move(tell);

  resetRecordingControls();
  // Whatever the menus show, every stop brings the preview back to device rate, normal
  // quality.
  setVideoPreview(0.0f, 512);
  if (mHasRecorded && fileExists(path))
    if (OSStatus err = appkit::setExtensionHidden(path, true))
      KV_LOG_ERR("-[KVController sequenceGrabberStopped]", err);
  setPathAddendum();
  if (endedTake) {
    keepSavedTake(path);
    showStatusLine(betweenTakesLine());
  }

  if (!lost.empty())
    QTimer::singleShot(0, this, [lost, path] { reportLostDevices(lost, path); });
  if (!silent.empty())
    QTimer::singleShot(0, this, [silent, path] { reportCamerasWithoutPictures(silent, path); });
  if (idleFailure) {
    setTakeEndedByFault(cause, path);
    // Outside the grabber's own stop: tell the user, then preview again.
    QTimer::singleShot(0, this, [this, cause, path] { reportIdleFailure(cause, path); });
  }
}

std::string KVController::takeTimeText(int64_t ns)
{
  const int64_t tenths = std::max<int64_t>(0, ns) / 100'000'000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64 ":%02d.%d", tenths / 600, int(tenths / 10 % 60),
                int(tenths % 10));
  return buf;
}

void KVController::reportLostDevices(const std::vector<LostTrack>& lost, const std::string& path)
{
  std::string message = "During the recording to \"" + path + "\"";
  for (size_t i = 0; i < lost.size(); ++i) {
    message += i == 0 ? ", " : (i + 1 == lost.size() ? " and " : ", ");
    message += "\"" + lost[i].device + "\"";
  }
  message += " went away.";
  message += " The take went on with the other tracks;";
  for (size_t i = 0; i < lost.size(); ++i) {
    message += i == 0 ? " " : "; ";
    message +=
        "the track of \"" + lost[i].device + "\" holds " +
        (lost[i].video ? "its last picture" : "silence") +
        (lost[i].fromNs >= 0 ? " from " + takeTimeText(lost[i].fromNs) + " on" : " from then on");
  }
  message += ".";
  appkit::runAlertPanel("Kestrova", message);
}

void KVController::reportCamerasWithoutPictures(const std::vector<LostTrack>& silent,
                                                const std::string& path)
{
  std::string message = "During the recording to \"" + path + "\",";
  for (size_t i = 0; i < silent.size(); ++i) {
    const LostTrack& t = silent[i];
    message += i == 0 ? " " : "; ";
    message += "the video track of \"" + t.device + "\" got no pictures from its camera";
    message += t.fromNs > 0 ? " from " + takeTimeText(t.fromNs) + " on" : "";
    message += ", though the camera stayed connected";
    message += t.fromNs > 0 ? ", and its track holds the last picture from then on"
                            : ", and the take has no video";
  }
  message += ".";
  message += " Try the camera again, or reconnect it.";
  appkit::runAlertPanel("Kestrova", message);
}

void KVController::reportIdleFailure(OSStatus status, const std::string& path)
{
  // A take that stopped before any of it reached the disk left no file.
  appkit::runAlertPanel("Kestrova", "The recording to \"" + path + "\" stopped. " +
                                        causeSentence(status, path) +
                                        (fileExists(path) ? " What was recorded until then is kept."
                                                          : " Nothing of it could be kept.") +
                                        errorSuffix(status));
  if (mGrabber && mGrabber->isStopped() && !mGrabber->channels().empty())
    mGrabber->preview();
}
