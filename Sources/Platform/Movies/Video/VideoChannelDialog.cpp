// The settings dialog of a video channel: device, input, capture size and rate, and the
// compressor written to the movie. Changes apply on OK only.
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>

#include <algorithm>

#include "AppKit/RunLoop.h"
#include "VideoChannelImpl.h"
#include "Base/ThreadCheck.h"

namespace {

// Shows a copy of the channel's settings as a form and turns the selections back into a settings
// value. Choices cascade downwards: a device change refills inputs, sizes, rates and compressors,
// and a size change refills the rates alone. Size items carry an index into the device's formats,
// so the fill functions and result() look everything up in the device list taken once in the
// constructor. The channel is touched only at the end, when settingsDialog() passes an accepted
// result to setChannelSettings().
struct CompressorChoice {
  OSType type;
  const char* title;
};
constexpr CompressorChoice kCompressors[] = {
    {kVideoCompressorPassThrough, "As captured (no re-encoding)"},
    {kVideoCompressorMotionJPEG, "Motion JPEG"},
    {kVideoCompressorH264, "H.264"},
    {kVideoCompressorNone, "Uncompressed"},
};

// Decides whether pass-through is offered; a codec of 0, used for a device without formats, counts
// as not compressed.
bool isCompressed(OSType codec) { return codec == fourcc("jpeg") || codec == fourcc("avc1"); }

class VideoSettingsDialog : public QDialog {
public:
  explicit VideoSettingsDialog(const VideoChannelSettings& current) : mSettings(current)
  {
    setWindowTitle("Video Settings");
    setObjectName("VideoSettingsDialog");
    auto* form = new QFormLayout(this);
    mDevice = new QComboBox;
    mDevice->setObjectName("device");
    mInput = new QComboBox;
    mInput->setObjectName("input");
    mSize = new QComboBox;
    mSize->setObjectName("size");
    mRate = new QComboBox;
    mRate->setObjectName("rate");
    mCompressor = new QComboBox;
    mCompressor->setObjectName("compressor");
    form->addRow("Device:", mDevice);
    form->addRow("Input:", mInput);
    form->addRow("Size:", mSize);
    form->addRow("Frame rate:", mRate);
    form->addRow("Write to movie as:", mCompressor);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    mDevices = kvdev::VideoDeviceRegistry::instance().devices();
    // A configured device missing from the registry gets its own entry, so pressing OK without
    // changes keeps its uid. It also means the list is never empty, which device() relies on.
    if (std::none_of(mDevices.begin(), mDevices.end(),
                     [&](auto& d) { return d.uid == current.deviceUID; })) {
      kvdev::VideoDeviceInfo absent;
      absent.uid = current.deviceUID;
      absent.name = current.deviceName.empty() ? current.deviceUID : current.deviceName;
      absent.alive = false;
      mDevices.push_back(absent);
    }
    for (size_t i = 0; i < mDevices.size(); ++i) {
      QString title = QString::fromStdString(mDevices[i].name);
      if (!mDevices[i].alive)
        title += " (unavailable)";
      mDevice->addItem(title);
      if (mDevices[i].uid == current.deviceUID)
        mDevice->setCurrentIndex(int(i));
    }
    // Connected only after the device box is filled, because the first item added becomes current
    // and would fire the handler early. The explicit call below then does the first fill, the one
    // that restores saved values.
    connect(mDevice, &QComboBox::currentIndexChanged, this, [this] { fillDevice(false); });
    connect(mSize, &QComboBox::currentIndexChanged, this, [this] { fillRates(false); });
    fillDevice(true);
  }

  VideoChannelSettings result() const
  {
    VideoChannelSettings s = mSettings;
    const auto& d = device();
    s.deviceUID = d.uid;
    s.deviceName = d.name;
    // The index is -1 when the device lists no inputs, which becomes input 0.
    s.input = uint32_t(std::max(0, mInput->currentIndex()));
    // Without sizes the item data is invalid and reads as 0; the bounds check then fails and the
    // previous width and height stay.
    const int f = mSize->currentData().toInt();
    if (f >= 0 && size_t(f) < d.formats.size()) {
      s.width = d.formats[size_t(f)].width;
      s.height = d.formats[size_t(f)].height;
    }
    s.frameRate = mRate->currentData().toDouble();
    s.compressor = OSType(mCompressor->currentData().toUInt());
    return s;
  }

private:
  const kvdev::VideoDeviceInfo& device() const
  {
    // An index of -1 is clamped to the first device.
    return mDevices[size_t(std::clamp(mDevice->currentIndex(), 0, int(mDevices.size()) - 1))];
  }

  void fillDevice(bool initial)
  {
    const auto& d = device();
    const bool same = d.uid == mSettings.deviceUID;
    mInput->clear();
    for (auto& in : d.inputs)
      mInput->addItem(QString::fromStdString(in.name));
    if (same && mSettings.input < d.inputs.size())
      mInput->setCurrentIndex(int(mSettings.input));

    // Keeps the clearing and adding below from running fillRates() at each step; it is called once
    // by hand when the sizes are complete.
    QSignalBlocker block(mSize);
    mSize->clear();
    for (size_t i = 0; i < d.formats.size(); ++i) {
      const auto& f = d.formats[i];
      mSize->addItem(QString("%1 × %2 (%3)")
                         .arg(f.width)
                         .arg(f.height)
                         .arg(QString::fromStdString(fourccString(f.codec))),
                     int(i));
      if (same && f.width == mSettings.width && f.height == mSettings.height)
        mSize->setCurrentIndex(int(i));
    }
    fillRates(initial && same);

    mCompressor->clear();
    const OSType source = d.formats.empty() ? 0 : d.formats.front().codec;
    for (auto& c : kCompressors) {
      if (c.type == kVideoCompressorPassThrough && !isCompressed(source))
        continue; // raw sources are never written as they come
      mCompressor->addItem(c.title, uint32_t(c.type));
    }
    // Saved compressor on opening; after a device change, a compressed source starts at
    // pass-through and others at Motion JPEG. A saved pass-through on a raw source is not in the
    // list, so findData() gives -1 and Motion JPEG is chosen.
    OSType wanted = (initial && same) ? mSettings.compressor
                                      : (isCompressed(source) ? kVideoCompressorPassThrough
                                                              : kVideoCompressorMotionJPEG);
    const int at = mCompressor->findData(uint32_t(wanted));
    mCompressor->setCurrentIndex(
        at >= 0 ? at : mCompressor->findData(uint32_t(kVideoCompressorMotionJPEG)));
  }

  void fillRates(bool initial)
  {
    const auto& d = device();
    mRate->clear();
    const int f = mSize->currentData().toInt();
    if (f < 0 || size_t(f) >= d.formats.size())
      return;
    for (double r : d.formats[size_t(f)].frameRates) {
      mRate->addItem(QString("%1 frames per second").arg(r), r);
      // Exact comparison can match because result() returns the listed double itself; with no
      // match the first rate stays current.
      if (initial && r == mSettings.frameRate)
        mRate->setCurrentIndex(mRate->count() - 1);
    }
  }

  VideoChannelSettings mSettings;
  std::vector<kvdev::VideoDeviceInfo> mDevices;
  QComboBox* mDevice;
  QComboBox* mInput;
  QComboBox* mSize;
  QComboBox* mRate;
  QComboBox* mCompressor;
};

} // namespace

OSErr VideoChannelImpl::settingsDialog()
{
  KV_ASSERT_MAIN_THREAD();
  // Checked before the dialog opens, since settings cannot change during a run.
  if (inRun())
    return OSErr(cantChangeWhilePreviewing);
  VideoSettingsDialog dialog(mSettings);
  if (appkit::runModal(dialog) != QDialog::Accepted)
    return OSErr(userCanceledErr);
  return setChannelSettings(dialog.result());
}
