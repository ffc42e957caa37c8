/*
 * Supplies channels that hold their settings as plain bytes, and the makers that let a grabber
 * build them and their tracks. Tests put bytes in through a track and compare what comes out.
 */
#include "TestKinds.h"

#include "Movies/UserData.h"

namespace kvtest {

OSErr KeepingChannel::getSettings(std::vector<uint8_t>& out)
{
  out = mSettings;
  return 0;
}

OSErr KeepingChannel::setSettings(std::span<const uint8_t> bytes)
{
  mSettings.assign(bytes.begin(), bytes.end());
  const std::string text(bytes.begin(), bytes.end());
  // The bytes are stored before this check, so they can be read back even after deviceGone.
  // Searching from position 0 matches only at the start: "absent:mic" counts, "my absent:mic" does
  // not.
  mAlive = text.rfind(kAbsentDevicePrefix, 0) != 0;
  return mAlive ? OSErr(0) : OSErr(deviceGone);
}

void registerTestKinds()
{
  SeqGrab::initialize();
  for (OSType t : {SGAudioMediaType, VideoMediaType, kOddMediaType})
    registerChannelType(t, [t](SeqGrabComponent g, OSErr*) {
      return std::make_unique<KeepingChannel>(g, t);
    });
  SeqGrab::registerTrackMaker(SGAudioMediaType, [](SeqGrab* g, SGChannel c) {
    return std::shared_ptr<SGChan>(SGChan::create<TestAudioTrack>(g, c));
  });
  SeqGrab::registerTrackMaker(VideoMediaType, [](SeqGrab* g, SGChannel c) {
    return std::shared_ptr<SGChan>(SGChan::create<TestVideoTrack>(g, c));
  });
}

std::vector<uint8_t> keptSettings(const SGChan& chan)
{
  // A channel of another class gives an empty result, just like one without settings.
  auto* k = dynamic_cast<KeepingChannel*>(chan.chanComponent());
  return k ? k->kept() : std::vector<uint8_t>{};
}

void setKeptSettings(const SGChan& chan, const std::string& text)
{
  chan.chanComponent()->setSettings(bytesOf(text));
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

} // namespace kvtest
