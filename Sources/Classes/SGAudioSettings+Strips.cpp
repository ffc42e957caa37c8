// The channel strips box: one strip per channel of the record device.
#include "SGAudioSettings.h"

void SGAudioSettings::updateRecordDeviceChannelsBox(QObject*) {}
void SGAudioSettings::releaseChannelStrips() { mRecDeviceChannelStrips.clear(); }
unsigned SGAudioSettings::enabledChannelsCount() const { return 0; }
