// Monitoring latency, a Pulse record device to a Pulse output, by the echo method, on a
// private Pulse server this program starts with the test servers' script (PulseAudio or
// pipewire-pulse; it ends it, and the server ends by itself within the hour if we do not):
//
//   click player -> kv_in -----------> kv_echo (null sink), left channel
//                   kv_in.monitor: the track's record device
//   the track's preview -> kv_out ---> kv_echo, right channel
//   kv_echo.monitor: recorded here, both channels
//
// kv_in and kv_out are mono sinks remapped onto the two channels of one null sink, so the
// click going in and the click coming out are read from one monitor on one clock, to the
// sample. The delay between them is the monitoring latency. Beside ours, the anchors: the
// server's own `module-loopback source=kv_in.monitor sink=kv_out latency_msec=10` and
// `latency_msec=20` on the same sinks.
//
// Each turn: the anchor; our track previewed alone, quiet; after glitches (the audio path
// waking 40 ms late, the audio path stalled 200 ms so the output runs dry, the main thread
// stalled 300 ms), each measured in the first second after it and in the two after that;
// during a 16-track take (AAC, the monitored track and 15 more on silent devices of their
// own, every track heard on kv_out while recording, as the application adds tracks).
// Prints each turn, then min/median/max over the turns, ours/anchor as ratios.
//   bench_monitor_latency [turns] [pulseaudio|pipewire-pulse|both]   (default: 3, both)
// Each server is measured by a run of its own (a process has one device registry).
#include <pulse/simple.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppKit/RunLoop.h"
#include "Base/FourCC.h"
#include "Devices/AudioDevice.h"
#include "Movies/Audio/AudioChannel.h"
#include "SGAudio.h"
#include "SeqGrab.h"

namespace {

constexpr int kRate = 48000;
constexpr int kClickEveryMs = 400;
constexpr int kClickSamples = 48;
constexpr float kClickLevel = 0.5f;
constexpr int kExtraTracks = 15;

std::string shellOut(const std::string& cmd)
{
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p))
      out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

bool pactl(const std::string& args)
{
  return std::system(("pactl " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// The private server, started with the test servers' script.
class Server {
public:
  explicit Server(std::string script)
      : mScript(std::string(KV_SOURCE_DIR) + "/scripts/test-servers/" + script)
  {
  }
  bool start()
  {
    mDir = (std::filesystem::temp_directory_path() / ("kv-bench-pulse-" + std::to_string(getpid())))
               .string();
    const std::string env = shellOut(mScript + " start " + mDir);
    // The PulseAudio script names its socket as PULSE_SERVER, pipewire-pulse's as
    // KV_TEST_PIPEWIRE_PULSE_SERVER.
    for (const std::string key : {"KV_TEST_PIPEWIRE_PULSE_SERVER=", "PULSE_SERVER="}) {
      const auto at = env.find(key);
      if (at == std::string::npos || (at > 0 && env[at - 1] != '\n'))
        continue;
      const std::string server = env.substr(at + key.size(), env.find('\n', at) - at - key.size());
      setenv("PULSE_SERVER", server.c_str(), 1);
      mStarted = true;
      return true;
    }
    return false;
  }
  ~Server()
  {
    if (mStarted)
      shellOut(mScript + " stop " + mDir);
    std::error_code ec;
    if (!mDir.empty())
      std::filesystem::remove_all(mDir, ec);
  }

private:
  std::string mScript, mDir;
  bool mStarted = false;
};

bool loadTopology()
{
  bool ok = pactl("load-module module-null-sink sink_name=kv_echo rate=48000 channels=2");
  for (const char* side : {"in", "out"})
    ok = ok && pactl(std::string("load-module module-remap-sink sink_name=kv_") + side +
                     " master=kv_echo channels=1 channel_map=mono remix=no master_channel_map=" +
                     (side[0] == 'i' ? "front-left" : "front-right"));
  for (int i = 1; i <= kExtraTracks; ++i)
    ok = ok && pactl("load-module module-null-sink rate=48000 channels=1 sink_name=kv_t" +
                     std::to_string(i));
  return ok;
}

// Plays a click into kv_in every kClickEveryMs, paced by the server.
class ClickPlayer {
public:
  bool start()
  {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_buffer_attr attr{uint32_t(-1), uint32_t(kRate / 100 * 4), uint32_t(-1), uint32_t(-1),
                        uint32_t(-1)};
    int err = 0;
    mPa = pa_simple_new(nullptr, "kv-bench", PA_STREAM_PLAYBACK, "kv_in", "click", &ss, nullptr,
                        &attr, &err);
    if (!mPa)
      return false;
    mThread = std::thread([this] {
      std::vector<float> block(kRate / 100);
      uint64_t pos = 0;
      const uint64_t every = uint64_t(kRate) * kClickEveryMs / 1000;
      while (mRun.load()) {
        for (size_t i = 0; i < block.size(); ++i)
          block[i] = (pos + i) % every < uint64_t(kClickSamples) ? kClickLevel : 0.f;
        pos += block.size();
        int e = 0;
        if (pa_simple_write(mPa, block.data(), block.size() * sizeof(float), &e) < 0)
          break;
      }
    });
    return true;
  }
  ~ClickPlayer()
  {
    mRun = false;
    if (mThread.joinable())
      mThread.join();
    if (mPa)
      pa_simple_free(mPa);
  }

private:
  pa_simple* mPa = nullptr;
  std::atomic<bool> mRun{true};
  std::thread mThread;
};

// Records kv_echo.monitor and finds the clicks' onsets on both channels.
class EchoRecorder {
public:
  bool start()
  {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1),
                        uint32_t(kRate / 100 * 8)};
    int err = 0;
    mPa = pa_simple_new(nullptr, "kv-bench", PA_STREAM_RECORD, "kv_echo.monitor", "echo", &ss,
                        nullptr, &attr, &err);
    if (!mPa)
      return false;
    mThread = std::thread([this] {
      std::vector<float> block(size_t(kRate / 100) * 2);
      int64_t last[2] = {-kRate, -kRate};
      while (mRun.load()) {
        int e = 0;
        if (pa_simple_read(mPa, block.data(), block.size() * sizeof(float), &e) < 0)
          break;
        const int64_t base = mPos.load();
        for (size_t f = 0; f < block.size() / 2; ++f)
          for (int c = 0; c < 2; ++c) {
            const int64_t at = base + int64_t(f);
            if (std::fabs(block[f * 2 + size_t(c)]) > kClickLevel / 3 &&
                at - last[c] > kRate * kClickEveryMs / 2000) {
              last[c] = at;
              std::lock_guard lock(mLock);
              mOnsets[c].push_back(at);
            }
          }
        mPos.store(base + int64_t(block.size() / 2));
      }
    });
    return true;
  }
  ~EchoRecorder()
  {
    mRun = false;
    if (mThread.joinable())
      mThread.join();
    if (mPa)
      pa_simple_free(mPa);
  }
  // Where the recording is now, in samples.
  int64_t now() const { return mPos.load(); }
  // The latency (ms) of each click that went in within [from, to) and came out.
  std::vector<double> latencies(int64_t from, int64_t to) const
  {
    std::lock_guard lock(mLock);
    std::vector<double> out;
    for (int64_t in : mOnsets[0]) {
      if (in < from || in >= to)
        continue;
      for (int64_t o : mOnsets[1])
        if (o > in && o - in < int64_t(kRate) * kClickEveryMs / 1000) {
          out.push_back(double(o - in) * 1000.0 / kRate);
          break;
        }
    }
    return out;
  }
  std::string describe(int64_t from, int64_t to) const
  {
    std::lock_guard lock(mLock);
    std::string d;
    for (int c = 0; c < 2; ++c) {
      d += c ? " out:" : "in:";
      for (int64_t at : mOnsets[c])
        if (at >= from && at < to + kRate)
          d += " " + std::to_string(at);
    }
    return d;
  }
  // Clicks that went in within [from, to) and never came out.
  size_t unheard(int64_t from, int64_t to) const
  {
    size_t in = 0;
    {
      std::lock_guard lock(mLock);
      for (int64_t at : mOnsets[0])
        in += at >= from && at < to;
    }
    return in - latencies(from, to).size();
  }

private:
  pa_simple* mPa = nullptr;
  std::atomic<bool> mRun{true};
  std::thread mThread;
  std::atomic<int64_t> mPos{0};
  mutable std::mutex mLock;
  std::vector<int64_t> mOnsets[2];
};

void pump(int ms)
{
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

double median(std::vector<double> v)
{
  if (v.empty())
    return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double maxOf(const std::vector<double>& v)
{
  return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

// Measures for `ms` of clicks; the latencies of the clicks that went in meanwhile.
std::vector<double> measure(const EchoRecorder& rec, int ms)
{
  const int64_t from = rec.now();
  pump(ms);
  const int64_t to = rec.now();
  pump(kClickEveryMs); // the last clicks come out
  if (std::getenv("KV_BENCH_DEBUG"))
    std::fprintf(stderr, "  [%lld, %lld): %s\n", (long long)from, (long long)to,
                 rec.describe(from, to).c_str());
  return rec.latencies(from, to);
}

// The audio path's late wake-ups: the channel audio callback sleeps once when asked.
std::atomic<int> gStallMs{0};
OSStatus stallingCallback(SGChannelImpl*, void*, uint32_t*, const AudioTimeStamp*, uint32_t*,
                          AudioBufferList*, const void*)
{
  if (const int ms = gStallMs.exchange(0))
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

bool waitForDevices(const std::vector<std::string>& uids)
{
  auto& reg = kvdev::AudioDeviceRegistry::instance();
  for (int i = 0; i < 200; ++i) {
    const auto all = reg.devices();
    bool every = true;
    for (const auto& u : uids)
      every = every && std::any_of(all.begin(), all.end(),
                                   [&](const auto& d) { return d.uid == u && d.alive; });
    if (every)
      return true;
    pump(25);
  }
  return false;
}

// A track as the application adds it: recorded, previewed, heard while recording.
std::shared_ptr<SGAudio> makeTrack(SeqGrab* sg, const std::string& recordUid, bool aac)
{
  setAudioChannelDefaultDevices(recordUid, "pulse:kv_out");
  auto a = SGChan::create<SGAudio>(sg);
  if (!a)
    return nullptr;
  a->setUsage(seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord);
  if (aac) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = kRate;
    f.mFormatID = kAudioFormatMPEG4AAC;
    f.mChannelsPerFrame = 1;
    if (a->setProperty(fourcc("audo"), fourcc("frmt"), sizeof f, &f) != 0)
      return nullptr;
  }
  return a;
}

bool failed(const char* what)
{
  std::fprintf(stderr, "  %s\n", what);
  return false;
}

struct Turn {
  double anchor = NAN, anchor10 = NAN, client = NAN, quiet = NAN;
  struct Take {
    double median = NAN, max = NAN;
    size_t unheard = 0;
    uint64_t quietUnderruns = 0, underruns = 0;
  };
  Take take[2]; // one track heard; all heard
  struct Glitch {
    double firstSecond = NAN, after = NAN; // max in the first second; median after it
    size_t unheard = 0;
  };
  Glitch glitch[3];
  uint64_t quietUnderruns = 0, underruns = 0;
  bool ok = false;
};

const char* const kGlitchNames[3] = {"audio path 40 ms late", "audio path stalled 200 ms",
                                     "main thread stalled 300 ms"};

const char* const kTakeNames[2] = {"one track heard", "every track heard"};

Turn runTurn(EchoRecorder& rec, const std::string& movie)
{
  Turn t;
  // The anchors, each alone on the sinks.
  for (const int ms : {20, 10}) {
    const std::string mod = shellOut(
        "pactl load-module module-loopback source=kv_in.monitor sink=kv_out latency_msec=" +
        std::to_string(ms) + " source_dont_move=true sink_dont_move=true");
    if (mod.empty() && !failed("module-loopback refused"))
      return t;
    pump(1500);
    (ms == 20 ? t.anchor : t.anchor10) = median(measure(rec, 4000));
    pactl("unload-module " + mod);
    pump(300);
  }
  // A plain client loop through the server's client protocol, as ours goes: what any
  // Pulse client can get from this server at about the 10 ms setting.
  {
    const std::string fmt = " --raw --format=float32le --channels=1 --rate=48000 ";
    const std::string loop = "exec parec -d kv_in.monitor --latency-msec=5" + fmt +
                             "| pacat -d kv_out --latency-msec=5" + fmt;
    const std::string pidFile =
        std::filesystem::temp_directory_path() / ("kv-bench-loop-" + std::to_string(getpid()));
    shellOut("setsid sh -c 'echo $$ > " + pidFile + "; " + loop + "' >/dev/null 2>&1 & sleep 0.2");
    pump(1500);
    t.client = median(measure(rec, 4000));
    shellOut("kill -- -$(cat " + pidFile + ") 2>/dev/null; rm -f " + pidFile);
    pump(300);
  }

  auto sg = SeqGrab::create();
  if (!sg && !failed("no grabber"))
    return t;
  sg->setIdleFrequency(50);
  auto track = makeTrack(sg.get(), "pulse:kv_in", true);
  if (!track && !failed("no track"))
    return t;
  SGAudioCallbackStruct cb{&stallingCallback, nullptr};
  if (track->setProperty(fourcc("audo"), fourcc("_mxc"), sizeof cb, &cb) != 0 &&
      !failed("the audio callback refused"))
    return t;
  if (sg->preview() != 0 && !failed("preview refused"))
    return t;
  pump(1500);
  t.quiet = median(measure(rec, 4000));
  if (auto* ch = dynamic_cast<AudioChannel*>(track->chanComponent()))
    t.quietUnderruns = ch->previewUnderruns();
  for (int g = 0; g < 3; ++g) {
    const int64_t at = rec.now();
    if (g == 0)
      gStallMs = 40;
    else if (g == 1)
      gStallMs = 200;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pump(3000 + kClickEveryMs);
    t.glitch[g].firstSecond = maxOf(rec.latencies(at, at + kRate));
    t.glitch[g].after = median(rec.latencies(at + kRate, at + 3 * kRate));
    t.glitch[g].unheard = rec.unheard(at, at + 3 * kRate);
  }
  if (auto* ch = dynamic_cast<AudioChannel*>(track->chanComponent()))
    t.underruns = ch->previewUnderruns();
  sg->stop();

  // 16-track takes: the monitored track and 15 more, each on a device of its own; first
  // with only the monitored track heard, then with every track heard, as the application
  // adds them.
  std::vector<std::shared_ptr<SGAudio>> extra;
  for (int i = 1; i <= kExtraTracks; ++i) {
    auto a = makeTrack(sg.get(), "pulse:kv_t" + std::to_string(i), true);
    if (!a && !failed("no extra track"))
      return t;
    extra.push_back(a);
  }
  bool ran = true;
  for (int k = 0; k < 2; ++k) {
    for (auto& a : extra)
      a->setUsage(k ? seqGrabRecord | seqGrabPreview | seqGrabPlayDuringRecord : seqGrabRecord);
    if ((sg->setCapturePath(movie, 0x201) != 0 || sg->record() != 0) && !failed("record refused"))
      return t;
    pump(1500);
    const int64_t from = rec.now();
    const auto lat = measure(rec, 6000);
    t.take[k].median = median(lat);
    t.take[k].max = maxOf(lat);
    t.take[k].unheard = rec.unheard(from, from + 6 * kRate);
    ran = ran && sg->isRecording();
    if (auto* ch = dynamic_cast<AudioChannel*>(track->chanComponent()))
      t.take[k].underruns = ch->previewUnderruns();
    sg->stop();
  }
  extra.clear();
  track.reset();
  sg.reset();
  setAudioChannelDefaultDevices("", "");
  if (!ran)
    failed("the take ended early");
  t.ok = ran && !std::isnan(t.anchor) && !std::isnan(t.anchor10) && !std::isnan(t.quiet);
  return t;
}

void printSpread(const char* what, std::vector<double> v, const char* unit)
{
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) {
    std::printf("  %-44s none\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-44s %.2f/%.2f/%.2f%s\n", what, v.front(), median(v), v.back(), unit);
}

} // namespace

int main(int argc, char** argv)
{
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string which = argc > 2 ? argv[2] : "both";
  if (which == "both") {
    int rc = 0;
    for (const char* s : {"pulseaudio", "pipewire-pulse"}) {
      std::fflush(stdout);
      const std::string cmd = "'" + std::string(argv[0]) + "' " + std::to_string(turns) + " " + s;
      rc |= std::system(cmd.c_str()) != 0;
    }
    return rc;
  }
  if (which != "pulseaudio" && which != "pipewire-pulse") {
    std::fprintf(stderr, "usage: %s [turns] [pulseaudio|pipewire-pulse|both]\n", argv[0]);
    return 2;
  }
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Server server(which);
  if (!server.start()) {
    std::fprintf(stderr, "the private %s server did not start\n", which.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  appkit::RunLoop::main().installTrackingFilter();
  if (!loadTopology()) {
    std::fprintf(stderr, "the sinks could not be made\n");
    return 1;
  }
  std::vector<std::string> uids = {"pulse:kv_in", "pulse:kv_out"};
  for (int i = 1; i <= kExtraTracks; ++i)
    uids.push_back("pulse:kv_t" + std::to_string(i));
  if (!waitForDevices(uids)) {
    std::fprintf(stderr, "the Pulse backend does not see the sinks\n");
    return 1;
  }
  ClickPlayer clicks;
  EchoRecorder rec;
  if (!clicks.start() || !rec.start()) {
    std::fprintf(stderr, "the click player or the echo recorder could not connect\n");
    return 1;
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("kv-monitor-latency-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::printf("monitoring latency on %s, Pulse record device -> Pulse output, echo method "
              "(clicks every %d ms):\n",
              which.c_str(), kClickEveryMs);
  std::vector<Turn> all;
  for (int turn = 0; turn < turns; ++turn) {
    const Turn t = runTurn(rec, (dir / "take.mov").string());
    if (!t.ok) {
      std::printf(" turn %d failed\n", turn + 1);
      continue;
    }
    std::printf(" turn %d: anchors %.2f ms (10 ms), %.2f ms (20 ms), parec | pacat %.2f ms; "
                "ours quiet %.2f ms; preview underruns %ju quiet, %ju after the glitches\n",
                turn + 1, t.anchor10, t.anchor, t.client, t.quiet, uintmax_t(t.quietUnderruns),
                uintmax_t(t.underruns));
    for (int g = 0; g < 3; ++g)
      std::printf("   after %-28s first second max %.2f ms, then %.2f ms; clicks lost %zu\n",
                  kGlitchNames[g], t.glitch[g].firstSecond, t.glitch[g].after, t.glitch[g].unheard);
    for (int k = 0; k < 2; ++k)
      std::printf("   16-track take, %s: %.2f ms (max %.2f), clicks lost %zu, underruns %ju\n",
                  kTakeNames[k], t.take[k].median, t.take[k].max, t.take[k].unheard,
                  uintmax_t(t.take[k].underruns));
    all.push_back(t);
  }
  std::filesystem::remove_all(dir);
  if (all.size() < 1)
    return 1;
  auto col = [&](auto f) {
    std::vector<double> v;
    for (const auto& t : all)
      v.push_back(f(t));
    return v;
  };
  std::printf(" min/median/max over %zu turns:\n", all.size());
  printSpread("anchor module-loopback latency_msec=10",
              col([](const Turn& t) { return t.anchor10; }), " ms");
  printSpread("anchor module-loopback latency_msec=20", col([](const Turn& t) { return t.anchor; }),
              " ms");
  printSpread("parec | pacat at 5 ms each", col([](const Turn& t) { return t.client; }), " ms");
  printSpread("ours, quiet", col([](const Turn& t) { return t.quiet; }), " ms");
  printSpread("ratio quiet / loopback 10 (goal <= 1.2)",
              col([](const Turn& t) { return t.quiet / t.anchor10; }), "");
  printSpread("ours - loopback 10, quiet (goal <= 2)",
              col([](const Turn& t) { return t.quiet - t.anchor10; }), " ms");
  printSpread("ratio quiet / loopback 20", col([](const Turn& t) { return t.quiet / t.anchor; }),
              "");
  printSpread("ours - loopback 20, quiet (goal <= 5)",
              col([](const Turn& t) { return t.quiet - t.anchor; }), " ms");
  printSpread("preview underruns, quiet (goal 0)",
              col([](const Turn& t) { return double(t.quietUnderruns); }), "");
  for (int g = 0; g < 3; ++g) {
    const std::string a = std::string("1-3 s after ") + kGlitchNames[g];
    printSpread(a.c_str(), col([g](const Turn& t) { return t.glitch[g].after; }), " ms");
    const std::string b = std::string("  first second, max");
    printSpread(b.c_str(), col([g](const Turn& t) { return t.glitch[g].firstSecond; }), " ms");
  }
  for (int k = 0; k < 2; ++k) {
    const std::string a = std::string("16-track take, ") + kTakeNames[k];
    printSpread(a.c_str(), col([k](const Turn& t) { return t.take[k].median; }), " ms");
    printSpread("  ratio to loopback 10",
                col([k](const Turn& t) { return t.take[k].median / t.anchor10; }), "");
    printSpread("  ours - loopback 20",
                col([k](const Turn& t) { return t.take[k].median - t.anchor; }), " ms");
    printSpread("  clicks lost", col([k](const Turn& t) { return double(t.take[k].unheard); }), "");
    printSpread("  preview underruns",
                col([k](const Turn& t) { return double(t.take[k].underruns); }), "");
  }
  return 0;
}
