// The card mixer's capture volume, mapped linearly over the element's raw range.
#include "Devices/Alsa/AlsaInternal.h"

#include <cmath>

namespace kvdev::alsa {

MixerGain::~MixerGain()
{
  // The handle may be set even when open() returned false, so it is closed here for that case too.
  if (mMixer)
    snd_mixer_close(mMixer);
}

bool MixerGain::open(int card)
{
  if (snd_mixer_open(&mMixer, 0) < 0)
    return false;
  const std::string name = "hw:" + std::to_string(card);
  if (snd_mixer_attach(mMixer, name.c_str()) < 0 ||
      snd_mixer_selem_register(mMixer, nullptr, nullptr) < 0 || snd_mixer_load(mMixer) < 0)
    return false;
  for (const char* want : {"Capture", "Mic"})
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mMixer); e; e = snd_mixer_elem_next(e))
      if (snd_mixer_selem_has_capture_volume(e) &&
          std::string(snd_mixer_selem_get_name(e)) == want) {
        mElem = e;
        break;
      }
  // Runs just when no name matched, and takes the first element with a capture volume.
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mMixer); e && !mElem; e = snd_mixer_elem_next(e))
    if (snd_mixer_selem_has_capture_volume(e))
      mElem = e;
  if (mElem)
    snd_mixer_selem_get_capture_volume_range(mElem, &mMin, &mMax);
  // An empty range is refused because get() divides by it; set() and get() need an open() that
  // returned true.
  return mElem && mMax > mMin;
}

OSStatus MixerGain::set(uint32_t channel, float gain)
{
  // With a raw range of 0 to 80, a gain of 0.25 gives 20.
  const long raw = mMin + long(std::lrint(double(gain) * double(mMax - mMin)));
  const int rc =
      channel == 0
          ? snd_mixer_selem_set_capture_volume_all(mElem, raw)
          : snd_mixer_selem_set_capture_volume(mElem, snd_mixer_selem_channel_id_t(channel - 1),
                                               raw);
  return rc < 0 ? ioErr : noErr;
}

OSStatus MixerGain::get(uint32_t channel, float* gain)
{
  // Pending events are handled first so that changes made by other programs show in the value
  // read.
  snd_mixer_handle_events(mMixer);
  long raw = 0;
  // Channel 0 reads the first channel; channel n is ALSA's n - 1.
  const auto ch = snd_mixer_selem_channel_id_t(channel == 0 ? 0 : channel - 1);
  if (snd_mixer_selem_get_capture_volume(mElem, ch, &raw) < 0)
    return paramErr;
  *gain = float(double(raw - mMin) / double(mMax - mMin));
  return noErr;
}

} // namespace kvdev::alsa
