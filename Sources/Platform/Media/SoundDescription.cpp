/*
 * Packs an audio format into one handle and reads it back, as raw values or as text for people.
 * QTSoundDescriptionCreate checks its arguments and writes the fields in a fixed sequence;
 * QTSoundDescriptionGetProperty has parse() read the whole sequence again before it looks at the
 * id, so a malformed handle is refused whichever property is asked for. The text is put together
 * from the name table, which also serves the lookups by identifier and by name.
 */
#include "Media/SoundDescription.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Base/ByteStream.h"
#include "Base/FaultSwitch.h"

namespace {
const SoundFormatName kNames[] = {
    {kAudioFormatLinearPCM, "Linear PCM"},
    {kAudioFormatMPEG4AAC, "AAC"},
    {kAudioFormatAppleLossless, "Apple Lossless"},
    {kAudioFormatAMR, "AMR Narrowband"},
    {kAudioFormatAppleIMA4, "IMA 4:1"},
};

// A layout or cookie is capped so that a description stays small.
constexpr size_t kMaxPartBytes = 1u << 20;

// The spans own nothing: they view the description's bytes, so they are good only while that
// handle stays alive and unchanged.
struct Parsed {
  AudioStreamBasicDescription asbd;
  std::span<const uint8_t> layout;
  std::span<const uint8_t> cookie;
};

// Reads the fields in the order QTSoundDescriptionCreate writes them, so the two must change
// together. Apart from magic and version, errors are looked at once, at the end: on false `p` may
// be partly filled and must not be used.
bool parse(Handle desc, Parsed& p)
{
  ByteReader r(HandleBytes(desc));
  if (r.u32() != kSoundDescriptionMagic || r.u16() != kSoundDescriptionVersion)
    return false;
  p.asbd.mSampleRate = r.f64();
  p.asbd.mFormatID = r.u32();
  p.asbd.mFormatFlags = r.u32();
  p.asbd.mBytesPerPacket = r.u32();
  p.asbd.mFramesPerPacket = r.u32();
  p.asbd.mBytesPerFrame = r.u32();
  p.asbd.mChannelsPerFrame = r.u32();
  p.asbd.mBitsPerChannel = r.u32();
  p.layout = r.bytes(kMaxPartBytes);
  p.cookie = r.bytes(kMaxPartBytes);
  // Bytes left over after the cookie fail the parse just as missing ones do.
  return r.ok() && r.atEnd();
}

std::string rateText(double rate)
{
  char buf[48];
  if (!std::isfinite(rate))
    return "unknown rate";
  // Whole rates print without decimals, others with up to three: 48000 gives "48000 Hz", while
  // 22050.5 prints as "22050.500" and is trimmed to "22050.5 Hz".
  if (rate == std::floor(rate) && std::fabs(rate) < 1e12)
    std::snprintf(buf, sizeof buf, "%.0f Hz", rate);
  else {
    std::snprintf(buf, sizeof buf, "%.3f", rate);
    std::string s = buf;
    while (!s.empty() && s.back() == '0')
      s.pop_back();
    return s + " Hz";
  }
  return buf;
}

std::string pcmSampleText(const AudioStreamBasicDescription& d)
{
  const uint32_t f = d.mFormatFlags;
  std::string s = std::to_string(d.mBitsPerChannel) + "-bit";
  // Byte order matters only for samples wider than a byte.
  if (d.mBitsPerChannel > 8)
    s += (f & kAudioFormatFlagIsBigEndian) ? " big-endian" : " little-endian";
  // Float is tested first, so the signed flag counts for integer samples only.
  if (f & kAudioFormatFlagIsFloat)
    s += " float";
  else if (f & kAudioFormatFlagIsSignedInteger)
    s += " signed integer";
  else
    s += " unsigned integer";
  if (f & kAudioFormatFlagIsNonInterleaved)
    s += ", deinterleaved";
  return s;
}
} // namespace

std::span<const SoundFormatName> soundFormatNames() { return kNames; }

std::string soundFormatName(OSType formatID)
{
  for (auto& n : kNames)
    if (n.formatID == formatID)
      return n.name;
  std::string code = fourccString(formatID);
  return "'" + code + "'";
}

// Matches the whole name, case included; the quoted code soundFormatName returns for an unknown
// identifier does not map back.
OSType soundFormatForName(const std::string& name)
{
  for (auto& n : kNames)
    if (name == n.name)
      return n.formatID;
  return 0;
}

std::string soundDescriptionText(const AudioStreamBasicDescription& d)
{
  std::string s = soundFormatName(d.mFormatID);
  if (d.mFormatID == kAudioFormatLinearPCM)
    s += ", " + pcmSampleText(d);
  s += ", " + std::to_string(d.mChannelsPerFrame) +
       (d.mChannelsPerFrame == 1 ? " channel" : " channels");
  s += ", " + rateText(d.mSampleRate);
  return s;
}

// Writes `*outDesc` only on success. The caps on layout and cookie are the same ones parse() reads
// with.
OSStatus QTSoundDescriptionCreate(const AudioStreamBasicDescription* asbd, const void* layout,
                                  ByteCount layoutSize, const void* cookie, ByteCount cookieSize,
                                  OSType requestedKind, Handle* outDesc)
{
  KV_FAULT("QTSoundDescriptionCreate");
  if (!asbd || !outDesc || (layoutSize && !layout) || (cookieSize && !cookie) ||
      layoutSize > kMaxPartBytes || cookieSize > kMaxPartBytes)
    return paramErr;
  if (requestedKind != kQTSoundDescriptionKind_Movie_AnyVersion &&
      requestedKind != kQTSoundDescriptionKind_Movie_Version1)
    return paramErr;
  ByteWriter w;
  w.u32(kSoundDescriptionMagic);
  w.u16(kSoundDescriptionVersion);
  w.f64(asbd->mSampleRate);
  w.u32(asbd->mFormatID);
  w.u32(asbd->mFormatFlags);
  w.u32(asbd->mBytesPerPacket);
  w.u32(asbd->mFramesPerPacket);
  w.u32(asbd->mBytesPerFrame);
  w.u32(asbd->mChannelsPerFrame);
  w.u32(asbd->mBitsPerChannel);
  w.bytes({static_cast<const uint8_t*>(layout), layoutSize});
  w.bytes({static_cast<const uint8_t*>(cookie), cookieSize});
  Handle h = NewHandleFromBytes(w.data());
  if (!h)
    return memFullErr;
  *outDesc = h;
  return noErr;
}

OSStatus QTSoundDescriptionGetProperty(Handle desc, OSType cls, OSType id, ByteCount size,
                                       void* address, ByteCount* sizeUsed)
{
  KV_FAULT("QTSoundDescriptionGetProperty", cls, id);
  if (!address)
    return paramErr;
  if (cls != kQTPropertyClass_SoundDescription)
    return kAudioUnknownPropertyErr;
  Parsed p;
  if (!parse(desc, p))
    return paramErr;
  // Copies a value whole or not at all: 40 bytes into a size of 39 writes nothing, `sizeUsed`
  // included. An empty layout or cookie succeeds with 0 used and skips memcpy, as its pointer may
  // be null.
  auto put = [&](const void* data, size_t n) -> OSStatus {
    if (n > size)
      return kAudioBadPropertySizeErr;
    if (n)
      std::memcpy(address, data, n);
    if (sizeUsed)
      *sizeUsed = ByteCount(n);
    return noErr;
  };
  switch (id) {
  case kQTSoundDescriptionPropertyID_UserReadableText: {
    // Checked before the string is made, so a slot too small leaves nothing to free.
    if (size < sizeof(std::string*))
      return kAudioBadPropertySizeErr;
    auto text = std::make_unique<std::string>(soundDescriptionText(p.asbd));
    std::string* raw = text.release();
    // After the release this slot holds the only pointer to the string; memcpy lets the slot have
    // any alignment.
    std::memcpy(address, &raw, sizeof raw);
    if (sizeUsed)
      *sizeUsed = ByteCount(sizeof raw);
    return noErr;
  }
  case kQTSoundDescriptionPropertyID_AudioStreamBasicDescription:
    return put(&p.asbd, sizeof p.asbd);
  case kQTSoundDescriptionPropertyID_AudioChannelLayout:
    return put(p.layout.data(), p.layout.size());
  case kQTSoundDescriptionPropertyID_MagicCookie: return put(p.cookie.data(), p.cookie.size());
  }
  return kAudioUnknownPropertyErr;
}
