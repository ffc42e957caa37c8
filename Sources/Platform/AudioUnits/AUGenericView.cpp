#include "AUGenericView.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QSlider>

#include <algorithm>
#include <cmath>

#include "AppKit/PlainText.h"

namespace {
constexpr int kWidth = 440;

std::string formatValue(const AudioUnitParameterInfo& info, float v)
{
  char buf[64];
  const float span = std::fabs(info.maxValue - info.minValue);
  const int decimals = span >= 1000 ? 0 : span >= 10 ? 1 : 2;
  std::snprintf(buf, sizeof buf, "%.*f", decimals, double(v));
  std::string s = buf;
  const char* unit = parameterUnitLabel(info.unit);
  if (*unit)
    s += std::string(info.unit == kAudioUnitParameterUnit_Ratio ? "" : " ") + unit;
  return s;
}
} // namespace

AUGenericView::AUGenericView(AudioUnit unit, uint32_t displayFlags, QWidget* parent)
    : QWidget(parent), mUnit(unit), mFlags(displayFlags)
{
  setObjectName("AUGenericView");
  build();
}

void AUGenericView::setShowsExpertParameters(bool show)
{
  if (show == mShowExpert)
    return;
  mShowExpert = show;
  build();
}

int AUGenericView::sliderPosition(const AudioUnitParameterInfo& info, float value)
{
  const double lo = info.minValue, hi = info.maxValue;
  if (!(hi > lo))
    return 0;
  const double v = std::clamp(double(value), lo, hi);
  double t = (v - lo) / (hi - lo);
  if ((info.flags & kAudioUnitParameterFlag_IsLogarithmic) && lo > 0)
    t = std::log(v / lo) / std::log(hi / lo);
  return int(std::lround(t * kSliderSteps));
}

float AUGenericView::valueAtPosition(const AudioUnitParameterInfo& info, int position)
{
  const double lo = info.minValue, hi = info.maxValue;
  const double t = std::clamp(position, 0, kSliderSteps) / double(kSliderSteps);
  if ((info.flags & kAudioUnitParameterFlag_IsLogarithmic) && lo > 0 && hi > lo)
    return float(lo * std::pow(hi / lo, t));
  return float(lo + (hi - lo) * t);
}

void AUGenericView::build()
{
  // Rebuilt from nothing: the old controls and layout go.
  const QObjectList kids = children();
  for (QObject* child : kids)
    if (child->isWidgetType())
      delete child;
  delete layout();
  mRows.clear();

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(10, 8, 10, 8);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(4);
  int row = 0;
  if (mFlags & AUViewTitleDisplayFlag) {
    auto* title = appkit::newPlainLabel(QString::fromStdString(mUnit ? mUnit->name() : "(no unit)"), this);
    title->setObjectName("AUGenericViewTitle");
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    grid->addWidget(title, row++, 0, 1, 3);
  }
  if (mUnit && (mFlags & AUViewParametersDisplayFlag)) {
    const auto& params = mUnit->parameters();
    for (AudioUnitParameterID id = 0; id < params.size(); ++id) {
      const AudioUnitParameterInfo& info = params[id];
      if ((info.flags & kAudioUnitParameterFlag_ExpertMode) && !mShowExpert)
        continue;
      float v = info.defaultValue;
      AudioUnitGetParameter(mUnit, id, kAudioUnitScope_Global, 0, &v);
      Row r{id};
      grid->addWidget(appkit::newPlainLabel(QString::fromUtf8(info.name) + ":", this), row, 0,
                      Qt::AlignRight | Qt::AlignVCenter);
      if (info.unit == kAudioUnitParameterUnit_Boolean) {
        r.check = new QCheckBox(this);
        r.check->setChecked(v >= 0.5f);
        connect(r.check, &QCheckBox::toggled, this, [this, id](bool on) {
          AudioUnitSetParameter(mUnit, id, kAudioUnitScope_Global, 0, on ? 1.f : 0.f, 0);
        });
        grid->addWidget(r.check, row, 1, 1, 2);
      } else {
        r.slider = new QSlider(Qt::Horizontal, this);
        r.slider->setRange(0, kSliderSteps);
        r.slider->setValue(sliderPosition(info, v));
        r.value = appkit::newPlainLabel(QString::fromStdString(formatValue(info, v)), this);
        r.value->setMinimumWidth(80);
        connect(r.slider, &QSlider::valueChanged, this, [this, id](int pos) {
          const auto& p = mUnit->parameters()[id];
          const float value = valueAtPosition(p, pos);
          AudioUnitSetParameter(mUnit, id, kAudioUnitScope_Global, 0, value, 0);
          float now = value;
          AudioUnitGetParameter(mUnit, id, kAudioUnitScope_Global, 0, &now);
          showValue(id, now);
        });
        grid->addWidget(r.slider, row, 1);
        grid->addWidget(r.value, row, 2);
      }
      mRows.push_back(r);
      ++row;
    }
  }
  grid->setColumnStretch(1, 1);
  // The natural size: the width of a column of editors, the height its rows need.
  setFixedSize(kWidth, grid->sizeHint().height());
}

void AUGenericView::showValue(AudioUnitParameterID id, float value)
{
  for (auto& r : mRows)
    if (r.id == id && r.value)
      r.value->setText(QString::fromStdString(formatValue(mUnit->parameters()[id], value)));
}

QSlider* AUGenericView::sliderFor(AudioUnitParameterID id) const
{
  for (auto& r : mRows)
    if (r.id == id)
      return r.slider;
  return nullptr;
}

QCheckBox* AUGenericView::checkBoxFor(AudioUnitParameterID id) const
{
  for (auto& r : mRows)
    if (r.id == id)
      return r.check;
  return nullptr;
}

QLabel* AUGenericView::valueLabelFor(AudioUnitParameterID id) const
{
  for (auto& r : mRows)
    if (r.id == id)
      return r.value;
  return nullptr;
}

std::vector<AudioUnitParameterID> AUGenericView::shownParameters() const
{
  std::vector<AudioUnitParameterID> out;
  for (auto& r : mRows)
    out.push_back(r.id);
  return out;
}
