// Gains, hardware play-through and preview options.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

#include <cstdio>
#include <string>

#include "AppKit/FloatSlider.h"
#include "AppKit/PopUpButton.h"
#include "Base/ErrorLog.h"
#include "SGAudio.h"
#include "SGAudioProperties.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"

namespace {
// Moves gain, hardware play-through and preview settings between the panel's controls and the
// audio channel. The set, toggle and select methods push a control's state to the channel; the
// update methods read the channel back into the control. Record gain goes to AUDR or AUDO,
// whichever the hardware gain checkbox picks, and both directions ask usingHardwareGainControls so
// that they address the same class. Preview gain always goes to AUDP. Gain labels change only
// after the channel call has returned 0.
constexpr OSType MGAN = fourcc("mgan");

void showGain(QLabel* text, float value)
{
  char buf[32];
  // Two decimals: 0.5 shows as "0.50" and 0.756 as "0.76".
  std::snprintf(buf, sizeof buf, "%.2f", double(value));
  text->setText(QString::fromUtf8(buf));
}

} // namespace

bool SGAudioSettings::usingHardwareGainControls() const
{
  // A layout without the checkbox counts as unchecked, so the gain then goes to AUDO.
  return mLayout->useHardwareGainButton && mLayout->useHardwareGainButton->isChecked();
}

// ---- master gains ----

void SGAudioSettings::setRecordMasterGain(QObject*)
{
  const float v = mLayout->recMasterGainSlider->floatValue();
  if (setSGAudioProperty(usingHardwareGainControls() ? AUDR : AUDO, MGAN, 4, &v) == 0)
    showGain(mLayout->recMasterGainText, v);
}

void SGAudioSettings::setPreviewMasterGain(QObject*)
{
  const float v = mLayout->prevMasterGainSlider->floatValue();
  if (setSGAudioProperty(AUDP, MGAN, 4, &v) == 0)
    showGain(mLayout->prevMasterGainText, v);
}

void SGAudioSettings::updateRecordDeviceMasterGainSlider(QObject*)
{
  float v;
  // v has no value until this succeeds, so a failure leaves before the slider or the label is
  // touched.
  if (mChan->getProperty(usingHardwareGainControls() ? AUDR : AUDO, MGAN, 4, &v, nullptr) != 0)
    return;
  mLayout->recMasterGainSlider->setFloatValue(v);
  showGain(mLayout->recMasterGainText, v);
}

void SGAudioSettings::updatePreviewDeviceMasterGainSlider(QObject*)
{
  float v;
  if (mChan->getProperty(AUDP, MGAN, 4, &v, nullptr) != 0)
    return;
  mLayout->prevMasterGainSlider->setFloatValue(v);
  showGain(mLayout->prevMasterGainText, v);
}

void SGAudioSettings::updateUseHardwareGainControls(QObject*)
{
  uint32_t flags = 0;
  // The flags mean something only when the call returned 0, hence the order of the two tests. A
  // gain that cannot be read now gets a disabled slider and "N/A".
  if (mChan->getPropertyInfo(usingHardwareGainControls() ? AUDR : AUDO, MGAN, nullptr, nullptr,
                             &flags) == 0 &&
      (flags & kComponentPropertyFlagCanGetNow)) {
    mLayout->recMasterGainSlider->setEnabled(true);
    // The gain now in force takes the value shown.
    setRecordMasterGain(mLayout->recMasterGainSlider);
  } else {
    mLayout->recMasterGainSlider->setEnabled(false);
    mLayout->recMasterGainText->setText(QStringLiteral("N/A"));
  }
}

void SGAudioSettings::toggleUseHardwareGainControls(QObject*)
{
  // The checkbox has already changed, so this asks about, and writes to, the class it now selects.
  updateUseHardwareGainControls(nullptr);
  updateRecordDeviceControls(nullptr);
}

// ---- hardware play-through ----

void SGAudioSettings::toggleHardwarePlaythru(QObject*)
{
  static const char* kMethod = "-[SGAudioSettings toggleHardwarePlaythru:]";
  const bool on = mLayout->hardPlaythruEnabledButton->isChecked();
  if (on) {
    // Play-through needs the record device to be the preview device too.
    std::string rec, prev;
    // Both identifiers are read before anything is set, so a failed read leaves the devices and
    // the play-through state as they were.
    if (OSStatus err = readString(*mChan, AUDR, fourcc("uid "), rec)) {
      KV_LOG_ERR(kMethod, err);
      return;
    }
    if (OSStatus err = readString(*mChan, AUDP, fourcc("uid "), prev)) {
      KV_LOG_ERR(kMethod, err);
      return;
    }
    if (rec != prev) {
      // The property's value is a reference to the string, so the call gets the address of that
      // pointer and the size of a reference, not the text's length.
      const std::string* slot = &rec;
      if (OSStatus err = setSGAudioProperty(AUDP, fourcc("uid "), kAudioObjectRefSize, &slot)) {
        KV_LOG_ERR(kMethod, err);
        return;
      }
    }
  }
  const uint8_t value = on ? 1 : 0;
  if (OSStatus err = setSGAudioProperty(AUDR, fourcc("hard"), 1, &value)) {
    KV_LOG_ERR(kMethod, err);
    return;
  }
  // The preview device may have been switched above, so more than this checkbox can be out of
  // date.
  updateAllControls(nullptr);
}

void SGAudioSettings::updateHardwarePlaythruButton(QObject*)
{
  static const char* kMethod = "-[SGAudioSettings updateHardwarePlaythruButton:]";
  std::unique_ptr<AudioDictionary> owned;
  if (OSStatus err = readObject(*mChan, AUDR, fourcc("deva"), owned)) {
    KV_LOG_ERR(kMethod, err);
    return;
  }
  // A device whose dictionary lacks the key is treated as not capable.
  const bool capable = dictBool(*owned, kAudioDeviceKeyHardwarePlaythru).value_or(false);
  mLayout->hardPlaythruEnabledButton->setEnabled(capable);
  if (!capable) {
    mLayout->hardPlaythruEnabledButton->setChecked(false);
    return;
  }
  uint8_t state = 0;
  if (OSStatus e = mChan->getProperty(AUDR, fourcc("hard"), 1, &state, nullptr))
    KV_LOG_ERR(kMethod, e);
  else
    mLayout->hardPlaythruEnabledButton->setChecked(state != 0);
}

// ---- play while recording ----

void SGAudioSettings::togglePlayWhileRecording(QObject*)
{
  int32_t usage = mChan->usage();
  if (mLayout->previewWhileRecordingButton->isChecked())
    usage |= int32_t(seqGrabPlayDuringRecord);
  else
    usage &= ~int32_t(seqGrabPlayDuringRecord);
  // Only the play-during-record bit differs from what was read; the other usage bits go back
  // unchanged.
  mChan->setUsage(usage);
}

void SGAudioSettings::updatePlayWhileRecordingButton(QObject*)
{
  mLayout->previewWhileRecordingButton->setChecked((mChan->usage() & seqGrabPlayDuringRecord) != 0);
}

// ---- preview flags ----

void SGAudioSettings::updatePreviewFlagsPopUp(QObject*)
{
  const int index =
      appkit::popUpIndexOfItemWithTag(mLayout->previewFlagsPopUp, mChan->previewFlags());
  // Flags that match no item's tag leave the selection alone.
  if (index >= 0)
    appkit::popUpSelectItem(mLayout->previewFlagsPopUp, index);
}

void SGAudioSettings::setPreviewFlags(QObject*)
{
  const auto tag = appkit::popUpSelectedTag(mLayout->previewFlagsPopUp);
  // Choosing the flags already in force returns here, so the preview is not stopped and restarted
  // for nothing.
  if (!tag || int32_t(*tag) == mChan->previewFlags())
    return;
  stopChannelPreview();
  mChan->setPreviewFlags(int32_t(*tag));
  startChannelPreview();
}
