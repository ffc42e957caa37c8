#pragma once
// Audio format services: what the platform knows about channel labels and channel layouts,
// asked for by property id, with a specifier that says what about.
//
//   | id     | specifier                         | property data                          |
//   | "cnam" | a 20-byte channel description     | slot: new std::string, the label's name |
//   |        | (only its label is looked at)     | (the caller owns it: adoptAudioObject) |
//   | "cmpb" | a 4-byte channel bitmap           | layout bytes, one description per bit   |
//   | "cmpl" | a 4-byte layout tag               | layout bytes, one description per channel |
//   | "cmpt" | layout bytes given by descriptions | the 4-byte tag that names those labels |
//
// Layout bytes are the channel layout record (below). AudioFormatGetPropertyInfo gives the
// size the property data needs; AudioFormatGetProperty takes the room there is in
// *ioPropertyDataSize and sets it to what it wrote. A label, bitmap, tag or layout that no
// table knows answers kAudioFormatUnsupportedPropertyError (or kAudioFormatUnknownFormatError
// for a tag); a specifier of the wrong size kAudioFormatBadSpecifierSizeError; too little
// room kAudioFormatBadPropertySizeError.
//
// Threads: any; the tables are constant.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base/FourCC.h"
#include "Base/Status.h"
#include "Media/AudioRules.h"

// ---- the channel layout record ----
// Native byte order: tag (4), channel bitmap (4), number of descriptions (4), then per
// channel a 20-byte description of label (4), flags (4) and three 32-bit float coordinates.
struct AudioChannelDescription {
  uint32_t mChannelLabel = 0;
  uint32_t mChannelFlags = 0;
  float mCoordinates[3] = {0, 0, 0};
};
static_assert(sizeof(AudioChannelDescription) == kAudioChannelDescriptionSize);

inline constexpr uint32_t kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr uint32_t kAudioChannelLayoutTag_UseChannelBitmap = 0x10000;
// A tag's high 16 bits name the layout, its low 16 bits count its channels.
inline constexpr uint32_t layoutTag(uint32_t layout, uint32_t channels)
{
  return (layout << 16) | channels;
}
inline constexpr uint32_t layoutTagChannelCount(uint32_t tag) { return tag & 0xFFFF; }
inline constexpr uint32_t kAudioChannelLayoutTag_Mono = layoutTag(100, 1);
inline constexpr uint32_t kAudioChannelLayoutTag_Stereo = layoutTag(101, 2);
inline constexpr uint32_t kAudioChannelLayoutTag_Quadraphonic = layoutTag(108, 4);
inline constexpr uint32_t kAudioChannelLayoutTag_MPEG_3_0_A = layoutTag(113, 3);
inline constexpr uint32_t kAudioChannelLayoutTag_MPEG_5_1_A = layoutTag(121, 6);
inline constexpr uint32_t kAudioChannelLayoutTag_DiscreteInOrder = layoutTag(147, 0); // | n

// Channel labels (the platform's numbering).
inline constexpr uint32_t kAudioChannelLabel_Unknown = 0xFFFFFFFFu;
inline constexpr uint32_t kAudioChannelLabel_Unused = 0;
inline constexpr uint32_t kAudioChannelLabel_Left = 1;
inline constexpr uint32_t kAudioChannelLabel_Right = 2;
inline constexpr uint32_t kAudioChannelLabel_Center = 3;
inline constexpr uint32_t kAudioChannelLabel_LFEScreen = 4;
inline constexpr uint32_t kAudioChannelLabel_LeftSurround = 5;
inline constexpr uint32_t kAudioChannelLabel_RightSurround = 6;
inline constexpr uint32_t kAudioChannelLabel_CenterSurround = 9;
inline constexpr uint32_t kAudioChannelLabel_Mono = 42;
inline constexpr uint32_t kAudioChannelLabel_Discrete_0 = 0x10000; // + n
inline constexpr uint32_t kAudioChannelLabel_Discrete_Max = 0x1FFFF;

// Property ids.
inline constexpr uint32_t kAudioFormatProperty_ChannelName = fourcc("cnam");
inline constexpr uint32_t kAudioFormatProperty_ChannelLayoutForBitmap = fourcc("cmpb");
inline constexpr uint32_t kAudioFormatProperty_ChannelLayoutForTag = fourcc("cmpl");
inline constexpr uint32_t kAudioFormatProperty_TagForChannelLayout = fourcc("cmpt");

OSStatus AudioFormatGetPropertyInfo(uint32_t propertyID, uint32_t specifierSize,
                                    const void* specifier, uint32_t* outPropertyDataSize);
OSStatus AudioFormatGetProperty(uint32_t propertyID, uint32_t specifierSize, const void* specifier,
                                uint32_t* ioPropertyDataSize, void* outPropertyData);

// ---- the tables behind them, for the callers that work on labels directly ----
// The name of a label, or none for a label no table knows.
std::optional<std::string> channelLabelName(uint32_t label);
// The label that has exactly this name (the inverse of channelLabelName).
std::optional<uint32_t> channelLabelForName(const std::string& name);
// The labels of a layout tag in channel order; none for a tag no table knows.
std::optional<std::vector<uint32_t>> labelsForLayoutTag(uint32_t tag);
// The labels of a layout given by a bitmap, in bit order.
std::vector<uint32_t> labelsForChannelBitmap(uint32_t bitmap);
// The one tag whose channels carry exactly these labels in this order; DiscreteInOrder | n
// for discrete 0 … n − 1. None when no tag fits.
std::optional<uint32_t> layoutTagForLabels(std::span<const uint32_t> labels);
// Every layout tag the tables know (DiscreteInOrder excepted, which takes any count).
std::span<const uint32_t> knownLayoutTags();

// Layout bytes made of one description per label (tag 0, bitmap 0).
std::vector<uint8_t> layoutBytesFromLabels(std::span<const uint32_t> labels);
// The labels of layout bytes, whichever way the layout is given: its descriptions, its
// bitmap or its tag. None when the bytes are short, inconsistent, or a tag we do not know.
std::optional<std::vector<uint32_t>> labelsOfLayoutBytes(std::span<const uint8_t> bytes);
