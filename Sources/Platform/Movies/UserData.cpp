/*
 * Keeps typed blocks of bytes in a list, flattens lists into a handle and reads them back, and
 * saves and restores grabber and channel settings through them. Saving asks a channel for its
 * settings bytes, wraps them in a channel record and appends that as an item. Restoring parses the
 * records into views over the list's bytes and applies a record only once it has parsed. Functions
 * that build a list hand it out as their last step, so a failure along the way leaves the caller
 * nothing to dispose of.
 */
#include "UserData.h"

#include <climits>
#include <new>
#include <string>

#include "Base/ByteStream.h"
#include "ChannelComponent.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"

namespace {

// A parsed record borrows its settings bytes, so the list or handle behind it must stay alive and
// unchanged until the record has been applied or dropped.
struct ChannelRecord {
  OSType mediaType = 0;
  int32_t usage = 0;
  int32_t playFlags = 0;
  std::span<const uint8_t> settings; // points into the item it was read from
};

// Fields go out in the order readChannelRecord takes them. Besides the settings a record holds 18
// bytes: 2 for the version and 4 each for media type, usage, play flags and length. The 64 bytes
// that kChannelSettingsMaxBytes keeps free cover those, so the largest record still fits in one
// item.
std::vector<uint8_t> writeChannelRecord(SGChannelImpl& c, const std::vector<uint8_t>& settings)
{
  ByteWriter w;
  w.u16(kChannelRecordVersion);
  w.u32(c.mediaType());
  w.i32(int32_t(c.usage()));
  w.i32(int32_t(c.playFlags()));
  w.bytes(settings);
  return w.take();
}

OSErr readChannelRecord(std::span<const uint8_t> bytes, ChannelRecord* out)
{
  ByteReader r(bytes);
  const uint16_t version = r.u16();
  if (!r.ok())
    return OSErr(badSettingsData);
  // The version is judged before any later field, since a newer record may be laid out
  // differently. With 1 as the current version, 2 is too new and 0 is malformed.
  if (version > kChannelRecordVersion)
    return OSErr(settingsVersionTooNew);
  if (version == 0)
    return OSErr(badSettingsData);
  out->mediaType = r.u32();
  out->usage = r.i32();
  out->playFlags = r.i32();
  out->settings = r.bytes(kChannelSettingsMaxBytes);
  // One check after the reads covers them all, and leftover bytes are refused too. The output may
  // be partly filled by then, so it counts only when the result is 0.
  if (!r.ok() || !r.atEnd())
    return OSErr(badSettingsData);
  return 0;
}

OSErr makeChannelList(SGChannelImpl& c, UserData* ud)
{
  std::vector<uint8_t> settings;
  if (OSErr err = c.getSettings(settings))
    return err;
  if (settings.size() > kChannelSettingsMaxBytes)
    return OSErr(badSettingsData);
  UserData list = nullptr;
  if (OSErr err = NewUserData(&list))
    return err;
  try {
    list->items.emplace_back(kSGChannelSettingsType, writeChannelRecord(c, settings));
  } catch (const std::bad_alloc&) {
    DisposeUserData(list);
    return OSErr(memFullErr);
  }
  *ud = list;
  return 0;
}

// Usage, play flags, then the kind's own bytes. Every step is tried; the first failure is
// the result.
OSErr applyChannelRecord(SGChannelImpl& c, const ChannelRecord& rec)
{
  // The kind's own bytes go last. A video channel's bytes carry usage and play flags of their own,
  // and those win over the record's when the bytes are accepted. A failed step does not undo the
  // ones before it.
  OSErr first = c.setUsage(rec.usage);
  if (OSErr err = c.setPlayFlags(rec.playFlags); err && !first)
    first = err;
  if (OSErr err = c.setSettings(rec.settings); err && !first)
    first = err;
  return first;
}

} // namespace

// ---- lists ----

OSErr NewUserData(UserData* ud)
{
  if (!ud)
    return OSErr(paramErr);
  *ud = new (std::nothrow) UserDataRecord;
  return *ud ? OSErr(0) : OSErr(memFullErr);
}

OSErr DisposeUserData(UserData ud)
{
  delete ud;
  return 0;
}

OSErr NewUserDataFromHandle(Handle h, UserData* ud)
{
  KV_FAULT("NewUserDataFromHandle");
  if (!ud)
    return OSErr(paramErr);
  *ud = nullptr;
  if (!h)
    return OSErr(nilHandleErr);
  auto bytes = HandleBytes(h);
  if (bytes.size() > kUserDataMaxBytes)
    return OSErr(badSettingsData);

  ByteReader r(bytes);
  const uint32_t magic = r.u32();
  const uint16_t version = r.u16();
  r.u16(); // reserved
  if (!r.ok() || magic != kUserDataMagic)
    return OSErr(badSettingsData);
  if (version > kUserDataVersion)
    return OSErr(settingsVersionTooNew);
  if (version == 0)
    return OSErr(badSettingsData);
  // Each item takes at least its type and length.
  const uint32_t count = r.count(kUserDataMaxItems, 8);
  // These are views into the handle's bytes. Nothing is copied until the whole list has passed, so
  // the handle must not change before the copy at the end.
  std::vector<std::pair<OSType, std::span<const uint8_t>>> items;
  items.reserve(count);
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    const OSType type = r.u32();
    auto data = r.bytes(kUserDataMaxItemBytes);
    items.emplace_back(type, data);
  }
  // An item that is cut short ends the loop early and is caught here, as are bytes after the last
  // item. An empty list is just the 12 header bytes and reads without error.
  if (!r.ok() || !r.atEnd())
    return OSErr(badSettingsData);
  // Channel records are checked here too, so that a list that reads is one the grabber
  // can apply: callers learn of bad bytes before they change anything.
  uint32_t channels = 0;
  for (auto& [type, data] : items) {
    if (type != kSGChannelSettingsType)
      continue;
    // The 65th channel item makes the flattened list malformed. The same excess in a list built in
    // memory gives tooManyTracksErr from readSettingsRecords.
    if (++channels > kSGMaxChannels)
      return OSErr(badSettingsData);
    ChannelRecord rec;
    if (OSErr err = readChannelRecord(data, &rec))
      return err;
  }

  // Copying is bounded by the handle's own size, itself capped above.
  UserData list = nullptr;
  if (OSErr err = NewUserData(&list))
    return err;
  try {
    list->items.reserve(items.size());
    for (auto& [type, data] : items)
      list->items.emplace_back(type, std::vector<uint8_t>(data.begin(), data.end()));
  } catch (const std::bad_alloc&) {
    DisposeUserData(list);
    return OSErr(memFullErr);
  }
  *ud = list;
  return 0;
}

OSErr PutUserDataIntoHandle(UserData ud, Handle h)
{
  KV_FAULT("PutUserDataIntoHandle");
  if (!ud)
    return OSErr(paramErr);
  if (!h)
    return OSErr(nilHandleErr);
  // Never write what we would refuse to read back.
  if (ud->items.size() > kUserDataMaxItems)
    return OSErr(paramErr);
  // The list is built and measured in the writer first, so a refusal for size leaves the handle's
  // old contents in place.
  ByteWriter w;
  w.u32(kUserDataMagic);
  w.u16(kUserDataVersion);
  w.u16(0);
  w.u32(uint32_t(ud->items.size()));
  for (auto& [type, data] : ud->items) {
    if (data.size() > kUserDataMaxItemBytes)
      return OSErr(paramErr);
    w.u32(type);
    w.bytes(data);
  }
  if (w.size() > kUserDataMaxBytes)
    return OSErr(paramErr);
  try {
    h->bytes = w.take();
  } catch (const std::bad_alloc&) {
    return OSErr(memFullErr);
  }
  return 0;
}

OSErr AddUserData(UserData ud, Handle data, OSType type)
{
  if (!ud)
    return OSErr(paramErr);
  if (!data)
    return OSErr(nilHandleErr);
  auto bytes = HandleBytes(data);
  try {
    // No cap is applied on adding: an item over 4 MiB is accepted here, and PutUserDataIntoHandle
    // then refuses the list.
    ud->items.emplace_back(type, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  } catch (const std::bad_alloc&) {
    return OSErr(memFullErr);
  }
  return 0;
}

OSErr GetUserData(UserData ud, Handle data, OSType type, long index)
{
  if (!ud)
    return OSErr(paramErr);
  if (!data)
    return OSErr(nilHandleErr);
  if (index < 1)
    return OSErr(paramErr);
  long seen = 0;
  for (auto& [t, bytes] : ud->items) {
    // The counter moves only on a matching type, because the test stops at the first mismatch. In
    // a list of types A, B, A, index 2 of A skips the first A, does not count B, and stops at the
    // third item.
    if (t != type || ++seen != index)
      continue;
    try {
      data->bytes = bytes;
    } catch (const std::bad_alloc&) {
      return OSErr(memFullErr);
    }
    return 0;
  }
  return OSErr(userDataItemNotFound);
}

short CountUserDataType(UserData ud, OSType type)
{
  if (!ud)
    return 0;
  // The count stops at 32767 instead of wrapping to a negative number.
  short n = 0;
  for (auto& item : ud->items)
    if (item.first == type && n < SHRT_MAX)
      ++n;
  return n;
}

// ---- grabber and channel settings ----

OSErr SGGetSettings(SeqGrabComponent s, UserData* ud, long flags)
{
  KV_FAULT("SGGetSettings");
  if (!ud)
    return OSErr(paramErr);
  *ud = nullptr;
  if (flags != 0)
    return OSErr(paramErr);
  SGChannel probe = nullptr;
  OSType probeType = 0;
  if (!s || s->componentType() != SeqGrabComponentType)
    return OSErr(badComponentInstance);

  UserData list = nullptr;
  if (OSErr err = NewUserData(&list))
    return err;
  // The owner disposes of the half-built list on each early return below. At the end its pointer
  // is cleared, so the list outlives it and passes to the caller.
  UserDataOwner owner(list);
  // Channel indexes start at 1 and the first nonzero status ends the walk, so a grabber without
  // channels gives an empty list, not an error.
  for (short i = 1; SGGetIndChannel(s, i, &probe, &probeType) == 0; ++i) {
    std::vector<uint8_t> settings;
    if (OSErr err = probe->getSettings(settings))
      return err;
    if (settings.size() > kChannelSettingsMaxBytes)
      return OSErr(badSettingsData);
    try {
      list->items.emplace_back(kSGChannelSettingsType, writeChannelRecord(*probe, settings));
    } catch (const std::bad_alloc&) {
      return OSErr(memFullErr);
    }
  }
  if (list->items.size() > kSGMaxChannels)
    return OSErr(paramErr);
  *owner.out() = nullptr;
  *ud = list;
  return 0;
}

namespace {
OSErr readSettingsRecords(UserData ud, std::vector<ChannelRecord>* records)
{
  uint32_t video = 0, audio = 0;
  for (auto& [type, bytes] : ud->items) {
    if (type != kSGChannelSettingsType)
      continue; // items of later versions we do not know
    if (records->size() >= kSGMaxChannels)
      return OSErr(tooManyTracksErr);
    ChannelRecord rec;
    if (OSErr err = readChannelRecord(bytes, &rec))
      return err;
    // Each counter moves only for its own media types, as && stops before the increment otherwise.
    // Both audio types share one count: 20 of one and 13 of the other make 33, over the limit of
    // 32.
    if (rec.mediaType == VideoMediaType && ++video > kSGMaxVideoChannels)
      return OSErr(tooManyTracksErr);
    if ((rec.mediaType == SGAudioMediaType || rec.mediaType == SoundMediaType) &&
        ++audio > kSGMaxAudioChannels)
      return OSErr(tooManyTracksErr);
    records->push_back(std::move(rec));
  }
  return 0;
}
} // namespace

OSErr SGCheckSettings(UserData ud)
{
  if (!ud)
    return OSErr(paramErr);
  std::vector<ChannelRecord> records;
  return readSettingsRecords(ud, &records);
}

OSErr SGSetSettings(SeqGrabComponent s, UserData ud, long flags)
{
  KV_FAULT("SGSetSettings");
  if (!ud || flags != 0)
    return OSErr(paramErr);
  if (!s || s->componentType() != SeqGrabComponentType)
    return OSErr(badComponentInstance);
  if (SGIsRunning(s))
    return OSErr(cantDoThatInCurrentMode);

  // Read every record before touching the grabber, so that a bad list changes nothing.
  std::vector<ChannelRecord> records;
  if (OSErr err = readSettingsRecords(ud, &records))
    return err;

  // Out with the old channels, from the last.
  SGChannel c = nullptr;
  // Index 1 is asked for on each pass, so removing a channel cannot make the next index stale.
  // Should disposal report success while the channel stays, the loop gives up once n exceeds 256.
  for (short n = 0; SGGetIndChannel(s, 1, &c, nullptr) == 0; ++n) {
    if (n > short(kSGMaxChannels) * 4 || SGDisposeChannel(s, c) != 0)
      return OSErr(badSGChannel); // a channel that will not go: stop rather than spin
  }

  // From here on the result is 0 whatever happens to single channels; their failures show only in
  // the log.
  for (const ChannelRecord& rec : records) {
    SGChannel made = nullptr;
    if (OSErr err = SGNewChannel(s, rec.mediaType, &made)) {
      sysLog("SGSetSettings: no channel of type \"%s\" could be made (Error %ld); left out",
             fourccString(rec.mediaType).c_str(), long(err));
      continue;
    }
    // Kept whatever the kind thinks of its bytes: an absent device must not lose the track.
    if (OSErr err = applyChannelRecord(*made, rec))
      KV_LOG_ERR("SGSetSettings", err);
  }
  return 0;
}

OSErr SGGetChannelSettings(SeqGrabComponent s, SGChannel c, UserData* ud, long flags)
{
  KV_FAULT("SGGetChannelSettings");
  if (!ud)
    return OSErr(paramErr);
  *ud = nullptr;
  if (!c)
    return OSErr(badSGChannel);
  if (flags != 0)
    return OSErr(paramErr);
  // A null grabber skips the ownership test; a given one must be the channel's own.
  if (s && c->grabber() != s)
    return OSErr(badSGChannel);
  return makeChannelList(*c, ud);
}

OSErr SGSetChannelSettings(SeqGrabComponent s, SGChannel c, UserData ud, long flags)
{
  KV_FAULT("SGSetChannelSettings");
  if (!c)
    return OSErr(badSGChannel);
  if (!ud || flags != 0)
    return OSErr(paramErr);
  if (s && c->grabber() != s)
    return OSErr(badSGChannel);
  for (auto& [type, bytes] : ud->items) {
    if (type != kSGChannelSettingsType)
      continue;
    ChannelRecord rec;
    if (OSErr err = readChannelRecord(bytes, &rec))
      return err;
    // The first channel item decides the result and later ones are not looked at. After an error,
    // part of the record may already be in effect, since applyChannelRecord tries every step.
    return applyChannelRecord(*c, rec);
  }
  return OSErr(userDataItemNotFound);
}
