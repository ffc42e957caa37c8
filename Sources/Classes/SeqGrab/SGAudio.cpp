/*
 * Wraps one audio channel of a sequence grabber as a track whose state is read and written as
 * properties keyed by class and id. Initialisation creates or adopts the channel, attaches it to
 * the grabber, then registers a listener for each property that announces changes. Those changes
 * come back through a static trampoline, which looks the pair up in a table and posts a named
 * notification with the track as object. Format changes, whether written here or reported by the
 * record device, also raise the atomic flag that has the effects chain configured again. Teardown
 * removes the listeners before it closes the effect units.
 */
#include "SGAudio.h"
#include "SGAudioProperties.h"

#include <cstdio>
#include <cstring>

#include "AppKit/NotificationCenter.h"
#include "Movies/Audio/AudioChannel.h"
#include "Movies/ChannelComponent.h"
#include "Base/ErrorLog.h"
#include "SeqGrab.h"

namespace {
// Ties one property, by class and id, to the notification it posts. With initFX set, the change
// also requests a new configuration of the effects chain. Both keys are needed, since ids such as
// "aliv" and "frmt" recur under several classes.
struct NotificationRow {
  OSType cls;
  OSType id;
  const char* name;
  bool initFX;
};
const NotificationRow kNotifications[] = {
    {AUDR, fourcc("aliv"), SGAudioRecordDeviceDiedNotification, true},
    {AUDR, fourcc("hogg"), SGAudioRecordDeviceHoggedChangedNotification, false},
    {AUDR, fourcc("used"), SGAudioRecordDeviceInUseChangedNotification, false},
    {AUDR, fourcc("frmt"), SGAudioRecordDeviceStreamFormatChangedNotification, true},
    {AUDR, fourcc("#frm"), SGAudioRecordDeviceStreamFormatListChangedNotification, false},
    {AUDR, fourcc("inpt"), SGAudioRecordDeviceInputSelectionNotification, false},
    {AUDR, fourcc("#inp"), SGAudioRecordDeviceInputListChangedNotification, false},
    {AUDP, fourcc("aliv"), SGAudioPreviewDeviceDiedNotification, false},
    {AUDP, fourcc("hogg"), SGAudioPreviewDeviceHoggedChangedNotification, false},
    {AUDP, fourcc("used"), SGAudioPreviewDeviceInUseChangedNotification, false},
    {AUDP, fourcc("frmt"), SGAudioPreviewDeviceStreamFormatChangedNotification, false},
    {AUDP, fourcc("#frm"), SGAudioPreviewDeviceStreamFormatListChangedNotification, false},
    {AUDP, fourcc("otpt"), SGAudioPreviewDeviceOutputSelectionChangedNotification, false},
    {AUDP, fourcc("#otp"), SGAudioPreviewDeviceOutputListChangedNotification, false},
    {AUDR, fourcc("mgan"), SGAudioRecordDeviceMasterGainChangedNotification, false},
    {AUDP, fourcc("mgan"), SGAudioPreviewDeviceMasterGainChangedNotification, false},
    {AUDO, fourcc("frmt"), SGAudioOutputStreamFormatChangedNotification, false},
    {AUDO, fourcc("#dva"), SGAudioDeviceListChangedNotification, false},
};

// The static local is built on first use and returned by reference, so the setter and
// showSettingsDialog share one runner. It is empty until set.
SGAudio::SettingsPanelRunner& panelRunner()
{
  static SGAudio::SettingsPanelRunner r;
  return r;
}

// Copies the entries whose value under the key is a true bool, in order. A null list stays null,
// so callers can tell an unreadable list from one with no capable device.
std::shared_ptr<AudioDictionaryArray> capable(const std::shared_ptr<AudioDictionaryArray>& all,
                                              OSType key)
{
  if (!all)
    return nullptr;
  auto out = std::make_shared<AudioDictionaryArray>();
  for (auto& d : *all) {
    auto it = d.find(key);
    if (it == d.end())
      continue;
    // get_if gives null when the value holds another type, so such an entry is left out instead of
    // throwing.
    if (auto b = std::get_if<bool>(&it->second); b && *b)
      out->push_back(d);
  }
  return out;
}
} // namespace

void SGAudio::registerTrackMaker()
{
  SeqGrab::registerTrackMaker(SGAudioMediaType, [](SeqGrab* g, SGChannel c) {
    return std::shared_ptr<SGChan>(SGChan::create<SGAudio>(g, c));
  });
}

void SGAudio::setSettingsPanelRunner(SettingsPanelRunner runner)
{
  panelRunner() = std::move(runner);
}

std::vector<std::pair<OSType, OSType>> SGAudio::listenedProperties(std::span<const uint8_t> list)
{
  std::vector<std::pair<OSType, OSType>> out;
  if (list.size() < sizeof(ComponentPropertyInfo))
    return out;
  // The division drops a trailing partial description: bytes for two and a half descriptions give
  // n = 2.
  const size_t n = list.size() / sizeof(ComponentPropertyInfo);
  for (size_t i = 0; i < n; ++i) {
    ComponentPropertyInfo info;
    // Copied out because a byte span promises no alignment for the struct.
    std::memcpy(&info, list.data() + i * sizeof(info), sizeof(info));
    if (info.propFlags & kComponentPropertyFlagWillNotifyListeners)
      out.push_back({info.propClass, info.propID});
  }
  return out;
}

bool SGAudio::initWithSeqGrab()
{
  // Taken before a channel can be created below, because afterwards mChan is set in both cases.
  const bool adopted = mChan != nullptr;
  if (!SGChan::initWithSeqGrab())
    return false;
  if (!adopted) {
    if (OSErr err = SGNewChannel(mSG->seqGrabComponent(), SGAudioMediaType, &mChan)) {
      KV_LOG_ERR("-[SGAudio initWithSeqGrab:]", err);
      mChan = nullptr;
      return false;
    }
  }
  if (OSErr err = SGSetChannelRefCon(mChan, long(reinterpret_cast<intptr_t>(this)))) {
    KV_LOG_ERR("-[SGAudio initWithSeqGrab:]", err);
    return false;
  }
  // shared_from_this needs an owning shared_ptr to exist already, so this method can't be called
  // from the constructor.
  mSG->addChannel(shared_from_this());
  // A channel adopted from a setup keeps the user's choice to play it while recording.
  const int32_t kept = adopted ? usage() & int32_t(seqGrabPlayDuringRecord) : 0;
  setUsage(seqGrabRecord | seqGrabPreview | kept);

  std::unique_ptr<std::vector<uint8_t>> owned;
  // A failed read of the property list isn't fatal: the track then works without listeners. Only
  // pairs whose registration succeeded are kept, so that removal matches them exactly.
  if (readObject(*this, PNFO, fourcc("list"), owned) == noErr) {
    for (auto& [cls, id] : listenedProperties(*owned))
      if (QTAddComponentPropertyListener(mChan, cls, id, &SGAudio::propertyListener, this) == 0)
        mListened.push_back({cls, id});
  }

  // A new channel starts with an identity channel map: two channels give {0, 1}, written as 8
  // bytes. An adopted channel keeps the map it came with.
  if (!adopted) {
    AudioStreamBasicDescription f;
    if (getProperty(AUDR, fourcc("frmt"), sizeof(f), &f, nullptr) == 0) {
      std::vector<int32_t> map(f.mChannelsPerFrame);
      for (uint32_t i = 0; i < f.mChannelsPerFrame; ++i)
        map[i] = int32_t(i);
      setProperty(AUDR, fourcc("cmap"), ByteCount(4 * map.size()), map.data());
    }
  }
  // Needed even though setProperty does the same after a successful "cmap" write: an adopted
  // channel skips that write, and it can also fail. Preparing comes before the flag, so the
  // configuration finds its resources ready.
  prepareFXFormat();
  mDoInitFXUnits.store(true);
  return true;
}

SGAudio::~SGAudio()
{
  // Listeners go before the channel does, so that no backend thread is inside one of them
  // while this track is being destroyed.
  removeListeners();
  closeFXUnits();
}

void SGAudio::removeListeners()
{
  if (mChan)
    for (auto& [cls, id] : mListened)
      QTRemoveComponentPropertyListener(mChan, cls, id, &SGAudio::propertyListener, this);
  // Clearing the list makes a second call harmless, as when the destructor runs after
  // platformChannelGone.
  mListened.clear();
}

void SGAudio::platformChannelGone()
{
  // Done before the base class handles the loss, since removing the listeners needs mChan.
  removeListeners();
  closeFXUnits();
  SGChan::platformChannelGone();
}

void SGAudio::propertyListener(ComponentInstance, ComponentPropertyClass cls,
                               ComponentPropertyID id, void* userData)
{
  static_cast<SGAudio*>(userData)->notifyOfChangeInPropClass(cls, id);
}

OSStatus SGAudio::getPropertyInfo(OSType cls, OSType id, OSType* type, ByteCount* size,
                                  uint32_t* flags) const
{
  return QTGetComponentPropertyInfo(mChan, cls, id, type, size, flags);
}

OSStatus SGAudio::getProperty(OSType cls, OSType id, ByteCount size, void* address,
                              ByteCount* sizeUsed) const
{
  return QTGetComponentProperty(mChan, cls, id, size, address, sizeUsed);
}

OSStatus SGAudio::setProperty(OSType cls, OSType id, ByteCount size, const void* address)
{
  const OSStatus err = QTSetComponentProperty(mChan, cls, id, size, address);
  // These change the callback's format and are refused while the channel runs, so the
  // units can be given what the new format needs now.
  const bool formatChange =
      (cls == AUDR && (id == fourcc("frmt") || id == fourcc("cmap") || id == fourcc("uid "))) ||
      (cls == AUDO && id == fourcc("setu"));
  // A refused write leaves the format as it was, so the chain is left alone too.
  if (err == 0 && formatChange) {
    prepareFXFormat();
    mDoInitFXUnits.store(true);
  }
  return err;
}

std::shared_ptr<AudioDictionaryArray> SGAudio::deviceList() const
{
  std::unique_ptr<AudioDictionaryArray> list;
  if (readArray(*this, AUDO, fourcc("#dva"), list) != noErr)
    return nullptr;
  return std::shared_ptr<AudioDictionaryArray>(std::move(list));
}

std::shared_ptr<AudioDictionaryArray> SGAudio::recordCapableDeviceList() const
{
  return capable(deviceList(), kAudioDeviceKeyCanRecord);
}

std::shared_ptr<AudioDictionaryArray> SGAudio::previewCapableDeviceList() const
{
  return capable(deviceList(), kAudioDeviceKeyCanPreview);
}

std::string SGAudio::summaryString() const
{
  // Stays in the summary when the device can't be read or has no name.
  std::string name = "(null)";
  std::unique_ptr<AudioDictionary> owned;
  if (readObject(*this, AUDR, fourcc("deva"), owned) == noErr) {
    if (auto n = dictString(*owned, kAudioDeviceKeyName))
      name = *n;
  }
  char head[64];
  std::snprintf(head, sizeof head, "[%p] SGAudio: ", static_cast<const void*>(this));
  std::string summary = head + name;
  // Starts at 1 so that a failed read isn't reported as a device that is gone.
  uint32_t alive = 1;
  if (getProperty(AUDR, fourcc("aliv"), 4, &alive, nullptr) == 0 && !alive)
    summary += " (gone)";
  if (chanComponent() && SGAudioChannelPreviewFeedsBack(chanComponent()))
    summary += " (not previewed: it records the monitor of the output it would play to, "
               "which would feed back)";
  return summary;
}

OSStatus SGAudio::showSettingsDialog()
{
  if (auto& run = panelRunner())
    run(*this);
  return 0;
}

void SGAudio::notifyOfChangeInPropClass(OSType cls, OSType id)
{
  for (auto& row : kNotifications) {
    if (row.cls == cls && row.id == id) {
      // Raised before the post, so observers already see the request when they run.
      if (row.initFX)
        mDoInitFXUnits.store(true);
      appkit::NotificationCenter::defaultCenter().post(row.name, this);
      return;
    }
  }
  // Reached only for pairs missing from the table: they are logged and post nothing.
  const std::string c = fourccString(cls), i = fourccString(id);
  if (cls == AUDR)
    sysLog("Unknown SGAudioRecordDevice property (%.4s)", i.c_str());
  else if (cls == AUDP)
    sysLog("Unknown SGAudioPreviewDevice property (%.4s)", i.c_str());
  else if (cls == AUDO)
    sysLog("Unknown SGAudio property (%.4s)", i.c_str());
  else
    sysLog("[SGAudio] Unknown property class (%.4s), id (%.4s)", c.c_str(), i.c_str());
}
