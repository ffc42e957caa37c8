#pragma once
// The grabber: owns the platform sequence grabber, the ordered list of tracks, the capture
// path and flags, the run state and the idle timer that gives the platform grabber time.
// A preview is a record run that makes no movie.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AppKit/RunLoop.h"
#include "Movies/SequenceGrabber.h"

struct UserDataRecord;
class SGChan;
class SeqGrab;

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

// Makes the track object for a platform channel found while a settings snapshot is applied
// (SGChan::create<T>(grabber, channel)); null when it cannot be made. One maker per media
// type: the grabber itself knows no track class. The application registers SGAudio for
// "audi" and SGVideo for "vide" once at start-up, before any snapshot is applied:
//   SeqGrab::registerTrackMaker(SGAudioMediaType, [](SeqGrab* g, SGChannel c) {
//     return std::shared_ptr<SGChan>(SGChan::create<SGAudio>(g, c)); });
// A platform channel of a type with no maker gets no object and a system-log line
// ("soun" excepted: it is converted to "audi" first).
using SeqGrabTrackMaker = std::function<std::shared_ptr<SGChan>(SeqGrab*, SGChannel)>;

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

  // The idle timer runs while a run is on and the grabber has a track (or records a movie,
  // whose length limit it checks); a preview with no tracks has none.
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
  // The status of the platform's stop in the stop that last ended a run (0 when it went
  // cleanly): a run whose end failed is over all the same, and the delegate, told of the
  // stop, can say why.
  OSStatus lastStopStatus() const { return mLastStopStatus; }
  // Figures of the running take for the status line.
  SGRecordStatistics recordStatistics() const;
  // Those of the last take as it ended (read as its stop began): its run time, pauses
  // left out, and its losses. Empty (recording false) before the first take.
  const SGRecordStatistics& lastTakeStatistics() const { return mLastTakeStatistics; }

  // The settings snapshot: the whole setup as opaque bytes; none on failure.
  std::optional<std::vector<uint8_t>> settings();
  // Applies a snapshot (empty counts as none): every track object is replaced, with one
  // removal notification per old track, then one addition per new one. Call it stopped.
  // Bytes that cannot be read change nothing and post nothing. A setup the platform
  // refuses is replaced by the one in force before, with new track objects for it.
  OSStatus setSettings(std::span<const uint8_t> bytes);
  // An empty maker removes the one for that type. Main thread, before use.
  static void registerTrackMaker(OSType mediaType, SeqGrabTrackMaker maker);

  void setDelegate(SeqGrabDelegate* delegate) { mDelegate = delegate; }
  SeqGrabDelegate* delegate() const { return mDelegate; }

private:
  SeqGrab() = default;
  void adoptPlatformChannels();
  void stopIdleTimer();
  // The tracks' own settings (their effects, say) as "trak" items of the list: the
  // channel's index from 1, then the track's bytes. Applied after the channels are made.
  void addTrackSettings(UserDataRecord* list);
  void applyTrackSettings(UserDataRecord* list);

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
  OSStatus mLastStopStatus = 0;
  SGRecordStatistics mLastTakeStatistics;
};
