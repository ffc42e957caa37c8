#pragma once
// A slider whose value is a float in [minimum, maximum], as the panels' gain sliders are:
// the value set is the value read back (to the slider's resolution of 1/1000 of the range
// for values set by the user), and valueChangedByUser fires only for the user's moves.
//
// Main thread only.
#include <QSlider>

namespace appkit {

class FloatSlider : public QSlider {
  Q_OBJECT
public:
  explicit FloatSlider(float minimum = 0.f, float maximum = 1.f, QWidget* parent = nullptr);

  float floatValue() const { return mValue; }
  // Moves the knob without announcing a user change.
  void setFloatValue(float v);
  float minimumValue() const { return mMin; }
  float maximumValue() const { return mMax; }

signals:
  void valueChangedByUser(float value);

private:
  static constexpr int kSteps = 1000;
  int toSteps(float v) const;

  float mMin, mMax;
  float mValue;
  bool mSetting = false;
};

} // namespace appkit
