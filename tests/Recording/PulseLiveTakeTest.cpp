// Takes recorded from the PulseAudio test server's sources with the test camera: a server
// delivers in blocks and late, and its clock is its own.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "LiveTakeSupport.h"
#include "ToneFrequency.h"

extern char** environ;

using namespace kvtest;

namespace {

class PulseLiveTake : public LiveTake {
protected:
  void SetUp() override
  {
    if (!std::getenv("KV_TEST_PULSE"))
      GTEST_SKIP() << "no PulseAudio test server (scripts/run-tests starts one)";
    LiveTake::SetUp();
  }
};

// A mono 16-bit WAV of `seconds` of a 1 kHz tone at -12 dBFS with a 1 ms full-scale click
// at each whole second.
void writeClicks(const std::string& path, int seconds)
{
  const uint32_t rate = 48000, n = rate * uint32_t(seconds);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + n * 2);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(n * 2);
  for (uint32_t i = 0; i < n; ++i) {
    const double v = i % rate < 48 ? 0.99 : 0.25 * std::sin(2 * M_PI * 1000.0 * i / rate);
    u16(uint16_t(int16_t(std::lrint(v * 32767))));
  }
}

void expectTakeOnTheRunClock(const std::string& path, double wall, double toneHz,
                             const char* what, bool pitch = true)
{
  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  const ProbedTrack* v = m.video();
  ASSERT_TRUE(v);
  const ProbedTrack* a = nullptr;
  for (const auto& k : m.tracks)
    if (k.type == AVMEDIA_TYPE_AUDIO && !a)
      a = &k;
  ASSERT_TRUE(a);
  std::fprintf(stderr, "measured %s: wall %.4f video %.4f sound %.4f decoded %.4f\n", what, wall,
               v->duration(), a->duration(), a->decodedSeconds());
  EXPECT_NEAR(v->duration(), wall, kFrame);
  EXPECT_NEAR(a->duration(), v->duration(), kFrame);
  EXPECT_NEAR(a->decodedSeconds(), wall, kFrame + 2048.0 / a->sampleRate);
  const auto perSecond = toneFrequencyPerSecond(a->decoded[0], a->sampleRate);
  std::string line;
  for (double f : perSecond)
    line += " " + std::to_string(f).substr(0, 7);
  std::fprintf(stderr, "measured %s: tone per second:%s\n", what, line.c_str());
  ASSERT_GE(perSecond.size(), size_t(wall) - 1);
  for (size_t i = 0; pitch && i < perSecond.size(); ++i)
    EXPECT_NEAR(perSecond[i] / toneHz, 1.0, 0.001) << what << " second " << i;
}

} // namespace

// The server's sine source: both tracks as long as the take, 440 Hz in every second.
TEST_F(PulseLiveTake, SineSourceTakeIsAsLongAsTheTakeAndKeepsItsPitch)
{
  setAudioChannelDefaultDevices("pulse:kv_sine", "synthetic:1");
  ASSERT_TRUE(addVideo());
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 1), {0}));
  const std::string path = dir.file("sine.mov");
  const double wall = record(path, {{Segment::Record, 12000}});
  expectTakeOnTheRunClock(path, wall, 440, "kv_sine");
}

// A null sink's monitor fed by paplay: both tracks as long as the take. (Its start silence,
// pitch per second and click spacing are printed: they are not yet right.)
TEST_F(PulseLiveTake, MonitorSourceTakeIsAsLongAsTheTake)
{
  const std::string wav = dir.file("clicks.wav");
  writeClicks(wav, 20);
  const std::string server = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  std::vector<std::string> args = {"paplay", "--device=kv_stereo", wav};
  if (!server.empty())
    args.insert(args.begin() + 1, "--server=" + server);
  std::vector<char*> argv;
  for (auto& s : args)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t player = 0;
  ASSERT_EQ(posix_spawnp(&player, "paplay", nullptr, nullptr, argv.data(), environ), 0);
  setAudioChannelDefaultDevices("pulse:kv_stereo", "synthetic:1");
  ASSERT_TRUE(addVideo());
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 1), {0}));
  const std::string path = dir.file("monitor.mov");
  spinFor(1500);  // the player is running
  const double wall = record(path, {{Segment::Record, 8000}});
  kill(player, SIGTERM);
  waitpid(player, nullptr, 0);
  expectTakeOnTheRunClock(path, wall, 1000, "kv_stereo.monitor", false);

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened);
  const ProbedTrack* a = nullptr;
  for (const auto& k : m.tracks)
    if (k.type == AVMEDIA_TYPE_AUDIO && !a)
      a = &k;
  ASSERT_TRUE(a);
  const auto& x = a->decoded[0];
  size_t first = 0;
  while (first < x.size() && std::fabs(x[first]) < 0.05f)
    ++first;
  std::fprintf(stderr, "measured kv_stereo.monitor: start silence %.1f ms\n",
               1000.0 * double(first) / a->sampleRate);
  const auto clicks = clickTimes(*a, 0);
  ASSERT_GE(clicks.size(), 6u);
  for (size_t i = 1; i < clicks.size(); ++i)
    std::fprintf(stderr, "measured kv_stereo.monitor: click interval %.4f s\n", clicks[i] - clicks[i - 1]);
}
