#pragma once
// Plain track kinds for testing the grabber and the controller without devices: a platform
// channel kind "test" that counts its run calls, and tracks that answer as audio or video.
#include <memory>
#include <string>

#include "Movies/ChannelComponent.h"
#include "SGChan.h"
#include "SeqGrab.h"

namespace kvtest {

inline constexpr OSType kTestMediaType = fourcc("test");

class TestPlatformChannel : public SGChannelImpl {
public:
  using SGChannelImpl::SGChannelImpl;
  OSType mediaType() const override { return kTestMediaType; }
  OSErr startRun(SGRunContext&) override
  {
    ++starts;
    return 0;
  }
  OSErr idle(SGRunContext&) override
  {
    ++idles;
    return idleStatus;
  }
  OSErr stopRun(SGRunContext&) override
  {
    ++stops;
    return 0;
  }
  int starts = 0, idles = 0, stops = 0;
  OSErr idleStatus = 0;
};

// Makes the "test" channel kind available; safe to call repeatedly.
void registerTestChannelType();

template <bool Audio, bool Video>
class TestTrack : public SGChan {
public:
  bool isAudioChannel() const override { return Audio; }
  bool isVideoChannel() const override { return Video; }
  OSType channelType() const override { return Audio ? fourcc("audi") : fourcc("vide"); }
  std::string summaryString() const override { return Audio ? "test audio" : "test video"; }
  TestPlatformChannel* platform() const { return static_cast<TestPlatformChannel*>(mChan); }

protected:
  friend class SGChan;
  using SGChan::SGChan;
  bool initWithSeqGrab() override
  {
    if (!SGChan::initWithSeqGrab())
      return false;
    if (!mChan && SGNewChannel(mSG->seqGrabComponent(), kTestMediaType, &mChan) != 0)
      return false;
    mSG->addChannel(shared_from_this());
    return true;
  }
};

using TestAudioTrack = TestTrack<true, false>;
using TestVideoTrack = TestTrack<false, true>;

} // namespace kvtest
