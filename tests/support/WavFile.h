#pragma once
// The WAV files tests play into the test servers (paplay): 16-bit PCM, one signal per
// channel.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// `seconds` of 16-bit PCM at `rate`, `channels` channels; frame i of channel k is
// `sample(k, i)`, in [-1, 1] (clipped). False when the file cannot be written.
bool writeWav(const std::string& path, uint32_t rate, uint16_t channels, double seconds,
              const std::function<double(uint16_t channel, uint32_t frame)>& sample);

// Channel k a sine of hz[k] at `amplitude` (peak, full scale 1).
bool writeToneWav(const std::string& path, double seconds, const std::vector<double>& hz,
                  double amplitude, uint32_t rate = 48000);

} // namespace kvtest
