/*
 * Maps a float range onto 1000 integer slider steps while keeping the exact float beside them.
 */
#include "FloatSlider.h"

#include <algorithm>
#include <cmath>

namespace appkit {

FloatSlider::FloatSlider(float minimum, float maximum, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), mMin(minimum), mMax(maximum), mValue(minimum)
{
  setRange(0, kSteps);
  setSingleStep(10);
  setPageStep(100);
  connect(this, &QSlider::valueChanged, this, [this](int steps) {
    if (mSetting)
      return;
    mValue = mMin + (mMax - mMin) * float(steps) / float(kSteps);
    emit valueChangedByUser(mValue);
  });
}

int FloatSlider::toSteps(float v) const
{
  if (!(mMax > mMin))
    return 0;
  // In the range -1 to 1, 0.5 lies 0.75 of the way along and becomes step 750.
  return int(std::lround(std::clamp((v - mMin) / (mMax - mMin), 0.f, 1.f) * kSteps));
}

void FloatSlider::setFloatValue(float v)
{
  if (!std::isfinite(v))
    return;
  mValue = std::clamp(v, mMin, mMax);
  // setValue emits valueChanged synchronously; the flag stops the handler from rounding mValue to
  // a step (0.12345 would become 0.123) and from announcing a user change.
  mSetting = true;
  setValue(toSteps(mValue));
  mSetting = false;
}

} // namespace appkit
