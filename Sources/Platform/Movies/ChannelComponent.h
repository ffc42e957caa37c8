#pragma once
// The base of every platform capture channel (video, audio). A channel belongs to one
// grabber; the grabber starts, idles, pauses and stops it within a run, or the channel runs
// by itself (SGPrepare/SGStartPreview/SGIdle/SGStop/SGRelease).
//
// What a channel kind must provide: mediaType(). Everything else has a working default:
// usage, play flags and reference are kept here; a channel with no run hooks simply
// captures nothing.
//
// Threads: every method is called on the main thread, except the component-property calls,
// which the kind documents for itself.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Base/Clock.h"
#include "Base/Components.h"
#include "SequenceGrabber.h"

class MovieSink;

// What a channel sees of the run it takes part in. Owned by the grabber (or by the
// channel's own preview); valid from startRun to stopRun.
struct SGRunContext {
  bool recording = false;    // a movie is written (capture flags without "no movie")
  MovieSink* sink = nullptr; // set while recording
  SGDataProc dataProc = nullptr;
  long dataProcRefCon = 0;
  int64_t startNs = 0;      // steady-clock time at which the run started
  int64_t pausedNs = 0;     // total time spent paused so far
  int64_t pauseStartNs = 0; // steady-clock time at which the current pause began
  bool paused = false;
  int64_t stopNs = 0; // steady-clock time of Stop, once the run is stopping
  // The pauses that have ended, in order: steady-clock begin and end. A device hands its
  // sound over late, so what it captured is judged by its capture time, not by when it came.
  std::vector<std::pair<int64_t, int64_t>> pauses;

  // The run clock: nanoseconds since the start with pauses removed.
  int64_t runTimeNs(int64_t steadyNs) const;
  // The parts of a buffer of `frames` at `rate` per second, its first frame captured at
  // steady `captureNs`, that were captured while the run was not paused: `part(first
  // frame, frames, run time of the first)` for each, in order. What a pause held is left out.
  void forEachRunningPart(int64_t captureNs, uint32_t frames, double rate,
                          const std::function<void(uint32_t, uint32_t, int64_t)>& part) const;
};

class SGChannelImpl : public ComponentInstanceRecord {
public:
  explicit SGChannelImpl(SeqGrabComponent grabber) : mGrabber(grabber) {}
  ~SGChannelImpl() override = default;

  OSType componentType() const final { return fourcc("sgch"); }
  virtual OSType mediaType() const = 0;
  SeqGrabComponent grabber() const { return mGrabber; }

  // Usage, play flags and reference: kept here. Subclasses may react to changes.
  virtual OSErr setUsage(long usage);
  long usage() const { return mUsage; }
  virtual OSErr setPlayFlags(long flags);
  long playFlags() const { return mPlayFlags; }
  void setRefCon(long refCon) { mRefCon = refCon; }
  long refCon() const { return mRefCon; }
  virtual TimeScale timeScale() const { return 600; }

  // The modal settings dialog of this channel. The default has none and returns 0.
  virtual OSErr settingsDialog() { return 0; }

  // ---- run hooks (main thread) ----
  // Joining a run: open the device, start capturing. A failure aborts the run start.
  virtual OSErr startRun(SGRunContext& run);
  // Capture time: hand what was captured to run.dataProc and, when recording, run.sink.
  // A nonzero status ends the run.
  virtual OSErr idle(SGRunContext& run);
  virtual void setPaused(SGRunContext& run, bool paused);
  // Leaving a run: stop capturing, flush what remains to the sink.
  virtual OSErr stopRun(SGRunContext& run);
  // The name of the device whose track was lost during the last recording run (it went
  // away, or never started), kept until the next run starts; empty when none was lost.
  virtual std::string lostDeviceName() const { return {}; }
  // The run time (ns) from which that track holds silence or its last picture; -1 when
  // none was lost or the channel cannot tell.
  virtual int64_t lostDeviceTimeNs() const { return -1; }
  // A camera that stays present but sends no pictures: during a recording run, the run
  // time since which none came (0: none at all), while it lasts; after the run, the same
  // for its end, kept until the next run starts. -1 when pictures came.
  virtual int64_t noPicturesSinceNs() const { return -1; }
  // Losses of the current run for the status line: video frames dropped, audio gaps, and
  // the times the track's preview output ran dry (tracks sharing an output report the
  // same count under the same uid; it is counted once).
  struct RunLosses {
    uint64_t droppedVideoFrames = 0;
    uint64_t audioGaps = 0;
    uint64_t previewUnderruns = 0;
    std::string previewDevice;
    std::string noPicturesDevice; // a camera that sends no pictures now (see above)
  };
  virtual RunLosses runLosses() const { return {}; }

  // Settings of this channel as bytes (the grabber's settings put them in its user data).
  virtual OSErr getSettings(std::vector<uint8_t>& out);
  virtual OSErr setSettings(std::span<const uint8_t> bytes);

  // ---- own preview (outside a grabber run) ----
  OSErr prepare(bool forPreview, bool forRecord);
  OSErr startOwnPreview();
  OSErr idleOwnPreview();
  OSErr stopOwnPreview();
  OSErr release();
  bool inRun() const { return mInRun; }
  void setInRun(bool inRun) { mInRun = inRun; }

private:
  SeqGrabComponent mGrabber;
  long mUsage = 0;
  long mPlayFlags = 0;
  long mRefCon = 0;
  bool mInRun = false;
  bool mPrepared = false;
  bool mOwnPreview = false;
  SGRunContext mOwnRun;
};

// Channel kinds by media type: the factory makes a channel for a grabber or returns null
// (with the status it met) when, say, no device of that kind exists.
using ChannelFactory =
    std::function<std::unique_ptr<SGChannelImpl>(SeqGrabComponent grabber, OSErr* status)>;
void registerChannelType(OSType mediaType, ChannelFactory factory);
void unregisterChannelType(OSType mediaType);
