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
#include "SGAudioSettings.h"

namespace {
// Carries the panel's gain, play-through and preview settings between its controls and the track.
// A set or toggle method reads its control and writes to the track; an update method reads the
// track back into the control, so the track holds the real state. Record gain has two possible
// targets, the audr and the audo class, and the hardware gain checkbox picks one afresh at each
// call. After that box changes, the slider must be brought into line with the new target before
// the other record controls are refreshed.
constexpr OSType AUDO = fourcc("audo");
constexpr OSType AUDR = fourcc("audr");
constexpr OSType AUDP = fourcc("audp");
constexpr OSType MGAN = fourcc("mgan");

void showGain(QLabel* text, float value)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", double(value));
  text->setText(QString::fromUtf8(buf));
}

OSStatus readUID(const SGAudio& chan, OSType cls, std::string& out)
{
  // getProperty fills in a pointer to a string that the caller then owns. It is adopted before the
  // status is looked at, so no return path has to free it. Success with a null pointer becomes
  // paramErr, and out is written only on success.
  std::string* s = nullptr;
  OSStatus err = chan.getProperty(cls, fourcc("uid "), kAudioObjectRefSize, &s, nullptr);
  auto owned = adoptAudioObject(s);
  if (err == 0 && !owned)
    err = paramErr;
  if (err == 0)
    out = *owned;
  return err;
}
} // namespace

bool SGAudioSettings::usingHardwareGainControls() const
{
  // A panel without this checkbox counts as unchecked, which sends the record gain to the audo
  // class.
  return mUseHardwareGainButton && mUseHardwareGainButton->isChecked();
}

// ---- master gains ----

void SGAudioSettings::setRecordMasterGain(QObject*)
{
  const float v = mRecMasterGainSlider->floatValue();
  // The label follows the track, not the slider: if the write is refused, the last accepted gain
  // stays on display.
  if (setSGAudioProperty(usingHardwareGainControls() ? AUDR : AUDO, MGAN, 4, &v) == 0)
    showGain(mRecMasterGainText, v);
}

void SGAudioSettings::setPreviewMasterGain(QObject*)
{
  const float v = mPrevMasterGainSlider->floatValue();
  if (setSGAudioProperty(AUDP, MGAN, 4, &v) == 0)
    showGain(mPrevMasterGainText, v);
}

void SGAudioSettings::updateRecordDeviceMasterGainSlider(QObject*)
{
  float v;
  // On a failed read the slider and label keep their previous values, and v, still unset, is not
  // used.
  if (mChan->getProperty(usingHardwareGainControls() ? AUDR : AUDO, MGAN, 4, &v, nullptr) != 0)
    return;
  mRecMasterGainSlider->setFloatValue(v);
  showGain(mRecMasterGainText, v);
}

void SGAudioSettings::updatePreviewDeviceMasterGainSlider(QObject*)
{
  float v;
  if (mChan->getProperty(AUDP, MGAN, 4, &v, nullptr) != 0)
    return;
  mPrevMasterGainSlider->setFloatValue(v);
  showGain(mPrevMasterGainText, v);
}

void SGAudioSettings::updateUseHardwareGainControls(QObject*)
{
  uint32_t flags = 0;
  // Two conditions must hold: the chosen class knows the gain property, and its flags say it can
  // be read now. A device without hardware gain fails here, and its slider is disabled with N/A as
  // the text.
  if (mChan->getPropertyInfo(usingHardwareGainControls() ? AUDR : AUDO, MGAN, nullptr, nullptr,
                             &flags) == 0 &&
      (flags & kComponentPropertyFlagCanGetNow)) {
    mRecMasterGainSlider->setEnabled(true);
    // The gain now in force takes the value shown.
    setRecordMasterGain(mRecMasterGainSlider);
  } else {
    mRecMasterGainSlider->setEnabled(false);
    mRecMasterGainText->setText(QStringLiteral("N/A"));
  }
}

void SGAudioSettings::toggleUseHardwareGainControls(QObject*)
{
  // This runs first because it writes the slider's gain to the newly chosen class; the refresh
  // after it then reads the controls back from the track.
  updateUseHardwareGainControls(nullptr);
  updateRecordDeviceControls(nullptr);
}

// ---- hardware play-through ----

void SGAudioSettings::toggleHardwarePlaythru(QObject*)
{
  static const char* kMethod = "-[SGAudioSettings toggleHardwarePlaythru:]";
  const bool on = mHardPlaythruEnabledButton->isChecked();
  if (on) {
    // Play-through needs the record device to be the preview device too.
    std::string rec, prev;
    if (OSStatus err = readUID(*mChan, AUDR, rec)) {
      KV_LOG_ERR(kMethod, err);
      return;
    }
    if (OSStatus err = readUID(*mChan, AUDP, prev)) {
      KV_LOG_ERR(kMethod, err);
      return;
    }
    if (rec != prev) {
      // A string property is passed by reference: the value is a pointer to the string, so the
      // call gets the address of that pointer and the size of one reference.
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
  // Both the preview device and the play-through state may have changed by now, so the whole panel
  // is reread.
  updateAllControls(nullptr);
}

void SGAudioSettings::updateHardwarePlaythruButton(QObject*)
{
  static const char* kMethod = "-[SGAudioSettings updateHardwarePlaythruButton:]";
  AudioDictionary* dict = nullptr;
  OSStatus err = mChan->getProperty(AUDR, fourcc("deva"), kAudioObjectRefSize, &dict, nullptr);
  auto owned = adoptAudioObject(dict);
  if (err == 0 && !owned)
    err = paramErr;
  if (err) {
    KV_LOG_ERR(kMethod, err);
    return;
  }
  // A device description without this key counts as not capable, so the box is disabled and
  // cleared.
  const bool capable = dictBool(*owned, kAudioDeviceKeyHardwarePlaythru).value_or(false);
  mHardPlaythruEnabledButton->setEnabled(capable);
  if (!capable) {
    mHardPlaythruEnabledButton->setChecked(false);
    return;
  }
  uint8_t state = 0;
  if (OSStatus e = mChan->getProperty(AUDR, fourcc("hard"), 1, &state, nullptr))
    KV_LOG_ERR(kMethod, e);
  else
    mHardPlaythruEnabledButton->setChecked(state != 0);
}

// ---- play while recording ----

void SGAudioSettings::togglePlayWhileRecording(QObject*)
{
  // Starts from the current usage so that the other usage bits survive; just the
  // play-during-record bit is set or cleared.
  int32_t usage = mChan->usage();
  if (mPreviewWhileRecordingButton->isChecked())
    usage |= int32_t(seqGrabPlayDuringRecord);
  else
    usage &= ~int32_t(seqGrabPlayDuringRecord);
  mChan->setUsage(usage);
}

void SGAudioSettings::updatePlayWhileRecordingButton(QObject*)
{
  mPreviewWhileRecordingButton->setChecked((mChan->usage() & seqGrabPlayDuringRecord) != 0);
}

// ---- preview flags ----

void SGAudioSettings::updatePreviewFlagsPopUp(QObject*)
{
  const int index = appkit::popUpIndexOfItemWithTag(mPreviewFlagsPopUp, mChan->previewFlags());
  // When no item carries the track's flags as its tag, the index is negative and the selection
  // stays as it was.
  if (index >= 0)
    appkit::popUpSelectItem(mPreviewFlagsPopUp, index);
}

void SGAudioSettings::setPreviewFlags(QObject*)
{
  const auto tag = appkit::popUpSelectedTag(mPreviewFlagsPopUp);
  // Choosing the flags already in force returns here, which spares the preview a needless stop and
  // restart.
  if (!tag || int32_t(*tag) == mChan->previewFlags())
    return;
  stopChannelPreview();
  mChan->setPreviewFlags(int32_t(*tag));
  startChannelPreview();
}
