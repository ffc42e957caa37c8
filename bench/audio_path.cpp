// The audio path per 512-frame buffer, 8 channels at 48 kHz, from the device input through
// channel map, gains, meters and preview output, as a share of the buffer's real-time
// budget (512 / 48000 s). Measured inside the path itself on the synthetic interface's
// real-time thread, so it is the cost the device thread pays.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "Devices/AudioDevice.h"
#include "Movies/Audio/AudioChannel.h"
#include "Movies/ChannelComponent.h"

namespace {

// Sets up one grabber channel on the synthetic device, previews it, and reports how much the
// path's own statistics grew over the measured time. The benchmark loop only sleeps while the
// device thread works, so the library's timings say nothing about the path; the counters set at
// the end hold the result. The flag adds a callback to the same setup, which makes the two
// benchmarks comparable.
void runPath(benchmark::State& state, bool withCallback)
{
  EnterMovies();
  ComponentInstance sg = nullptr;
  OpenADefaultComponent(fourcc("barg"), 0, &sg);
  SGInitialize(sg);
  setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
  auto dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
  dev->setRecordFormat(canonicalFloatFormat(48000, 8));
  dev->setPreviewFormat(canonicalFloatFormat(48000, 2));
  SGChannel chan = nullptr;
  if (SGNewChannel(sg, SGAudioMediaType, &chan) != 0) {
    state.SkipWithError("no audio channel");
    return;
  }
  auto* ac = static_cast<AudioChannel*>(chan);
  SGSetChannelUsage(chan, seqGrabRecord | seqGrabPreview);
  const uint8_t on = 1;
  QTSetComponentProperty(chan, fourcc("audr"), fourcc("lmet"), 1, &on);
  const float cgan[8] = {1, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f};
  QTSetComponentProperty(chan, fourcc("audo"), fourcc("cgan"), sizeof cgan, cgan);
  const float gain = 0.5f;
  QTSetComponentProperty(chan, fourcc("audo"), fourcc("mgan"), 4, &gain);
  // Returns at once without touching the buffers, so the callback variant shows the cost of making
  // the call, not of any work in it.
  struct Pass {
    static OSStatus render(SGChannelImpl*, void*, uint32_t*, const AudioTimeStamp*, uint32_t*,
                           AudioBufferList*, const void*)
    {
      return 0;
    }
  };
  if (withCallback) {
    SGAudioCallbackStruct cb{&Pass::render, nullptr};
    QTSetComponentProperty(chan, fourcc("audo"), fourcc("_mxc"), sizeof cb, &cb);
  }

  SGStartPreview(chan);
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // warm up
  // Taken after the warm-up, so start-up buffers stay out of the average.
  const auto before = ac->pathStats();
  // Six iterations of 500 ms give 3 s, or about 281 buffers of 512 frames.
  for (auto _ : state)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto after = ac->pathStats();
  SGStop(chan);
  SGDisposeChannel(sg, chan);
  CloseComponent(sg);

  const double buffers = double(after.buffers - before.buffers);
  const double nsPerBuffer = buffers > 0 ? double(after.pathNs - before.pathNs) / buffers : 0;
  // About 10.67 ms; a mean of 106,667 ns per buffer would therefore show as 1 percent.
  const double budgetNs = 512.0 / 48000.0 * 1e9;
  state.counters["buffers"] = buffers;
  state.counters["ns_per_buffer"] = nsPerBuffer;
  // Read from the last snapshot alone, not as a difference like the mean.
  state.counters["max_ns"] = double(after.maxPathNs);
  state.counters["budget_pct"] = 100.0 * nsPerBuffer / budgetNs;
}

void BM_AudioPath8ch512(benchmark::State& state) { runPath(state, false); }
void BM_AudioPath8ch512WithCallback(benchmark::State& state) { runPath(state, true); }

} // namespace

// The count is fixed because sleeping uses almost no CPU time, by which the library would
// otherwise choose a very large number of iterations.
BENCHMARK(BM_AudioPath8ch512)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioPath8ch512WithCallback)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
