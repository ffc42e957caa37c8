#pragma once
// PulseAudio channel positions <-> our channel labels: one table, both directions.
#include <pulse/channelmap.h>

#include <vector>

#include "Devices/AudioDevice.h"

namespace kvdev {

struct PulsePositionLabel {
  pa_channel_position_t position;
  AudioChannelLabel label;
};

// Every position we name; aliases (left, subwoofer, ...) are the same numbers in libpulse.
const std::vector<PulsePositionLabel>& pulsePositionTable();

// Unknown and invalid positions give kAudioChannelLabelUnknown.
AudioChannelLabel labelFromPulsePosition(pa_channel_position_t position);
// A label with no position gives PA_CHANNEL_POSITION_INVALID.
pa_channel_position_t pulsePositionFromLabel(AudioChannelLabel label);

std::vector<AudioChannelLabel> labelsFromPulseMap(const pa_channel_map& map);
// False when a label has no position or there are more than PA_CHANNELS_MAX.
bool pulseMapFromLabels(const std::vector<AudioChannelLabel>& labels, pa_channel_map* map);

} // namespace kvdev
