// The synthetic test-signal interface and the registry, on their real threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <functional>
#include <thread>

#include "Devices/AudioDevice.h"
#include "Devices/Synthetic/SyntheticAudio.h"
#include "Base/FaultSwitch.h"
#include "Signal.h"
#include "TestSupport.h"
#include "Base/ThreadCheck.h"

using namespace kvdev;
using kvtest::toneAmplitude;
using namespace std::chrono_literals;

namespace {

// Ten to the power -12/20 is about 0.2512, the linear amplitude for -12 dB. Every expected level
// below is this value times whichever gains are set.
const double kToneAmplitude = std::pow(10.0, -12.0 / 20.0);

// The downcast gives null both when the registry opens nothing and when the device is of another
// class, so a test that asserts on the result checks both at once.
std::shared_ptr<SyntheticAudioDevice> openSynthetic(AudioDeviceRegistry& registry,
                                                    const char* uid = "synthetic:0")
{
  return std::dynamic_pointer_cast<SyntheticAudioDevice>(registry.open(uid));
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

// Tone per channel, level and the click, straight from the renderer, at every rate.
TEST(SyntheticSignal, TonesLevelAndClickAtEveryRate)
{
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    const uint32_t channels = 16;
    // Two seconds and 100 frames, so that the click at second 2 fits as well: the longest one is
    // 96 frames, at 96 kHz.
    const size_t frames = size_t(rate) * 2 + 100;
    std::vector<float> data(frames * channels);
    std::vector<float> gains(channels, 1.0f);
    // Rendered in odd-sized pieces: the signal must not depend on the buffer size.
    for (size_t at = 0; at < frames;) {
      // The last piece is cut to what is left. At 48 kHz the 96100 frames make 303 pieces of 317
      // and a last one of 49.
      const uint32_t n = uint32_t(std::min<size_t>(317, frames - at));
      // The renderer is told the device frame each piece starts at, and must carry phase and
      // clicks across piece boundaries from that position. The write offset is in interleaved
      // samples, hence the factor of channels.
      renderTestSignal(data.data() + at * channels, channels, rate, at, n, gains.data());
      at += n;
    }
    // A 0.1 s window away from the clicks holds whole cycles of every tone.
    const size_t first = size_t(rate * 0.3), count = size_t(rate * 0.1);
    // Channel k carries 250 * (k + 1) Hz, from 250 Hz on the first to 4000 Hz on the sixteenth. In
    // 0.1 s that is 25 to 400 cycles, each a whole number.
    for (uint32_t k = 0; k < channels; ++k) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(toneAmplitude(data.data(), channels, k, first, count, 250.0 * (k + 1), rate),
                  kToneAmplitude, 1e-3);
      // The neighbours' tones are absent.
      const uint32_t other = (k + 1) % channels;
      // Two tones that both complete whole cycles in the window are orthogonal over it, so a level
      // above 1e-3 here means real crosstalk and not leakage from the measurement. The last
      // channel wraps round to the first one's tone.
      EXPECT_LT(toneAmplitude(data.data(), channels, k, first, count, 250.0 * (other + 1), rate),
                1e-3);
    }
    // A 1 ms full-scale click at device second 0, 1 and 2 (2 s = frames 2 rate ...).
    const size_t click = size_t(std::llround(rate / 1000));
    // The click length is rounded to whole frames: 44 at 44.1 kHz, 48 at 48 kHz and 96 at 96 kHz.
    for (size_t second : {0, 1, 2}) {
      const size_t start = second * size_t(rate);
      // Keeps the reads inside the buffer should the rates or the length change. With the present
      // values all three clicks fit, and so does the frame just after each, which is read too.
      if (start + click > frames)
        continue;
      // Steps of 5 sample channels 0, 5, 10 and 15, so the first and the last are both covered.
      for (uint32_t k = 0; k < channels; k += 5) {
        EXPECT_EQ(data[start * channels + k], 1.0f);
        EXPECT_EQ(data[(start + click - 1) * channels + k], 1.0f);
        // The frame after the click has to be back at tone level. Together with the two full-scale
        // checks this pins where the click starts and where it ends, to the frame.
        EXPECT_LT(std::fabs(data[(start + click) * channels + k]), kToneAmplitude + 1e-6);
      }
    }
    // Nowhere else does a sample exceed the tone level.
    size_t loud = 0;
    // Scans from the end of the first click up to the start of the second. The 1e-6 leaves room
    // for a tone peak rounded up when stored as float.
    for (size_t i = click; i < size_t(rate); ++i)
      for (uint32_t k = 0; k < channels; ++k)
        loud += std::fabs(data[i * channels + k]) > kToneAmplitude + 1e-6;
    // Counting first gives one failure line per rate. At 48 kHz the scan covers 47952 frames of 16
    // channels, far too many for an expectation each.
    EXPECT_EQ(loud, 0u);
  }
}

// Each channel has its own linear gain, so the expected amplitudes are about 0.2512, 0.1256, 0 and
// 0.0628. Giving every channel a different gain also catches gains applied to the wrong channel.
TEST(SyntheticSignal, GainsScaleEachChannel)
{
  const uint32_t channels = 4;
  const double rate = 48000;
  std::vector<float> data(4800 * channels);
  const float gains[channels] = {1.0f, 0.5f, 0.0f, 0.25f};
  // Starts at device frame 4800, which is 0.1 s in, and ends at 0.2 s. That keeps the clicks at
  // whole seconds out of the window, while 250 to 1000 Hz still complete 25 to 100 whole cycles.
  renderTestSignal(data.data(), channels, rate, 4800, 4800, gains);
  for (uint32_t k = 0; k < channels; ++k)
    EXPECT_NEAR(toneAmplitude(data.data(), channels, k, 0, 4800, 250.0 * (k + 1), rate),
                kToneAmplitude * gains[k], 1e-3);
}

// The live device: format, buffer size, content and the hardware gains, on its thread.
TEST(SyntheticDevice, DeliversTheSignalWithHardwareGains)
{
  auto registry = AudioDeviceRegistry::create(kAudioBackendSynthetic);
  auto dev = openSynthetic(*registry);
  ASSERT_TRUE(dev);
  const auto format = canonicalFloatFormat(48000, 8);
  // The format has to be set before startInput, since a running device refuses the change, as
  // checked below.
  ASSERT_EQ(dev->setRecordFormat(format), noErr);
  ASSERT_EQ(dev->info().recordFormat.mChannelsPerFrame, 8u);
  // Gain channel 0 is the master and the others count from 1, so channel 4 is index 3 in the
  // interleaved buffer. That one gets both gains: 0.5 * 0.5 = 0.25.
  ASSERT_EQ(dev->setHardwareGain(AudioSide::Record, 0, 0.5f), noErr);
  ASSERT_EQ(dev->setHardwareGain(AudioSide::Record, 4, 0.5f), noErr);
  float g = 0;
  ASSERT_EQ(dev->hardwareGain(AudioSide::Record, 4, &g), noErr);
  EXPECT_EQ(g, 0.5f);

  // Room for two seconds of 8 channels, 768000 samples. The furthest one read below is 48000 * 8 +
  // 3 = 384003, in the click of second 1.
  kvtest::Capture cap(size_t(48000) * 8 * 2);
  cap.channels = 8;
  // The same 480 frames, 10 ms, that startInput is asked for; oddCalls has to stay at 0 below.
  cap.expect = 480;
  ASSERT_EQ(dev->startInput(&kvtest::Capture::proc, &cap, 480), noErr);
  // Running: the format cannot change, and a second client is refused.
  EXPECT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), cantChangeWhilePreviewing);
  EXPECT_EQ(dev->startInput(&kvtest::Capture::proc, &cap, 480), deviceBusy);
  // Waits for 52800 frames, 1.1 s of sound, so that the click at frame 48000 is surely recorded.
  // The loop gives up after about 4 s, and the assertion on the frame count then reports the
  // failure.
  for (int i = 0; i < 400 && cap.frames.load() < 48000 + 4800; ++i)
    sleepMs(10);
  // The input is stopped before the samples are examined, so the device thread is no longer
  // writing to them.
  dev->stopInput();
  const uint64_t calls = cap.calls.load();
  // 30 ms is three buffer periods, long enough for a thread that was still running to show itself
  // by raising the call count.
  sleepMs(30);
  EXPECT_EQ(cap.calls.load(), calls) << "the proc ran after stopInput returned";
  // Fatal on purpose: the checks below index samples that exist only if this much was delivered.
  ASSERT_GE(cap.frames.load(), 48000u + 4800u);
  EXPECT_EQ(cap.oddCalls.load(), 0u);

  const float* d = cap.samples.data();
  for (uint32_t k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    // The master gain alone gives about 0.1256; index 3, with its own gain as well, gives about
    // 0.0628.
    const double expect = kToneAmplitude * 0.5 * (k == 3 ? 0.5 : 1.0);
    EXPECT_NEAR(toneAmplitude(d, 8, k, 4800, 4800, 250.0 * (k + 1), 48000), expect, 1e-3);
  }
  // The click of device second 1, scaled by the master gain.
  EXPECT_FLOAT_EQ(d[48000 * 8 + 0], 0.5f);
  // Full scale times both gains, 1.0 * 0.5 * 0.5, so the gains act on the click as they do on the
  // tones.
  EXPECT_FLOAT_EQ(d[48000 * 8 + 3], 0.25f);
  dev->setHardwareGain(AudioSide::Record, 0, 1.0f);
  dev->setHardwareGain(AudioSide::Record, 4, 1.0f);
}

TEST(SyntheticDevice, SilenceInputIsSilent)
{
  auto registry = AudioDeviceRegistry::create(kAudioBackendSynthetic);
  auto dev = openSynthetic(*registry);
  ASSERT_EQ(dev->selectInput(kSyntheticInputSilence), noErr);
  EXPECT_EQ(dev->info().selectedInput, kSyntheticInputSilence);
  kvtest::Capture cap(48000 * 2);
  ASSERT_EQ(dev->startInput(&kvtest::Capture::proc, &cap, 256), noErr);
  // Waits up to about 3 s for 0.1 s of sound.
  for (int i = 0; i < 300 && cap.frames.load() < 4800; ++i)
    sleepMs(10);
  dev->stopInput();
  // Without this a device that delivered nothing would pass the peak check below.
  ASSERT_GE(cap.frames.load(), 4800u);
  // Exact comparison: silence means zero samples, not merely quiet ones.
  EXPECT_EQ(cap.peak.load(), 0.0f);
  // The interface lists two inputs, so index 7 is out of range.
  EXPECT_EQ(dev->selectInput(7), paramErr);
}

// With the clock skewed the device delivers that much more (or less) per wall second.
TEST(SyntheticDevice, ClockSkewChangesFramesPerWallSecond)
{
  struct Case {
    double ppm;
    double lo, hi;
  };
  const Case cases[] = {{0, 0.99, 1.01}, {20000, 1.01, 1.03}, {-20000, 0.97, 0.99}};
  auto registry = AudioDeviceRegistry::create(kAudioBackendSynthetic);
  auto dev = openSynthetic(*registry);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 1)), noErr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ppm);
    dev->setClockSkewPpm(c.ppm);
    EXPECT_EQ(dev->clockSkewPpm(), c.ppm);
    kvtest::Capture cap(0);
    cap.channels = 1;
    ASSERT_EQ(dev->startInput(&kvtest::Capture::proc, &cap, 480), noErr);
    sleepMs(2000);
    dev->stopInput();
    const double wall = double(cap.lastWallNs.load() - cap.firstWallNs.load()) * 1e-9;
    ASSERT_GT(wall, 1.0);
    const double ratio = kvtest::framesPerSecond(cap) / 48000.0;
    RecordProperty("measured_ppm_at_" + std::to_string(int(c.ppm)),
                   std::to_string(int(std::lround((ratio - 1.0) * 1e6))));
    EXPECT_GT(ratio, c.lo);
    EXPECT_LT(ratio, c.hi);
    // It still claims its nominal rate.
    EXPECT_EQ(dev->info().recordFormat.mSampleRate, 48000.0);
  }
  dev->setClockSkewPpm(0);
}

TEST(SyntheticDevice, RefusesWhatItCannotDo)
{
  auto registry = AudioDeviceRegistry::create(kAudioBackendSynthetic);
  auto dev = openSynthetic(*registry);
  auto silent = openSynthetic(*registry, "synthetic:1");
  ASSERT_TRUE(dev && silent);

  auto odd = canonicalFloatFormat(22050, 2);
  EXPECT_EQ(dev->setRecordFormat(odd), formatNotSupported);
  EXPECT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 17)), formatNotSupported);
  auto intFormat = canonicalFloatFormat(48000, 2);
  intFormat.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  EXPECT_EQ(dev->setRecordFormat(intFormat), formatNotSupported);
  EXPECT_EQ(dev->setPreviewFormat(odd), formatNotSupported);
  EXPECT_EQ(dev->startInput(nullptr, nullptr, 256), paramErr);
  EXPECT_EQ(dev->startInput(&kvtest::Capture::proc, nullptr, 0), paramErr);
  EXPECT_EQ(dev->setHardwareGain(AudioSide::Record, 0, 1.5f), paramErr);
  EXPECT_EQ(dev->setHardwareGain(AudioSide::Record, 0, std::nanf("")), paramErr);
  EXPECT_EQ(dev->setHardwareGain(AudioSide::Record, 17, 0.5f), paramErr);
  EXPECT_EQ(dev->hardwareGain(AudioSide::Record, 0, nullptr), paramErr);
  dev->stopInput(); // not running: returns

  // The silent output only previews.
  const auto info = silent->info();
  EXPECT_FALSE(info.canRecord);
  EXPECT_TRUE(info.canPreview);
  EXPECT_TRUE(info.inputs.empty());
  EXPECT_EQ(silent->startInput(&kvtest::Capture::proc, nullptr, 256), noDeviceForChannel);
  EXPECT_EQ(silent->setPlaythrough(true), noDeviceForChannel);

  // The fault switch reaches the device.
  kvfault::arm("SyntheticAudioDevice::startInput", ioErr);
  kvtest::Capture cap(0);
  EXPECT_EQ(dev->startInput(&kvtest::Capture::proc, &cap, 256), ioErr);
  kvfault::clear();
}

TEST(SyntheticDevice, OutputCountsFramesAfterPreviewGain)
{
  auto registry = AudioDeviceRegistry::create(kAudioBackendSynthetic);
  auto dev = openSynthetic(*registry);
  std::vector<float> buf(512 * 2, 0.8f);
  dev->writeOutput(0, buf.data(), 512); // not started: dropped
  EXPECT_EQ(dev->outputFrames(), 0u);
  ASSERT_EQ(dev->startOutput(), noErr);
  ASSERT_EQ(dev->setHardwareGain(AudioSide::Preview, 0, 0.5f), noErr);
  dev->writeOutput(0, buf.data(), 512);
  dev->writeOutput(0, buf.data(), 256);
  EXPECT_EQ(dev->outputFrames(), 768u);
  EXPECT_NEAR(dev->outputPeak(), 0.4f, 1e-6);
  EXPECT_EQ(dev->setPreviewFormat(canonicalFloatFormat(44100, 2)), cantChangeWhilePreviewing);
  dev->stopOutput();
  dev->writeOutput(0, buf.data(), 512);
  EXPECT_EQ(dev->outputFrames(), 768u);
  EXPECT_EQ(dev->setPreviewFormat(canonicalFloatFormat(44100, 2)), noErr);
}

TEST(AudioRegistry, SyntheticFirstSharedDevicesAndEvents)
{
  auto registry = AudioDeviceRegistry::create(kAudioBackendSynthetic);
  const auto list = registry->devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uid, "synthetic:0");
  EXPECT_EQ(list[0].backend, "synthetic");
  EXPECT_TRUE(list[0].canRecord && list[0].canPreview && list[0].alive);
  EXPECT_EQ(list[0].hogPid, -1);
  EXPECT_EQ(list[0].recordFormats.size(), 48u);
  EXPECT_EQ(list[0].inputs.size(), 2u);
  EXPECT_EQ(list[0].recordChannelLabels.size(), list[0].recordFormat.mChannelsPerFrame);
  EXPECT_EQ(registry->defaultRecordDevice(), "synthetic:0");
  EXPECT_EQ(registry->defaultPreviewDevice(), "synthetic:0");
  EXPECT_TRUE(registry->backend("synthetic"));
  EXPECT_FALSE(registry->backend("pulse"));

  auto a = registry->open("synthetic:0");
  auto b = registry->open("synthetic:0");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_FALSE(registry->open("synthetic:9"));
  EXPECT_FALSE(registry->open("nonsense"));
  EXPECT_FALSE(registry->open("pulse:whatever"));

  std::vector<std::pair<std::string, AudioDeviceEvent>> seen;
  int selfRemoving = 0;
  int selfId = 0;
  const int id = registry->addObserver(
      [&](const std::string& uid, AudioDeviceEvent e) { seen.emplace_back(uid, e); });
  selfId = registry->addObserver([&](const std::string&, AudioDeviceEvent) {
    ++selfRemoving;
    registry->removeObserver(selfId);
  });
  ASSERT_EQ(a->setHardwareGain(AudioSide::Record, 2, 0.25f), noErr);
  ASSERT_EQ(a->setPlaythrough(true), noErr);
  EXPECT_TRUE(a->playthrough());
  ASSERT_EQ(a->setRecordFormat(canonicalFloatFormat(96000, 6)), noErr);
  EXPECT_EQ(a->info().recordChannelLabels.size(), 6u);
  ASSERT_EQ(a->selectInput(kSyntheticInputSilence), noErr);
  a->setHardwareGain(AudioSide::Record, 2, 0.25f); // unchanged: no event
  const std::vector<std::pair<std::string, AudioDeviceEvent>> expect = {
      {"synthetic:0", AudioDeviceEvent::RecordGain},
      {"synthetic:0", AudioDeviceEvent::Playthrough},
      {"synthetic:0", AudioDeviceEvent::RecordFormat},
      {"synthetic:0", AudioDeviceEvent::InputSelection}};
  EXPECT_EQ(seen, expect);
  EXPECT_EQ(selfRemoving, 1);

  registry->removeObserver(id);
  a->setPlaythrough(false);
  EXPECT_EQ(seen.size(), expect.size());
}

// Posts from two threads reach observers at the same time (no registry-wide lock that an
// observer taking its own locks could deadlock on), and removeObserver waits for a call in
// flight elsewhere.
TEST(AudioRegistry, ObserversRunConcurrentlyAndRemovalWaits)
{
  auto registry = AudioDeviceRegistry::create(0);
  std::atomic<int> inside{0};
  std::atomic<bool> bothInside{false};
  std::atomic<bool> left{false}, entered{false};
  const int id = registry->addObserver([&](const std::string& uid, AudioDeviceEvent) {
    if (uid == "slow") {
      entered = true;
      sleepMs(200);
      left = true;
      return;
    }
    ++inside;
    for (int i = 0; i < 200 && inside.load() < 2; ++i)
      sleepMs(5);
    if (inside.load() >= 2)
      bothInside = true;
  });
  std::thread a([&] { registry->notify("a", AudioDeviceEvent::RecordGain); });
  std::thread b([&] { registry->notify("b", AudioDeviceEvent::RecordGain); });
  a.join();
  b.join();
  EXPECT_TRUE(bothInside);

  std::thread slow([&] { registry->notify("slow", AudioDeviceEvent::Died); });
  for (int i = 0; i < 1000 && !entered; ++i)
    sleepMs(2);
  EXPECT_TRUE(entered);
  registry->removeObserver(id);
  EXPECT_TRUE(left) << "removeObserver returned while the observer still ran";
  slow.join();
  registry->removeObserver(id); // twice: harmless
}

// The process-wide registry always has the synthetic interface first.
TEST(AudioRegistry, InstanceStartsWithTheSyntheticInterface)
{
  auto& registry = AudioDeviceRegistry::instance();
  EXPECT_EQ(&registry, &AudioDeviceRegistry::instance());
  const auto list = registry.devices();
  // At least two, as other backends may list devices after the synthetic ones. For the same reason
  // the defaults are only checked for not being empty.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0].uid, "synthetic:0");
  EXPECT_FALSE(registry.defaultRecordDevice().empty());
  EXPECT_FALSE(registry.defaultPreviewDevice().empty());
}

namespace {

struct CountingProc {
  std::atomic<uint64_t> buffers{0};
  static void proc(void* self, const float*, uint32_t, int64_t)
  {
    static_cast<CountingProc*>(self)->buffers.fetch_add(1);
  }
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::yield();
  }
  return true;
}

} // namespace

// Stop and start in a row, with no gap, with the thread just started, and after one or a
// few buffers, in both deliveries: every stop comes back and every start delivers.
TEST(SyntheticDevice, StopAndStartInARowNeverHang)
{
  auto registry = AudioDeviceRegistry::create(kAudioBackendSynthetic);
  auto dev = openSynthetic(*registry);
  ASSERT_TRUE(dev);
  kvtest::Watchdog dog("synthetic stop and start in a row", std::chrono::seconds(90));
  const SyntheticDelivery deliveries[] = {SyntheticDelivery::Paced, SyntheticDelivery::ServerLike};
  for (SyntheticDelivery delivery : deliveries) {
    dev->setDelivery(delivery, 7);
    for (uint64_t gap : {0, 0, 1, 2, 5}) {
      dog.step("gap of " + std::to_string(gap) + " buffers");
      // Server-like delivery holds its first buffers back for 300-500 ms.
      const int turns = delivery == SyntheticDelivery::Paced || gap == 0 ? 40 : 6;
      for (int i = 0; i < turns; ++i) {
        CountingProc p;
        ASSERT_EQ(dev->startInput(&CountingProc::proc, &p, 64), noErr);
        if (gap) {
          ASSERT_TRUE(waitUntil([&] { return p.buffers.load() >= gap; }, 10s));
        }
        dev->stopInput();
        const uint64_t at = p.buffers.load();
        dev->stopInput(); // a second stop does nothing
        EXPECT_EQ(p.buffers.load(), at) << "the proc was called after stopInput returned";
      }
    }
    // After all that the input still delivers.
    CountingProc last;
    ASSERT_EQ(dev->startInput(&CountingProc::proc, &last, 64), noErr);
    EXPECT_TRUE(waitUntil([&] { return last.buffers.load() >= 10; }, 10s));
    dev->stopInput();
  }
  dev->setDelivery(SyntheticDelivery::Paced);
}

// The proc stops the input from inside (as a channel whose device died does), and the
// main thread starts it again before that proc has returned: the old loop must end, not
// go on calling the old proc beside the new one, and a later stop must come back.
TEST(SyntheticDevice, AStopFromTheProcThenAStartEndsTheOldLoop)
{
  auto registry = AudioDeviceRegistry::create(kAudioBackendSynthetic);
  auto dev = openSynthetic(*registry);
  ASSERT_TRUE(dev);
  kvtest::Watchdog dog("a stop from the proc, then a start", std::chrono::seconds(60));
  struct Stopper {
    SyntheticAudioDevice* dev;
    std::atomic<uint64_t> buffers{0};
    std::atomic<bool> stopped{false}, restarted{false};
    static void proc(void* self, const float*, uint32_t, int64_t)
    {
      auto* s = static_cast<Stopper*>(self);
      if (++s->buffers != 3)
        return;
      KV_REALTIME_EXEMPT(); // breaks the proc's rules on purpose: the device must bear it
      s->dev->stopInput();
      s->stopped = true;
      waitUntil([&] { return s->restarted.load(); }, 10s);
    }
  };
  for (int turn = 0; turn < 5; ++turn) {
    Stopper old{dev.get()};
    ASSERT_EQ(dev->startInput(&Stopper::proc, &old, 64), noErr);
    ASSERT_TRUE(waitUntil([&] { return old.stopped.load(); }, 10s));
    CountingProc fresh;
    ASSERT_EQ(dev->startInput(&CountingProc::proc, &fresh, 64), noErr);
    old.restarted = true;
    ASSERT_TRUE(waitUntil([&] { return fresh.buffers.load() >= 20; }, 10s));
    dog.step("the stop after the restart");
    dev->stopInput();
    EXPECT_EQ(old.buffers.load(), 3u) << "the old loop went on after its stop";
  }
}

// A proc that does not return (an effect held inside it): the stop comes back after a
// bounded wait, the device refuses to start while that proc is still held, and once it
// returns it is never called again and the device starts and delivers.
TEST(SyntheticDevice, AStopDoesNotWaitForEverOnAProcThatDoesNotReturn)
{
  auto registry = AudioDeviceRegistry::create(kAudioBackendSynthetic);
  auto dev = openSynthetic(*registry);
  ASSERT_TRUE(dev);
  kvtest::Watchdog dog("a stop with the proc held", std::chrono::seconds(60));
  struct Held {
    std::atomic<uint64_t> buffers{0};
    std::atomic<bool> hold{true}, held{false};
    static void proc(void* self, const float*, uint32_t, int64_t)
    {
      auto* h = static_cast<Held*>(self);
      if (++h->buffers < 5)
        return;
      h->held = true;
      while (h->hold.load())
        std::this_thread::yield();
      h->held = false;
    }
  } stuck;
  ASSERT_EQ(dev->startInput(&Held::proc, &stuck, 64), noErr);
  ASSERT_TRUE(waitUntil([&] { return stuck.held.load(); }, 10s));
  dog.step("the stop with the proc held");
  dev->stopInput(); // the watchdog fails the run should this never return
  EXPECT_TRUE(stuck.held.load());
  CountingProc fresh;
  EXPECT_EQ(dev->startInput(&CountingProc::proc, &fresh, 64), deviceBusy);

  const uint64_t before = stuck.buffers.load();
  stuck.hold = false;
  ASSERT_TRUE(waitUntil([&] { return !stuck.held.load(); }, 10s));
  dog.step("a start once the held proc returned");
  ASSERT_TRUE(
      waitUntil([&] { return dev->startInput(&CountingProc::proc, &fresh, 64) == noErr; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return fresh.buffers.load() >= 20; }, 10s));
  dev->stopInput();
  EXPECT_EQ(stuck.buffers.load(), before) << "the proc left behind was called again";
}
