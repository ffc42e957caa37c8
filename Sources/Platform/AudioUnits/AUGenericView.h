#pragma once
// The generic parameter editor of an effect unit: its name, then one labelled control per
// parameter (a slider with a box beside it that shows the value in its unit and takes a
// typed one, or a check box for a switch). Its size is its natural size, fixed when it is
// made; a column of editors stacks them by it.
//
// Main thread only. Moving a slider or typing a value sets the parameter at once
// (AudioUnitSetParameter), so the change is heard from the next buffer the unit renders,
// and the row's other control follows. The editor does not own the unit and must not
// outlive it.
#include <QWidget>

#include <vector>

#include "AudioUnit.h"

class QDoubleSpinBox;
class QSlider;
class QCheckBox;

// Display flags: what the editor shows.
inline constexpr uint32_t AUViewTitleDisplayFlag = 1;
inline constexpr uint32_t AUViewPropertiesDisplayFlag = 2;
inline constexpr uint32_t AUViewParametersDisplayFlag = 4;

class AUGenericView : public QWidget {
  Q_OBJECT
public:
  // initWithAudioUnit:displayFlags:
  AUGenericView(AudioUnit unit, uint32_t displayFlags, QWidget* parent = nullptr);
  AudioUnit audioUnit() const { return mUnit; }
  // Expert parameters are left out unless shown; changing it rebuilds the controls and
  // the natural size.
  void setShowsExpertParameters(bool show);
  bool showsExpertParameters() const { return mShowExpert; }

  // The parameter a row edits (for tests and the slider's own use): its slider position
  // maps onto the parameter's range, logarithmically where the parameter says so.
  static int sliderPosition(const AudioUnitParameterInfo& info, float value);
  static float valueAtPosition(const AudioUnitParameterInfo& info, int position);
  static constexpr int kSliderSteps = 1000;

  // The controls, in parameter order (null where the row is a check box or a slider).
  QSlider* sliderFor(AudioUnitParameterID id) const;
  QCheckBox* checkBoxFor(AudioUnitParameterID id) const;
  QDoubleSpinBox* valueBoxFor(AudioUnitParameterID id) const;
  std::vector<AudioUnitParameterID> shownParameters() const;

private:
  void build();
  // Sets the parameter from a row's slider or box and shows what the unit took in both.
  void setParameter(AudioUnitParameterID id, float value, bool fromBox);

  struct Row {
    AudioUnitParameterID id;
    QSlider* slider = nullptr;
    QCheckBox* check = nullptr;
    QDoubleSpinBox* box = nullptr;
  };
  AudioUnit mUnit;
  uint32_t mFlags;
  bool mShowExpert = false;
  std::vector<Row> mRows;
};
