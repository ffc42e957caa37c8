/*
 * Translates channel layouts by linear search of one table, built on first use and only read after
 * that. The whole-map functions call the single-channel lookups once per channel and treat a miss
 * differently: reading a server's map keeps the channel as unknown, so indexes stay aligned, while
 * building one gives up.
 */
#include "Devices/Pulse/PulseChannelMap.h"

namespace kvdev {

const std::vector<PulsePositionLabel>& pulsePositionTable()
{
  // Never destroyed: libpulse's own thread may still read it while the process exits.
  static const auto* table = new std::vector<PulsePositionLabel>([] {
    std::vector<PulsePositionLabel> t = {
        {PA_CHANNEL_POSITION_MONO, kAudioChannelLabelMono},
        {PA_CHANNEL_POSITION_FRONT_LEFT, kAudioChannelLabelLeft},
        {PA_CHANNEL_POSITION_FRONT_RIGHT, kAudioChannelLabelRight},
        {PA_CHANNEL_POSITION_FRONT_CENTER, kAudioChannelLabelCenter},
        {PA_CHANNEL_POSITION_LFE, kAudioChannelLabelLFEScreen},
        // Pulse calls the surround pair of 5.1 "rear".
        {PA_CHANNEL_POSITION_REAR_LEFT, kAudioChannelLabelLeftSurround},
        {PA_CHANNEL_POSITION_REAR_RIGHT, kAudioChannelLabelRightSurround},
        {PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, kAudioChannelLabelLeftCenter},
        {PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, kAudioChannelLabelRightCenter},
        {PA_CHANNEL_POSITION_REAR_CENTER, kAudioChannelLabelCenterSurround},
        {PA_CHANNEL_POSITION_SIDE_LEFT, kAudioChannelLabelLeftSurroundDirect},
        {PA_CHANNEL_POSITION_SIDE_RIGHT, kAudioChannelLabelRightSurroundDirect},
        {PA_CHANNEL_POSITION_TOP_CENTER, kAudioChannelLabelTopCenterSurround},
        {PA_CHANNEL_POSITION_TOP_FRONT_LEFT, kAudioChannelLabelVerticalHeightLeft},
        {PA_CHANNEL_POSITION_TOP_FRONT_CENTER, kAudioChannelLabelVerticalHeightCenter},
        {PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, kAudioChannelLabelVerticalHeightRight},
        {PA_CHANNEL_POSITION_TOP_REAR_LEFT, kAudioChannelLabelTopBackLeft},
        {PA_CHANNEL_POSITION_TOP_REAR_CENTER, kAudioChannelLabelTopBackCenter},
        {PA_CHANNEL_POSITION_TOP_REAR_RIGHT, kAudioChannelLabelTopBackRight},
    };
    // Relies on both ranges being consecutive: n = 5 pairs AUX5 with Discrete0 + 5.
    for (int n = 0; n < 32; ++n)
      t.push_back({pa_channel_position_t(PA_CHANNEL_POSITION_AUX0 + n),
                   kAudioChannelLabelDiscrete0 + AudioChannelLabel(n)});
    return t;
  }());
  return *table;
}

AudioChannelLabel labelFromPulsePosition(pa_channel_position_t position)
{
  for (auto& row : pulsePositionTable())
    if (row.position == position)
      return row.label;
  return kAudioChannelLabelUnknown;
}

pa_channel_position_t pulsePositionFromLabel(AudioChannelLabel label)
{
  // The unknown label has no row, so a position that was read as unknown cannot be turned back.
  for (auto& row : pulsePositionTable())
    if (row.label == label)
      return row.position;
  return PA_CHANNEL_POSITION_INVALID;
}

std::vector<AudioChannelLabel> labelsFromPulseMap(const pa_channel_map& map)
{
  std::vector<AudioChannelLabel> labels;
  // The second bound keeps the index inside the fixed array even if the channel count is too
  // large.
  for (unsigned i = 0; i < map.channels && i < PA_CHANNELS_MAX; ++i)
    labels.push_back(labelFromPulsePosition(map.map[i]));
  return labels;
}

bool pulseMapFromLabels(const std::vector<AudioChannelLabel>& labels, pa_channel_map* map)
{
  // Checked before anything is written: the size must fit both the fixed array and the narrowing
  // to uint8_t below.
  if (!map || labels.empty() || labels.size() > PA_CHANNELS_MAX)
    return false;
  pa_channel_map_init(map);
  map->channels = uint8_t(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    map->map[i] = pulsePositionFromLabel(labels[i]);
    // The map is already partly filled here: {Left, Unknown} leaves channels = 2 and an invalid
    // second entry, so callers must ignore it on false.
    if (map->map[i] == PA_CHANNEL_POSITION_INVALID)
      return false;
  }
  return true;
}

} // namespace kvdev
