// The audio channel's settings bytes: a complete round trip, and untrusted bytes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "AudioFixture.h"
#include "Base/ByteStream.h"
#include "Base/Handles.h"

using namespace kvtest;

namespace {

// Gives each test a fresh channel, held both as chan for the property calls and as ac, the same
// object cast so that getSettings and setSettings can be called on it directly.
class AudioChannelSettings : public AudioFixture {
protected:
  void SetUp() override
  {
    // The base opens the grabber in sg, which newChannel needs, so it runs first.
    AudioFixture::SetUp();
    chan = newChannel();
    ASSERT_TRUE(chan);
    ac = dynamic_cast<AudioChannel*>(chan);
    ASSERT_TRUE(ac);
  }
  std::vector<uint8_t> settingsOf(SGChannelImpl* c)
  {
    std::vector<uint8_t> b;
    EXPECT_EQ(c->getSettings(b), 0);
    return b;
  }
  AudioChannel* ac = nullptr;
};

TEST_F(AudioChannelSettings, EverythingTheChannelHasComesBack)
{
  ASSERT_EQ(set(AUDR, fourcc("frmt"), canonicalFloatFormat(96000, 6)), 0);
  // Map entries count device channels from 0, so 5 is the last of the six set just above. Three
  // entries make three recorded channels, which the layout, the gains and the output format below
  // match.
  setMap({5, 0, 3});
  // The 72 bytes are a 12-byte header and three 20-byte descriptions. The 3 sits at offset 8, the
  // low byte of the description count on a little-endian machine.
  const uint8_t layout[12 + 3 * 20] = {0, 0, 0, 0, 0, 0, 0, 0, 3};
  ASSERT_EQ(QTSetComponentProperty(chan, AUDR, fourcc("clay"), sizeof layout, layout), 0);
  ASSERT_EQ(QTSetComponentProperty(chan, AUDO, fourcc("clay"), sizeof layout, layout), 0);
  const uint8_t cookie[3] = {9, 8, 7};
  ASSERT_EQ(QTSetComponentProperty(chan, AUDO, fourcc("kuki"), 3, cookie), 0);
  auto out = canonicalFloatFormat(96000, 3);
  out.mFormatID = kAudioFormatMPEG4AAC;
  ASSERT_EQ(set(AUDO, fourcc("frmt"), out), 0);
  const float cgan[3] = {0.1f, 0.2f, 0.3f};
  ASSERT_EQ(QTSetComponentProperty(chan, AUDO, fourcc("cgan"), 12, cgan), 0);
  ASSERT_EQ(set(AUDO, fourcc("mgan"), 0.7f), 0);
  ASSERT_EQ(set(AUDR, fourcc("mgan"), 0.6f), 0);
  ASSERT_EQ(set(AUDP, fourcc("mgan"), 0.05f), 0);
  ASSERT_EQ(set(AUDR, fourcc("inpt"), kvdev::kSyntheticInputSilence), 0);
  ASSERT_EQ(set(AUDR, fourcc("hard"), uint8_t(1)), 0);
  ASSERT_EQ(set(AUDO, fourcc("lmet"), uint8_t(1)), 0);
  const std::string silent = "synthetic:1";
  // The property's value is a pointer to a string, so set() must be given a variable holding that
  // pointer, not the string itself.
  const std::string* slot = &silent;
  ASSERT_EQ(set(AUDP, fourcc("uid "), slot), 0);
  ASSERT_EQ(SGSetChannelUsage(chan, 5), 0);
  ASSERT_EQ(SGSetChannelPlayFlags(chan, 2), 0);

  Handle h = nullptr;
  ASSERT_EQ(get(AUDO, fourcc("setu"), h), 0);
  HandleOwner owned(h);
  const auto bytes = settingsOf(ac);
  // The "setu" property and getSettings must give the same bytes, as the rest of the test compares
  // one with the other.
  ASSERT_EQ(std::vector<uint8_t>(HandleBytes(h).begin(), HandleBytes(h).end()), bytes);

  // Put the device back to what a fresh channel finds, then apply to a fresh channel.
  dev->setRecordFormat(canonicalFloatFormat(48000, 2));
  dev->selectInput(kvdev::kSyntheticInputTones);
  // Without these resets the device checks at the end could pass on what the first channel left
  // behind, even if applying the settings never reached the device.
  dev->setPlaythrough(false);
  SGChannel other = newChannel();
  ASSERT_TRUE(other);
  ASSERT_EQ(QTSetComponentProperty(other, AUDO, fourcc("setu"), kAudioObjectRefSize, &h), 0);
  EXPECT_EQ(settingsOf(other), bytes);
  long usage = 0;
  SGGetChannelUsage(other, &usage);
  EXPECT_EQ(usage, 5);
  std::vector<int32_t> map(3);
  ASSERT_EQ(QTGetComponentProperty(other, AUDR, fourcc("cmap"), 12, map.data(), nullptr), 0);
  EXPECT_EQ(map, (std::vector<int32_t>{5, 0, 3}));
  AudioStreamBasicDescription f;
  ASSERT_EQ(get(AUDR, fourcc("frmt"), f, other), 0);
  EXPECT_EQ(f.mSampleRate, 96000); // applied to the device as well
  EXPECT_EQ(dev->info().recordFormat.mChannelsPerFrame, 6u);
  EXPECT_TRUE(dev->playthrough());
  // TearDown disposes of chan alone, so a second channel is the test's own to dispose of.
  SGDisposeChannel(sg, other);
}

TEST_F(AudioChannelSettings, EveryTruncationIsRefusedAndChangesNothing)
{
  ASSERT_EQ(set(AUDO, fourcc("mgan"), 0.25f), 0);
  const auto good = settingsOf(ac);
  // Moves the gain from 0.25 to 1 so that the channel differs from the saved form; a prefix
  // applied in part would then show in the comparison after the loop.
  ASSERT_EQ(set(AUDO, fourcc("mgan"), 1.f), 0);
  const auto before = settingsOf(ac);
  for (size_t n = 0; n < good.size(); ++n) {
    std::span<const uint8_t> prefix(good.data(), n);
    ASSERT_NE(ac->setSettings(prefix), 0) << n;
  }
  EXPECT_EQ(settingsOf(ac), before);
  // The same bytes at full length are accepted, so it was the missing tail that got the prefixes
  // refused.
  EXPECT_EQ(ac->setSettings(good), 0);
  float g = 0;
  ASSERT_EQ(get(AUDO, fourcc("mgan"), g), 0);
  EXPECT_FLOAT_EQ(g, 0.25f);
}

TEST_F(AudioChannelSettings, HugeCountsNewerVersionsAndRandomBytesNeverCrash)
{
  auto good = settingsOf(ac);
  // A newer version is told apart from garbage.
  auto newer = good;
  // The header is six bytes: the magic starts at byte 0, and byte 5 belongs to the version.
  newer[5] = 9;
  EXPECT_EQ(ac->setSettings(newer), settingsVersionTooNew);
  auto badMagic = good;
  badMagic[0] = 'x';
  EXPECT_EQ(ac->setSettings(badMagic), badSettingsData);
  // A string length of 4 GB right after the header.
  auto huge = good;
  for (int i = 6; i < 10; ++i)
    huge[size_t(i)] = 0xff;
  EXPECT_EQ(ac->setSettings(huge), badSettingsData);

  // The seed is fixed and the generator's sequence is set by the standard, so a failing round
  // comes back on the next run.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    // Only the bytes start afresh each round. The channel keeps whatever the last accepted form
    // gave it.
    auto b = good;
    const int flips = 1 + int(rng() % 6);
    for (int i = 0; i < flips; ++i)
      b[rng() % b.size()] = uint8_t(rng());
    if (rng() % 4 == 0)
      b.resize(rng() % b.size());
    const OSErr err = ac->setSettings(b);
    (void)err; // either applied or refused; never a crash or a hang
  }
  // The channel still works afterwards.
  EXPECT_EQ(ac->setSettings(good), 0);
  ASSERT_EQ(SGStartPreview(chan), 0);
  EXPECT_EQ(SGStop(chan), 0);
}

TEST_F(AudioChannelSettings, RefusedWhileRunning)
{
  // The same form is refused during preview and taken after the stop, which pins the refusal on
  // the running state.
  const auto good = settingsOf(ac);
  ASSERT_EQ(SGStartPreview(chan), 0);
  EXPECT_EQ(ac->setSettings(good), cantChangeWhilePreviewing);
  ASSERT_EQ(SGStop(chan), 0);
  EXPECT_EQ(ac->setSettings(good), 0);
}

// A gain the property refuses, a settings form refuses too, and neither changes the channel.
TEST_F(AudioChannelSettings, AGainOutOfRangeIsRefusedBySetAndBySettings)
{
  struct Side {
    OSType cls;
    float marker; // a value found once in the form, where the gain is stored
  };
  // Eighths are exact in a float and lie within the accepted range, so each marker is stored
  // unrounded and its bytes can be searched for.
  const Side sides[] = {{AUDO, 0.125f}, {AUDR, 0.375f}, {AUDP, 0.625f}};
  for (const Side& side : sides)
    ASSERT_EQ(set(side.cls, fourcc("mgan"), side.marker), 0);
  const auto good = settingsOf(ac);
  auto be = [](float v) {
    ByteWriter w;
    w.f32(v);
    return w.take();
  };
  for (const Side& side : sides) {
    const auto mark = be(side.marker);
    const auto at = std::search(good.begin(), good.end(), mark.begin(), mark.end());
    ASSERT_NE(at, good.end());
    // A second match would leave it unclear which field is the gain, and the patch below could
    // damage another one.
    ASSERT_EQ(std::search(at + 1, good.end(), mark.begin(), mark.end()), good.end());
    // NaN compares false with everything, so a check written as "below 0 or above 16" would let it
    // through.
    for (float bad : {-1.f, -0.001f, 16.5f, std::nanf(""), INFINITY}) {
      SCOPED_TRACE(fourccString(side.cls) + " mgan " + std::to_string(bad));
      EXPECT_EQ(set(side.cls, fourcc("mgan"), bad), paramErr);
      auto form = good;
      const auto v = be(bad);
      // The iterator points into good, so it is turned into an offset before it is used on the
      // copy.
      std::copy(v.begin(), v.end(), form.begin() + (at - good.begin()));
      EXPECT_EQ(ac->setSettings(form), badSettingsData);
      EXPECT_EQ(settingsOf(ac), good);
    }
  }
  // The edges are gains like any other, through both doors.
  for (float edge : {0.f, 16.f}) {
    EXPECT_EQ(set(AUDO, fourcc("mgan"), edge), 0);
    auto form = good;
    const auto mark = be(0.125f), v = be(edge);
    std::copy(v.begin(), v.end(), std::search(form.begin(), form.end(), mark.begin(), mark.end()));
    EXPECT_EQ(ac->setSettings(form), 0);
    // Starts outside the range so that a get that wrote nothing could not pass for the edge 0.
    float g = -1;
    ASSERT_EQ(get(AUDO, fourcc("mgan"), g), 0);
    EXPECT_EQ(g, edge);
  }
}

} // namespace
