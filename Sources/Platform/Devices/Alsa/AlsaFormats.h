#pragma once
// The pure parts of the ALSA backend, kept apart so they can be checked on recorded device
// descriptions: the sample-format table, the hw parameter space -> format list mapping,
// the text form in which a probe records a parameter space, and the /proc lookup of the
// process holding a PCM.
#include <alsa/asoundlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Media/AudioFormat.h"

namespace kvdev {

struct AlsaSampleFormat {
  snd_pcm_format_t format;
  const char* name; // as snd_pcm_format_name gives it
  uint32_t flags;   // stream description flags
  uint32_t bits;    // significant bits
  uint32_t bytes;   // bytes per sample in memory
};

// Every sample format we can record or play; others in a device's space are ignored.
const std::vector<AlsaSampleFormat>& alsaSampleFormatTable();
const AlsaSampleFormat* alsaSampleFormat(snd_pcm_format_t format);
const AlsaSampleFormat* alsaSampleFormatNamed(const std::string& name);
// The table row a stream description stands for, or null.
const AlsaSampleFormat* alsaSampleFormatFor(const AudioStreamBasicDescription& d);
AudioStreamBasicDescription alsaStreamDescription(const AlsaSampleFormat& f, double rate,
                                                  uint32_t channels);

// What a hw PCM accepts: its sample formats, its rate range and channel range. `rates`,
// when not empty, is the discrete list the probe found (rate ranges with holes).
struct AlsaHwSpace {
  std::vector<std::string> formats;
  uint32_t rateMin = 0, rateMax = 0;
  std::vector<uint32_t> rates;
  uint32_t channelsMin = 0, channelsMax = 0;
  bool operator==(const AlsaHwSpace&) const = default;
};

// The usual rates a space offers.
const std::vector<uint32_t>& alsaStandardRates();

// The format list ("#frm"): for each known sample format (device order), each channel
// count (at most 32), each standard rate inside the space. Unknown format names are
// skipped; an empty or inverted range gives nothing.
std::vector<AudioStreamBasicDescription> alsaFormatList(const AlsaHwSpace& space);

// The recorded text form, one "key: value" per line ("formats: S16_LE S32_LE",
// "rates: 8000-192000" or "rates: 44100 48000", "channels: 1-2"); '#' starts a comment.
// Null when a line cannot be read or a key is missing.
std::optional<AlsaHwSpace> parseAlsaHwSpace(const std::string& text);
std::string formatAlsaHwSpace(const AlsaHwSpace& space);

// The process holding /dev/snd/pcmC<card>D<device><c|p>, found by reading the fd links
// under `procRoot` ("/proc" normally): the lowest pid other than `selfPid`, or -1. Only
// numeric entries are read, links are read with readlink and never followed.
int32_t alsaPcmHolder(const std::string& procRoot, int card, int device, bool capture,
                      int32_t selfPid);

} // namespace kvdev

namespace kvdev {

// Real-time safe sample conversion between a table format and 32-bit float (full scale
// +-1); out-of-range floats are clipped on the way out.
void alsaSamplesToFloat(const AlsaSampleFormat& f, const void* in, float* out, size_t samples);
void alsaFloatToSamples(const AlsaSampleFormat& f, const float* in, void* out, size_t samples);

} // namespace kvdev
