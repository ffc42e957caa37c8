// Device, input and format menus: three builders shared by the record and preview sides,
// and the actions that apply a choice to the track.
#include <QComboBox>

#include "AppKit/FloatSlider.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AppKit/Alerts.h"
#include "AppKit/PopUpButton.h"
#include "Base/ErrorLog.h"
#include "Media/SoundDescription.h"
#include "SGAudio.h"
#include "SGAudioProperties.h"
#include "SGAudioSettings.h"
#include "SGAudioSettingsLayout.h"

namespace {
// Fills the device, port and format menus from the channel and writes the user's choice back to
// it. Each builder serves both sides, with AUDR for recording and AUDP for preview. Device items
// carry a tag that indexes a stored list of identifiers, while port and format rows are matched by
// position against a list read again when the user chooses. Builders that hit an error log it and
// raise an alert through reportStatus, whose message must hold exactly one %ld; the actions only
// log.
void reportStatus(const char* message, OSStatus err)
{
  char text[128];
  std::snprintf(text, sizeof text, message, long(err));
  appkit::runAlertPanel("kestrova", text);
}

} // namespace

// ---- builders ----

void SGAudioSettings::updateDevicesPopUp(QComboBox* popUp, OSType cls)
{
  static const char* kMethod = "-[SGAudioSettings updateDevicesPopUp:withClass:]";
  std::unique_ptr<AudioDictionaryArray> list;
  // Both reads come before the menu is cleared, so a failure leaves the old items together with
  // the identifiers their tags index.
  if (OSStatus err = readArray(*mChan, AUDO, fourcc("#dva"), list)) {
    KV_LOG_ERR(kMethod, err);
    reportStatus("Trouble updating device list (Error %ld)", err);
    return;
  }
  std::string current;
  if (OSStatus err = readString(*mChan, cls, fourcc("uid "), current)) {
    KV_LOG_ERR(kMethod, err);
    reportStatus("Trouble updating device list (Error %ld)", err);
    return;
  }
  appkit::popUpRemoveAllItems(popUp);
  // The menu itself, not cls, decides which identifier list is refilled; the select methods later
  // read that same list.
  auto& menuUIDs = popUp == mLayout->recDevicesPopUp ? mRecMenuUIDs : mPrevMenuUIDs;
  menuUIDs.clear();
  // Every device gets an entry, even one the menu will skip or one with no identifier, so that
  // positions here equal positions in the list.
  for (const AudioDictionary& d : *list)
    menuUIDs.push_back(dictString(d, kAudioDeviceKeyUID).value_or(std::string()));
  const OSType capability = cls == AUDR ? kAudioDeviceKeyCanRecord : kAudioDeviceKeyCanPreview;
  const int64_t self = int64_t(getpid());
  bool found = false;
  for (size_t i = 0; i < list->size(); ++i) {
    const AudioDictionary& d = (*list)[i];
    // Only an explicit false hides a device; a missing key compares unequal to false and the
    // device is listed.
    if (dictBool(d, capability) == false)
      continue;
    const std::string name = dictString(d, kAudioDeviceKeyName).value_or(std::string());
    int index;
    if (dictBool(d, kAudioDeviceKeyAlive) == false) {
      // The tag is the list position, not the row. If the second of three devices is skipped, rows
      // 0 and 1 carry tags 0 and 2, and tag 2 still finds the third identifier.
      index = appkit::popUpAddItem(popUp, name, long(i));
      appkit::popUpSetItemEnabled(popUp, index, false);
    } else {
      const auto hog = dictInt(d, kAudioDeviceKeyHogPid);
      // A pid of -1 means nobody holds the device, and our own hold is not worth a mark. A device
      // held by another process is labelled but stays selectable.
      if (hog && *hog != -1 && *hog != self)
        index = appkit::popUpAddItem(popUp, name + " [hogged by " + std::to_string(*hog) + "]",
                                     long(i));
      else
        index = appkit::popUpAddItem(popUp, name, long(i));
    }
    if (dictString(d, kAudioDeviceKeyUID) == current) {
      appkit::popUpSelectItem(popUp, index);
      found = true;
    }
  }
  if (!found) {
    // The side's device has left the list (unplugged, its server gone): the menu still
    // shows it, disabled, rather than seem to have another device chosen. Its tag names
    // no entry, so choosing it changes nothing.
    std::unique_ptr<AudioDictionary> owned;
    const bool read = readObject(*mChan, cls, fourcc("deva"), owned) == noErr;
    // owned is looked into only after a successful read; a failed read or a missing name ends with
    // no item selected.
    const auto name = read ? dictString(*owned, kAudioDeviceKeyName) : std::nullopt;
    if (name) {
      const int index = appkit::popUpAddItem(popUp, *name, -1);
      appkit::popUpSetItemEnabled(popUp, index, false);
      appkit::popUpSelectItem(popUp, index);
    } else {
      appkit::popUpSelectItem(popUp, -1);
    }
  }
}

void SGAudioSettings::updateInputOutputPopUp(QComboBox* popUp, OSType cls)
{
  const bool inputs = cls == AUDR;
  const OSType selId = inputs ? fourcc("inpt") : fourcc("otpt");
  const OSType listId = inputs ? fourcc("#inp") : fourcc("#otp");
  const OSType idKey = inputs ? kAudioInputKeyID : kAudioOutputKeyID;
  const OSType descKey = inputs ? kAudioInputKeyDescription : kAudioOutputKeyDescription;

  appkit::popUpRemoveAllItems(popUp);
  uint32_t selected = 0;
  // The selection is read first because its absence decides whether there is a menu to build at
  // all.
  if (mChan->getProperty(cls, selId, 4, &selected, nullptr) != 0) {
    // No selection: the device has no inputs (outputs) to choose from.
    appkit::popUpAddItem(popUp, "None");
    popUp->setEnabled(false);
    return;
  }
  std::unique_ptr<AudioDictionaryArray> list;
  if (OSStatus err = readArray(*mChan, cls, listId, list)) {
    KV_LOG_ERR("-[SGAudioSettings updateInputOutputPopUp:withClass:]", err);
    reportStatus("Trouble updating input list (Error %ld)", err);
    return;
  }
  // An earlier call may have disabled the menu when the previous device had no selection.
  popUp->setEnabled(true);
  for (const AudioDictionary& e : *list) {
    // An entry without a description still gets a row with empty text. Skipping it would shift
    // later rows away from the list positions selectPort relies on.
    const int index = appkit::popUpAddItem(popUp, dictString(e, descKey).value_or(std::string()));
    if (auto id = dictInt(e, idKey); id && uint32_t(*id) == selected)
      appkit::popUpSelectItem(popUp, index);
  }
}

void SGAudioSettings::updateFormatPopUp(QComboBox* popUp, OSType cls)
{
  static const char* kMethod = "-[SGAudioSettings updateFormatPopUp:withClass:]";
  static const char* kMessage = "Trouble updating format list (Error %ld)";
  appkit::popUpRemoveAllItems(popUp);
  AudioStreamBasicDescription current;
  if (OSStatus err = mChan->getProperty(cls, fourcc("frmt"), sizeof current, &current, nullptr)) {
    KV_LOG_ERR(kMethod, err);
    reportStatus(kMessage, err);
    return;
  }
  // The list's information flags are not checked for the can-get-now bit: the read below
  // is the test of whether it can be read.
  std::vector<AudioStreamBasicDescription> list;
  if (OSStatus err = readFormatList(*mChan, cls, list)) {
    KV_LOG_ERR(kMethod, err);
    reportStatus(kMessage, err);
    return;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    Handle desc = nullptr;
    // The sound description is built only to obtain the readable text for this format, and is
    // disposed of in the same pass.
    if (OSStatus err = QTSoundDescriptionCreate(&list[i], nullptr, 0, nullptr, 0,
                                                kQTSoundDescriptionKind_Movie_AnyVersion, &desc)) {
      KV_LOG_ERR(kMethod, err);
      reportStatus(kMessage, err);
      // A failure ends the menu here instead of skipping one format, so the rows already added
      // still line up with the list that selectFormat indexes.
      return;
    }
    std::string* text = nullptr;
    OSStatus err = QTSoundDescriptionGetProperty(desc, kQTPropertyClass_SoundDescription,
                                                 kQTSoundDescriptionPropertyID_UserReadableText,
                                                 kAudioObjectRefSize, &text, nullptr);
    // Disposed of before err is examined, so the handle is released on the failure path too.
    DisposeHandle(desc);
    auto owned = adoptAudioObject(text);
    // Success without a string is turned into an error, because owned is dereferenced below.
    if (err == 0 && !owned)
      err = paramErr;
    if (err) {
      KV_LOG_ERR(kMethod, err);
      reportStatus(kMessage, err);
      return;
    }
    const int index = appkit::popUpAddItem(popUp, *owned);
    if (sameStreamFormat(list[i], current))
      appkit::popUpSelectItem(popUp, index);
  }
}

void SGAudioSettings::updateRecordDevicesPopUp(QObject*)
{
  updateDevicesPopUp(mLayout->recDevicesPopUp, AUDR);
}
void SGAudioSettings::updatePreviewDevicesPopUp(QObject*)
{
  updateDevicesPopUp(mLayout->prevDevicesPopUp, AUDP);
}
void SGAudioSettings::updateRecordDeviceInputPopUp(QObject*)
{
  updateInputOutputPopUp(mLayout->recDeviceInputsPopUp, AUDR);
}
void SGAudioSettings::updatePreviewDeviceOutputPopUp(QObject*)
{
  updateInputOutputPopUp(mLayout->prevDeviceOutputsPopUp, AUDP);
}
void SGAudioSettings::updateRecordDeviceFormatPopUp(QObject*)
{
  updateFormatPopUp(mLayout->recDeviceFormatPopUp, AUDR);
}
void SGAudioSettings::updatePreviewDeviceFormatPopUp(QObject*)
{
  updateFormatPopUp(mLayout->prevDeviceFormatPopUp, AUDP);
}

// ---- actions ----

namespace {
// The "uid " of the device list entry a device menu's selected item stands for, in the
// list the menu was built from.
std::optional<std::string> selectedDeviceUID(const std::vector<std::string>& menuUIDs,
                                             const QComboBox* popUp)
{
  const auto tag = appkit::popUpSelectedTag(popUp);
  // Rejects no selection, the -1 tag of a device that has left the list, a tag past the end and a
  // device that had no identifier. With three identifiers, tags 0 to 2 can pass and 3 cannot.
  if (!tag || *tag < 0 || size_t(*tag) >= menuUIDs.size() || menuUIDs[size_t(*tag)].empty())
    return std::nullopt;
  return menuUIDs[size_t(*tag)];
}
} // namespace

void SGAudioSettings::selectRecordDevice(QComboBox* sender)
{
  static const char* kMethod = "-[SGAudioSettings selectRecordDevice:]";
  // Without a sender the panel's own menu is used; the other select methods do the same.
  auto uid = selectedDeviceUID(mRecMenuUIDs, sender ? sender : mLayout->recDevicesPopUp);
  if (!uid)
    return;
  std::string current;
  if (OSStatus err = readString(*mChan, AUDR, fourcc("uid "), current)) {
    KV_LOG_ERR(kMethod, err);
    return;
  }
  // Choosing the current device again must not restart the preview or drop the layouts and cookie
  // below.
  if (current == *uid)
    return;
  stopChannelPreview();
  const std::string* slot = &*uid;
  if (OSStatus err = setSGAudioProperty(AUDR, fourcc("uid "), kAudioObjectRefSize, &slot)) {
    KV_LOG_ERR(kMethod, err);
    return;
  }
  // The old device's layouts and the output's magic cookie do not fit the new device.
  for (auto [cls, id] :
       {std::pair{AUDR, fourcc("clay")}, {AUDO, fourcc("clay")}, {AUDO, fourcc("kuki")}}) {
    // Done only once the new device is set, and before the preview starts again. A null value of
    // size 0 is passed because there is no replacement to give.
    if (OSStatus err = mChan->setProperty(cls, id, 0, nullptr)) {
      KV_LOG_ERR(kMethod, err);
      return;
    }
  }
  startChannelPreview();
  updateRecordDeviceControls(nullptr);
}

void SGAudioSettings::selectPreviewDevice(QComboBox* sender)
{
  static const char* kMethod = "-[SGAudioSettings selectPreviewDevice:]";
  auto uid = selectedDeviceUID(mPrevMenuUIDs, sender ? sender : mLayout->prevDevicesPopUp);
  if (!uid)
    return;
  // Taken before the switch and written to the new device afterwards, so a slider at 0.50 still
  // means 0.50 there.
  const float gain = mLayout->prevMasterGainSlider->floatValue();
  stopChannelPreview();
  const std::string* slot = &*uid;
  if (OSStatus err = setSGAudioProperty(AUDP, fourcc("uid "), kAudioObjectRefSize, &slot)) {
    KV_LOG_ERR(kMethod, err);
    return;
  }
  if (OSStatus err = setSGAudioProperty(AUDP, fourcc("mgan"), 4, &gain)) {
    KV_LOG_ERR(kMethod, err);
    return;
  }
  startChannelPreview();
  updatePreviewDeviceControls(nullptr);
}

namespace {
void selectPort(SGAudioSettings& panel, const SGAudio& chan, const QComboBox* popUp, bool inputs,
                const char* method)
{
  const OSType cls = inputs ? AUDR : AUDP;
  std::unique_ptr<AudioDictionaryArray> list;
  if (OSStatus err = readArray(chan, cls, inputs ? fourcc("#inp") : fourcc("#otp"), list)) {
    KV_LOG_ERR(method, err);
    return;
  }
  // The row is used directly as a list index, which holds because updateInputOutputPopUp adds one
  // row per entry in list order. The range check covers no selection and a list that has become
  // shorter since.
  const int index = appkit::popUpIndexOfSelectedItem(popUp);
  if (index < 0 || size_t(index) >= list->size())
    return;
  const auto id = dictInt((*list)[size_t(index)], inputs ? kAudioInputKeyID : kAudioOutputKeyID);
  // An entry without an identifier cannot be named to the channel, so the choice is dropped.
  if (!id)
    return;
  const uint32_t value = uint32_t(*id);
  if (OSStatus err =
          panel.setSGAudioProperty(cls, inputs ? fourcc("inpt") : fourcc("otpt"), 4, &value))
    KV_LOG_ERR(method, err);
}

void selectFormat(SGAudioSettings& panel, const SGAudio& chan, const QComboBox* popUp, OSType cls,
                  const char* method)
{
  std::vector<AudioStreamBasicDescription> list;
  // The list is read again instead of kept from the menu's build, so a row selects whatever format
  // now stands at that position.
  if (OSStatus err = readFormatList(chan, cls, list)) {
    KV_LOG_ERR(method, err);
    return;
  }
  const int index = appkit::popUpIndexOfSelectedItem(popUp);
  if (index < 0 || size_t(index) >= list.size())
    return;
  // The whole stream description from the list is passed on, not just the fields that tell formats
  // apart in the menu.
  if (OSStatus err =
          panel.setSGAudioProperty(cls, fourcc("frmt"), sizeof(AudioStreamBasicDescription),
                                   &list[size_t(index)]))
    KV_LOG_ERR(method, err);
}
} // namespace

void SGAudioSettings::selectRecordInput(QComboBox* sender)
{
  selectPort(*this, *mChan, sender ? sender : mLayout->recDeviceInputsPopUp, true,
             "-[SGAudioSettings selectRecordInput:]");
}

void SGAudioSettings::selectPreviewOutput(QComboBox* sender)
{
  selectPort(*this, *mChan, sender ? sender : mLayout->prevDeviceOutputsPopUp, false,
             "-[SGAudioSettings selectPreviewOutput:]");
}

void SGAudioSettings::selectRecordDeviceFormat(QComboBox* sender)
{
  selectFormat(*this, *mChan, sender ? sender : mLayout->recDeviceFormatPopUp, AUDR,
               "-[SGAudioSettings selectRecordDeviceFormat:]");
}

void SGAudioSettings::selectPreviewDeviceFormat(QComboBox* sender)
{
  selectFormat(*this, *mChan, sender ? sender : mLayout->prevDeviceFormatPopUp, AUDP,
               "-[SGAudioSettings selectPreviewDeviceFormat:]");
}
