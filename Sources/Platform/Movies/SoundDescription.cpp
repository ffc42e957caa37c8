// Sound description handles: their bytes and their summary line.
#include "Movies/SoundDescription.h"

#include <cmath>
#include <cstring>

#include "Base/ByteStream.h"
#include "Codecs/AudioEncoder.h"
#include "Media/AudioFormatServices.h"

namespace {
// Packs a stream format, a channel layout and a magic cookie into one tagged, versioned handle,
// and unpacks it again. NewSoundDescriptionHandle and readSoundDescription must list the same
// fields in the same order, since nothing in the bytes names a field, and the reader takes only a
// version equal to this one. QTSoundDescriptionGetProperty parses the handle afresh on each call
// that gets past its first checks, then either copies out the format or has
// soundDescriptionSummary build the text from the helpers here.
constexpr uint16_t kVersion = 1;
// The reader's limit for the layout, and again for the cookie: 1,048,576 bytes each.
constexpr size_t kMaxPart = 1u << 20;

std::string rateText(double rate)
{
  char b[32];
  // Whole rates print without decimals: 44100 gives "44100 Hz", while 22050.5 gives "22050.500
  // Hz".
  if (rate == std::floor(rate))
    std::snprintf(b, sizeof b, "%.0f Hz", rate);
  else
    std::snprintf(b, sizeof b, "%.3f Hz", rate);
  return b;
}

std::string channelsText(const SoundDescriptionContents& c)
{
  const uint32_t n = c.format.mChannelsPerFrame;
  std::string s = n == 1 ? "Mono" : n == 2 ? "Stereo" : std::to_string(n) + " channels";
  // Names are used only when the layout yields exactly one label per channel. The last test keeps
  // out zero channels, where an empty list would match too.
  if (const auto labels = labelsOfLayoutBytes(c.layout); labels && labels->size() == n && n) {
    std::string names;
    for (uint32_t l : *labels) {
      const auto name = channelLabelName(l);
      names += (names.empty() ? "" : ", ") + name.value_or("?");
    }
    // For one or two channels the usual names would only repeat "Mono" or "Stereo", so they show
    // just when they differ. Three or more channels get their names whenever there are labels.
    if (n > 2 || names != (n == 1 ? "Center" : "Left, Right"))
      s += " (" + names + ")";
  }
  return s;
}

} // namespace

Handle NewSoundDescriptionHandle(const SoundDescriptionContents& c)
{
  ByteWriter w;
  w.u32(fourcc("snds"));
  w.u16(kVersion);
  w.f64(c.format.mSampleRate);
  w.u32(c.format.mFormatID);
  w.u32(c.format.mFormatFlags);
  w.u32(c.format.mBytesPerPacket);
  w.u32(c.format.mFramesPerPacket);
  w.u32(c.format.mBytesPerFrame);
  w.u32(c.format.mChannelsPerFrame);
  w.u32(c.format.mBitsPerChannel);
  w.bytes(c.layout);
  w.bytes(c.cookie);
  return NewHandleFromBytes(w.data());
}

std::optional<SoundDescriptionContents> readSoundDescription(Handle h)
{
  if (!h)
    return std::nullopt;
  ByteReader r(HandleBytes(h));
  if (r.u32() != fourcc("snds") || r.u16() != kVersion)
    return std::nullopt;
  SoundDescriptionContents c;
  c.format.mSampleRate = r.f64();
  c.format.mFormatID = r.u32();
  c.format.mFormatFlags = r.u32();
  c.format.mBytesPerPacket = r.u32();
  c.format.mFramesPerPacket = r.u32();
  c.format.mBytesPerFrame = r.u32();
  c.format.mChannelsPerFrame = r.u32();
  c.format.mBitsPerChannel = r.u32();
  auto layout = r.bytes(kMaxPart);
  c.layout.assign(layout.begin(), layout.end());
  auto cookie = r.bytes(kMaxPart);
  c.cookie.assign(cookie.begin(), cookie.end());
  // The fields above are read without a check each; this one test rejects a failed read, and
  // left-over bytes as well.
  if (!r.ok() || !r.atEnd())
    return std::nullopt;
  return c;
}

std::string soundDescriptionSummary(const SoundDescriptionContents& c)
{
  const auto& f = c.format;
  std::string s;
  switch (f.mFormatID) {
  case kAudioFormatLinearPCM: {
    s = "Linear PCM, ";
    const bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
    s += std::to_string(f.mBitsPerChannel) + "-bit ";
    // A single byte has no byte order, so 8-bit audio is described without one.
    if (f.mBitsPerChannel > 8)
      s += (f.mFormatFlags & kAudioFormatFlagIsBigEndian) ? "big-endian " : "little-endian ";
    if (isFloat)
      s += "floating point";
    else
      s += (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) ? "signed integer"
                                                               : "unsigned integer";
    break;
  }
  case kAudioFormatMPEG4AAC: s = "AAC"; break;
  case kAudioFormatAppleLossless: s = "Apple Lossless"; break;
  case kAudioFormatAMR: s = "AMR Narrowband"; break;
  case kAudioFormatAppleIMA4: s = "IMA 4:1"; break;
  default: s = "'" + fourccString(f.mFormatID) + "'"; break;
  }
  s += ", " + channelsText(c) + ", " + rateText(f.mSampleRate);
  // Left out when the cookie yields no rate. The division drops the remainder: 128500 reads as 128
  // kbit/s.
  if (const auto br = kvcodec::bitRateOfCookie(c.cookie))
    s += ", " + std::to_string(*br / 1000) + " kbit/s";
  return s;
}

OSStatus QTSoundDescriptionGetProperty(Handle description, OSType propClass, OSType propID,
                                       ByteCount size, void* address, ByteCount* sizeUsed)
{
  if (!description || !address)
    return paramErr;
  if (propClass != kQTPropertyClass_SoundDescription)
    return kAudioUnknownPropertyErr;
  const auto c = readSoundDescription(description);
  if (!c)
    return paramErr;
  if (propID == kQTSoundDescriptionPropertyID_SummaryString) {
    // The slot takes a pointer, not characters, so the text's length does not matter. Testing
    // before the allocation means a refusal leaves no string behind.
    if (size < sizeof(void*))
      return kAudioBadPropertySizeErr;
    auto* s = new std::string(soundDescriptionSummary(*c));
    // A bytewise copy asks no particular alignment of the caller's slot.
    std::memcpy(address, &s, sizeof s);
    if (sizeUsed)
      *sizeUsed = sizeof(void*);
    return noErr;
  }
  if (propID == kQTSoundDescriptionPropertyID_StreamDescription) {
    if (size < sizeof(AudioStreamBasicDescription))
      return kAudioBadPropertySizeErr;
    std::memcpy(address, &c->format, sizeof c->format);
    if (sizeUsed)
      *sizeUsed = sizeof c->format;
    return noErr;
  }
  return kAudioUnknownPropertyErr;
}
