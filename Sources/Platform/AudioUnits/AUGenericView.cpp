/*
 * Builds a fixed-width panel of editors for an audio unit's global parameters: a check box for a
 * Boolean one, a slider with a number box for the others. build makes the rows from the unit's
 * parameter list, and runs again when expert parameters are shown or hidden. A moved slider or a
 * typed value goes through setParameter, which writes to the unit, reads back the value it holds
 * and updates the controls with their signals blocked. Check boxes write to the unit directly.
 */
#include "AUGenericView.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

#include "AppKit/PlainText.h"

namespace {
constexpr int kWidth = 440;

// Fewer decimals for wider ranges: 20 to 20000 shows none, -24 to 24 (a span of 48) shows one, 0
// to 1 shows two.
int decimalsFor(const AudioUnitParameterInfo& info)
{
  if (info.unit == kAudioUnitParameterUnit_Indexed)
    return 0;
  const float span = std::fabs(info.maxValue - info.minValue);
  return span >= 1000 ? 0 : span >= 10 ? 1 : 2;
}

// No suffix for an empty label. A ratio's label follows the number directly, other labels after a
// space.
QString unitSuffix(const AudioUnitParameterInfo& info)
{
  const char* unit = parameterUnitLabel(info.unit);
  if (!*unit)
    return {};
  return QString::fromUtf8(info.unit == kAudioUnitParameterUnit_Ratio ? "" : " ") +
         QString::fromUtf8(unit);
}

// A typed value beyond the range is taken and brought to its nearest end, not refused
// key by key (typing 100 into a box that stops at 24 gives 24, not 10).
class ParameterBox : public QDoubleSpinBox {
public:
  using QDoubleSpinBox::QDoubleSpinBox;

  QValidator::State validate(QString& text, int&) const override
  {
    const QString n = number(text);
    // The beginnings of a number must pass as Intermediate, or the box would refuse the first key.
    if (n.isEmpty() || n == "-" || n == "+" || n == locale().decimalPoint())
      return QValidator::Intermediate;
    bool ok = false;
    const double v = parse(n, &ok);
    if (!ok)
      return QValidator::Invalid;
    return v >= minimum() && v <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
  }
  double valueFromText(const QString& text) const override
  {
    bool ok = false;
    const double v = parse(number(text), &ok);
    // Text that is no number keeps the current value.
    if (!ok)
      return value();
    // What the box shows is what the unit gets: the value to the box's decimals.
    const double scale = std::pow(10.0, decimals());
    // Rounds first, then clamps: with one decimal and a maximum of 24, 3.14159 becomes 3.1 and 100
    // becomes 24.
    return std::clamp(std::round(v * scale) / scale, minimum(), maximum());
  }
  void fixup(QString& text) const override
  {
    bool ok = false;
    parse(number(text), &ok);
    // Rewrites the text as the box itself would show it; what cannot be read is left as it stands.
    if (ok)
      text = prefix() + textFromValue(valueFromText(text)) + suffix();
  }

protected:
  // Return sets the typed value and stays: it does not also press the sheet's Done.
  void keyPressEvent(QKeyEvent* event) override
  {
    QDoubleSpinBox::keyPressEvent(event);
    // The base class handles the key first and leaves Return ignored, so it would travel on to the
    // dialog; accepting it afterwards stops that.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
      event->accept();
  }

private:
  // Strips the suffix without its leading space, then trims, so the number is found whether or not
  // the user kept that space.
  QString number(QString text) const
  {
    if (!suffix().isEmpty() && text.endsWith(suffix().trimmed()))
      text.chop(suffix().trimmed().size());
    return text.trimmed();
  }
  // Tries the user's locale, then the C locale, so 0.5 can also be typed where the decimal mark is
  // a comma. Infinity and NaN count as unreadable.
  double parse(const QString& n, bool* ok) const
  {
    double v = locale().toDouble(n, ok);
    if (!*ok)
      v = QLocale::c().toDouble(n, ok);
    *ok = *ok && std::isfinite(v);
    return v;
  }
};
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

// Maps a value to a slider step, clamped to the range; an empty range gives 0. A logarithmic
// parameter needs a minimum above 0 and otherwise falls back to linear. From 20 to 20000, 632 sits
// at log(31.6) / log(1000), about the middle of the slider.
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

// The inverse of sliderPosition, with the same condition for the logarithmic scale: halfway
// between 20 and 20000 gives 20 * 1000^0.5, about 632. Positions are whole steps, so a value that
// goes there and back may change slightly.
float AUGenericView::valueAtPosition(const AudioUnitParameterInfo& info, int position)
{
  const double lo = info.minValue, hi = info.maxValue;
  const double t = std::clamp(position, 0, kSliderSteps) / double(kSliderSteps);
  if ((info.flags & kAudioUnitParameterFlag_IsLogarithmic) && lo > 0 && hi > lo)
    return float(lo * std::pow(hi / lo, t));
  return float(lo + (hi - lo) * t);
}

// Pointers obtained earlier from sliderFor, checkBoxFor or valueBoxFor dangle after this runs, and
// it must not be called from a signal of a control it deletes.
void AUGenericView::build()
{
  // Rebuilt from nothing: the old controls and layout go.
  const QObjectList kids = children();
  for (QObject* child : kids)
    if (child->isWidgetType())
      delete child;
  // A widget takes no second layout while it still has one, so the old one goes before the new
  // grid is made.
  delete layout();
  mRows.clear();

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(10, 8, 10, 8);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(4);
  int row = 0;
  if (mFlags & AUViewTitleDisplayFlag) {
    auto* title =
        appkit::newPlainLabel(QString::fromStdString(mUnit ? mUnit->name() : "(no unit)"), this);
    title->setObjectName("AUGenericViewTitle");
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    grid->addWidget(title, row++, 0, 1, 3);
  }
  if (mUnit && (mFlags & AUViewParametersDisplayFlag)) {
    const auto& params = mUnit->parameters();
    // The index in the list serves as the parameter's ID, here and in the later parameters()[id]
    // lookups.
    for (AudioUnitParameterID id = 0; id < params.size(); ++id) {
      const AudioUnitParameterInfo& info = params[id];
      if ((info.flags & kAudioUnitParameterFlag_ExpertMode) && !mShowExpert)
        continue;
      // Starts from the default, so `v` holds a usable value even if the call below leaves it
      // alone.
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
        // Initial values are set before the signals are connected, here and for the check box and
        // number box, so building the view writes nothing to the unit.
        r.slider->setValue(sliderPosition(info, v));
        // Beside the slider, the value as a box that also takes a typed one, in the
        // parameter's unit and clamped to its range.
        auto* box = new ParameterBox(this);
        // Decimals come first, because the box rounds its range and value to them. The step is one
        // unit of the last decimal: 0.1 with one decimal.
        box->setDecimals(decimalsFor(info));
        box->setRange(info.minValue, info.maxValue);
        box->setSingleStep(std::pow(10.0, -box->decimals()));
        box->setSuffix(unitSuffix(info));
        box->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
        box->setKeyboardTracking(false); // the value is set once typed, not per key
        box->setAccelerated(true);
        box->setMinimumWidth(96);
        box->setAccessibleName(QString::fromUtf8(info.name));
        box->setValue(v);
        r.box = box;
        connect(r.slider, &QSlider::valueChanged, this, [this, id](int pos) {
          setParameter(id, valueAtPosition(mUnit->parameters()[id], pos), false);
        });
        connect(box, &QDoubleSpinBox::valueChanged, this,
                [this, id](double value) { setParameter(id, float(value), true); });
        grid->addWidget(r.slider, row, 1);
        grid->addWidget(r.box, row, 2);
      }
      mRows.push_back(r);
      ++row;
    }
  }
  grid->setColumnStretch(1, 1);
  // The natural size: the width of a column of editors, the height its rows need.
  setFixedSize(kWidth, grid->sizeHint().height());
}

void AUGenericView::setParameter(AudioUnitParameterID id, float value, bool fromBox)
{
  AudioUnitSetParameter(mUnit, id, kAudioUnitScope_Global, 0, value, 0);
  float now = value;
  // Reads the parameter back, since the unit may hold something other than what was sent; `now`
  // starts as the sent value in case nothing is written to it.
  AudioUnitGetParameter(mUnit, id, kAudioUnitScope_Global, 0, &now);
  // The other control follows what the unit took; neither sets the parameter again.
  for (auto& r : mRows) {
    if (r.id != id)
      continue;
    // A slider that caused the change is left where the user holds it; moving it to the value read
    // back could pull it away during the drag.
    if (r.slider && fromBox) {
      const QSignalBlocker quiet(r.slider);
      r.slider->setValue(sliderPosition(mUnit->parameters()[id], now));
    }
    // Updated for both sources, so a typed number also changes to what the unit reports.
    if (r.box) {
      const QSignalBlocker quiet(r.box);
      r.box->setValue(now);
    }
  }
}

// Null for a parameter without a row, such as a hidden expert one, and for a Boolean, whose row
// has a check box instead.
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

QDoubleSpinBox* AUGenericView::valueBoxFor(AudioUnitParameterID id) const
{
  for (auto& r : mRows)
    if (r.id == id)
      return r.box;
  return nullptr;
}

// In row order, which is ascending by ID; hidden expert parameters are left out.
std::vector<AudioUnitParameterID> AUGenericView::shownParameters() const
{
  std::vector<AudioUnitParameterID> out;
  for (auto& r : mRows)
    out.push_back(r.id);
  return out;
}
