// The standard audio compression dialog's window: format, its own choices, the channel
// layout, and a line that says why a choice cannot be written (OK is off while it shows).
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "AppKit/PlainText.h"
#include "AppKit/RunLoop.h"
#include "Movies/StdAudioCompression.h"

namespace {

// The dialog keeps one StdAudioChoice as the truth and treats the controls as a view of it. A
// user's pick goes through changed(), which writes that one value into mChoice and calls fill().
// fill() rebuilds the lists for the format, corrects values the format does not offer, shows or
// hides rows and ends in refresh(), which decides whether OK is enabled. The caller reads choice()
// after the dialog has been accepted.
class StdAudioDialog : public QDialog {
public:
  StdAudioDialog(const StdAudioSetup& setup, const StdAudioChoice& initial)
      : mSetup(setup), mChoice(initial)
  {
    // A format with one rate (AMR's 8000 Hz) says nothing of the rate the user wants.
    mWantedRate = stdAudioSampleRates(initial.formatID).size() > 1 ? initial.sampleRate
                                                                   : setup.input.mSampleRate;
    setObjectName("StdAudioDialog");
    setWindowTitle(QString::fromStdString(setup.title));
    auto* form = new QFormLayout(this);
    mFormat = combo("format");
    mRate = combo("rate");
    mDepth = combo("depth");
    mSampleType = combo("sampleType");
    mByteOrder = combo("byteOrder");
    mBitRate = combo("bitRate");
    mLayout = combo("layout");
    mRefusal = appkit::newPlainLabel();
    mRefusal->setObjectName("refusal");
    mRefusal->setWordWrap(true);
    mRefusal->setStyleSheet("color: #a00000;");
    auto* input = new QLabel(QString("%1 channel%2 at %3 Hz")
                                 .arg(setup.input.mChannelsPerFrame)
                                 .arg(setup.input.mChannelsPerFrame == 1 ? "" : "s")
                                 .arg(setup.input.mSampleRate));
    input->setObjectName("input");
    form->addRow("Recorded:", input);
    form->addRow("Format:", mFormat);
    form->addRow("Sample rate:", mRate);
    mDepthLabel = new QLabel("Bit depth:");
    form->addRow(mDepthLabel, mDepth);
    mSampleTypeLabel = new QLabel("Samples:");
    form->addRow(mSampleTypeLabel, mSampleType);
    mByteOrderLabel = new QLabel("Byte order:");
    form->addRow(mByteOrderLabel, mByteOrder);
    mBitRateLabel = new QLabel("Bit rate:");
    form->addRow(mBitRateLabel, mBitRate);
    form->addRow("Channel layout:", mLayout);
    form->addRow(mRefusal);
    mButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(mButtons);
    // The choice is judged once more before closing, so a refused one cannot be accepted even if
    // the signal arrives by some way other than the enabled OK button.
    connect(mButtons, &QDialogButtonBox::accepted, this, [this] {
      if (refresh())
        accept();
    });
    connect(mButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Each item carries its value as item data. select() and changed() work with that data and not
    // with the text, so names can change freely.
    for (OSType f : setup.formats)
      mFormat->addItem(QString::fromStdString(stdAudioFormatName(f)), f);
    mSampleType->addItem("Integer", false);
    mSampleType->addItem("Floating point", true);
    mByteOrder->addItem("Little-endian", false);
    mByteOrder->addItem("Big-endian", true);
    auto* model = new QStandardItemModel(mLayout);
    for (uint32_t tag : setup.layoutTags) {
      auto* item = new QStandardItem(QString::fromStdString(stdAudioLayoutName(tag)));
      // UserRole is the role QComboBox searches by default, so select() finds tags in this
      // hand-made model as it does in the other lists.
      item->setData(tag, Qt::UserRole);
      if (stdAudioLayoutChannels(tag, setup) != setup.input.mChannelsPerFrame)
        item->setEnabled(false);
      model->appendRow(item);
    }
    mLayout->setModel(model);

    fill();
    // The activated signal comes from the user's picks and not from setCurrentIndex, so refilling
    // the controls in fill() does not call changed() again.
    for (QComboBox* c : {mFormat, mRate, mDepth, mSampleType, mByteOrder, mBitRate, mLayout})
      connect(c, &QComboBox::activated, this, [this, c] { changed(c); });
  }

  const StdAudioChoice& choice() const { return mChoice; }

private:
  QComboBox* combo(const char* name)
  {
    auto* c = new QComboBox;
    c->setObjectName(name);
    return c;
  }

  // Selects the item holding a value. A value not in the list selects the first item, and an empty
  // list gets no selection.
  static void select(QComboBox* c, const QVariant& v)
  {
    const int at = c->findData(v);
    c->setCurrentIndex(at >= 0 ? at : (c->count() ? 0 : -1));
  }

  // The choice into the controls; the lists follow the format.
  void fill()
  {
    // mFilling makes changed() return early while the lists are half built, when the current items
    // do not yet match mChoice.
    mFilling = true;
    const OSType f = mChoice.formatID;
    select(mFormat, f);
    mRate->clear();
    for (double r : stdAudioSampleRates(f))
      mRate->addItem(QString("%1 Hz").arg(r), r);
    // Only mChoice is corrected; mWantedRate keeps what the user asked for, so a later format can
    // return to it.
    if (mRate->findData(mChoice.sampleRate) < 0)
      mChoice.sampleRate = nearestRate(f, mChoice.sampleRate);
    select(mRate, mChoice.sampleRate);

    const bool pcm = f == kAudioFormatLinearPCM;
    // isFloat counts for PCM alone. It stays set in the choice under other formats, and without
    // the test it would be passed on for them too.
    const auto depths = stdAudioBitDepths(f, pcm && mChoice.isFloat);
    mDepth->clear();
    for (uint32_t d : depths)
      mDepth->addItem(QString("%1-bit").arg(d), d);
    // An unavailable depth becomes 16 where that is offered, else the first: 8-bit PCM switched to
    // Apple Lossless gives 16, and 24-bit integer switched to floating point gives 32. Formats
    // without depths leave the value alone, so going from PCM to AAC and back keeps 24-bit.
    if (!depths.empty() && std::find(depths.begin(), depths.end(), mChoice.bits) == depths.end())
      mChoice.bits = std::find(depths.begin(), depths.end(), 16u) != depths.end() ? 16 : depths[0];
    select(mDepth, mChoice.bits);
    select(mSampleType, mChoice.isFloat);
    select(mByteOrder, mChoice.bigEndian);

    const uint32_t n = mSetup.input.mChannelsPerFrame;
    mBitRate->clear();
    mBitRate->addItem("Automatic", 0u);
    for (uint32_t b : stdAudioBitRates(n))
      mBitRate->addItem(QString("%1 kbit/s").arg(b / 1000), b);
    select(mBitRate, mChoice.bitRate);
    select(mLayout, mChoice.layoutTag);

    const bool depth = !depths.empty(), aac = f == kAudioFormatMPEG4AAC;
    // Each entry pairs a control with its label so that both disappear together. Byte order is
    // hidden at 8 bits, where a sample is a single byte.
    for (auto [w, l, on] : {std::tuple<QWidget*, QWidget*, bool>{mDepth, mDepthLabel, depth},
                            {mSampleType, mSampleTypeLabel, pcm},
                            {mByteOrder, mByteOrderLabel, pcm && mChoice.bits > 8},
                            {mBitRate, mBitRateLabel, aac}}) {
      w->setVisible(on);
      l->setVisible(on);
    }
    mFilling = false;
    // Runs after the corrections above, so the verdict is on the choice as it now stands. The
    // window is resized last, because hidden rows and the refusal text both change the height it
    // needs.
    refresh();
    adjustSize();
  }

  // The same rule as in stdAudioInitialChoice: the closest rate, and the lower one on a tie.
  static double nearestRate(OSType f, double want)
  {
    const auto rates = stdAudioSampleRates(f);
    double best = rates.front();
    for (double r : rates)
      if (std::abs(r - want) < std::abs(best - want))
        best = r;
    return best;
  }

  // Takes over the one value that changed, then refills everything, since one value can alter the
  // others: a new sample type brings other depths, and a new depth can hide the byte order.
  void changed(QComboBox* c)
  {
    if (mFilling)
      return;
    if (c == mFormat) {
      // The new format gets the rate last chosen (or the nearest it offers), not the one a
      // format of a single rate forced.
      mChoice.formatID = OSType(mFormat->currentData().toUInt());
      mChoice.sampleRate = mWantedRate;
    } else if (c == mRate) {
      // The only place that changes the wanted rate after construction. With 48000 wanted,
      // choosing AMR forces 8000, and choosing AAC afterwards brings 48000 back.
      mChoice.sampleRate = mWantedRate = mRate->currentData().toDouble();
    }
    if (c == mDepth)
      mChoice.bits = mDepth->currentData().toUInt();
    else if (c == mSampleType)
      mChoice.isFloat = mSampleType->currentData().toBool();
    else if (c == mByteOrder)
      mChoice.bigEndian = mByteOrder->currentData().toBool();
    else if (c == mBitRate)
      mChoice.bitRate = mBitRate->currentData().toUInt();
    else if (c == mLayout)
      mChoice.layoutTag = mLayout->currentData(Qt::UserRole).toUInt();
    fill();
  }

  // Shows why the choice cannot be written, if it cannot; true when it can.
  bool refresh()
  {
    const std::string why = stdAudioRefusal(mSetup, mChoice);
    mRefusal->setText(QString::fromStdString(why));
    mRefusal->setVisible(!why.empty());
    mButtons->button(QDialogButtonBox::Ok)->setEnabled(why.empty());
    return why.empty();
  }

  StdAudioSetup mSetup;
  StdAudioChoice mChoice;
  // The rate the user wants, which can differ from mChoice.sampleRate while the format does not
  // offer it.
  double mWantedRate = 0;
  bool mFilling = false;
  QComboBox *mFormat, *mRate, *mDepth, *mSampleType, *mByteOrder, *mBitRate, *mLayout;
  QLabel *mDepthLabel, *mSampleTypeLabel, *mByteOrderLabel, *mBitRateLabel;
  QLabel* mRefusal;
  QDialogButtonBox* mButtons;
};

} // namespace

// Runs the dialog modally on a copy of the choice. The caller's value is overwritten only on OK;
// after Cancel it is unchanged and the result is false.
bool runStdAudioDialog(const StdAudioSetup& setup, StdAudioChoice& choice)
{
  StdAudioDialog dialog(setup, choice);
  if (appkit::runModal(dialog) != QDialog::Accepted)
    return false;
  choice = dialog.choice();
  return true;
}
