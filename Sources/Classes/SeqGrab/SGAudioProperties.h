#pragma once
// Typed reads of an audio track's properties (classes and value types in
// Movies/Audio/AudioChannelValues.h), for the track, its panel, the strips and the
// controller. Each gives the status of the read.
//
// Threads: as the track's getProperty (main thread for the interface).
#include <memory>
#include <string>
#include <vector>

#include "SGAudio.h"

// An object-valued property: the object the read stored in its slot, owned by the caller
// from then on (null on failure); a read that succeeds without an object is paramErr.
template <class T>
OSStatus readObject(const SGAudio& chan, OSType cls, OSType id, std::unique_ptr<T>& out)
{
  T* object = nullptr;
  OSStatus err = chan.getProperty(cls, id, kAudioObjectRefSize, &object, nullptr);
  out = adoptAudioObject(object);
  if (err == noErr && !out)
    err = paramErr;
  return err;
}

// A string-valued property ("uid "); out is left as it was when the read fails.
OSStatus readString(const SGAudio& chan, OSType cls, OSType id, std::string& out);

// A list of dictionaries ("#dva", "#inp", "#otp").
inline OSStatus readArray(const SGAudio& chan, OSType cls, OSType id,
                          std::unique_ptr<AudioDictionaryArray>& out)
{
  return readObject(chan, cls, id, out);
}

// The side's stream format list ("#frm"), read afresh; bytesOut gets the bytes read.
OSStatus readFormatList(const SGAudio& chan, OSType cls,
                        std::vector<AudioStreamBasicDescription>& out,
                        ByteCount* bytesOut = nullptr);

// A variable-size value as its bytes ("clay", "cmap", "kuki"): empty when it has none, or
// on failure. With onlyIfGettableNow, a property whose info says it cannot be read now is
// cantDoThatInCurrentMode.
OSStatus readBytes(const SGAudio& chan, OSType cls, OSType id, std::vector<uint8_t>& out,
                   bool onlyIfGettableNow = false);
