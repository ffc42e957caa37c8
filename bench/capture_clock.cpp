// The capture clock's estimate against a device's set skew under server-like delivery (a
// 300-500 ms backlog, chunks of 5-200 ms, late wake-ups, timing jitter of +-1 ms), on
// simulated time: rate error at the end, how long until it stays within 50 ppm and 10 ppm,
// and the worst stamp error against the true capture times after 15 s.
//   bench_capture_clock [seconds=60]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "Devices/Common/CaptureClock.h"

int main(int argc, char** argv)
{
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const double rate = 48000;
  const uint32_t frames = 512;
  std::printf("%10s %8s %14s %12s %12s %14s %9s\n", "skew_ppm", "seed", "rate_err_ppm",
              "settle50_s", "settle10_s", "worst_stamp_ms", "applied");
  for (double ppm : {0.0, 100.0, -100.0, 20000.0, -20000.0}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      std::minstd_rand rng(seed);
      auto uniform = [&](double lo, double hi) {
        return lo + (hi - lo) * double(rng() - rng.min()) / double(rng.max() - rng.min());
      };
      const double real = rate * (1 + ppm * 1e-6), period = 1e9 / real, t0 = 1e10;
      kvdev::CaptureClock clock;
      clock.start(rate, "-[bench capture_clock]");
      double wake = t0 + uniform(300e6, 500e6), settle50 = -1, settle10 = -1, worst = 0;
      uint64_t frame = 0;
      while (wake < t0 + seconds * 1e9) {
        while (t0 + double(frame + frames) * period <= wake) {
          const double truth = t0 + double(frame) * period;
          const int64_t s = clock.stamp(frames, int64_t(truth + uniform(-1e6, 1e6)), int64_t(wake));
          const double t = double(frame) / real;
          const double err = std::fabs(clock.measuredRate() / real - 1);
          settle50 = err > 50e-6 ? -1 : (settle50 < 0 ? t : settle50);
          settle10 = err > 10e-6 ? -1 : (settle10 < 0 ? t : settle10);
          if (t > 15)
            worst = std::max(worst, std::fabs(double(s) - truth));
          frame += frames;
        }
        wake += uniform(5e6, 200e6) + (uniform(0, 1) < 0.05 ? uniform(50e6, 250e6) : 0);
      }
      std::printf("%10.0f %8u %14.2f %12.2f %12.2f %14.3f %9s\n", ppm, seed,
                  (clock.measuredRate() / real - 1) * 1e6, settle50, settle10, worst / 1e6,
                  clock.rateImplausible() ? "no" : "yes");
    }
  }
  return 0;
}
