#pragma once
// Running one effect unit on a known buffer, outside any channel, and test units whose
// effect on each sample is known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "AudioUnits/AudioComponents.h"
#include "AudioUnits/AudioUnit.h"

namespace kvtest {

inline AudioStreamBasicDescription floatFormat(uint32_t channels, double rate = 48000)
{
  return canonicalFloatFormat(rate, channels);
}

// real-time: the unit's input is already in the buffer it renders into.
inline OSStatus inPlaceInput(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t,
                             uint32_t, AudioBufferList*)
{
  return 0;
}

inline Component findEffect(OSType subType, OSType manufacturer = 0)
{
  ComponentDescription d{kAudioUnitType_Effect, subType, manufacturer, 0, 0};
  return FindNextComponent(nullptr, &d);
}

// An open unit, configured and initialised for a format; closed at the end.
class UnitUnderTest {
public:
  UnitUnderTest(OSType subType, uint32_t channels, double rate = 48000, uint32_t maxFrames = 4096)
      : mChannels(channels)
  {
    Component c = findEffect(subType);
    EXPECT_TRUE(c) << fourccString(subType);
    if (!c || OpenComponent(c, &mUnit) != 0)
      return;
    const auto f = floatFormat(channels, rate);
    const AURenderCallbackStruct cb{&inPlaceInput, nullptr};
    EXPECT_EQ(AudioUnitReserveFormat(mUnit, f), 0);
    EXPECT_EQ(AudioUnitSetProperty(mUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &f, sizeof f),
              0);
    EXPECT_EQ(AudioUnitSetProperty(mUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output,
                                   0, &f, sizeof f),
              0);
    EXPECT_EQ(AudioUnitSetProperty(mUnit, kAudioUnitProperty_MaximumFramesPerSlice,
                                   kAudioUnitScope_Global, 0, &maxFrames, 4),
              0);
    EXPECT_EQ(AudioUnitSetProperty(mUnit, kAudioUnitProperty_SetRenderCallback,
                                   kAudioUnitScope_Global, 0, &cb, sizeof cb),
              0);
    EXPECT_EQ(AudioUnitInitialize(mUnit), 0);
  }
  ~UnitUnderTest() { CloseComponent(mUnit); }
  UnitUnderTest(const UnitUnderTest&) = delete;
  UnitUnderTest& operator=(const UnitUnderTest&) = delete;

  AudioUnit unit() const { return mUnit; }
  void set(AudioUnitParameterID id, float v)
  {
    ASSERT_EQ(AudioUnitSetParameter(mUnit, id, kAudioUnitScope_Global, 0, v, 0), 0);
  }
  // Renders the interleaved buffer in place, `slice` frames at a time.
  OSStatus run(std::vector<float>& x, uint32_t slice = 512)
  {
    const uint32_t frames = uint32_t(x.size() / mChannels);
    for (uint32_t at = 0; at < frames; at += slice) {
      const uint32_t n = std::min(slice, frames - at);
      AudioBufferList abl;
      abl.mNumberBuffers = 1;
      abl.mBuffers[0] = {mChannels, n * mChannels * 4, x.data() + size_t(at) * mChannels};
      AudioUnitRenderActionFlags flags = 0;
      AudioTimeStamp ts;
      ts.mSampleTime = at;
      if (OSStatus err = AudioUnitRender(mUnit, &flags, &ts, 0, n, &abl))
        return err;
    }
    return 0;
  }

private:
  uint32_t mChannels;
  AudioUnit mUnit = nullptr;
};

// Interleaved sines: channel k at hz[k], amplitude a.
inline std::vector<float> sines(const std::vector<double>& hz, size_t frames, double a,
                                double rate = 48000)
{
  std::vector<float> x(frames * hz.size());
  for (size_t f = 0; f < frames; ++f)
    for (size_t k = 0; k < hz.size(); ++k)
      x[f * hz.size() + k] = float(a * std::sin(2 * std::numbers::pi * hz[k] * double(f) / rate));
  return x;
}

// Amplitude of the `hz` component of channel `ch` over frames [from, from + n) (Goertzel).
inline double amplitude(const std::vector<float>& x, uint32_t channels, uint32_t ch, double hz,
                        size_t from, size_t n, double rate = 48000)
{
  const double w = 2 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < from + n; ++i) {
    const double s0 = x[i * channels + ch] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
  return 2 * std::sqrt(re * re + im * im) / double(n);
}

// A unit that maps every sample to sample * mul + add, counts how often it was configured
// (initialised), and can refuse every format.
class AffineUnit final : public AudioUnitRecord {
public:
  AffineUnit(OSType subType, float mul, float add, bool refuse)
      : AudioUnitRecord(subType, "Affine " + fourccString(subType)), mMul(mul), mAdd(add),
        mRefuse(refuse)
  {
  }
  int configurations = 0;

protected:
  std::unique_ptr<Resources> reserve(const AudioStreamBasicDescription&) override
  {
    return mRefuse ? nullptr : std::make_unique<Resources>();
  }
  void reset(Resources&) override { ++configurations; }
  void process(Resources&, float* x, uint32_t frames) override
  {
    const size_t n = size_t(frames) * format().mChannelsPerFrame;
    for (size_t i = 0; i < n; ++i)
      x[i] = x[i] * mMul + mAdd;
  }

private:
  float mMul, mAdd;
  bool mRefuse;
};

// Registers the affine test components for the life of the object.
class AffineComponents {
public:
  static constexpr OSType kAddOne = fourcc("tAd1");
  static constexpr OSType kAddTen = fourcc("tAdA");
  static constexpr OSType kDouble = fourcc("tDbl");
  static constexpr OSType kRefuse = fourcc("tRef");
  AffineComponents()
  {
    add(kAddOne, 1, 1, false);
    add(kAddTen, 1, 10, false);
    add(kDouble, 2, 0, false);
    add(kRefuse, 1, 0, true);
  }
  ~AffineComponents()
  {
    for (auto c : mComponents)
      unregisterAudioComponent(c);
  }
  Component add(OSType sub, float mul, float plus, bool refuse)
  {
    ComponentDescription d{kAudioUnitType_Effect, sub, fourcc("test"), 0, 0};
    Component c = registerAudioComponent(d, "Affine " + fourccString(sub), [=] {
      return std::make_unique<AffineUnit>(sub, mul, plus, refuse);
    });
    mComponents.push_back(c);
    return c;
  }
  void remove(OSType sub)
  {
    for (auto it = mComponents.begin(); it != mComponents.end(); ++it) {
      ComponentDescription d;
      if (GetComponentInfo(*it, &d, nullptr, nullptr, nullptr) == 0 && d.componentSubType == sub) {
        unregisterAudioComponent(*it);
        mComponents.erase(it);
        return;
      }
    }
  }

private:
  std::vector<Component> mComponents;
};

} // namespace kvtest
