// The PulseAudio backend against a real server (scripts/test-servers/pulseaudio). Tests that
// change the server make their own null sinks, so they can run in parallel.
#include <gtest/gtest.h>
#include <pulse/volume.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "Base/FaultSwitch.h"
#include "Devices/AudioDevice.h"
#include "Devices/Pulse/PulseAudio.h"
#include "Devices/Pulse/PulseChannelMap.h"
#include "Devices/Pulse/PulseDevice.h"
#include "Signal.h"
#include "TestSupport.h"
#include "WavFile.h"

using namespace kvdev;
using namespace std::chrono_literals;
using kvtest::uniqueName;

namespace {

// Runs a shell command; returns its standard output (trimmed) and sets *status.
std::string sh(const std::string& cmd, int* status = nullptr)
{
  std::string out;
  const int rc = kvtest::runShell(cmd, &out);
  if (status)
    *status = rc;
  return out;
}

// A module of our own on the shared server, unloaded at the end.
class Module {
public:
  explicit Module(const std::string& args)
  {
    int rc = 0;
    mIndex = sh("pactl load-module " + args + " 2>/dev/null", &rc);
    if (rc != 0)
      mIndex.clear();
  }
  ~Module() { unload(); }
  bool ok() const { return !mIndex.empty(); }
  void unload()
  {
    if (!mIndex.empty())
      sh("pactl unload-module " + mIndex + " 2>/dev/null");
    mIndex.clear();
  }

private:
  std::string mIndex;
};

// Collects registry events from the backend's thread.
class Events {
public:
  explicit Events(AudioDeviceRegistry& r) : mRegistry(r)
  {
    mId = r.addObserver([this](const std::string& uid, AudioDeviceEvent e) {
      std::lock_guard lock(mLock);
      mSeen.emplace_back(uid, e);
      mWake.notify_all();
    });
  }
  ~Events() { mRegistry.removeObserver(mId); }
  bool waitFor(const std::string& uid, AudioDeviceEvent e, std::chrono::milliseconds t = 3000ms)
  {
    std::unique_lock lock(mLock);
    return mWake.wait_for(lock, t, [&] {
      for (auto& s : mSeen)
        if (s.first == uid && s.second == e)
          return true;
      return false;
    });
  }
  void clear()
  {
    std::lock_guard lock(mLock);
    mSeen.clear();
  }

private:
  AudioDeviceRegistry& mRegistry;
  int mId = 0;
  std::mutex mLock;
  std::condition_variable mWake;
  std::vector<std::pair<std::string, AudioDeviceEvent>> mSeen;
};

// A copy, so that it may be taken from a temporary list.
std::optional<AudioDeviceInfo> find(const std::vector<AudioDeviceInfo>& list,
                                    const std::string& uid)
{
  for (auto& d : list)
    if (d.uid == uid)
      return d;
  return std::nullopt;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds t = 3000ms)
{
  return kvtest::pollUntil(done, t, 10ms);
}

// Channel k a sine of 300 (k + 1) Hz.
std::vector<double> multiplesOf300(uint32_t channels)
{
  std::vector<double> hz;
  for (uint32_t k = 0; k < channels; ++k)
    hz.push_back(300.0 * (k + 1));
  return hz;
}

// The first frame whose magnitude passes `level` on any channel, or `frames`.
size_t firstLoud(const float* d, size_t frames, uint32_t channels, float level)
{
  for (size_t i = 0; i < frames; ++i)
    for (uint32_t k = 0; k < channels; ++k)
      if (std::fabs(d[i * channels + k]) > level)
        return i;
  return frames;
}

// A new null sink shows up before its monitor: wait until both sides are there.
bool waitForDuplex(AudioDeviceRegistry& registry, const std::string& uid)
{
  return waitUntil([&] {
    const auto list = registry.devices();
    const auto d = find(list, uid);
    return d && d->canRecord && d->canPreview;
  });
}

// Starts capture and waits for the first buffer: a fresh null sink hands its monitor's
// first block over only after a second or two, whatever the fragment size.
bool startWarm(AudioDevice& dev, kvtest::Capture& cap, uint32_t frames)
{
  if (dev.startInput(&kvtest::Capture::proc, &cap, frames) != noErr)
    return false;
  return waitUntil([&] { return cap.frames.load() > 0; }, 6000ms);
}

std::unique_ptr<AudioDeviceRegistry> pulseRegistry()
{
  return AudioDeviceRegistry::create(kAudioBackendPulse);
}

// A track's preview on its own thread: 10 ms blocks of stereo, paced by the clock, each
// sample `value(block, index)`; stopped and joined when it goes.
class PacedPreview {
public:
  PacedPreview(kvdev::AudioDevice& dev, std::function<float(int, int)> value)
      : mThread([this, &dev, value = std::move(value)] {
          std::vector<float> buf(480 * 2);
          const auto begin = std::chrono::steady_clock::now();
          for (int b = 0; !mStop.load(); ++b) {
            for (int i = 0; i < 480; ++i)
              buf[size_t(i) * 2] = buf[size_t(i) * 2 + 1] = value(b, i);
            dev.writeOutput(0, buf.data(), 480);
            std::this_thread::sleep_until(begin + (b + 1) * 10ms);
          }
        })
  {
  }
  ~PacedPreview()
  {
    mStop.store(true);
    mThread.join();
  }

private:
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

} // namespace

// The position table both ways, and whole maps.
TEST(PulseChannelMap, TableRoundTrips)
{
  std::set<AudioChannelLabel> labels;
  for (auto& row : pulsePositionTable()) {
    EXPECT_EQ(pulsePositionFromLabel(row.label), row.position) << row.label;
    EXPECT_EQ(labelFromPulsePosition(row.position), row.label) << row.position;
    EXPECT_TRUE(labels.insert(row.label).second) << "label used twice: " << row.label;
  }
  EXPECT_EQ(labelFromPulsePosition(PA_CHANNEL_POSITION_INVALID), kAudioChannelLabelUnknown);
  EXPECT_EQ(pulsePositionFromLabel(99999), PA_CHANNEL_POSITION_INVALID);
  EXPECT_EQ(labelFromPulsePosition(PA_CHANNEL_POSITION_AUX5), kAudioChannelLabelDiscrete0 + 5);

  pa_channel_map eight;
  ASSERT_TRUE(pa_channel_map_parse(
      &eight, "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right"));
  const std::vector<AudioChannelLabel> expect = {1, 2, 3, 4, 5, 6, 10, 11};
  EXPECT_EQ(labelsFromPulseMap(eight), expect);
  pa_channel_map back;
  ASSERT_TRUE(pulseMapFromLabels(expect, &back));
  EXPECT_TRUE(pa_channel_map_equal(&back, &eight));
  EXPECT_FALSE(pulseMapFromLabels({1, 99999}, &back));
  EXPECT_FALSE(pulseMapFromLabels({}, &back));
}

// With no server the backend is left out quickly, after one line.
TEST(PulseBackend, NoServerContributesNothing)
{
  kvtest::TempDir dir;
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  setenv("PULSE_SERVER", ("unix:" + dir.file("nothing-here")).c_str(), 1);
  auto registry = std::make_unique<AudioDeviceRegistry>();
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  auto backend = makePulseAudioBackend(*registry, 1000);
  const std::string err = testing::internal::GetCapturedStderr();
  const auto took = std::chrono::steady_clock::now() - t0;
  if (old)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
  EXPECT_FALSE(backend);
  EXPECT_LT(took, 5s);
  // An absent server is no fault: one information line, no error.
  EXPECT_NE(err.find("-[PulseAudioBackend connect] info: no PulseAudio server"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("### Err"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(PulseBackend, NullSinkAndMonitorAreOneDevice)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  ASSERT_TRUE(registry->backend("pulse"));
  const auto list = registry->devices();
  const auto stereo = find(list, "pulse:kv_stereo");
  ASSERT_TRUE(stereo);
  EXPECT_FALSE(find(list, "pulse:kv_stereo.monitor"));
  EXPECT_EQ(stereo->name, "KV-Stereo");
  EXPECT_TRUE(stereo->canRecord && stereo->canPreview && stereo->alive);
  EXPECT_TRUE(stereo->recordHardwareGain);
  EXPECT_FALSE(stereo->previewHardwareGain) << "a sink's volume is every program's";
  EXPECT_FALSE(stereo->hardwarePlaythrough) << "a loopback from a sink's own monitor feeds back";
  ASSERT_EQ(stereo->inputs.size(), 1u);
  EXPECT_EQ(stereo->recordFormat.mChannelsPerFrame, 2u);
  EXPECT_EQ(stereo->recordFormat.mFormatFlags & kAudioFormatFlagIsFloat, kAudioFormatFlagIsFloat);

  const auto eight = find(list, "pulse:kv_eight");
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->recordFormat.mChannelsPerFrame, 8u);
  const std::vector<AudioChannelLabel> labels = {1, 2, 3, 4, 5, 6, 10, 11};
  EXPECT_EQ(eight->recordChannelLabels, labels);
  EXPECT_EQ(eight->previewChannelLabels, labels);
  for (auto& f : eight->recordFormats)
    EXPECT_EQ(f.mChannelsPerFrame, 8u);
  EXPECT_GE(eight->recordFormats.size(), 3u);

  const auto sine = find(list, "pulse:kv_sine");
  ASSERT_TRUE(sine);
  EXPECT_TRUE(sine->canRecord);
  EXPECT_FALSE(sine->canPreview);
  EXPECT_EQ(sine->recordChannelLabels, std::vector<AudioChannelLabel>{kAudioChannelLabelMono});

  // The server's defaults name devices.
  EXPECT_EQ(registry->defaultPreviewDevice(), "pulse:kv_stereo");
  EXPECT_EQ(registry->defaultRecordDevice(), "pulse:kv_stereo");
  EXPECT_EQ(registry->open("pulse:kv_stereo").get(), registry->open("pulse:kv_stereo").get());
  EXPECT_FALSE(registry->open("pulse:no_such_device"));
}

// The whole registry: the synthetic interface first, then the server's devices, and the
// server's defaults as the defaults.
TEST(PulseBackend, RegistryListsSyntheticFirstThenPulse)
{
  REQUIRE_PULSE();
  auto registry = AudioDeviceRegistry::create(kAudioBackendAll);
  const auto list = registry->devices();
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0].uid, "synthetic:0");
  EXPECT_TRUE(find(list, "pulse:kv_eight"));
  EXPECT_EQ(registry->defaultRecordDevice(), "pulse:kv_stereo");
  auto dev = registry->open("pulse:kv_eight");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->info().backend, "pulse");
  EXPECT_EQ(registry->open("synthetic:0")->info().backend, "synthetic");
}

// A file played into the 8-channel sink reaches the input proc, each channel in its place.
TEST(PulseBackend, PlayedSignalReachesTheInputInOrder)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  const std::string sink = uniqueName("eight");
  Module m("module-null-sink sink_name=" + sink +
           " rate=48000 channels=8 channel_map=front-left,front-right,front-center,lfe,"
           "rear-left,rear-right,side-left,side-right");
  ASSERT_TRUE(m.ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  auto dev = registry->open(uid);
  ASSERT_TRUE(dev);

  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::writeToneWav(dir.file("tones.wav"), 1.5, multiplesOf300(8), 0.25));
  kvtest::Capture cap(size_t(48000) * 8 * 4);
  cap.channels = 8;
  // Buffers of the server's fragment when it is smaller than the request (a monitored input
  // is heard sooner), all of one size.
  cap.expectFirst = true;
  ASSERT_TRUE(startWarm(*dev, cap, 480));
  cap.peak.store(0);
  const auto playStart = std::chrono::steady_clock::now();
  std::thread player([&] {
    sh("timeout 10 paplay --device=" + sink +
       " --channel-map=front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,"
       "side-right " +
       dir.file("tones.wav") + " 2>&1");
  });
  // Non-silent within a second of the player starting (plus its start-up).
  EXPECT_TRUE(waitUntil([&] { return cap.peak.load() > 0.1f; }, 4000ms));
  // For the record (not asserted): from starting paplay to the first loud buffer.
  RecordProperty("first_signal_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - playStart)
                                            .count()));
  player.join();
  dev->stopInput();
  EXPECT_EQ(cap.oddCalls.load(), 0u);
  EXPECT_LE(cap.firstFrames.load(), 480u);
  EXPECT_GE(cap.firstFrames.load(), 64u);

  const size_t frames = cap.used.load() / 8;
  const size_t start = firstLoud(cap.samples.data(), frames, 8, 0.05f);
  ASSERT_LT(start + 4800 + 4800, frames) << "too little signal captured";
  for (uint32_t k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const double own =
        kvtest::toneAmplitude(cap.samples.data(), 8, k, start + 4800, 4800, 300.0 * (k + 1), 48000);
    EXPECT_NEAR(own, 0.25, 0.03);
    const uint32_t other = (k + 3) % 8;
    EXPECT_LT(kvtest::toneAmplitude(cap.samples.data(), 8, k, start + 4800, 4800,
                                    300.0 * (other + 1), 48000),
              0.02);
  }
}

// writeOutput -> the preview stream -> the sink -> its monitor -> the input proc.
TEST(PulseBackend, PreviewOutputPlaysIntoTheSink)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  const std::string sink = uniqueName("out");
  Module m("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  ASSERT_TRUE(m.ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  auto dev = registry->open(uid);
  ASSERT_EQ(dev->setPreviewFormat(canonicalFloatFormat(48000, 2)), noErr);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), noErr);
  kvtest::Capture cap(size_t(48000) * 2 * 4);
  ASSERT_TRUE(startWarm(*dev, cap, 480));
  ASSERT_EQ(dev->startOutput(), noErr);
  // Write a 600 Hz tone, paced like an audio thread a little ahead of the sink on a clock
  // of its own, until a second of it has come back through the monitor. The output keeps
  // its latency target: what piles up beyond it is dropped (so what was written before the
  // server had the stream going is not heard), and a late wake-up on a busy machine may
  // leave a gap (silence in the sink, counted as an underrun) but never a growing delay.
  constexpr size_t kHeard = 48000;
  auto heardEnough = [&] {
    const size_t got = cap.used.load() / 2;
    return firstLoud(cap.samples.data(), got, 2, 0.05f) + kHeard < got;
  };
  std::vector<float> buf(480 * 2);
  const auto begin = std::chrono::steady_clock::now();
  constexpr int kLead = 3; // buffers of 10 ms
  for (int b = 0; b < 1000 && !heardEnough(); ++b) {
    for (int i = 0; i < 480; ++i) {
      const float v = 0.3f * float(std::sin(2 * M_PI * 600.0 * double(b * 480 + i) / 48000));
      buf[size_t(i) * 2] = buf[size_t(i) * 2 + 1] = v;
    }
    dev->writeOutput(0, buf.data(), 480);
    std::this_thread::sleep_until(begin + (b + 1 - kLead) * 10ms);
  }
  dev->stopOutput();
  dev->stopInput();
  const size_t frames = cap.used.load() / 2;
  const size_t start = firstLoud(cap.samples.data(), frames, 2, 0.05f);
  ASSERT_LT(start + kHeard, frames)
      << "the preview never reached the sink; frames " << cap.frames.load();
  // The level comes through unchanged. A loaded machine may leave gaps in the sink and
  // skips where the output re-centres (silence or a jump, not a level change), so the best
  // 20 ms window (12 cycles) counts.
  double best = 0;
  for (size_t at = start + 2400; at + 960 <= start + kHeard; at += 480)
    best = std::max(best, kvtest::toneAmplitude(cap.samples.data(), 2, 0, at, 960, 600, 48000));
  EXPECT_NEAR(best, 0.3, 0.05);
  RecordProperty("preview_underruns", std::to_string(dev->previewUnderruns()));
}

namespace {

class PulseBackendServers : public testing::TestWithParam<kvtest::PulseServerKind> {
protected:
  void SetUp() override
  {
    KV_REQUIRE_PULSE_SERVER(GetParam());
    mServer.emplace(GetParam()); // before the registry is made
  }
  std::optional<kvtest::PulseServerScope> mServer;
};

// The server's client of the first stream in `list` (source-outputs or sink-inputs) on the
// node of index `node` ("" when there is none).
std::string streamClient(const std::string& list, const std::string& node)
{
  const std::string side = list == "source-outputs" ? "Source" : "Sink";
  return sh("pactl list " + list + " | awk '/^[A-Z]/ {n = \"\"; c = \"\"} /^\\t" + side +
            ": / {n = $2} /^\\tClient: / {c = $2} n == \"" + node +
            "\" && c != \"\" {print c; exit}'");
}

} // namespace

// A monitored input and its preview output stream through connections of their own:
// pipewire-pulse hands a client's record data over late and in bursts while the same client
// has a playback stream, and the input is heard that much later.
TEST_P(PulseBackendServers, ACaptureAndAPreviewStreamThroughConnectionsApart)
{
  auto registry = pulseRegistry();
  const std::string sink = uniqueName("apart");
  Module m("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  ASSERT_TRUE(m.ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  const std::string sinkIndex =
      sh("pactl list short sinks | awk '$2 == \"" + sink + "\" {print $1}'");
  const std::string sourceIndex =
      sh("pactl list short sources | awk '$2 == \"" + sink + ".monitor\" {print $1}'");
  ASSERT_FALSE(sinkIndex.empty());
  ASSERT_FALSE(sourceIndex.empty());
  auto dev = registry->open(uid);
  ASSERT_EQ(dev->setPreviewFormat(canonicalFloatFormat(48000, 2)), noErr);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), noErr);
  kvtest::Capture cap(size_t(48000) * 2 * 4);
  ASSERT_TRUE(startWarm(*dev, cap, 480));
  ASSERT_EQ(dev->startOutput(), noErr);
  PacedPreview preview(*dev, [](int, int) { return 0.1f; });
  std::string recordClient, playClient;
  EXPECT_TRUE(waitUntil(
      [&] {
        recordClient = streamClient("source-outputs", sourceIndex);
        playClient = streamClient("sink-inputs", sinkIndex);
        return !recordClient.empty() && !playClient.empty();
      },
      6000ms))
      << "the server lists the capture at client '" << recordClient << "', the preview at '"
      << playClient << "'";
  EXPECT_NE(recordClient, playClient) << "the capture and the preview share a connection";
  dev->stopOutput();
  dev->stopInput();
}

INSTANTIATE_TEST_SUITE_P(Both, PulseBackendServers, KV_PULSE_SERVERS);

// A producer that stalls: the output runs dry (an underrun, counted), then the producer
// delivers all it owed at once and goes on at the output's pace. What piled up is skipped
// in the rings instead of staying queued (the server's buffer does not grow to hold it).
TEST(PulseBackend, PreviewOutputSkipsWhatAStallPiledUp)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  const std::string sink = uniqueName("stall");
  Module m("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  ASSERT_TRUE(m.ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  auto dev = registry->open(uid);
  ASSERT_EQ(dev->setPreviewFormat(canonicalFloatFormat(48000, 2)), noErr);
  ASSERT_EQ(dev->startOutput(), noErr);
  auto* pulse = dynamic_cast<kvdev::PulseDevice*>(dev.get());
  ASSERT_TRUE(pulse);
  std::vector<float> buf(480 * 2, 0.1f);
  auto paced = [&](int blocks) {
    const auto begin = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b) {
      dev->writeOutput(0, buf.data(), 480);
      std::this_thread::sleep_until(begin + (b + 1) * 10ms);
    }
  };
  paced(50);
  const uint64_t before = dev->previewUnderruns();
  // Stalled until the server has run dry.
  ASSERT_TRUE(waitUntil([&] { return dev->previewUnderruns() > before; }, 5000ms));
  // 200 ms owed, at once: within what a source's ring holds (250 ms), so that nothing of
  // it is lost to the ring's overflow, which drops what does not fit and is not counted here.
  for (int b = 0; b < 20; ++b)
    dev->writeOutput(0, buf.data(), 480);
  paced(100);
  // At most the target and the server's buffer of it may have been kept.
  EXPECT_GE(pulse->previewSkippedFrames(), uint64_t(48000 * 0.2 - 48000 * 0.04));
  const uint64_t skipped = pulse->previewSkippedFrames();
  dev->stopOutput();
  RecordProperty("preview_underruns", std::to_string(dev->previewUnderruns()));
  RecordProperty("preview_skipped_frames", std::to_string(skipped));
}

// The source's volume is the record side's hardware gain. The sink's volume belongs to
// every program on the desktop: the preview side has no hardware gain, and nothing we do
// sets it.
TEST(PulseBackend, SourceVolumesAreHardwareGainsAndTheSinksIsLeftAlone)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  Events events(*registry);
  const std::string sink = uniqueName("vol");
  Module m("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  ASSERT_TRUE(m.ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  auto dev = registry->open(uid);
  ASSERT_TRUE(dev);

  // From outside: the monitor's volume is the record gain. Events queued when the device
  // appeared may still be on their way: wait for the value, then for its event.
  auto gainIs = [&](AudioSide side, uint32_t channel, float want) {
    return waitUntil([&] {
      float v = 0;
      return dev->hardwareGain(side, channel, &v) == noErr && std::fabs(v - want) < 0.01f;
    });
  };
  events.clear();
  float g = 0;
  sh("pactl set-source-volume " + sink + ".monitor 0.25 0.5");
  EXPECT_TRUE(gainIs(AudioSide::Record, 1, 0.25f));
  ASSERT_TRUE(events.waitFor(uid, AudioDeviceEvent::RecordGain));
  ASSERT_EQ(dev->hardwareGain(AudioSide::Record, 1, &g), noErr);
  EXPECT_NEAR(g, 0.25f, 0.01f);
  ASSERT_EQ(dev->hardwareGain(AudioSide::Record, 2, &g), noErr);
  EXPECT_NEAR(g, 0.5f, 0.01f);
  ASSERT_EQ(dev->hardwareGain(AudioSide::Record, 0, &g), noErr);
  EXPECT_NEAR(g, 0.5f, 0.01f);
  EXPECT_EQ(dev->hardwareGain(AudioSide::Record, 3, &g), paramErr);

  // From us: the server takes it (a second client sees it).
  events.clear();
  ASSERT_EQ(dev->setHardwareGain(AudioSide::Record, 2, 0.3f), noErr);
  EXPECT_TRUE(events.waitFor(uid, AudioDeviceEvent::RecordGain));
  ASSERT_EQ(dev->hardwareGain(AudioSide::Record, 2, &g), noErr);
  EXPECT_NEAR(g, 0.3f, 0.01f);
  auto other = pulseRegistry();
  auto seen = other->open(uid);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(waitUntil([&] {
    float v = 0;
    return seen->hardwareGain(AudioSide::Record, 2, &v) == noErr && std::fabs(v - 0.3f) < 0.01f;
  }));

  // The sink's volume: neither read nor written as ours, whatever it is.
  sh("pactl set-sink-volume " + sink + " 0.5");
  const std::string sinkVolume = sh("pactl get-sink-volume " + sink);
  EXPECT_EQ(dev->hardwareGain(AudioSide::Preview, 0, &g), noDeviceForChannel);
  for (uint32_t channel : {0u, 1u, 2u})
    EXPECT_EQ(dev->setHardwareGain(AudioSide::Preview, channel, 0.05f), noDeviceForChannel);
  EXPECT_EQ(sh("pactl get-sink-volume " + sink), sinkVolume);
  // The master scales every channel, keeping their balance.
  ASSERT_EQ(dev->setHardwareGain(AudioSide::Record, 0, 1.0f), noErr);
  ASSERT_EQ(dev->hardwareGain(AudioSide::Record, 0, &g), noErr);
  EXPECT_NEAR(g, 1.0f, 0.01f);
  ASSERT_EQ(dev->hardwareGain(AudioSide::Record, 1, &g), noErr);
  EXPECT_LT(g, 0.9f);
  EXPECT_EQ(dev->setHardwareGain(AudioSide::Record, 0, 2.0f), paramErr);
  EXPECT_EQ(dev->setHardwareGain(AudioSide::Record, 5, 0.5f), paramErr);
}

TEST(PulseBackend, RefusedFormatsAndBusyStreams)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  auto dev = registry->open("pulse:kv_eight");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), formatNotSupported);
  EXPECT_EQ(dev->setRecordFormat(canonicalFloatFormat(22050, 8)), formatNotSupported);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(44100, 8)), noErr);
  EXPECT_EQ(dev->info().recordFormat.mSampleRate, 44100.0);
  kvtest::Capture cap(0);
  cap.channels = 8;
  ASSERT_EQ(dev->startInput(&kvtest::Capture::proc, &cap, 441), noErr);
  EXPECT_EQ(dev->startInput(&kvtest::Capture::proc, &cap, 441), deviceBusy);
  EXPECT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 8)), cantChangeWhilePreviewing);
  EXPECT_TRUE(waitUntil([&] { return cap.frames.load() >= 4410; }, 6000ms));
  dev->stopInput();
  EXPECT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 8)), noErr);
  // A record-only device has no preview side.
  auto sine = registry->open("pulse:kv_sine");
  ASSERT_TRUE(sine);
  EXPECT_EQ(sine->startOutput(), noDeviceForChannel);
  EXPECT_EQ(sine->setPlaythrough(true), deviceCantMeetRequest);
  EXPECT_EQ(dev->setPlaythrough(true), deviceCantMeetRequest);
}

// A stopped capture stays open for a while, unheard: the next start of the same form takes
// the server's stream over as it runs (preview to Record and back: a fresh stream on a
// monitor gets its first sound only when the sink renders again), one of another form gets
// a stream of its own, and a stream nobody takes over is closed.
TEST(PulseBackend, AStoppedCaptureIsTakenOverByTheNextStartThenClosed)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  const std::string sink = uniqueName("park");
  Module m("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  ASSERT_TRUE(m.ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  const std::string source =
      sh("pactl list short sources | awk '$2==\"" + sink + ".monitor\"{print $1}'");
  ASSERT_FALSE(source.empty());
  // The server's record streams on the monitor, by index.
  auto streams = [&] {
    return sh("pactl list short source-outputs | awk '$2==" + source +
              "{print $1}' | tr '\\n' ' '");
  };
  auto dev = registry->open(uid);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), noErr);
  kvtest::Capture first(0), second(0), third(0);
  ASSERT_TRUE(startWarm(*dev, first, 480));
  const std::string stream = streams();
  ASSERT_FALSE(stream.empty());
  dev->stopInput();
  const uint64_t firstFrames = first.frames.load();
  EXPECT_EQ(streams(), stream) << "the stopped capture was closed at once";

  ASSERT_EQ(dev->startInput(&kvtest::Capture::proc, &second, 480), noErr);
  EXPECT_EQ(streams(), stream) << "the start opened a stream of its own";
  EXPECT_TRUE(waitUntil([&] { return second.frames.load() >= 4800; }, 2000ms));
  EXPECT_EQ(first.frames.load(), firstFrames) << "the first proc was called after its stop";
  dev->stopInput();

  // Other buffers: a stream of its own.
  ASSERT_EQ(dev->startInput(&kvtest::Capture::proc, &third, 441), noErr);
  EXPECT_TRUE(waitUntil([&] { return third.frames.load() >= 4410; }, 6000ms));
  const std::string other = streams();
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other, stream);
  dev->stopInput();
  EXPECT_TRUE(waitUntil([&] { return streams().empty(); }, 8000ms))
      << "a stream left open: " << streams();
}

// A fresh stream on a sink's monitor first says its sound is hundreds of ms old; as the
// sink settles, the readings come down to a few ms, and the stamps of that stream close on
// them only slowly, to keep its sound unbent. A capture that takes the stream over (Record
// after a preview) is stamped by the settled timing: a monitor's sound arrives within a few
// ms of when the sink rendered it.
TEST(PulseBackend, ACaptureTakenOverIsStampedByTheSettledTiming)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  const std::string sink = uniqueName("settle");
  Module m("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  ASSERT_TRUE(m.ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  const std::string index = sh("pactl list short sinks | awk '$2==\"" + sink + "\"{print $1}'");
  ASSERT_FALSE(index.empty());
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::writeToneWav(dir.file("tone.wav"), 20, multiplesOf300(2), 0.25));
  std::thread player(
      [&] { sh("timeout 12 paplay --device=" + sink + " " + dir.file("tone.wav") + " 2>&1"); });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{player};
  ASSERT_TRUE(waitUntil(
      [&] { return !sh("pactl list short sink-inputs | awk '$2==" + index + "'").empty(); },
      5000ms));
  auto dev = registry->open(uid);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), noErr);
  kvtest::Capture first(0), second(0);
  ASSERT_TRUE(startWarm(*dev, first, 480));
  // The readings settle within the stream's first two seconds of sound.
  ASSERT_TRUE(waitUntil([&] { return first.frames.load() >= 4 * 48000; }, 8000ms));
  dev->stopInput();
  ASSERT_EQ(dev->startInput(&kvtest::Capture::proc, &second, 480), noErr);
  ASSERT_TRUE(waitUntil([&] { return second.calls.load() >= 100; }, 4000ms));
  dev->stopInput();
  // How long before its arrival each buffer's first frame was captured, by its stamp.
  std::vector<double> ages;
  for (size_t i = 0; i < 100; ++i)
    ages.push_back(double(second.arrivalNs[i] - second.stampNs[i]) * 1e-6);
  std::nth_element(ages.begin(), ages.begin() + 50, ages.end());
  RecordProperty("taken_over_median_age_ms", std::to_string(ages[50]));
  EXPECT_LT(ages[50], 60.0) << "median age of a buffer's sound at its arrival, ms";
  EXPECT_GT(ages[50], -20.0) << "median age of a buffer's sound at its arrival, ms";
}

// A sink unloaded under a running capture: Died, no crash, stopInput returns; loading it
// again revives the held device.
TEST(PulseBackend, UnloadedSinkDiesAndComesBack)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  Events events(*registry);
  const std::string sink = uniqueName("gone");
  auto m = std::make_unique<Module>("module-null-sink sink_name=" + sink + " channels=2");
  ASSERT_TRUE(m->ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  auto dev = registry->open(uid);
  kvtest::Capture cap(0);
  ASSERT_TRUE(startWarm(*dev, cap, 480));
  ASSERT_EQ(dev->startOutput(), noErr);

  events.clear();
  m->unload();
  ASSERT_TRUE(events.waitFor(uid, AudioDeviceEvent::Died));
  EXPECT_TRUE(events.waitFor({}, AudioDeviceEvent::DeviceListChanged));
  EXPECT_FALSE(dev->info().alive);
  const auto listed = find(registry->devices(), uid);
  ASSERT_TRUE(listed) << "a held device stays listed, as not alive";
  EXPECT_FALSE(listed->alive);
  float g = 0;
  EXPECT_EQ(dev->hardwareGain(AudioSide::Record, 0, &g), deviceGone);
  EXPECT_EQ(dev->setHardwareGain(AudioSide::Record, 0, 0.5f), deviceGone);
  std::vector<float> buf(960);
  dev->writeOutput(0, buf.data(), 480); // harmless
  dev->stopInput();
  dev->stopOutput();
  EXPECT_EQ(dev->startInput(&kvtest::Capture::proc, &cap, 480), deviceGone);

  events.clear();
  Module again("module-null-sink sink_name=" + sink + " channels=2");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(events.waitFor(uid, AudioDeviceEvent::Revived));
  EXPECT_TRUE(dev->info().alive);
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  kvtest::Capture cap2(0);
  EXPECT_TRUE(startWarm(*dev, cap2, 480));
  dev->stopInput();

  // Released and gone: no longer listed.
  dev.reset();
  again.unload();
  EXPECT_TRUE(waitUntil([&] { return !find(registry->devices(), uid).has_value(); }));
}

// A source and a sink sharing a bus path are one device, and play-through is a loopback.
TEST(PulseBackend, PlaythroughIsAServerLoopback)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  Events events(*registry);
  const std::string bus = uniqueName("bus");
  const std::string out = uniqueName("pt_out"), feed = uniqueName("pt_feed"),
                    in = uniqueName("pt_in");
  Module outSink("module-null-sink sink_name=" + out + " sink_properties=device.bus_path=" + bus);
  Module feedSink("module-null-sink sink_name=" + feed);
  ASSERT_TRUE(outSink.ok() && feedSink.ok());
  Module inSource("module-remap-source master=" + feed + ".monitor source_name=" + in +
                  " source_properties=device.bus_path=" + bus);
  ASSERT_TRUE(inSource.ok());
  const std::string uid = "pulse:bus:" + bus;
  ASSERT_TRUE(waitUntil([&] {
    const auto d = find(registry->devices(), uid);
    // Until the remapped source shows up the group records from the sink's own monitor.
    return d && d->canRecord && d->canPreview && d->hardwarePlaythrough;
  }));
  auto dev = registry->open(uid);
  EXPECT_FALSE(dev->playthrough());

  events.clear();
  ASSERT_EQ(dev->setPlaythrough(true), noErr);
  EXPECT_TRUE(dev->playthrough());
  EXPECT_TRUE(events.waitFor(uid, AudioDeviceEvent::Playthrough));
  auto loopbacks = [&] {
    return sh("pactl list short modules | grep module-loopback | grep -c 'source=\"" + in + "\"'");
  };
  EXPECT_TRUE(waitUntil([&] { return loopbacks() == "1"; }));
  ASSERT_EQ(dev->setPlaythrough(false), noErr);
  EXPECT_FALSE(dev->playthrough());
  EXPECT_TRUE(waitUntil([&] { return loopbacks() == "0"; }));
}

// The server itself goes away: every device dies, nothing hangs.
TEST(PulseBackend, ServerGoingAwayKillsItsDevices)
{
  REQUIRE_PULSE();
  kvtest::TempDir dir;
  const std::string script = std::string(KV_SOURCE_DIR) + "/scripts/test-servers/pulseaudio";
  int rc = 0;
  const std::string env = sh(script + " start " + dir.path().string() + " 2>/dev/null", &rc);
  ASSERT_EQ(rc, 0) << env;
  const std::string server = "unix:" + dir.file("native");

  const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", server.c_str(), 1);
  auto registry = std::make_unique<AudioDeviceRegistry>();
  auto backend = makePulseAudioBackend(*registry, 3000);
  setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_TRUE(backend);
  auto* pulse = backend.get();
  registry->addBackend(std::move(backend));
  auto events = std::make_unique<Events>(*registry);
  auto dev = registry->open("pulse:kv_eight");
  ASSERT_TRUE(dev);
  kvtest::Capture cap(0);
  cap.channels = 8;
  ASSERT_TRUE(startWarm(*dev, cap, 480));
  ASSERT_EQ(dev->startOutput(), noErr);

  testing::internal::CaptureStderr();
  sh(script + " stop " + dir.path().string());
  EXPECT_TRUE(events->waitFor("pulse:kv_eight", AudioDeviceEvent::Died));
  EXPECT_TRUE(events->waitFor("pulse:kv_stereo", AudioDeviceEvent::Died));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(pulse->connected());
  EXPECT_FALSE(dev->info().alive);
  dev->stopInput();
  dev->stopOutput();
  EXPECT_EQ(dev->startInput(&kvtest::Capture::proc, &cap, 480), deviceGone);
  EXPECT_EQ(dev->setPlaythrough(true), deviceGone);
  // The device outlives the registry without trouble.
  events.reset();
  registry.reset();
  EXPECT_FALSE(dev->info().alive);
}

// A request that cannot go out (the context failed under it: libpulse gives no operation)
// is a status and one line, never an abort; the backend goes on. The fault switch fails
// each kind of request as a failed context would.
TEST(PulseBackend, ARequestOnAFailedContextIsAStatusNotAnAbort)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  Events events(*registry);
  const std::string sink = uniqueName("failctx");
  Module m("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  ASSERT_TRUE(m.ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  auto dev = registry->open(uid);
  ASSERT_TRUE(dev);
  struct Case {
    const char* request;
    bool once;                   // one request, one line (else one per batch of them)
    std::function<void()> make;  // issues the request
    std::function<bool()> after; // the backend still answers (the fault cleared)
  };
  float g = 0;
  const Case cases[] = {
      {"-[PulseAudioBackend setVolume]", true,
       [&] { EXPECT_EQ(dev->setHardwareGain(AudioSide::Record, 0, 0.4f), deviceGone); },
       [&] {
         return dev->hardwareGain(AudioSide::Record, 0, &g) == noErr &&
                std::fabs(g - 0.4f) > 0.01f &&
                dev->setHardwareGain(AudioSide::Record, 0, 0.6f) == noErr &&
                waitUntil([&] { // 84 %: 0.6 of the amplitude
                  return sh("pactl get-source-volume " + sink + ".monitor").find(" 84% ") !=
                         std::string::npos;
                });
       }},
      // A change from outside is answered by a batch of requests (the server's events may
      // come in more than one batch).
      {"-[PulseAudioBackend sendBatch]", false,
       [&] {
         events.clear();
         sh("pactl set-source-volume " + sink + ".monitor 0.3");
         // Refused, the answer never comes: the mirror keeps what it had.
         EXPECT_FALSE(events.waitFor(uid, AudioDeviceEvent::RecordGain, 500ms));
       },
       [&] {
         events.clear();
         sh("pactl set-source-volume " + sink + ".monitor 0.35");
         // A batch of the refused change may still be on its way (a loaded machine): the
         // first RecordGain can be its 0.3.
         return waitUntil([&] {
                  return dev->hardwareGain(AudioSide::Record, 0, &g) == noErr &&
                         std::fabs(g - 0.35f) < 0.01f;
                }) &&
                events.waitFor(uid, AudioDeviceEvent::RecordGain);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    testing::internal::CaptureStderr();
    kvfault::arm(k.request, deviceGone, 0, 0, 1000);
    k.make();
    kvfault::clear();
    const std::string log = testing::internal::GetCapturedStderr();
    const int lines = kvtest::countLines(log, k.request);
    EXPECT_GE(lines, 1) << log;
    if (k.once) {
      EXPECT_EQ(lines, 1) << log;
    }
    EXPECT_TRUE(dev->info().alive);
    EXPECT_TRUE(k.after());
  }
}

// The first connection's requests cannot go out: the backend is left out, as with no
// server, and the process goes on.
TEST(PulseBackend, AConnectionWhoseFirstRequestsFailIsLeftOut)
{
  REQUIRE_PULSE();
  auto registry = std::make_unique<AudioDeviceRegistry>();
  testing::internal::CaptureStderr();
  kvfault::arm("-[PulseAudioBackend startLoading]", deviceGone, 0, 0, 1000);
  auto backend = makePulseAudioBackend(*registry, 3000);
  kvfault::clear();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(backend);
  EXPECT_EQ(kvtest::countLines(log, "PulseAudioBackend startLoading"), 1) << log;
  // The next try connects.
  EXPECT_TRUE(makePulseAudioBackend(*registry, 3000));
}
// Preview restarts in a row (what a label change, an effect, a device or a format chosen
// in the panel do), on a sink left idle between some of them: an idle null sink renders
// ahead, so a new stream's first sound is taken up to 2 s late. A stream we stopped and
// started is not a stalled server: no loss is posted, and every start plays.
TEST(PulseBackend, RestartedPreviewsAreNotAStalledServer)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  Events events(*registry);
  const std::string sink = uniqueName("restart");
  Module m("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  ASSERT_TRUE(m.ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  auto dev = registry->open(uid);
  ASSERT_EQ(dev->setPreviewFormat(canonicalFloatFormat(48000, 2)), noErr);
  auto* pulse = dynamic_cast<kvdev::PulseDevice*>(dev.get());
  ASSERT_TRUE(pulse);
  // A track's preview: a 500 Hz tone, written whether the output runs or not
  // (writeOutput drops it while it is stopped).
  PacedPreview writer(*dev, [](int block, int i) {
    return 0.2f * float(std::sin(2 * M_PI * 500.0 * double(block * 480 + i) / 48000));
  });
  auto sinkIdle = [&] {
    return sh("pactl list short sinks | grep -w " + sink).find("IDLE") != std::string::npos;
  };

  events.clear();
  testing::internal::CaptureStderr();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Every other start finds the sink idle (rendering ahead), the rest a moment after
    // the last stop.
    if (round % 2 == 0) {
      ASSERT_TRUE(waitUntil(sinkIdle, 5000ms));
    }
    ASSERT_EQ(dev->startOutput(), noErr);
    // Played: 100 ms more than the first request taken (the server started the stream),
    // then a little longer on some rounds.
    const uint64_t want = 48000 * 8 / 10 * (2 + round % 3);
    EXPECT_TRUE(waitUntil([&] { return pulse->previewWrittenBytes() >= want; }, 8000ms))
        << pulse->previewWrittenBytes();
    dev->stopOutput();
  }
  // A loss would be told at a stall check a second or two after such a start: once more
  // on an idle sink, left running until it has played 2 s.
  ASSERT_TRUE(waitUntil(sinkIdle, 5000ms));
  ASSERT_EQ(dev->startOutput(), noErr);
  EXPECT_TRUE(waitUntil([&] { return pulse->previewWrittenBytes() >= 2 * 48000 * 8; }, 10000ms))
      << pulse->previewWrittenBytes();
  dev->stopOutput();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(events.waitFor(uid, AudioDeviceEvent::Died, 0ms)) << log;
  EXPECT_EQ(kvtest::countLines(log, "stallTimer"), 0) << log;
  EXPECT_TRUE(dev->info().alive);
}

// A sink that never plays a stream of ours (suspended by the user) loses the preview
// device once a start's grace has passed, with its own line; resumed, it plays and the
// device is found again.
TEST(PulseBackend, ASinkThatNeverStartsThePreviewLosesItAfterTheStartsGrace)
{
  REQUIRE_PULSE();
  auto registry = pulseRegistry();
  Events events(*registry);
  const std::string sink = uniqueName("suspended");
  Module m("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  ASSERT_TRUE(m.ok());
  const std::string uid = "pulse:" + sink;
  ASSERT_TRUE(waitForDuplex(*registry, uid));
  auto dev = registry->open(uid);
  ASSERT_EQ(dev->setPreviewFormat(canonicalFloatFormat(48000, 2)), noErr);
  auto* pulse = dynamic_cast<kvdev::PulseDevice*>(dev.get());
  ASSERT_TRUE(pulse);
  sh("pactl suspend-sink " + sink + " 1");
  PacedPreview writer(*dev, [](int, int) { return 0.1f; });
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(dev->startOutput(), noErr);
  const bool died = events.waitFor(uid, AudioDeviceEvent::Died, 9000ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(died) << pulse->previewWrittenBytes() << "\n" << log;
  EXPECT_GE(took, 5s) << "lost within the start's grace";
  EXPECT_EQ(kvtest::countLines(log, "never started playing"), 1) << log;
  EXPECT_FALSE(dev->info().alive);
  sh("pactl suspend-sink " + sink + " 0");
  EXPECT_TRUE(events.waitFor(uid, AudioDeviceEvent::Revived, 5000ms));
  EXPECT_TRUE(dev->info().alive);
  dev->stopOutput();
}
