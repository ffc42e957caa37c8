// The cards' PCM devices and what each stream takes, read once with non-blocking opens.
#include "Devices/Alsa/AlsaInternal.h"

#include <unistd.h>

#include <cerrno>

namespace kvdev::alsa {

// Walks the sound cards and their PCM devices, opening each direction a device offers just long
// enough to record its sample formats, rates and channel counts. enumerate() drives this: it reads
// names through the card's control handle, has probeStream() open the PCM by the name built here,
// and keeps a device if at least one direction is present. The same name, prefixed with "alsa:",
// becomes the device's uid. preferredFormat() stands apart and picks a default from a format list.
std::string pcmName(int card, int device)
{
  return "hw:" + std::to_string(card) + "," + std::to_string(device);
}

// Opens the PCM without waiting and reads its parameter space; a PCM held elsewhere
// reports busy (and, when we can see it, its holder).
namespace {
StreamProbe probeStream(int card, int device, snd_pcm_stream_t stream)
{
  StreamProbe p;
  p.present = true;
  snd_pcm_t* pcm = nullptr;
  const int rc = snd_pcm_open(&pcm, pcmName(card, device).c_str(), stream, SND_PCM_NONBLOCK);
  if (rc == -EBUSY) {
    p.busy = true;
    p.holder =
        alsaPcmHolder("/proc", card, device, stream == SND_PCM_STREAM_CAPTURE, int32_t(getpid()));
    // A busy PCM still counts as present, so enumerate() lists it, but its parameter space stays
    // unread.
    return p;
  }
  if (rc < 0) {
    // Any other open error marks this direction absent, which can drop the device from the list.
    p.present = false;
    return p;
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_malloc(&hw);
  if (hw && snd_pcm_hw_params_any(pcm, hw) >= 0) {
    for (auto& row : alsaSampleFormatTable())
      if (snd_pcm_hw_params_test_format(pcm, hw, row.format) == 0)
        p.space.formats.push_back(row.name);
    unsigned lo = 0, hi = 0;
    int dir = 0;
    snd_pcm_hw_params_get_rate_min(hw, &lo, &dir);
    snd_pcm_hw_params_get_rate_max(hw, &hi, &dir);
    p.space.rateMin = lo;
    p.space.rateMax = hi;
    // A range may have holes: keep only the standard rates it really takes.
    for (uint32_t r : alsaStandardRates())
      if (r >= lo && r <= hi && snd_pcm_hw_params_test_rate(pcm, hw, r, 0) == 0)
        p.space.rates.push_back(r);
    // lo and hi are reused for channels here, so the rate checks above have to come first.
    snd_pcm_hw_params_get_channels_min(hw, &lo);
    snd_pcm_hw_params_get_channels_max(hw, &hi);
    p.space.channelsMin = lo;
    p.space.channelsMax = hi;
  }
  snd_pcm_hw_params_free(hw);
  snd_pcm_close(pcm);
  return p;
}
} // namespace

// Prefers 48 kHz stereo, then 48 kHz with any channel count, then the first entry. Given 44100/2
// and 48000/6 it returns 48000/6; an empty list gives a zeroed format.
AudioStreamBasicDescription preferredFormat(const std::vector<AudioStreamBasicDescription>& list)
{
  for (auto& f : list)
    if (f.mSampleRate == 48000 && f.mChannelsPerFrame == 2)
      return f;
  for (auto& f : list)
    if (f.mSampleRate == 48000)
      return f;
  return list.empty() ? AudioStreamBasicDescription{} : list.front();
}

std::vector<AlsaDeviceDesc> enumerate(const std::set<int>& skipCards)
{
  std::vector<AlsaDeviceDesc> out;
  // -1 asks snd_card_next for the first card, and it hands back -1 after the last.
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    if (skipCards.count(card))
      continue;
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ("hw:" + std::to_string(card)).c_str(), SND_CTL_NONBLOCK) < 0)
      continue;
    // The numbered name remains if the card's info cannot be read.
    std::string cardName = "Card " + std::to_string(card);
    snd_ctl_card_info_t* cinfo = nullptr;
    snd_ctl_card_info_malloc(&cinfo);
    if (cinfo && snd_ctl_card_info(ctl, cinfo) == 0)
      cardName = snd_ctl_card_info_get_name(cinfo);
    snd_ctl_card_info_free(cinfo);
    snd_pcm_info_t* pinfo = nullptr;
    snd_pcm_info_malloc(&pinfo);
    int device = -1;
    while (pinfo && snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
      AlsaDeviceDesc d;
      d.card = card;
      d.device = device;
      d.uid = "alsa:" + pcmName(card, device);
      d.name = cardName;
      // Capture goes first, so when both directions carry a PCM name, the playback one ends up in
      // d.name.
      for (auto stream : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
        snd_pcm_info_set_device(pinfo, unsigned(device));
        snd_pcm_info_set_subdevice(pinfo, 0);
        snd_pcm_info_set_stream(pinfo, stream);
        // An error here means the device has no such direction, so it is not opened.
        if (snd_ctl_pcm_info(ctl, pinfo) < 0)
          continue;
        if (const char* pcm = snd_pcm_info_get_name(pinfo); pcm && *pcm)
          d.name = cardName + ": " + pcm;
        (stream == SND_PCM_STREAM_CAPTURE ? d.capture : d.playback) =
            probeStream(card, device, stream);
      }
      if (d.capture.present || d.playback.present)
        out.push_back(std::move(d));
    }
    snd_pcm_info_free(pinfo);
    snd_ctl_close(ctl);
  }
  return out;
}

} // namespace kvdev::alsa
