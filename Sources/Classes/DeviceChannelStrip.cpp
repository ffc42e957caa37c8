// The device channel strip: its layout, the map/layout/gain rebuilds and the level timer.
#include "DeviceChannelStrip.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include <cstring>

#include "AppKit/RunLoop.h"
#include "HorizontalMeteringView.h"
#include "Media/AudioFormatServices.h"
#include "Base/ErrorLog.h"
#include "SGAudio.h"
#include "SGAudioProperties.h"
#include "DeviceChannelLevels.h"
#include "DeviceChannelStripHost.h"
#include "Base/ThreadCheck.h"

namespace {
// The labels the menu offers before the device's discrete channels, in menu order.
constexpr uint32_t kMenuLabels[] = {
    kAudioChannelLabel_Unknown,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
    10,
    11,
    12,
    13,
    14,
    15,
    16,
    17,
    18,
    33,
    34,
    35,
    36,
    37,
    42,
    44,
};

// The slider works in hundredths of the gain: up to 1.0 on the device's own gain control,
// up to 2.0 (+6 dB) in software.
constexpr int kSliderScale = 100;
// 200 steps: a slider value of 150 is a gain of 1.50.
constexpr int kSliderMax = 2 * kSliderScale;
constexpr int kHardwareSliderMax = kSliderScale;

QString gainString(float v) { return QString::asprintf("%.2f", double(v)); }

} // namespace

// loadLayout() must run first, since the lines after it use the widgets it creates. Channel
// numbers count from 0 and are shown from 1, with at least two digits: number 0 reads "Channel
// 01".
DeviceChannelStrip::DeviceChannelStrip(DeviceChannelStripHost* parent, uint32_t channelNumber)
    : mParent(parent), mChannelNumber(channelNumber)
{
  loadLayout();
  mEnableButton->setText(QString::asprintf("Channel %.2ld", long(mChannelNumber) + 1));
  mMeteringView->setNumChannels(1);
  mMeteringView->setHasClipIndicator(true);
}

DeviceChannelStrip::~DeviceChannelStrip()
{
  // The timer goes before the view, because its callback captures this strip and draws into the
  // meter, which is a child of the view.
  stopMetering();
  if (mStripView) {
    mStripView->hide();
    delete mStripView.data();
  }
  std::lock_guard lock(mMutex);
  mLevelsArray.reset();
  mLevelsArraySize = 0;
}

namespace {
// Mute on is red, solo on is yellow: both plain on the strips' grey box, off is a light
// face with a dark letter, and the keyboard focus a blue edge.
constexpr const char* kMuteSoloStyle =
    "QPushButton { background: #f6f6f6; color: #202020; border: 1px solid #7a7a7a;"
    " border-radius: 3px; font-weight: bold; padding: 0; }"
    "QPushButton:focus { border: 2px solid #2a64c8; }"
    "QPushButton#mute:checked { background: #d0302a; color: #ffffff; border-color: #7c1410; }"
    "QPushButton#solo:checked { background: #f0c000; color: #000000; border-color: #7a6000; }"
    "QPushButton:checked:focus { border: 2px solid #2a64c8; }"
    "QPushButton:disabled { background: #e4e4e4; color: #a0a0a0; border-color: #b4b4b4; }"
    "QPushButton#mute:checked:disabled { background: #d89a97; color: #f4f4f4; }"
    "QPushButton#solo:checked:disabled { background: #e4d38a; color: #7a7a7a; }";
} // namespace

// The layout "DeviceChannelStrip": enable, mute, solo, label, gain slider and text, meter,
// in one row that fits the box's pitch.
void DeviceChannelStrip::loadLayout()
{
  auto* view = new QWidget;
  view->setObjectName("DeviceChannelStrip");
  view->setFixedSize(kDeviceChannelStripWidth, kDeviceChannelStripHeight);
  auto* row = new QHBoxLayout(view);
  row->setContentsMargins(3, 2, 3, 2);
  row->setSpacing(4);
  mEnableButton = new QCheckBox;
  mEnableButton->setObjectName("enable");
  mEnableButton->setChecked(true);
  mEnableButton->setFixedWidth(90);
  mMuteButton = new QPushButton("M");
  mMuteButton->setObjectName("mute");
  mMuteButton->setToolTip("Mute");
  mSoloButton = new QPushButton("S");
  mSoloButton->setObjectName("solo");
  mSoloButton->setToolTip("Solo");
  for (QPushButton* b : {mMuteButton, mSoloButton}) {
    b->setCheckable(true);
    b->setFixedSize(22, 20);
    // Reached with Tab, toggled with Space; on shows as a filled colour, not a faint edge.
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAccessibleName(b->toolTip());
    b->setStyleSheet(kMuteSoloStyle);
  }
  mLabelPopUp = new QComboBox;
  mLabelPopUp->setObjectName("label");
  mLabelPopUp->setFixedSize(116, 21);
  mGainSlider = new QSlider(Qt::Horizontal);
  mGainSlider->setObjectName("gain");
  // Range and value are set before valueChanged is connected below, so building the strip writes
  // no gain. The value 100 agrees with the text's 1.00.
  mGainSlider->setRange(0, kSliderMax);
  mGainSlider->setValue(kSliderScale);
  mGainSlider->setFixedWidth(64);
  mGainText = new QLineEdit(gainString(1.f));
  mGainText->setObjectName("gainText");
  mGainText->setReadOnly(true);
  mGainText->setFixedSize(36, 20);
  mMeteringView = new HorizontalMeteringView;
  mMeteringView->setObjectName("meter");
  mMeteringView->setFixedHeight(11);
  row->addWidget(mEnableButton);
  row->addWidget(mMuteButton);
  row->addWidget(mSoloButton);
  row->addWidget(mLabelPopUp);
  row->addWidget(mGainSlider);
  row->addWidget(mGainText);
  row->addWidget(mMeteringView, 1);
  // The meter lays its track out for the size it has when the count is set.
  view->resize(kDeviceChannelStripWidth, kDeviceChannelStripHeight);
  // Runs the layout pass now instead of when the view is first shown, so the meter has its real
  // width by the time the constructor sets its channel count.
  row->activate();
  mStripView = view;

  // The view is the context of these connections, so they end with it. clicked() and activated()
  // come only from the user, which lets the refresh methods set buttons and refill the menu
  // freely. valueChanged() also fires when code moves the slider, so updateGain() has to block it.
  QObject::connect(mEnableButton, &QCheckBox::clicked, view,
                   [this] { toggleChannelEnabled(mEnableButton); });
  QObject::connect(mMuteButton, &QPushButton::clicked, view,
                   [this] { toggleChannelMuted(mMuteButton); });
  QObject::connect(mSoloButton, &QPushButton::clicked, view,
                   [this] { toggleChannelSoloed(mSoloButton); });
  QObject::connect(mLabelPopUp, &QComboBox::activated, view,
                   [this] { setChannelLabel(mLabelPopUp); });
  // Continuous: the gain follows the slider while it is dragged.
  QObject::connect(mGainSlider, &QSlider::valueChanged, view,
                   [this] { setChannelGain(mGainSlider); });
}

SGAudio* DeviceChannelStrip::channel() const { return mParent ? mParent->sgchan() : nullptr; }

// Plain pointers into the panel's list, valid only while the panel keeps those strips; use them at
// once and don't store them. The order is the panel's, and buildMapAndLayout() takes a strip's
// place in it as its device channel.
const std::vector<DeviceChannelStrip*> DeviceChannelStrip::siblings() const
{
  std::vector<DeviceChannelStrip*> out;
  if (!mParent)
    return out;
  for (const auto& s : mParent->recDeviceChannelStrips())
    out.push_back(&*s);
  return out;
}

// The property class that holds the gains. The choice also decides which index channelNumber()
// gives and how far updateGain() lets the slider go, so the three must stay in step.
OSType DeviceChannelStrip::gainClass() const
{
  return mParent && mParent->usingHardwareGainControls() ? AUDR : AUDO;
}

// ---- accessors ----

uint32_t DeviceChannelStrip::channelNumber() const
{
  if (gainClass() == AUDR)
    return mChannelNumber;
  // The position was found by updateChannelLevel(), so that has to run after a map change before
  // this index is used. With the map {0, 2}, the strip of device channel 2 has index 1.
  std::lock_guard lock(mMutex);
  return mMyIndex;
}

uint32_t DeviceChannelStrip::channelLabel() const
{
  const QVariant v = mLabelPopUp->currentData();
  return v.isValid() ? v.toUInt() : kAudioChannelLabel_Unknown;
}

bool DeviceChannelStrip::isEnabled() const { return mEnableButton->isChecked(); }
bool DeviceChannelStrip::isMuted() const { return mMuteButton->isChecked(); }
bool DeviceChannelStrip::isSoloed() const { return mSoloButton->isChecked(); }

void DeviceChannelStrip::setEnabled(bool enabled)
{
  if (mEnableButton->isChecked() != enabled)
    mEnableButton->setChecked(enabled); // setChecked sends no clicked()
}

float DeviceChannelStrip::gainValue() const
{
  // Slider 75 gives 0.75. The value is the strip's own setting, whether or not mute or solo
  // silences it at the moment.
  return float(mGainSlider->value()) / float(kSliderScale);
}

// ---- metering ----

void DeviceChannelStrip::startMetering()
{
  KV_ASSERT_MAIN_THREAD();
  // Starting twice would otherwise leave the earlier timer running next to the new one.
  stopMetering();
  // The callback holds a bare this, so stopMetering() must be called before the strip goes away.
  mUpdateMeterTimer = appkit::Timer::scheduled(
      kFirstLevelSeconds, kLevelIntervalSeconds, true,
      appkit::kModalPanelRunLoopMode | appkit::kEventTrackingRunLoopMode,
      [this](appkit::Timer& t) { updateLevelMeterTimer(t); },
      // Every strip's timer and the panel's preview timer then fire in one wake-up.
      appkit::Timer::Precision::Coalesced);
}

void DeviceChannelStrip::stopMetering()
{
  KV_ASSERT_MAIN_THREAD();
  if (mUpdateMeterTimer) {
    mUpdateMeterTimer->invalidate();
    mUpdateMeterTimer.reset();
  }
  mMeteringView->update();
}

void DeviceChannelStrip::updateLevelMeterTimer(appkit::Timer&) { updateChannelLevel(); }

void DeviceChannelStrip::updateChannelLevel()
{
  KV_ASSERT_MAIN_THREAD();
  // Average first, then peak. Both stay at the floor when the strip is disabled, has no track or a
  // read fails, so the meter drops instead of holding an old level.
  float pair[2];
  uint32_t lowest = 0xFF7FFFFFu; // the most negative finite float
  std::memcpy(&pair[0], &lowest, 4);
  pair[1] = pair[0];
  SGAudio* chan = channel();
  {
    // The mutex is not recursive: channelNumber() may lock it too and must not be called inside
    // this block. isEnabled() only reads the button.
    std::lock_guard lock(mMutex);
    if (isEnabled() && chan) {
      // A null buffer means that the place in the map is not known. The map is then read again at
      // each poll until this channel is found in it, and not at all once the buffer exists.
      if (!mLevelsArray) {
        ByteCount size = 0;
        if (chan->getPropertyInfo(AUDR, fourcc("cmap"), nullptr, &size, nullptr) == noErr &&
            size != 0) {
          std::vector<int32_t> map(size / 4);
          ByteCount used = 0;
          if (chan->getProperty(AUDR, fourcc("cmap"), size, map.data(), &used) == noErr) {
            map.resize(used / 4);
            for (size_t k = 0; k < map.size(); ++k)
              if (map[k] == int32_t(mChannelNumber)) {
                // With the map {0, 2, 3}, device channel 2 is found at position 1. The map's 12
                // bytes also size the levels buffer, because both arrays hold one 4-byte value per
                // recorded channel.
                mMyIndex = uint32_t(k);
                mLevelsArraySize = size;
                mLevelsArray = std::make_unique<float[]>(size / 4);
                break;
              }
          }
        }
      }
      if (mLevelsArray && mParent) {
        // One read of each array for all the strips polling now (see DeviceChannelLevels).
        DeviceChannelLevels& levels = mParent->recordLevels();
        ByteCount used = 0;
        // The size check makes sure that the answer reaches this strip's entry: position 1 needs
        // at least 8 bytes. A shorter answer leaves the floor value in place.
        if (levels.getProperty(chan, fourcc("aplv"), mLevelsArraySize, mLevelsArray.get(), &used) ==
                noErr &&
            used >= (mMyIndex + 1) * 4)
          pair[0] = mLevelsArray[mMyIndex];
        // Reads into the same buffer and overwrites the averages, which is why the average was
        // copied out first.
        if (levels.getProperty(chan, fourcc("phlv"), mLevelsArraySize, mLevelsArray.get(), &used) ==
                noErr &&
            used >= (mMyIndex + 1) * 4)
          pair[1] = mLevelsArray[mMyIndex];
      }
    }
  }
  mMeteringView->updateMeters(pair);
}

// Makes the next updateChannelLevel() look the channel up again. The panel's shared levels are
// dropped as well, since their order follows the map and an old array would be read at a new
// position.
void DeviceChannelStrip::invalidateChannelMap()
{
  {
    std::lock_guard lock(mMutex);
    mLevelsArray.reset();
    mLevelsArraySize = 0;
  }
  if (mParent)
    mParent->recordLevels().invalidate();
}

// ---- the channel map and layout ----

void DeviceChannelStrip::buildMapAndLayout(std::vector<int32_t>& map,
                                           std::vector<uint8_t>& layout) const
{
  const auto all = siblings();
  std::vector<uint32_t> labels;
  map.clear();
  // Map and labels grow together, so label k describes the channel at map[k]. With three strips
  // and the middle one off, the map is {0, 2} and the labels are those of the first and third
  // strips.
  for (size_t j = 0; j < all.size(); ++j)
    if (all[j]->isEnabled()) {
      map.push_back(int32_t(j));
      labels.push_back(all[j]->channelLabel());
    }
  layout = layoutBytesFromLabels(labels);
}

void DeviceChannelStrip::toggleChannelEnabled(QObject*)
{
  KV_ASSERT_MAIN_THREAD();
  if (!mParent)
    return;
  // The button has already changed when clicked() arrives, so the map built here has the new
  // state.
  std::vector<int32_t> map;
  std::vector<uint8_t> layout;
  buildMapAndLayout(map, layout);
  mParent->stopChannelPreview();
  // The map goes in before the layout, which describes the channels the map selects. A refused map
  // leaves the layout untouched.
  OSStatus st =
      mParent->setSGAudioProperty(AUDR, fourcc("cmap"), ByteCount(4 * map.size()), map.data());
  if (st) {
    KV_LOG_ERR("-[DeviceChannelStrip toggleChannelEnabled:]", st);
    return;
  }
  st = mParent->setSGAudioProperty(AUDR, fourcc("clay"), ByteCount(layout.size()), layout.data());
  if (st) {
    KV_LOG_ERR("-[DeviceChannelStrip toggleChannelEnabled:]", st);
    return;
  }
  mParent->updateOutputFormat();
  mParent->startChannelPreview();
  // One strip's change moves the others: turning channel 0 off in the map {0, 2} shifts channel 2
  // from position 1 to 0, so every strip must find its place and gain anew.
  for (DeviceChannelStrip* s : siblings())
    s->updateAllUI();
  mParent->updateOutputControls(nullptr);
}

void DeviceChannelStrip::setChannelLabel(QObject*)
{
  if (!mParent)
    return;
  std::vector<int32_t> map;
  std::vector<uint8_t> layout;
  buildMapAndLayout(map, layout);
  mParent->stopChannelPreview();
  // Only the layout is set: a new label changes neither which channels are recorded nor their
  // order.
  const OSStatus st =
      mParent->setSGAudioProperty(AUDR, fourcc("clay"), ByteCount(layout.size()), layout.data());
  if (st) {
    KV_LOG_ERR("-[DeviceChannelStrip setChannelLabel:]", st);
    return;
  }
  mParent->updateOutputFormat();
  mParent->startChannelPreview();
  mParent->updateOutputControls(nullptr);
}

void DeviceChannelStrip::updateChannelLabelPopUp(QObject*)
{
  // A disabled strip keeps its menu and selection. buildMapAndLayout() reads that label when the
  // strip is enabled again, before the menu is refilled.
  if (!isEnabled())
    return;
  SGAudio* chan = channel();
  mLabelPopUp->clear();
  AudioStreamBasicDescription f;
  // Stays 0 when the format can't be read, and the menu then offers no discrete channels.
  uint32_t m = 0;
  if (chan && chan->getProperty(AUDR, fourcc("frmt"), sizeof f, &f, nullptr) == noErr)
    m = f.mChannelsPerFrame;

  uint32_t current = kAudioChannelLabel_Unknown;
  std::vector<uint8_t> layout;
  const bool ok = chan && readBytes(*chan, AUDR, fourcc("clay"), layout, true) == noErr;
  // The header starts with three 32-bit words: tag, bitmap and the number of descriptions.
  if (ok && layout.size() >= kAudioChannelLayoutHeaderSize) {
    uint32_t tag, bitmap, count;
    std::memcpy(&tag, layout.data(), 4);
    std::memcpy(&bitmap, layout.data() + 4, 4);
    std::memcpy(&count, layout.data() + 8, 4);
    if (count == 0) {
      // Given by its bitmap or tag: expanded into one description per channel.
      const bool byBitmap = tag == kAudioChannelLayoutTag_UseChannelBitmap;
      const uint32_t property = byBitmap ? kAudioFormatProperty_ChannelLayoutForBitmap
                                         : kAudioFormatProperty_ChannelLayoutForTag;
      const uint32_t specifier = byBitmap ? bitmap : tag;
      uint32_t size = 0;
      if (AudioFormatGetPropertyInfo(property, 4, &specifier, &size) == noErr) {
        std::vector<uint8_t> expanded(size);
        // The layout is replaced only when the expansion succeeds. Otherwise its count stays 0, no
        // description is read and the label remains unknown.
        if (AudioFormatGetProperty(property, 4, &specifier, &size, expanded.data()) == noErr)
          layout = std::move(expanded);
      }
    }
    std::vector<uint8_t> mapBytes;
    const bool mapOk = readBytes(*chan, AUDR, fourcc("cmap"), mapBytes) == noErr;
    uint32_t n = 0;
    if (layout.size() >= kAudioChannelLayoutHeaderSize)
      std::memcpy(&n, layout.data() + 8, 4);
    // Limits the count to the 20-byte descriptions that are really there: a count of 4 with 50
    // bytes after the header becomes 2. Without this the copy below could read past the end. For a
    // layout shorter than the header n is still 0, so the wrapped difference has no effect.
    n = std::min<uint32_t>(n, uint32_t((layout.size() - kAudioChannelLayoutHeaderSize) / 20));
    for (size_t k = 0; mapOk && k < mapBytes.size() / 4; ++k) {
      int32_t c;
      std::memcpy(&c, mapBytes.data() + 4 * k, 4);
      // The channel's position in the map is also the index of its description, whose first four
      // bytes are the label.
      if (c == int32_t(mChannelNumber) && k < n)
        std::memcpy(&current, layout.data() + kAudioChannelLayoutHeaderSize + 20 * k, 4);
    }
  }

  std::vector<uint32_t> labels(std::begin(kMenuLabels), std::end(kMenuLabels));
  // A device format with 2 channels adds kAudioChannelLabel_Discrete_0 and the label after it.
  for (uint32_t d = 0; d < m; ++d)
    labels.push_back(kAudioChannelLabel_Discrete_0 + d);
  bool selected = false;
  for (uint32_t label : labels) {
    AudioChannelDescription desc;
    desc.mChannelLabel = label;
    std::string* name = nullptr;
    uint32_t size = sizeof name;
    if (AudioFormatGetProperty(kAudioFormatProperty_ChannelName, sizeof desc, &desc, &size,
                               &name) != noErr ||
        !name)
      continue;
    // The name comes back as a string this code has to delete. Labels for which no name is given
    // are left out of the menu.
    std::unique_ptr<std::string> owned(name);
    mLabelPopUp->addItem(QString::fromStdString(*owned), label);
    if (!selected && label == current) {
      mLabelPopUp->setCurrentIndex(mLabelPopUp->count() - 1);
      selected = true;
    }
  }
  // The current label may have no entry, as when its name was not given; the menu then shows the
  // unknown label, if that one is listed.
  if (!selected) {
    const int at = mLabelPopUp->findData(kAudioChannelLabel_Unknown);
    if (at >= 0)
      mLabelPopUp->setCurrentIndex(at);
  }
}

// ---- gains ----

bool DeviceChannelStrip::anotherChannelIsSoloed() const
{
  // Disabled strips don't count, though their solo button may still be on: they are not recorded
  // and must not silence the others.
  for (DeviceChannelStrip* s : siblings())
    if (s != this && s->isEnabled() && s->isSoloed())
      return true;
  return false;
}

// Writes the gains of all the strips at once, because a solo on one changes what the others must
// send. Does nothing when the gains can't be set at the moment.
void DeviceChannelStrip::setChannelGain(QObject*)
{
  KV_ASSERT_MAIN_THREAD();
  if (!isEnabled() || !mParent)
    return;
  SGAudio* chan = channel();
  const OSType cls = gainClass();
  ByteCount size = 0;
  uint32_t flags = 0;
  if (!chan || chan->getPropertyInfo(cls, fourcc("cgan"), nullptr, &size, &flags) != noErr ||
      size == 0 || !(flags & kComponentPropertyFlagCanSetNow))
    return;
  // Entries that no enabled strip claims go out as -1, which keeps them apart from the 0 of a
  // silenced channel.
  std::vector<float> gains(size / 4, -1.f);
  const auto all = siblings();
  bool anySolo = false;
  for (DeviceChannelStrip* s : all)
    anySolo = anySolo || (s->isEnabled() && s->isSoloed());
  for (DeviceChannelStrip* s : all) {
    if (!s->isEnabled())
      continue;
    const uint32_t i = s->channelNumber();
    // With strips A at 1.50, B soloed at 0.80 and C both soloed and muted, the gains sent are 0,
    // 0.80 and 0. The bounds check covers an index that lies outside the current gain array.
    if (i < gains.size())
      gains[i] = (s->isMuted() || (anySolo && !s->isSoloed())) ? 0.f : s->gainValue();
    // The text follows the slider even while the channel is silenced. A slider that updateGain()
    // disabled keeps its "N/A".
    if (s->mGainSlider->isEnabled())
      s->mGainText->setText(gainString(s->gainValue()));
  }
  mParent->setSGAudioProperty(cls, fourcc("cgan"), size, gains.data());
}

void DeviceChannelStrip::toggleChannelMuted(QObject* sender) { setChannelGain(sender); }
void DeviceChannelStrip::toggleChannelSoloed(QObject* sender) { setChannelGain(sender); }

void DeviceChannelStrip::updateGain(QObject*)
{
  SGAudio* chan = channel();
  const OSType cls = gainClass();
  ByteCount size = 0;
  uint32_t flags = 0;
  if (!chan || chan->getPropertyInfo(cls, fourcc("cgan"), nullptr, &size, &flags) != noErr ||
      size == 0 || !(flags & kComponentPropertyFlagCanGetNow) || !isEnabled()) {
    // Reached when there is no track, when the gains can't be read or when the strip is off. The
    // slider is only disabled here, never enabled; updateAllUI() does that beforehand.
    mGainSlider->setEnabled(false);
    mGainText->setText("N/A");
    return;
  }
  {
    // Lowering the maximum pulls the value down with it, from 150 to 100 for instance, and the
    // signal would send gains out during a refresh.
    const QSignalBlocker block(mGainSlider);
    mGainSlider->setMaximum(cls == AUDR ? kHardwareSliderMax : kSliderMax);
  }
  // The gain in the track is 0 while this strip is silenced. Reading it back would move the slider
  // to 0 and lose the setting that returns when the mute or solo ends.
  if (isMuted() || anotherChannelIsSoloed())
    return;
  std::vector<float> gains(size / 4);
  ByteCount used = 0;
  if (chan->getProperty(cls, fourcc("cgan"), size, gains.data(), &used) != noErr)
    return;
  const uint32_t i = channelNumber();
  if (i < used / 4) {
    const QSignalBlocker block(mGainSlider);
    // Rounds to the nearest step, so 0.756 becomes 76. The text is then taken from the slider, so
    // both agree even when the value was limited: a gain of 1.20 with a maximum of 100 shows as
    // 1.00.
    mGainSlider->setValue(int(std::lround(gains[i] * kSliderScale)));
    mGainText->setText(gainString(gainValue()));
  }
}

// ---- the whole strip ----

void DeviceChannelStrip::updateAllUI()
{
  KV_ASSERT_MAIN_THREAD();
  const bool enabled = isEnabled();
  // The order matters: the old map position is dropped, then updateChannelLevel() finds the new
  // one at once, and updateGain() at the end needs it as its index. The timer is restarted for a
  // disabled strip too, whose meter then stays at the floor.
  stopMetering();
  invalidateChannelMap();
  updateChannelLevel();
  mMeteringView->setDirty(true);
  startMetering();
  mMuteButton->setEnabled(enabled);
  mSoloButton->setEnabled(enabled);
  updateChannelLabelPopUp(nullptr);
  mLabelPopUp->setEnabled(enabled);
  // Comes before updateGain(), which may disable the slider again when there is no gain to
  // control.
  mGainSlider->setEnabled(enabled);
  updateGain(nullptr);
}
