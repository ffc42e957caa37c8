#include "Devices/Pulse/PulseStreams.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Base/Clock.h"
#include "Base/ThreadCheck.h"

namespace kvdev {

// Real-time (main loop).
void PulseCapture::feed(const float* samples, size_t count, int64_t deviceNs, size_t behind,
                        int64_t arrivalNs)
{
  const size_t total = size_t(framesPerBuffer) * channels;
  size_t done = 0; // samples of this fragment already taken
  while (count) {
    float* buffer = ring.data() + current * total;
    if (filled == 0)
      bufferDeviceNs = deviceNs == CaptureClock::kNoTiming
                           ? deviceNs
                           : deviceNs + int64_t(double(done / channels) * 1e9 / rate);
    const size_t n = std::min(count, total - filled);
    if (samples)
      std::memcpy(buffer + filled, samples, n * sizeof(float));
    else
      std::memset(buffer + filled, 0, n * sizeof(float));
    filled += n;
    count -= n;
    done += n;
    if (samples)
      samples += n;
    if (filled == total) {
      filled = 0;
      const int64_t stamp =
          clock->stamp(framesPerBuffer, bufferDeviceNs, arrivalNs ? arrivalNs : steadyNowNs(),
                       uint32_t((count + behind) / channels));
      if (!parked) {
        inProc->store(true);
        if (gate->load()) {
          if (replay) {
            for (size_t k = kept; k > 0; --k) {
              const size_t slot = (current + slotCount - k) % slotCount;
              proc(context, ring.data() + slot * total, framesPerBuffer, stamps[slot]);
            }
            replay = false;
          }
          proc(context, buffer, framesPerBuffer, stamp);
        }
        inProc->store(false);
      }
      stamps[current] = stamp;
      current = (current + 1) % slotCount;
      kept = std::min(kept + 1, slotCount - 1);
    }
  }
}

// Real-time (main loop).
void PulseCapture::take(const float* samples, size_t count, int64_t deviceNs, size_t behind)
{
  if (holding) {
    if (deviceNs == CaptureClock::kNoTiming && held + count <= hold.size()) {
      if (held == 0)
        heldSinceNs = steadyNowNs();
      if (samples)
        std::memcpy(hold.data() + held, samples, count * sizeof(float));
      else
        std::memset(hold.data() + held, 0, count * sizeof(float));
      held += count;
      return;
    }
    // The first timing report says when the held sound ended; held too long without one,
    // it goes on untimed, and so does the rest.
    holding = false;
    if (held) {
      const int64_t startNs = deviceNs == CaptureClock::kNoTiming
                                  ? deviceNs
                                  : deviceNs - int64_t(double(held / channels) * 1e9 / rate);
      // Stamped as they arrived, so that their age is judged from then.
      feed(hold.data(), held, startNs, count + behind, heldSinceNs);
      held = 0;
    }
  }
  feed(samples, count, deviceNs, behind, 0);
}

// Real-time (main loop). The first sample peeked is the stream's read index: the server
// captured it the stream's latency ago (source latency plus what waits in the stream).
void PulseCapture::size(pa_stream* s)
{
  sized = true;
  const pa_buffer_attr* a = pa_stream_get_buffer_attr(s);
  const size_t frameBytes = channels * sizeof(float);
  if (!a || a->fragsize == uint32_t(-1) || frameBytes == 0)
    return;
  const uint32_t fragment = uint32_t(a->fragsize / frameBytes);
  framesPerBuffer =
      std::clamp(fragment, std::min(kPulseCaptureMinFrames, requestedFrames), requestedFrames);
  const size_t keptFrames = size_t(std::ceil(kPulseKeptSeconds * rate));
  slotCount = std::min(stamps.size(), 1 + (keptFrames + framesPerBuffer - 1) / framesPerBuffer);
}

void PulseCapture::readable(pa_stream* s, size_t, void* self)
{
  KV_REALTIME_SCOPE("Pulse read callback");
  auto* cap = static_cast<PulseCapture*>(self);
  KV_ASSERT_THREAD(!cap->loop || pa_threaded_mainloop_in_thread(cap->loop), "Pulse main loop only");
  if (!cap->sized)
    cap->size(s);
  for (;;) {
    const size_t size = pa_stream_readable_size(s);
    if (size == 0 || size == size_t(-1))
      return;
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
      return;
    cap->delivered += bytes;
    int64_t deviceNs = CaptureClock::kNoTiming;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &latency, &negative) == 0)
      deviceNs = steadyNowNs() - (negative ? -1 : 1) * int64_t(latency) * 1000;
    // What waits behind this fragment: a fresh stream's first data can come before its
    // first timing report, a source's backlog all at once.
    const size_t behind = size > bytes ? (size - bytes) / sizeof(float) : 0;
    if (!cap->orphaned)
      cap->take(static_cast<const float*>(data), bytes / sizeof(float), deviceNs, behind);
    pa_stream_drop(s);
  }
}

void PulsePlayback::size()
{
  sized = true;
  const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream);
  const size_t frameBytes = channels * sizeof(float);
  if (!a || a->minreq == uint32_t(-1) || a->tlength == uint32_t(-1) || frameBytes == 0)
    return;
  const size_t length = a->tlength / frameBytes;
  blockFrames = std::max<size_t>(a->minreq / frameBytes, 1);
  // Never beyond the server's own buffer, less a block: it asks for no more than that.
  mostTarget = length > blockFrames ? length - blockFrames : length;
  leastTarget = std::min(blockFrames + marginFrames, mostTarget);
  mostTarget = std::min(mostTarget, leastTarget + kPulseMostExtraBlocks * blockFrames);
  underran = false;
  lastMoveNs = steadyNowNs();
  ceilingFrames = std::min(leastTarget + blockFrames, length);
  preview->retarget(leastTarget);
}

void PulsePlayback::adapt()
{
  if (!sized || blockFrames == 0)
    return;
  const int64_t now = steadyNowNs();
  size_t target = preview->targetFrames();
  if (underran && now - lastMoveNs >= kPulseRaiseGapNs && target < mostTarget) {
    target = std::min(target + blockFrames, mostTarget);
  } else if (!underran && now - lastMoveNs >= kPulseLowerAfterNs && target > leastTarget) {
    target = std::max(target - blockFrames, leastTarget);
  } else {
    underran = underran && target < mostTarget;
    return;
  }
  underran = false;
  lastMoveNs = now;
  const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream);
  const size_t length = a ? a->tlength / (channels * sizeof(float)) : target + blockFrames;
  ceilingFrames = std::min(target + blockFrames, length);
  preview->retarget(target);
}

void PulsePlayback::fill(size_t wantBytes)
{
  KV_REALTIME_SCOPE("Pulse write callback");
  KV_ASSERT_THREAD(!loop || pa_threaded_mainloop_in_thread(loop), "Pulse main loop only");
  if (!stream || orphaned || pa_stream_get_state(stream) != PA_STREAM_READY)
    return;
  if (!sized)
    size();
  adapt();
  const size_t frameBytes = channels * sizeof(float);
  // What the server holds of ours: its buffer as its own requests tell it (what it has
  // asked for and not yet been given, taken from its buffer's length). It is given no
  // more than the ceiling, and the rings keep their sources' queues at the target. (Its
  // latency report would count the sink's own latency too, which is not ours to keep, and
  // on pipewire-pulse a graph delay that holds none of our sound: kept at a target in
  // those terms, the buffer ran short of a cycle and the cycle played silence.)
  const size_t writable = pa_stream_writable_size(stream);
  if (writable == size_t(-1))
    return;
  // Sound waiting while nothing has been written since: the server's starvation begins at
  // the last write (a server that plays asks for more within milliseconds). Only once the
  // server has started playing the stream: a sink that rendered ahead while it was idle (a
  // null sink renders 2 s at a time) or that wakes from suspension takes a stream's first
  // sound late, and a stream we have just started is not a stalled server. (Our first
  // write stays under the server's first request, so asking for more tells nothing.)
  if (!served || !preview->anyQueued())
    starvedSinceNs = -1;
  else if (starvedSinceNs < 0)
    starvedSinceNs = lastWriteNs ? lastWriteNs : steadyNowNs();
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
  const size_t length = attr && attr->tlength != uint32_t(-1) ? attr->tlength : 0;
  const size_t held = length > writable ? (length - writable) / frameBytes : 0;
  const size_t room = ceilingFrames > held ? ceilingFrames - held : 0;
  size_t frames =
      std::min({wantBytes / frameBytes, writable / frameBytes, room, preview->readyFrames()});
  if (frames == 0) {
    preview->observe(held);
    return;
  }
  void* data = nullptr;
  size_t got = frames * frameBytes;
  if (pa_stream_begin_write(stream, &data, &got) < 0 || !data)
    return;
  frames = std::min(frames, got / frameBytes);
  const size_t n = preview->mix(static_cast<float*>(data), frames, held + frames);
  if (n == 0) {
    pa_stream_cancel_write(stream);
    return;
  }
  if (pa_stream_write(stream, data, n * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) == 0) {
    written += n * frameBytes;
    if (writtenTotal)
      writtenTotal->fetch_add(n * frameBytes, std::memory_order_relaxed);
    lastWriteNs = steadyNowNs();
    starvedSinceNs = -1;
  }
}

// Main loop: the server starts playing the stream (its first sound, or again after an
// underrun): it took what was written, so any starvation counts from here.
void PulsePlayback::started(pa_stream*, void* self)
{
  auto* pb = static_cast<PulsePlayback*>(self);
  KV_ASSERT_THREAD(!pb->loop || pa_threaded_mainloop_in_thread(pb->loop), "Pulse main loop only");
  pb->served = true;
  pb->lastWriteNs = steadyNowNs();
  pb->starvedSinceNs = -1;
}

void PulsePlayback::underflow(pa_stream*, void* self)
{
  auto* pb = static_cast<PulsePlayback*>(self);
  if (pb->underruns)
    pb->underruns->fetch_add(1, std::memory_order_relaxed);
  pb->underran = true;
}

void PulsePlayback::writable(pa_stream*, size_t bytes, void* self)
{
  static_cast<PulsePlayback*>(self)->fill(bytes);
}

void PulsePlayback::tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self)
{
  auto* pb = static_cast<PulsePlayback*>(self);
  if (pb->stream && pa_stream_get_state(pb->stream) == PA_STREAM_READY) {
    const size_t w = pa_stream_writable_size(pb->stream);
    if (w != size_t(-1))
      pb->fill(w);
  }
  pa_context_rttime_restart(pb->context, e, pa_rtclock_now() + kPulseFeedPeriodUs);
}

void closePulseStream(pa_stream** stream)
{
  pa_stream* s = *stream;
  if (!s)
    return;
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  pa_stream_set_underflow_callback(s, nullptr, nullptr);
  pa_stream_set_started_callback(s, nullptr, nullptr);
  pa_stream_set_moved_callback(s, nullptr, nullptr);
  pa_stream_set_state_callback(s, nullptr, nullptr);
  const auto state = pa_stream_get_state(s);
  if (state == PA_STREAM_READY || state == PA_STREAM_CREATING)
    pa_stream_disconnect(s);
  pa_stream_unref(s);
  *stream = nullptr;
}

} // namespace kvdev
