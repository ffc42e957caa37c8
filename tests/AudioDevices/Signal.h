#pragma once
// Signal checks shared by the audio device tests.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "Movies/ChannelComponent.h"

namespace kvtest {

// Amplitude of the `hz` component of channel `ch` of interleaved samples (Goertzel), over
// frames [first, first + count).
inline double toneAmplitude(const float* data, uint32_t channels, uint32_t ch, size_t first,
                            size_t count, double hz, double rate)
{
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < count; ++i) {
    const double s0 = data[(first + i) * channels + ch] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w);
  const double im = s2 * std::sin(w);
  return 2.0 * std::sqrt(re * re + im * im) / double(count);
}

// What an input proc saw: the samples (preallocated, so the proc never allocates), the
// frames counts per call, and the wall times of the first and latest call.
struct Capture {
  explicit Capture(size_t maxSamples)
      : samples(maxSamples), arrivalNs(4096), stampNs(4096), framesAt(4096)
  {
  }
  std::vector<float> samples;
  // Per call (up to 4096): when it arrived, its stamp and how many frames had come before it.
  std::vector<int64_t> arrivalNs, stampNs;
  std::vector<uint64_t> framesAt;
  std::atomic<size_t> used{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint32_t> oddCalls{0}; // calls whose frames count differed from `expect`
  std::atomic<int64_t> firstWallNs{0}, lastWallNs{0};
  uint32_t channels = 2;
  uint32_t expect = 0;
  // Set: every call must carry as many frames as the first (a device that hands over its
  // server's fragments), and `firstFrames` says how many.
  bool expectFirst = false;
  std::atomic<uint32_t> firstFrames{0};
  std::atomic<float> peak{0};

  static void proc(void* context, const float* data, uint32_t n, int64_t stamp)
  {
    auto* self = static_cast<Capture*>(context);
    const int64_t now = steadyNowNs();
    const uint64_t call = self->calls.fetch_add(1);
    if (call == 0)
      self->firstWallNs.store(now);
    if (call < self->arrivalNs.size()) {
      self->arrivalNs[call] = now;
      self->stampNs[call] = stamp;
      self->framesAt[call] = self->frames.load();
    }
    self->lastWallNs.store(now);
    if (call == 0)
      self->firstFrames.store(n);
    if ((self->expect && n != self->expect) ||
        (self->expectFirst && call > 0 && n != self->firstFrames.load()))
      self->oddCalls.fetch_add(1);
    const size_t count = size_t(n) * self->channels;
    const size_t at = self->used.load();
    float peak = self->peak.load();
    for (size_t i = 0; i < count; ++i)
      peak = std::max(peak, std::fabs(data[i]));
    self->peak.store(peak);
    if (at + count <= self->samples.size()) {
      std::copy(data, data + count, self->samples.begin() + long(at));
      self->used.store(at + count);
    }
    self->frames.fetch_add(n);
  }
};

// Frames per wall second over the calls a capture saw: the least-squares slope of frames
// against arrival time, so one late wake-up barely moves it.
inline double framesPerSecond(const Capture& c)
{
  const size_t n = std::min<size_t>(c.calls.load(), c.arrivalNs.size());
  if (n < 2)
    return 0;
  double mt = 0, mf = 0;
  for (size_t i = 0; i < n; ++i) {
    mt += double(c.arrivalNs[i] - c.arrivalNs[0]) * 1e-9;
    mf += double(c.framesAt[i]);
  }
  mt /= double(n);
  mf /= double(n);
  double num = 0, den = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(c.arrivalNs[i] - c.arrivalNs[0]) * 1e-9 - mt;
    num += t * (double(c.framesAt[i]) - mf);
    den += t * t;
  }
  return den > 0 ? num / den : 0;
}

} // namespace kvtest
