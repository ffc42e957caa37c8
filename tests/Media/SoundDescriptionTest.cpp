// Sound descriptions: the summary text people read, the round trip of the description's
// parts, and bytes that are not a description.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "Base/FaultSwitch.h"
#include "Media/SoundDescription.h"

namespace {

// Builds sound descriptions from stream formats and reads their parts back through
// QTSoundDescriptionGetProperty. The pcm and compressed helpers make the formats, and textOf
// carries one through create, read and dispose to get its summary text. The tests check that text
// and the table of format names, send a layout and a cookie on a round trip, and then pass in bad
// arguments and damaged bytes. Handles and text strings that come out belong to the test, which
// has to release them.
AudioStreamBasicDescription pcm(double rate, uint32_t channels, uint32_t bits, uint32_t flags)
{
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = flags;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = bits;
  // Bits are rounded up to whole bytes per sample: 24 bits give (24 + 7) / 8 = 3, so a stereo
  // frame takes 6 bytes.
  d.mBytesPerFrame = channels * ((bits + 7) / 8);
  d.mBytesPerPacket = d.mBytesPerFrame;
  // Uncompressed audio has one frame in a packet, which is why the packet and frame sizes above
  // are equal.
  d.mFramesPerPacket = 1;
  return d;
}

// Leaves the packet, frame and bit fields unset, since the texts expected for these formats name
// only the channels and the rate.
AudioStreamBasicDescription compressed(OSType id, double rate, uint32_t channels)
{
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = id;
  d.mChannelsPerFrame = channels;
  return d;
}

// Checks with EXPECT and not ASSERT, which cannot be used in a function that returns a value.
// After a failure it therefore runs on, still disposes of the handle, and turns a missing text
// into "(none)" so that the comparison fails without a crash.
std::string textOf(const AudioStreamBasicDescription& d)
{
  Handle h = nullptr;
  EXPECT_EQ(QTSoundDescriptionCreate(&d, nullptr, 0, nullptr, 0,
                                     kQTSoundDescriptionKind_Movie_AnyVersion, &h),
            0);
  std::string* text = nullptr;
  ByteCount used = 0;
  EXPECT_EQ(QTSoundDescriptionGetProperty(h, kQTPropertyClass_SoundDescription,
                                          kQTSoundDescriptionPropertyID_UserReadableText,
                                          sizeof text, &text, &used),
            0);
  // The handle can go before the text is read, because the string is a separate object that the
  // caller frees.
  DisposeHandle(h);
  EXPECT_EQ(used, sizeof text);
  std::unique_ptr<std::string> owned(text);
  return owned ? *owned : std::string("(none)");
}

// Neither constant has the big-endian flag, so formats built from them read as little-endian.
constexpr uint32_t kSInt = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
constexpr uint32_t kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;

TEST(SoundDescriptionTest, TextSummarisesTheFormatAsPeopleReadIt)
{
  // The cases cover the wording's special rules: no byte order at 8 bits, where it means nothing,
  // "channel" in the singular for one, a fraction in the rate only when there is one, and an
  // unknown id shown as its four characters in quotes.
  const struct {
    AudioStreamBasicDescription d;
    const char* text;
  } cases[] = {
      {pcm(48000, 2, 24, kSInt),
       "Linear PCM, 24-bit little-endian signed integer, 2 channels, 48000 Hz"},
      {pcm(44100, 1, 16, kSInt | kAudioFormatFlagIsBigEndian),
       "Linear PCM, 16-bit big-endian signed integer, 1 channel, 44100 Hz"},
      {pcm(96000, 16, 32, kFloat), "Linear PCM, 32-bit little-endian float, 16 channels, 96000 Hz"},
      {pcm(22050, 2, 8, kAudioFormatFlagIsPacked),
       "Linear PCM, 8-bit unsigned integer, 2 channels, 22050 Hz"},
      {pcm(48000, 2, 32, kFloat | kAudioFormatFlagIsNonInterleaved),
       "Linear PCM, 32-bit little-endian float, deinterleaved, 2 channels, 48000 Hz"},
      {pcm(11025.5, 1, 16, kSInt),
       "Linear PCM, 16-bit little-endian signed integer, 1 channel, 11025.5 Hz"},
      {compressed(kAudioFormatMPEG4AAC, 44100, 2), "AAC, 2 channels, 44100 Hz"},
      {compressed(kAudioFormatAppleLossless, 48000, 6), "Apple Lossless, 6 channels, 48000 Hz"},
      {compressed(kAudioFormatAMR, 8000, 1), "AMR Narrowband, 1 channel, 8000 Hz"},
      {compressed(kAudioFormatAppleIMA4, 32000, 2), "IMA 4:1, 2 channels, 32000 Hz"},
      {compressed(fourcc("zzz9"), 48000, 2), "'zzz9', 2 channels, 48000 Hz"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(textOf(c.d), c.text);
    // The direct function must give the same text as the way through a stored description.
    EXPECT_EQ(soundDescriptionText(c.d), c.text);
  }
}

TEST(SoundDescriptionTest, FormatNamesMapBothWaysAndAreDistinct)
{
  std::set<std::string> names;
  std::set<OSType> ids;
  // Two entries sharing a name or an id would make one direction of the lookup lead to the wrong
  // entry, so both are checked for repeats.
  for (auto& n : soundFormatNames()) {
    EXPECT_EQ(soundFormatName(n.formatID), n.name);
    EXPECT_EQ(soundFormatForName(n.name), n.formatID);
    EXPECT_TRUE(names.insert(n.name).second) << n.name;
    EXPECT_TRUE(ids.insert(n.formatID).second) << n.name;
  }
  // Every output format the movie writer offers has a name of its own.
  for (OSType id : {kAudioFormatLinearPCM, kAudioFormatMPEG4AAC, kAudioFormatAppleLossless,
                    kAudioFormatAMR, kAudioFormatAppleIMA4})
    EXPECT_TRUE(ids.count(id)) << fourccString(id);
  // Zero is the answer for an unknown name, so no entry may use it as its id.
  EXPECT_EQ(soundFormatForName("no such format"), 0u);
}

TEST(SoundDescriptionTest, PartsComeBackAsTheyWentIn)
{
  const auto d = pcm(44100, 2, 16, kSInt);
  // A 12-byte header and two 20-byte entries. Bytes 8 to 11 hold the count, 2 in little-endian
  // order, to agree with the two channels; the other bytes only have to come back unchanged.
  const uint8_t layout[12 + 40] = {1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0, 9};
  const uint8_t cookie[5] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  Handle h = nullptr;
  ASSERT_EQ(QTSoundDescriptionCreate(&d, layout, sizeof layout, cookie, sizeof cookie,
                                     kQTSoundDescriptionKind_Movie_AnyVersion, &h),
            0);
  // A failing ASSERT below returns at once, so the handle needs an owner and not a dispose call at
  // the end.
  HandleOwner owner(h);

  AudioStreamBasicDescription back;
  ByteCount used = 0;
  ASSERT_EQ(QTSoundDescriptionGetProperty(h, kQTPropertyClass_SoundDescription,
                                          kQTSoundDescriptionPropertyID_AudioStreamBasicDescription,
                                          sizeof back, &back, &used),
            0);
  EXPECT_EQ(used, sizeof back);
  EXPECT_TRUE(sameStreamFormat(back, d));

  // Both buffers are larger than their values, 64 bytes for 52 and 8 for 5, so used has to report
  // the value's length and not the room offered.
  uint8_t lay[64] = {}, kuki[8] = {};
  ASSERT_EQ(QTSoundDescriptionGetProperty(h, kQTPropertyClass_SoundDescription,
                                          kQTSoundDescriptionPropertyID_AudioChannelLayout,
                                          sizeof lay, lay, &used),
            0);
  EXPECT_EQ(used, sizeof layout);
  EXPECT_EQ(0, std::memcmp(lay, layout, sizeof layout));
  ASSERT_EQ(QTSoundDescriptionGetProperty(h, kQTPropertyClass_SoundDescription,
                                          kQTSoundDescriptionPropertyID_MagicCookie, sizeof kuki,
                                          kuki, &used),
            0);
  EXPECT_EQ(used, sizeof cookie);
  EXPECT_EQ(0, std::memcmp(kuki, cookie, sizeof cookie));

  // A value that does not fit, an unknown class or id.
  EXPECT_EQ(QTSoundDescriptionGetProperty(h, kQTPropertyClass_SoundDescription,
                                          kQTSoundDescriptionPropertyID_MagicCookie, 4, kuki,
                                          &used),
            kAudioBadPropertySizeErr);
  // There is room for the cookie this time, so the refusal comes from the class. The next call has
  // the right class and an unknown id, and gets the same status.
  EXPECT_EQ(QTSoundDescriptionGetProperty(h, fourcc("xxxx"),
                                          kQTSoundDescriptionPropertyID_MagicCookie, 8, kuki,
                                          &used),
            kAudioUnknownPropertyErr);
  EXPECT_EQ(QTSoundDescriptionGetProperty(h, kQTPropertyClass_SoundDescription, fourcc("xxxx"), 8,
                                          kuki, &used),
            kAudioUnknownPropertyErr);
}

TEST(SoundDescriptionTest, BadArgumentsAndBytesThatAreNotADescriptionAreRefused)
{
  const auto d = pcm(48000, 2, 16, kSInt);
  Handle h = nullptr;
  EXPECT_EQ(QTSoundDescriptionCreate(nullptr, nullptr, 0, nullptr, 0,
                                     kQTSoundDescriptionKind_Movie_AnyVersion, &h),
            paramErr);
  // A null layout with a size of 12 contradicts itself; null with size 0 is how a caller says
  // there is none.
  EXPECT_EQ(QTSoundDescriptionCreate(&d, nullptr, 12, nullptr, 0,
                                     kQTSoundDescriptionKind_Movie_AnyVersion, &h),
            paramErr);
  EXPECT_EQ(QTSoundDescriptionCreate(&d, nullptr, 0, nullptr, 0, fourcc("what"), &h), paramErr);
  // No refused call may store a handle.
  EXPECT_EQ(h, nullptr);

  ASSERT_EQ(QTSoundDescriptionCreate(&d, nullptr, 0, nullptr, 0,
                                     kQTSoundDescriptionKind_Movie_AnyVersion, &h),
            0);
  HandleOwner owner(h);
  // A copy, so that the damage below leaves h intact for the fault check at the end.
  const std::vector<uint8_t> whole(HandleBytes(h).begin(), HandleBytes(h).end());
  std::string* text = nullptr;
  // Every truncation, a trailing byte, another magic: none reads.
  for (size_t n = 0; n <= whole.size() + 1; ++n) {
    // The full length is the one that must read, so it is skipped.
    if (n == whole.size())
      continue;
    // For n = whole.size() + 1 the min keeps the copy within bounds, and the zero added below
    // makes it one byte too long. For n = 0 the handle is empty.
    std::vector<uint8_t> bytes(whole.begin(),
                               whole.begin() + std::ptrdiff_t(std::min(n, whole.size())));
    if (n > whole.size())
      bytes.push_back(0);
    Handle bad = NewHandleFromBytes(bytes);
    EXPECT_EQ(QTSoundDescriptionGetProperty(bad, kQTPropertyClass_SoundDescription,
                                            kQTSoundDescriptionPropertyID_UserReadableText,
                                            sizeof text, &text, nullptr),
              paramErr)
        << n;
    DisposeHandle(bad);
  }
  std::vector<uint8_t> other = whole;
  // The length is right here, so only the changed first byte can cause the refusal.
  other[0] = 'X';
  Handle bad = NewHandleFromBytes(other);
  EXPECT_EQ(QTSoundDescriptionGetProperty(bad, kQTPropertyClass_SoundDescription,
                                          kQTSoundDescriptionPropertyID_UserReadableText,
                                          sizeof text, &text, nullptr),
            paramErr);
  DisposeHandle(bad);
  // No refused read stored a pointer, so there is no string to free.
  EXPECT_EQ(text, nullptr);

  // The fault switch reaches both operations.
  kvfault::arm("QTSoundDescriptionGetProperty", paramErr, kQTPropertyClass_SoundDescription,
               kQTSoundDescriptionPropertyID_UserReadableText);
  // The description in h is intact, so the error can only come from the armed fault, which names
  // this class and id.
  EXPECT_EQ(QTSoundDescriptionGetProperty(h, kQTPropertyClass_SoundDescription,
                                          kQTSoundDescriptionPropertyID_UserReadableText,
                                          sizeof text, &text, nullptr),
            paramErr);
  // Keeps the fault from reaching tests that run later in the same process. The check above is an
  // EXPECT, so this line is reached even when it fails.
  kvfault::clear();
}

} // namespace
