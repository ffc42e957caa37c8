#pragma once
// Sample-rate conversion of interleaved 32-bit float frames (libswresample), for the audio
// channel's path: the device's rate to the record rate, the record rate to a preview's.
//
// Threads: made, primed and freed off the audio thread; once primed, convert() allocates
// nothing for inputs up to the primed length and may run on the audio device's thread.
#include <cstdint>

struct SwrContext;

namespace kvcodec {

class Resampler {
public:
  Resampler() = default;
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  Resampler(Resampler&& other) noexcept : mSwr(other.mSwr), mChannels(other.mChannels)
  {
    other.mSwr = nullptr;
  }
  Resampler& operator=(Resampler&& other) noexcept;

  // False when FFmpeg refused the conversion (or none was asked for).
  bool open(uint32_t channels, double inRate, double outRate, bool highQuality);
  explicit operator bool() const { return mSwr != nullptr; }

  // Runs the largest input the path will give once, so that the converter's own buffers
  // are allocated now and not on the audio thread; scratch takes what comes out.
  void prime(uint32_t maxInFrames, float* scratch, uint32_t scratchFrames);

  // real-time: the frames written to out (at most outFrames), or a negative status.
  int convert(const float* in, uint32_t frames, float* out, uint32_t outFrames);

private:
  SwrContext* mSwr = nullptr;
  uint32_t mChannels = 0;
};

} // namespace kvcodec
