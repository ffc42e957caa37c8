#pragma once
// Internal to the ALSA backend: what its files share.
//   AlsaProbe.cpp   the cards' PCM devices and each stream's hw parameter space, read once
//                   when the backend is made;
//   AlsaPcm.cpp     a PCM set up for a stream format (hw parameters);
//   AlsaMixer.cpp   the card mixer's capture volume, the record side's hardware gain;
//   AlsaDevice.cpp  one device: its formats, gains and the capture and preview threads;
//   AlsaAudio.cpp   the backend over the devices the probe found.
// Threads: the probe runs on the thread making the backend; a device's calls come from any
// non-real-time thread, its streams run on threads of their own (AlsaAudio.h).
#include <alsa/asoundlib.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Devices/Alsa/AlsaFormats.h"
#include "Devices/AudioDevice.h"
#include "Devices/Common/DeviceEventThread.h"

namespace kvdev::alsa {

// ---- the probe (AlsaProbe.cpp) ----
struct StreamProbe {
  bool present = false;
  bool busy = false;
  int32_t holder = -1;
  AlsaHwSpace space;
};

// "hw:<card>,<device>"
std::string pcmName(int card, int device);

struct AlsaDeviceDesc {
  int card = -1, device = -1;
  std::string uid, name;
  StreamProbe capture, playback;
};

// Every PCM device of the cards not in `skipCards`, with what each stream takes.
std::vector<AlsaDeviceDesc> enumerate(const std::set<int>& skipCards);

// The format a device starts in: 48 kHz stereo when it has it.
AudioStreamBasicDescription preferredFormat(const std::vector<AudioStreamBasicDescription>& list);

// ---- hw parameters (AlsaPcm.cpp) ----
// Sets up an interleaved PCM for `format` with periods of about `frames`; an ALSA status.
int configure(snd_pcm_t* pcm, const AudioStreamBasicDescription& format, uint32_t frames);

// ---- the mixer (AlsaMixer.cpp) ----
// The card mixer's capture volume element: the record side's hardware gain. The playback
// side has none of ours: a card's playback volume is every program's on the machine, so the
// preview's gain is applied to our own sound.
class MixerGain {
public:
  ~MixerGain();
  bool open(int card); // false when the card has no capture volume
  OSStatus set(uint32_t channel, float gain);
  OSStatus get(uint32_t channel, float* gain);

private:
  snd_mixer_t* mMixer = nullptr;
  snd_mixer_elem_t* mElem = nullptr;
  long mMin = 0, mMax = 0;
};

// ---- a device (AlsaDevice.cpp) ----
std::shared_ptr<AudioDevice> makeAlsaDevice(
    std::shared_ptr<DeviceEventThread<AudioDeviceEvent>> events, AlsaDeviceDesc desc);

} // namespace kvdev::alsa
