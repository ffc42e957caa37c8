// Takes recorded from the synthetic camera and test-signal interface through the real
// grabber, channels and writer, then measured in the file: track formats, lengths against
// the wall time, each channel's tone, the flashes against the clicks.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "LiveTakeSupport.h"
#include "ToneFrequency.h"

extern char** environ;

using namespace kvtest;

namespace {

struct TrackCase {
  AudioStreamBasicDescription out;
  std::vector<int32_t> map; // device channels recorded, in order
  AVCodecID codec;
  int channels; // in the file
  int rate;
  double toneTolerance; // of the tone amplitude after decoding
};

struct FormatCase {
  const char* name;
  std::vector<TrackCase> tracks;
};

class LiveFormats : public LiveTake, public ::testing::WithParamInterface<FormatCase> {};

// Each tone expected of a decoded channel: one device channel's, or for a downmix the
// mean of all of them.
void expectTones(const ProbedTrack& k, const TrackCase& c, const char* name)
{
  ASSERT_EQ(int(k.decoded.size()), c.channels) << name;
  const size_t from = size_t(0.3 * k.sampleRate), count = size_t(1.0 * k.sampleRate);
  ASSERT_GT(k.decoded[0].size(), from + count) << name;
  for (int ch = 0; ch < c.channels; ++ch) {
    const auto& x = k.decoded[size_t(ch)];
    if (c.channels == int(c.map.size())) {
      const double own =
          toneAmplitude(x, k.sampleRate, kvdev::syntheticToneHz(uint32_t(c.map[size_t(ch)])), from,
                        count);
      EXPECT_NEAR(own, kToneAmplitude, c.toneTolerance) << name << " channel " << ch;
      for (int other = 0; other < 6; ++other) {
        if (other == c.map[size_t(ch)])
          continue;
        EXPECT_LT(toneAmplitude(x, k.sampleRate, kvdev::syntheticToneHz(uint32_t(other)), from,
                                count),
                  0.03)
            << name << " channel " << ch << " carries device channel " << other;
      }
    } else {
      // Downmixed: every recorded channel's tone is there, the others are not.
      for (int32_t d : c.map) {
        const double amplitude =
            toneAmplitude(x, k.sampleRate, kvdev::syntheticToneHz(uint32_t(d)), from, count);
        std::fprintf(stderr, "measured %s channel %d: device channel %d's tone at %.4f\n", name, ch,
                     d, amplitude);
        EXPECT_GT(amplitude, 0.5 * kToneAmplitude / double(c.map.size()))
            << name << " lacks device channel " << d;
      }
      for (uint32_t d = 0; d < 6; ++d) {
        if (std::find(c.map.begin(), c.map.end(), int32_t(d)) == c.map.end() &&
            kvdev::syntheticToneHz(d) < k.sampleRate / 2) {
          EXPECT_LT(toneAmplitude(x, k.sampleRate, kvdev::syntheticToneHz(d), from, count), 0.03)
              << name << " carries device channel " << d;
        }
      }
    }
  }
}

TEST_P(LiveFormats, OneVideoAndEverySoundTrackInItsFormatTogether)
{
  const FormatCase& fc = GetParam();
  ASSERT_TRUE(addVideo());
  for (const auto& t : fc.tracks)
    ASSERT_TRUE(addAudio(t.out, t.map));
  const std::string path = dir.file("take.mov");
  const double wall = record(path, {{Segment::Record, 2500}});

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  ASSERT_EQ(m.count(AVMEDIA_TYPE_VIDEO), 1);
  ASSERT_EQ(m.count(AVMEDIA_TYPE_AUDIO), int(fc.tracks.size()));
  const ProbedTrack* v = m.video();
  EXPECT_EQ(v->codec, AV_CODEC_ID_MJPEG);
  EXPECT_EQ(v->width, 640);
  EXPECT_EQ(v->height, 480);
  expectTakeLength(v->end, wall, "video against the wall time");

  size_t a = 0;
  const ProbedTrack* syncTrack = nullptr;
  for (const auto& k : m.tracks) {
    if (k.type != AVMEDIA_TYPE_AUDIO)
      continue;
    const TrackCase& c = fc.tracks[a++];
    SCOPED_TRACE(std::string(fc.name) + " sound track " + std::to_string(a));
    EXPECT_EQ(k.codec, c.codec);
    EXPECT_EQ(k.channels, c.channels);
    EXPECT_EQ(k.sampleRate, c.rate);
    EXPECT_NEAR(k.end, v->end, kFrame) << "sound against video";
    std::fprintf(
        stderr,
        "measured %s track %zu: wall %.4f video %.4f (start %.4f) sound %.4f (start %.4f) decoded %.4f\n",
        fc.name, a, wall, v->duration(), v->start, k.duration(), k.start, k.decodedSeconds());
    EXPECT_NEAR(k.decodedSeconds(), k.duration(), kFrame + 2048.0 / c.rate);
    expectTones(k, c, fc.name);
    if (!syncTrack && c.rate == 48000)
      syncTrack = &k;
  }

  // Started together: each whole-second flash of the camera lies within a frame of the
  // click of the same second on the sound track, once the devices' own start difference
  // (real time, not the recording's doing) is taken out.
  if (syncTrack) {
    const auto frames = readVideoFrames(path);
    const auto clicks = clickTimes(*syncTrack, 0);
    const auto sync = flashesAgainstClicks(frames, clicks, realOffset());
    EXPECT_GE(sync.matched, 2) << clicks.size() << " clicks";
    EXPECT_LT(sync.worst, kFrame) << "sync error, seconds";
    std::fprintf(
        stderr,
        "measured %s: %d flashes matched, click-flash in the file %+.1f ms, devices' start "
        "%+.1f ms apart, worst sync error %.1f ms\n",
        fc.name, sync.matched, sync.meanOffset * 1000, realOffset() * 1000, sync.worst * 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Takes, LiveFormats,
    ::testing::Values(
        FormatCase{
            "lpcm",
            {TrackCase{pcmOut(16, false, false, 2), {0, 1}, AV_CODEC_ID_PCM_S16LE, 2, 48000, 0.01},
             TrackCase{pcmOut(24, false, true, 1), {3}, AV_CODEC_ID_PCM_S24BE, 1, 48000, 0.01},
             TrackCase{pcmOut(32, true, false, 6),
                       {5, 4, 3, 2, 1, 0},
                       AV_CODEC_ID_PCM_F32LE,
                       6,
                       48000,
                       0.01}}},
        FormatCase{
            "aac",
            {TrackCase{codedOut(kAudioFormatMPEG4AAC, 2), {1, 0}, AV_CODEC_ID_AAC, 2, 48000, 0.05},
             TrackCase{codedOut(kAudioFormatMPEG4AAC, 1), {2}, AV_CODEC_ID_AAC, 1, 48000, 0.05}}},
        FormatCase{"alac",
                   {TrackCase{codedOut(kAudioFormatAppleLossless, 4, 48000, 1),
                              {0, 1, 2, 3},
                              AV_CODEC_ID_ALAC,
                              4,
                              48000,
                              0.01}}},
        FormatCase{
            "samr",
            {TrackCase{
                 codedOut(kAudioFormatAMR, 1, 8000), {0, 1}, AV_CODEC_ID_AMR_NB, 1, 8000, 0.1},
             TrackCase{pcmOut(16, false, false, 1), {2}, AV_CODEC_ID_PCM_S16LE, 1, 48000, 0.01}}},
        FormatCase{"ima4",
                   {TrackCase{codedOut(kAudioFormatAppleIMA4, 2),
                              {0, 5},
                              AV_CODEC_ID_ADPCM_IMA_QT,
                              2,
                              48000,
                              0.05},
                    TrackCase{codedOut(kAudioFormatAppleIMA4, 1),
                              {4},
                              AV_CODEC_ID_ADPCM_IMA_QT,
                              1,
                              48000,
                              0.05}}}),
    [](const auto& p) { return std::string(p.param.name); });

// Many sound tracks on one input device: each track records one channel of the
// interface, round the six, and every one of them is in the file with its channel's tone
// and no other, as long as the take, take after take.
class ManyTracks : public LiveTake, public ::testing::WithParamInterface<int> {};

TEST_P(ManyTracks, EveryTrackOnOneDeviceIsRecordedWithItsTone)
{
  const int count = GetParam();
  std::vector<TrackCase> cases;
  for (int i = 0; i < count; ++i) {
    cases.push_back(
        TrackCase{pcmOut(16, false, false, 1), {i % 6}, AV_CODEC_ID_PCM_S16LE, 1, 48000, 0.01});
    ASSERT_TRUE(addAudio(cases.back().out, cases.back().map));
  }
  for (int take = 0; take < 2; ++take) { // the second on a hub made again
    const std::string path = dir.file("many" + std::to_string(take) + ".mov");
    const double wall = record(path, {{Segment::Record, 2000}});
    const auto m = probeMovie(path, true);
    ASSERT_TRUE(m.opened) << m.error;
    const auto sound = m.audio();
    ASSERT_EQ(sound.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE("take " + std::to_string(take) + " track " + std::to_string(i));
      expectTakeLength(sound[size_t(i)]->end, wall, "sound against the wall time");
      expectTones(*sound[size_t(i)], cases[size_t(i)], "many");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tracks, ManyTracks, ::testing::Values(32, 40));

// A device that hands over nothing for 300 ms mid-take: the take counts one audio gap
// (and none before it), holds silence where the sound was lost and the tone on both
// sides, and is as long as the take.
TEST_F(LiveTake, SoundTheDeviceNeverGaveIsCountedAsAGap)
{
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 1), {0}));
  const std::string path = dir.file("gap.mov");
  ASSERT_EQ(sg->setCapturePath(path, 0x201), 0);
  ASSERT_EQ(sg->record(), 0);
  const int64_t startNs = steadyNowNs();
  spinFor(1000);
  EXPECT_EQ(sg->recordStatistics().audioGaps, 0u) << "before the loss";
  const double lossAt = double(steadyNowNs() - startNs) / 1e9;
  device->loseInput(0.3);
  EXPECT_TRUE(spinUntil([&] { return sg->recordStatistics().audioGaps > 0; }, 5000))
      << "the gap was never counted";
  spinFor(1000);
  EXPECT_EQ(sg->recordStatistics().audioGaps, 1u);
  ASSERT_EQ(sg->stop(), 0);

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  ASSERT_EQ(m.audio().size(), 1u);
  const ProbedTrack& k = *m.audio()[0];
  ASSERT_FALSE(k.decoded.empty());
  const auto& x = k.decoded[0];
  // The longest run of digital silence, and where it begins.
  size_t longest = 0, at = 0, run = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    run = x[i] == 0.f ? run + 1 : 0;
    if (run > longest) {
      longest = run;
      at = i + 1 - run;
    }
  }
  const double rate = k.sampleRate;
  EXPECT_NEAR(double(longest) / rate, 0.3, 0.03) << "the silence where the sound was lost";
  // The take's time 0 lies before lossAt's; the capture clock takes a gap as one once the
  // stamps have run ahead for 100 ms, so the sound of those 100 ms comes before the silence.
  EXPECT_GE(double(at) / rate, lossAt - 0.02) << "where the silence begins";
  EXPECT_LE(double(at) / rate, lossAt + 0.2) << "where the silence begins";
  const size_t tenth = size_t(rate / 10);
  ASSERT_GT(x.size(), at + longest + 3 * tenth);
  const double f = kvdev::syntheticToneHz(0);
  EXPECT_NEAR(toneAmplitude(x, rate, f, at - 3 * tenth, 2 * tenth), kToneAmplitude, 0.03)
      << "before";
  EXPECT_NEAR(toneAmplitude(x, rate, f, at + longest + tenth, 2 * tenth), kToneAmplitude, 0.03)
      << "after";
}

// A paused take is as long as the time recorded, every track without a gap, and the
// picture and sound still start each second together after the pause.
TEST_F(LiveTake, PausedTakeIsAsLongAsItsRecordedTimeAndContinuous)
{
  ASSERT_TRUE(addVideo());
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 2), {0, 1}));
  ASSERT_TRUE(addAudio(codedOut(kAudioFormatMPEG4AAC, 1), {2}));
  const std::string path = dir.file("paused.mov");
  const double wall =
      record(path, {{Segment::Record, 1200}, {Segment::Pause, 1000}, {Segment::Record, 1300}});
  EXPECT_NEAR(wall, 2.5, 0.2);
  EXPECT_EQ(audioGapsAtStop, 0u) << "a pause is no gap";

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  const ProbedTrack* v = m.video();
  ASSERT_TRUE(v);
  expectTakeLength(v->end, wall, "video against the wall time");
  for (const auto& k : m.tracks) {
    if (k.type != AVMEDIA_TYPE_AUDIO)
      continue;
    EXPECT_NEAR(k.end, v->end, kFrame);
    // Continuous: as many samples as the track is long.
    EXPECT_NEAR(k.decodedSeconds(), k.duration(), kFrame + 2048.0 / k.sampleRate);
  }
  // No hole in the picture: frames follow at the camera's period throughout.
  auto times = v->packetTimes;
  std::sort(times.begin(), times.end());
  double widest = 0;
  for (size_t i = 1; i < times.size(); ++i)
    widest = std::max(widest, times[i] - times[i - 1]);
  EXPECT_LT(widest, 2.5 * kFrame) << "widest gap between frames, seconds";
  // The camera ran on during the pause: its frame numbers jump by about a second there.
  const auto frames = readVideoFrames(path);
  int64_t jump = 0;
  for (size_t i = 1; i < frames.size(); ++i)
    if (frames[i].number >= 0 && frames[i - 1].number >= 0)
      jump = std::max(jump, frames[i].number - frames[i - 1].number);
  EXPECT_NEAR(double(jump), 30, 6);
  const ProbedTrack* pcm = nullptr;
  for (const auto& k : m.tracks)
    if (k.type == AVMEDIA_TYPE_AUDIO && !pcm)
      pcm = &k;
  const auto sync = flashesAgainstClicks(frames, clickTimes(*pcm, 0), realOffset());
  EXPECT_GE(sync.matched, 2);
  EXPECT_LT(sync.worst, kFrame);
}

// A window that does not answer for two seconds mid-take: the preview misses the
// pictures of those seconds, the take keeps every frame and every sample.
TEST_F(LiveTake, StalledWindowCostsThePreviewItsFramesAndTheTakeNothing)
{
  auto video = addVideo();
  ASSERT_TRUE(video);
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 1), {0}));
  const std::string path = dir.file("stalled.mov");
  ASSERT_EQ(sg->setCapturePath(path, 0x201), 0);
  const auto atRecord = SGGetVideoChannelCounters(video->chanComponent());
  ASSERT_EQ(sg->record(), 0);
  const int64_t recordedNs = steadyNowNs();
  spinFor(800);
  const auto beforeStall = SGGetVideoChannelCounters(video->chanComponent());
  ASSERT_TRUE(stallMainThread(2000));
  const auto afterStall = SGGetVideoChannelCounters(video->chanComponent());
  spinFor(800);
  const auto stats = sg->recordStatistics();
  const double wall = double(steadyNowNs() - recordedNs) / 1e9;
  ASSERT_EQ(sg->stop(), 0);
  const auto atStop = SGGetVideoChannelCounters(video->chanComponent());

  // The preview's queue overflowed: all but its last few frames of the stall never showed.
  const uint64_t stallFrames = afterStall.delivered - beforeStall.delivered;
  EXPECT_GE(stallFrames, 40u) << "the camera ran on through the stall";
  EXPECT_GE(afterStall.droppedOldest - beforeStall.droppedOldest, stallFrames - 6)
      << "the preview did not miss the stall's frames";
  EXPECT_EQ(stats.droppedVideoFrames, 0u) << "the status line counts the preview's drops";
  EXPECT_EQ(stats.audioGaps, 0u);

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  const ProbedTrack* v = m.video();
  ASSERT_TRUE(v);
  EXPECT_NEAR(v->end, wall, 0.25) << "the take's length";
  // Every frame the camera gave during the take, in order; a hole in the numbers only
  // where the camera itself was late and skipped (a busy machine).
  const auto frames = readVideoFrames(path);
  ASSERT_GE(frames.size(), 2u);
  const uint64_t delivered = atStop.delivered - atRecord.delivered;
  EXPECT_GE(frames.size() + 2, delivered) << "frames the camera gave that the file lacks";
  int64_t missing = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_GE(frames[i].number, 0) << "frame " << i;
    ASSERT_GT(frames[i].number, frames[i - 1].number) << "frame " << i;
    missing += frames[i].number - frames[i - 1].number - 1;
  }
  const int64_t span = frames.back().number - frames.front().number + 1;
  const int64_t cameraSkipped = std::max<int64_t>(0, span - int64_t(delivered));
  EXPECT_LE(missing, cameraSkipped + 2) << "frame numbers missing from the file";

  ASSERT_EQ(m.audio().size(), 1u);
  const ProbedTrack& k = *m.audio()[0];
  EXPECT_NEAR(k.end, v->end, kFrame);
  EXPECT_NEAR(k.decodedSeconds(), k.duration(), 2048.0 / k.sampleRate) << "sound missing";
  // The tone throughout, the stall's seconds included.
  const auto& x = k.decoded[0];
  const double rate = k.sampleRate, f = kvdev::syntheticToneHz(0);
  const size_t window = size_t(rate / 5);
  for (size_t at = window / 2; at + window + window / 2 < x.size(); at += window)
    EXPECT_NEAR(toneAmplitude(x, rate, f, at, window), kToneAmplitude, 0.05)
        << "the tone at " << double(at) / rate << " s";
}

// The interface's clock 0.4 % off, fast or slow: over ten seconds the sound would come out
// 40 ms longer or shorter than the picture; the capture clock follows the device's rate and
// the writer keeps them within a frame. (A clock 2 % off is no real clock: CaptureClock's
// own tests check that its rate is measured but not applied.)
struct SkewCase {
  double ppm;
  bool applied;
};

class LiveTakeSkew : public LiveTake, public ::testing::WithParamInterface<SkewCase> {};

TEST_P(LiveTakeSkew, SoundFollowsTheInterfaceClockWithinThePlausibleBound)
{
  const SkewCase c = GetParam();
  device->setClockSkewPpm(c.ppm);
  ASSERT_TRUE(addVideo());
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 2), {0, 1}));
  ASSERT_TRUE(addAudio(codedOut(kAudioFormatMPEG4AAC, 2), {2, 3}));
  const std::string path = dir.file("drift.mov");
  const double wall = record(path, {{Segment::Record, 10000}});
  const auto& clock = device->captureClock();
  EXPECT_NEAR(clock.measuredRate() / 48000, 1 + c.ppm * 1e-6, 0.001);
  EXPECT_EQ(clock.rateImplausible(), !c.applied);

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  const ProbedTrack* v = m.video();
  ASSERT_TRUE(v);
  expectTakeLength(v->end, wall, "video against the wall time");
  const double expected = v->end;
  for (const auto& k : m.tracks) {
    if (k.type != AVMEDIA_TYPE_AUDIO)
      continue;
    EXPECT_NEAR(k.end, expected, kFrame + 2048.0 / k.sampleRate) << "codec " << k.codec;
    EXPECT_NEAR(k.decodedSeconds(), expected, kFrame + 2048.0 / k.sampleRate)
        << "codec " << k.codec;
  }
}

INSTANTIATE_TEST_SUITE_P(Clock, LiveTakeSkew,
                         ::testing::Values(SkewCase{4000, true}, SkewCase{-4000, true}),
                         [](const auto& p) {
                           return std::string(p.param.ppm < 0 ? "Slow" : "Fast") +
                                  std::to_string(int(std::fabs(p.param.ppm)));
                         });

// The interface handing its audio over as a sound server does (a backlog at the start,
// chunks of 5-200 ms, late wake-ups): the take is as long as Record to Stop in both
// tracks, the tone keeps its pitch in every second, and the clicks stay on the flashes.
TEST_F(LiveTake, ServerLikeDeliveryKeepsLengthPitchAndSync)
{
  device->setDelivery(kvdev::SyntheticDelivery::ServerLike, 11);
  ASSERT_TRUE(addVideo());
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 2), {0, 1}));
  ASSERT_TRUE(addAudio(codedOut(kAudioFormatMPEG4AAC, 2), {2, 3}));
  const std::string path = dir.file("bursty.mov");
  const double wall = record(path, {{Segment::Record, 6000}});
  EXPECT_FALSE(device->captureClock().timingRefused());
  EXPECT_EQ(device->captureClock().gaps(), 0u);

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  const ProbedTrack* v = m.video();
  ASSERT_TRUE(v);
  expectTakeLength(v->end, wall, "video against the wall time");
  const ProbedTrack* pcm = nullptr;
  for (const auto& k : m.tracks) {
    if (k.type != AVMEDIA_TYPE_AUDIO)
      continue;
    if (!pcm)
      pcm = &k;
    EXPECT_NEAR(k.end, v->end, kFrame) << "codec " << k.codec;
    EXPECT_NEAR(k.decodedSeconds(), k.duration(), kFrame + 2048.0 / k.sampleRate)
        << "codec " << k.codec;
  }
  ASSERT_TRUE(pcm);
  const auto perSecond = toneFrequencyPerSecond(pcm->decoded[0], pcm->sampleRate);
  ASSERT_GE(perSecond.size(), 5u);
  for (size_t i = 0; i < perSecond.size(); ++i)
    EXPECT_NEAR(perSecond[i] / kvdev::syntheticToneHz(0), 1.0, 0.001) << "second " << i;
  const auto sync = flashesAgainstClicks(readVideoFrames(path), clickTimes(*pcm, 0), realOffset());
  EXPECT_GE(sync.matched, 4);
  EXPECT_LT(sync.worst, 0.020);
}

// Device timing that is missing or cannot be right (standing still, going back by a
// second, jumping by five): the take goes on at the nominal rate, as long as the picture
// and at its pitch, with one log line for it.
TEST_F(LiveTake, BadDeviceTimingKeepsTheTakeOnTheNominalRate)
{
  using kvdev::SyntheticTiming;
  const std::pair<SyntheticTiming, const char*> cases[] = {
      {SyntheticTiming::Missing, "missing"},
      {SyntheticTiming::Frozen, "frozen"},
      {SyntheticTiming::Backwards, "backwards"},
      {SyntheticTiming::Jump, "jump"},
  };
  ASSERT_TRUE(addVideo());
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 1), {0}));
  for (const auto& [timing, name] : cases) {
    SCOPED_TRACE(name);
    device->setTiming(timing);
    const std::string path = dir.file(std::string(name) + ".mov");
    testing::internal::CaptureStderr();
    const double wall = record(path, {{Segment::Record, 3000}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kvtest::countLines(log, "stamped at the nominal rate"), 1) << log;
    EXPECT_EQ(device->captureClock().appliedRate(), 48000.0);

    const auto m = probeMovie(path, true);
    ASSERT_TRUE(m.opened) << m.error;
    const ProbedTrack* v = m.video();
    const auto sound = m.audio();
    ASSERT_TRUE(v);
    ASSERT_EQ(sound.size(), 1u);
    expectTakeLength(v->end, wall, "video against the wall time");
    EXPECT_NEAR(sound[0]->end, v->end, kFrame) << "sound against video";
    const auto perSecond = toneFrequencyPerSecond(sound[0]->decoded[0], sound[0]->sampleRate);
    ASSERT_GE(perSecond.size(), 2u);
    for (size_t i = 0; i < perSecond.size(); ++i)
      EXPECT_NEAR(perSecond[i] / kvdev::syntheticToneHz(0), 1.0, 0.001) << "second " << i;
  }
}

// ---- a killed recording ----

// Run by the test below in a child process: records from the devices until killed.
TEST_F(LiveTake, ChildRecorder)
{
  const char* path = getenv("KV_LIVE_CHILD_PATH");
  if (!path)
    GTEST_SKIP() << "only run as the child of KilledLiveTakeStaysPlayable";
  ASSERT_TRUE(addVideo());
  ASSERT_TRUE(addAudio(codedOut(kAudioFormatMPEG4AAC, 2), {0, 1}));
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 1), {2}));
  ASSERT_EQ(sg->setCapturePath(std::string(path), 0x201), 0);
  ASSERT_EQ(sg->record(), 0);
  spinFor(30000);
  _exit(3); // never reached in the test: the parent kills us first
}

TEST(LiveTakeCrash, KilledLiveTakeStaysPlayable)
{
  TempDir dir;
  const std::string path = dir.file("killed.mov");
  const pid_t pid = kvtest::spawnSelf("LiveTake.ChildRecorder", {"KV_LIVE_CHILD_PATH=" + path});
  ASSERT_GT(pid, 0);
  // Killed once the file holds two seconds of every track (its fragments are flushed as
  // they are made; a busy machine only makes the child slower).
  const bool recorded = waitUntilMovieHolds(path, 3, 2.0, 25000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  ASSERT_TRUE(recorded) << "the child did not record two seconds within 25 s";

  std::string out;
  expectKilledTakePlayable(path, &out);
  if (HasFatalFailure())
    return;
  EXPECT_NE(out.find("codec_name=mjpeg"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=pcm_s16le"), std::string::npos) << out;
}

// ---- a device that goes away mid-take ----

// The interface unplugged a second into the take: the picture goes on to the end and the
// sound track is filled with silence, as long as the picture.
TEST_F(LiveTake, LostInterfaceLeavesSilenceAndThePictureGoesOn)
{
  ASSERT_TRUE(addVideo());
  auto a = addAudio(pcmOut(16, false, false, 1), {0});
  ASSERT_TRUE(a);
  const std::string path = dir.file("lost-audio.mov");
  EXPECT_EQ(sg->setCapturePath(path, 0x201), 0);
  ASSERT_EQ(sg->record(), 0);
  spinFor(1000);
  device->setPresent(false);
  spinFor(1500);
  EXPECT_EQ(sg->stop(), 0);
  std::string lost;
  EXPECT_EQ(SGGetChannelLostDevice(a->chanComponent(), &lost), 0);
  EXPECT_EQ(lost, "Kestrova Test Signal");
  std::string none;
  EXPECT_EQ(SGGetChannelLostDevice(tracks[0]->chanComponent(), &none), 0);
  EXPECT_EQ(none, "");

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  const ProbedTrack* v = m.video();
  ASSERT_TRUE(v);
  EXPECT_NEAR(v->duration(), 2.5, 0.15);
  for (const auto& k : m.tracks) {
    if (k.type != AVMEDIA_TYPE_AUDIO)
      continue;
    EXPECT_NEAR(k.end, v->end, kFrame);
    ASSERT_EQ(k.decoded.size(), 1u);
    const auto& x = k.decoded[0];
    EXPECT_NEAR(toneAmplitude(x, 48000, 250, 4800, 24000), kToneAmplitude, 0.01);
    // From a little after the loss to the end: silence.
    const size_t quiet = size_t(1.3 * 48000);
    ASSERT_GT(x.size(), quiet);
    float peak = 0;
    size_t lastSound = 0;
    for (size_t i = 0; i < x.size(); ++i)
      if (std::fabs(x[i]) > 1e-3f)
        lastSound = i;
    for (size_t i = quiet; i < x.size(); ++i)
      peak = std::max(peak, std::fabs(x[i]));
    std::fprintf(stderr, "measured lost interface: sound until %.3f s of %.3f s\n",
                 double(lastSound) / 48000, double(x.size()) / 48000);
    EXPECT_LT(peak, 1e-3f);
  }
  // Its frames kept coming to the end.
  const auto frames = readVideoFrames(path);
  ASSERT_FALSE(frames.empty());
  EXPECT_GT(frames.back().time, 2.3);
}

// The camera unplugged mid-take: the sound goes on, and the picture holds its last frame to
// the end of the take.
TEST_F(LiveTake, LostCameraHoldsItsLastFrameAndTheSoundGoesOn)
{
  auto v = addVideo();
  ASSERT_TRUE(v);
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 1), {1}));
  const std::string path = dir.file("lost-video.mov");
  EXPECT_EQ(sg->setCapturePath(path, 0x201), 0);
  const int64_t t0 = steadyNowNs();
  ASSERT_EQ(sg->record(), 0);
  const double recordCall = double(steadyNowNs() - t0) / 1e9;
  spinFor(1000);
  kvdev::setSyntheticCameraPresent(false);
  spinFor(1500);
  // A loaded machine stretches the waits: the take is as long as it really ran.
  const double wall = double(steadyNowNs() - t0) / 1e9;
  EXPECT_EQ(sg->stop(), 0);
  std::string lost;
  EXPECT_EQ(SGGetChannelLostDevice(v->chanComponent(), &lost), 0);
  EXPECT_EQ(lost, kvdev::kSyntheticCameraName);

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  const ProbedTrack* vt = m.video();
  ASSERT_TRUE(vt);
  for (const auto& k : m.tracks) {
    if (k.type != AVMEDIA_TYPE_AUDIO)
      continue;
    // The take began during the Record call.
    EXPECT_LE(k.end, wall + kFrame) << "sound against the wall time";
    EXPECT_GE(k.end, wall - recordCall - kFrame) << "sound against the wall time";
    EXPECT_NEAR(vt->end, k.end, kFrame) << "the picture lasts as long as the sound";
    EXPECT_NEAR(toneAmplitude(k.decoded[0], 48000, 500, 48000, 48000), kToneAmplitude, 0.01)
        << "sound after the camera went";
  }
  // The frames after the loss repeat the last one the camera gave.
  const auto frames = readVideoFrames(path);
  ASSERT_GE(frames.size(), 2u);
  const int64_t last = frames.back().number;
  EXPECT_GE(last, 25);
  EXPECT_LE(last, 40);
}

} // namespace

namespace {

// Sixteen sound tracks start with the camera: the picture's first frame is the camera's
// frame 0, stamped at the time it was captured after Record, and every frame after it is at
// its own time; every sound track holds its tone from the start of the take.
TEST_F(LiveTake, SixteenSoundTracksAndTheCameraAllStartAtRecord)
{
  ASSERT_TRUE(addVideo());
  for (int k = 0; k < 16; ++k)
    ASSERT_TRUE(addAudio(pcmOut(16, false, false, 1), {k % 6}));
  const std::string path = dir.file("sixteen.mov");
  record(path, {{Segment::Record, 2200}});
  // Frame 0 was captured this long after Record was called: its run time is at most that.
  const double cameraStart = double(kvdev::syntheticCameraLastStartNs() - recordCalledNs) / 1e9;

  const auto frames = readVideoFrames(path);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].number, 0) << "the first frame of the take";
  EXPECT_GE(frames[0].time, 0.0);
  EXPECT_LE(frames[0].time, cameraStart + 1e-3) << "frame 0's time against its capture";
  int misplaced = 0;
  for (const auto& f : frames)
    if (f.number >= 0 &&
        std::fabs(f.time - frames[0].time - double(f.number) * kFrame) > kFrame / 2)
      ++misplaced;
  EXPECT_EQ(misplaced, 0) << "frames not at their own time";

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  const auto sound = m.audio();
  ASSERT_EQ(sound.size(), 16u);
  double latestSound = 0;
  for (size_t k = 0; k < sound.size(); ++k) {
    const ProbedTrack& t = *sound[k];
    ASSERT_EQ(t.decoded.size(), 1u);
    // The first sample of the tone (-12 dBFS peak), seconds into the track.
    const auto& x = t.decoded[0];
    size_t first = 0;
    while (first < x.size() && std::fabs(x[first]) < 0.05)
      ++first;
    const double at = double(first) / t.sampleRate;
    latestSound = std::max(latestSound, at);
    EXPECT_LE(at, frames[0].time + kFrame) << "sound track " << k << " starts after the picture";
  }
  // The picture and the sound agree on when each second began.
  const auto sync = flashesAgainstClicks(frames, clickTimes(*sound[0], 0), realOffset());
  EXPECT_GE(sync.matched, 1);
  EXPECT_LT(sync.worst, 0.02) << "click against flash, seconds";
  std::fprintf(stderr, "measured 16 tracks: sync %d flashes, worst %.1f ms\n", sync.matched,
               sync.worst * 1000);
  std::fprintf(stderr,
               "measured 16 tracks: first frame #%lld at %.4f s, camera started %.4f s after "
               "Record, %zu frames, latest sound start %.4f s\n",
               (long long)frames[0].number, frames[0].time, cameraStart, frames.size(),
               latestSound);
}

} // namespace
