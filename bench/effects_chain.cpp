// The effects chain of an audio track: six built-in effects on 8 channels of 512 frames at
// 48 kHz, rendered in place through the channel audio callback as the audio thread runs
// it, as a share of the buffer's real-time budget (512 / 48000 s). Each built-in effect
// alone is measured too.
#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "AudioUnits/BuiltinEffects.h"
#include "Devices/AudioDevice.h"
#include "Movies/Audio/AudioChannel.h"
#include "SGAudio.h"
#include "SeqGrab.h"

namespace {

constexpr uint32_t kChannels = 8, kFrames = 512;
constexpr double kBudgetNs = kFrames / 48000.0 * 1e9;

void runChain(benchmark::State& state, const std::vector<OSType>& chain)
{
  setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
  auto dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
  dev->setRecordFormat(canonicalFloatFormat(48000, kChannels));
  auto grabber = SeqGrab::create();
  auto track = SGChan::create<SGAudio>(grabber.get());
  if (!track) {
    state.SkipWithError("no audio track");
    return;
  }
  for (OSType sub : chain) {
    ComponentDescription d{kAudioUnitType_Effect, sub, 0, 0, 0};
    if (!track->insertAUFXUnit(&d)) {
      state.SkipWithError("an effect did not open");
      return;
    }
  }
  // A tone with some noise, loud enough for the dynamics to work.
  std::vector<float> buffer(size_t(kChannels) * kFrames);
  uint32_t seed = 1;
  for (size_t i = 0; i < buffer.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    buffer[i] = 0.5f * float(std::sin(double(i / kChannels) * 0.05)) +
                0.05f * (float(seed >> 8) / float(1 << 24) - 0.5f);
  }
  std::vector<float> work = buffer;
  AudioBufferList b;
  b.mNumberBuffers = 1;
  b.mBuffers[0] = {kChannels, uint32_t(work.size() * 4), work.data()};
  AudioTimeStamp ts;
  uint32_t flags = 0, packets = kFrames;
  track->sgAudioCallbackRender(&flags, &ts, &packets, &b, nullptr); // the configuration pass
  if (track->fxUnitsCount() != chain.size()) {
    state.SkipWithError("a unit was dropped");
    return;
  }
  double renderNs = 0;
  for (auto _ : state) {
    std::copy(buffer.begin(), buffer.end(), work.begin());
    packets = kFrames;
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(track->sgAudioCallbackRender(&flags, &ts, &packets, &b, nullptr));
    benchmark::ClobberMemory();
    renderNs += double(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  }
  // The render of one buffer (without refilling it) over the buffer's budget, in per cent.
  if (state.iterations())
    state.counters["budget_%"] = renderNs / double(state.iterations()) / kBudgetNs * 100.0;
  track.reset();
  grabber.reset();
  setAudioChannelDefaultDevices("", "");
}

void BM_SixBuiltInEffects(benchmark::State& state)
{
  runChain(state, {kBuiltinGain, kBuiltinHighPass, kBuiltinParametricEQ, kBuiltinCompressor,
                   kBuiltinNoiseGate, kBuiltinLimiter});
}
BENCHMARK(BM_SixBuiltInEffects)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_OneBuiltInEffect(benchmark::State& state)
{
  const auto& all = builtinEffects();
  const auto& e = all[size_t(state.range(0))];
  state.SetLabel(e.name);
  runChain(state, {e.subType});
}
BENCHMARK(BM_OneBuiltInEffect)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  EnterMovies();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
