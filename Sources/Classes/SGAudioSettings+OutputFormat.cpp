// The output format: the format the track writes into the movie.
#include "SGAudioSettings.h"

void SGAudioSettings::makeASBDMovieSafe(AudioStreamBasicDescription*) {}
OSStatus SGAudioSettings::openAndConfigureStdAudio(ComponentInstance*) { return badComponentSelector; }
void SGAudioSettings::updateOutputFormat() {}
void SGAudioSettings::selectOutputFormat(QObject*) {}
void SGAudioSettings::updateOutputFormatText(QObject*) {}
