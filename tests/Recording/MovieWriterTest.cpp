#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ChildProcess.h"
#include "Codecs/AudioEncoder.h"
#include "Codecs/MovieWriter.h"
#include "Codecs/VideoEncoder.h"
#include "Base/FaultSwitch.h"
#include "MovieProbe.h"
#include "TakeFeeder.h"
#include "TestSupport.h"

extern char** environ;

using namespace kvcodec;
using kvtest::FedTracks;
using kvtest::TakePlan;

namespace {

constexpr double kFrame = 1.0 / 30;

AudioStreamBasicDescription pcm(uint32_t bits, bool isFloat, bool big, bool isSigned = true)
{
  AudioStreamBasicDescription d;
  d.mSampleRate = 48000;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsPacked | (isFloat ? kAudioFormatFlagIsFloat : 0) |
                   (isSigned && !isFloat ? kAudioFormatFlagIsSignedInteger : 0) |
                   (big ? kAudioFormatFlagIsBigEndian : 0);
  d.mBitsPerChannel = bits;
  d.mFramesPerPacket = 1;
  return d;
}

AudioStreamBasicDescription compressed(uint32_t id, double rate = 48000, uint32_t flags = 0)
{
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = id;
  d.mFormatFlags = flags;
  return d;
}

AudioTrackFormat trackFormat(const AudioStreamBasicDescription& out, uint32_t channels,
                             std::vector<uint32_t> labels = {})
{
  AudioTrackFormat f;
  f.sampleRate = 48000;
  f.channels = channels;
  f.output = out;
  f.output.mChannelsPerFrame = channels;
  if (!labels.empty())
    f.layout = layoutBytesFromLabels(labels);
  return f;
}

VideoTrackFormat video2vuy(OSType compressor = 0, int w = 320, int h = 240)
{
  VideoTrackFormat v;
  v.sourceCodec = fourcc("2vuy");
  v.compressor = compressor;
  v.width = w;
  v.height = h;
  v.frameRate = 30;
  return v;
}

} // namespace

// ---- tables ----

TEST(MovieFormatTables, PcmDescriptionsRoundTrip)
{
  for (const auto& row : pcmFormatTable()) {
    auto d = descriptionForPcmCodec(row.codec, 44100, 3);
    ASSERT_TRUE(d) << avcodec_get_name(row.codec);
    EXPECT_EQ(pcmCodecForDescription(*d), row.codec) << avcodec_get_name(row.codec);
    EXPECT_EQ(d->mBitsPerChannel, row.bits);
    EXPECT_EQ(d->mBytesPerFrame, row.bits / 8 * 3);
  }
  // Byte order does not matter for 8-bit samples; non-interleaved and odd depths are refused.
  EXPECT_EQ(pcmCodecForDescription(pcm(8, false, true)), AV_CODEC_ID_PCM_S8);
  auto planar = pcm(16, false, false);
  planar.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  EXPECT_EQ(pcmCodecForDescription(planar), AV_CODEC_ID_NONE);
  EXPECT_EQ(pcmCodecForDescription(pcm(12, false, false)), AV_CODEC_ID_NONE);
  EXPECT_EQ(pcmCodecForDescription(pcm(16, true, false)), AV_CODEC_ID_NONE);
  EXPECT_EQ(pcmCodecForDescription(compressed(kAudioFormatMPEG4AAC)), AV_CODEC_ID_NONE);
}

TEST(MovieFormatTables, ChannelLabelsRoundTrip)
{
  for (const auto& row : channelLabelTable()) {
    EXPECT_EQ(channelForLabel(row.label), row.channel);
    EXPECT_EQ(labelForChannel(row.channel), row.label);
  }
  const std::vector<uint32_t> labels = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(labelsOfLayoutBytes(layoutBytesFromLabels(labels)), labels);

  AVChannelLayout l{};
  layoutForTrack(layoutBytesFromLabels(labels), 6, &l);
  EXPECT_EQ(l.order, AV_CHANNEL_ORDER_NATIVE);
  EXPECT_EQ(l.u.mask, uint64_t(AV_CH_LAYOUT_5POINT1_BACK));
  av_channel_layout_uninit(&l);
  // Labels out of FFmpeg's order, or too few, fall back to the default for the count.
  layoutForTrack(layoutBytesFromLabels(std::vector<uint32_t>{2, 1}), 2, &l);
  EXPECT_EQ(l.nb_channels, 2);
  av_channel_layout_uninit(&l);
  // Truncated or inconsistent bytes are refused, not read past.
  auto bytes = layoutBytesFromLabels(labels);
  bytes.resize(bytes.size() - 1);
  EXPECT_FALSE(labelsOfLayoutBytes(bytes));
  EXPECT_FALSE(labelsOfLayoutBytes(std::vector<uint8_t>(5, 0xff)));
}

TEST(MovieFormatTables, CompressorChoice)
{
  EXPECT_EQ(codecForCompressor(0, fourcc("2vuy")), AV_CODEC_ID_MJPEG);
  EXPECT_EQ(codecForCompressor(0, fourcc("jpeg")), AV_CODEC_ID_MJPEG);
  EXPECT_EQ(codecForCompressor(0, fourcc("avc1")), AV_CODEC_ID_H264);
  EXPECT_EQ(codecForCompressor(fourcc("raw "), fourcc("yuvs")), AV_CODEC_ID_RAWVIDEO);
  EXPECT_EQ(codecForCompressor(fourcc("raw "), fourcc("jpeg")), AV_CODEC_ID_NONE);
  EXPECT_EQ(codecForCompressor(fourcc("avc1"), fourcc("2vuy")), AV_CODEC_ID_H264);
  EXPECT_EQ(pixelFormatForSource(fourcc("2vuy")), AV_PIX_FMT_UYVY422);
  EXPECT_EQ(pixelFormatForSource(fourcc("jpeg")), AV_PIX_FMT_NONE);
}

// ---- takes written and read back ----

class RecordingFixture : public ::testing::Test {
protected:
  kvtest::TempDir dir;
  std::string path = dir.file("take.mov");

  std::unique_ptr<MovieSink> open(const MovieWriterOptions& o = {})
  {
    OSStatus st = 1;
    auto sink = openMovieWriter(path, &st, o);
    EXPECT_EQ(st, 0);
    return sink;
  }
};

struct FormatCase {
  const char* name;
  AudioStreamBasicDescription out;
  uint32_t channels;
  AVCodecID codec;
  int outChannels; // what the file holds
  int outRate;
  bool exact; // lossless: each channel's tone alone
  std::vector<uint32_t> labels;
  uint64_t mask;       // expected layout in the file, 0: not checked
  int lfeChannel = -1; // a low-frequency channel: no mid-range tone expected
};

class RecordingFormats : public RecordingFixture,
                         public ::testing::WithParamInterface<FormatCase> {};

TEST_P(RecordingFormats, TracksFormatsDurationsAndTones)
{
  const FormatCase& c = GetParam();
  auto sink = open();
  ASSERT_TRUE(sink);
  FedTracks t;
  t.video = sink->addVideoTrack(video2vuy());
  ASSERT_GE(t.video, 0);
  for (int k = 0; k < 2; ++k) {
    const int a = sink->addAudioTrack(trackFormat(c.out, c.channels, c.labels));
    ASSERT_GE(a, 0) << c.name;
    t.audio.push_back(a);
    t.channels.push_back(c.channels);
  }
  TakePlan plan;
  plan.seconds = 2;
  ASSERT_EQ(kvtest::feedTake(*sink, t, plan), 0);
  ASSERT_EQ(sink->finish(), 0);

  auto m = kvtest::probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  EXPECT_EQ(m.format.find("mov"), 0u);
  ASSERT_EQ(m.count(AVMEDIA_TYPE_VIDEO), 1);
  ASSERT_EQ(m.count(AVMEDIA_TYPE_AUDIO), 2);
  const auto* v = m.video();
  EXPECT_EQ(v->codec, AV_CODEC_ID_MJPEG);
  EXPECT_EQ(v->width, 320);
  EXPECT_LE(v->start, kFrame); // AAC's priming moves all tracks later together
  EXPECT_NEAR(v->duration(), plan.seconds, kFrame);
  EXPECT_EQ(v->packets, 60);
  for (const auto& a : m.tracks) {
    if (a.type != AVMEDIA_TYPE_AUDIO)
      continue;
    EXPECT_EQ(a.codec, c.codec) << c.name;
    EXPECT_EQ(a.channels, c.outChannels) << c.name;
    EXPECT_EQ(a.sampleRate, c.outRate) << c.name;
    if (c.mask) {
      EXPECT_EQ(a.layoutMask, c.mask) << c.name;
    }
    // Starts with the picture, ends with it.
    EXPECT_NEAR(a.start, v->start, kFrame) << c.name;
    EXPECT_NEAR(a.decodedSeconds(), v->duration(), kFrame) << c.name;
    ASSERT_EQ(int(a.decoded.size()), c.outChannels);
    // Each channel carries its own tone (skip the first 0.2 s: codec start-up).
    const size_t from = size_t(a.sampleRate / 5), count = size_t(a.sampleRate);
    for (int ch = 0; ch < c.outChannels; ++ch) {
      const auto& x = a.decoded[size_t(ch)];
      if (c.outChannels != int(c.channels)) {
        // Downmixed: the first channel's tone is there at its share of the level.
        EXPECT_GT(kvtest::toneAmplitude(x, a.sampleRate, kvtest::toneFrequency(0), from, count),
                  0.25 / c.channels * 0.5)
            << c.name;
        continue;
      }
      if (ch == c.lfeChannel)
        continue; // band-limited by the codec, as it should be
      const double own =
          kvtest::toneAmplitude(x, a.sampleRate, kvtest::toneFrequency(uint32_t(ch)), from, count);
      EXPECT_NEAR(own, 0.25, c.exact ? 0.01 : 0.06) << c.name << " channel " << ch;
      const uint32_t other = ch == 0 ? 1 : 0;
      if (c.channels > 1) {
        EXPECT_LT(kvtest::toneAmplitude(x, a.sampleRate, kvtest::toneFrequency(other), from, count),
                  c.exact ? 0.001 : 0.02)
            << c.name << " channel " << ch;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RecordingFormats,
    ::testing::Values(
        FormatCase{"lpcm_s16le_stereo",
                   pcm(16, false, false),
                   2,
                   AV_CODEC_ID_PCM_S16LE,
                   2,
                   48000,
                   true,
                   {1, 2},
                   AV_CH_LAYOUT_STEREO},
        FormatCase{"lpcm_s24be_6",
                   pcm(24, false, true),
                   6,
                   AV_CODEC_ID_PCM_S24BE,
                   6,
                   48000,
                   true,
                   {1, 2, 3, 4, 5, 6},
                   AV_CH_LAYOUT_5POINT1_BACK},
        FormatCase{
            "lpcm_s32le_4", pcm(32, false, false), 4, AV_CODEC_ID_PCM_S32LE, 4, 48000, true, {}, 0},
        FormatCase{
            "lpcm_s8_mono", pcm(8, false, false), 1, AV_CODEC_ID_PCM_S8, 1, 48000, false, {}, 0},
        FormatCase{"lpcm_f32le_16",
                   pcm(32, true, false),
                   16,
                   AV_CODEC_ID_PCM_F32LE,
                   16,
                   48000,
                   true,
                   {},
                   0},
        FormatCase{"lpcm_f64be_stereo",
                   pcm(64, true, true),
                   2,
                   AV_CODEC_ID_PCM_F64BE,
                   2,
                   48000,
                   true,
                   {},
                   0},
        FormatCase{"aac_mono",
                   compressed(kAudioFormatMPEG4AAC),
                   1,
                   AV_CODEC_ID_AAC,
                   1,
                   48000,
                   false,
                   {3},
                   AV_CH_LAYOUT_MONO},
        FormatCase{"aac_stereo",
                   compressed(kAudioFormatMPEG4AAC),
                   2,
                   AV_CODEC_ID_AAC,
                   2,
                   48000,
                   false,
                   {1, 2},
                   AV_CH_LAYOUT_STEREO},
        FormatCase{"aac_6",
                   compressed(kAudioFormatMPEG4AAC),
                   6,
                   AV_CODEC_ID_AAC,
                   6,
                   48000,
                   false,
                   {},
                   0,
                   3},
        FormatCase{"alac_stereo",
                   compressed(kAudioFormatAppleLossless, 48000, 1),
                   2,
                   AV_CODEC_ID_ALAC,
                   2,
                   48000,
                   true,
                   {1, 2},
                   AV_CH_LAYOUT_STEREO},
        FormatCase{"alac_24bit_4",
                   compressed(kAudioFormatAppleLossless, 48000, 3),
                   4,
                   AV_CODEC_ID_ALAC,
                   4,
                   48000,
                   true,
                   {},
                   0},
        FormatCase{"amr_from_mono",
                   compressed(kAudioFormatAMR, 8000),
                   1,
                   AV_CODEC_ID_AMR_NB,
                   1,
                   8000,
                   false,
                   {},
                   0},
        FormatCase{"amr_from_stereo",
                   compressed(kAudioFormatAMR, 8000),
                   2,
                   AV_CODEC_ID_AMR_NB,
                   1,
                   8000,
                   false,
                   {},
                   0},
        FormatCase{"ima4_mono",
                   compressed(kAudioFormatAppleIMA4),
                   1,
                   AV_CODEC_ID_ADPCM_IMA_QT,
                   1,
                   48000,
                   false,
                   {},
                   0},
        FormatCase{"ima4_stereo",
                   compressed(kAudioFormatAppleIMA4),
                   2,
                   AV_CODEC_ID_ADPCM_IMA_QT,
                   2,
                   48000,
                   false,
                   {1, 2},
                   AV_CH_LAYOUT_STEREO}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(RecordingFixture, VideoCompressors)
{
  struct Case {
    OSType compressor;
    AVCodecID codec;
  };
  for (Case c : {Case{fourcc("jpeg"), AV_CODEC_ID_MJPEG}, Case{fourcc("avc1"), AV_CODEC_ID_H264},
                 Case{fourcc("raw "), AV_CODEC_ID_RAWVIDEO}}) {
    auto sink = open();
    ASSERT_TRUE(sink);
    FedTracks t;
    t.video = sink->addVideoTrack(video2vuy(c.compressor));
    ASSERT_GE(t.video, 0) << avcodec_get_name(c.codec);
    t.audio.push_back(sink->addAudioTrack(trackFormat(compressed(kAudioFormatMPEG4AAC), 2)));
    t.channels.push_back(2);
    TakePlan plan;
    plan.seconds = 2;
    ASSERT_EQ(kvtest::feedTake(*sink, t, plan), 0);
    ASSERT_EQ(sink->finish(), 0);
    auto m = kvtest::probeMovie(path, true);
    ASSERT_TRUE(m.opened) << m.error;
    ASSERT_TRUE(m.video());
    EXPECT_EQ(m.video()->codec, c.codec);
    EXPECT_EQ(m.video()->packets, 60) << avcodec_get_name(c.codec);
    EXPECT_NEAR(m.video()->duration(), 2.0, kFrame) << avcodec_get_name(c.codec);
  }
}

TEST_F(RecordingFixture, UnsupportedFormatsAreRefused)
{
  auto sink = open();
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->addAudioTrack(trackFormat(pcm(12, false, false), 2)), formatNotSupported);
  EXPECT_EQ(sink->addAudioTrack(trackFormat(compressed(fourcc("xxxx")), 2)), formatNotSupported);
  EXPECT_EQ(sink->addAudioTrack(trackFormat(pcm(16, false, false), 0)), paramErr);
  EXPECT_EQ(sink->addAudioTrack(trackFormat(pcm(16, false, false), 17)), paramErr);
  auto bad = video2vuy();
  bad.sourceCodec = fourcc("zzzz");
  EXPECT_EQ(sink->addVideoTrack(bad), formatNotSupported);
  bad = video2vuy();
  bad.width = 0;
  EXPECT_EQ(sink->addVideoTrack(bad), paramErr);
  ASSERT_GE(sink->addVideoTrack(video2vuy()), 0);
  EXPECT_EQ(sink->addVideoTrack(video2vuy()), paramErr);    // one video track per movie
  EXPECT_EQ(sink->writeAudio(0, nullptr, 10, 0), paramErr); // track 0 is video
  EXPECT_EQ(sink->writeVideo(5, std::span<const uint8_t>{}, 0), paramErr);
  EXPECT_EQ(sink->writeVideo(0, FrameBufferRef{}, 0), paramErr); // no frame
  EXPECT_EQ(sink->finish(), 0);
}

// Holds the writer thread where it lets go of a frame (the last holder frees it, on the
// writer thread once the frame is written) until the gate opens, so that the writer falls
// behind however fast or busy the machine. A writer call that waited for room would wait
// for ever: the hold gives up after a long while (once), and the test fails rather than hangs.
namespace {
class WriterGate {
public:
  ~WriterGate() { open(); }

  FrameBufferRef frame(std::span<const uint8_t> bytes)
  {
    auto release = [this](const FrameBuffer* f) {
      if (std::this_thread::get_id() != mFeeder) {
        std::unique_lock lock(mLock);
        mHeld = true;
        mChanged.notify_all();
        if (!mChanged.wait_for(lock, kGiveUp, [&] { return mOpen || mGaveUp; }))
          mGaveUp = true;
      }
      delete f;
    };
    return FrameBufferRef(new FrameBuffer{{bytes.begin(), bytes.end()}}, release);
  }

  bool waitUntilHeld()
  {
    std::unique_lock lock(mLock);
    return mChanged.wait_for(lock, kGiveUp, [&] { return mHeld; });
  }

  // Whether the writer was still held; it is not from then on.
  bool open()
  {
    std::lock_guard lock(mLock);
    mOpen = true;
    mChanged.notify_all();
    return !mGaveUp;
  }

private:
  static constexpr std::chrono::seconds kGiveUp{20};
  const std::thread::id mFeeder = std::this_thread::get_id();
  std::mutex mLock;
  std::condition_variable mChanged;
  bool mHeld = false, mOpen = false, mGaveUp = false;
};
} // namespace

// A writer that cannot keep up drops frames at once rather than hold up its caller (the
// camera's thread): with the writer held after its first frame, 1080p frames overflow its
// queue and the feed still ends while it is held; the frames it took are all in the movie
// and the rest are counted in the log.
TEST_F(RecordingFixture, AWriterThatCannotKeepUpDropsFramesWithoutWaiting)
{
  WriterGate gate; // outlives the sink, whose end lets go of the frames
  auto sink = open();
  ASSERT_TRUE(sink);
  const int track = sink->addVideoTrack(video2vuy(fourcc("jpeg"), 1920, 1080));
  ASSERT_GE(track, 0);
  std::vector<uint8_t> frame;
  kvtest::make2vuy(frame, 1920, 1080, 0);
  const int fed = 40; // 166 MB against a queue of 64
  ASSERT_EQ(sink->writeVideo(track, gate.frame(frame), 0), 0);
  ASSERT_TRUE(gate.waitUntilHeld()) << "the writer never let go of its first frame";
  for (int i = 1; i < fed; ++i)
    ASSERT_EQ(sink->writeVideo(track, gate.frame(frame), int64_t(i) * 1000000000LL / 30), 0);
  EXPECT_TRUE(gate.open()) << "the feed waited for the writer";
  const int dropped = int(sink->droppedVideoFrames());
  EXPECT_GT(dropped, 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(sink->finish(), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("-[MovieWriter finish] dropped frames ### Err " + std::to_string(dropped)),
            std::string::npos)
      << log;
  EXPECT_LT(dropped, fed - 1); // it queued frames besides the one it held
  auto m = kvtest::probeMovie(path, false);
  ASSERT_TRUE(m.opened) << m.error;
  ASSERT_TRUE(m.video());
  EXPECT_EQ(m.video()->packets, int64_t(fed - dropped));
}

// Take after take, the writer gives back everything it took: a writer left 64 KiB (its I/O
// buffer) behind per take. Measured on the heap of a plain build; an AddressSanitizer build
// has its own allocator, and its leak check at exit covers the same sequence.
TEST_F(RecordingFixture, TakeAfterTakeLeavesNothingBehind)
{
  auto oneTake = [&] {
    auto sink = open();
    ASSERT_TRUE(sink);
    FedTracks t;
    t.audio.push_back(sink->addAudioTrack(trackFormat(pcm(16, false, false), 1)));
    t.channels.push_back(1);
    TakePlan plan;
    plan.seconds = 0.2;
    ASSERT_EQ(kvtest::feedTake(*sink, t, plan), 0);
    ASSERT_EQ(sink->finish(), 0);
  };
  auto heapInUse = [] {
    const struct mallinfo2 m = mallinfo2();
    return int64_t(m.uordblks + m.hblkhd);
  };
  for (int i = 0; i < 3; ++i) // the codecs' own tables, made once
    oneTake();
  const int64_t before = heapInUse();
  constexpr int kTakes = 32;
  for (int i = 0; i < kTakes && !HasFatalFailure(); ++i)
    oneTake();
  const int64_t grown = heapInUse() - before;
  std::fprintf(stderr, "measured: the heap grew %lld bytes in %d takes\n", (long long)grown,
               kTakes);
#if defined(__SANITIZE_ADDRESS__)
  (void)grown;
#else
  EXPECT_LT(grown, int64_t(kTakes) * (16 << 10)) << "bytes kept after " << kTakes << " takes";
#endif
}

TEST_F(RecordingFixture, PausedTakeIsContinuous)
{
  auto sink = open();
  ASSERT_TRUE(sink);
  FedTracks t;
  t.video = sink->addVideoTrack(video2vuy());
  t.audio.push_back(sink->addAudioTrack(trackFormat(pcm(16, false, false), 1)));
  t.channels.push_back(1);
  TakePlan plan;
  plan.seconds = 3;
  plan.pauseAt = 1.0;
  plan.pauseFor = 2.0;
  ASSERT_EQ(kvtest::feedTake(*sink, t, plan), 0);
  ASSERT_EQ(sink->finish(), 0);
  auto m = kvtest::probeMovie(path, true);
  ASSERT_TRUE(m.opened);
  const auto* v = m.video();
  ASSERT_TRUE(v);
  // As long as the time recorded, not the wall time.
  EXPECT_NEAR(v->duration(), 3.0, kFrame);
  for (size_t i = 1; i < v->packetTimes.size(); ++i)
    EXPECT_LT(v->packetTimes[i] - v->packetTimes[i - 1], 1.5 * kFrame) << "gap at frame " << i;
  const auto& a = m.tracks[size_t(t.audio[0])];
  EXPECT_NEAR(a.decodedSeconds(), 3.0, kFrame);
  // The tone runs on across the pause: every 50 ms window holds it.
  const auto& x = a.decoded[0];
  for (size_t from = 0; from + 2400 <= x.size(); from += 2400)
    EXPECT_NEAR(kvtest::toneAmplitude(x, 48000, 250, from, 2400), 0.25, 0.01)
        << "at " << from / 48000.0;
}

TEST_F(RecordingFixture, LateAudioStartsInPlaceAndLostTrackIsFilled)
{
  auto sink = open();
  ASSERT_TRUE(sink);
  const int video = sink->addVideoTrack(video2vuy());
  const int a = sink->addAudioTrack(trackFormat(pcm(16, false, false), 1));
  const int lost = sink->addAudioTrack(trackFormat(compressed(kAudioFormatMPEG4AAC), 1));
  std::vector<uint8_t> frame;
  std::vector<float> tone(480, 0.5f);
  for (int i = 0; i < 60; ++i) {
    kvtest::make2vuy(frame, 320, 240, i);
    ASSERT_EQ(sink->writeVideo(video, frame, int64_t(i) * 1000000000LL / 30), 0);
  }
  // The first audio buffer was captured 100 ms into the run: silence before it.
  for (int i = 0; i < 190; ++i)
    ASSERT_EQ(sink->writeAudio(a, tone.data(), 480, 100000000LL + int64_t(i) * 10000000LL), 0);
  ASSERT_EQ(sink->writeAudio(lost, tone.data(), 480, 0), 0);
  sink->trackLost(lost);
  ASSERT_EQ(sink->finish(), 0);
  auto m = kvtest::probeMovie(path, true);
  ASSERT_TRUE(m.opened);
  const auto& x = m.tracks[size_t(a)].decoded[0];
  ASSERT_GT(x.size(), 6000u);
  EXPECT_NEAR(x[4700], 0.0f, 1e-3f); // before 100 ms: silence
  EXPECT_NEAR(x[5000], 0.5f, 0.01f); // after: the signal
  EXPECT_NEAR(m.tracks[size_t(a)].decodedSeconds(), 2.0, kFrame);
  // The lost track is as long as the others.
  EXPECT_NEAR(m.tracks[size_t(lost)].decodedSeconds(), 2.0, kFrame);
}

// ---- clock drift ----
// A device 200 ppm fast (about the most a real one is off), stamped on the run clock, over
// two minutes: the writer follows its drift slowly; without the correction the sound runs
// long by what it gained (24 ms).

class RecordingDrift : public RecordingFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordingDrift, FastAudioClockStaysWithThePicture)
{
  const bool correct = GetParam();
  MovieWriterOptions o;
  o.driftCorrection = correct;
  auto sink = open(o);
  ASSERT_TRUE(sink);
  FedTracks t;
  t.video = sink->addVideoTrack(video2vuy(0, 160, 120));
  t.audio.push_back(sink->addAudioTrack(trackFormat(pcm(16, false, false), 2)));
  t.channels.push_back(2);
  t.audio.push_back(sink->addAudioTrack(trackFormat(compressed(kAudioFormatMPEG4AAC), 2)));
  t.channels.push_back(2);
  TakePlan plan;
  plan.seconds = 120;
  plan.width = 160;
  plan.height = 120;
  plan.audioClock = 1.0002;
  ASSERT_EQ(kvtest::feedTake(*sink, t, plan), 0);
  ASSERT_EQ(sink->finish(), 0);
  auto m = kvtest::probeMovie(path, true);
  ASSERT_TRUE(m.opened);
  // Against the take's length (fed faster than real time, the writer drops pictures): the
  // correction leaves the dead band and what closes it at 200 ppm (11 ms).
  const double pcmAudio = m.tracks[size_t(t.audio[0])].decodedSeconds();
  if (correct)
    EXPECT_NEAR(pcmAudio, plan.seconds, 0.013);
  else
    EXPECT_GT(pcmAudio - plan.seconds, 0.020); // what the correction removes
  // The AAC track the same, but for its priming and last frame (2048 samples at most).
  const double aacAudio = m.tracks[size_t(t.audio[1])].decodedSeconds();
  EXPECT_GE(aacAudio, pcmAudio - 0.001);
  EXPECT_LT(aacAudio, pcmAudio + 2048 / 48000.0);
}

INSTANTIATE_TEST_SUITE_P(Drift, RecordingDrift, ::testing::Values(true, false),
                         [](const auto& param) {
                           return param.param ? "Corrected" : "Uncorrected";
                         });

// ---- bad places and failing disks ----

TEST(RecordingErrors, UnusablePathsGiveAStatus)
{
  kvtest::TempDir dir;
  OSStatus st = 0;
  EXPECT_FALSE(openMovieWriter(dir.file("no such folder/take.mov"), &st));
  EXPECT_EQ(st, fnfErr);
  std::filesystem::create_directory(dir.file("a folder.mov"));
  EXPECT_FALSE(openMovieWriter(dir.file("a folder.mov"), &st));
  EXPECT_EQ(st, notAFileErr);
  // Devices are not movie files either.
  EXPECT_FALSE(openMovieWriter("/dev/null", &st));
  EXPECT_EQ(st, notAFileErr);
  EXPECT_FALSE(openMovieWriter("", &st));
  EXPECT_EQ(st, paramErr);
  if (geteuid() != 0) { // root writes anywhere
    const auto ro = dir.file("read-only");
    std::filesystem::create_directory(ro);
    chmod(ro.c_str(), 0555);
    EXPECT_FALSE(openMovieWriter(ro + "/take.mov", &st));
    EXPECT_EQ(st, permErr);
    chmod(ro.c_str(), 0755);
  }
}

TEST(RecordingErrors, FullDiskEndsTheTakeWithAStatus)
{
  // A real full disk where a tmpfs can be mounted; else the fault switch's write error.
  kvtest::SmallDisk disk(2u << 20);
  kvtest::TempDir plain;
  const std::string path =
      disk.mounted() ? (disk.path() / "take.mov").string() : plain.file("take.mov");
  if (!disk.mounted())
    kvfault::arm("MovieWriter write", dskFulErr);
  OSStatus st = 1;
  auto sink = openMovieWriter(path, &st);
  ASSERT_TRUE(sink);
  FedTracks t;
  t.video = sink->addVideoTrack(video2vuy(0, 1280, 720));
  TakePlan plan;
  plan.seconds = 3;
  plan.width = 1280;
  plan.height = 720;
  kvtest::feedTake(*sink, t, plan);
  EXPECT_EQ(sink->finish(), dskFulErr);
  EXPECT_EQ(sink->status(), dskFulErr);
  // What fitted is there, up to the disk's size.
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  EXPECT_LE(sink->statistics().fileBytes, int64_t(2u << 20));
  kvfault::clear();
}

TEST_F(RecordingFixture, FailingWriteMidTakeKeepsWhatWasWritten)
{
  auto sink = open();
  ASSERT_TRUE(sink);
  FedTracks t;
  t.video = sink->addVideoTrack(video2vuy());
  t.audio.push_back(sink->addAudioTrack(trackFormat(compressed(kAudioFormatMPEG4AAC), 2)));
  t.channels.push_back(2);
  TakePlan plan;
  plan.seconds = 3;
  ASSERT_EQ(kvtest::feedTake(*sink, t, plan), 0);
  // Let the writer catch up (the fragments up to two seconds are in the file; read with one
  // reader while it is still being written), then fail
  // its next write as a full disk would.
  auto writtenUpTo = [&](double seconds) {
    auto probed = kvtest::probeMovieWith(kvtest::MovieReader::FFmpeg, path, false);
    if (!probed.opened || probed.tracks.size() != 2)
      return false;
    for (const auto& k : probed.tracks)
      if (k.duration() < seconds)
        return false;
    return true;
  };
  bool caughtUp = false;
  for (int i = 0; i < 600 && !(caughtUp = writtenUpTo(1.8)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(caughtUp) << "the writer did not write the first two seconds within 30 s";
  kvfault::arm("MovieWriter write", dskFulErr);
  OSStatus later = 0;
  for (int i = 0; i < 200 && !later; ++i) {
    std::vector<uint8_t> f;
    kvtest::make2vuy(f, 320, 240, 90 + i);
    later = sink->writeVideo(t.video, f, int64_t(90 + i) * 1000000000LL / 30);
    if (!later)
      later = sink->status();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kvfault::clear();
  EXPECT_EQ(later, dskFulErr);
  EXPECT_EQ(sink->finish(), dskFulErr);
  auto m = kvtest::probeCutMovie(path, false);
  ASSERT_TRUE(m.opened) << m.error;
  ASSERT_TRUE(m.video());
  // Three seconds were written before the failure: at most about the last second is lost.
  for (const auto& k : m.tracks)
    EXPECT_GE(k.duration(), 1.8) << "track type " << k.type;
}

// ---- a killed recording ----

// Run by the test below in a child process: records in real time until killed.
TEST(RecordingCrash, ChildWriter)
{
  const char* path = getenv("KV_RECORDING_CHILD_PATH");
  if (!path)
    GTEST_SKIP() << "only run as the child of KilledTakeStaysPlayable";
  OSStatus st = 0;
  auto sink = openMovieWriter(path, &st);
  ASSERT_TRUE(sink);
  FedTracks t;
  t.video = sink->addVideoTrack(video2vuy());
  t.audio.push_back(sink->addAudioTrack(trackFormat(compressed(kAudioFormatMPEG4AAC), 2)));
  t.channels.push_back(2);
  t.audio.push_back(sink->addAudioTrack(trackFormat(pcm(16, false, false), 1)));
  t.channels.push_back(1);
  TakePlan plan;
  plan.seconds = 30;
  plan.realTime = true;
  kvtest::feedTake(*sink, t, plan);
  _exit(3); // never reached in the test: the parent kills us first
}

TEST(RecordingCrash, KilledTakeStaysPlayable)
{
  kvtest::TempDir dir;
  const std::string path = dir.file("killed.mov");
  const pid_t pid =
      kvtest::spawnSelf("RecordingCrash.ChildWriter", {"KV_RECORDING_CHILD_PATH=" + path});
  ASSERT_GT(pid, 0);
  // Killed once the file holds two seconds of every track (its fragments are flushed as
  // they are made; a busy machine only makes the child slower).
  const bool recorded = kvtest::waitUntilMovieHolds(path, 3, 2.0, 25000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  ASSERT_TRUE(recorded) << "the child did not record two seconds within 25 s";

  std::string out;
  kvtest::expectKilledTakePlayable(path, &out);
  if (HasFatalFailure())
    return;
  EXPECT_NE(out.find("codec_type=video"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=pcm_s16le"), std::string::npos) << out;
}
