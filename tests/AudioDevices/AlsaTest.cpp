// The ALSA backend's mappings on recorded parameter spaces and a fake /proc tree, and its
// enumeration on this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Devices/Alsa/AlsaAudio.h"
#include "Devices/Alsa/AlsaFormats.h"
#include "TestSupport.h"

using namespace kvdev;
namespace fs = std::filesystem;

namespace {

std::string readFixture(const std::string& name)
{
  std::ifstream f(std::string(KV_FIXTURES_DIR) + "/alsa/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool contains(const std::vector<AudioStreamBasicDescription>& list, const char* format, double rate,
              uint32_t channels)
{
  const auto want = alsaStreamDescription(*alsaSampleFormatNamed(format), rate, channels);
  for (auto& d : list)
    if (std::memcmp(&d, &want, sizeof d) == 0)
      return true;
  return false;
}

} // namespace

// Our table agrees with libasound about every format in it, and maps both ways.
TEST(AlsaFormats, SampleFormatTableAgreesWithLibasoundAndRoundTrips)
{
  for (auto& row : alsaSampleFormatTable()) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(snd_pcm_format_name(row.format), row.name);
    EXPECT_EQ(snd_pcm_format_physical_width(row.format), int(row.bytes * 8));
    EXPECT_EQ(snd_pcm_format_width(row.format), int(row.bits));
    EXPECT_EQ(snd_pcm_format_float(row.format) == 1, (row.flags & kAudioFormatFlagIsFloat) != 0);
    if (!snd_pcm_format_float(row.format)) {
      EXPECT_EQ(snd_pcm_format_signed(row.format) == 1,
                (row.flags & kAudioFormatFlagIsSignedInteger) != 0);
    }
    EXPECT_EQ(snd_pcm_format_big_endian(row.format) == 1,
              (row.flags & kAudioFormatFlagIsBigEndian) != 0);
    EXPECT_EQ(alsaSampleFormat(row.format), &row);
    EXPECT_EQ(alsaSampleFormatNamed(row.name), &row);
    for (uint32_t ch : {1u, 2u, 8u})
      EXPECT_EQ(alsaSampleFormatFor(alsaStreamDescription(row, 48000, ch)), &row);
  }
  EXPECT_FALSE(alsaSampleFormat(SND_PCM_FORMAT_MU_LAW));
  EXPECT_FALSE(alsaSampleFormatNamed("S20_LE"));
  auto aac = canonicalFloatFormat(48000, 2);
  aac.mFormatID = kAudioFormatMPEG4AAC;
  EXPECT_FALSE(alsaSampleFormatFor(aac));
  // Our float format is the FLOAT_LE row.
  EXPECT_EQ(alsaSampleFormatFor(canonicalFloatFormat(44100, 6))->format, SND_PCM_FORMAT_FLOAT_LE);
}

TEST(AlsaFormats, RecordedSpacesGiveTheirFormatLists)
{
  struct Case {
    const char* file;
    size_t count;
    std::vector<std::tuple<const char*, double, uint32_t>> in, out;
  };
  const Case cases[] = {
      {"usb-interface-capture.txt",
       3 * 7 * 4,
       {{"S16_LE", 44100, 2}, {"S24_3LE", 96000, 8}, {"S32_LE", 88200, 5}},
       {{"S16_LE", 192000, 2}, {"S16_LE", 48000, 1}, {"FLOAT_LE", 48000, 2}}},
      {"hda-analog-playback.txt",
       2 * 7 * 4,
       {{"S32_LE", 192000, 8}, {"S16_LE", 44100, 2}},
       {{"S16_LE", 88200, 2}, {"S16_LE", 48000, 9}}},
      {"webcam-mic-capture.txt", 1, {{"S16_LE", 16000, 1}}, {{"S16_LE", 48000, 1}}},
      // The range holds all 11 standard rates; MU_LAW and S20_LE are not ours and drop out.
      {"loopback-range.txt",
       3 * 2 * 11,
       {{"FLOAT_LE", 8000, 1}, {"U8", 192000, 2}, {"S16_LE", 22050, 2}},
       {{"FLOAT_LE", 12000, 1}, {"S16_LE", 48000, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto space = parseAlsaHwSpace(readFixture(c.file));
    ASSERT_TRUE(space);
    const auto list = alsaFormatList(*space);
    EXPECT_EQ(list.size(), c.count);
    for (auto& [f, r, ch] : c.in)
      EXPECT_TRUE(contains(list, f, r, ch)) << f << " " << r << " " << ch;
    for (auto& [f, r, ch] : c.out)
      EXPECT_FALSE(contains(list, f, r, ch)) << f << " " << r << " " << ch;
    // Device order: sample formats outer, channels, then rates rising.
    for (size_t i = 1; i < list.size(); ++i) {
      if (list[i].mFormatFlags == list[i - 1].mFormatFlags &&
          list[i].mBitsPerChannel == list[i - 1].mBitsPerChannel &&
          list[i].mChannelsPerFrame == list[i - 1].mChannelsPerFrame) {
        EXPECT_GT(list[i].mSampleRate, list[i - 1].mSampleRate);
      }
    }
    // The text form reads back to the same space.
    EXPECT_EQ(parseAlsaHwSpace(formatAlsaHwSpace(*space)), space);
  }
}

TEST(AlsaFormats, OddSpacesAndUnreadableDumps)
{
  // A fixed odd rate is kept; an inverted or empty channel range gives nothing; more
  // than 32 channels are capped.
  AlsaHwSpace odd{{"S16_LE"}, 12345, 12345, {}, 1, 1};
  ASSERT_EQ(alsaFormatList(odd).size(), 1u);
  EXPECT_EQ(alsaFormatList(odd)[0].mSampleRate, 12345.0);
  EXPECT_TRUE(alsaFormatList(AlsaHwSpace{{"S16_LE"}, 48000, 48000, {}, 0, 0}).empty());
  EXPECT_TRUE(alsaFormatList(AlsaHwSpace{{"S16_LE"}, 48000, 48000, {}, 4, 2}).empty());
  EXPECT_EQ(alsaFormatList(AlsaHwSpace{{"S16_LE"}, 48000, 48000, {}, 1, 1000}).size(), 32u);
  EXPECT_TRUE(alsaFormatList(AlsaHwSpace{{"MU_LAW"}, 48000, 48000, {}, 1, 2}).empty());

  const char* bad[] = {
      "",
      "formats: S16_LE\nrates: 48000\n",                    // no channels
      "formats: S16_LE\nrates: 48000\nchannels: 2-x\n",     // not a number
      "formats: S16_LE\nrates: 96000-48000\nchannels: 2\n", // inverted range
      "formats: S16_LE\nrates:\nchannels: 2\n",             // no rates
      "formats: S16_LE\nrates: 48000\nchannels: 2\nspeed: fast\n",
      "formats: S16_LE\nrates: 99999999999\nchannels: 2\n",
  };
  for (const char* text : bad)
    EXPECT_FALSE(parseAlsaHwSpace(text)) << text;
}

TEST(AlsaFormats, SampleConversionRoundTrips)
{
  const float values[] = {-1.0f, -0.5f, 0.0f, 0.25f, 0.7f, 0.99f};
  for (auto& row : alsaSampleFormatTable()) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> raw(sizeof values / sizeof *values * row.bytes);
    float back[6];
    alsaFloatToSamples(row, values, raw.data(), 6);
    alsaSamplesToFloat(row, raw.data(), back, 6);
    const float tol = row.bits >= 24 ? 1e-6f : 2.0f / float(1u << row.bits);
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(back[i], values[i], tol) << i;
    // Beyond full scale clips instead of wrapping.
    const float loud[2] = {1.5f, -3.0f};
    float clipped[2];
    alsaFloatToSamples(row, loud, raw.data(), 2);
    alsaSamplesToFloat(row, raw.data(), clipped, 2);
    EXPECT_GT(clipped[0], 0.98f);
    EXPECT_LE(clipped[0], 1.0f);
    EXPECT_NEAR(clipped[1], -1.0f, 1e-6f);
  }
  // Byte layouts, as the hardware sees them.
  const float half = 0.5f;
  uint8_t b[4] = {};
  alsaFloatToSamples(*alsaSampleFormat(SND_PCM_FORMAT_S16_LE), &half, b, 1);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x40);
  alsaFloatToSamples(*alsaSampleFormat(SND_PCM_FORMAT_S16_BE), &half, b, 1);
  EXPECT_EQ(b[0], 0x40);
  EXPECT_EQ(b[1], 0x00);
  const float minus = -0.5f;
  alsaFloatToSamples(*alsaSampleFormat(SND_PCM_FORMAT_S24_LE), &minus, b, 1);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[2], 0xc0);
  EXPECT_EQ(b[3], 0xff); // sign-extended into the spare byte
  alsaFloatToSamples(*alsaSampleFormat(SND_PCM_FORMAT_U8), &half, b, 1);
  EXPECT_EQ(b[0], 0xc0);
}

// The holder of a PCM, looked up in a fake /proc.
TEST(AlsaHolder, FindsTheProcessHoldingThePcm)
{
  kvtest::TempDir proc;
  auto link = [&](const std::string& pid, const std::string& fd, const std::string& target) {
    fs::create_directories(proc.path() / pid / "fd");
    fs::create_directory_symlink(target, proc.path() / pid / "fd" / fd);
  };
  link("4242", "3", "/dev/snd/pcmC1D0c");
  link("4242", "4", "/dev/snd/controlC1");
  link("777", "9", "/dev/snd/pcmC1D0p");
  link("500", "1", "/dev/snd/pcmC2D3c");      // ourselves
  link("31", "7", "/dev/snd/pcmC11D0c");      // another card whose number starts alike
  link("32", "7", "/dev/snd/pcmC1D0c.bak");   // not the device
  link("self", "3", "/dev/snd/pcmC1D0c");     // not a pid
  fs::create_directories(proc.path() / "99"); // no fd folder (a zombie, or not ours)
  std::ofstream(proc.file("version")) << "not a folder";

  const std::string root = proc.path().string();
  EXPECT_EQ(alsaPcmHolder(root, 1, 0, true, 500), 4242);
  EXPECT_EQ(alsaPcmHolder(root, 1, 0, false, 500), 777);
  EXPECT_EQ(alsaPcmHolder(root, 11, 0, true, 500), 31);
  EXPECT_EQ(alsaPcmHolder(root, 2, 3, true, 500), -1) << "our own handle is not a hog";
  EXPECT_EQ(alsaPcmHolder(root, 2, 3, true, 1), 500);
  EXPECT_EQ(alsaPcmHolder(root, 1, 1, true, 500), -1);
  EXPECT_EQ(alsaPcmHolder(root + "/missing", 1, 0, true, 500), -1);
  // Of several holders, the lowest pid.
  link("12", "5", "/dev/snd/pcmC1D0c");
  EXPECT_EQ(alsaPcmHolder(root, 1, 0, true, 500), 12);
}

// Enumeration runs to the ioctl boundary: without a card, no backend and one line.
TEST(AlsaBackend, NoCardsContributeNothing)
{
  int card = -1;
  if (snd_card_next(&card) == 0 && card >= 0)
    GTEST_SKIP() << "this machine has a sound card";
  auto registry = std::make_unique<AudioDeviceRegistry>();
  testing::internal::CaptureStderr();
  auto backend = makeAlsaAudioBackend(*registry, {});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(backend);
  EXPECT_NE(err.find("-[AlsaAudioBackend enumerate] info:"), std::string::npos) << err;
  EXPECT_EQ(err.find("### Err"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}
