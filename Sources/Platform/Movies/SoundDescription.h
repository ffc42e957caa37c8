#pragma once
// Sound descriptions: the handle an audio channel gives as ("audo", "snds") and the
// standard audio compression dialog takes as "osdh". It holds the output stream
// description, its channel layout and its magic cookie, big-endian and length-prefixed
// under a "snds" tag and a version.
//
// QTSoundDescriptionGetProperty answers class "sdes":
//   | id     | value                                                                |
//   | "text" | slot: new std::string, a one-line summary (caller owns it)           |
//   | "asbd" | the 40-byte stream description                                       |
// Threads: any; nothing is shared.
#include <optional>
#include <string>
#include <vector>

#include "Media/AudioFormat.h"
#include "Base/Components.h"
#include "Base/Handles.h"

inline constexpr OSType kQTPropertyClass_SoundDescription = fourcc("sdes");
inline constexpr OSType kQTSoundDescriptionPropertyID_SummaryString = fourcc("text");
inline constexpr OSType kQTSoundDescriptionPropertyID_StreamDescription = fourcc("asbd");

struct SoundDescriptionContents {
  AudioStreamBasicDescription format;
  std::vector<uint8_t> layout;
  std::vector<uint8_t> cookie;
};

// A new handle (the caller disposes of it); null when out of memory.
Handle NewSoundDescriptionHandle(const SoundDescriptionContents& contents);
// The contents, or none for bytes that are not a sound description of a version we read.
std::optional<SoundDescriptionContents> readSoundDescription(Handle h);

// The line the settings panel shows for an output format.
std::string soundDescriptionSummary(const SoundDescriptionContents& contents);

OSStatus QTSoundDescriptionGetProperty(Handle description, OSType propClass, OSType propID,
                                       ByteCount size, void* address, ByteCount* sizeUsed);
