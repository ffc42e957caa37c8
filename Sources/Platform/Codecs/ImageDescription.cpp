/*
 * Converts a video track's description between an in-memory struct and a flat byte form kept in a
 * Handle, and gives property access on top of that. Both property calls decode the whole handle
 * first; the setter then changes its local copy and writes everything back through
 * putImageDescription, so a rejected value leaves the handle as it was. Nothing is cached between
 * calls: the handle's bytes are the only lasting state.
 */
#include "ImageDescription.h"

#include <cstring>

#include "Base/ByteStream.h"

namespace {
constexpr uint32_t kMagic = fourcc("idsc");
constexpr uint16_t kVersion = 1;
} // namespace

// The first match wins, so if decoded bytes repeat a type, the later entries are ignored. The
// pointer aims into the extensions vector and may dangle once set() appends.
const ImageDescription::Extension* ImageDescription::find(OSType type) const
{
  for (auto& e : extensions)
    if (e.type == type)
      return &e;
  return nullptr;
}

// Replaces the payload in place, keeping the entry's position, and appends only when the type is
// new.
void ImageDescription::set(OSType type, std::vector<uint8_t> data)
{
  for (auto& e : extensions)
    if (e.type == type) {
      e.data = std::move(data);
      return;
    }
  extensions.push_back({type, std::move(data)});
}

// The field order and widths here must match decodeImageDescription exactly; a layout change needs
// both edited together, and a new kVersion so that old bytes are refused.
std::vector<uint8_t> encodeImageDescription(const ImageDescription& desc)
{
  ByteWriter w;
  w.u32(kMagic);
  w.u16(kVersion);
  w.u32(desc.codecType);
  w.u16(uint16_t(desc.width));
  w.u16(uint16_t(desc.height));
  w.u16(uint16_t(desc.depth));
  w.u32(uint32_t(desc.extensions.size()));
  for (auto& e : desc.extensions) {
    w.u32(e.type);
    w.bytes(e.data);
  }
  return w.take();
}

bool decodeImageDescription(std::span<const uint8_t> bytes, ImageDescription* desc)
{
  ByteReader r(bytes);
  if (r.u32() != kMagic || r.u16() != kVersion || !r.ok())
    return false;
  // Built in a local so that the caller's description stays untouched when the bytes are refused.
  ImageDescription d;
  d.codecType = r.u32();
  d.width = int16_t(r.u16());
  d.height = int16_t(r.u16());
  d.depth = int16_t(r.u16());
  const uint32_t n = r.count(kImageDescriptionMaxExtensions, 8);
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    ImageDescription::Extension e;
    e.type = r.u32();
    auto data = r.bytes(kImageDescriptionMaxExtensionBytes);
    e.data.assign(data.begin(), data.end());
    d.extensions.push_back(std::move(e));
  }
  // Leftover bytes are refused too. Sizes pass through 16 unsigned bits, so a stored 40000 comes
  // back as -25536 and fails here.
  if (!r.atEnd() || d.width < 0 || d.height < 0)
    return false;
  if (desc)
    *desc = std::move(d);
  return true;
}

OSErr putImageDescription(Handle h, const ImageDescription& desc)
{
  if (!h)
    return OSErr(nilHandleErr);
  auto bytes = encodeImageDescription(desc);
  // The handle is resized before its bytes are fetched, because resizing may move the block.
  if (OSErr err = SetHandleSize(h, bytes.size()))
    return err;
  std::memcpy(HandleBytes(h).data(), bytes.data(), bytes.size());
  return 0;
}

OSStatus ICMImageDescriptionGetProperty(Handle h, ComponentPropertyClass cls,
                                        ComponentPropertyID id, ByteCount size, void* address,
                                        ByteCount* sizeUsed)
{
  if (cls != kQTPropertyClass_ImageDescription || !address)
    return paramErr;
  ImageDescription desc;
  if (!decodeImageDescription(HandleBytes(h), &desc))
    return badSettingsData;
  const auto* e = desc.find(id);
  if (!e)
    return userDataItemNotFound;
  ByteReader r(e->data);
  if (id == kICMImageDescriptionPropertyID_DisplayWidth ||
      id == kICMImageDescriptionPropertyID_DisplayHeight) {
    if (size < 4)
      return kAudioBadPropertySizeErr;
    // The payload must be exactly four bytes: a longer one leaves the reader short of its end and
    // is refused.
    const int32_t v = r.i32();
    if (!r.atEnd())
      return badSettingsData;
    std::memcpy(address, &v, 4);
    if (sizeUsed)
      *sizeUsed = 4;
    return 0;
  }
  if (id == kICMImageDescriptionPropertyID_NCLCColorInfo) {
    if (size < sizeof(NCLCColorInfoImageDescriptionExtension))
      return kAudioBadPropertySizeErr;
    NCLCColorInfoImageDescriptionExtension c;
    // Read field by field because the payload is big-endian while the caller's struct is in host
    // order; 4 + 2 + 2 + 2 gives the 10 bytes.
    c.colorParamType = r.u32();
    c.primaries = r.u16();
    c.transferFunction = r.u16();
    c.matrix = r.u16();
    if (!r.atEnd())
      return badSettingsData;
    std::memcpy(address, &c, sizeof c);
    if (sizeUsed)
      *sizeUsed = sizeof c;
    return 0;
  }
  // Other properties are copied out as raw bytes, with no byte swapping. A larger buffer is
  // accepted, and sizeUsed tells how much was filled.
  if (size < e->data.size())
    return kAudioBadPropertySizeErr;
  std::memcpy(address, e->data.data(), e->data.size());
  if (sizeUsed)
    *sizeUsed = ByteCount(e->data.size());
  return 0;
}

OSStatus ICMImageDescriptionSetProperty(Handle h, ComponentPropertyClass cls,
                                        ComponentPropertyID id, ByteCount size, const void* address)
{
  if (cls != kQTPropertyClass_ImageDescription || !address)
    return paramErr;
  ImageDescription desc;
  if (!decodeImageDescription(HandleBytes(h), &desc))
    return badSettingsData;
  std::vector<uint8_t> data;
  if (id == kICMImageDescriptionPropertyID_DisplayWidth ||
      id == kICMImageDescriptionPropertyID_DisplayHeight) {
    if (size != 4)
      return kAudioBadPropertySizeErr;
    int32_t v;
    std::memcpy(&v, address, 4);
    ByteWriter w;
    w.i32(v);
    data = w.take();
  } else if (id == kICMImageDescriptionPropertyID_NCLCColorInfo) {
    if (size != sizeof(NCLCColorInfoImageDescriptionExtension))
      return kAudioBadPropertySizeErr;
    NCLCColorInfoImageDescriptionExtension c;
    std::memcpy(&c, address, sizeof c);
    ByteWriter w;
    w.u32(c.colorParamType);
    w.u16(c.primaries);
    w.u16(c.transferFunction);
    w.u16(c.matrix);
    data = w.take();
  } else {
    // The same cap the decoder applies, so a stored payload can be read back.
    if (size > kImageDescriptionMaxExtensionBytes)
      return kAudioBadPropertySizeErr;
    auto p = static_cast<const uint8_t*>(address);
    data.assign(p, p + size);
  }
  // Only a new type counts against the limit: with 32 extensions present, replacing one still
  // works, while a 33rd is refused.
  if (!desc.find(id) && desc.extensions.size() >= kImageDescriptionMaxExtensions)
    return memFullErr;
  desc.set(id, std::move(data));
  return putImageDescription(h, desc);
}
