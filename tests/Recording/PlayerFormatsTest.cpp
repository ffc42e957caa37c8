// Every output format a sound track can be written in, read back by FFmpeg's and by
// GStreamer's demuxer and decoders: each reader on its own must find each channel's own
// tone at its level, and the two must agree. Also the sound descriptions put right in the
// header, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "Base/ByteStream.h"
#include "Codecs/AudioEncoder.h"
#include "Codecs/MovieWriter.h"
#include "Codecs/LpcmSampleEntries.h"
#include "MovieProbe.h"
#include "TakeFeeder.h"
#include "TestSupport.h"

using namespace kvcodec;

namespace {

// Sound is tested here in two ways. The parameterised test writes a two-second take per output
// format through the movie writer, then probes the finished file with two independent readers and
// compares what they decoded. The other tests build a small QuickTime header by hand, pass it to
// rewriteLinearPcmDescriptions and check the bytes that come back. That header ends with the sound
// description, so the tests find the description by counting back from the end of the buffer.
constexpr double kFrame = 1.0 / 30;

struct PlayerCase {
  std::string name;
  AudioStreamBasicDescription out;
  uint32_t channels;
  AVCodecID codec;
  // One label per channel, in channel order; when empty, the track is added without a layout.
  std::vector<uint32_t> labels;
  double tolerance;    // of each channel's tone amplitude (0.25 fed)
  int lfeChannel = -1; // band-limited by the codec: no mid-range tone expected
};

// Leaves the channel count out: the test body fills it in from PlayerCase::channels.
AudioStreamBasicDescription coded(uint32_t id, double rate = 48000, uint32_t flags = 0)
{
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = id;
  d.mFormatFlags = flags;
  return d;
}

std::vector<PlayerCase> playerCases()
{
  std::vector<PlayerCase> cases;
  // Every linear PCM row at eight channels with a 7.1 layout.
  const std::vector<uint32_t> surround = {1, 2, 3, 4, 5, 6, 10, 11};
  for (const auto& row : pcmFormatTable()) {
    auto d = descriptionForPcmCodec(row.codec, 48000, 8);
    // 8-bit samples move in steps of 1/128, about 0.008 of full scale, so these rows need a wider
    // tolerance than the deeper ones.
    cases.push_back({std::string("lpcm_") + avcodec_get_name(row.codec) + "_8ch", *d, 8, row.codec,
                     surround, row.bits == 8 ? 0.01 : 0.002});
  }
  // A stereo 32-bit float track, the default format.
  cases.push_back({"lpcm_pcm_f32le_stereo",
                   *descriptionForPcmCodec(AV_CODEC_ID_PCM_F32LE, 48000, 2),
                   2,
                   AV_CODEC_ID_PCM_F32LE,
                   {1, 2},
                   0.002});
  cases.push_back({"aac_stereo", coded(kAudioFormatMPEG4AAC), 2, AV_CODEC_ID_AAC, {1, 2}, 0.06});
  // For Apple Lossless the format flags give the source depth: 1 is 16-bit, 3 is 24-bit.
  cases.push_back({"alac_16bit_stereo",
                   coded(kAudioFormatAppleLossless, 48000, 1),
                   2,
                   AV_CODEC_ID_ALAC,
                   {1, 2},
                   0.002});
  cases.push_back({"alac_24bit_6ch",
                   coded(kAudioFormatAppleLossless, 48000, 3),
                   6,
                   AV_CODEC_ID_ALAC,
                   {1, 2, 3, 4, 5, 6},
                   0.002});
  // The closing 3 is lfeChannel, a zero-based index: it picks the fourth channel, whose label is
  // 4.
  cases.push_back(
      {"aac_6ch", coded(kAudioFormatMPEG4AAC), 6, AV_CODEC_ID_AAC, {1, 2, 3, 4, 5, 6}, 0.06, 3});
  cases.push_back(
      {"ima4_stereo", coded(kAudioFormatAppleIMA4), 2, AV_CODEC_ID_ADPCM_IMA_QT, {1, 2}, 0.03});
  // Only the output runs at 8 kHz; the test still declares its input as 48 kHz, so this case also
  // covers a change of rate.
  cases.push_back({"amr_nb_mono", coded(kAudioFormatAMR, 8000), 1, AV_CODEC_ID_AMR_NB, {}, 0.08});
  return cases;
}

class PlayerFormats : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(PlayerFormats, EachReaderFindsEachChannelsToneAtItsLevel)
{
  const PlayerCase& c = GetParam();
  kvtest::TempDir dir;
  const std::string path = dir.file("take.mov");
  OSStatus st = 1;
  auto sink = openMovieWriter(path, &st);
  ASSERT_TRUE(sink);
  kvtest::FedTracks t;
  VideoTrackFormat v;
  v.sourceCodec = fourcc("2vuy");
  v.width = 320;
  v.height = 240;
  v.frameRate = 30;
  t.video = sink->addVideoTrack(v);
  AudioTrackFormat f;
  f.sampleRate = 48000;
  f.channels = c.channels;
  f.output = c.out;
  // Must follow the copy of c.out, which would otherwise overwrite the count.
  f.output.mChannelsPerFrame = c.channels;
  if (!c.labels.empty())
    f.layout = layoutBytesFromLabels(c.labels);
  const int a = sink->addAudioTrack(f);
  ASSERT_GE(a, 0);
  t.audio.push_back(a);
  t.channels.push_back(c.channels);
  kvtest::TakePlan plan;
  plan.seconds = 2;
  ASSERT_EQ(kvtest::feedTake(*sink, t, plan), 0);
  // The movie has to be finished before either reader opens the file.
  ASSERT_EQ(sink->finish(), 0);

  // Indexed by the reader's enum value, so the two enumerators must be 0 and 1. Both results
  // outlive the loop for the comparison at the end.
  kvtest::ProbedMovie read[2];
  for (auto reader : {kvtest::MovieReader::FFmpeg, kvtest::MovieReader::GStreamer}) {
    SCOPED_TRACE(kvtest::readerName(reader));
    auto& m = read[int(reader)];
    m = kvtest::probeMovieWith(reader, path, true);
    ASSERT_TRUE(m.opened) << m.error;
    const auto sound = m.audio();
    ASSERT_EQ(sound.size(), 1u);
    const kvtest::ProbedTrack& k = *sound[0];
    EXPECT_EQ(k.codec, c.codec) << k.caps;
    // AMR is expected to decode to one channel whatever was asked for; other codecs must keep
    // their channel count.
    ASSERT_EQ(k.decoded.size(), c.channels == 1 || c.codec != AV_CODEC_ID_AMR_NB ? c.channels : 1u);
    // The slack depends on the decoded rate: at 48 kHz it is 0.033 + 0.043 = 0.076 s, at 8 kHz
    // 0.033 + 0.256 = 0.289 s.
    EXPECT_NEAR(k.decodedSeconds(), plan.seconds, kFrame + 2048.0 / k.sampleRate);
    // Measures one second starting 0.2 s in, samples 9600 to 57600 at 48 kHz, which stays clear of
    // both ends of the two-second take.
    const size_t from = size_t(k.sampleRate / 5), count = size_t(k.sampleRate);
    std::string figures;
    for (size_t ch = 0; ch < k.decoded.size(); ++ch) {
      const auto& x = k.decoded[ch];
      const double own =
          kvtest::toneAmplitude(x, k.sampleRate, kvtest::toneFrequency(uint32_t(ch)), from, count);
      if (int(ch) != c.lfeChannel) {
        EXPECT_NEAR(own, 0.25, c.tolerance) << "channel " << ch;
      }
      if (k.decoded.size() > 1) {
        // Channel 0 is checked for channel 1's tone and the others for channel 0's, so a swap with
        // channel 0 or a downmix fails. The limit of 0.02 is about 22 dB below the 0.25 fed. The
        // low-frequency channel is checked here too.
        const uint32_t other = ch == 0 ? 1 : 0;
        EXPECT_LT(kvtest::toneAmplitude(x, k.sampleRate, kvtest::toneFrequency(other), from, count),
                  0.02)
            << "channel " << ch;
      }
      const auto s = kvtest::analyseChannel(x, k.sampleRate, from, count);
      char cell[64];
      std::snprintf(cell, sizeof cell, " %.1f Hz %.2f dB", s.toneHz, s.levelDb);
      figures += cell;
    }
    std::fprintf(stderr, "measured %s %s:%s\n", c.name.c_str(), kvtest::readerName(reader),
                 figures.c_str());
  }
  kvtest::expectReadersAgree(read[0], read[1], c.name);
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores, so a new
// case's name must be too.
INSTANTIATE_TEST_SUITE_P(Every, PlayerFormats, ::testing::ValuesIn(playerCases()),
                         [](const auto& p) { return p.param.name; });

// ---- the header's sound descriptions ----

uint32_t at32(const std::vector<uint8_t>& v, size_t i) { return ByteReader(v, i).u32(); }

// A version-1 description as the muxer writes one: wave{frma, enda}, then a chan atom.
std::vector<uint8_t> v1Entry(const char* type, uint16_t channels, uint16_t rate, int enda,
                             bool chan = true)
{
  ByteWriter e;
  e.u32(0); // the size, once known
  e.u32(fourcc(std::string_view(type, 4)));
  e.u16(0);
  e.u32(0); // reserved
  e.u16(1); // data reference index
  // Bytes 16 and 17 hold the version; the version-0 test clears exactly these two.
  e.u16(1);
  e.u16(0);
  e.u32(0); // version 1
  e.u16(channels);
  e.u16(16);
  e.u16(0xFFFE);
  e.u16(0);
  // The rate is 16.16 fixed point. The cast comes first because 48000 << 16 would overflow a
  // signed int.
  e.u32(uint32_t(rate) << 16);
  e.u32(1);
  e.u32(4);
  e.u32(4);
  e.u32(2);
  if (enda >= 0) {
    // The wave atom's own header, then frma, enda and the empty closing atom: 38 bytes.
    e.u32(8 + 12 + 10 + 8);
    e.u32(fourcc("wave"));
    e.u32(12);
    e.u32(fourcc("frma"));
    e.u32(fourcc(std::string_view(type, 4)));
    e.u32(10);
    e.u32(fourcc("enda"));
    e.u16(uint16_t(enda));
    e.u32(8);
    e.u32(0);
  }
  if (chan) {
    e.u32(24);
    e.u32(fourcc("chan"));
    // Sixteen different bytes, so that a shifted or partly copied layout shows up in the
    // comparison.
    for (int i = 0; i < 16; ++i)
      e.u8(uint8_t(i + 1));
  }
  // With both atoms the entry is 52 + 38 + 24 = 114 bytes; without chan it is 90.
  e.patchU32(0, uint32_t(e.size()));
  return e.take();
}

// ftyp, then moov/trak/mdia/minf/stbl/stsd around the entry.
std::vector<uint8_t> header(const std::vector<uint8_t>& entry)
{
  ByteWriter stsd;
  stsd.u32(uint32_t(16 + entry.size()));
  stsd.u32(fourcc("stsd"));
  stsd.u32(0);
  stsd.u32(1);
  stsd.raw(entry);
  std::vector<uint8_t> inner = stsd.take();
  // Wraps from the inside out, each box adding 8 bytes around the last.
  for (const char* box : {"stbl", "minf", "mdia", "trak", "moov"}) {
    ByteWriter outer;
    outer.u32(uint32_t(8 + inner.size()));
    outer.u32(fourcc(box));
    outer.raw(inner);
    inner = outer.take();
  }
  ByteWriter h;
  // ftyp takes 12 bytes, so moov starts at offset 12, which the broken-size test relies on.
  h.u32(12);
  h.u32(fourcc("ftyp"));
  h.u32(fourcc("qt  "));
  h.raw(inner);
  return h.take();
}

TEST(SoundDescriptions, DeepPcmBecomesVersionTwoWithItsByteOrderInTheFlags)
{
  struct Case {
    const char* type;
    int enda; // -1: no wave atom
    uint32_t bits, flags;
  };
  // Flag bits: 1 float, 2 big-endian, 4 signed integer, 8 packed. An enda of 1 means
  // little-endian, so bit 2 is set only where enda is 0.
  const Case cases[] = {
      {"in24", 1, 24, 4 | 8},     {"in24", 0, 24, 2 | 4 | 8}, {"in32", 1, 32, 4 | 8},
      {"in32", 0, 32, 2 | 4 | 8}, {"fl32", 1, 32, 1 | 8},     {"fl32", 0, 32, 1 | 2 | 8},
      {"fl64", 1, 64, 1 | 8},     {"fl64", 0, 64, 1 | 2 | 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " enda " + std::to_string(c.enda));
    const auto entry = v1Entry(c.type, 8, 48000, c.enda);
    auto h = header(entry);
    const size_t before = h.size();
    ASSERT_EQ(rewriteLinearPcmDescriptions(h), 1);
    // The length must not change, or the sizes of the enclosing boxes would no longer fit.
    ASSERT_EQ(h.size(), before);
    const size_t e = h.size() - entry.size();
    EXPECT_EQ(at32(h, e), entry.size()) << "same size";
    EXPECT_EQ(std::memcmp(&h[e + 4], "lpcm", 4), 0);
    EXPECT_EQ(h[e + 15], 1) << "data reference index kept";
    EXPECT_EQ(at32(h, e + 16) >> 16, 2u) << "version";
    EXPECT_EQ(at32(h, e + 36), 72u);
    double rate = 0;
    // The rate is now a 64-bit float stored big-endian, so it is put together from two words
    // before its bits are copied into a double.
    const uint64_t bits = uint64_t(at32(h, e + 40)) << 32 | at32(h, e + 44);
    std::memcpy(&rate, &bits, 8);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(at32(h, e + 48), 8u) << "channels";
    EXPECT_EQ(at32(h, e + 56), c.bits);
    EXPECT_EQ(at32(h, e + 60), c.flags);
    // Bytes per sample times the eight channels: 24-bit gives 3 * 8 = 24.
    EXPECT_EQ(at32(h, e + 64), c.bits / 8 * 8) << "bytes per packet";
    EXPECT_EQ(at32(h, e + 68), 1u);
    // The channel layout follows, then a free atom to the old size.
    EXPECT_EQ(std::memcmp(&h[e + 72], &entry[entry.size() - 24], 24), 0) << "chan kept";
    if (c.enda >= 0) {
      EXPECT_EQ(std::memcmp(&h[e + 96 + 4], "free", 4), 0);
      // The new description takes 72 + 24 = 96 of the 114 bytes, leaving a free atom of 18.
      EXPECT_EQ(at32(h, e + 96), entry.size() - 96);
    }
  }
}

// With nothing but the wave atom to replace (no channel layout: found by the user
// simulator under UndefinedBehaviorSanitizer, which the copy of no extensions upset).
TEST(SoundDescriptions, DeepPcmWithoutAChannelLayoutBecomesVersionTwo)
{
  const auto entry = v1Entry("fl32", 2, 48000, 1, false);
  auto h = header(entry);
  const size_t before = h.size();
  ASSERT_EQ(rewriteLinearPcmDescriptions(h), 1);
  ASSERT_EQ(h.size(), before);
  const size_t e = h.size() - entry.size();
  EXPECT_EQ(std::memcmp(&h[e + 4], "lpcm", 4), 0);
  EXPECT_EQ(at32(h, e + 48), 2u) << "channels";
  EXPECT_EQ(at32(h, e + 60), 1u | 8u) << "float, packed, little-endian";
  EXPECT_EQ(std::memcmp(&h[e + 72 + 4], "free", 4), 0);
  // Without a layout the free atom follows the 72 fixed bytes directly: 90 - 72 = 18.
  EXPECT_EQ(at32(h, e + 72), entry.size() - 72);
}

TEST(SoundDescriptions, OtherDescriptionsAndBrokenAtomsAreLeftAlone)
{
  // 16-bit and compressed sound, a version-0 deep PCM, sizes that overrun their parent.
  for (const char* type : {"sowt", "twos", "mp4a", "alac"}) {
    auto h = header(v1Entry(type, 2, 48000, 1));
    const auto copy = h;
    EXPECT_EQ(rewriteLinearPcmDescriptions(h), 0) << type;
    EXPECT_EQ(h, copy) << type;
  }
  auto v0 = v1Entry("fl32", 2, 48000, 1);
  // Type and atoms stay those of an entry that would be rewritten; only the version differs.
  v0[17] = 0;
  v0[16] = 0;
  auto h = header(v0);
  auto copy = h;
  EXPECT_EQ(rewriteLinearPcmDescriptions(h), 0);
  EXPECT_EQ(h, copy);
  auto broken = header(v1Entry("fl32", 2, 48000, 1));
  // This is the low byte of moov's size, which goes from 170 to 240 while only 170 bytes remain.
  broken[12 + 3] = 0xF0; // moov claims more than there is
  copy = broken;
  EXPECT_EQ(rewriteLinearPcmDescriptions(broken), 0);
  EXPECT_EQ(broken, copy);
  std::vector<uint8_t> empty;
  EXPECT_EQ(rewriteLinearPcmDescriptions(empty), 0);
}

} // namespace
