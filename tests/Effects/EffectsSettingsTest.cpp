// A track's effects in a saved setup: they come back with their parameter values, an
// effect no longer installed is left out with one line, and the stored bytes are read as
// untrusted input.
#include <mutex>

#include "Base/ByteStream.h"
#include "Base/ErrorLog.h"
#include "Devices/AudioDevice.h"
#include "Movies/Audio/AudioChannel.h"
#include "SGAudio.h"
#include "SeqGrab.h"
#include "UnitHarness.h"

using namespace kvtest;

namespace {

// Drives a grabber holding one audio track through save and restore, comparing effect chains
// before and after. The fixture opens a synthetic 48 kHz stereo device, creates the track on the
// grabber and collects log lines under a mutex. Whole setups travel from grabber->settings() to
// setSettings(), after which the track must be fetched again from the grabber's channels.
// Hand-built chains from storedGain() go straight to setFXSettings() on the fixture's track, so
// single bytes can be altered. A refused chain has to leave the units already there in place.
class EffectsSettings : public testing::Test {
protected:
  void SetUp() override
  {
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
    auto dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), 0);
    SGAudio::registerTrackMaker();
    grabber = SeqGrab::create();
    ASSERT_TRUE(grabber);
    track = SGChan::create<SGAudio>(grabber.get());
    ASSERT_TRUE(track);
    logId = addSysLogObserver([this](const std::string& l) {
      std::lock_guard g(lock);
      logged.push_back(l);
    });
  }
  void TearDown() override
  {
    // The observer captures this and writes to logged, so it goes before any member is torn down.
    removeSysLogObserver(logId);
    // The track was created from a raw pointer to the grabber, so it is released first.
    track.reset();
    grabber.reset();
    setAudioChannelDefaultDevices("", "");
  }
  AudioUnit insert(OSType sub)
  {
    // Manufacturer 0 matches any: the affine units are registered under 'test' and are still found
    // by subtype alone.
    ComponentDescription d{kAudioUnitType_Effect, sub, 0, 0, 0};
    return track->insertAUFXUnit(&d);
  }
  static float param(AudioUnit u, AudioUnitParameterID id)
  {
    // NaN compares unequal to everything, so a failed read also fails the caller's comparison
    // instead of passing on a leftover value.
    float v = NAN;
    EXPECT_EQ(AudioUnitGetParameter(u, id, kAudioUnitScope_Global, 0, &v), 0);
    return v;
  }
  std::shared_ptr<SGAudio> onlyAudioTrack()
  {
    EXPECT_EQ(grabber->channels().size(), 1u);
    return grabber->channels().empty() ? nullptr
                                       : std::dynamic_pointer_cast<SGAudio>(grabber->channels()[0]);
  }
  std::vector<OSType> subtypes(SGAudio& t)
  {
    std::vector<OSType> out;
    for (uint32_t i = 0; i < t.fxUnitsCount(); ++i)
      out.push_back(t.fxUnits()[i]->componentSubType());
    return out;
  }
  size_t linesWith(const std::string& s)
  {
    std::lock_guard g(lock);
    size_t n = 0;
    for (auto& l : logged)
      n += l.find(s) != std::string::npos;
    return n;
  }

  // Declared first, hence destroyed last: the test components stay registered until the grabber
  // and track members are gone.
  AffineComponents components;
  std::unique_ptr<SeqGrab> grabber;
  std::shared_ptr<SGAudio> track;
  int logId = 0;
  std::mutex lock;
  std::vector<std::string> logged;
};

TEST_F(EffectsSettings, ASavedSetupBringsBackTheEffectsInOrderWithTheirValues)
{
  AudioUnit gain = insert(fourcc("gain"));
  AudioUnit delay = insert(fourcc("dely"));
  ASSERT_TRUE(gain && delay);
  AudioUnitSetParameter(gain, 0, kAudioUnitScope_Global, 0, -6.f, 0);
  AudioUnitSetParameter(delay, 0, kAudioUnitScope_Global, 0, 123.5f, 0);
  // Parameter 1 is deliberately not set, so the restored chain can be checked for a default next
  // to stored values.
  AudioUnitSetParameter(delay, 2, kAudioUnitScope_Global, 0, 80.f, 0);
  const auto snapshot = grabber->settings();
  ASSERT_TRUE(snapshot);
  // Lets go of the test's own reference; the checks below use the track the grabber holds after
  // the restore.
  track.reset();

  ASSERT_EQ(grabber->setSettings(*snapshot), 0);
  auto back = onlyAudioTrack();
  ASSERT_TRUE(back);
  EXPECT_EQ(subtypes(*back), (std::vector<OSType>{fourcc("gain"), fourcc("dely")}));
  EXPECT_EQ(param(back->fxUnits()[0], 0), -6.f);
  EXPECT_EQ(param(back->fxUnits()[1], 0), 123.5f);
  EXPECT_EQ(param(back->fxUnits()[1], 1), 30.f); // untouched: its default
  EXPECT_EQ(param(back->fxUnits()[1], 2), 80.f);
  EXPECT_TRUE(back->doInitFXUnits());
  // And it runs: -6 dB on the next buffer.
  std::vector<float> x(2 * 64, 0.5f);
  AudioBufferList b;
  b.mNumberBuffers = 1;
  b.mBuffers[0] = {2, uint32_t(x.size() * 4), x.data()};
  uint32_t packets = 64, flags = 0;
  AudioTimeStamp ts;
  AudioUnitSetParameter(back->fxUnits()[1], 2, kAudioUnitScope_Global, 0, 0.f, 0); // all dry
  ASSERT_EQ(back->sgAudioCallbackRender(&flags, &ts, &packets, &b, nullptr), 0);
  // -6 dB is a factor of 10^(-6/20) = 10^-0.3, about 0.501, so 0.5 becomes about 0.251. The delay
  // adds nothing because it was just set to all dry.
  EXPECT_NEAR(x[0], 0.5f * std::pow(10.f, -0.3f), 1e-6f);

  // A setup with no effects brings none.
  while (back->fxUnitsCount())
    back->removeAUFXUnit(back->fxUnits()[0]);
  const auto plain = grabber->settings();
  ASSERT_TRUE(plain);
  ASSERT_EQ(grabber->setSettings(*plain), 0);
  EXPECT_EQ(onlyAudioTrack()->fxUnitsCount(), 0u);
}

TEST_F(EffectsSettings, AnEffectNoLongerInstalledIsLeftOutWithOneLine)
{
  ASSERT_TRUE(insert(fourcc("gain")));
  ASSERT_TRUE(insert(AffineComponents::kDouble));
  ASSERT_TRUE(insert(fourcc("lmtr")));
  // Taken while the middle effect is still registered, so the snapshot names a unit that can't be
  // found at restore time.
  const auto snapshot = grabber->settings();
  ASSERT_TRUE(snapshot);
  components.remove(AffineComponents::kDouble);
  ASSERT_EQ(grabber->setSettings(*snapshot), 0);
  auto back = onlyAudioTrack();
  ASSERT_TRUE(back);
  // The units on either side of the missing one survive in their old order.
  EXPECT_EQ(subtypes(*back), (std::vector<OSType>{fourcc("gain"), fourcc("lmtr")}));
  EXPECT_EQ(linesWith("Affine tDbl"), 1u);
  EXPECT_EQ(linesWith("left out"), 1u);
}

// Well-formed stored chain: one gain at -6 dB.
std::vector<uint8_t> storedGain(uint8_t count = 1, uint32_t params = 1, float value = -6.f)
{
  ByteWriter w;
  w.u32(fourcc("kvfx"));
  w.u16(1);
  w.u8(count);
  for (uint8_t i = 0; i < count; ++i) {
    w.u32(fourcc("gain"));
    w.u32(fourcc("Kstr"));
    w.string("Gain");
    w.u32(params);
    // Writes at most four values whatever count was declared, so storedGain(1, 4000) claims 4000
    // parameters but carries four.
    for (uint32_t p = 0; p < params && p < 4; ++p)
      w.f32(value);
  }
  return w.take();
}

TEST_F(EffectsSettings, HostileStoredChainsChangeNothing)
{
  AudioUnit keep = insert(fourcc("dely"));
  ASSERT_TRUE(keep);
  ASSERT_EQ(track->setFXSettings(storedGain()), 0) << "the well-formed form reads";
  ASSERT_EQ(subtypes(*track), std::vector<OSType>{fourcc("gain")});
  EXPECT_EQ(param(track->fxUnits()[0], 0), -6.f);
  // From here keep is the restored gain. The loop below compares pointers, so rebuilding an equal
  // unit after a refusal would fail too.
  keep = track->fxUnits()[0];

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"wrong magic",
       [] {
         auto b = storedGain();
         b[0] ^= 0xff;
         return b;
       }()},
      {"newer version",
       [] {
         auto b = storedGain();
         // Bytes 0 to 3 are the magic and 4 to 5 the version, whose last byte changes here from 1
         // to 2.
         b[5] = 2;
         return b;
       }()},
      {"seven units", storedGain(7)},
      {"255 units",
       [] {
         auto b = storedGain();
         // Byte 6 is the unit count; the data behind it still describes one unit.
         b[6] = 255;
         return b;
       }()},
      {"huge parameter count",
       [] {
         ByteWriter w;
         w.u32(fourcc("kvfx"));
         w.u16(1);
         w.u8(1);
         w.u32(fourcc("gain"));
         w.u32(0);
         w.string("Gain");
         w.u32(0xffffffffu);
         return w.take();
       }()},
      {"parameter count past the end", storedGain(1, 4000)},
      {"name longer than the bytes",
       [] {
         ByteWriter w;
         w.u32(fourcc("kvfx"));
         w.u16(1);
         w.u8(1);
         w.u32(fourcc("gain"));
         w.u32(0);
         w.u32(0x7fffffff);
         return w.take();
       }()},
      {"trailing bytes",
       [] {
         auto b = storedGain();
         b.push_back(0);
         return b;
       }()},
  };
  // Every truncation of the well-formed form too.
  const auto good = storedGain(2);
  // Covers every proper prefix, from no bytes to one byte short. With two units, one cut falls
  // exactly after the first, where a complete unit is present but the count says two.
  for (size_t n = 0; n < good.size(); ++n)
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + long(n))});
  for (auto& c : cases) {
    EXPECT_NE(track->setFXSettings(c.bytes), 0) << c.what << " " << c.bytes.size();
    // Fatal, unlike its neighbours, because the next line indexes the first unit.
    ASSERT_EQ(track->fxUnitsCount(), 1u) << c.what;
    EXPECT_EQ(track->fxUnits()[0], keep) << c.what;
    EXPECT_EQ(param(keep, 0), -6.f) << c.what;
  }
}

TEST_F(EffectsSettings, StoredValuesOutsideTheRangeOrNotNumbersAreKeptSound)
{
  ASSERT_EQ(track->setFXSettings(storedGain(1, 1, 1e30f)), 0);
  // 1e30 is brought down to the gain's maximum, 24, and the chain is still accepted.
  EXPECT_EQ(param(track->fxUnits()[0], 0), 24.f);
  ASSERT_EQ(track->setFXSettings(storedGain(1, 1, NAN)), 0);
  EXPECT_EQ(param(track->fxUnits()[0], 0), 0.f); // the default
  // More values than the unit has parameters: the extra ones are ignored.
  ASSERT_EQ(track->setFXSettings(storedGain(1, 3, -3.f)), 0);
  EXPECT_EQ(param(track->fxUnits()[0], 0), -3.f);
}

TEST_F(EffectsSettings, ATrackItemNamingNoChannelIsIgnored)
{
  ASSERT_TRUE(insert(fourcc("gain")));
  auto snapshot = grabber->settings();
  ASSERT_TRUE(snapshot);
  // Point the "trak" item's channel index at a channel that does not exist.
  const uint8_t tag[4] = {'t', 'r', 'a', 'k'};
  auto it = std::search(snapshot->begin(), snapshot->end(), tag, tag + 4);
  ASSERT_NE(it, snapshot->end());
  // Skips the four tag bytes and a four-byte length, 8 in all, to reach the index.
  const size_t at = size_t(it - snapshot->begin()) + 8; // type, length, then the index
  // Keeps the write to the index's last byte, at + 3, inside the snapshot.
  ASSERT_LT(at + 4, snapshot->size());
  (*snapshot)[at + 3] = 9;
  ASSERT_EQ(grabber->setSettings(*snapshot), 0);
  auto back = onlyAudioTrack();
  ASSERT_TRUE(back);
  // The channel itself is restored; only the effects whose item names channel 9 are dropped.
  EXPECT_EQ(back->fxUnitsCount(), 0u);
}

} // namespace
