/*
 * Wraps one libswresample context that changes only the sample rate: open() builds it, prime()
 * feeds it silence so that it allocates its buffers early, convert() then runs it, and a move
 * hands over sole ownership.
 */
#include "Resampler.h"

#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace kvcodec {

Resampler::~Resampler() { swr_free(&mSwr); }

Resampler& Resampler::operator=(Resampler&& other) noexcept
{
  if (this != &other) {
    swr_free(&mSwr);
    mSwr = other.mSwr;
    mChannels = other.mChannels;
    other.mSwr = nullptr;
  }
  return *this;
}

bool Resampler::open(uint32_t channels, double inRate, double outRate, bool highQuality)
{
  swr_free(&mSwr);
  AVChannelLayout layout;
  av_channel_layout_default(&layout, int(channels));
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, int(outRate), &layout,
                          AV_SAMPLE_FMT_FLT, int(inRate), 0, nullptr) < 0)
    return false;
  // Set before swr_init(), which builds the filter from the options. Only an initialised context
  // reaches mSwr, so a failed open() leaves the object false.
  av_opt_set_int(swr, "filter_size", highQuality ? 32 : 16, 0);
  if (swr_init(swr) < 0) {
    swr_free(&swr);
    return false;
  }
  mSwr = swr;
  mChannels = channels;
  return true;
}

void Resampler::prime(uint32_t maxInFrames, float* scratch, uint32_t scratchFrames)
{
  if (!mSwr)
    return;
  std::vector<float> zeros(size_t(maxInFrames) * mChannels, 0.f);
  const uint8_t* in = reinterpret_cast<const uint8_t*>(zeros.data());
  uint8_t* out = reinterpret_cast<uint8_t*>(scratch);
  swr_convert(mSwr, &out, int(scratchFrames), &in, int(maxInFrames));
  // The second pass runs on the filter history left by the first, as later calls do.
  swr_convert(mSwr, &out, int(scratchFrames), &in, int(maxInFrames));
}

// real-time
int Resampler::convert(const float* in, uint32_t frames, float* out, uint32_t outFrames)
{
  // Interleaved samples need one plane pointer for all channels. Input that does not fit into
  // outFrames stays buffered for the next call.
  const uint8_t* i = reinterpret_cast<const uint8_t*>(in);
  uint8_t* o = reinterpret_cast<uint8_t*>(out);
  return swr_convert(mSwr, &o, int(outFrames), &i, int(frames));
}

} // namespace kvcodec
