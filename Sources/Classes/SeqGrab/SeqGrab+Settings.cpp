// The settings snapshot of the grabber: the platform's flattened user-data list of its
// whole setup, and applying one (which replaces every track object).
#include <algorithm>
#include <map>
#include <set>

#include "AppKit/NotificationCenter.h"
#include "Base/ByteStream.h"
#include "Base/ErrorLog.h"
#include "Movies/UserData.h"
#include "SGChan.h"
#include "SeqGrab.h"

namespace {

constexpr OSType kTrackSettingsType = fourcc("trak");

std::map<OSType, SeqGrabTrackMaker>& trackMakers()
{
  static std::map<OSType, SeqGrabTrackMaker> m;
  return m;
}

void postChannel(const char* name, SeqGrab* grabber, const std::shared_ptr<SGChan>& chan)
{
  appkit::NotificationCenter::defaultCenter().post(name, grabber, {{SeqGrabChannelKey, chan}});
}

} // namespace

void SeqGrab::registerTrackMaker(OSType mediaType, SeqGrabTrackMaker maker)
{
  if (maker)
    trackMakers()[mediaType] = std::move(maker);
  else
    trackMakers().erase(mediaType);
}

std::optional<std::vector<uint8_t>> SeqGrab::settings()
{
  HandleOwner handle(NewHandle(0));
  if (!handle.get()) {
    KV_LOG_ERR("-[SeqGrab settings]", memFullErr);
    return std::nullopt;
  }
  // A preview makes every previewing audio track play, whatever the user chose: the
  // snapshot carries the usages the tracks had before it began.
  std::vector<int32_t> running;
  if (mPreviewing) {
    for (size_t i = 0; i < std::min(mChans.size(), mSavedChannelUsages.size()); ++i) {
      running.push_back(mChans[i]->usage());
      mChans[i]->setUsage(mSavedChannelUsages[i]);
    }
  }
  UserDataOwner list;
  const OSErr got = SGGetSettings(mSeqGrab, list.out(), 0);
  for (size_t i = 0; i < running.size(); ++i)
    mChans[i]->setUsage(running[i]);
  if (got) {
    KV_LOG_ERR("-[SeqGrab settings]", got);
    return std::nullopt;
  }
  addTrackSettings(list.get());
  if (OSErr err = PutUserDataIntoHandle(list.get(), handle.get())) {
    KV_LOG_ERR("-[SeqGrab settings]", err);
    return std::nullopt;
  }
  auto bytes = HandleBytes(handle.get());
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

OSStatus SeqGrab::setSettings(std::span<const uint8_t> bytes)
{
  // The platform takes no configuration while it runs; asked only after the tracks were
  // taken out, that refusal would leave the grabber with none. So nothing is touched.
  if (!isStopped()) {
    KV_LOG_ERR("-[SeqGrab setSettings:]", cantDoThatInCurrentMode);
    return cantDoThatInCurrentMode;
  }
  UserDataOwner fallback;
  if (OSErr err = SGGetSettings(mSeqGrab, fallback.out(), 0)) {
    KV_LOG_ERR("-[SeqGrab setSettings:]", err);
    return err;
  }
  addTrackSettings(fallback.get());

  HandleOwner handle(NewHandleFromBytes(bytes));
  if (!handle.get()) {
    KV_LOG_ERR("-[SeqGrab setSettings:]", memFullErr);
    return memFullErr;
  }
  UserDataOwner list;
  if (OSErr err = NewUserDataFromHandle(handle.get(), list.out())) {
    // Nothing has changed yet, and the old track objects still own their platform
    // channels: giving the grabber its configuration again here would re-make those
    // channels under them. So the fallback is not applied.
    KV_LOG_ERR("-[SeqGrab setSettings:]", err);
    return err;
  }

  // A list the platform would refuse (more tracks than a setup may hold, say) is refused
  // here, before the tracks are taken down: never half applied.
  if (OSErr err = SGCheckSettings(list.get())) {
    KV_LOG_ERR("-[SeqGrab setSettings:]", err);
    return err;
  }

  // Empty the list from its end; observers see each track while it is still alive.
  while (!mChans.empty()) {
    std::shared_ptr<SGChan> chan = mChans.back();
    mChans.pop_back();
    postChannel(SeqGrabChannelRemovedNotification, this, chan);
    // Someone still holds the object: the platform is about to replace its channel, so
    // the object lets go of it now instead of reaching it through a stale pointer later.
    if (chan.use_count() > 1)
      chan->platformChannelGone();
  }

  if (OSErr err = SGSetSettings(mSeqGrab, list.get(), 0)) {
    KV_LOG_ERR("-[SeqGrab setSettings:]", err);
    // Back to the setup in force before, with track objects for it, so that a refused
    // snapshot does not leave platform channels no track owns.
    if (SGSetSettings(mSeqGrab, fallback.get(), 0) == 0) {
      adoptPlatformChannels();
      applyTrackSettings(fallback.get());
    }
    return err;
  }
  adoptPlatformChannels();
  applyTrackSettings(list.get());
  return 0;
}

void SeqGrab::addTrackSettings(UserDataRecord* list)
{
  SGChannel c = nullptr;
  for (short i = 1; SGGetIndChannel(mSeqGrab, i, &c, nullptr) == 0; ++i) {
    for (auto& chan : mChans) {
      if (chan->chanComponent() != c)
        continue;
      const auto bytes = chan->trackSettings();
      if (bytes.empty())
        break;
      ByteWriter w;
      w.u32(uint32_t(i));
      w.raw(bytes);
      HandleOwner h(NewHandleFromBytes(w.data()));
      if (h.get())
        AddUserData(list, h.get(), kTrackSettingsType);
      break;
    }
  }
}

void SeqGrab::applyTrackSettings(UserDataRecord* list)
{
  const short n = CountUserDataType(list, kTrackSettingsType);
  for (short k = 1; k <= n && k <= short(kSGMaxChannels); ++k) {
    HandleOwner h(NewHandle(0));
    if (!h.get() || GetUserData(list, h.get(), kTrackSettingsType, k) != 0)
      continue;
    auto bytes = HandleBytes(h.get());
    ByteReader r(bytes);
    const uint32_t index = r.u32();
    SGChannel c = nullptr;
    if (!r.ok() || index == 0 || index > kSGMaxChannels ||
        SGGetIndChannel(mSeqGrab, short(index), &c, nullptr) != 0)
      continue;
    for (auto& chan : mChans) {
      if (chan->chanComponent() != c)
        continue;
      if (OSStatus err = chan->setTrackSettings(bytes.subspan(4)))
        KV_LOG_ERR("-[SeqGrab setSettings:]", err);
      break;
    }
  }
}

void SeqGrab::adoptPlatformChannels()
{
  SGChannel c = nullptr;
  for (short i = 1; SGGetIndChannel(mSeqGrab, i, &c, nullptr) == 0; ++i)
    SGSetChannelRefCon(c, 0);

  // Each conversion takes one "soun" channel away, but a platform that would not dispose
  // of one must not keep this walk going for ever.
  int conversionsLeft = 0;
  for (short i = 1; SGGetIndChannel(mSeqGrab, i, &c, nullptr) == 0; ++i)
    ++conversionsLeft;

  std::set<SGChannel> logged; // each unknown channel once, though the walk may restart
  for (short i = 1;; ++i) {
    OSType type = 0;
    if (SGGetIndChannel(mSeqGrab, i, &c, &type) != 0)
      break;
    long refCon = 0;
    SGGetChannelRefCon(c, &refCon);

    if (type == SoundMediaType) {
      if (conversionsLeft-- <= 0)
        continue;
      UserDataOwner chanSettings;
      SGGetChannelSettings(mSeqGrab, c, chanSettings.out(), 0);
      SGDisposeChannel(mSeqGrab, c);
      SGChannel audio = nullptr;
      if (SGNewChannel(mSeqGrab, SGAudioMediaType, &audio) == 0 && chanSettings.get())
        SGSetChannelSettings(mSeqGrab, audio, chanSettings.get(), 0);
      i = 0; // from the first channel again
      continue;
    }

    auto maker = trackMakers().find(type);
    if (maker == trackMakers().end()) {
      if (!logged.insert(c).second)
        continue;
      sysLog("[SeqGrab setSettings:] encountered an unrecognized chan type - \"%s\"",
             fourccString(type).c_str());
      continue;
    }
    if (refCon != 0)
      continue; // already has its object
    std::shared_ptr<SGChan> chan = maker->second(this, c);
    if (!chan)
      continue;
    addChannel(chan);
    postChannel(SeqGrabChannelAddedNotification, this, chan);
  }
}
