#pragma once
// The value types of the audio channel's properties (classes "audo", "audr", "audp",
// "pnfo"), shared by the channel and everyone who reads or writes its properties.
//
// Object values. Device dictionaries, device lists, input and output lists, device
// identifiers, the property list, the sound description and the settings are object
// references: the property's value is one pointer-sized slot (kAudioObjectRefSize bytes).
// - A get stores a new object in the slot; the caller owns it from then on and frees it
//   with adoptAudioObject() (a std::unique_ptr) or, for handles, DisposeHandle. This is the
//   one documented ownership hand-off of these properties.
// - A set passes the address of a slot that points at the caller's object; the channel
//   copies what it needs and never takes ownership.
//
//   | class/id                  | slot points at           |
//   | "audo"/"#dva"             | AudioDictionaryArray     |
//   | "audr"|"audp"/"deva"      | AudioDictionary          |
//   | "audr"|"audp"/"uid "      | std::string              |
//   | "audr"/"#inp", "audp"/"#otp" | AudioDictionaryArray  |
//   | "pnfo"/"list"             | std::vector<uint8_t> (20-byte property descriptions) |
//   | "audo"/"snds", "audo"/"setu" | HandleRecord (Handle) |
//
// Dictionaries are keyed by four-character codes used directly as 32-bit keys. Booleans
// are bool, integer numbers int64_t, strings std::string.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Media/AudioBuffers.h"
#include "Base/FourCC.h"
#include "Base/Status.h"
#include "Media/AudioFormat.h"
#include "Media/AudioFormatServices.h"
#include "Media/AudioRules.h"

// The property classes: the channel, its record device, its preview device, the list.
inline constexpr OSType AUDO = fourcc("audo");
inline constexpr OSType AUDR = fourcc("audr");
inline constexpr OSType AUDP = fourcc("audp");
inline constexpr OSType PNFO = fourcc("pnfo");

using AudioDictValue = std::variant<bool, int64_t, double, std::string>;
using AudioDictionary = std::map<OSType, AudioDictValue>;
using AudioDictionaryArray = std::vector<AudioDictionary>;

inline constexpr uint32_t kAudioObjectRefSize = sizeof(void*);

// Takes over an object a property get stored in a slot.
template <class T>
std::unique_ptr<T> adoptAudioObject(T* object)
{
  return std::unique_ptr<T>(object);
}

// Dictionary readers: the entry when it is present and of that kind.
inline std::optional<bool> dictBool(const AudioDictionary& d, OSType key)
{
  auto it = d.find(key);
  if (it == d.end())
    return std::nullopt;
  if (auto b = std::get_if<bool>(&it->second))
    return *b;
  if (auto i = std::get_if<int64_t>(&it->second))
    return *i != 0;
  return std::nullopt;
}
inline std::optional<int64_t> dictInt(const AudioDictionary& d, OSType key)
{
  auto it = d.find(key);
  if (it == d.end())
    return std::nullopt;
  if (auto i = std::get_if<int64_t>(&it->second))
    return *i;
  if (auto b = std::get_if<bool>(&it->second))
    return *b ? 1 : 0;
  return std::nullopt;
}
inline std::optional<std::string> dictString(const AudioDictionary& d, OSType key)
{
  auto it = d.find(key);
  if (it == d.end())
    return std::nullopt;
  if (auto s = std::get_if<std::string>(&it->second))
    return *s;
  return std::nullopt;
}

// Keys of a device dictionary.
inline constexpr OSType kAudioDeviceKeyUID = fourcc("uid ");
inline constexpr OSType kAudioDeviceKeyName = fourcc("name");
inline constexpr OSType kAudioDeviceKeyCanRecord = fourcc("rec ");
inline constexpr OSType kAudioDeviceKeyCanPreview = fourcc("prev");
inline constexpr OSType kAudioDeviceKeyAlive = fourcc("aliv");
inline constexpr OSType kAudioDeviceKeyHogPid = fourcc("hogg");
inline constexpr OSType kAudioDeviceKeyInUse = fourcc("used");
inline constexpr OSType kAudioDeviceKeyHardwarePlaythru = fourcc("hard");
inline constexpr OSType kAudioDeviceKeyBackend = fourcc("back");
// Keys of input and output list entries.
inline constexpr OSType kAudioInputKeyID = fourcc("inID");
inline constexpr OSType kAudioInputKeyDescription = fourcc("inds");
inline constexpr OSType kAudioOutputKeyID = fourcc("otID");
inline constexpr OSType kAudioOutputKeyDescription = fourcc("otds");

// Channel layouts ("clay"): the layout record of Media/AudioFormatServices.h.

// One entry of ("pnfo", "list"): five 32-bit words in native order.
struct ComponentPropertyInfo {
  uint32_t propClass;
  uint32_t propID;
  uint32_t propType;
  uint32_t propSize; // 0 for a value whose size varies
  uint32_t propFlags;
};
static_assert(sizeof(ComponentPropertyInfo) == 20);

// Value type codes given by the property information query.
inline constexpr OSType kAudioValueTypeFloat32 = fourcc("fl32");
inline constexpr OSType kAudioValueTypeFloat32Array = fourcc("fl3#");
inline constexpr OSType kAudioValueTypeUInt32 = fourcc("ui32");
inline constexpr OSType kAudioValueTypeSInt32 = fourcc("si32");
inline constexpr OSType kAudioValueTypeUInt8 = fourcc("ui8 ");
inline constexpr OSType kAudioValueTypeSInt32Array = fourcc("si3#");
inline constexpr OSType kAudioValueTypeStreamDescription = fourcc("asbd");
inline constexpr OSType kAudioValueTypeStreamDescriptionList = fourcc("asb#");
inline constexpr OSType kAudioValueTypeChannelLayout = fourcc("clay");
inline constexpr OSType kAudioValueTypeBytes = fourcc("data");
inline constexpr OSType kAudioValueTypeString = fourcc("strg");
inline constexpr OSType kAudioValueTypeDictionary = fourcc("dict");
inline constexpr OSType kAudioValueTypeDictionaryArray = fourcc("dic#");
inline constexpr OSType kAudioValueTypeHandle = fourcc("hndl");
inline constexpr OSType kAudioValueTypeCallback = fourcc("cbk ");

// ---- the channel audio callback ("audo"/"_mxc") ----

class SGChannelImpl;
// Real-time: called on the device thread once per buffer, in place on interleaved 32-bit
// float in the format of ("audo", "_mcf"). A nonzero status is counted and the buffer goes
// on unchanged past that point (the callback may have written part of it).
using SGAudioCallbackProc = OSStatus (*)(SGChannelImpl* channel, void* refCon, uint32_t* ioFlags,
                                         const AudioTimeStamp* timeStamp, uint32_t* ioNumberPackets,
                                         AudioBufferList* ioData, const void* packetDescriptions);
struct SGAudioCallbackStruct {
  SGAudioCallbackProc inputProc = nullptr;
  void* inputProcRefCon = nullptr;
};
