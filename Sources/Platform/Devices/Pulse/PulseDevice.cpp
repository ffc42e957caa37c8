#include "Devices/Pulse/PulseDevice.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "Devices/Pulse/PulseCore.h"
#include "Devices/Pulse/PulseRequest.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "Base/ThreadCheck.h"

namespace kvdev {

namespace {
// The preview output's latency. The server's buffer is asked for at kPreviewServerUs with
// the sink's latency adjusted to it (which keeps the sink's own blocks small); what the
// server then gives decides the rest (PulsePlayback::size): it takes sound in blocks of
// its request size (pipewire-pulse: a whole graph cycle, and a cycle it cannot fill whole
// is silence and an underrun), so what a source keeps queued (its ring and the server's
// buffer) at its lowest over kPreviewWindowUs is kept at one such block and
// kPreviewMarginUs, and the server is given a block beyond that at most: the rest waits in
// the sources' rings, so that one source's block never pushes another's back. A queue
// more than kPreviewHysteresisUs above the target is skipped down to it where the sound is
// quieter than kPreviewQuietLevel, one under half of it made up with silence; a burst
// beyond kPreviewBurstUs (a stalled producer) is cut at once.
constexpr uint64_t kPreviewServerUs = 20000;
constexpr uint64_t kPreviewTargetUs = 12000; // until the server has told its block
constexpr uint64_t kPreviewMarginUs = 2000;
constexpr uint64_t kPreviewHysteresisUs = 3000;
constexpr uint64_t kPreviewPrebufUs = 6000;  // above pipewire-pulse's least cycle (5.3 ms)
constexpr uint64_t kPreviewBurstUs = 100000; // beyond pipewire-pulse's late bursts (30 ms)
constexpr uint64_t kPreviewWindowUs = 200000;
constexpr float kPreviewQuietLevel = 0.01f; // -40 dBFS: an excess is skipped where this quiet
constexpr uint64_t kPreviewRingUs = 250000; // a source queues at most this much
// How long a stopped capture stays open for the next start to take over.
constexpr pa_usec_t kPulseParkUs = 3'000'000;
// The most a fresh capture holds while it waits for its first timing report.
constexpr double kPulseHoldSeconds = 3.0;
// The most stopInput waits for a proc that is running to return (a stuck effect is
// stopped well before: SGAudio's watch gives it 2 s).
constexpr int kPulseStopWaitMs = 5000;
} // namespace

PulseDevice::PulseDevice(std::shared_ptr<PulseCore> core, std::string uid)
    : mCore(std::move(core)), mUid(std::move(uid))
{
}

PulseDevice::~PulseDevice()
{
  stopInput();
  if (!settleAbandoned()) {
    // The main loop is still inside our proc: the capture (and its stream) is left to it.
    (void)mCapture.release();
  } else {
    LoopLock loop(mCore->loop());
    closeCapture();
  }
  stopOutput();
  if (playthrough())
    setPlaythrough(false);
}

AudioDeviceInfo PulseDevice::info() const
{
  AudioDeviceInfo d;
  if (!mCore->deviceInfo(mUid, &d)) {
    d.uid = mUid;
    d.backend = "pulse";
    d.alive = false;
  }
  return d;
}

OSStatus PulseDevice::selectInput(uint32_t portId)
{
  KV_FAULT("PulseDevice::selectInput");
  return mCore->selectPort(mUid, true, portId);
}

OSStatus PulseDevice::selectOutput(uint32_t portId)
{
  KV_FAULT("PulseDevice::selectOutput");
  return mCore->selectPort(mUid, false, portId);
}

OSStatus PulseDevice::setRecordFormat(const AudioStreamBasicDescription& f)
{
  KV_FAULT("PulseDevice::setRecordFormat");
  return mCore->chooseFormat(mUid, true, f, mInputRunning.load());
}

OSStatus PulseDevice::setPreviewFormat(const AudioStreamBasicDescription& f)
{
  KV_FAULT("PulseDevice::setPreviewFormat");
  return mCore->chooseFormat(mUid, false, f, mPreview.running());
}

void PulseDevice::streamState(pa_stream* s, void* self)
{
  (void)self;
  const auto st = pa_stream_get_state(s);
  // A stream that fails with its connection is told by the connection's own line.
  pa_context* c = pa_stream_get_context(s);
  if (st == PA_STREAM_FAILED && pulseContextReady(c))
    KV_LOG_ERR("-[PulseDevice streamState]", deviceGone);
}

OSStatus PulseDevice::startInput(AudioInputProc proc, void* context, uint32_t framesPerBuffer)
{
  KV_FAULT("PulseDevice::startInput");
  if (!proc || framesPerBuffer == 0 || framesPerBuffer > 65536)
    return paramErr;
  if (!mCore->connected())
    return deviceGone;
  if (!settleAbandoned())
    return deviceBusy;
  LoopLock loop(mCore->loop());
  if (mCapture && !mCapture->parked)
    return deviceBusy;
  std::string sourceName;
  pa_channel_map map;
  pa_sample_spec spec;
  if (const OSStatus st = mCore->streamTarget(mUid, true, &sourceName, &map, &spec); st != noErr)
    return st;
  if (mCapture) {
    // A parked capture of the same source and form is taken over as it runs.
    PulseCapture* cap = mCapture.get();
    if (cap->stream && pa_stream_get_state(cap->stream) == PA_STREAM_READY && !cap->orphaned &&
        cap->node == sourceName && cap->requestedFrames == framesPerBuffer &&
        cap->channels == spec.channels && cap->rate == spec.rate &&
        pa_channel_map_equal(&cap->map, &map)) {
      cancelParkTimer();
      mClock.resync();
      cap->proc = proc;
      cap->context = context;
      mProcGate.store(true);
      cap->parked = false;
      cap->replay = true;
      mCore->captureStarted(mUid, cap);
      mInputRunning.store(true);
      return noErr;
    }
    closeCapture();
  }

  auto cap = std::make_unique<PulseCapture>();
  cap->proc = proc;
  cap->context = context;
  cap->loop = mCore->loop();
  cap->gate = &mProcGate;
  cap->inProc = &mInProc;
  mProcGate.store(true);
  cap->requestedFrames = framesPerBuffer;
  cap->framesPerBuffer = framesPerBuffer;
  cap->channels = spec.channels;
  cap->rate = spec.rate;
  cap->hold.assign(size_t(kPulseHoldSeconds * spec.rate) * spec.channels, 0.0f);
  // The buffer that fills and those kept of the last 50 ms, at any buffer size the
  // server's fragment can make (the ring holds 2 buffers and 50 ms at most).
  const uint32_t smallest = std::min(kPulseCaptureMinFrames, framesPerBuffer);
  const size_t keptFrames = size_t(std::ceil(kPulseKeptSeconds * spec.rate));
  cap->ring.assign((2 * size_t(framesPerBuffer) + keptFrames) * spec.channels, 0.0f);
  cap->stamps.assign(1 + (keptFrames + smallest - 1) / smallest, 0);
  cap->slotCount = 1 + (keptFrames + framesPerBuffer - 1) / framesPerBuffer;
  mClock.start(spec.rate, "-[PulseDevice capture]");
  cap->clock = &mClock;
  // The connection may have gone between the check above and the lock.
  pa_context* ctx = pulseStreamContext(mCore->context(), "-[PulseDevice startInput]");
  if (!ctx)
    return deviceGone;
  cap->stream = pa_stream_new(ctx, "Kestrova capture", &spec, &map);
  if (!cap->stream)
    return deviceGone;
  // Small fragments: a monitor source otherwise hands over seconds at a time, and a
  // monitored input is heard a fragment later at least.
  const uint32_t frameBytes = uint32_t(pa_frame_size(&spec));
  const uint32_t fragFrames = std::max<uint32_t>(
      1,
      std::min<uint32_t>(framesPerBuffer, uint32_t(spec.rate * kPulseCaptureFragmentUs / 1000000)));
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  attr.tlength = uint32_t(-1);
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = fragFrames * frameBytes;
  cap->node = sourceName;
  cap->map = map;
  pa_stream_set_read_callback(cap->stream, &PulseCapture::readable, cap.get());
  pa_stream_set_moved_callback(cap->stream, &pulseStreamMoved<PulseCapture>, cap.get());
  pa_stream_set_state_callback(cap->stream, &PulseDevice::streamState, this);
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(cap->stream, sourceName.c_str(), &attr, flags) < 0) {
    closePulseStream(&cap->stream);
    return deviceGone;
  }
  mCore->captureStarted(mUid, cap.get());
  mCapture = std::move(cap);
  mInputRunning.store(true);
  return noErr;
}

void PulseDevice::stopInput()
{
  // The proc runs on the main loop holding its lock: one that does not return would hold
  // this call for ever. It is shut out first, without the lock, and waited for a bounded
  // time; after that the capture is abandoned (closed once the proc has returned).
  if (mAbandoned)
    return;
  mProcGate.store(false);
  if (!pa_threaded_mainloop_in_thread(mCore->loop())) {
    for (int waited = 0; mInProc.load(); ++waited) {
      if (waited >= kPulseStopWaitMs) {
        KV_LOG_ERR("-[PulseDevice stopInput] (the input proc did not return)", deviceBusy);
        mAbandoned = true;
        mInputRunning.store(false);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  LoopLock loop(mCore->loop());
  if (!mCapture || mCapture->parked)
    return;
  // A stream that ended with its connection (the server went) delivered its last buffers
  // without timing for that reason alone: the loss has its own line.
  const bool ended = !mCapture->stream || pa_stream_get_state(mCapture->stream) != PA_STREAM_READY;
  mCore->captureStopped(mUid);
  mInputRunning.store(false);
  if (!ended)
    mClock.report();
  if (ended || mCapture->orphaned) {
    closeCapture();
    return;
  }
  // Parked under the loop lock, the proc is not called again.
  mCapture->parked = true;
  mCapture->proc = nullptr;
  mCapture->context = nullptr;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mCore->loop());
  timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, kPulseParkUs);
  mParkTimer = api->time_new(api, &tv, &PulseDevice::parkEnded, this);
}

bool PulseDevice::settleAbandoned()
{
  if (!mAbandoned)
    return true;
  if (mInProc.load())
    return false;
  mAbandoned = false;
  LoopLock loop(mCore->loop());
  closeCapture();
  return true;
}

void PulseDevice::cancelParkTimer()
{
  if (!mParkTimer)
    return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mCore->loop());
  api->time_free(mParkTimer);
  mParkTimer = nullptr;
}

void PulseDevice::closeCapture()
{
  cancelParkTimer();
  if (!mCapture)
    return;
  if (!mCapture->parked)
    mCore->captureStopped(mUid);
  // With the callbacks gone under the loop lock, the stream is not read again.
  closePulseStream(&mCapture->stream);
  mCapture.reset();
  mInputRunning.store(false);
}

// Main loop: nobody took the parked capture over.
void PulseDevice::parkEnded(pa_mainloop_api* api, pa_time_event* e, const struct timeval*,
                            void* self)
{
  auto* dev = static_cast<PulseDevice*>(self);
  KV_ASSERT_THREAD(pa_threaded_mainloop_in_thread(dev->mCore->loop()), "Pulse main loop only");
  api->time_free(e);
  dev->mParkTimer = nullptr;
  if (dev->mCapture && dev->mCapture->parked)
    dev->closeCapture();
}

OSStatus PulseDevice::startOutput()
{
  KV_FAULT("PulseDevice::startOutput");
  if (!mCore->connected())
    return deviceGone;
  std::string sinkName;
  pa_channel_map map;
  pa_sample_spec spec;
  if (const OSStatus st = mCore->streamTarget(mUid, false, &sinkName, &map, &spec); st != noErr)
    return st;

  LoopLock loop(mCore->loop());
  if (mPlayback)
    return noErr;
  // The connection may have gone between the check above and the lock.
  pa_context* ctx = pulseStreamContext(mCore->outputContext(), "-[PulseDevice startOutput]");
  if (!ctx)
    return deviceGone;
  auto pb = std::make_unique<PulsePlayback>();
  pb->preview = &mPreview;
  pb->loop = mCore->loop();
  pb->channels = spec.channels;
  pb->rate = spec.rate;
  pb->context = ctx;
  pb->stream = pa_stream_new(ctx, "Kestrova preview", &spec, &map);
  if (!pb->stream)
    return deviceGone;
  // With the latency adjusted, tlength is the stream's buffer and the sink's latency
  // together; the rings decide how much of it is used.
  const auto framesOf = [&](uint64_t us) { return size_t(uint64_t(spec.rate) * us / 1000000); };
  const uint32_t frameBytes = uint32_t(pa_frame_size(&spec));
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(framesOf(kPreviewServerUs) * frameBytes);
  attr.tlength = uint32_t(framesOf(kPreviewServerUs) * frameBytes);
  attr.prebuf = uint32_t(framesOf(kPreviewPrebufUs) * frameBytes);
  attr.minreq = uint32_t(framesOf(2500) * frameBytes);
  attr.fragsize = uint32_t(-1);
  pb->node = sinkName;
  pb->startNs = steadyNowNs();
  pb->ceilingFrames = framesOf(kPreviewTargetUs + kPreviewMarginUs);
  pb->marginFrames = framesOf(kPreviewMarginUs);
  mUnderruns.store(0);
  pb->underruns = &mUnderruns;
  mPreviewWritten.store(0);
  pb->writtenTotal = &mPreviewWritten;
  pa_stream_set_write_callback(pb->stream, &PulsePlayback::writable, pb.get());
  pa_stream_set_underflow_callback(pb->stream, &PulsePlayback::underflow, pb.get());
  pa_stream_set_started_callback(pb->stream, &PulsePlayback::started, pb.get());
  pa_stream_set_moved_callback(pb->stream, &pulseStreamMoved<PulsePlayback>, pb.get());
  pa_stream_set_state_callback(pb->stream, &PulseDevice::streamState, this);
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_playback(pb->stream, sinkName.c_str(), &attr, flags, nullptr, nullptr) <
      0) {
    closePulseStream(&pb->stream);
    return deviceGone;
  }
  pb->timer = pa_context_rttime_new(ctx, pa_rtclock_now() + kPulseFeedPeriodUs,
                                    &PulsePlayback::tick, pb.get());
  mCore->playbackStarted(mUid, pb.get());
  mPlayback = std::move(pb);
  PreviewRingWriter::Shape shape;
  shape.channels = spec.channels;
  shape.capacityFrames = framesOf(kPreviewRingUs);
  shape.targetFrames = framesOf(kPreviewTargetUs);
  shape.hysteresisFrames = framesOf(kPreviewHysteresisUs);
  shape.burstFrames = framesOf(kPreviewBurstUs);
  shape.makeUpMargin = true;
  shape.quietLevel = kPreviewQuietLevel;
  shape.windowNs = int64_t(kPreviewWindowUs) * 1000;
  mPreview.start(shape);
  return noErr;
}

// Real-time.
void PulseDevice::writeOutput(uint32_t source, const float* interleaved, uint32_t frames)
{
  mPreview.write(source, interleaved, frames);
}

void PulseDevice::stopOutput()
{
  mPreview.stop();
  LoopLock loop(mCore->loop());
  if (!mPlayback)
    return;
  mCore->playbackStopped(mUid);
  if (mPlayback->timer)
    pa_threaded_mainloop_get_api(mCore->loop())->time_free(mPlayback->timer);
  closePulseStream(&mPlayback->stream);
  mPlayback.reset();
}

OSStatus PulseDevice::setHardwareGain(AudioSide side, uint32_t channel, float gain)
{
  KV_FAULT("PulseDevice::setHardwareGain");
  if (!(gain >= 0.0f && gain <= 1.0f))
    return paramErr;
  return mCore->setVolume(mUid, side == AudioSide::Record, channel, gain);
}

OSStatus PulseDevice::hardwareGain(AudioSide side, uint32_t channel, float* gain) const
{
  if (!gain)
    return paramErr;
  return mCore->volume(mUid, side == AudioSide::Record, channel, gain);
}

OSStatus PulseDevice::setPlaythrough(bool on)
{
  KV_FAULT("PulseDevice::setPlaythrough");
  return mCore->setLoopback(mUid, on);
}

bool PulseDevice::playthrough() const { return mCore->hasLoopback(mUid); }

} // namespace kvdev
