// The user simulator as tests: a fixed list of seeds, split into a few cases that run side
// by side (about a minute in all); a seed of one's own from KV_SIM_SEED (KV_SIM_STEPS steps);
// and the soak, fresh seeds for KV_SIM_MINUTES, which scripts/soak runs under
// AddressSanitizer. A failure prints its seed and the steps it shrank to.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "Simulator.h"
#include "TestSupport.h"

namespace {

size_t stepsFromEnv(size_t fallback)
{
  const char* s = std::getenv("KV_SIM_STEPS");
  return s && *s ? size_t(std::strtoull(s, nullptr, 10)) : fallback;
}

// Plays one seed; on a failure, shrinks it and fails the test with both lists.
kvsim::Outcome playSeed(uint64_t seed, size_t steps, bool quiet = true)
{
  std::fprintf(stderr, "simulator: seed %llu, %zu steps\n", static_cast<unsigned long long>(seed),
               steps);
  const auto list = kvsim::generate(seed, steps);
  const kvsim::Outcome o = kvsim::play(list, quiet);
  std::fprintf(stderr,
               "simulator: seed %llu: %zu steps, %zu takes in %.1f s (%.0f steps a minute)\n",
               static_cast<unsigned long long>(seed), o.stepsRun, o.takes, o.seconds,
               o.seconds > 0 ? 60.0 * double(o.stepsRun) / o.seconds : 0.0);
  if (!o.answerMs.empty()) {
    auto a = o.answerMs;
    std::sort(a.begin(), a.end());
    std::fprintf(stderr,
                 "simulator: seed %llu: the window answered in %.1f ms (median), %.1f ms (most)\n",
                 static_cast<unsigned long long>(seed), a[a.size() / 2], a.back());
  }
  if (const char* show = std::getenv("KV_SIM_REACHED"); show && *show)
    for (auto& [what, n] : o.reached)
      std::fprintf(stderr, "  reached %4d  %s\n", n, what.c_str());
  if (!o.failed)
    return o;
  int replays = 0;
  const char* budget = std::getenv("KV_SIM_SHRINK_SECONDS");
  const auto shrunk = kvsim::shrink(list, o, budget && *budget ? std::atof(budget) : 60, &replays);
  ADD_FAILURE() << "seed " << seed << " (KV_SIM_SEED=" << seed << " KV_SIM_STEPS=" << steps
                << ") failed after step " << o.failedAt + 1 << ": " << o.failure << "\n"
                << "shrunk in " << replays << " replays to " << shrunk.size() << " steps:\n"
                << kvsim::describe(shrunk) << "replay them with KV_SIM_REPLAY='" <<
      [&] {
        std::string line;
        for (auto& st : shrunk)
          line += kvsim::describe(st) + "; ";
        return line;
      }() << "'";
  return o;
}

// The fixed seeds of `make test`, four cases of three seeds of 30 steps.
class Simulator : public testing::TestWithParam<int> {};

TEST_P(Simulator, FixedSeedsKeepEveryPromise)
{
  if (const char* r = std::getenv("KV_SIM_REPLAY"); r && *r) {
    if (GetParam() != 0)
      GTEST_SKIP() << "KV_SIM_REPLAY plays in the first case only";
    const auto steps = kvsim::parse(r);
    const auto o = kvsim::play(steps, false);
    for (auto& [what, n] : o.reached)
      std::fprintf(stderr, "  reached %4d  %s\n", n, what.c_str());
    EXPECT_FALSE(o.failed) << "failed after step " << o.failedAt + 1 << ": " << o.failure;
    return;
  }
  if (const char* s = std::getenv("KV_SIM_SEED"); s && *s) {
    if (GetParam() != 0)
      GTEST_SKIP() << "KV_SIM_SEED plays in the first case only";
    playSeed(std::strtoull(s, nullptr, 10), stepsFromEnv(40), false);
    return;
  }
  for (int i = 0; i < 3; ++i)
    playSeed(uint64_t(1000 + GetParam() * 10 + i), stepsFromEnv(30));
}
INSTANTIATE_TEST_SUITE_P(Seeds, Simulator, testing::Values(0, 1, 2, 3));

// Fresh seeds, one after another, for KV_SIM_MINUTES (scripts/soak; not in `make test`).
TEST(SimulatorSoak, DISABLED_FreshSeedsForMinutes)
{
  const char* m = std::getenv("KV_SIM_MINUTES");
  const double minutes = m && *m ? std::atof(m) : 60;
  std::random_device rd;
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(minutes * 60000));
  int seeds = 0;
  size_t steps = 0, takes = 0;
  std::map<std::string, int> reached;
  // A failing seed is shrunk and reported, and the soak goes on with the next.
  int failed = 0;
  while (std::chrono::steady_clock::now() < until) {
    const uint64_t seed = (uint64_t(rd()) << 32) | rd();
    ++seeds;
    const auto o = playSeed(seed, stepsFromEnv(40));
    failed += o.failed;
    steps += o.stepsRun;
    takes += o.takes;
    for (auto& [what, n] : o.reached)
      reached[what] += n;
  }
  for (auto& [what, n] : reached)
    std::fprintf(stderr, "soak: reached %5d  %s\n", n, what.c_str());
  std::fprintf(
      stderr,
      "soak: %d seeds (%d failed), %zu steps, %zu takes in %.0f minutes (%.0f steps a minute)\n",
      seeds, failed, steps, takes, minutes, double(steps) / minutes);
}

} // namespace
