#pragma once
// The sample description of a video track: codec type, coded size and extension atoms
// (display size "disw"/"dish", colour information "nclc", ...). It travels in a Handle in
// our own length-checked byte form; the bytes may come from stored settings, so decoding
// never trusts a length or a count.
//
// Threads: plain data; no shared state.
#include <cstdint>
#include <span>
#include <vector>

#include "Base/Components.h"
#include "Base/FourCC.h"
#include "Base/Handles.h"
#include "Base/Status.h"

inline constexpr OSType kQTPropertyClass_ImageDescription = fourcc("idsc");
inline constexpr OSType kICMImageDescriptionPropertyID_DisplayWidth = fourcc("disw");
inline constexpr OSType kICMImageDescriptionPropertyID_DisplayHeight = fourcc("dish");
inline constexpr OSType kICMImageDescriptionPropertyID_NCLCColorInfo = fourcc("nclc");
inline constexpr OSType kICMImageDescriptionPropertyID_CleanAperture = fourcc("clap");

// Colour parameters as the "nclc" property carries them (10 bytes).
#pragma pack(push, 2)
struct NCLCColorInfoImageDescriptionExtension {
  OSType colorParamType = fourcc("nclc");
  uint16_t primaries = 0;
  uint16_t transferFunction = 0;
  uint16_t matrix = 0;
};
#pragma pack(pop)
static_assert(sizeof(NCLCColorInfoImageDescriptionExtension) == 10);

struct ImageDescription {
  OSType codecType = 0;
  int16_t width = 0;
  int16_t height = 0;
  int16_t depth = 24;
  struct Extension {
    OSType type = 0;
    std::vector<uint8_t> data; // big-endian payload
  };
  std::vector<Extension> extensions;

  const Extension* find(OSType type) const;
  void set(OSType type, std::vector<uint8_t> data);
};

inline constexpr size_t kImageDescriptionMaxExtensions = 32;
inline constexpr size_t kImageDescriptionMaxExtensionBytes = 4096;

std::vector<uint8_t> encodeImageDescription(const ImageDescription& desc);
// False for bytes that are not a whole, well-formed description.
bool decodeImageDescription(std::span<const uint8_t> bytes, ImageDescription* desc);
// Writes the description into the handle, resizing it.
OSErr putImageDescription(Handle h, const ImageDescription& desc);

// Property access on a description held in a handle. Display width/height are signed
// 32-bit, "nclc" is NCLCColorInfoImageDescriptionExtension. An absent property answers
// userDataItemNotFound; a handle that holds no description, badSettingsData.
OSStatus ICMImageDescriptionGetProperty(Handle desc, ComponentPropertyClass cls,
                                        ComponentPropertyID id, ByteCount size, void* address,
                                        ByteCount* sizeUsed);
OSStatus ICMImageDescriptionSetProperty(Handle desc, ComponentPropertyClass cls,
                                        ComponentPropertyID id, ByteCount size,
                                        const void* address);
