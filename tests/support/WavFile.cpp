/*
 * Builds the whole WAV image in memory, header then samples, and writes it in one go; the tone
 * writer just supplies a sine per channel.
 */
#include "WavFile.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace kvtest {

bool writeWav(const std::string& path, uint32_t rate, uint16_t channels, double seconds,
              const std::function<double(uint16_t channel, uint32_t frame)>& sample)
{
  const uint32_t frames = uint32_t(seconds * rate);
  const uint32_t bytes = frames * channels * 2u;
  std::vector<uint8_t> out;
  out.reserve(44 + bytes);
  auto text = [&](const char* s) { out.insert(out.end(), s, s + 4); };
  // Low byte first whatever the host's byte order: 16 in 4 bytes gives 10 00 00 00 hex.
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      out.push_back(uint8_t(v >> (8 * i)));
  };
  text("RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36.
  le(36 + bytes, 4);
  text("WAVE");
  text("fmt ");
  le(16, 4);
  le(1, 2); // integer PCM
  le(channels, 2);
  le(rate, 4);
  le(rate * channels * 2u, 4);
  le(channels * 2u, 2);
  le(16, 2);
  text("data");
  le(bytes, 4);
  // Frames outermost, so channels interleave; clamping before scaling keeps 1.5 at 32767 instead
  // of wrapping negative.
  for (uint32_t i = 0; i < frames; ++i)
    for (uint16_t k = 0; k < channels; ++k)
      le(uint16_t(int16_t(std::lrint(32767 * std::clamp(sample(k, i), -1.0, 1.0)))), 2);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return bool(f);
}

bool writeToneWav(const std::string& path, double seconds, const std::vector<double>& hz,
                  double amplitude, uint32_t rate)
{
  // One channel per entry of hz, so k stays in range.
  return writeWav(path, rate, uint16_t(hz.size()), seconds, [&](uint16_t k, uint32_t i) {
    return amplitude * std::sin(2 * M_PI * hz[k] * i / rate);
  });
}

} // namespace kvtest
