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
  explicit Capture(size_t maxSamples) : samples(maxSamples) {}
  std::vector<float> samples;
  std::atomic<size_t> used{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint32_t> oddCalls{0};  // calls whose frames count differed from `expect`
  std::atomic<int64_t> firstWallNs{0}, lastWallNs{0};
  std::atomic<uint64_t> framesBeforeLast{0};
  uint32_t channels = 2;
  uint32_t expect = 0;
  std::atomic<float> peak{0};

  static void proc(void* context, const float* data, uint32_t n, int64_t)
  {
    auto* self = static_cast<Capture*>(context);
    const int64_t now = steadyNowNs();
    if (self->calls.fetch_add(1) == 0)
      self->firstWallNs.store(now);
    self->framesBeforeLast.store(self->frames.load());
    self->lastWallNs.store(now);
    if (self->expect && n != self->expect)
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

} // namespace kvtest
