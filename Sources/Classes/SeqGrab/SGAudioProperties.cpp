/*
 * Reads an audio track's strings, format lists and raw bytes; the two variable-size reads ask the
 * property's size first, then fetch into a buffer of that size.
 */
#include "SGAudioProperties.h"

#include <algorithm>
#include <cstring>

OSStatus readString(const SGAudio& chan, OSType cls, OSType id, std::string& out)
{
  std::unique_ptr<std::string> s;
  const OSStatus err = readObject(chan, cls, id, s);
  // readObject turns success without an object into paramErr, so s is not null here.
  if (err == noErr)
    out = *s;
  return err;
}

OSStatus readFormatList(const SGAudio& chan, OSType cls,
                        std::vector<AudioStreamBasicDescription>& out, ByteCount* bytesOut)
{
  ByteCount size = 0;
  uint32_t flags = 0;
  if (OSStatus err = chan.getPropertyInfo(cls, fourcc("#frm"), nullptr, &size, &flags))
    return err;
  // Room for at least one byte: an empty list is read, not refused for want of a buffer.
  std::vector<uint8_t> buf(std::max<ByteCount>(size, 1));
  // Starts at the full size, so a read that leaves it alone counts the whole buffer.
  ByteCount used = size;
  if (OSStatus err = chan.getProperty(cls, fourcc("#frm"), size, buf.data(), &used))
    return err;
  if (used > size)
    used = size;
  if (bytesOut)
    *bytesOut = used;
  // Whole entries only: with 40-byte entries, 100 bytes give two and the last 20 are dropped,
  // though bytesOut still says 100.
  out.resize(used / sizeof(AudioStreamBasicDescription));
  if (!out.empty())
    std::memcpy(out.data(), buf.data(), out.size() * sizeof(AudioStreamBasicDescription));
  return noErr;
}

OSStatus readBytes(const SGAudio& chan, OSType cls, OSType id, std::vector<uint8_t>& out,
                   bool onlyIfGettableNow)
{
  out.clear();
  ByteCount size = 0;
  uint32_t flags = 0;
  if (OSStatus err = chan.getPropertyInfo(cls, id, nullptr, &size, &flags))
    return err;
  if (onlyIfGettableNow && !(flags & kComponentPropertyFlagCanGetNow))
    return cantDoThatInCurrentMode;
  // Having no value is a success with out empty.
  if (size == 0)
    return noErr;
  std::vector<uint8_t> v(size);
  ByteCount used = 0;
  if (OSStatus err = chan.getProperty(cls, id, size, v.data(), &used))
    return err;
  v.resize(std::min<size_t>(used, size));
  out = std::move(v);
  return noErr;
}
