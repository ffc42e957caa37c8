#pragma once
// Sound descriptions: one audio format (stream description, channel layout, magic cookie)
// in a handle, as the audio channel gives its output format ("audo"/"snds") and as the
// settings panel titles its format menus.
//
// The bytes are our own: "snds", version u16, the stream description (rate f64, then the
// eight u32 fields but the reserved one), the layout and the cookie, each as a u32 length
// and its bytes; big-endian. Nothing follows.
//
// Properties (class "sdes"):
//   "text"  one-line summary for people: a new std::string whose pointer is stored in the
//           slot (a pointer-sized value; the caller owns the string): "Linear PCM, 24-bit little-endian signed
//           integer, 2 channels, 48000 Hz"
//   "asbd"  the stream description (40 bytes)
//   "clay"  the channel layout (its size; 0 when none)
//   "kuki"  the magic cookie (its size; 0 when none)
//
// Any thread; no state.
#include <span>
#include <string>

#include "Base/Components.h"
#include "Base/Handles.h"
#include "Media/AudioFormat.h"

inline constexpr OSType kQTPropertyClass_SoundDescription = fourcc("sdes");
inline constexpr OSType kQTSoundDescriptionPropertyID_UserReadableText = fourcc("text");
inline constexpr OSType kQTSoundDescriptionPropertyID_AudioStreamBasicDescription = fourcc("asbd");
inline constexpr OSType kQTSoundDescriptionPropertyID_AudioChannelLayout = fourcc("clay");
inline constexpr OSType kQTSoundDescriptionPropertyID_MagicCookie = fourcc("kuki");
// Requested kinds: any version of a movie's sound description; we make one version.
inline constexpr OSType kQTSoundDescriptionKind_Movie_AnyVersion = fourcc("mvny");
inline constexpr OSType kQTSoundDescriptionKind_Movie_Version1 = fourcc("mvv1");
inline constexpr OSType kSoundDescriptionMagic = fourcc("snds");
inline constexpr uint16_t kSoundDescriptionVersion = 1;

// Makes a sound description; `layout` and `cookie` may be null with a size of 0. paramErr
// for a null description or output, or an unknown kind; memFullErr.
OSStatus QTSoundDescriptionCreate(const AudioStreamBasicDescription* asbd, const void* layout,
                                  ByteCount layoutSize, const void* cookie, ByteCount cookieSize,
                                  OSType requestedKind, Handle* outDesc);
// Reads a property of a sound description. paramErr for malformed bytes or a null address;
// kAudioUnknownPropertyErr for an unknown class or id; kAudioBadPropertySizeErr when the
// value does not fit `size`.
OSStatus QTSoundDescriptionGetProperty(Handle desc, OSType cls, OSType id, ByteCount size,
                                       void* address, ByteCount* sizeUsed);

// The summary text of a stream description ("sdes"/"text").
std::string soundDescriptionText(const AudioStreamBasicDescription& asbd);

// The names people read for the formats we know, and back; an unknown identifier is shown
// as its four characters in quotes.
struct SoundFormatName {
  OSType formatID;
  const char* name;
};
std::span<const SoundFormatName> soundFormatNames();
std::string soundFormatName(OSType formatID);
OSType soundFormatForName(const std::string& name); // 0 when unknown
