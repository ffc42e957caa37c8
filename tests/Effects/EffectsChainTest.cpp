// The audio track's effects chain: insertion, removal, the configuration pass and the
// render pass of the channel audio callback, with units whose effect on every sample is
// known. The callback is called as the channel calls it, while no audio runs.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "AppKit/Alerts.h"
#include "Base/Clock.h"
#include "Devices/AudioDevice.h"
#include "Movies/Audio/AudioChannel.h"
#include "Base/FaultSwitch.h"
#include "SGAudio.h"
#include "SeqGrab.h"
#include "TestSupport.h"
#include "UnitHarness.h"

using namespace kvtest;

namespace {

// Gives each test a fresh track on a synthetic device recording 48 kHz stereo. Tests change the
// chain through insert() and removeAUFXUnit(), push a buffer through callback(), then compare
// samples and chain() with what the units' simple arithmetic predicts.
class EffectsChain : public testing::Test {
protected:
  void SetUp() override
  {
    // The default devices and the record format are settled before the track is created, so every
    // test starts from the same state.
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
    dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), 0);
    grabber = SeqGrab::create();
    ASSERT_TRUE(grabber);
    track = SGChan::create<SGAudio>(grabber.get());
    ASSERT_TRUE(track);
  }
  void TearDown() override
  {
    // Faults are disarmed first, so one left armed by a failed test cannot strike during teardown
    // or in the next test. The track then goes before the grabber, which it was given as a plain
    // pointer.
    kvfault::clear();
    track.reset();
    grabber.reset();
    setAudioChannelDefaultDevices("", "");
  }
  // Manufacturer and flags are left zero, so the first effect with this subtype is used. Returns
  // null when the track refuses.
  AudioUnit insert(OSType sub)
  {
    ComponentDescription d{kAudioUnitType_Effect, sub, 0, 0, 0};
    return track->insertAUFXUnit(&d);
  }
  // A copy of the pointers, which stays usable for comparison after the chain changes. A unit
  // removed since then may be compared but not dereferenced.
  std::vector<AudioUnit> chain()
  {
    return {track->fxUnits(), track->fxUnits() + track->fxUnitsCount()};
  }
  bool callbackInstalled()
  {
    SGAudioCallbackStruct cb;
    EXPECT_EQ(track->getProperty(AUDO, fourcc("_mxc"), sizeof cb, &cb, nullptr), 0);
    return cb.inputProc != nullptr;
  }
  // One channel audio callback on `x` (interleaved, `channels` wide), as the channel
  // makes it.
  OSStatus callback(std::vector<float>& x, uint32_t channels = 2)
  {
    AudioBufferList b;
    b.mNumberBuffers = 1;
    b.mBuffers[0] = {channels, uint32_t(x.size() * 4), x.data()};
    // One packet is one frame across all channels: 512 samples in stereo make 256 packets.
    uint32_t packets = uint32_t(x.size() / channels);
    uint32_t flags = 0;
    AudioTimeStamp ts;
    return track->sgAudioCallbackRender(&flags, &ts, &packets, &b, nullptr);
  }
  // Quarter steps from -7 are exact in binary floating point, and so are the results of adding 1
  // or 10 and doubling, which lets the tests compare with ASSERT_EQ. Every value differs, so a
  // shifted sample shows.
  static std::vector<float> ramp(size_t n)
  {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
      x[i] = float(i) * 0.25f - 7.f;
    return x;
  }
  // The cast is unchecked, so pass only units made from the AffineComponents subtypes, never a
  // built-in such as "gain".
  static AffineUnit& affine(AudioUnit u) { return *static_cast<AffineUnit*>(u); }

  // Declared first so that it is destroyed last, after the track whose chain uses its units.
  AffineComponents components;
  std::shared_ptr<kvdev::AudioDevice> dev;
  std::unique_ptr<SeqGrab> grabber;
  std::shared_ptr<SGAudio> track;
};

TEST_F(EffectsChain, HoldsSixUnitsAtMostAndOnlyEffects)
{
  std::vector<AudioUnit> made;
  for (int i = 0; i < 6; ++i) {
    AudioUnit u = insert(fourcc("gain"));
    ASSERT_TRUE(u) << i;
    made.push_back(u);
  }
  EXPECT_EQ(insert(fourcc("gain")), nullptr);
  EXPECT_EQ(track->fxUnitsCount(), 6u);
  EXPECT_EQ(chain(), made);

  ASSERT_TRUE(track->removeAUFXUnit(made.back()));
  ComponentDescription music{fourcc("aumu"), fourcc("gain"), 0, 0, 0};
  EXPECT_EQ(track->insertAUFXUnit(&music), nullptr);
  EXPECT_EQ(insert(fourcc("none")), nullptr); // no such component
  EXPECT_EQ(track->insertAUFXUnit(nullptr), nullptr);
  EXPECT_EQ(track->fxUnitsCount(), 5u);
}

TEST_F(EffectsChain, AnInsertedUnitIsConfiguredOnlyByTheNextCallback)
{
  // Lowered by hand so that the check below shows the insertion raising it.
  track->setDoInitFXUnits(false);
  AudioUnit u = insert(AffineComponents::kAddOne);
  ASSERT_TRUE(u);
  EXPECT_TRUE(callbackInstalled());
  EXPECT_TRUE(track->doInitFXUnits());
  // Inserting only raises the flag. The callback then initialises the unit, lowers the flag and
  // renders, all on the same buffer.
  EXPECT_FALSE(u->isInitialized());
  auto x = ramp(2 * 256);
  const auto in = x;
  ASSERT_EQ(callback(x), 0);
  EXPECT_TRUE(u->isInitialized());
  EXPECT_FALSE(track->doInitFXUnits());
  EXPECT_EQ(affine(u).configurations, 1);
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(x[i], in[i] + 1) << i;
  // The next callback renders without configuring again.
  ASSERT_EQ(callback(x), 0);
  EXPECT_EQ(affine(u).configurations, 1);
}

TEST_F(EffectsChain, AudioFlowsFromTheFirstUnitToTheLastInPlace)
{
  AudioUnit add = insert(AffineComponents::kAddOne);
  AudioUnit dbl = insert(AffineComponents::kDouble);
  AudioUnit ten = insert(AffineComponents::kAddTen);
  ASSERT_TRUE(add && dbl && ten);
  // The three steps give different results in another order: -7 becomes (-7 + 1) * 2 + 10 = -2,
  // but adding ten first and one last would give 7.
  auto x = ramp(2 * 512);
  const auto in = x;
  const void* where = x.data();
  ASSERT_EQ(callback(x), 0);
  EXPECT_EQ(x.data(), where);
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(x[i], (in[i] + 1) * 2 + 10) << i;
}

TEST_F(EffectsChain, RemovingAUnitNotInTheChainChangesNothing)
{
  AudioUnit a = insert(AffineComponents::kAddOne);
  ASSERT_TRUE(a);
  AudioUnit stranger = nullptr;
  // The same kind of unit as the one in the chain, so removal must go by the instance and not by
  // the subtype.
  ASSERT_EQ(OpenComponent(findEffect(AffineComponents::kAddOne), &stranger), 0);
  EXPECT_FALSE(track->removeAUFXUnit(stranger));
  EXPECT_FALSE(track->removeAUFXUnit(nullptr));
  EXPECT_EQ(chain(), std::vector<AudioUnit>{a});
  EXPECT_TRUE(callbackInstalled());
  // A refused removal leaves the unit with its opener, so the test closes it.
  CloseComponent(stranger);
}

TEST_F(EffectsChain, RemovingTheMiddleUnitKeepsTheOthersInOrderUnconfigured)
{
  AudioUnit add = insert(AffineComponents::kAddOne);
  AudioUnit dbl = insert(AffineComponents::kDouble);
  AudioUnit ten = insert(AffineComponents::kAddTen);
  auto x = ramp(2 * 128);
  // Configures all three units, so that a count still at 1 after the removal proves the remaining
  // two were not configured again.
  ASSERT_EQ(callback(x), 0);
  ASSERT_TRUE(track->removeAUFXUnit(dbl));
  EXPECT_EQ(chain(), (std::vector<AudioUnit>{add, ten}));
  EXPECT_FALSE(track->doInitFXUnits());
  EXPECT_TRUE(callbackInstalled());
  // The callback works in place, so the input has to be made afresh.
  x = ramp(2 * 128);
  const auto in = x;
  ASSERT_EQ(callback(x), 0);
  EXPECT_EQ(affine(add).configurations, 1);
  EXPECT_EQ(affine(ten).configurations, 1);
  // Without the doubling, 1 + 10 is left.
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(x[i], in[i] + 11) << i;
}

TEST_F(EffectsChain, RemovingTheLastUnitTakesTheCallbackAway)
{
  EXPECT_FALSE(callbackInstalled());
  AudioUnit u = insert(fourcc("gain"));
  ASSERT_TRUE(u);
  EXPECT_TRUE(callbackInstalled());
  ASSERT_TRUE(track->removeAUFXUnit(u));
  EXPECT_EQ(track->fxUnitsCount(), 0u);
  EXPECT_FALSE(callbackInstalled());
  // With no units the audio passes unchanged.
  auto x = ramp(2 * 64);
  const auto in = x;
  // The callback is called by hand here, although the channel no longer has it installed.
  ASSERT_EQ(callback(x), 0);
  EXPECT_EQ(x, in);
}

TEST_F(EffectsChain, AUnitRefusingTheFormatIsDroppedAndTheUnitsAfterItStillRun)
{
  AudioUnit add = insert(AffineComponents::kAddOne);
  // Placed in the middle, so that dropping it while the chain is being configured must not cause
  // the unit behind it to be skipped.
  AudioUnit refuse = insert(AffineComponents::kRefuse);
  AudioUnit dbl = insert(AffineComponents::kDouble);
  ASSERT_TRUE(add && refuse && dbl);
  auto x = ramp(2 * 256);
  const auto in = x;
  ASSERT_EQ(callback(x), 0);
  EXPECT_EQ(chain(), (std::vector<AudioUnit>{add, dbl}));
  EXPECT_TRUE(dbl->isInitialized());
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(x[i], (in[i] + 1) * 2) << i;
  // The callback stays while units remain; a chain emptied in the callback passes the
  // audio unchanged.
  EXPECT_TRUE(callbackInstalled());
}

TEST_F(EffectsChain, AChainEmptiedByTheConfigurationPassPassesAudioAndIsTidiedOnTheMainThread)
{
  ASSERT_TRUE(insert(AffineComponents::kRefuse));
  auto x = ramp(2 * 64);
  const auto in = x;
  ASSERT_EQ(callback(x), 0);
  EXPECT_EQ(track->fxUnitsCount(), 0u);
  EXPECT_EQ(x, in);
  // The next change of the chain on the main thread closes what was dropped.
  AudioUnit u = insert(fourcc("gain"));
  ASSERT_TRUE(u);
  ASSERT_TRUE(track->removeAUFXUnit(u));
  EXPECT_FALSE(callbackInstalled());
}

TEST_F(EffectsChain, MaximumFramesPerSliceLeaves512FramesAboveThePacketCount)
{
  AudioUnit a = insert(fourcc("gain"));
  AudioUnit b = insert(fourcc("dely"));
  auto x = ramp(2 * 512);
  ASSERT_EQ(callback(x), 0);
  for (AudioUnit u : {a, b}) {
    uint32_t frames = 0, size = 4;
    ASSERT_EQ(AudioUnitGetProperty(u, kAudioUnitProperty_MaximumFramesPerSlice,
                                   kAudioUnitScope_Global, 0, &frames, &size),
              0);
    EXPECT_EQ(frames, 1024u);
  }
}

// A unit that runs `during` while it processes: there it can ask the track for the
// captured buffers as a unit with other buffer lists would.
class PullingUnit final : public AudioUnitRecord {
public:
  explicit PullingUnit(std::function<void()>* during)
      : AudioUnitRecord(fourcc("tPul"), "Pulling"), mDuring(during)
  {
  }

protected:
  std::unique_ptr<Resources> reserve(const AudioStreamBasicDescription&) override
  {
    return std::make_unique<Resources>();
  }
  void reset(Resources&) override {}
  void process(Resources&, float*, uint32_t) override
  {
    if (*mDuring)
      (*mDuring)();
  }

private:
  std::function<void()>* mDuring;
};

TEST_F(EffectsChain, TheFirstUnitGetsTheCapturedBuffersOnlyDuringThePassAndWhenTheCountsMatch)
{
  std::function<void()> during;
  ComponentDescription d{kAudioUnitType_Effect, fourcc("tPul"), fourcc("test"), 0, 0};
  Component c = registerAudioComponent(d, "Pulling", [&during] {
    return std::make_unique<PullingUnit>(&during);
  });
  ASSERT_TRUE(insert(fourcc("tPul")));
  auto x = ramp(2 * 64);
  float other[4] = {};
  struct TwoBuffers {
    uint32_t mNumberBuffers = 2;
    AudioBuffer mBuffers[2];
  } two;
  two.mBuffers[0] = {1, 8, other};
  two.mBuffers[1] = {1, 8, other + 2};
  AudioBufferList one, none;
  one.mNumberBuffers = 1;
  one.mBuffers[0] = {7, 8, other};
  none.mNumberBuffers = 0;
  OSStatus twoErr = -1, oneErr = -1, noneErr = -1;
  during = [&] {
    twoErr = track->fxUnitRender(nullptr, nullptr, 0, 64, reinterpret_cast<AudioBufferList*>(&two));
    oneErr = track->fxUnitRender(nullptr, nullptr, 0, 64, &one);
    noneErr = track->fxUnitRender(nullptr, nullptr, 0, 64, &none);
  };
  ASSERT_EQ(callback(x), 0);
  EXPECT_EQ(twoErr, 0);
  EXPECT_EQ(two.mBuffers[0].mData, other);
  EXPECT_EQ(two.mBuffers[1].mData, other + 2);
  EXPECT_EQ(two.mBuffers[0].mDataByteSize, 8u);
  EXPECT_EQ(oneErr, 0);
  EXPECT_EQ(one.mBuffers[0].mData, x.data());
  EXPECT_EQ(one.mBuffers[0].mDataByteSize, uint32_t(x.size() * 4));
  EXPECT_EQ(one.mBuffers[0].mNumberChannels, 7u); // channel counts are not touched
  EXPECT_EQ(noneErr, 0);

  // After the pass the captured buffers are gone: a late pull gets nothing.
  during = nullptr;
  one.mBuffers[0] = {7, 8, other};
  EXPECT_EQ(track->fxUnitRender(nullptr, nullptr, 0, 64, &one), 0);
  EXPECT_EQ(one.mBuffers[0].mData, other);
  EXPECT_EQ(one.mBuffers[0].mDataByteSize, 8u);
  track.reset();
  unregisterAudioComponent(c);
}

TEST_F(EffectsChain, ARenderFailureIsReturnedAndTheChainTriedAgainNextTime)
{
  AudioUnit add = insert(AffineComponents::kAddOne);
  ASSERT_TRUE(add);
  auto x = ramp(2 * 64);
  ASSERT_EQ(callback(x), 0);
  // The fault hits one render only, since the callback after it succeeds.
  kvfault::arm("AudioUnitRender", kAudioUnitErr_CannotDoInCurrentContext);
  EXPECT_EQ(callback(x), kAudioUnitErr_CannotDoInCurrentContext);
  // A failed render does not cost the unit its place, unlike a refused format.
  EXPECT_EQ(chain(), std::vector<AudioUnit>{add});
  x = ramp(2 * 64);
  const auto in = x;
  ASSERT_EQ(callback(x), 0);
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(x[i], in[i] + 1) << i;
}

// The failure's log line is written by the main thread's fault check, once per streak: a
// line written in the callback allocated and locked on the audio thread.
TEST_F(EffectsChain, ARenderFailureIsLoggedOnceByTheMainThread)
{
  ASSERT_TRUE(insert(AffineComponents::kAddOne));
  auto x = ramp(2 * 64);
  ASSERT_EQ(callback(x), 0);
  const std::string line = "### Err " + std::to_string(kAudioUnitErr_CannotDoInCurrentContext);
  kvfault::arm("AudioUnitRender", kAudioUnitErr_CannotDoInCurrentContext, 0, 0, 3);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(callback(x), kAudioUnitErr_CannotDoInCurrentContext);
  const std::string inCallback = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kvtest::countLines(inCallback, line), 0) << inCallback;
  testing::internal::CaptureStderr();
  track->checkFXFaults();
  track->checkFXFaults();
  const std::string checked = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kvtest::countLines(checked,
                               "sgAudioCallbackRender:timestamp:numPackets:buffer:packetDescs:] " +
                                   line),
            1)
      << checked;
  // A render that succeeds ends the streak; the next failure is told again.
  ASSERT_EQ(callback(x), 0);
  kvfault::arm("AudioUnitRender", kAudioUnitErr_CannotDoInCurrentContext);
  EXPECT_EQ(callback(x), kAudioUnitErr_CannotDoInCurrentContext);
  testing::internal::CaptureStderr();
  track->checkFXFaults();
  const std::string again = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kvtest::countLines(again, line), 1) << again;
}

TEST_F(EffectsChain, AParameterMovedIsHeardInTheNextBuffer)
{
  AudioUnit g = insert(fourcc("gain"));
  ASSERT_TRUE(g);
  // The gain starts at 0 dB, so the first callback must return exactly 0.5. At -20 dB the factor
  // is 0.1, giving 0.05.
  std::vector<float> x(2 * 256, 0.5f);
  ASSERT_EQ(callback(x), 0);
  EXPECT_EQ(x[0], 0.5f);
  ASSERT_EQ(AudioUnitSetParameter(g, 0, kAudioUnitScope_Global, 0, -20.f, 0), 0);
  std::fill(x.begin(), x.end(), 0.5f);
  ASSERT_EQ(callback(x), 0);
  for (float v : x)
    ASSERT_NEAR(v, 0.05f, 1e-6f);
}

TEST_F(EffectsChain, ANewRecordFormatIsSetAsideAtOnceAndConfiguredInTheCallback)
{
  // Four device channels, so that the map below can pick three of them.
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 4)), 0);
  AudioUnit add = insert(AffineComponents::kAddOne);
  AudioUnit gain = insert(fourcc("gain"));
  auto x = ramp(2 * 64);
  ASSERT_EQ(callback(x), 0);
  // Mapping three channels changes the track's format, which raises the configuration flag again.
  const int32_t map[3] = {0, 1, 2};
  ASSERT_EQ(track->setProperty(AUDR, fourcc("cmap"), sizeof map, map), 0);
  EXPECT_TRUE(track->doInitFXUnits());
  // Set between the format change and the callback, so the value must survive the new
  // configuration.
  ASSERT_EQ(AudioUnitSetParameter(gain, 0, kAudioUnitScope_Global, 0, 6.f, 0), 0);
  auto y = ramp(3 * 100);
  const auto in = y;
  ASSERT_EQ(callback(y, 3), 0);
  EXPECT_EQ(chain(), (std::vector<AudioUnit>{add, gain}));
  const float g = std::pow(10.f, 6.f / 20.f);
  // The gain of about 1.995 is not exact in binary, so this compares within a tolerance.
  for (size_t i = 0; i < y.size(); ++i)
    ASSERT_NEAR(y[i], (in[i] + 1) * g, 1e-4f) << i;
}

TEST_F(EffectsChain, DestroyingTheTrackClosesItsUnitsAndTakesTheCallbackAway)
{
  ASSERT_TRUE(insert(fourcc("gain")));
  ASSERT_TRUE(insert(fourcc("dely")));
  // Taken beforehand so that the channel itself can be asked, without going through the track.
  SGChannel c = track->chanComponent();
  SGAudioCallbackStruct cb;
  ASSERT_EQ(QTGetComponentProperty(c, AUDO, fourcc("_mxc"), sizeof cb, &cb, nullptr), 0);
  EXPECT_TRUE(cb.inputProc);
  // The grabber disposes of the channel with the track; what the channel holds before
  // then is checked through the platform-gone path, which closes the units too.
  track->platformChannelGone();
  ASSERT_EQ(QTGetComponentProperty(c, AUDO, fourcc("_mxc"), sizeof cb, &cb, nullptr), 0);
  EXPECT_FALSE(cb.inputProc);
  EXPECT_EQ(track->fxUnitsCount(), 0u);
}

} // namespace

// ---- units that go wrong while running ----

// A unit whose every `every`-th render takes `spinNs` of the steady clock, or, with
// `hold`, that does not return while *hold is set.
class SlowUnit final : public AudioUnitRecord {
public:
  SlowUnit(OSType sub, int64_t spinNs, int every, std::atomic<bool>* hold,
           std::atomic<int>* entered)
      : AudioUnitRecord(sub, "Slow " + fourccString(sub)), mSpinNs(spinNs), mEvery(every),
        mHold(hold), mEntered(entered)
  {
  }

protected:
  std::unique_ptr<Resources> reserve(const AudioStreamBasicDescription&) override
  {
    return std::make_unique<Resources>();
  }
  void reset(Resources&) override {}
  void process(Resources&, float* x, uint32_t frames) override
  {
    if (mEntered)
      ++*mEntered;
    const int64_t until = steadyNowNs() + (++mRenders % mEvery == 0 ? mSpinNs : 0);
    while (steadyNowNs() < until || (mHold && mHold->load())) {
    }
    for (size_t i = 0; i < size_t(frames) * 2; ++i)
      x[i] = -x[i]; // what it did is seen when it is not turned off
  }

private:
  int64_t mSpinNs;
  int mEvery;
  int mRenders = 0;
  std::atomic<bool>* mHold;
  std::atomic<int>* mEntered;
};

class EffectsChainFaults : public EffectsChain {
protected:
  void TearDown() override
  {
    for (auto c : mRegistered)
      unregisterAudioComponent(c);
    EffectsChain::TearDown();
  }
  AudioUnit insertSlow(OSType sub, int64_t spinNs, int every = 1, std::atomic<bool>* hold = nullptr,
                       std::atomic<int>* entered = nullptr)
  {
    ComponentDescription d{kAudioUnitType_Effect, sub, fourcc("test"), 0, 0};
    mRegistered.push_back(registerAudioComponent(d, "Slow " + fourccString(sub), [=] {
      return std::make_unique<SlowUnit>(sub, spinNs, every, hold, entered);
    }));
    return insert(sub);
  }
  static int alertsContaining(const std::string& s)
  {
    int n = 0;
    for (auto& a : appkit::alertHistory())
      n += a.message.find(s) != std::string::npos;
    return n;
  }
  std::vector<Component> mRegistered;
};

TEST_F(EffectsChainFaults, AUnitGivingNaNOrInfinityIsTurnedOffTheBufferPutBackAndTheUserToldOnce)
{
  struct Case {
    const char* what;
    float add;
  };
  for (const Case c : {Case{"NaN", std::nanf("")}, Case{"infinity", INFINITY},
                       Case{"minus infinity", -INFINITY}}) {
    SCOPED_TRACE(c.what);
    appkit::clearAlertHistory();
    components.remove(fourcc("tBad"));
    components.add(fourcc("tBad"), 1, c.add, false);
    AudioUnit add = insert(AffineComponents::kAddOne);
    AudioUnit bad = insert(fourcc("tBad"));
    AudioUnit dbl = insert(AffineComponents::kDouble);
    ASSERT_TRUE(add && bad && dbl);
    auto x = ramp(2 * 64);
    const auto in = x;
    ASSERT_EQ(callback(x), 0);
    EXPECT_EQ(track->fxFault(1), SGAudio::FXFault::NotFinite);
    EXPECT_EQ(track->fxFault(0), SGAudio::FXFault::None);
    EXPECT_EQ(track->fxFault(2), SGAudio::FXFault::None) << "the unit after it saw no NaN";
    EXPECT_EQ(x, in) << "the spoiled buffer is the captured sound again";
    // From the next buffer on it is passed by.
    ASSERT_EQ(callback(x), 0);
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(x[i], (in[i] + 1) * 2) << i;
    track->checkFXFaults();
    track->checkFXFaults();
    EXPECT_EQ(alertsContaining("\u201cAffine tBad\u201d gave sound that is not a number"), 1);
    ASSERT_EQ(track->fxBypassSentences().size(), 1u);
    // Taken out, the others keep their state; a new unit starts clean.
    ASSERT_TRUE(track->removeAUFXUnit(bad));
    EXPECT_EQ(track->fxFault(1), SGAudio::FXFault::None);
    EXPECT_TRUE(track->fxBypassSentences().empty());
    ASSERT_TRUE(track->removeAUFXUnit(add));
    ASSERT_TRUE(track->removeAUFXUnit(dbl));
  }
}

TEST_F(EffectsChainFaults,
       AUnitOverrunningItsBufferTimeAgainAndAgainIsTurnedOffAndTheFastOnesAreNot)
{
  // 64 frames at 48 kHz are 1.33 ms: the slow unit takes 3 ms each time.
  AudioUnit add = insert(AffineComponents::kAddOne);
  AudioUnit slow = insertSlow(fourcc("tSlo"), 3000000);
  ASSERT_TRUE(add && slow);
  int renders = 0;
  while (track->fxFault(1) == SGAudio::FXFault::None && renders < 200) {
    auto x = ramp(2 * 64);
    ASSERT_EQ(callback(x), 0);
    ++renders;
  }
  EXPECT_EQ(track->fxFault(1), SGAudio::FXFault::Overruns);
  EXPECT_GE(renders, 12) << "an overrun or two is a busy machine, not a fault";
  EXPECT_EQ(track->fxFault(0), SGAudio::FXFault::None);
  auto x = ramp(2 * 64);
  const auto in = x;
  ASSERT_EQ(callback(x), 0);
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(x[i], in[i] + 1) << "the slow unit is passed by";
  track->checkFXFaults();
  EXPECT_EQ(alertsContaining("\u201cSlow tSlo\u201d could not keep up"), 1);

  // A unit late one render in four, and otherwise in time, stays.
  ASSERT_TRUE(track->removeAUFXUnit(slow));
  AudioUnit late = insertSlow(fourcc("tLat"), 3000000, 4);
  ASSERT_TRUE(late);
  for (int i = 0; i < 300; ++i) {
    auto y = ramp(2 * 64);
    ASSERT_EQ(callback(y), 0);
  }
  EXPECT_EQ(track->fxFault(1), SGAudio::FXFault::None);
}

TEST_F(EffectsChainFaults, AUnitThatStopsReturningIsStoppedAndTheAudioThreadGoesOn)
{
  std::atomic<bool> hold{true};
  AudioUnit add = insert(AffineComponents::kAddOne);
  AudioUnit stuck = insertSlow(fourcc("tStk"), 0, 1, &hold);
  ASSERT_TRUE(add && stuck);
  auto x = ramp(2 * 64);
  const auto in = x;
  std::atomic<bool> returned{false};
  OSStatus err = -1;
  // The device's thread: one callback into the chain.
  std::thread audio([&] {
    err = callback(x);
    returned = true;
  });
  // The main thread meanwhile: the timer's check (the telling), as often as it fires.
  const bool out = spinUntil(
      [&] {
        track->checkFXFaults();
        return returned.load();
      },
      int(SGAudio::kFXStuckMs) + 8000);
  hold = false; // lets it go should it still be held
  audio.join();
  ASSERT_TRUE(out) << "the audio thread is still held in the unit";
  EXPECT_EQ(err, 0);
  EXPECT_EQ(track->fxFault(1), SGAudio::FXFault::Stuck);
  EXPECT_EQ(x, in) << "what the stopped unit left is not used";
  track->checkFXFaults();
  EXPECT_EQ(alertsContaining("\u201cSlow tStk\u201d stopped responding"), 1);
  // The chain goes on without it, on any thread.
  x = in;
  ASSERT_EQ(callback(x), 0);
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(x[i], in[i] + 1) << i;
  // Taken out, it is not closed (it was stopped inside its render): the test, which knows
  // it is safe, closes it.
  ASSERT_TRUE(track->removeAUFXUnit(stuck));
  EXPECT_EQ(chain(), std::vector<AudioUnit>{add});
  CloseComponent(stuck);
}

// A track closed while its device's thread is inside one of its units (the window closed
// while an effect renders): the callback is taken away and waited out before the units and
// the track go, never freed under the render (under AddressSanitizer a use after free).
TEST_F(EffectsChainFaults, ATrackClosedWhileItsDeviceThreadIsInsideAUnitWaitsForTheRender)
{
  std::atomic<bool> hold{true};
  std::atomic<int> entered{0};
  ASSERT_TRUE(insertSlow(fourcc("tHld"), 0, 1, &hold, &entered));
  track->setUsage(seqGrabPreview);
  ASSERT_EQ(grabber->preview(), 0);
  ASSERT_TRUE(spinUntil([&] { return entered.load() > 0; }, 5000))
      << "the device's thread never rendered the unit";
  // The held render is stopped by the chain's watch; only then may its unit go.
  track.reset();
  grabber.reset();
  hold = false;
  EXPECT_EQ(entered.load(), 1) << "the unit was rendered again after it was stopped";
}

// A device's thread lives for the whole capture: a second unit that stops returning on
// the same thread, after the first was stopped there, is stopped too (the first stop must
// not leave that thread deaf to the next).
TEST_F(EffectsChainFaults, ASecondUnitThatStopsReturningOnTheSameThreadIsStoppedToo)
{
  std::atomic<bool> hold{true};
  AudioUnit add = insert(AffineComponents::kAddOne);
  ASSERT_TRUE(add);
  // One device thread for both: it runs a callback each time it is asked to.
  std::mutex lock;
  std::condition_variable wake;
  int asked = 0, done = 0;
  bool quit = false;
  auto x = ramp(2 * 64);
  std::thread audio([&] {
    std::unique_lock l(lock);
    for (int served = 0;;) {
      wake.wait(l, [&] { return quit || asked > served; });
      if (quit)
        return;
      l.unlock();
      callback(x);
      l.lock();
      done = ++served;
    }
  });
  auto renderHeld = [&] {
    {
      std::lock_guard l(lock);
      ++asked;
    }
    wake.notify_all();
    const int want = asked;
    return spinUntil(
        [&] {
          track->checkFXFaults();
          std::lock_guard l(lock);
          return done >= want;
        },
        int(SGAudio::kFXStuckMs) + 8000);
  };
  const OSType subtypes[] = {fourcc("tSk1"), fourcc("tSk2")};
  bool allOut = true;
  for (OSType sub : subtypes) {
    SCOPED_TRACE(fourccString(sub));
    AudioUnit stuck = insertSlow(sub, 0, 1, &hold);
    ASSERT_TRUE(stuck);
    const bool out = renderHeld();
    EXPECT_TRUE(out) << "the device thread is still held in the unit";
    allOut = allOut && out;
    if (!out)
      break;
    EXPECT_EQ(track->fxFault(1), SGAudio::FXFault::Stuck);
    ASSERT_TRUE(track->removeAUFXUnit(stuck));
    CloseComponent(stuck);
  }
  hold = false; // lets it go should it still be held
  {
    std::lock_guard l(lock);
    quit = true;
  }
  wake.notify_all();
  audio.join();
  EXPECT_TRUE(allOut);
}

// Two units of one chain held in the same pass: the first is stopped inside the second's
// pull of its input, and the second, which then runs and is held too, is stopped as well.
TEST_F(EffectsChainFaults, TwoUnitsHeldInOnePassAreBothStopped)
{
  std::atomic<bool> hold{true};
  AudioUnit add = insert(AffineComponents::kAddOne);
  AudioUnit first = insertSlow(fourcc("tHl1"), 0, 1, &hold);
  AudioUnit second = insertSlow(fourcc("tHl2"), 0, 1, &hold);
  ASSERT_TRUE(add && first && second);
  auto x = ramp(2 * 64);
  std::atomic<bool> returned{false};
  std::thread audio([&] {
    callback(x);
    returned = true;
  });
  const bool out = spinUntil(
      [&] {
        track->checkFXFaults();
        return returned.load();
      },
      2 * int(SGAudio::kFXStuckMs) + 10000);
  hold = false; // lets it go should it still be held
  audio.join();
  EXPECT_TRUE(out) << "the audio thread is still held in a unit";
  EXPECT_EQ(track->fxFault(1), SGAudio::FXFault::Stuck);
  EXPECT_EQ(track->fxFault(2), SGAudio::FXFault::Stuck);
  EXPECT_EQ(track->fxFault(0), SGAudio::FXFault::None);
  ASSERT_TRUE(track->removeAUFXUnit(second));
  ASSERT_TRUE(track->removeAUFXUnit(first));
  CloseComponent(second);
  CloseComponent(first);
}
