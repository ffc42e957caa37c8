// One read of each level array for all the strips that poll together.
#include "DeviceChannelLevels.h"

#include <cstring>

#include "SGAudio.h"

OSStatus DeviceChannelLevels::getProperty(SGAudio* chan, OSType id, ByteCount size, void* address,
                                          ByteCount* sizeUsed)
{
  if (!chan || (id != fourcc("aplv") && id != fourcc("phlv")))
    return paramErr;
  if (chan != mChan) {
    invalidate();
    mChan = chan;
  }
  Array& a = id == fourcc("aplv") ? mAverage : mPeak;
  const auto now = std::chrono::steady_clock::now();
  if (!a.valid || now - a.readAt >= kShareTime) {
    a.used = 0;
    a.status =
        chan->getProperty(fourcc("audr"), id, ByteCount(sizeof a.values), a.values.data(), &a.used);
    a.readAt = now;
    a.valid = true;
    ++mReads;
  }
  if (a.status != noErr)
    return a.status;
  // What the channel itself answers a buffer too small for the array.
  if (size < a.used)
    return kAudioBadPropertySizeErr;
  if (a.used && !address)
    return paramErr;
  if (a.used)
    std::memcpy(address, a.values.data(), a.used);
  if (sizeUsed)
    *sizeUsed = a.used;
  return noErr;
}

void DeviceChannelLevels::invalidate()
{
  mAverage.valid = false;
  mPeak.valid = false;
}
