#include "SeqGrab.h"

#include <algorithm>

#include "Base/CaptureFile.h"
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
  // The first track of a running preview gets the idle timer it went without.
  if (!isStopped() && !mStopRequested && !mTimer)
    startTimer();
  return 0;
}

OSStatus SeqGrab::removeChannel(SGChan* channel)
{
  auto it =
      std::find_if(mChans.begin(), mChans.end(), [channel](auto& c) { return c.get() == channel; });
  if (it != mChans.end())
    mChans.erase(it);
  if (mChans.empty() && !mRecording)
    stopIdleTimer();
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

  int32_t passed = flags;
  std::unique_ptr<CaptureFile> file;
  if ((flags & 0x228) == seqGrabDontPreAllocateFileSize && path) {
    // A fresh, empty file that the grabber appends to: made here, once, and handed to the
    // platform open, so that what the take writes into is what was checked here. A new
    // take's name must be free; a picked file is emptied only if it is a plain file.
    OSStatus st = 0;
    file = CaptureFile::open(*path,
                             (flags & kvCaptureNewFile) ? CaptureFile::Mode::NewFile
                                                        : CaptureFile::Mode::Replace,
                             &st);
    if (!file) {
      KV_LOG_ERR("-[SeqGrab setCapturePath:flags:]", st);
      return st;
    }
    passed |= seqGrabAppendToFile;
  }
  mCapturePath = path;
  mCaptureFlags = flags;
  OSErr err = SGSetDataRef(mSeqGrab, dataRef, dataRefType, passed, std::move(file));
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

void SeqGrab::stopIdleTimer()
{
  if (mTimer) {
    mTimer->invalidate();
    mTimer.reset();
  }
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
  // A preview without tracks has nothing to pump: no timer, no wake-ups, until a track
  // comes (addChannel).
  if (mChans.empty()) {
    stopIdleTimer();
    mStopRequested = false;
  } else {
    startTimer();
  }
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
  mLastIdleStatus = 0;
  if (mPreviewing)
    stop();
  mLastTakeStatistics = {};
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
  // The take's figures go with its run: kept for whoever tells the user how it went.
  if (mRecording)
    mLastTakeStatistics = recordStatistics();
  OSErr err = SGStop(mSeqGrab);
  if (err) {
    KV_LOG_ERR("-[SeqGrab stop]", err);
    // A stop that failed while ending the run (the writer's last write on a full disk)
    // has ended it all the same. One that did not end it is tried once more: a failed
    // take must never leave a run going with nobody told.
    if (SGIsRunning(mSeqGrab))
      if (OSErr again = SGStop(mSeqGrab))
        KV_LOG_ERR("-[SeqGrab stop]", again);
    if (SGIsRunning(mSeqGrab))
      return err;
  }
  if (mPreviewing) {
    const size_t n = std::min(mChans.size(), mSavedChannelUsages.size());
    for (size_t i = 0; i < n; ++i)
      mChans[i]->setUsage(mSavedChannelUsages[i]);
  }
  mPreviewing = false;
  mRecording = false;
  mLastStopStatus = err;
  if (mDelegate)
    mDelegate->sequenceGrabberStopped();
  SGSetMaximumRecordTime(mSeqGrab, 0);
  return err;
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

SGRecordStatistics SeqGrab::recordStatistics() const
{
  SGRecordStatistics s;
  if (mRecording)
    SGGetRecordStatistics(mSeqGrab, &s);
  return s;
}
