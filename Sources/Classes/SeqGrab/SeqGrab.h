#pragma once
// The grabber: owns the platform sequence grabber, the ordered list of tracks, the capture
// path and flags, the run state and the idle timer that gives the platform grabber time.
// A preview is a record run that makes no movie.
//
// Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppKit/RunLoop.h"
#include "Movies/SequenceGrabber.h"

class SGChan;

// Told once after every successful stop of a run.
class SeqGrabDelegate {
public:
  virtual ~SeqGrabDelegate() = default;
  virtual void sequenceGrabberStopped() = 0;
};

// Posted on the default centre while a settings snapshot is applied; the user info holds
// the channel (std::shared_ptr<SGChan>) under SeqGrabChannelKey.
inline constexpr const char* SeqGrabChannelAddedNotification = "SeqGrabChannelAddedNotification";
inline constexpr const char* SeqGrabChannelRemovedNotification =
    "SeqGrabChannelRemovedNotification";
inline constexpr const char* SeqGrabChannelKey = "SeqGrabChannelKey";

class SeqGrab {
public:
  // +initialize: movie services entered once, before the first grabber.
  static void initialize();
  // init: none when the platform grabber cannot be opened or initialised.
  static std::unique_ptr<SeqGrab> create();
  ~SeqGrab();
  SeqGrab(const SeqGrab&) = delete;
  SeqGrab& operator=(const SeqGrab&) = delete;

  std::vector<std::shared_ptr<SGChan>>& channels() { return mChans; }
  SeqGrabComponent seqGrabComponent() const { return mSeqGrab; }
  OSStatus addChannel(const std::shared_ptr<SGChan>& channel);
  OSStatus removeChannel(SGChan* channel);

  OSStatus setCapturePath(const std::optional<std::string>& path, int32_t flags);
  const std::optional<std::string>& capturePath() const { return mCapturePath; }
  int32_t captureFlags() const { return mCaptureFlags; }

  void setIdleFrequency(uint32_t perSecond) { mIdlesPerSecond = perSecond; }
  uint32_t idleFrequency() const { return mIdlesPerSecond; }
  OSStatus setMaxRecordTime(float seconds);

  void startTimer();
  void idleTimer(appkit::Timer& timer);
  // The live idle timer, if any (for diagnostics and tests).
  const std::shared_ptr<appkit::Timer>& currentTimer() const { return mTimer; }

  OSStatus preview();
  OSStatus record();
  OSStatus stop();
  OSStatus pause();
  OSStatus resume();

  bool isStopped() const { return !mPreviewing && !mRecording; }
  bool isRecording() const { return mRecording; }
  bool isPreviewing() const { return mPreviewing; }
  bool isPaused() const;
  // The status with which SGIdle last ended a run (0 when no run has failed), so that the
  // delegate can tell the user why a recording stopped by itself.
  OSStatus lastIdleStatus() const { return mLastIdleStatus; }

  void setDelegate(SeqGrabDelegate* delegate) { mDelegate = delegate; }
  SeqGrabDelegate* delegate() const { return mDelegate; }

private:
  SeqGrab() = default;

  // main thread
  SeqGrabComponent mSeqGrab = nullptr;
  std::vector<std::shared_ptr<SGChan>> mChans;
  uint32_t mIdlesPerSecond = 0;
  bool mStopRequested = false;
  std::optional<std::string> mCapturePath;
  int32_t mCaptureFlags = 0;
  bool mPreviewing = false;
  bool mRecording = false;
  std::vector<int32_t> mSavedChannelUsages;
  SeqGrabDelegate* mDelegate = nullptr;
  std::shared_ptr<appkit::Timer> mTimer;
  OSStatus mLastIdleStatus = 0;
};
