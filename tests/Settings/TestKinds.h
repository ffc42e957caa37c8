#pragma once
// Stand-ins for the audio and video kinds: platform channels of types "audi" and "vide"
// that keep their settings bytes (and report a device absent when the bytes say so), and
// track classes for them that adopt or create their platform channel as the real tracks do.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Movies/ChannelComponent.h"
#include "SGChan.h"
#include "SeqGrab.h"

namespace kvtest {

// Settings bytes beginning with this name a device that is not there.
inline const std::string kAbsentDevicePrefix = "absent:";

class KeepingChannel : public SGChannelImpl {
public:
  KeepingChannel(SeqGrabComponent g, OSType type) : SGChannelImpl(g), mType(type) {}
  OSType mediaType() const override { return mType; }
  OSErr getSettings(std::vector<uint8_t>& out) override;
  OSErr setSettings(std::span<const uint8_t> bytes) override;
  bool deviceAlive() const { return mAlive; }
  const std::vector<uint8_t>& kept() const { return mSettings; }

private:
  OSType mType;
  std::vector<uint8_t> mSettings;
  bool mAlive = true;
};

template <OSType Type, int32_t DefaultUsage>
class TestTrack : public SGChan {
public:
  explicit TestTrack(SeqGrab* g) : SGChan(g) {}
  OSType channelType() const override { return Type; }
  bool isVideoChannel() const override { return Type == VideoMediaType; }
  bool isAudioChannel() const override { return Type == SGAudioMediaType; }

protected:
  friend class SGChan;
  bool initWithSeqGrab() override
  {
    if (!SGChan::initWithSeqGrab())
      return false;
    if (!mChan && SGNewChannel(mSG->seqGrabComponent(), Type, &mChan) != 0)
      return false;
    SGSetChannelRefCon(mChan, long(this));
    setUsage(DefaultUsage);
    mSG->addChannel(shared_from_this());
    return true;
  }
};

using TestAudioTrack = TestTrack<SGAudioMediaType, 3>;
using TestVideoTrack = TestTrack<VideoMediaType, 2>;

// A kind the platform can make but the application has no track class for.
inline constexpr OSType kOddMediaType = fourcc("tsty");

// Registers the kinds and the track makers (after movie services are entered).
void registerTestKinds();

// The settings bytes kept by a track's platform channel.
std::vector<uint8_t> keptSettings(const SGChan& chan);
void setKeptSettings(const SGChan& chan, const std::string& text);
std::vector<uint8_t> bytesOf(const std::string& s);

} // namespace kvtest
