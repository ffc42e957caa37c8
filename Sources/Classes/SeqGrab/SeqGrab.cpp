#include "SeqGrab.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "Base/ErrorLog.h"
#include "SGChan.h"

void SeqGrab::initialize()
{
  static bool entered = false;
  if (!entered) {
    if (OSErr err = EnterMovies())
      KV_LOG_ERR("+[SeqGrab initialize]", err);
    else
      entered = true;
  }
}

std::unique_ptr<SeqGrab> SeqGrab::create()
{
  initialize();
  std::unique_ptr<SeqGrab> sg(new SeqGrab);
  if (OSErr err = OpenADefaultComponent(SeqGrabComponentType, 0, &sg->mSeqGrab)) {
    KV_LOG_ERR("-[SeqGrab init]", err);
    return nullptr;
  }
  if (OSErr err = SGInitialize(sg->mSeqGrab)) {
    KV_LOG_ERR("-[SeqGrab init]", err);
    return nullptr;
  }
  return sg;
}

SeqGrab::~SeqGrab()
{
  if (mTimer)
    mTimer->invalidate();
  mTimer.reset();
  // Channels go first: each asks this grabber for the platform instance as it goes.
  mChans.clear();
  if (mSeqGrab)
    CloseComponent(mSeqGrab);
  mSeqGrab = nullptr;
}

OSStatus SeqGrab::addChannel(const std::shared_ptr<SGChan>& channel)
{
  if (channel && std::find(mChans.begin(), mChans.end(), channel) == mChans.end())
    mChans.push_back(channel);
  return 0;
}

OSStatus SeqGrab::removeChannel(SGChan* channel)
{
  auto it = std::find_if(mChans.begin(), mChans.end(),
                         [channel](auto& c) { return c.get() == channel; });
  if (it != mChans.end())
    mChans.erase(it);
  return 0;
}

OSStatus SeqGrab::setCapturePath(const std::optional<std::string>& path, int32_t flags)
{
  Handle dataRef = nullptr;
  OSType dataRefType = 0;
  if (path) {
    if (OSErr err = QTNewDataReferenceFromFullPathCFString(*path, kQTNativeDefaultPathStyle, 0,
                                                           &dataRef, &dataRefType)) {
      KV_LOG_ERR("-[SeqGrab setCapturePath:flags:]", err);
      return err;
    }
  }
  HandleOwner owner(dataRef);
  mCapturePath = path;
  mCaptureFlags = flags;

  int32_t passed = flags;
  if ((flags & 0x228) == seqGrabDontPreAllocateFileSize && path) {
    // A fresh, empty file that the grabber appends to.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0)
      ::close(fd);
    passed |= seqGrabAppendToFile;
  }
  OSErr err = SGSetDataRef(mSeqGrab, dataRef, dataRefType, passed);
  if (err)
    KV_LOG_ERR("-[SeqGrab setCapturePath:flags:]", err);
  return err;
}

OSStatus SeqGrab::setMaxRecordTime(float seconds)
{
  const auto ticks = uint32_t(seconds * 60.0f + 0.5f);
  OSErr err = SGSetMaximumRecordTime(mSeqGrab, ticks);
  if (err)
    KV_LOG_ERR("-[SeqGrab setMaxRecordTime:]", err);
  return err;
}

void SeqGrab::startTimer()
{
  uint32_t rate = mIdlesPerSecond;
  if (rate == 0) {
    const bool anyVideo =
        std::any_of(mChans.begin(), mChans.end(), [](auto& c) { return c->isVideoChannel(); });
    rate = anyVideo ? 30 : 10;
  }
  const double interval = 1.0 / double(rate);
  // At most one idle timer: an earlier run's timer that has not ticked since its stop.
  if (mTimer) {
    mTimer->invalidate();
    mTimer.reset();
  }
  mTimer = appkit::Timer::scheduled(interval, true, appkit::kCommonRunLoopModes,
                                    [this](appkit::Timer& t) { idleTimer(t); });
  mStopRequested = false;
}

void SeqGrab::idleTimer(appkit::Timer& timer)
{
  if (mStopRequested) {
    timer.invalidate();
    if (mTimer.get() == &timer)
      mTimer.reset();
    return;
  }
  if (OSErr err = SGIdle(mSeqGrab)) {
    mLastIdleStatus = err;
    stop();
  }
}

OSStatus SeqGrab::preview()
{
  if (mPreviewing)
    return 0;
  if (mRecording)
    stop();

  mSavedChannelUsages.clear();
  for (auto& chan : mChans) {
    int32_t usage = chan->usage();
    mSavedChannelUsages.push_back(usage);
    if (chan->isAudioChannel()) {
      if (usage & seqGrabPreview)
        usage |= seqGrabPlayDuringRecord;
      else
        usage &= ~int32_t(seqGrabPlayDuringRecord);
    }
    chan->setUsage(usage);
  }

  setCapturePath(std::nullopt, seqGrabDontMakeMovie);
  startTimer();
  SGSetMaximumRecordTime(mSeqGrab, 0);
  OSErr err = SGStartRecord(mSeqGrab);
  if (err) {
    KV_LOG_ERR("-[SeqGrab preview]", err);
    return err;
  }
  mPreviewing = true;
  return 0;
}

OSStatus SeqGrab::record()
{
  if (mRecording)
    return 0;
  if (mPreviewing)
    stop();
  startTimer();
  SGSetMaximumRecordTime(mSeqGrab, 0);
  OSErr err = SGStartRecord(mSeqGrab);
  if (err) {
    KV_LOG_ERR("-[SeqGrab record]", err);
    return err;
  }
  mRecording = true;
  return 0;
}

OSStatus SeqGrab::stop()
{
  if (isStopped())
    return 0;
  mStopRequested = true;
  OSErr err = SGStop(mSeqGrab);
  if (err) {
    KV_LOG_ERR("-[SeqGrab stop]", err);
    return err;
  }
  if (mPreviewing) {
    const size_t n = std::min(mChans.size(), mSavedChannelUsages.size());
    for (size_t i = 0; i < n; ++i)
      mChans[i]->setUsage(mSavedChannelUsages[i]);
  }
  mPreviewing = false;
  mRecording = false;
  if (mDelegate)
    mDelegate->sequenceGrabberStopped();
  SGSetMaximumRecordTime(mSeqGrab, 0);
  return 0;
}

OSStatus SeqGrab::pause()
{
  if (isStopped())
    return 0;
  OSErr err = SGPause(mSeqGrab, 1);
  if (err)
    KV_LOG_ERR("-[SeqGrab pause]", err);
  return err;
}

OSStatus SeqGrab::resume()
{
  if (isStopped())
    return 0;
  OSErr err = SGPause(mSeqGrab, 0);
  if (err)
    KV_LOG_ERR("-[SeqGrab resume]", err);
  return err;
}

bool SeqGrab::isPaused() const
{
  if (isStopped())
    return false;
  uint8_t paused = 0;
  SGGetPause(mSeqGrab, &paused);
  return paused & 1;
}
