// A sound track's encoder places each buffer where its stamp says: stamps before run time
// 0, late stamps, jumps, jitter and stamps that go back, fed straight to the encoder and
// read back from its packets (16-bit linear PCM, so every output sample can be seen).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "Codecs/AudioEncoder.h"
#include "ToneFrequency.h"

using namespace kvcodec;

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kFrames = 1024;
constexpr float kLevel = 0.5f; // a steady level: where sound begins and ends is plain

struct Encoded {
  std::vector<int16_t> samples;
  int64_t endNs = 0;
  OSStatus status = 0;
};

// A mono 16-bit linear PCM encoder at kRate.
std::unique_ptr<AudioEncoder> monoPcmEncoder(OSStatus* st)
{
  AudioTrackFormat f;
  f.sampleRate = kRate;
  f.channels = 1;
  f.output.mSampleRate = kRate;
  f.output.mFormatID = kAudioFormatLinearPCM;
  f.output.mFormatFlags = kAudioFormatFlagIsPacked | kAudioFormatFlagIsSignedInteger;
  f.output.mBitsPerChannel = 16;
  f.output.mFramesPerPacket = 1;
  f.output.mChannelsPerFrame = 1;
  return AudioEncoder::create(f, st);
}

// Feeds `stamps.size()` buffers of kFrames at kLevel, buffer i stamped stamps[i] (run ns).
Encoded encode(const std::vector<int64_t>& stamps)
{
  OSStatus st = 0;
  auto enc = monoPcmEncoder(&st);
  Encoded out;
  if (!enc) {
    out.status = st ? st : -1;
    return out;
  }
  const PacketSink sink = [&out](AVPacket* p) {
    const size_t n = size_t(p->size) / 2;
    const size_t at = out.samples.size();
    out.samples.resize(at + n);
    std::memcpy(out.samples.data() + at, p->data, n * 2);
    return OSStatus(0);
  };
  const std::vector<float> buffer(kFrames, kLevel);
  for (int64_t t : stamps)
    if ((out.status = enc->push(buffer.data(), kFrames, t, sink)))
      return out;
  out.status = enc->flush(sink);
  out.endNs = enc->endNs();
  return out;
}

int64_t ns(double frames) { return std::llround(frames * 1e9 / kRate); }

// The stamps of `n` buffers captured back to back from `startFrames` on.
std::vector<int64_t> backToBack(size_t n, double startFrames = 0)
{
  std::vector<int64_t> s;
  for (size_t i = 0; i < n; ++i)
    s.push_back(ns(startFrames + double(i * kFrames)));
  return s;
}

bool loud(int16_t v) { return std::abs(int(v)) > int(kLevel * 32767 / 2); }

// The runs of silence in the output: [begin, end) sample indexes.
std::vector<std::pair<size_t, size_t>> silences(const std::vector<int16_t>& x)
{
  std::vector<std::pair<size_t, size_t>> runs;
  size_t i = 0;
  while (i < x.size()) {
    if (loud(x[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < x.size() && !loud(x[j]))
      ++j;
    runs.emplace_back(i, j);
    i = j;
  }
  return runs;
}

constexpr size_t kSlack = 64; // the resampler's filter edges, in samples

struct StampCase {
  const char* what;
  std::vector<int64_t> stamps;
  double soundFrom; // where the sound should begin, in samples
  // the silence expected inside the take (begin, length), if any
  double holeAt = -1, holeLength = 0;
};

TEST(EncoderStamps, EachBufferLandsWhereItsStampSays)
{
  std::vector<int64_t> jump = backToBack(20);
  for (size_t i = 10; i < jump.size(); ++i)
    jump[i] += 500'000'000; // a stall that lost half a second
  std::vector<int64_t> beforeZero = backToBack(20, -240);
  std::vector<int64_t> longBefore = backToBack(20, -5 * double(kFrames) - 100);

  const StampCase cases[] = {
      // A take's first buffer may begin just before run time 0: its early part is dropped
      // and the take starts with sound (this overflowed into a huge size once).
      {"first buffer 5 ms before run time 0", beforeZero, 0},
      {"buffers from before the start", longBefore, 0},
      {"first buffer 30 ms late", backToBack(20, 1440), 1440},
      {"a jump of half a second", jump, 0, 10 * double(kFrames), 24000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Encoded e = encode(c.stamps);
    ASSERT_EQ(e.status, 0);
    const double last = double(c.stamps.back()) * kRate / 1e9 + kFrames;
    EXPECT_NEAR(double(e.samples.size()), last, double(kSlack));
    EXPECT_NEAR(double(e.endNs), double(c.stamps.back() + ns(kFrames)), 1e6);
    const auto runs = silences(e.samples);
    std::vector<std::pair<size_t, size_t>> inner;
    size_t lead = 0;
    for (const auto& r : runs) {
      if (r.first == 0)
        lead = r.second;
      else if (r.second < e.samples.size())
        inner.push_back(r);
    }
    EXPECT_NEAR(double(lead), c.soundFrom, double(kSlack)) << "silence at the start";
    if (c.holeAt < 0) {
      EXPECT_TRUE(inner.empty()) << inner.size() << " holes, the first at " << inner[0].first;
    } else {
      ASSERT_EQ(inner.size(), 1u);
      EXPECT_NEAR(double(inner[0].first), c.holeAt, double(kSlack));
      EXPECT_NEAR(double(inner[0].second - inner[0].first), c.holeLength, double(kSlack));
    }
  }
}

// Stamps that jitter by a millisecond either way (a server's timing read at each burst) or
// that go back by 30 ms once (a device that handed over more than its stamps account for):
// no silence is made up, what overlaps is not written twice, and the track ends within
// the dead band of its stamps.
TEST(EncoderStamps, JitterAStepBackAndCrowdedStampsAddNoSilence)
{
  std::minstd_rand rng(7);
  std::uniform_int_distribution<int64_t> jitter(-1'000'000, 1'000'000);
  std::vector<int64_t> jittered = backToBack(200);
  for (auto& t : jittered)
    t += jitter(rng);
  std::vector<int64_t> back = backToBack(200);
  for (size_t i = 50; i < back.size(); ++i)
    back[i] -= 30'000'000;
  // More audio than its stamps account for, 5 % of it (a loaded server's catch-up): the
  // track still ends where the stamps say, within the 20 ms an overlap must reach.
  std::vector<int64_t> crowded = backToBack(200);
  for (auto& t : crowded)
    t = t * 95 / 100;
  struct Seq {
    const std::vector<int64_t>* stamps;
    double tolerance; // samples
  };
  // The track keeps within the encoder's 5 ms dead band of its stamps (240 samples).
  for (const Seq q : {Seq{&jittered, 240.0}, Seq{&back, 240.0}, Seq{&crowded, 960.0}}) {
    const auto* stamps = q.stamps;
    const Encoded e = encode(*stamps);
    ASSERT_EQ(e.status, 0);
    const double last = double(stamps->back()) * kRate / 1e9 + kFrames;
    EXPECT_NEAR(double(e.samples.size()), last, q.tolerance + double(kSlack));
    for (const auto& r : silences(e.samples))
      EXPECT_TRUE(r.first == 0 ? r.second < kSlack : r.second >= e.samples.size() - kSlack)
          << "silence at " << r.first << " to " << r.second;
  }
}

} // namespace

namespace {

// A 1 kHz tone of `seconds` from a device whose clock runs `skew` off the run clock,
// stamped as a capture clock would: its frames' own time on the run clock, moved by
// `wanderNs` (scheduling: a slow sway of that size and jitter of a tenth of it), every
// stamp after the first `offsetNs` late (a first cycle's latency misjudged). Returns the
// tone per second of the track, its length against the last stamp and in samples.
struct Pitch {
  std::vector<double> perSecond;
  double endSeconds = 0; // the track's end past the last stamp's end
  // the track's length; the frames the device gave, with the silence before the first
  int64_t samples = 0, fed = 0;
  OSStatus status = 0;
};

Pitch encodeTone(double seconds, double skew, double wanderNs, double offsetNs = 0)
{
  OSStatus st = 0;
  auto enc = monoPcmEncoder(&st);
  Pitch out;
  if (!enc) {
    out.status = st ? st : -1;
    return out;
  }
  std::vector<float> track;
  const PacketSink sink = [&track](AVPacket* p) {
    const auto* s = reinterpret_cast<const int16_t*>(p->data);
    for (int i = 0; i < p->size / 2; ++i)
      track.push_back(float(s[i]) / 32768.f);
    return OSStatus(0);
  };
  std::minstd_rand rng(11);
  std::uniform_real_distribution<double> jitter(-wanderNs / 10, wanderNs / 10);
  std::vector<float> buffer(kFrames);
  int64_t lastNs = 0;
  const auto buffers = size_t(seconds * kRate / kFrames);
  for (size_t i = 0; i < buffers; ++i) {
    for (uint32_t k = 0; k < kFrames; ++k)
      buffer[k] = 0.5f * float(std::sin(2 * M_PI * 1000.0 * double(i * kFrames + k) / kRate));
    const double frameTimeNs = double(i * kFrames) * 1e9 / (kRate * (1 + skew));
    const double sway = wanderNs * std::sin(2 * M_PI * frameTimeNs / 37e9);
    lastNs = std::llround(frameTimeNs + sway + jitter(rng) + (i > 0 ? offsetNs : 0));
    if (i == 0)
      out.fed = std::llround(double(lastNs) * kRate / 1e9);
    if ((out.status = enc->push(buffer.data(), kFrames, lastNs, sink)))
      return out;
  }
  if ((out.status = enc->flush(sink)))
    return out;
  const double lastEnd = double(lastNs) / 1e9 + kFrames / (kRate * (1 + skew));
  out.endSeconds = double(track.size()) / kRate - lastEnd;
  out.perSecond = kvtest::toneFrequencyPerSecond(track, kRate);
  out.samples = int64_t(track.size());
  out.fed += int64_t(buffers * kFrames);
  return out;
}

} // namespace

// The sound is written at the device's pace: stamps that scheduling sways by up to 8 ms
// bend no pitch; a clock 150 ppm fast (a real one's error) is followed, inaudibly: the
// correction stays within 200 ppm and never moves by more than 0.01 % in a second, and
// the track keeps within 20 ms of its stamps. A constant offset of the stamps below the
// gap (12 or 18 ms, either way) is kept as it is: not a sample more or less, no pitch bent;
// a drift that starts from one is still followed.
TEST(EncoderStamps, TheSoundKeepsTheDevicesPaceAndFollowsOnlyARealDrift)
{
  struct Case {
    const char* what;
    double skew, wanderNs;
    double worstPitch; // the most the tone may be off in any second
    double worstEnd;   // seconds, the track's end against its stamps
    double offsetNs = 0;
    bool exactLength = false; // the track holds exactly what the device gave
  };
  const Case cases[] = {
      {"swaying stamps, exact clock", 0, 8e6, 2e-6, 0.010},
      {"a clock 150 ppm fast", 150e-6, 2e6, 205e-6, 0.020},
      {"a clock 120 ppm slow", -120e-6, 2e6, 205e-6, 0.020},
      {"stamps 12 ms late, exact clock", 0, 2e6, 2e-6, 0.020, 12e6, true},
      {"stamps 18 ms late, exact clock", 0, 1e6, 2e-6, 0.020, 18e6, true},
      {"stamps 12 ms early, exact clock", 0, 2e6, 2e-6, 0.020, -12e6, true},
      {"stamps 18 ms early, steady", 0, 0, 2e-6, 0.020, -18e6, true},
      {"a clock 150 ppm fast, stamps 12 ms late", 150e-6, 2e6, 205e-6, 0.020, 12e6},
      {"a clock 120 ppm slow, stamps 12 ms early", -120e-6, 2e6, 205e-6, 0.020, -12e6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pitch p = encodeTone(240, c.skew, c.wanderNs, c.offsetNs);
    ASSERT_EQ(p.status, 0);
    ASSERT_GE(p.perSecond.size(), 230u);
    double worst = 0, worstStep = 0;
    for (size_t i = 0; i < p.perSecond.size(); ++i) {
      // The tone as the device made it is 1 kHz at its own pace: written faster or slower
      // than it came, it reads (1 - correction) kHz.
      worst = std::max(worst, std::fabs(p.perSecond[i] / 1000.0 - 1));
      if (i > 0)
        worstStep = std::max(worstStep, std::fabs(p.perSecond[i] - p.perSecond[i - 1]) / 1000.0);
    }
    std::fprintf(stderr, "measured %s: worst pitch %.1f ppm, worst step %.1f ppm/s, end %+.1f ms\n",
                 c.what, worst * 1e6, worstStep * 1e6, p.endSeconds * 1e3);
    EXPECT_LT(worst, c.worstPitch);
    EXPECT_LT(worstStep, 100e-6) << "the pitch glides audibly";
    EXPECT_LT(std::fabs(p.endSeconds), c.worstEnd) << "the track left its stamps";
    if (c.exactLength) {
      EXPECT_EQ(p.samples, p.fed) << "an offset was closed by bending the pitch";
    }
  }
}
