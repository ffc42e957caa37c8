#pragma once
// The two streams a Pulse device runs: a capture (record side) and a playback (preview
// side). PulseDevice makes and ends them on its callers' threads, holding the main-loop
// lock; everything else here runs on the main-loop thread, in libpulse callbacks.
// The capture calls the input proc from there: real-time, no allocation, no lock.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <string>
#include <vector>

#include "Devices/AudioDevice.h"
#include "Devices/Common/CaptureClock.h"
#include "Devices/Common/PreviewRingWriter.h"
#include "Devices/Pulse/PulseRequest.h"

namespace kvdev {

// A running capture. Lives from startInput to stopInput; the main loop reads into it.
struct PulseCapture {
  pa_stream* stream = nullptr;
  pa_threaded_mainloop* loop = nullptr; // whose thread alone runs the callbacks
  AudioInputProc proc = nullptr;
  void* context = nullptr;
  // The device's: the proc is called only while `gate` is set, and `inProc` is set around
  // the test and the call, so that the device can shut the proc out without the lock.
  const std::atomic<bool>* gate = nullptr;
  std::atomic<bool>* inProc = nullptr;
  uint32_t requestedFrames = 0; // what startInput asked for
  // The buffers the proc is given: the server's fragment when that is smaller than the
  // request (set from the server's buffer attributes as its first sound comes), so that a
  // monitored input reaches the output as soon as the server hands it over.
  uint32_t framesPerBuffer = 0;
  bool sized = false;
  uint32_t channels = 0;
  double rate = 0;
  size_t filled = 0;
  int64_t bufferDeviceNs =
      CaptureClock::kNoTiming;   // the server's time of the filling buffer's first frame
  CaptureClock* clock = nullptr; // the device's, started with the stream
  std::string node;              // the source we record
  bool orphaned = false;         // the server moved us elsewhere: deliver nothing more
  uint64_t delivered = 0;        // bytes the server handed over (main loop; the stall check)
  pa_channel_map map{}; // what the stream was made with, to tell whether a start can take it over
  // Stopped, kept open for the next start to take over: the clock goes on, the proc is
  // not called.
  bool parked = false;
  // The buffers the stream fills, a ring of them allocated with the stream: the one at
  // `current` is filling, the `kept` before it are the last ones filled, with their
  // stamps. A monitor's sound comes rendered ahead, so the last buffers handed over before
  // a start takes the stream over hold what was captured after it: the new proc is given
  // them first (its consumer drops what came before its start).
  std::vector<float> ring; // two buffers and 50 ms, at any buffer size
  std::vector<int64_t> stamps;
  size_t slotCount = 0; // buffers in the ring at the size in use
  size_t current = 0, kept = 0;
  bool replay = false; // set when the stream is taken over

  // Until the stream's first timing report what it hands over is held (a source's
  // backlog can come before it, all at once, and only the report tells when it was
  // captured), for up to the hold's length; then it goes on untimed.
  std::vector<float> hold;
  size_t held = 0;
  bool holding = true;
  int64_t heldSinceNs = 0; // when the first of it arrived

  // Main loop, real-time: a fragment as the server hands it over, held or fed.
  void take(const float* samples, size_t count, int64_t deviceNs, size_t behind);
  // Main loop, real-time: whole buffers go to the proc as they fill (none while parked),
  // stamped by the clock;
  // null samples are a hole the server reported, filled with silence. `deviceNs` is when
  // the server says samples[0] was captured (CaptureClock::kNoTiming when it cannot say);
  // `behind`, the samples that arrived with these and wait after them; `arrivalNs`, when
  // they arrived (0: now).
  void feed(const float* samples, size_t count, int64_t deviceNs, size_t behind, int64_t arrivalNs);
  // Main loop, before the first sound: the buffer size from the fragment the server gave.
  void size(pa_stream* s);
  static void readable(pa_stream* s, size_t bytes, void* self);
};

// The fragment a capture asks for, and the smallest buffer it hands its proc.
inline constexpr pa_usec_t kPulseCaptureFragmentUs = 5000;
inline constexpr uint32_t kPulseCaptureMinFrames = 64;
// How much of its last buffers a capture keeps for a start that takes it over: more than
// a monitor's sound comes ahead of its capture time.
inline constexpr double kPulseKeptSeconds = 0.05;

// A running preview output, fed from the device's preview rings on the main loop.
struct PulsePlayback {
  pa_stream* stream = nullptr;
  pa_threaded_mainloop* loop = nullptr; // whose thread alone runs the callbacks
  pa_time_event* timer = nullptr;
  pa_context* context = nullptr;
  PreviewRingWriter* preview = nullptr; // the device's; mixed and kept at the target there
  uint32_t channels = 0;
  uint32_t rate = 0;
  size_t ceilingFrames = 0; // the server is given no more than this ahead of its playing
  size_t marginFrames = 0;  // kept beyond the server's block
  bool sized = false;       // the target and ceiling are the server's (size())
  // The target starts at one of the server's blocks and the margin; an underrun (the
  // sound came later than that: a busy machine, a server's thread late to hand a capture
  // over) raises it a block, up to the most, and a long quiet spell takes a block back.
  size_t blockFrames = 0, leastTarget = 0, mostTarget = 0;
  bool underran = false;
  int64_t lastMoveNs = 0;
  std::string node; // the sink we play to
  bool orphaned = false;
  std::atomic<uint64_t>* underruns = nullptr; // the device's count
  // For PulseCore's stall check (main loop): since when the server has taken nothing
  // while the sources had sound for it (-1: it takes), the bytes written so far and when
  // the last were; when the stream was made, and whether the server has started playing
  // it since.
  int64_t starvedSinceNs = -1;
  uint64_t written = 0;
  int64_t lastWriteNs = 0;
  int64_t startNs = 0;
  bool served = false;
  std::atomic<uint64_t>* writtenTotal = nullptr; // the device's count

  // Main loop. Gives the server what it asks for, as far as the sources have it and up to
  // the ceiling, and tells the rings what the server holds, so that they keep each
  // source's whole queue at the target.
  void fill(size_t wantBytes);
  // Main loop, once the stream is ready: the target and the ceiling from the block the
  // server takes at once (its request size, or its fragment if larger).
  void size();
  // Main loop: the target moved after an underrun or a quiet spell.
  void adapt();
  static void started(pa_stream* s, void* self);
  static void underflow(pa_stream* s, void* self);
  static void writable(pa_stream* s, size_t bytes, void* self);
  static void tick(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
};

// How often the playback looks at its ring, besides the server's write requests.
inline constexpr pa_usec_t kPulseFeedPeriodUs = 5000;
// The playback's target: the most blocks above the least it rises to after underruns, how
// soon after a move it may rise again, and how long without one before it comes down.
inline constexpr size_t kPulseMostExtraBlocks = 4;
inline constexpr int64_t kPulseRaiseGapNs = 100'000'000;
inline constexpr int64_t kPulseLowerAfterNs = 10'000'000'000;

// Streams are not connected with PA_STREAM_DONT_MOVE (with it a monitor source ignores the
// small fragment size), so when the server moves one because its node went away, it is
// corked and delivers nothing: the device has died, and must not record another source.
// `self` is a PulseCapture or a PulsePlayback.
template <typename Stream>
void pulseStreamMoved(pa_stream* s, void* self)
{
  auto* st = static_cast<Stream*>(self);
  const char* name = pa_stream_get_device_name(s);
  if (!name || st->node != name) {
    st->orphaned = true;
    pulseRequest(pa_stream_get_context(s), "-[PulseAudioBackend streamMoved]",
                 [&](pa_context*) { return pa_stream_cork(s, 1, nullptr, nullptr); });
  }
}

// Under the main-loop lock: no callback of the stream runs after this, it is disconnected
// and unreferenced, and *stream is null.
void closePulseStream(pa_stream** stream);

} // namespace kvdev
