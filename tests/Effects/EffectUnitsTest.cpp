// The built-in effect units and the component list, each unit run on a known buffer.
#include <cstring>
#include <set>

#include "AudioUnits/BuiltinEffects.h"
#include "Base/Handles.h"
#include "UnitHarness.h"

using namespace kvtest;

namespace {

// Returns the component's name, or a bracketed marker when it cannot be read, so a caller's
// comparison shows what went wrong. The name comes back as a length byte followed by that many
// characters: 4, 'G', 'a', 'i', 'n' gives "Gain".
std::string componentName(Component c)
{
  // The handle starts at zero bytes, so whatever is read from it afterwards was put there by the
  // call.
  HandleOwner name(NewHandle(0));
  ComponentDescription d;
  if (GetComponentInfo(c, &d, name.get(), nullptr, nullptr) != 0)
    return "(unreadable)";
  auto b = HandleBytes(name.get());
  // The empty test has to come first, because b[0] does not exist in an empty handle. The length
  // byte must then account for the whole handle: "Gain" is 4 + 1 = 5 bytes.
  if (b.empty() || b.size() != size_t(b[0]) + 1)
    return "(malformed)";
  return std::string(b.begin() + 1, b.end());
}

TEST(EffectComponents, BuiltInEffectsComeFirstInTheirOrderWithNamesAndStableSubtypes)
{
  const ComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
  const std::vector<std::pair<OSType, std::string>> expect = {
      {fourcc("gain"), "Gain"},
      {fourcc("hpas"), "High-pass filter"},
      {fourcc("lpas"), "Low-pass filter"},
      {fourcc("pmeq"), "Parametric EQ band"},
      {fourcc("dely"), "Delay"},
      {fourcc("comp"), "Compressor"},
      {fourcc("gate"), "Noise gate"},
      {fourcc("lmtr"), "Limiter"},
  };
  Component c = nullptr;
  for (auto& [sub, name] : expect) {
    c = FindNextComponent(c, &any);
    ASSERT_TRUE(c);
    ComponentDescription d;
    ASSERT_EQ(GetComponentInfo(c, &d, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(d.componentType, kAudioUnitType_Effect);
    EXPECT_EQ(fourccString(d.componentSubType), fourccString(sub));
    EXPECT_EQ(d.componentManufacturer, kKestrovaManufacturer);
    EXPECT_EQ(componentName(c), name);
  }
  // Every component found is an effect with a readable name; a walk ends.
  std::set<Component> seen;
  for (Component k = nullptr; (k = FindNextComponent(k, &any));) {
    ASSERT_TRUE(seen.insert(k).second) << "the walk came back to a component";
    EXPECT_NE(componentName(k), "(malformed)");
  }
}

TEST(EffectComponents, DescriptionsMatchOnTheirNonZeroFields)
{
  struct Case {
    ComponentDescription want;
    const char* name; // of the first match, or null for none
  };
  const Case cases[] = {
      {{kAudioUnitType_Effect, fourcc("lpas"), 0, 0, 0}, "Low-pass filter"},
      {{kAudioUnitType_Effect, fourcc("lpas"), kKestrovaManufacturer, 0, 0}, "Low-pass filter"},
      {{kAudioUnitType_Effect, fourcc("lpas"), fourcc("nobd"), 0, 0}, nullptr},
      {{fourcc("aumu"), 0, 0, 0, 0}, nullptr},
      {{kAudioUnitType_Effect, fourcc("none"), 0, 0, 0}, nullptr},
      {{0, fourcc("dely"), 0, 0, 0}, "Delay"},
      {{kAudioUnitType_Effect, fourcc("gain"), 0, 1, 1}, nullptr}, // flags under the mask
  };
  for (auto& c : cases) {
    Component got = FindNextComponent(nullptr, &c.want);
    if (!c.name) {
      EXPECT_FALSE(got) << fourccString(c.want.componentSubType);
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(componentName(got), c.name);
    }
  }
  EXPECT_NE(GetComponentInfo(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  AudioUnit u = reinterpret_cast<AudioUnit>(1);
  EXPECT_NE(OpenComponent(nullptr, &u), 0);
  EXPECT_EQ(u, nullptr);
}

TEST(EffectComponents, EveryBuiltInParameterHasANameAndASoundRangeAndDefault)
{
  for (auto& b : builtinEffects()) {
    UnitUnderTest t(b.subType, 1);
    ASSERT_TRUE(t.unit());
    uint32_t size = 0;
    ASSERT_EQ(AudioUnitGetPropertyInfo(t.unit(), kAudioUnitProperty_ParameterList,
                                       kAudioUnitScope_Global, 0, &size, nullptr),
              0);
    std::vector<uint32_t> ids(size / 4);
    ASSERT_EQ(AudioUnitGetProperty(t.unit(), kAudioUnitProperty_ParameterList,
                                   kAudioUnitScope_Global, 0, ids.data(), &size),
              0);
    ASSERT_FALSE(ids.empty()) << b.name;
    for (uint32_t id : ids) {
      AudioUnitParameterInfo info;
      uint32_t n = sizeof info;
      ASSERT_EQ(AudioUnitGetProperty(t.unit(), kAudioUnitProperty_ParameterInfo,
                                     kAudioUnitScope_Global, id, &info, &n),
                0);
      EXPECT_GT(std::strlen(info.name), 0u);
      EXPECT_LT(info.minValue, info.maxValue) << b.name << " " << info.name;
      EXPECT_GE(info.defaultValue, info.minValue);
      EXPECT_LE(info.defaultValue, info.maxValue);
      float v = -1;
      ASSERT_EQ(AudioUnitGetParameter(t.unit(), id, kAudioUnitScope_Global, 0, &v), 0);
      EXPECT_EQ(v, info.defaultValue);
    }
    AudioUnitParameterInfo info;
    uint32_t n = sizeof info;
    EXPECT_NE(AudioUnitGetProperty(t.unit(), kAudioUnitProperty_ParameterInfo,
                                   kAudioUnitScope_Global, uint32_t(ids.size()), &info, &n),
              0);
  }
}

TEST(EffectComponents, ParametersAreClampedToTheirRangeAndRefuseNonNumbers)
{
  UnitUnderTest t(kBuiltinGain, 1);
  ASSERT_TRUE(t.unit());
  float v = 0;
  // An out-of-range value is not an error: the call succeeds and the gain stops at its upper limit
  // of 24.
  EXPECT_EQ(AudioUnitSetParameter(t.unit(), 0, kAudioUnitScope_Global, 0, 1000.f, 0), 0);
  AudioUnitGetParameter(t.unit(), 0, kAudioUnitScope_Global, 0, &v);
  EXPECT_EQ(v, 24.f);
  EXPECT_NE(AudioUnitSetParameter(t.unit(), 0, kAudioUnitScope_Global, 0, NAN, 0), 0);
  EXPECT_NE(AudioUnitSetParameter(t.unit(), 0, kAudioUnitScope_Global, 0, INFINITY, 0), 0);
  // The refused NaN and infinity must leave the earlier value in place, so 24 is read back again.
  AudioUnitGetParameter(t.unit(), 0, kAudioUnitScope_Global, 0, &v);
  EXPECT_EQ(v, 24.f);
  EXPECT_NE(AudioUnitSetParameter(t.unit(), 7, kAudioUnitScope_Global, 0, 0.f, 0), 0);
}

TEST(EffectUnits, GainScalesEverySampleAndAChangeIsHeardFromTheNextBuffer)
{
  UnitUnderTest t(kBuiltinGain, 2);
  ASSERT_TRUE(t.unit());
  t.set(0, -6);
  // One sine per channel, at different frequencies, so samples swapped between channels would
  // show.
  const auto in = sines({250, 500}, 1024, 0.5);
  auto x = in;
  ASSERT_EQ(t.run(x), 0);
  // Decibels to amplitude: 10^(-6/20) is about 0.501.
  const float g = std::pow(10.f, -6.f / 20.f);
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_NEAR(x[i], in[i] * g, 1e-6f) << i;
  // The same unit runs on without a reset, and the new gain must hold from sample 0, so a gradual
  // fade between gains would fail. +6 dB is the reciprocal of -6 dB, hence the division by g
  // below.
  t.set(0, 6);
  x = in;
  ASSERT_EQ(t.run(x), 0);
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_NEAR(x[i], in[i] / g, 1e-6f) << i;
}

TEST(EffectUnits, DelayRepeatsAnImpulseAtItsTimeFadingByItsFeedback)
{
  UnitUnderTest t(kBuiltinDelay, 2);
  ASSERT_TRUE(t.unit());
  t.set(0, 10); // 480 frames
  t.set(1, 50);
  t.set(2, 50);
  std::vector<float> x(2 * 2000, 0.f);
  x[0] = 1.f;                  // channel 0 only
  ASSERT_EQ(t.run(x, 300), 0); // slices that do not divide the delay
  for (size_t f = 0; f < 2000; ++f) {
    // The dry half at once, then echoes every 480 frames, each half the one before.
    float want = 0;
    if (f == 0)
      want = 0.5f;
    else if (f % 480 == 0)
      want = std::pow(0.5f, float(f / 480));
    ASSERT_NEAR(x[f * 2], want, 1e-6f) << f;
    ASSERT_EQ(x[f * 2 + 1], 0.f) << f;
  }
}

TEST(EffectUnits, FiltersPassTheirBandAndStopTheOther)
{
  struct Case {
    OSType sub;
    std::vector<std::pair<AudioUnitParameterID, float>> params;
    double pass, stop;       // Hz
    double minPass, maxStop; // amplitude ratios
  };
  const Case cases[] = {
      {kBuiltinLowPass, {{0, 1000}}, 250, 8000, 0.97, 0.02},
      {kBuiltinHighPass, {{0, 1000}}, 8000, 250, 0.97, 0.07},
  };
  for (auto& c : cases) {
    UnitUnderTest t(c.sub, 2);
    ASSERT_TRUE(t.unit());
    for (auto& [id, v] : c.params)
      t.set(id, v);
    auto x = sines({c.pass, c.stop}, 48000, 0.5);
    ASSERT_EQ(t.run(x), 0);
    EXPECT_GT(amplitude(x, 2, 0, c.pass, 24000, 24000) / 0.5, c.minPass) << fourccString(c.sub);
    EXPECT_LT(amplitude(x, 2, 1, c.stop, 24000, 24000) / 0.5, c.maxStop) << fourccString(c.sub);
  }
}

TEST(EffectUnits, ParametricBandRaisesItsCentreAndLeavesFarFrequencies)
{
  UnitUnderTest t(kBuiltinParametricEQ, 2);
  ASSERT_TRUE(t.unit());
  // Centre 1000 Hz, boost 12 dB, and 1 for the width of the band.
  t.set(0, 1000);
  t.set(1, 12);
  t.set(2, 1);
  auto x = sines({1000, 60}, 48000, 0.1);
  ASSERT_EQ(t.run(x), 0);
  // 12 dB is a ratio of 10^0.6, about 3.98, so the input of 0.1 comes out near 0.4. The 60 Hz
  // tone, about four octaves below the centre, must stay within 5 percent of its level.
  EXPECT_NEAR(amplitude(x, 2, 0, 1000, 24000, 24000) / 0.1, std::pow(10, 12 / 20.0), 0.08);
  EXPECT_NEAR(amplitude(x, 2, 1, 60, 24000, 24000) / 0.1, 1.0, 0.05);
}

TEST(EffectUnits, DynamicsLeaveQuietSoundAloneAndActOnLoudSound)
{
  // Compressor: -20 dB threshold, 4:1. A -26 dB sine passes untouched; a 0 dB sine comes
  // out 15 dB down (20 dB over, a quarter of it kept).
  {
    UnitUnderTest t(kBuiltinCompressor, 1);
    ASSERT_TRUE(t.unit());
    t.set(2, 0.1f); // the envelope follows the peaks and holds them
    t.set(3, 2000);
    auto quiet = sines({440}, 4800, 0.05);
    auto x = quiet;
    ASSERT_EQ(t.run(x), 0);
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(x[i], quiet[i]) << i;
    x = sines({440}, 48000, 1.0);
    ASSERT_EQ(t.run(x), 0);
    EXPECT_NEAR(amplitude(x, 1, 0, 440, 24000, 24000), std::pow(10, -15 / 20.0), 0.03);
  }
  // Limiter at -6 dB: no sample of a full-scale sine passes the ceiling; a quiet one is
  // untouched.
  {
    UnitUnderTest t(kBuiltinLimiter, 2);
    ASSERT_TRUE(t.unit());
    t.set(0, -6);
    const float ceiling = std::pow(10.f, -6.f / 20.f);
    auto x = sines({440, 1000}, 9600, 1.0);
    ASSERT_EQ(t.run(x), 0);
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_LE(std::fabs(x[i]), ceiling * 1.0001f) << i;
    EXPECT_GT(*std::max_element(x.begin(), x.end()), ceiling * 0.99f);
    t.set(1, 1); // release 1 ms: the envelope falls below the ceiling at once
    auto quiet = sines({440, 1000}, 4800, 0.1);
    std::vector<float> settle(2 * 4800, 0.f);
    ASSERT_EQ(t.run(settle), 0);
    x = quiet;
    ASSERT_EQ(t.run(x), 0);
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(x[i], quiet[i]) << i;
  }
  // Gate at -40 dB: a -60 dB hiss dies away; a -6 dB tone passes.
  {
    UnitUnderTest t(kBuiltinNoiseGate, 1);
    ASSERT_TRUE(t.unit());
    t.set(0, -40);
    auto x = sines({440}, 48000, 0.001);
    ASSERT_EQ(t.run(x), 0);
    for (size_t i = 24000; i < x.size(); ++i)
      ASSERT_LT(std::fabs(x[i]), 1e-6f) << i;
    x = sines({440}, 48000, 0.5);
    ASSERT_EQ(t.run(x), 0);
    EXPECT_NEAR(amplitude(x, 1, 0, 440, 24000, 24000), 0.5, 0.01);
  }
}

TEST(EffectUnits, FormatsFramesAndStateAreCheckedBeforeAnySampleIsTouched)
{
  Component c = findEffect(kBuiltinGain);
  ASSERT_TRUE(c);
  AudioUnit u = nullptr;
  ASSERT_EQ(OpenComponent(c, &u), 0);
  const auto f2 = floatFormat(2);
  std::vector<float> x(2 * 256, 0.25f);
  AudioBufferList abl;
  abl.mNumberBuffers = 1;
  abl.mBuffers[0] = {2, uint32_t(x.size() * 4), x.data()};
  // Not initialised: refused.
  EXPECT_EQ(AudioUnitRender(u, nullptr, nullptr, 0, 256, &abl), kAudioUnitErr_Uninitialized);
  // Formats the units cannot take.
  auto bad = f2;
  bad.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  EXPECT_NE(AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &bad,
                                 sizeof bad),
            0);
  EXPECT_NE(AudioUnitReserveFormat(u, floatFormat(17)), 0);
  EXPECT_NE(AudioUnitReserveFormat(u, floatFormat(2, NAN)), 0);
  // Initialising for a format nothing was set aside for fails; so do different input and
  // output formats.
  ASSERT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f2,
                                 sizeof f2),
            0);
  ASSERT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f2,
                                 sizeof f2),
            0);
  EXPECT_EQ(AudioUnitInitialize(u), kAudioUnitErr_FormatNotSupported);
  ASSERT_EQ(AudioUnitReserveFormat(u, floatFormat(1)), 0);
  EXPECT_EQ(AudioUnitInitialize(u), kAudioUnitErr_FormatNotSupported);
  ASSERT_EQ(AudioUnitReserveFormat(u, f2), 0);
  const auto f1 = floatFormat(1);
  ASSERT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f1,
                                 sizeof f1),
            0);
  EXPECT_EQ(AudioUnitInitialize(u), kAudioUnitErr_FormatNotSupported);
  ASSERT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f2,
                                 sizeof f2),
            0);
  const uint32_t maxFrames = 128;
  ASSERT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_MaximumFramesPerSlice,
                                 kAudioUnitScope_Global, 0, &maxFrames, 4),
            0);
  ASSERT_EQ(AudioUnitInitialize(u), 0);
  // No render callback: nothing to pull.
  EXPECT_EQ(AudioUnitRender(u, nullptr, nullptr, 0, 128, &abl), kAudioUnitErr_NoConnection);
  const AURenderCallbackStruct cb{&inPlaceInput, nullptr};
  ASSERT_EQ(AudioUnitUninitialize(u), 0);
  ASSERT_EQ(AudioUnitSetProperty(u, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Global, 0,
                                 &cb, sizeof cb),
            0);
  ASSERT_EQ(AudioUnitInitialize(u), 0);
  ASSERT_EQ(AudioUnitSetParameter(u, 0, kAudioUnitScope_Global, 0, -6.f, 0), 0);
  // More frames than the slice allows; a buffer of another channel count; a buffer too
  // short for the frames: refused, the samples untouched.
  EXPECT_EQ(AudioUnitRender(u, nullptr, nullptr, 0, 129, &abl),
            kAudioUnitErr_TooManyFramesToProcess);
  abl.mBuffers[0].mNumberChannels = 1;
  EXPECT_EQ(AudioUnitRender(u, nullptr, nullptr, 0, 128, &abl), kAudioUnitErr_FormatNotSupported);
  abl.mBuffers[0].mNumberChannels = 2;
  abl.mBuffers[0].mDataByteSize = 100 * 8;
  EXPECT_EQ(AudioUnitRender(u, nullptr, nullptr, 0, 128, &abl), kAudioUnitErr_FormatNotSupported);
  for (float v : x)
    ASSERT_EQ(v, 0.25f);
  abl.mBuffers[0].mDataByteSize = uint32_t(x.size() * 4);
  EXPECT_EQ(AudioUnitRender(u, nullptr, nullptr, 0, 128, &abl), 0);
  EXPECT_NEAR(x[0], 0.25f * std::pow(10.f, -0.3f), 1e-6f);
  EXPECT_EQ(x[2 * 128], 0.25f); // past the frames rendered
  // Formats cannot change while initialised.
  EXPECT_NE(AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f1,
                                 sizeof f1),
            0);
  CloseComponent(u);
}

} // namespace
