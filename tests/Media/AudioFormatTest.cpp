// Stream description equality, which the device backends and the audio channel share.
#include <gtest/gtest.h>

#include "Media/AudioFormat.h"

namespace {

// Changes one field of a base format at a time and expects both the direct comparison and the
// search through a list to notice.
TEST(StreamFormat, EveryFieldButTheReservedOneCounts)
{
  const auto base = canonicalFloatFormat(48000, 2);
  struct Case {
    const char* field;
    void (*change)(AudioStreamBasicDescription&);
  };
  // A new case must set a value the base does not already have, or the formats stay equal and the
  // case fails.
  const Case cases[] = {
      {"rate", [](AudioStreamBasicDescription& d) { d.mSampleRate = 44100; }},
      {"format id", [](AudioStreamBasicDescription& d) { d.mFormatID = kAudioFormatMPEG4AAC; }},
      {"flags",
       [](AudioStreamBasicDescription& d) { d.mFormatFlags |= kAudioFormatFlagIsBigEndian; }},
      {"bytes per packet", [](AudioStreamBasicDescription& d) { d.mBytesPerPacket = 0; }},
      {"frames per packet", [](AudioStreamBasicDescription& d) { d.mFramesPerPacket = 0; }},
      {"bytes per frame", [](AudioStreamBasicDescription& d) { d.mBytesPerFrame = 4; }},
      {"channels", [](AudioStreamBasicDescription& d) { d.mChannelsPerFrame = 1; }},
      {"bits", [](AudioStreamBasicDescription& d) { d.mBitsPerChannel = 16; }},
  };
  for (const auto& c : cases) {
    auto other = base;
    c.change(other);
    EXPECT_FALSE(sameStreamFormat(base, other)) << c.field;
    // Both argument orders are tried, so a comparison that looks at one side only would show.
    EXPECT_FALSE(sameStreamFormat(other, base)) << c.field;
    EXPECT_FALSE(hasStreamFormat({canonicalFloatFormat(96000, 2), base}, other)) << c.field;
  }
  auto reserved = base;
  reserved.mReserved = 7;
  EXPECT_TRUE(sameStreamFormat(base, reserved));
  // The match is the second entry, so the search must go on past a first one that differs.
  EXPECT_TRUE(hasStreamFormat({canonicalFloatFormat(96000, 2), base}, reserved));
  EXPECT_FALSE(hasStreamFormat({}, base));
}

} // namespace
