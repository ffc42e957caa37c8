#pragma once
// Where a record run's media goes: the movie writer. The grabber makes one per recording
// run (never for a preview) through the factory the writer registers, and hands it to the
// channels in SGRunContext::sink.
//
// Threads: every call comes from the main thread (channel idle and stopRun within SGIdle and
// SGStop), in time order per track, except writeVideo, which the camera's capture thread
// calls as each frame comes (never during addVideoTrack/addAudioTrack, never after
// finish()). The writer may hand work to threads of its own, but must not block a caller
// for long: neither the interface nor a camera may wait on it.
//
// Times are on the run clock (SGRunContext::runTimeNs): nanoseconds since the run started,
// pauses removed. Every track of a take starts at run time 0 together: the sound devices
// are running by then, so a track's first buffer may have begun a little before 0 (a
// negative time); the writer leaves out what lies before 0.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "AudioFormat.h"
#include "Base/CaptureFile.h"
#include "FrameBuffer.h"
#include "Base/FourCC.h"
#include "Base/Status.h"

struct VideoTrackFormat {
  OSType sourceCodec = 0; // what the device delivers: "2vuy", "yuvs", "jpeg", "avc1"
  OSType compressor = 0;  // written to the movie: "jpeg", "avc1", "raw " or 0 = pass-through
  int32_t width = 0;
  int32_t height = 0;
  double frameRate = 30; // nominal, for the writer's time base
};

struct AudioTrackFormat {
  // What the channel hands to writeAudio: 32-bit float interleaved at the record rate, one
  // channel per recorded channel.
  double sampleRate = 48000;
  uint32_t channels = 2;
  // Written to the movie: "audo"/"frmt", its channel layout ("clay") and magic cookie.
  AudioStreamBasicDescription output;
  std::vector<uint8_t> layout;
  std::vector<uint8_t> cookie;
};

class MovieSink {
public:
  virtual ~MovieSink() = default;

  // Once per channel when the run starts. Returns a track index >= 0 or a negative status.
  virtual int addVideoTrack(const VideoTrackFormat& format) = 0;
  virtual int addAudioTrack(const AudioTrackFormat& format) = 0;

  // One frame as the device delivered it, with its capture time, handed over by reference:
  // the writer keeps the buffer (read only) as long as it needs it, without copying it.
  // Must return at once: a writer that cannot keep up drops the frame rather than wait.
  virtual OSStatus writeVideo(int track, FrameBufferRef frame, int64_t timeNs) = 0;
  // The same from bytes of the caller's, copied once into a buffer of the writer's.
  OSStatus writeVideo(int track, std::span<const uint8_t> bytes, int64_t timeNs)
  {
    auto copy = std::make_shared<FrameBuffer>();
    copy->bytes.assign(bytes.begin(), bytes.end());
    return writeVideo(track, FrameBufferRef(std::move(copy)), timeNs);
  }
  // Frames of interleaved float; `timeNs` is the run time of the first frame, measured on
  // the same clock as the video, so the writer can correct the device's drift.
  virtual OSStatus writeAudio(int track, const float* interleaved, uint32_t frames,
                              int64_t timeNs) = 0;
  // Marks a track whose device went away mid-take: the writer fills it (silence, the last
  // frame) so that it stays as long as the others.
  virtual void trackLost(int track) { (void)track; }
  // A lost sound track's device delivers again (a server that froze, then ran): what comes
  // next is written where its stamps say, after silence for the time it was lost.
  virtual void trackFound(int track) { (void)track; }

  // The run time at which the take was stopped, told just before finish(): every track of
  // the movie ends there (the last picture lasts until then). Without it the tracks end
  // where their media ends.
  virtual void setEndTime(int64_t runNs) { (void)runNs; }

  // Ends the movie; after this the file is complete. Returns the first error met during
  // the take (a full disk, say), so the grabber's stop reports it.
  virtual OSStatus finish() = 0;
  // The first error met so far; SGIdle returns it to end the run.
  virtual OSStatus status() const = 0;

  // Figures for the status line; any value may lag the writer's own by a moment.
  struct Statistics {
    int64_t fileBytes = 0;           // bytes written into the file
    uint64_t droppedVideoFrames = 0; // frames the writer could not take in time
    bool holdsMovie = false;         // the movie's header reached the file
  };
  virtual Statistics statistics() const { return {}; }
  uint64_t droppedVideoFrames() const { return statistics().droppedVideoFrames; }
};

// Makes the sink of a record run. `file` is the capture file, already open and checked
// (CaptureFile.h); the sink owns it from then on.
using MovieSinkFactory =
    std::function<std::unique_ptr<MovieSink>(std::unique_ptr<CaptureFile> file, long captureFlags,
                                             OSStatus* status)>;
// Registered once by the movie writer.
void setMovieSinkFactory(MovieSinkFactory factory);
const MovieSinkFactory& movieSinkFactory();
