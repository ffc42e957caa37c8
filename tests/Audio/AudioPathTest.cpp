// The real-time audio path on the synthetic interface: meters, channel map, gains, the
// audio callback, preview output and the record queue into the run's movie sink.
#include <mutex>

#include "AudioFixture.h"
#include "Media/MovieSink.h"

using namespace kvtest;

namespace {

constexpr double kRate = 48000;
const float kMinus12 = float(std::pow(10.0, -12.0 / 20.0));

class AudioPath : public AudioFixture {
protected:
  void SetUp() override
  {
    AudioFixture::SetUp();
    chan = newChannel();
    ASSERT_TRUE(chan);
    ASSERT_EQ(SGSetChannelUsage(chan, seqGrabRecord | seqGrabPreview), 0);
  }
  // A buffer being played at the reset still lands in the peak: reset again once one has
  // passed.
  void resetOutputPeak()
  {
    dev->resetOutputCounters();
    ASSERT_TRUE(waitFrames(2048));
    dev->resetOutputCounters();
    ASSERT_TRUE(waitFrames(4096));
  }
  void start()
  {
    installProbe();
    ASSERT_EQ(SGPrepare(chan, true, false), 0);
    ASSERT_EQ(SGStartPreview(chan), 0);
    ASSERT_TRUE(waitFrames(512)) << "no audio reached the callback";
  }
  // Measures what reaches the callback over `seconds` of device time.
  void measure(double seconds)
  {
    probe.measuring.store(false);
    ASSERT_TRUE(waitFrames(1024)); // changes made before this are in force
    probe.reset();
    probe.measuring.store(true);
    ASSERT_TRUE(waitFrames(uint64_t(seconds * kRate)));
    probe.measuring.store(false);
  }
};

TEST_F(AudioPath, ToneOfMinus12dBReadsMinus15AveragePowerAndMinus12Peak)
{
  probe.mode.store(Probe::WriteSine);
  probe.amplitude.store(kMinus12);
  probe.hz.store(1000);
  meterOn();
  start();
  ASSERT_TRUE(waitFrames(uint64_t(0.5 * kRate)));
  const auto power = floats(AUDR, fourcc("aplv"));
  const auto peak = floats(AUDR, fourcc("phlv"));
  ASSERT_EQ(power.size(), 2u);
  ASSERT_EQ(peak.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(power[size_t(k)], -15.05, 0.2); // a sine's RMS is 3 dB under its peak
    EXPECT_NEAR(peak[size_t(k)], -12.0, 0.1);
  }
}

TEST_F(AudioPath, DeviceTonesMeterAtTheirLevel)
{
  meterOn();
  start();
  ASSERT_TRUE(waitFrames(uint64_t(0.4 * kRate)));
  // Each tone is -12 dB peak; the 1 ms click once a second adds at most half a dB to the
  // 300 ms average.
  for (float p : floats(AUDR, fourcc("aplv"))) {
    EXPECT_GT(p, -15.3);
    EXPECT_LT(p, -14.4);
  }
}

TEST_F(AudioPath, PeakIsHeldOneSecondThenFalls20dBIn1point7Seconds)
{
  probe.mode.store(Probe::WriteImpulse);
  probe.amplitude.store(0.5f); // -6.02 dB
  meterOn();
  start();
  ASSERT_TRUE(waitFrames(4096));
  probe.armImpulse.store(true);
  ASSERT_TRUE(spinUntil([&] { return probe.impulseSampleTime.load() >= 0; }));
  const double at = probe.impulseSampleTime.load();
  const double peakDb = db(0.5);
  const double fall = 20.0 / 1.7;
  auto expected = [&](double secs) { return secs <= 1.0 ? peakDb : peakDb - (secs - 1.0) * fall; };
  for (double checkpoint : {0.5, 0.9, 1.5, 2.2, 2.7}) {
    SCOPED_TRACE(checkpoint);
    ASSERT_TRUE(
        spinUntil([&] { return probe.lastSampleTime.load() >= at + checkpoint * kRate; }, 8000));
    const double before = (probe.lastSampleTime.load() - at) / kRate;
    const float value = floats(AUDR, fourcc("phlv"))[0];
    const double after = (probe.lastSampleTime.load() - at) / kRate;
    // The meter may trail the callback by a buffer or two.
    EXPECT_LE(value, expected(before - 3 * 512 / kRate) + 0.05);
    EXPECT_GE(value, expected(after) - 0.05);
  }
  // 2.7 s after the peak it has fallen 20 dB.
  EXPECT_NEAR(floats(AUDR, fourcc("phlv"))[0], peakDb - 20.0, 1.0);
  // The average forgot the impulse long ago: silence.
  EXPECT_EQ(floats(AUDR, fourcc("aplv"))[0], -FLT_MAX);
}

TEST_F(AudioPath, SilenceReadsTheMostNegativeFloat)
{
  ASSERT_EQ(set(AUDR, fourcc("inpt"), kvdev::kSyntheticInputSilence), 0);
  meterOn();
  start();
  ASSERT_TRUE(waitFrames(uint64_t(0.4 * kRate)));
  for (float p : floats(AUDR, fourcc("aplv")))
    EXPECT_EQ(p, -FLT_MAX);
  for (float p : floats(AUDR, fourcc("phlv")))
    EXPECT_EQ(p, -FLT_MAX);
}

TEST_F(AudioPath, LevelsAreComputedOnlyWhileMeteringIsOn)
{
  start();
  ASSERT_TRUE(waitFrames(uint64_t(0.2 * kRate)));
  EXPECT_EQ(floats(AUDR, fourcc("aplv"))[0], -FLT_MAX);
  EXPECT_EQ(floats(AUDR, fourcc("phlv"))[0], -FLT_MAX);
  // Either switch turns it on.
  ASSERT_EQ(set(AUDO, fourcc("lmet"), uint8_t(1)), 0);
  ASSERT_TRUE(waitFrames(uint64_t(0.2 * kRate)));
  EXPECT_GT(floats(AUDR, fourcc("aplv"))[0], -20.f);
  ASSERT_EQ(set(AUDO, fourcc("lmet"), uint8_t(0)), 0);
  ASSERT_TRUE(waitFrames(2048));
  EXPECT_EQ(floats(AUDR, fourcc("aplv"))[0], -FLT_MAX);
}

TEST_F(AudioPath, ChannelMapChoosesAndOrdersTheDeviceChannels)
{
  ASSERT_EQ(set(AUDR, fourcc("frmt"), canonicalFloatFormat(kRate, 4)), 0);
  setMap({3, 1});
  AudioStreamBasicDescription mcf;
  ASSERT_EQ(get(AUDO, fourcc("_mcf"), mcf), 0);
  EXPECT_EQ(mcf.mChannelsPerFrame, 2u);
  start();
  measure(0.5);
  EXPECT_EQ(probe.channels.load(), 2u);
  ASSERT_GT(probe.capturedFrames.load(), 8192u);
  const double a = kMinus12;
  EXPECT_NEAR(probe.toneAmplitude(0, kvdev::syntheticToneHz(3), kRate), a, 0.02);
  EXPECT_LT(probe.toneAmplitude(0, kvdev::syntheticToneHz(1), kRate), 0.02);
  EXPECT_NEAR(probe.toneAmplitude(1, kvdev::syntheticToneHz(1), kRate), a, 0.02);
  EXPECT_LT(probe.toneAmplitude(1, kvdev::syntheticToneHz(3), kRate), 0.02);
}

TEST_F(AudioPath, ChannelMasterAndHardwareGainsScaleWhatReachesTheCallback)
{
  // Tone amplitudes (not RMS) so that the once-a-second click does not count.
  const double a = kMinus12;
  auto tone = [&](uint32_t k) { return probe.toneAmplitude(k, kvdev::syntheticToneHz(k), kRate); };
  start();
  measure(0.5);
  EXPECT_NEAR(tone(0), a, 0.01);
  EXPECT_NEAR(tone(1), a, 0.01);

  // Per recorded channel, in software; -1 leaves a channel as it is.
  const float cgan[2] = {0.5f, -1.f};
  ASSERT_EQ(QTSetComponentProperty(chan, AUDO, fourcc("cgan"), 8, cgan), 0);
  measure(0.5);
  EXPECT_NEAR(tone(0), 0.5 * a, 0.01);
  EXPECT_NEAR(tone(1), a, 0.01);
  EXPECT_EQ(floats(AUDO, fourcc("cgan")), (std::vector<float>{0.5f, 1.f}));

  // The channel's master gain on top.
  ASSERT_EQ(set(AUDO, fourcc("mgan"), 0.5f), 0);
  measure(0.5);
  EXPECT_NEAR(tone(0), 0.25 * a, 0.01);
  EXPECT_NEAR(tone(1), 0.5 * a, 0.01);

  // The record device's master gain: on the device's own hardware control.
  ASSERT_EQ(set(AUDR, fourcc("mgan"), 0.5f), 0);
  float hw = 0;
  ASSERT_EQ(dev->hardwareGain(kvdev::AudioSide::Record, 0, &hw), 0);
  EXPECT_FLOAT_EQ(hw, 0.5f);
  measure(0.5);
  EXPECT_NEAR(tone(1), 0.25 * a, 0.01);
  float back = 0;
  ASSERT_EQ(get(AUDR, fourcc("mgan"), back), 0);
  EXPECT_FLOAT_EQ(back, 0.5f);
}

TEST_F(AudioPath, CallbackRunsOnTheDeviceThreadAndItsErrorsAreCounted)
{
  start();
  EXPECT_NE(probe.thread.load(), std::this_thread::get_id());
  struct Failing {
    static OSStatus render(SGChannelImpl*, void*, uint32_t*, const AudioTimeStamp*, uint32_t*,
                           AudioBufferList*, const void*)
    {
      return -1;
    }
  };
  auto* ac = dynamic_cast<AudioChannel*>(chan);
  ASSERT_TRUE(ac);
  const auto before = ac->pathStats();
  SGAudioCallbackStruct cb{&Failing::render, nullptr};
  ASSERT_EQ(set(AUDO, fourcc("_mxc"), cb), 0);
  ASSERT_TRUE(spinUntil([&] { return ac->pathStats().callbackErrors > 2; }));
  // Removing the callback: audio goes on.
  SGAudioCallbackStruct none{};
  ASSERT_EQ(set(AUDO, fourcc("_mxc"), none), 0);
  const auto after = ac->pathStats();
  EXPECT_GT(after.buffers, before.buffers);
  kvtest::spinFor(50);
  EXPECT_GT(ac->pathStats().buffers, after.buffers);
  EXPECT_LE(ac->pathStats().callbackErrors, after.callbackErrors + 1);
}

TEST_F(AudioPath, PreviewPlaysWithItsGainOnlyWhenTheUsageSaysSo)
{
  probe.mode.store(Probe::WriteSine);
  probe.amplitude.store(0.5f);
  ASSERT_EQ(set(AUDP, fourcc("mgan"), 0.25f), 0);
  start();
  ASSERT_TRUE(spinUntil([&] { return dev->outputFrames() > 4096; }));
  ASSERT_TRUE(waitFrames(4096));
  EXPECT_NEAR(dev->outputPeak(), 0.125, 0.005);
  ASSERT_EQ(SGStop(chan), 0);

  // Record only: nothing is heard in the channel's own preview.
  dev->resetOutputCounters();
  ASSERT_EQ(SGSetChannelUsage(chan, seqGrabRecord), 0);
  ASSERT_EQ(SGStartPreview(chan), 0);
  ASSERT_TRUE(waitFrames(8192));
  EXPECT_EQ(dev->outputFrames(), 0u);
}

// The run's movie writer, as far as the channel sees it: what the channel handed over.
// The grabber frees its sink at the end of the run, so what was handed over lives apart.
struct Collected {
  std::vector<AudioTrackFormat> formats;
  std::vector<int64_t> times;
  std::vector<uint32_t> counts;
  std::vector<float> samples;
  bool finished = false;
};

class CollectingSink : public MovieSink {
public:
  explicit CollectingSink(std::shared_ptr<Collected> c) : mC(std::move(c)) {}
  int addVideoTrack(const VideoTrackFormat&) override { return -1; }
  int addAudioTrack(const AudioTrackFormat& f) override
  {
    mC->formats.push_back(f);
    return int(mC->formats.size()) - 1;
  }
  OSStatus writeVideo(int, FrameBufferRef, int64_t) override { return 0; }
  OSStatus writeAudio(int, const float* data, uint32_t frames, int64_t timeNs) override
  {
    mC->times.push_back(timeNs);
    mC->counts.push_back(frames);
    const uint32_t ch = mC->formats.back().channels;
    mC->samples.insert(mC->samples.end(), data, data + size_t(frames) * ch);
    return 0;
  }
  OSStatus finish() override
  {
    mC->finished = true;
    return 0;
  }
  OSStatus status() const override { return 0; }

private:
  std::shared_ptr<Collected> mC;
};

class AudioRecordRun : public AudioPath {
protected:
  void SetUp() override
  {
    AudioPath::SetUp();
    writerFactory = movieSinkFactory();
    setMovieSinkFactory([this](std::unique_ptr<CaptureFile>, long, OSStatus*) {
      sink = std::make_shared<Collected>();
      return std::make_unique<CollectingSink>(sink);
    });
    Handle ref = nullptr;
    OSType type = 0;
    ASSERT_EQ(QTNewDataReferenceFromFullPathCFString(dir.file("take.mov"),
                                                     kQTNativeDefaultPathStyle, 0, &ref, &type),
              0);
    ASSERT_EQ(SGSetDataRef(sg, ref, type, seqGrabToDisk), 0);
    DisposeHandle(ref);
  }
  void TearDown() override
  {
    SGStop(sg);
    AudioPath::TearDown();
    // Later tests of this program record real movies through the writer.
    setMovieSinkFactory(writerFactory);
  }
  MovieSinkFactory writerFactory;
  // Idles the grabber at 50 Hz for `ms`.
  void run(int ms)
  {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      ASSERT_EQ(SGIdle(sg), 0);
      kvtest::spinFor(20);
    }
  }
  double toneAmplitudeOf(uint32_t ch, size_t frames, double hz)
  {
    const uint32_t channels = sink->formats[0].channels;
    const double w = 2.0 * std::numbers::pi * hz / kRate;
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < frames; ++i) {
      const double s0 = sink->samples[i * channels + ch] + 2 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
    return 2.0 * std::sqrt(re * re + im * im) / double(frames);
  }
  TempDir dir;
  std::shared_ptr<Collected> sink;
};

TEST_F(AudioRecordRun, RecordsTheMappedChannelsOnTheRunClock)
{
  ASSERT_EQ(set(AUDR, fourcc("frmt"), canonicalFloatFormat(kRate, 4)), 0);
  setMap({2, 0});
  ASSERT_EQ(SGSetChannelUsage(chan, seqGrabRecord | seqGrabPlayDuringRecord), 0);
  QElapsedTimer wall;
  wall.start();
  ASSERT_EQ(SGStartRecord(sg), 0);
  ASSERT_TRUE(sink);
  run(600);
  ASSERT_EQ(SGStop(sg), 0);
  // A busy machine may idle longer than asked: what was recorded is the run as it went.
  const double ranSeconds = double(wall.elapsed()) / 1000.0;
  EXPECT_TRUE(sink->finished);
  ASSERT_EQ(sink->formats.size(), 1u);
  EXPECT_EQ(sink->formats[0].channels, 2u);
  EXPECT_EQ(sink->formats[0].sampleRate, kRate);
  EXPECT_EQ(sink->formats[0].output.mChannelsPerFrame, 2u);
  ASSERT_FALSE(sink->times.empty());
  // The take begins once the device runs: the first buffer may have begun just before it,
  // never ended before it.
  ASSERT_FALSE(sink->counts.empty());
  EXPECT_GT(sink->times.front() + int64_t(double(sink->counts.front()) * 1e9 / kRate), 0);
  EXPECT_LT(sink->times.front(), 100'000'000);
  for (size_t i = 1; i < sink->times.size(); ++i)
    EXPECT_GT(sink->times[i], sink->times[i - 1]);
  uint64_t frames = 0;
  for (auto c : sink->counts)
    frames += c;
  EXPECT_NEAR(double(frames) / kRate, ranSeconds, 0.15);
  // The buffers follow each other on the run clock, without gaps or overlaps.
  EXPECT_NEAR(double(sink->times.back() - sink->times.front()) / 1e9 +
                  double(sink->counts.back()) / kRate,
              double(frames) / kRate, 0.1);
  // Recorded channel 0 is device channel 2 (750 Hz), channel 1 device channel 0 (250 Hz).
  const size_t n = std::min<size_t>(frames, 16384);
  EXPECT_GT(toneAmplitudeOf(0, n, kvdev::syntheticToneHz(2)), 0.2);
  EXPECT_LT(toneAmplitudeOf(0, n, kvdev::syntheticToneHz(0)), 0.02);
  EXPECT_GT(toneAmplitudeOf(1, n, kvdev::syntheticToneHz(0)), 0.2);
}

TEST_F(AudioRecordRun, NothingIsWrittenWithoutTheRecordBit)
{
  ASSERT_EQ(SGSetChannelUsage(chan, seqGrabPreview | seqGrabPlayDuringRecord), 0);
  ASSERT_EQ(SGStartRecord(sg), 0);
  run(200);
  ASSERT_EQ(SGStop(sg), 0);
  ASSERT_TRUE(sink);
  EXPECT_TRUE(sink->formats.empty());
  EXPECT_TRUE(sink->times.empty());
}

TEST_F(AudioRecordRun, PauseLeavesNoGapOnTheRunClock)
{
  ASSERT_EQ(SGSetChannelUsage(chan, seqGrabRecord), 0);
  // A busy machine may idle longer than asked: the time recorded is measured.
  QElapsedTimer wall;
  wall.start();
  ASSERT_EQ(SGStartRecord(sg), 0);
  run(300);
  ASSERT_EQ(SGPause(sg, 1), 0);
  double recordedSeconds = double(wall.restart()) / 1000.0;
  run(300);
  const size_t chunksAtResume = sink->times.size();
  wall.restart();
  ASSERT_EQ(SGPause(sg, 0), 0);
  run(300);
  ASSERT_EQ(SGStop(sg), 0);
  recordedSeconds += double(wall.elapsed()) / 1000.0;
  ASSERT_GT(sink->times.size(), chunksAtResume + 2);
  // The run clock skips the pause: the frames written match the time covered.
  uint64_t frames = 0;
  for (auto c : sink->counts)
    frames += c;
  const double covered = double(sink->times.back()) / 1e9 + sink->counts.back() / kRate;
  EXPECT_NEAR(covered, double(frames) / kRate, 0.08);
  EXPECT_NEAR(double(frames) / kRate, recordedSeconds, 0.15);
}

TEST_F(AudioPath, AnAbsentDeviceKeepsItsSettingsReadsNotAliveAndRunsSilent)
{
  auto* ac = dynamic_cast<AudioChannel*>(chan);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(ac->getSettings(bytes), 0);
  // The same settings naming a device this machine does not have.
  const std::string from = "synthetic:0", to = "synthetic:7";
  auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(at, bytes.end());
  std::copy(to.begin(), to.end(), at);
  ASSERT_EQ(ac->setSettings(bytes), 0);
  uint32_t alive = 1;
  ASSERT_EQ(get(AUDR, fourcc("aliv"), alive), 0);
  EXPECT_EQ(alive, 0u);
  std::string* uid = nullptr;
  ASSERT_EQ(get(AUDR, fourcc("uid "), uid), 0);
  EXPECT_EQ(*adoptAudioObject(uid), "synthetic:7");
  AudioDictionary* deva = nullptr;
  ASSERT_EQ(get(AUDR, fourcc("deva"), deva), 0);
  auto d = adoptAudioObject(deva);
  EXPECT_EQ(dictString(*d, kAudioDeviceKeyName), "Kestrova Test Signal");
  EXPECT_EQ(dictBool(*d, kAudioDeviceKeyAlive), false);
  meterOn();
  ASSERT_EQ(SGStartPreview(chan), 0);
  kvtest::spinFor(100);
  EXPECT_EQ(ac->pathStats().buffers, 0u);
  EXPECT_EQ(floats(AUDR, fourcc("aplv"))[0], -FLT_MAX);
  EXPECT_EQ(SGStop(chan), 0);
  // And a gain set for it is kept, not lost.
  EXPECT_EQ(set(AUDR, fourcc("mgan"), 0.3f), 0);
  float g = 0;
  ASSERT_EQ(get(AUDR, fourcc("mgan"), g), 0);
  EXPECT_FLOAT_EQ(g, 0.3f);
}

} // namespace

namespace {

// Two tracks on one device: both hear it, and its preview device hears their sum.
TEST_F(AudioPath, TwoChannelsShareOneDeviceAndTheirPreviewsMix)
{
  Probe second;
  SGChannel other = newChannel();
  ASSERT_TRUE(other);
  ASSERT_EQ(SGSetChannelUsage(other, seqGrabPreview), 0);
  SGAudioCallbackStruct cb{&Probe::render, &second};
  ASSERT_EQ(QTSetComponentProperty(other, AUDO, fourcc("_mxc"), sizeof cb, &cb), 0);
  probe.mode.store(Probe::WriteConstant);
  probe.amplitude.store(0.1f);
  second.mode.store(Probe::WriteConstant);
  second.amplitude.store(0.2f);
  start();
  ASSERT_EQ(SGStartPreview(other), 0);
  ASSERT_TRUE(spinUntil([&] { return second.calls.load() > 10; }))
      << "second channel hears nothing";
  ASSERT_TRUE(waitFrames(4096));
  resetOutputPeak();
  EXPECT_NEAR(dev->outputPeak(), 0.3, 0.001);
  // One buffer of output per buffer of input, not one per channel.
  const uint64_t out0 = dev->outputFrames();
  const double t0 = probe.lastSampleTime.load();
  ASSERT_TRUE(waitFrames(24000));
  const double in = probe.lastSampleTime.load() - t0;
  EXPECT_NEAR(double(dev->outputFrames() - out0), in, 2048);

  // One leaves: the other goes on alone.
  ASSERT_EQ(SGStop(other), 0);
  const uint64_t calls = probe.calls.load();
  ASSERT_TRUE(spinUntil([&] { return probe.calls.load() > calls + 5; }));
  resetOutputPeak();
  EXPECT_NEAR(dev->outputPeak(), 0.1, 0.001);
  SGDisposeChannel(sg, other);
}

} // namespace

namespace {

// A device that will not start: the status comes back, the channel is not left running,
// and the next start works.
TEST_F(AudioPath, DeviceThatWillNotStartGivesItsStatusAndLeavesTheChannelStopped)
{
  installProbe();
  kvfault::arm("SyntheticAudioDevice::startInput", deviceBusy);
  EXPECT_EQ(SGStartPreview(chan), deviceBusy);
  EXPECT_EQ(set(AUDR, fourcc("frmt"), canonicalFloatFormat(44100, 2)), 0); // not running
  ASSERT_EQ(SGStartPreview(chan), 0);
  EXPECT_TRUE(spinUntil([&] { return probe.calls.load() > 3; }));
  EXPECT_EQ(SGStop(chan), 0);
}

} // namespace
