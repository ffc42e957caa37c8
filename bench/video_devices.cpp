// Cost of one synthetic camera frame (render, and the strip decode a take check runs on
// every frame), per input and size.
#include <benchmark/benchmark.h>

#include <vector>

#include "Devices/Synthetic/SyntheticCamera.h"

using namespace kvdev;

static void BM_SyntheticRender(benchmark::State& state)
{
  // The first benchmark argument is cast straight to TestPattern, so the registered 0 and 1 are
  // enumerator values, and renumbering the enum would change what is measured.
  const auto pattern = TestPattern(state.range(0));
  const int w = int(state.range(1)), h = int(state.range(2));
  TestPatternRenderer r(pattern, w, h, 30);
  std::vector<uint8_t> frame(r.frameBytes());
  uint64_t n = 0;
  for (auto _ : state) {
    // The frame number goes up on each iteration, so successive renders draw different frames,
    // while the buffer is allocated once outside the timed loop.
    r.render(n++, frame.data());
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
  state.SetLabel(std::string(testPatternName(pattern)));
}
BENCHMARK(BM_SyntheticRender)
    ->Args({0, 640, 480})
    ->Args({0, 1280, 720})
    ->Args({1, 640, 480})
    ->Args({1, 1280, 720});

static void BM_DecodeFrameStrip(benchmark::State& state)
{
  TestPatternRenderer r(TestPattern::ColourBars, 1280, 720, 30);
  std::vector<uint8_t> frame(r.frameBytes());
  // Rendered once before timing starts, so the loop measures the decode alone.
  r.render(123456, frame.data());
  for (auto _ : state)
    benchmark::DoNotOptimize(decodeFrameStrip(frame.data(), frame.size(), 1280, 720));
}
BENCHMARK(BM_DecodeFrameStrip);

BENCHMARK_MAIN();
