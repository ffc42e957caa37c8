/*
 * Turns a device's parameter space into a list of stream formats and converts samples between
 * those formats and float. One constant table drives both: format names are looked up in it to
 * build stream descriptions, and a description is matched back to its row, whose layout tells the
 * converters how to step through the bytes. The text reader and writer carry the same space to and
 * from a string. The holder lookup stands apart and searches a directory tree named by the caller.
 * Nothing here opens a sound device or keeps changing state.
 */
#include "Devices/Alsa/AlsaFormats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace kvdev {

namespace {
constexpr uint32_t kSigned = kAudioFormatFlagIsSignedInteger;
constexpr uint32_t kPacked = kAudioFormatFlagIsPacked;
constexpr uint32_t kFloat = kAudioFormatFlagIsFloat;
constexpr uint32_t kBig = kAudioFormatFlagIsBigEndian;
constexpr uint32_t kMaxChannels = 32;
} // namespace

const std::vector<AlsaSampleFormat>& alsaSampleFormatTable()
{
  // No two rows may share flags, bits and bytes, because alsaSampleFormatFor tells them apart by
  // these and takes the first match. A new row also needs a case in both converters: without one,
  // reading gives silence and writing leaves the output bytes as they were.
  static const std::vector<AlsaSampleFormat> table = {
      {SND_PCM_FORMAT_FLOAT_LE, "FLOAT_LE", kFloat | kPacked, 32, 4},
      {SND_PCM_FORMAT_S32_LE, "S32_LE", kSigned | kPacked, 32, 4},
      {SND_PCM_FORMAT_S24_3LE, "S24_3LE", kSigned | kPacked, 24, 3},
      // 24 bits in the low three bytes of four: not packed, not aligned high.
      {SND_PCM_FORMAT_S24_LE, "S24_LE", kSigned, 24, 4},
      {SND_PCM_FORMAT_S16_LE, "S16_LE", kSigned | kPacked, 16, 2},
      {SND_PCM_FORMAT_S8, "S8", kSigned | kPacked, 8, 1},
      {SND_PCM_FORMAT_U8, "U8", kPacked, 8, 1},
      {SND_PCM_FORMAT_FLOAT64_LE, "FLOAT64_LE", kFloat | kPacked, 64, 8},
      {SND_PCM_FORMAT_S16_BE, "S16_BE", kSigned | kPacked | kBig, 16, 2},
      {SND_PCM_FORMAT_S32_BE, "S32_BE", kSigned | kPacked | kBig, 32, 4},
  };
  return table;
}

const AlsaSampleFormat* alsaSampleFormat(snd_pcm_format_t format)
{
  for (auto& row : alsaSampleFormatTable())
    if (row.format == format)
      return &row;
  return nullptr;
}

const AlsaSampleFormat* alsaSampleFormatNamed(const std::string& name)
{
  for (auto& row : alsaSampleFormatTable())
    if (name == row.name)
      return &row;
  return nullptr;
}

const AlsaSampleFormat* alsaSampleFormatFor(const AudioStreamBasicDescription& d)
{
  if (d.mFormatID != kAudioFormatLinearPCM || d.mChannelsPerFrame == 0)
    return nullptr;
  // The frame size is part of the match because it separates packed from padded samples: stereo
  // S24_3LE has 6 bytes a frame, S24_LE has 8. Flags must be equal as a whole, so one extra flag
  // means no match.
  for (auto& row : alsaSampleFormatTable())
    if (row.flags == d.mFormatFlags && row.bits == d.mBitsPerChannel &&
        row.bytes * d.mChannelsPerFrame == d.mBytesPerFrame)
      return &row;
  return nullptr;
}

AudioStreamBasicDescription alsaStreamDescription(const AlsaSampleFormat& f, double rate,
                                                  uint32_t channels)
{
  // Filled so that alsaSampleFormatFor leads back to the same row for any channel count above
  // zero. S24_3LE in stereo gives 6 bytes per frame and per packet.
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = f.flags;
  d.mBytesPerFrame = f.bytes * channels;
  d.mFramesPerPacket = 1;
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = f.bits;
  return d;
}

const std::vector<uint32_t>& alsaStandardRates()
{
  static const std::vector<uint32_t> rates = {8000,  11025, 16000, 22050,  32000, 44100,
                                              48000, 88200, 96000, 176400, 192000};
  return rates;
}

std::vector<AudioStreamBasicDescription> alsaFormatList(const AlsaHwSpace& space)
{
  std::vector<uint32_t> rates;
  // A discrete list is used as it stands, unusual rates included, and the minimum and maximum are
  // then ignored. "48000 44100 48000" becomes 44100, 48000.
  if (!space.rates.empty()) {
    rates = space.rates;
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  } else {
    for (uint32_t r : alsaStandardRates())
      if (r >= space.rateMin && r <= space.rateMax)
        rates.push_back(r);
    // A device fixed at an unusual rate still has that one.
    if (rates.empty() && space.rateMin && space.rateMin == space.rateMax)
      rates.push_back(space.rateMin);
  }
  std::vector<AudioStreamBasicDescription> list;
  if (space.channelsMin == 0 || space.channelsMin > space.channelsMax)
    return list;
  // A range of 1-64 is cut to 1-32. If the minimum itself is above 32, the channel loop never runs
  // and the list stays empty.
  const uint32_t maxCh = std::min(space.channelsMax, kMaxChannels);
  // Rates vary fastest, then channels, then formats. S16_LE and S32_LE with 1-2 channels at 44100
  // and 48000 give eight entries, beginning with S16_LE mono at 44100 and at 48000.
  for (auto& name : space.formats) {
    const AlsaSampleFormat* f = alsaSampleFormatNamed(name);
    if (!f)
      continue;
    for (uint32_t ch = space.channelsMin; ch <= maxCh; ++ch)
      for (uint32_t r : rates)
        list.push_back(alsaStreamDescription(*f, r, ch));
  }
  return list;
}

namespace {

bool parseU32(const std::string& s, uint32_t* out)
{
  // Nine digits at most keep the value below 2^32, so stoul cannot throw and the cast loses
  // nothing. Signs and spaces are refused.
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit))
    return false;
  *out = uint32_t(std::stoul(s));
  return true;
}

bool parseRange(const std::string& s, uint32_t* lo, uint32_t* hi)
{
  // A single number gives a range of one value: "2" sets both ends to 2. "-5", "1-2-3" and "8-1"
  // all fail. The outputs may be partly written on failure, so callers must discard them.
  const auto dash = s.find('-');
  if (dash == std::string::npos) {
    if (!parseU32(s, lo))
      return false;
    *hi = *lo;
    return true;
  }
  return parseU32(s.substr(0, dash), lo) && parseU32(s.substr(dash + 1), hi) && *lo <= *hi;
}

} // namespace

std::optional<AlsaHwSpace> parseAlsaHwSpace(const std::string& text)
{
  AlsaHwSpace space;
  bool haveFormats = false, haveRates = false, haveChannels = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Cutting at '#' comes before the split into words, so a line holding just a comment ends up
    // empty and is skipped.
    if (auto hash = line.find('#'); hash != std::string::npos)
      line.resize(hash);
    std::istringstream words(line);
    std::string key;
    if (!(words >> key))
      continue;
    std::vector<std::string> values;
    for (std::string w; words >> w;)
      values.push_back(w);
    // The colon belongs to the key, so "formats:S16_LE" without a space is an unknown key and
    // fails the whole text. Names are not checked here; alsaFormatList skips those it does not
    // know.
    if (key == "formats:") {
      space.formats = values;
      haveFormats = true;
    } else if (key == "rates:") {
      // A range leaves space.rates empty, which makes alsaFormatList pick standard rates within
      // it. A lone "48000" has no dash and becomes a discrete list of one.
      if (values.size() == 1 && values[0].find('-') != std::string::npos) {
        if (!parseRange(values[0], &space.rateMin, &space.rateMax))
          return std::nullopt;
      } else {
        for (auto& v : values) {
          uint32_t r = 0;
          if (!parseU32(v, &r))
            return std::nullopt;
          space.rates.push_back(r);
        }
        // A "rates:" line without values is refused here, which also keeps min_element and
        // max_element from being dereferenced on an empty list.
        if (space.rates.empty())
          return std::nullopt;
        space.rateMin = *std::min_element(space.rates.begin(), space.rates.end());
        space.rateMax = *std::max_element(space.rates.begin(), space.rates.end());
      }
      haveRates = true;
    } else if (key == "channels:") {
      if (values.size() != 1 || !parseRange(values[0], &space.channelsMin, &space.channelsMax))
        return std::nullopt;
      haveChannels = true;
    } else {
      return std::nullopt;
    }
  }
  if (!haveFormats || !haveRates || !haveChannels)
    return std::nullopt;
  return space;
}

std::string formatAlsaHwSpace(const AlsaHwSpace& space)
{
  std::string out = "formats:";
  for (auto& f : space.formats)
    out += " " + f;
  out += "\nrates:";
  // A fixed rate without a discrete list is written as "48000-48000"; the dash makes the parser
  // read it back as a range and not as a list.
  if (space.rates.empty())
    out += " " + std::to_string(space.rateMin) + "-" + std::to_string(space.rateMax);
  else
    for (uint32_t r : space.rates)
      out += " " + std::to_string(r);
  out += "\nchannels: " + std::to_string(space.channelsMin) + "-" +
         std::to_string(space.channelsMax) + "\n";
  return out;
}

int32_t alsaPcmHolder(const std::string& procRoot, int card, int device, bool capture,
                      int32_t selfPid)
{
  const std::string target =
      "/dev/snd/pcmC" + std::to_string(card) + "D" + std::to_string(device) + (capture ? "c" : "p");
  int32_t found = -1;
  DIR* proc = opendir(procRoot.c_str());
  if (!proc)
    return -1;
  while (dirent* e = readdir(proc)) {
    const char* name = e->d_name;
    // Process directories have purely numeric names. The length limit keeps the number within
    // int32_t.
    if (!*name || !std::all_of(name, name + std::strlen(name), ::isdigit) || std::strlen(name) > 9)
      continue;
    const int32_t pid = int32_t(std::atol(name));
    // Entries can come in any order, so the search goes on after a match, but a pid above the best
    // one so far cannot improve the result and its links are not read.
    if (pid == selfPid || (found != -1 && pid > found))
      continue;
    const std::string fdDir = procRoot + "/" + name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds)
      continue; // gone, or not ours to read
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.')
        continue;
      char link[256];
      // readlink adds no terminator, so one byte is kept for it. A longer link is cut off, yet
      // still cannot equal the much shorter target.
      const ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0)
        continue;
      link[n] = 0;
      if (target == link) {
        found = pid;
        // This leaves just the descriptor loop; a lower pid may still follow.
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

// Real-time.
void alsaSamplesToFloat(const AlsaSampleFormat& f, const void* in, float* out, size_t samples)
{
  const auto* b = static_cast<const uint8_t*>(in);
  switch (f.format) {
  // The bytes are copied unchanged, which relies on a little-endian host, and values beyond +-1
  // are not clipped in this direction.
  case SND_PCM_FORMAT_FLOAT_LE: std::memcpy(out, in, samples * 4); break;
  case SND_PCM_FORMAT_FLOAT64_LE:
    for (size_t i = 0; i < samples; ++i) {
      double v;
      std::memcpy(&v, b + 8 * i, 8);
      out[i] = float(v);
    }
    break;
  case SND_PCM_FORMAT_S32_LE:
  case SND_PCM_FORMAT_S32_BE:
    for (size_t i = 0; i < samples; ++i) {
      const uint8_t* p = b + 4 * i;
      // Building the value from single bytes works for any alignment and host byte order.
      // 0x40000000 becomes 0.5 and 0x80000000 becomes -1.
      const uint32_t u =
          f.format == SND_PCM_FORMAT_S32_LE
              ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
              : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
      out[i] = float(double(int32_t(u)) / 2147483648.0);
    }
    break;
  case SND_PCM_FORMAT_S24_3LE:
  case SND_PCM_FORMAT_S24_LE:
    for (size_t i = 0; i < samples; ++i) {
      const uint8_t* p = b + f.bytes * i;
      // The 24 bits go into the top three bytes, so their sign bit lands in bit 31 and the 32-bit
      // divisor fits. Bytes 00 00 40 give 0x40000000, which is 0.5. The fourth byte of S24_LE is
      // ignored; f.bytes sets the step of 3 or 4.
      const uint32_t u = uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24;
      out[i] = float(double(int32_t(u)) / 2147483648.0);
    }
    break;
  case SND_PCM_FORMAT_S16_LE:
  case SND_PCM_FORMAT_S16_BE:
    for (size_t i = 0; i < samples; ++i) {
      const uint8_t* p = b + 2 * i;
      const uint16_t u = f.format == SND_PCM_FORMAT_S16_LE ? uint16_t(p[0] | p[1] << 8)
                                                           : uint16_t(p[1] | p[0] << 8);
      out[i] = float(int16_t(u)) / 32768.0f;
    }
    break;
  case SND_PCM_FORMAT_S8:
    for (size_t i = 0; i < samples; ++i)
      out[i] = float(int8_t(b[i])) / 128.0f;
    break;
  case SND_PCM_FORMAT_U8:
    for (size_t i = 0; i < samples; ++i)
      out[i] = (float(b[i]) - 128.0f) / 128.0f;
    break;
  default: std::fill(out, out + samples, 0.0f); break;
  }
}

// Real-time.
void alsaFloatToSamples(const AlsaSampleFormat& f, const float* in, void* out, size_t samples)
{
  auto* b = static_cast<uint8_t*>(out);
  auto scaled = [](float v, double full, double lo, double hi) {
    // The second clamp is needed because positive full scale is one step too large: 1.0 for 16
    // bits gives 32768, which is cut to 32767, while -1.0 gives -32768 exactly.
    const double x = std::clamp(double(v), -1.0, 1.0) * full;
    return int64_t(std::lrint(std::clamp(x, lo, hi)));
  };
  for (size_t i = 0; i < samples; ++i) {
    switch (f.format) {
    case SND_PCM_FORMAT_FLOAT_LE: {
      const float v = std::clamp(in[i], -1.0f, 1.0f);
      std::memcpy(b + 4 * i, &v, 4);
      break;
    }
    case SND_PCM_FORMAT_FLOAT64_LE: {
      const double v = std::clamp(double(in[i]), -1.0, 1.0);
      std::memcpy(b + 8 * i, &v, 8);
      break;
    }
    case SND_PCM_FORMAT_S32_LE:
    case SND_PCM_FORMAT_S32_BE: {
      const auto u = uint32_t(int32_t(scaled(in[i], 2147483648.0, -2147483648.0, 2147483647.0)));
      uint8_t* p = b + 4 * i;
      // Byte k of the value, counted from the lowest, goes to place k in little-endian and to 3 -
      // k in big-endian.
      for (int k = 0; k < 4; ++k)
        p[f.format == SND_PCM_FORMAT_S32_LE ? k : 3 - k] = uint8_t(u >> (8 * k));
      break;
    }
    case SND_PCM_FORMAT_S24_3LE:
    case SND_PCM_FORMAT_S24_LE: {
      const auto u = uint32_t(int32_t(scaled(in[i], 8388608.0, -8388608.0, 8388607.0)));
      uint8_t* p = b + f.bytes * i;
      p[0] = uint8_t(u);
      p[1] = uint8_t(u >> 8);
      p[2] = uint8_t(u >> 16);
      // The padding byte repeats the sign: -1.0 is stored as 00 00 80 ff. For S24_3LE that place
      // belongs to the next sample and must not be written.
      if (f.bytes == 4)
        p[3] = (u & 0x800000) ? 0xff : 0;
      break;
    }
    case SND_PCM_FORMAT_S16_LE:
    case SND_PCM_FORMAT_S16_BE: {
      const auto u = uint16_t(int16_t(scaled(in[i], 32768.0, -32768.0, 32767.0)));
      uint8_t* p = b + 2 * i;
      p[f.format == SND_PCM_FORMAT_S16_LE ? 0 : 1] = uint8_t(u);
      p[f.format == SND_PCM_FORMAT_S16_LE ? 1 : 0] = uint8_t(u >> 8);
      break;
    }
    case SND_PCM_FORMAT_S8: b[i] = uint8_t(int8_t(scaled(in[i], 128.0, -128.0, 127.0))); break;
    // The signed result is moved up by 128: silence is 128, -1.0 is 0 and 1.0 is 255.
    case SND_PCM_FORMAT_U8: b[i] = uint8_t(scaled(in[i], 128.0, -128.0, 127.0) + 128); break;
    default: break;
    }
  }
}

} // namespace kvdev
