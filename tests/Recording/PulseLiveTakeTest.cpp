// Takes recorded from the PulseAudio test server's sources with the test camera: a server
// delivers in blocks and late, its reported latency changes, and its clock is its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "ChildProcess.h"
#include "LiveTakeSupport.h"
#include "ToneFrequency.h"

using namespace kvtest;

namespace {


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

bool waitForDevice(const std::string& uid)
{
  return spinUntil(
      [&] {
        for (auto& d : kvdev::AudioDeviceRegistry::instance().devices())
          if (d.uid == uid && d.alive && d.canRecord)
            return true;
        return false;
      },
      5000);
}

// The sound track of a take, with what was measured of it printed for the record.
struct Measured {
  double video = 0, sound = 0, decoded = 0;
  double startSilenceMs = 0;
  std::vector<double> perSecond;
  ProbedMovie movie;
  const ProbedTrack* track = nullptr;
};

Measured measure(const std::string& path, const char* what)
{
  Measured r;
  r.movie = probeMovie(path, true);
  EXPECT_TRUE(r.movie.opened) << r.movie.error;
  const ProbedTrack* v = r.movie.video();
  for (const auto& k : r.movie.tracks)
    if (k.type == AVMEDIA_TYPE_AUDIO && !r.track)
      r.track = &k;
  if (!v || !r.track) {
    ADD_FAILURE() << what << ": a track is missing";
    return r;
  }
  const auto& x = r.track->decoded[0];
  size_t first = 0;
  while (first < x.size() && std::fabs(x[first]) < 0.05f)
    ++first;
  r.video = v->end;
  r.sound = r.track->end;
  r.decoded = r.track->decodedSeconds();
  r.startSilenceMs = 1000.0 * double(first) / r.track->sampleRate;
  r.perSecond = toneFrequencyPerSecond(x, r.track->sampleRate);
  std::string line;
  for (double f : r.perSecond)
    line += " " + std::to_string(f).substr(0, 8);
  std::fprintf(stderr,
               "measured %s: video %.4f s, sound %.4f s (decoded %.4f s), start silence %.1f ms, "
               "tone per second:%s\n",
               what, r.video, r.sound, r.decoded, r.startSilenceMs, line.c_str());
  return r;
}


class PulseTakeChecks : public LiveTake {
protected:
  // Lengths within a frame of each other and of Record to Stop, sound from the first sample,
  // the tone within 0.1 % in every second.
  void expectTake(const Measured& m, double wall, double toneHz, const char* what,
                  double startSilenceMs = 5.0, bool pitch = true, double pitchTolerance = 0.001)
  {
    SCOPED_TRACE(what);
    expectTakeLength(m.video, wall, "video against Record to Stop");
    expectTakeLength(m.sound, wall, "sound against Record to Stop");
    EXPECT_NEAR(m.sound, m.video, kFrame) << "sound against video";
    EXPECT_NEAR(m.decoded, m.sound, kFrame) << "decoded sound against the track's length";
    EXPECT_LT(m.startSilenceMs, startSilenceMs) << "the take opens on silence";
    ASSERT_GE(m.perSecond.size(), size_t(wall) - 1);
    for (size_t i = 0; pitch && i < m.perSecond.size(); ++i)
      EXPECT_NEAR(m.perSecond[i] / toneHz, 1.0, pitchTolerance) << "second " << i;
  }
};

// On the PulseAudio test server.
class PulseLiveTake : public PulseTakeChecks {
protected:
  void SetUp() override
  {
    KV_REQUIRE_TEST_SERVER("KV_TEST_PULSE", "PulseAudio server");
    PulseTakeChecks::SetUp();
  }
};

// On each of the two Pulse servers (PulseAudio, pipewire-pulse), with the same sources: the
// process's registry, made after SetUp, reaches the one the case names.
class PulseServersTake : public PulseTakeChecks,
                         public ::testing::WithParamInterface<PulseServerKind> {
protected:
  void SetUp() override
  {
    KV_REQUIRE_PULSE_SERVER(GetParam());
    mServer.emplace(GetParam());
    PulseTakeChecks::SetUp();
  }
  std::optional<PulseServerScope> mServer;
};

// A take's length in seconds: `fallback` unless the environment asks for another
// (scripts/measure-takes records two minutes at load).
int takeSeconds(const char* variable, int fallback)
{
  const char* v = std::getenv(variable);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// The tone per second of a reading of the take's sound, printed for the record; the worst
// second against the source's own frequency.
double worstSecond(const ProbedTrack& k, double toneHz, const char* what)
{
  const auto perSecond = toneFrequencyPerSecond(k.decoded[0], k.sampleRate);
  double worst = 0;
  for (double f : perSecond)
    worst = std::max(worst, std::fabs(f / toneHz - 1));
  std::fprintf(stderr, "measured %s: %zu seconds, worst second %.1f ppm off %.0f Hz\n", what,
               perSecond.size(), worst * 1e6, toneHz);
  return worst;
}

} // namespace

// The server's sine source.
// (On pipewire-pulse its tone source shows a phase jump of about half a millisecond now and
// then, which reads as a second 480 ppm off: not yet judged there.)
TEST_F(PulseLiveTake, SineSourceTakeIsAsLongAsTheTakeAndKeepsItsPitch)
{
  setAudioChannelDefaultDevices("pulse:kv_sine", "synthetic:1");
  ASSERT_TRUE(addVideo());
  ASSERT_TRUE(addAudio(pcmOut(16, false, false, 1), {0}));
  const std::string path = dir.file("sine.mov");
  const double wall =
      record(path, {{Segment::Record, 1000 * takeSeconds("KV_SINE_TAKE_SECONDS", 12)}});
  // The source's truth: 440 Hz from its own sample count. Written at the device's pace,
  // every second of the file has it within 0.01 %, read by both readers.
  const Measured m = measure(path, "kv_sine");
  expectTake(m, wall, 440, "kv_sine", 5.0, true, 1e-4);
  const ProbedMovie gst = probeMovieWith(MovieReader::GStreamer, path, true);
  ASSERT_TRUE(gst.opened) << gst.error;
  ASSERT_EQ(gst.audio().size(), 1u);
  EXPECT_LT(worstSecond(*gst.audio()[0], 440, "kv_sine, GStreamer"), 1e-4);
}

// A null sink's monitor fed by paplay with a file of clicks on a tone: a monitor hands over
// nothing captured before its stream opened and reports a latency that changes as the sink
// reconfigures. Every take of three in a row is as long as Record to Stop in both tracks
// and keeps its pitch and click spacing; a take started from a preview opens on sound.
TEST_P(PulseServersTake, MonitorSourceTakesKeepLengthPitchAndClickSpacing)
{
  PulseNullSink sink("kv_clock_clicks_" + std::to_string(getpid()));
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(waitForDevice(sink.uid()));
  const int seconds = takeSeconds("KV_MONITOR_TAKE_SECONDS", 6);
  const std::string wav = dir.file("clicks.wav");
  writeClicks(wav, 3 * seconds + 25);
  const pid_t player = spawnQuiet({"paplay", "--device=" + sink.name(), wav});
  ASSERT_GT(player, 0);
  // The player is playing once its stream is on the sink.
  std::string index;
  ASSERT_EQ(runShell("pactl list short sinks | awk '$2==\"" + sink.name() + "\"{print $1}'",
                     &index),
            0);
  ASSERT_FALSE(index.empty());
  ASSERT_TRUE(spinUntil(
      [&] {
        return runShell("pactl list short sink-inputs | awk '$2==" + index + "' | grep -q .") == 0;
      },
      5000));
  setAudioChannelDefaultDevices(sink.uid(), "synthetic:1");
  ASSERT_TRUE(addVideo());
  const auto audio = addAudio(pcmOut(16, false, false, 1), {0});
  ASSERT_TRUE(audio);
  for (int take = 0; take < 3; ++take) {
    const std::string name = "monitor" + std::to_string(take);
    const std::string path = dir.file(name + ".mov");
    // The first take opens its stream at Record; the others come from a preview, as in
    // the window, once its level shows the tone.
    const bool fromPreview = take > 0;
    if (fromPreview) {
      ASSERT_EQ(sg->preview(), 0);
      const uint8_t on = 1;
      audio->setProperty(fourcc("audr"), fourcc("lmet"), 1, &on);
      EXPECT_TRUE(spinUntil(
          [&] {
            float level[1] = {-1000.f};
            return audio->getProperty(fourcc("audr"), fourcc("aplv"), sizeof level, level,
                                      nullptr) == 0 &&
                   level[0] > -40.f;
          },
          10000))
          << "the preview never showed the tone";
      ASSERT_EQ(sg->stop(), 0); // as the window does: stop, set the path, record
    }
    const double wall = record(path, {{Segment::Record, 1000 * seconds}});
    const Measured m = measure(path, name.c_str());
    // A monitor whose stream opens at Record hands over its first audio only when the sink
    // renders again (a null sink renders up to 2 s ahead of what its sink inputs gave it):
    // the take holds silence up to its first stamp (printed). From a preview the stream
    // runs on into the take, which starts on sound. From the first whole second of sound
    // on, the tone keeps its pitch and the clicks stay a second apart.
    // pipewire-pulse places a stream's first sound on its graph's cycle (1024 frames at
    // 48 kHz by default): a take from a preview opens within one cycle of sound there
    // (7-14 ms measured under load), within 5 ms on PulseAudio.
    const double startBoundMs =
        GetParam() == PulseServerKind::PipeWirePulse ? 1024 * 1000.0 / 48000 : 5.0;
    expectTake(m, wall, 1000, name.c_str(), fromPreview ? startBoundMs : 1e9, false);
    ASSERT_TRUE(m.track);
    for (size_t i = size_t(std::ceil(m.startSilenceMs / 1000.0)); i < m.perSecond.size(); ++i)
      EXPECT_NEAR(m.perSecond[i] / 1000.0, 1.0, 0.001) << name << " second " << i;
    // The clicks are 48000 samples apart in the file played: written at the device's
    // pace, they are as far apart in the take, to the sample.
    const auto clicks = clickTimes(*m.track, 0);
    EXPECT_GE(clicks.size(), 3u);
    double worstSamples = 0;
    for (size_t i = 1; i < clicks.size(); ++i) {
      const double samples = (clicks[i] - clicks[i - 1]) * m.track->sampleRate;
      worstSamples = std::max(worstSamples, std::fabs(samples - 48000));
      EXPECT_NEAR(samples, 48000, 0.5) << name << " click " << i;
    }
    std::fprintf(stderr, "measured %s: %zu clicks, worst interval %+.0f samples off 48000\n",
                 name.c_str(), clicks.size(), worstSamples);
  }
  kill(player, SIGTERM);
  waitpid(player, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Both, PulseServersTake, KV_PULSE_SERVERS);

namespace {

// The 100 ms windows of one reading of a sound track that hold no sound (peak under
// -40 dBFS), as "start-end s" strings, and how many whole windows the track has.
struct Windows {
  size_t whole = 0;
  std::vector<std::string> silent;
  double quietestPeak = 1e9;
};

Windows silentWindows(const ProbedTrack& track)
{
  Windows w;
  if (track.decoded.empty() || !track.sampleRate)
    return w;
  const size_t len = size_t(track.sampleRate) / 10;
  const auto& x = track.decoded[0];
  w.whole = x.size() / len;
  for (size_t i = 0; i < w.whole; ++i) {
    float peak = 0;
    for (size_t j = i * len; j < (i + 1) * len; ++j)
      peak = std::max(peak, std::fabs(x[j]));
    w.quietestPeak = std::min(w.quietestPeak, double(peak));
    if (peak < 0.01f) {
      char s[48];
      std::snprintf(s, sizeof s, "%.1f-%.1f s", double(i) / 10, double(i + 1) / 10);
      w.silent.push_back(s);
    }
  }
  return w;
}

struct SineTakeCase {
  const char* name;
  AudioStreamBasicDescription out;
  // One stretch of Record (Stop a second into one of the source's 2 s blocks: its sound
  // comes 1 s after Stop); 0: Record 3 s, Pause 1.5 s, Record 2 s.
  int recordMs;
};
void PrintTo(const SineTakeCase& c, std::ostream* os) { *os << c.name; }

class PulseSineTake : public PulseLiveTake, public ::testing::WithParamInterface<SineTakeCase> {};

} // namespace

// Takes on the server's sine source, which never falls silent; the server hands its sound
// over late (its latency is well over a second) and in blocks, across a pause and past
// Stop. Every 100 ms of the take holds the tone in both readers, the first and the last
// windows too, and the take is as long as the time recorded.
TEST_P(PulseSineTake, EveryWindowHoldsTheTone)
{
  const SineTakeCase& f = GetParam();
  setAudioChannelDefaultDevices("pulse:kv_sine", "synthetic:1");
  ASSERT_TRUE(addVideo());
  ASSERT_TRUE(addAudio(f.out, {0}));
  const std::string path = dir.file(std::string("sine-") + f.name + ".mov");
  const double wall =
      f.recordMs
          ? record(path, {{Segment::Record, f.recordMs}})
          : record(path,
                   {{Segment::Record, 3000}, {Segment::Pause, 1500}, {Segment::Record, 2000}});
  const ProbedMovie ff = probeMovie(path, true);
  ASSERT_TRUE(ff.opened) << ff.error;
  const ProbedMovie gst = probeMovieWith(MovieReader::GStreamer, path, true);
  ASSERT_TRUE(gst.opened) << gst.error;
  ASSERT_EQ(ff.audio().size(), 1u);
  ASSERT_EQ(gst.audio().size(), 1u);
  ASSERT_TRUE(ff.video());
  expectTakeLength(ff.audio()[0]->end, wall, "sound against the time recorded");
  EXPECT_EQ(audioGapsAtStop, 0u) << "the source never stopped";
  for (const ProbedMovie* m : {&ff, &gst}) {
    const char* reader = m == &ff ? "FFmpeg" : "GStreamer";
    const ProbedTrack& k = *m->audio()[0];
    const Windows w = silentWindows(k);
    std::string list;
    for (const auto& s : w.silent)
      list += " " + s;
    std::fprintf(stderr,
                 "measured %s, %s: %.3f s decoded, %zu whole 100 ms windows, %zu silent:%s; "
                 "quietest window's peak %.3f\n",
                 f.name, reader, k.decodedSeconds(), w.whole, w.silent.size(), list.c_str(),
                 w.quietestPeak);
    EXPECT_GE(double(w.whole), std::floor((wall - kFrame) * 10)) << reader;
    EXPECT_TRUE(w.silent.empty()) << f.name << ", " << reader << ": silent windows" << list;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Takes, PulseSineTake,
    ::testing::Values(SineTakeCase{"paused_aac", codedOut(kAudioFormatMPEG4AAC, 1), 0},
                      SineTakeCase{"paused_alac", codedOut(kAudioFormatAppleLossless, 1, 48000, 1),
                                   0},
                      SineTakeCase{"paused_ima4", codedOut(kAudioFormatAppleIMA4, 1), 0},
                      SineTakeCase{"paused_lpcm", pcmOut(16, false, false, 1), 0},
                      SineTakeCase{"lpcm", pcmOut(16, false, false, 1), 3000},
                      SineTakeCase{"aac", codedOut(kAudioFormatMPEG4AAC, 1), 5000}),
    [](const auto& p) { return std::string(p.param.name); });
