/*
 * Runs audio tests against a synthetic device whose formats, input and gains are set to known
 * values before each test. A test makes its channel with newChannel, keeps it in chan, and reaches
 * its properties through get and set. Once installProbe has run, Probe::render is called for each
 * buffer on the device's thread, where it can overwrite the audio and measure it. The test thread
 * steers it and reads results through atomics, and waitFrames takes the probe's sample time as its
 * clock, so it needs the probe installed and audio running.
 */
#pragma once
// A grabber component with the audio channel kind on the synthetic test-signal interface,
// and a probe for the channel audio callback ("_mxc").
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <thread>

#include "Devices/AudioDevice.h"
#include "Devices/Synthetic/SyntheticAudio.h"
#include "Movies/Audio/AudioChannel.h"
#include "Movies/ChannelComponent.h"
#include "Base/FaultSwitch.h"
#include "TestSupport.h"

namespace kvtest {

// Real-time probe installed as the channel audio callback. It measures what reaches the
// callback and, when asked, replaces it with a known signal (as an effect would).
struct Probe {
  enum Mode { Observe, WriteSine, WriteImpulse, WriteConstant };
  std::atomic<int> mode{Observe};
  std::atomic<float> amplitude{0.25f};
  std::atomic<double> hz{1000};
  std::atomic<bool> armImpulse{false};
  // Negative until render has written an impulse, so a test can wait for it to reach 0 or more.
  std::atomic<double> impulseSampleTime{-1};
  std::atomic<double> lastSampleTime{0};
  std::atomic<uint32_t> channels{0};
  std::atomic<uint64_t> calls{0}, frames{0};
  std::atomic<std::thread::id> thread{};
  static constexpr int kMax = 16;
  std::atomic<double> sumSquares[kMax];
  std::atomic<uint64_t> crossings[kMax];
  std::atomic<bool> measuring{false};
  // Only render touches this, so it needs no atomic. It carries each channel's last sample into
  // the next buffer, so a zero crossing between two buffers is counted.
  float last[kMax] = {};
  // The first frames seen while measuring, interleaved (preallocated: the probe runs on the
  // audio thread).
  std::vector<float> captured = std::vector<float>(size_t(kMax) * 24000);
  std::atomic<size_t> capturedFrames{0};

  Probe() { reset(); }
  // Amplitude of the `hz` component of captured channel `ch` (Goertzel).
  double toneAmplitude(uint32_t ch, double hz, double rate) const
  {
    const uint32_t chans = channels.load();
    const size_t n = capturedFrames.load();
    const double w = 2.0 * std::numbers::pi * hz / rate;
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
      const double s0 = captured[i * chans + ch] + 2 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
    return n ? 2.0 * std::sqrt(re * re + im * im) / double(n) : 0;
  }
  void reset()
  {
    // Turned off first so that later buffers add nothing to the cleared counters. The captured
    // samples can stay, because render writes from the start again once capturedFrames is 0.
    measuring.store(false);
    for (int k = 0; k < kMax; ++k) {
      sumSquares[k].store(0);
      crossings[k].store(0);
    }
    frames.store(0);
    capturedFrames.store(0);
  }
  double rms(int k) const
  {
    const double f = double(frames.load());
    return f > 0 ? std::sqrt(sumSquares[k].load() / f) : 0;
  }
  double frequency(int k, double rate) const
  {
    // A sine crosses zero twice a cycle: 1000 crossings in 24000 frames at 48000 Hz are 1000 / 2 /
    // 0.5 s = 1000 Hz.
    const double secs = double(frames.load()) / rate;
    return secs > 0 ? double(crossings[k].load()) / 2.0 / secs : 0;
  }

  // real-time
  static OSStatus render(SGChannelImpl*, void* refCon, uint32_t*, const AudioTimeStamp* ts,
                         uint32_t* packets, AudioBufferList* data, const void*)
  {
    auto* p = static_cast<Probe*>(refCon);
    const uint32_t ch = data->mBuffers[0].mNumberChannels;
    const uint32_t n = *packets;
    auto* s = static_cast<float*>(data->mBuffers[0].mData);
    p->channels.store(ch);
    p->thread.store(std::this_thread::get_id());
    p->calls.fetch_add(1);
    // The time at which this buffer ends, which is what waitFrames compares against.
    p->lastSampleTime.store(ts->mSampleTime + n);
    const int mode = p->mode.load();
    if (mode == WriteSine) {
      // The 48000 is fixed, so hz holds only at that device rate. The phase comes from the sample
      // time, which keeps the wave unbroken from one buffer to the next.
      const double w = 2 * std::numbers::pi * p->hz.load() / 48000.0;
      const float a = p->amplitude.load();
      for (uint32_t f = 0; f < n; ++f)
        for (uint32_t k = 0; k < ch; ++k)
          s[f * ch + k] = a * float(std::sin(w * (ts->mSampleTime + f)));
    } else if (mode == WriteConstant) {
      for (uint32_t i = 0; i < n * ch; ++i)
        s[i] = p->amplitude.load();
    } else if (mode == WriteImpulse) {
      for (uint32_t i = 0; i < n * ch; ++i)
        s[i] = 0.f;
      // The exchange takes the request as it reads it, so arming once gives a single impulse, in
      // the first frame of one buffer.
      if (p->armImpulse.exchange(false)) {
        for (uint32_t k = 0; k < ch; ++k)
          s[k] = p->amplitude.load();
        p->impulseSampleTime.store(ts->mSampleTime);
      }
    }
    if (p->measuring.load()) {
      for (uint32_t k = 0; k < ch && k < uint32_t(kMax); ++k) {
        double sq = 0;
        uint64_t c = 0;
        float prev = p->last[k];
        for (uint32_t f = 0; f < n; ++f) {
          const float v = s[f * ch + k];
          sq += double(v) * v;
          // Zero counts as positive, so silence gives no crossings.
          if ((prev < 0) != (v < 0))
            ++c;
          prev = v;
        }
        p->last[k] = prev;
        p->sumSquares[k].store(p->sumSquares[k].load() + sq);
        p->crossings[k].fetch_add(c);
      }
      const size_t have = p->capturedFrames.load();
      const size_t room = p->captured.size() / (ch ? ch : 1);
      // Capture stops when the buffer is full, while the sums and frames go on. With two channels
      // that is 384000 / 2 = 192000 frames, or 4 s at 48000 Hz.
      const size_t take = std::min<size_t>(n, room > have ? room - have : 0);
      std::copy(s, s + take * ch, p->captured.begin() + std::ptrdiff_t(have * ch));
      // Stored after the copy, so the count never covers samples not yet written.
      p->capturedFrames.store(have + take);
      p->frames.fetch_add(n);
    }
    return 0;
  }
};

class AudioFixture : public testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(EnterMovies(), 0);
    ASSERT_EQ(OpenADefaultComponent(fourcc("barg"), 0, &sg), 0);
    ASSERT_EQ(SGInitialize(sg), 0);
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
    dev = std::dynamic_pointer_cast<kvdev::SyntheticAudioDevice>(
        kvdev::AudioDeviceRegistry::instance().open("synthetic:0"));
    ASSERT_TRUE(dev);
    // The registry is shared by the whole program, so the device may still hold what an earlier
    // test set.
    dev->setRecordFormat(canonicalFloatFormat(48000, 2));
    dev->setPreviewFormat(canonicalFloatFormat(48000, 2));
    dev->selectInput(kvdev::kSyntheticInputTones);
    // Element 0 is the master gain and 1 to 16 are the channels, hence the inclusive end.
    for (uint32_t i = 0; i <= 16; ++i) {
      dev->setHardwareGain(kvdev::AudioSide::Record, i, 1.f);
      dev->setHardwareGain(kvdev::AudioSide::Preview, i, 1.f);
    }
    dev->resetOutputCounters();
  }
  void TearDown() override
  {
    // A fault still armed by a test must not strike the calls below.
    kvfault::clear();
    if (chan) {
      SGStop(chan);
      // The channel may hold a pointer to probe as its callback data, so it goes before the
      // fixture's members are destroyed.
      SGDisposeChannel(sg, chan);
    }
    CloseComponent(sg);
    setAudioChannelDefaultDevices("", "");
  }

  SGChannel newChannel()
  {
    SGChannel c = nullptr;
    EXPECT_EQ(SGNewChannel(sg, SGAudioMediaType, &c), 0);
    return c;
  }

  template <class T>
  OSStatus get(OSType cls, OSType id, T& value, SGChannel c = nullptr)
  {
    return QTGetComponentProperty(c ? c : chan, cls, id, sizeof(T), &value, nullptr);
  }
  // The size sent is that of T, so the argument's type must be the property's own: 0.5f sends 4
  // bytes, 0.5 would send 8.
  template <class T>
  OSStatus set(OSType cls, OSType id, const T& value, SGChannel c = nullptr)
  {
    return QTSetComponentProperty(c ? c : chan, cls, id, sizeof(T), &value);
  }
  std::vector<float> floats(OSType cls, OSType id)
  {
    // The size is asked for first because it follows the channel count: two channels give 8 bytes,
    // so two floats.
    ByteCount size = 0;
    EXPECT_EQ(QTGetComponentPropertyInfo(chan, cls, id, nullptr, &size, nullptr), 0);
    std::vector<float> v(size / 4);
    EXPECT_EQ(QTGetComponentProperty(chan, cls, id, size, v.data(), nullptr), 0);
    return v;
  }
  void setMap(const std::vector<int32_t>& map)
  {
    ASSERT_EQ(QTSetComponentProperty(chan, AUDR, fourcc("cmap"), ByteCount(4 * map.size()),
                                     map.data()),
              0);
  }
  void installProbe()
  {
    SGAudioCallbackStruct cb{&Probe::render, &probe};
    ASSERT_EQ(set(AUDO, fourcc("_mxc"), cb), 0);
  }
  void meterOn(bool on = true)
  {
    const uint8_t v = on ? 1 : 0;
    ASSERT_EQ(set(AUDR, fourcc("lmet"), v), 0);
  }
  // Waits (on the device clock, through the probe) until `frames` more frames have passed.
  bool waitFrames(uint64_t frames, int timeoutMs = 5000)
  {
    // The time moves a whole buffer at a time, so the wait can overrun by part of one.
    const double start = probe.lastSampleTime.load();
    return spinUntil([&] { return probe.lastSampleTime.load() >= start + double(frames); },
                     timeoutMs);
  }

  SeqGrabComponent sg = nullptr;
  SGChannel chan = nullptr;
  std::shared_ptr<kvdev::SyntheticAudioDevice> dev;
  Probe probe;
};

inline double db(double amplitude) { return 20 * std::log10(amplitude); }

} // namespace kvtest
