#pragma once
// User-data lists: ordered items, each a type code and a block of bytes, several of a type
// allowed. The grabber keeps its settings in one ("chan" items, one per channel), a channel
// in another (one "chan" item).
//
// The flattened form (PutUserDataIntoHandle / NewUserDataFromHandle) is our own:
//   'KVud', version u16, reserved u16, item count u32, then per item: type u32,
//   length u32, bytes. Big-endian, nothing after the last item.
// A channel record (the bytes of a "chan" item):
//   version u16, media type u32, usage i32, play flags i32, length u32, the channel
//   kind's own settings bytes.
//
// Flattened lists reach us from settings files in a folder every user can write to, so
// reading trusts nothing: every length and count is checked against what is left and
// against the caps below before anything is allocated. Malformed bytes give
// badSettingsData, a newer version settingsVersionTooNew; nothing is changed then. The
// reader checks the channel records of a list as well, so a list that reads applies.
//
// Main thread only, like the grabber.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "Base/Handles.h"
#include "SequenceGrabber.h"

struct UserDataRecord {
  std::vector<std::pair<OSType, std::vector<uint8_t>>> items;
};
using UserData = UserDataRecord*;

inline constexpr OSType kUserDataMagic = fourcc("KVud");
inline constexpr uint16_t kUserDataVersion = 1;
inline constexpr uint16_t kChannelRecordVersion = 1;
inline constexpr OSType kSGChannelSettingsType = fourcc("chan");

// Caps on what a flattened list may hold.
inline constexpr size_t kUserDataMaxBytes = 16u << 20; // whole flattened list
inline constexpr uint32_t kUserDataMaxItems = 1024;
inline constexpr size_t kUserDataMaxItemBytes = 4u << 20; // one item
inline constexpr uint32_t kSGMaxChannels = 64;            // "chan" items a grabber accepts
// Tracks a setup may hold: one camera, and a bound on audio ("audi" and legacy "soun")
// that keeps a hostile file from making dozens of device streams and encoders.
inline constexpr uint32_t kSGMaxVideoChannels = 1;
inline constexpr uint32_t kSGMaxAudioChannels = 32;
inline constexpr size_t kChannelSettingsMaxBytes = kUserDataMaxItemBytes - 64;

// ---- lists ----
OSErr NewUserData(UserData* ud);
OSErr DisposeUserData(UserData ud); // null is fine
// Reads a flattened list; *ud is null on failure.
OSErr NewUserDataFromHandle(Handle h, UserData* ud);
// Replaces the handle's contents with the flattened list.
OSErr PutUserDataIntoHandle(UserData ud, Handle h);
// Appends a copy of the handle's bytes as an item of that type.
OSErr AddUserData(UserData ud, Handle data, OSType type);
// The index-th item of that type (from 1) into the handle; userDataItemNotFound past the end.
OSErr GetUserData(UserData ud, Handle data, OSType type, long index);
short CountUserDataType(UserData ud, OSType type);

class UserDataOwner {
public:
  explicit UserDataOwner(UserData ud = nullptr) : mUd(ud) {}
  ~UserDataOwner() { DisposeUserData(mUd); }
  UserDataOwner(const UserDataOwner&) = delete;
  UserDataOwner& operator=(const UserDataOwner&) = delete;
  UserData get() const { return mUd; }
  UserData* out() { return &mUd; }

private:
  UserData mUd;
};

// ---- grabber and channel settings ----
// Every channel of the grabber, in order, with its media type, usage, play flags and the
// kind's own settings. Flags must be 0.
OSErr SGGetSettings(SeqGrabComponent s, UserData* ud, long flags);
// Replaces every channel of the grabber with the channels of the list. The whole list is
// checked first; a malformed one changes nothing. Then each stored channel is made
// (SGNewChannel with its media type) and given its usage, play flags and settings.
// A channel whose kind cannot be made (no such kind here) is left out with a system-log
// line. A channel whose kind refuses its settings bytes (say, its device is absent) is
// kept all the same: the status is logged and the kind keeps what it could; it never
// makes the whole list fail. Refused while the grabber runs.
// More video or audio channels than the caps above: tooManyTracksErr, nothing changed.
OSErr SGSetSettings(SeqGrabComponent s, UserData ud, long flags);
// The checks SGSetSettings makes before it changes anything: badSettingsData,
// settingsVersionTooNew, tooManyTracksErr or 0. For a caller that must know before it
// takes its own tracks down.
OSErr SGCheckSettings(UserData ud);
// One channel's settings: a list with one "chan" item.
OSErr SGGetChannelSettings(SeqGrabComponent s, SGChannel c, UserData* ud, long flags);
// Gives the channel the usage, play flags and settings of the list's first "chan" item,
// whatever media type that record was made from (a legacy "soun" record given to an
// "audi" channel is how old setups are converted). Returns the kind's status.
OSErr SGSetChannelSettings(SeqGrabComponent s, SGChannel c, UserData ud, long flags);

// The legacy sound channel kind ("soun"): it captures nothing and only keeps its settings
// bytes, so that old setups can be read and converted. Registered with the built-in kinds.
void registerLegacySoundChannelType();
