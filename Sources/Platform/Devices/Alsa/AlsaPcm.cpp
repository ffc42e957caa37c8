// A PCM's hw parameters for a stream format.
#include "Devices/Alsa/AlsaInternal.h"

#include <cerrno>

namespace kvdev::alsa {

// Sets up an interleaved PCM for `format` with periods of about `frames`.
int configure(snd_pcm_t* pcm, const AudioStreamBasicDescription& format, uint32_t frames)
{
  // The format is looked up before anything is allocated, so an unsupported one returns -EINVAL
  // with nothing to free.
  const AlsaSampleFormat* f = alsaSampleFormatFor(format);
  if (!f)
    return -EINVAL;
  snd_pcm_hw_params_t* hw = nullptr;
  if (snd_pcm_hw_params_malloc(&hw) < 0)
    return -ENOMEM;
  // Each call narrows the same parameter space and runs only while rc is non-negative, so the
  // first error skips the rest and is what the caller gets.
  int rc = snd_pcm_hw_params_any(pcm, hw);
  unsigned rate = unsigned(format.mSampleRate);
  snd_pcm_uframes_t period = frames;
  // Room for four periods: 512 frames ask for a buffer of 2048.
  snd_pcm_uframes_t buffer = snd_pcm_uframes_t(frames) * 4;
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_format(pcm, hw, f->format);
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_channels(pcm, hw, format.mChannelsPerFrame);
  // The rate must match exactly, while period and buffer size settle for the nearest the device
  // takes.
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (rc >= 0)
    rc = snd_pcm_hw_params(pcm, hw);
  snd_pcm_hw_params_free(hw);
  return rc;
}

} // namespace kvdev::alsa
