// The effects sheet: the track's effect units and their editors.
#include "SGAudioSettings.h"

void SGAudioSettings::showFXPanel(QObject*) {}
void SGAudioSettings::addFXUnit(QComboBox*) {}
void SGAudioSettings::addFXUnitView(ComponentInstance) {}
void SGAudioSettings::removeFXUnit(QObject*) {}
void SGAudioSettings::closeFXPanel(QObject*) {}
void SGAudioSettings::fxSheetDidEnd(int, void*) {}
