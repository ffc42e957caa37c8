// The audio channel on a real PulseAudio server (scripts/test-servers/pulseaudio): a
// signal played into a null sink reaches the channel's meters through the sink's monitor,
// and a sink that goes away while a track uses it is reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>
#include <cstring>
#include <mutex>
#include <optional>

#include <pulse/channelmap.h>

#include "AppKit/NotificationCenter.h"
#include "AudioDeviceWait.h"
#include "AudioFixture.h"
#include "ChildProcess.h"
#include "Devices/Pulse/PulseChannelMap.h"
#include "Devices/Pulse/PulseDevice.h"
#include "Movies/Audio/AudioChannel.h"
#include "TestSupport.h"
#include "WavFile.h"
#include "SGAudio.h"
#include "SeqGrab.h"

using namespace kvtest;

namespace {

using NullSink = kvtest::PulseNullSink;

// The sink's volume as the server tells it.
std::string sinkVolume(const std::string& sink)
{
  std::string out;
  kvtest::runShell("pactl get-sink-volume " + sink + " 2>&1", &out);
  return out;
}

class PulsePath : public AudioFixture {};

TEST_F(PulsePath, SignalPlayedIntoASinkShowsInTheLevelsWithinASecond)
{
  REQUIRE_PULSE();
  NullSink sink(uniqueName("play"));
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(waitListed(sink));
  setAudioChannelDefaultDevices(sink.uid(), "synthetic:1");
  chan = newChannel();
  ASSERT_TRUE(chan);
  ASSERT_EQ(SGSetChannelUsage(chan, seqGrabRecord), 0);
  meterOn();
  ASSERT_EQ(SGStartPreview(chan), 0);
  auto* ac = dynamic_cast<AudioChannel*>(chan);
  ASSERT_TRUE(spinUntil([&] { return ac->pathStats().buffers > 5; }, 3000))
      << "the monitor delivers nothing";
  EXPECT_EQ(floats(AUDR, fourcc("aplv"))[0], -FLT_MAX); // the sink is silent so far

  TempDir dir;
  ASSERT_TRUE(writeToneWav(dir.file("sine.wav"), 3.0, {1000, 1000}, 0.5)); // -6 dB peak
  const uint64_t framesBefore = ac->pathStats().frames;
  std::thread player([&] {
    kvtest::runShell("timeout 10 paplay --device=" + sink.name() + " " + dir.file("sine.wav") +
                     " 2>&1");
  });
  // From the first frame of the signal the channel sees to levels that show it: on the
  // device's clock, so the player's own start-up is not counted.
  uint64_t loudAt = 0;
  const bool loud = spinUntil(
      [&] {
        const float p = floats(AUDR, fourcc("phlv"))[0];
        if (p > -20 && !loudAt)
          loudAt = ac->pathStats().frames;
        return floats(AUDR, fourcc("aplv"))[0] > -12;
      },
      6000);
  const uint64_t framesAtLoud = ac->pathStats().frames;
  EXPECT_TRUE(loud);
  EXPECT_GT(loudAt, framesBefore);
  // The 300 ms average has filled with the tone within a second of device time.
  EXPECT_LT(double(framesAtLoud - loudAt) / 48000.0, 1.0);
  // 400 ms more of the tone, counted on the device's clock.
  EXPECT_TRUE(spinUntil([&] { return ac->pathStats().frames >= framesAtLoud + 19200; }, 5000));
  EXPECT_NEAR(floats(AUDR, fourcc("aplv"))[0], -9.03, 1.0);
  EXPECT_NEAR(floats(AUDR, fourcc("phlv"))[0], -6.02, 0.5);
  player.join();
  EXPECT_EQ(SGStop(chan), 0);
}

TEST_F(PulsePath, SinkUnloadedUnderARunningTrackPostsRecordDeviceDied)
{
  REQUIRE_PULSE();
  NullSink sink(uniqueName("gone"));
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(waitListed(sink));
  setAudioChannelDefaultDevices(sink.uid(), "synthetic:1");
  auto grabber = SeqGrab::create();
  ASSERT_TRUE(grabber);
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  std::mutex lock;
  std::vector<std::string> posted;
  auto& centre = appkit::NotificationCenter::defaultCenter();
  appkit::ObserverToken token(centre,
                              centre.addObserver(SGAudioRecordDeviceDiedNotification, track.get(),
                                                 [&](const appkit::Notification& n) {
                                                   std::lock_guard g(lock);
                                                   posted.push_back(n.name);
                                                 }));
  ASSERT_EQ(grabber->preview(), 0);
  kvtest::spinFor(200);
  track->setDoInitFXUnits(false);
  sink.unload();
  EXPECT_TRUE(spinUntil(
      [&] {
        std::lock_guard g(lock);
        return !posted.empty();
      },
      5000));
  EXPECT_TRUE(track->doInitFXUnits());
  uint32_t alive = 1;
  ASSERT_EQ(track->getProperty(AUDR, fourcc("aliv"), 4, &alive, nullptr), 0);
  EXPECT_EQ(alive, 0u);
  // The run ends cleanly, the track still answers.
  EXPECT_EQ(grabber->stop(), 0);
  EXPECT_NE(track->summaryString().find("SGAudio: "), std::string::npos);
  token.reset();
  track.reset();
  grabber.reset();
}

// Our playback streams on a sink, by the sink's name.
int streamsOn(const std::string& sinkName)
{
  std::string index;
  if (kvtest::runShell("pactl list short sinks | awk '$2 == \"" + sinkName + "\" {print $1}'",
                       &index) != 0 ||
      index.empty())
    return -1;
  std::string count;
  kvtest::runShell("pactl list short sink-inputs | awk '$2 == " + index + "' | wc -l", &count);
  return std::atoi(count.c_str());
}

// A track that records a sink's monitor and would play to that same sink is not
// previewed (it would feed back) but still records, and its summary says why; on another
// sink it is previewed as usual.
TEST_F(PulsePath, RecordingAMonitorIsNotPlayedBackIntoItsOwnSink)
{
  REQUIRE_PULSE();
  NullSink loop(uniqueName("loop"));
  NullSink other(uniqueName("other"));
  ASSERT_TRUE(loop.ok() && other.ok());
  ASSERT_TRUE(waitListed(loop));
  ASSERT_TRUE(waitListed(other));
  struct Case {
    const char* what;
    const NullSink& preview;
    bool feedsBack;
  } cases[] = {{"its own sink", loop, true}, {"another sink", other, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    setAudioChannelDefaultDevices(loop.uid(), k.preview.uid());
    auto grabber = SeqGrab::create();
    ASSERT_TRUE(grabber);
    auto track = SGChan::create<SGAudio>(grabber.get());
    ASSERT_TRUE(track);
    track->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
    EXPECT_EQ(SGAudioChannelPreviewFeedsBack(track->chanComponent()), k.feedsBack);
    EXPECT_EQ(track->summaryString().find("not previewed") != std::string::npos, k.feedsBack)
        << track->summaryString();
    ASSERT_EQ(grabber->preview(), 0);
    auto* ac = dynamic_cast<AudioChannel*>(track->chanComponent());
    ASSERT_TRUE(ac);
    // It runs (records) either way.
    EXPECT_TRUE(spinUntil([&] { return ac->pathStats().buffers > 5; }, 3000));
    if (k.feedsBack) {
      kvtest::spinFor(300);
      EXPECT_EQ(streamsOn(k.preview.name()), 0) << "played back into the sink it records";
    } else {
      EXPECT_TRUE(spinUntil([&] { return streamsOn(k.preview.name()) >= 1; }, 3000))
          << "no preview stream on the other sink";
    }
    EXPECT_EQ(grabber->stop(), 0);
    track.reset();
    grabber.reset();
  }
  setAudioChannelDefaultDevices("", "");
}


// The preview's gain (what Add Audio sets to 0.05) is the track's own: the sound it plays
// into the sink follows it, and the sink's own volume, which every program on the desktop
// shares, is never touched.
TEST_F(PulsePath, PreviewGainScalesTheTracksSoundNotTheSinksVolume)
{
  REQUIRE_PULSE();
  NullSink source(uniqueName("gain_in")), sink(uniqueName("gain_out"));
  ASSERT_TRUE(source.ok() && sink.ok());
  ASSERT_TRUE(waitListed(source));
  ASSERT_TRUE(waitListed(sink));
  const std::string volumeBefore = sinkVolume(sink.name());
  ASSERT_NE(volumeBefore.find("100%"), std::string::npos) << volumeBefore;

  // What reaches the sink, through its monitor: the mean square over blocks of 100 ms.
  struct Level {
    std::atomic<uint64_t> frames{0};
    std::atomic<double> lastMeanSquare{0};
    double acc = 0;
    uint32_t n = 0, channels = 2;
    static void proc(void* context, const float* data, uint32_t frames, int64_t)
    {
      auto* self = static_cast<Level*>(context);
      for (uint32_t i = 0; i < frames * self->channels; ++i)
        self->acc += double(data[i]) * data[i];
      self->n += frames;
      if (self->n >= 4800) {
        self->lastMeanSquare.store(self->acc / (double(self->n) * self->channels));
        self->acc = 0;
        self->n = 0;
      }
      self->frames.fetch_add(frames);
    }
  } level;
  auto monitor = kvdev::AudioDeviceRegistry::instance().open(sink.uid());
  ASSERT_TRUE(monitor);
  ASSERT_EQ(monitor->setRecordFormat(canonicalFloatFormat(48000, 2)), noErr);
  ASSERT_EQ(monitor->startInput(&Level::proc, &level, 480), noErr);
  // The mean square of a whole block that began after `frames` had come.
  auto levelAfter = [&](uint64_t frames) {
    spinUntil([&] { return level.frames.load() >= frames + 2 * 4800; }, 5000);
    return level.lastMeanSquare.load();
  };

  // The track records a tone played into the other sink.
  TempDir dir;
  ASSERT_TRUE(writeToneWav(dir.file("sine.wav"), 20.0, {1000, 1000}, 0.5));
  const pid_t player = kvtest::spawnQuiet(
      {"timeout", "25", "paplay", "--device=" + source.name(), dir.file("sine.wav")});
  ASSERT_GT(player, 0);
  struct Stop {
    pid_t pid;
    ~Stop()
    {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stopPlayer{player};
  setAudioChannelDefaultDevices(source.uid(), sink.uid());
  chan = newChannel();
  ASSERT_TRUE(chan);
  ASSERT_EQ(SGSetChannelUsage(chan, seqGrabRecord | seqGrabPreview), 0);
  ASSERT_EQ(set(AUDP, fourcc("mgan"), 1.0f), 0);
  ASSERT_EQ(SGStartPreview(chan), 0);
  ASSERT_TRUE(spinUntil([&] { return levelAfter(level.frames.load()) > 1e-4; }, 8000))
      << "the preview never reached the sink";
  const double full = levelAfter(level.frames.load());

  ASSERT_EQ(set(AUDP, fourcc("mgan"), 0.05f), 0);
  // Once the louder sound queued before the change has played (well within 200 ms).
  const double quiet = levelAfter(level.frames.load() + 9600);
  EXPECT_EQ(sinkVolume(sink.name()), volumeBefore);
  float g = 0;
  ASSERT_EQ(get(AUDP, fourcc("mgan"), g), 0);
  EXPECT_FLOAT_EQ(g, 0.05f);
  // 0.05 of the amplitude: -26 dB.
  RecordProperty("preview_gain_db", std::to_string(10 * std::log10(quiet / full)));
  EXPECT_NEAR(10 * std::log10(quiet / full), -26.0, 1.5) << full << " " << quiet;

  EXPECT_EQ(SGStop(chan), 0);
  monitor->stopInput();
  EXPECT_EQ(sinkVolume(sink.name()), volumeBefore);
  setAudioChannelDefaultDevices("", "");
}

// The panel restarts a track's preview for a label, an effect, a device or a format
// chosen: again and again, on a sink that goes idle in between (an idle null sink takes a
// new stream's first sound up to 2 s late). The preview device is never reported lost
// (what the panel's "disappeared" alert reads), and every start plays.
TEST_F(PulsePath, RestartingATracksPreviewNeverLosesThePreviewDevice)
{
  REQUIRE_PULSE();
  NullSink sink(uniqueName("restart"));
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(waitListed(sink));
  auto& registry = kvdev::AudioDeviceRegistry::instance();
  std::atomic<int> lost{0};
  const int observer = registry.addObserver([&](const std::string& uid, kvdev::AudioDeviceEvent e) {
    if (uid == sink.uid() && e == kvdev::AudioDeviceEvent::Died)
      ++lost;
  });
  struct Remove {
    kvdev::AudioDeviceRegistry& r;
    int id;
    ~Remove() { r.removeObserver(id); }
  } remove{registry, observer};
  auto out = std::dynamic_pointer_cast<kvdev::PulseDevice>(registry.open(sink.uid()));
  ASSERT_TRUE(out);
  auto idle = [&] {
    std::string line;
    kvtest::runShell("pactl list short sinks | grep -w " + sink.name(), &line);
    return line.find("IDLE") != std::string::npos;
  };

  setAudioChannelDefaultDevices("synthetic:0", sink.uid());
  chan = newChannel();
  ASSERT_TRUE(chan);
  ASSERT_EQ(SGSetChannelUsage(chan, seqGrabRecord | seqGrabPreview), 0);
  testing::internal::CaptureStderr();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) {
      ASSERT_TRUE(spinUntil(idle, 5000));
    }
    ASSERT_EQ(SGStartPreview(chan), 0);
    // Played for 0.2 to 0.6 s (the output counts from its start).
    const uint64_t want = 48000 * 8 / 10 * (2 + 2 * (round % 3));
    EXPECT_TRUE(spinUntil(
        [&] {
          SGIdle(chan);
          return out->previewWrittenBytes() >= want;
        },
        8000))
        << out->previewWrittenBytes();
    uint32_t alive = 0;
    ASSERT_EQ(get(AUDP, fourcc("aliv"), alive), 0);
    EXPECT_EQ(alive, 1u);
    EXPECT_EQ(SGStop(chan), 0);
  }
  // Once more, left running for 2 s of sound: a loss would have been told by then.
  ASSERT_TRUE(spinUntil(idle, 5000));
  ASSERT_EQ(SGStartPreview(chan), 0);
  EXPECT_TRUE(spinUntil(
      [&] {
        SGIdle(chan);
        return out->previewWrittenBytes() >= 2 * 48000 * 8;
      },
      10000));
  uint32_t alive = 0;
  ASSERT_EQ(get(AUDP, fourcc("aliv"), alive), 0);
  EXPECT_EQ(alive, 1u);
  EXPECT_EQ(SGStop(chan), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lost.load(), 0) << log;
  EXPECT_EQ(kvtest::countLines(log, "stallTimer"), 0) << log;
  setAudioChannelDefaultDevices("", "");
}
} // namespace

// ---- on both Pulse servers ---------------------------------------------------------------

namespace {

class PulseServers : public AudioFixture, public testing::WithParamInterface<PulseServerKind> {
protected:
  void SetUp() override
  {
    KV_REQUIRE_PULSE_SERVER(GetParam());
    mServer.emplace(GetParam()); // before the registry is made
    AudioFixture::SetUp();
  }
  std::optional<PulseServerScope> mServer;
};

// The labels of a source's channels as pactl tells its channel map (a source that runs
// has its real map on pipewire-pulse; one that has never run may read aux0, aux1 there).
std::vector<kvdev::AudioChannelLabel> pactlLabels(const std::string& source)
{
  std::string map;
  kvtest::runShell("pactl list sources | awk '/^\\tName: / {n = $2} n == \"" + source +
                       "\" && /^\\tChannel Map: / {print $3; exit}'",
                   &map);
  pa_channel_map m;
  if (map.empty() || !pa_channel_map_parse(&m, map.c_str()))
    return {};
  return kvdev::labelsFromPulseMap(m);
}

// The record layout's labels, as the channel strips show them.
std::vector<uint32_t> recordLayoutLabels(SGChannel chan)
{
  ByteCount size = 0;
  if (QTGetComponentPropertyInfo(chan, AUDR, fourcc("clay"), nullptr, &size, nullptr) != 0 ||
      size < 12)
    return {};
  std::vector<uint8_t> layout(size);
  if (QTGetComponentProperty(chan, AUDR, fourcc("clay"), size, layout.data(), nullptr) != 0)
    return {};
  std::vector<uint32_t> labels;
  for (size_t at = 12; at + 20 <= layout.size(); at += 20) {
    AudioChannelDescription d;
    std::memcpy(&d, layout.data() + at, 20);
    labels.push_back(d.mChannelLabel);
  }
  return labels;
}

} // namespace

// A track's channels carry the names the server gives its source's channels, for a monitor
// of a null sink made through the Pulse protocol (with and without a channel map), the
// server's own stereo and 8-channel sinks, and, on pipewire-pulse, a native null-audio-sink
// node; once the source has run, as pactl then reports it.
TEST_P(PulseServers, TrackChannelsCarryTheServersChannelNames)
{
  NullSink fresh(uniqueName("labels"));
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(waitListed(fresh));
  struct Case {
    std::string uid, source;
    std::vector<uint32_t> expect;
  };
  std::vector<Case> cases = {
      {fresh.uid(), fresh.name() + ".monitor", {1, 2}},
      {"pulse:kv_stereo", "kv_stereo.monitor", {1, 2}},
      {"pulse:kv_eight", "kv_eight.monitor", {1, 2, 3, 4, 5, 6, 10, 11}},
  };
  if (GetParam() == PulseServerKind::PipeWirePulse) {
    cases.push_back({"pulse:kv_native", "kv_native.monitor", {1, 2}});
    cases.push_back({"pulse:kv_sine", "kv_sine", {1, 2}}); // a stereo tone source there
  } else {
    cases.push_back({"pulse:kv_sine", "kv_sine", {kvdev::kAudioChannelLabelMono}});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.uid);
    ASSERT_TRUE(waitListed(k.uid, false));
    setAudioChannelDefaultDevices(k.uid, "synthetic:1");
    SGChannel c = newChannel();
    ASSERT_TRUE(c);
    ASSERT_EQ(SGSetChannelUsage(c, seqGrabRecord), 0);
    ASSERT_EQ(SGStartPreview(c), 0);
    auto* ac = dynamic_cast<AudioChannel*>(c);
    ASSERT_TRUE(ac);
    EXPECT_TRUE(spinUntil([&] { return ac->pathStats().buffers > 5; }, 5000));
    const auto told = pactlLabels(k.source);
    EXPECT_EQ(std::vector<uint32_t>(told.begin(), told.end()), k.expect) << "pactl";
    EXPECT_EQ(recordLayoutLabels(c), k.expect) << "the track's record layout";
    EXPECT_EQ(SGStop(c), 0);
    // A track made while the source is idle again reads the same.
    SGChannel again = newChannel();
    ASSERT_TRUE(again);
    EXPECT_EQ(recordLayoutLabels(again), k.expect) << "a new track, source idle";
    SGDisposeChannel(sg, again);
    SGDisposeChannel(sg, c);
  }
  setAudioChannelDefaultDevices("", "");
}

namespace {

// A command of the test's own in the background; ended (SIGINT, as ^C ends it, so that
// parec writes out what it has) with the object.
class Background {
public:
  explicit Background(const std::string& cmd, const std::string& out = "/dev/null")
  {
    std::string pid;
    kvtest::runShell(cmd + " > '" + out + "' 2>/dev/null < /dev/null & echo $!", &pid);
    mPid = std::atoi(pid.c_str());
  }
  ~Background() { stop(); }
  // Not ended (a zombie waiting for its reaper has ended).
  bool running() const
  {
    std::ifstream stat("/proc/" + std::to_string(mPid) + "/stat");
    std::string line;
    if (mPid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos)
      return false;
    const char state = line[line.rfind(')') + 2];
    return state != 'Z' && state != 'X';
  }
  void stop()
  {
    if (mPid <= 0)
      return;
    ::kill(mPid, SIGINT);
    for (int i = 0; i < 200 && running(); ++i)
      usleep(10000);
    mPid = -1;
  }

private:
  int mPid = -1;
};

// The onsets (frame index) of clicks on channel `c` of interleaved stereo, one per 200 ms
// at most.
std::vector<int64_t> onsets(const std::vector<float>& x, int c)
{
  std::vector<int64_t> out;
  for (size_t f = 0; f * 2 + 1 < x.size(); ++f)
    if (std::fabs(x[f * 2 + size_t(c)]) > 0.2f && (out.empty() || int64_t(f) - out.back() > 9600))
      out.push_back(int64_t(f));
  return out;
}

} // namespace

// Hearing an input on an output: a click every 400 ms played into an input sink comes out
// of the track's preview on the output sink, every one of them, soon after. Both sinks are
// mono halves of one null sink (remap sinks), so the click going in and coming out are read
// from one monitor on one clock. The latency's tight figure is bench_monitor_latency's;
// this holds it to what a user would call monitoring, and counts the underruns.
TEST_P(PulseServers, MonitoredClicksAreAllHeardSoonAfter)
{
  const std::string echo = uniqueName("echo"), in = uniqueName("in"), out = uniqueName("out");
  struct Module {
    explicit Module(const std::string& args)
    {
      if (kvtest::runShell("pactl load-module " + args + " 2>/dev/null", &index) != 0)
        index.clear();
    }
    ~Module()
    {
      if (!index.empty())
        kvtest::runShell("pactl unload-module " + index + " 2>/dev/null");
    }
    std::string index;
  };
  // Unloaded in reverse: the remap sinks before their master.
  Module master("module-null-sink rate=48000 channels=2 sink_name=" + echo);
  ASSERT_FALSE(master.index.empty());
  Module inSink("module-remap-sink sink_name=" + in + " master=" + echo +
                " channels=1 channel_map=mono remix=no master_channel_map=front-left");
  Module outSink("module-remap-sink sink_name=" + out + " master=" + echo +
                 " channels=1 channel_map=mono remix=no master_channel_map=front-right");
  ASSERT_FALSE(inSink.index.empty());
  ASSERT_FALSE(outSink.index.empty());
  ASSERT_TRUE(waitListed("pulse:" + in));
  ASSERT_TRUE(waitListed("pulse:" + out));

  // 10 s of clicks: 1 ms at 0.5 every 400 ms, mono float, after 0.5 s of silence (a
  // server rewinds its sink to mix a new stream in at once, and a monitor is not given
  // again what it was given: a click at the very start may be in the sink and not in its
  // monitor).
  TempDir dir;
  {
    std::ofstream f(dir.file("clicks.raw"), std::ios::binary);
    for (int i = -24000; i < 48000 * 10; ++i) {
      const float v = i >= 0 && i % 19200 < 48 ? 0.5f : 0.f;
      f.write(reinterpret_cast<const char*>(&v), 4);
    }
  }
  const std::string raw = " --raw --format=float32le --rate=48000 ";
  Background recorder("exec parec -d " + echo + ".monitor --latency-msec=10 --channels=2" + raw,
                      dir.file("echo.raw"));

  setAudioChannelDefaultDevices("pulse:" + in, "pulse:" + out);
  chan = newChannel();
  ASSERT_TRUE(chan);
  ASSERT_EQ(SGSetChannelUsage(chan, seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord), 0);
  ASSERT_EQ(SGStartPreview(chan), 0);
  auto* ac = dynamic_cast<AudioChannel*>(chan);
  ASSERT_TRUE(ac);
  ASSERT_TRUE(spinUntil([&] { return ac->pathStats().buffers > 5; }, 5000));
  {
    Background player("exec pacat -d " + in + " --latency-msec=20 --channels=1" + raw +
                      dir.file("clicks.raw"));
    // The whole file plays (pacat ends by itself) or 20 s pass.
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(spinUntil([&] { return !player.running(); }, 20000));
    RecordProperty("play_ms", int(t.elapsed()));
  }
  kvtest::spinFor(300); // the last click comes out
  const uint64_t underruns = ac->previewUnderruns();
  EXPECT_EQ(SGStop(chan), 0);
  recorder.stop();

  std::ifstream f(dir.file("echo.raw"), std::ios::binary | std::ios::ate);
  const auto bytes = size_t(f.tellg());
  std::vector<float> x(bytes / 4);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(x.data()), std::streamsize(x.size() * 4));
  const auto ins = onsets(x, 0), outs = onsets(x, 1);
  ASSERT_GE(ins.size(), 20u) << "the clicks did not reach the input sink";
  std::vector<double> latencies;
  size_t unheard = 0;
  for (int64_t at : ins) {
    auto o = std::find_if(outs.begin(), outs.end(), [&](int64_t t) { return t > at; });
    if (o == outs.end() || *o - at > 9600) {
      ++unheard;
      ADD_FAILURE() << "click " << (at - ins.front()) / 19200 << " of " << ins.size()
                    << " never came out";
      continue;
    }
    latencies.push_back(double(*o - at) / 48.0);
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  std::fprintf(stderr,
               "measured on %s: %zu clicks, %zu unheard, latency %.1f/%.1f/%.1f ms "
               "(min/median/max), preview underruns %ju\n",
               pulseServerName(GetParam()), ins.size(), unheard,
               latencies.empty() ? 0 : latencies.front(), median,
               latencies.empty() ? 0 : latencies.back(), uintmax_t(underruns));
  RecordProperty("preview_underruns", int(underruns));
  EXPECT_EQ(unheard, 0u) << "clicks played into the input that never came out";
  // What a user hears as monitoring, not a delay line: every click, most well under 60 ms.
  // (pipewire-pulse on a loaded machine hands a capture over in late bursts, and its
  // worst clicks have come out 100-106 ms late: bounded here, measured in the bench.)
  ASSERT_FALSE(latencies.empty());
  EXPECT_LT(median, 60.0);
  EXPECT_LT(latencies.back(), 150.0);
  // Nothing comes out before it went in: the output is the input, not something else.
  EXPECT_GT(latencies.front(), 0.5);
  setAudioChannelDefaultDevices("", "");
}

INSTANTIATE_TEST_SUITE_P(Both, PulseServers, KV_PULSE_SERVERS);
