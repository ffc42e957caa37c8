// The capture clock on simulated device timing: what it makes of a server's bursts, jitter,
// late wake-ups, stalls and timing that cannot be right.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Devices/Common/CaptureClock.h"

using kvdev::CaptureClock;

namespace {

constexpr double kRate = 48000;
constexpr uint32_t kFrames = 512;

// A device whose clock runs (1 + skew) x nominal, handing buffers over as a sound server
// does: the first after a backlog, then whole buffers in bursts at irregular wake-ups.
// Its timing says when each buffer's first frame was captured, within `jitterNs`.
struct Simulated {
  double skew = 0;
  double jitterNs = 1e6;
  bool bursty = true;
  uint32_t seed = 3;
  double backlogNs = 0; // the first wake-up's backlog; 0: 300-500 ms

  struct Buffer {
    int64_t truthNs, deviceNs, nowNs;
  };
  std::vector<Buffer> run(double seconds) const
  {
    std::minstd_rand rng(seed);
    auto uniform = [&](double lo, double hi) {
      return lo + (hi - lo) * double(rng() - rng.min()) / double(rng.max() - rng.min());
    };
    const double t0 = 5e9;
    const double period = 1e9 / (kRate * (1 + skew));
    std::vector<Buffer> out;
    double wake =
        t0 + (bursty ? (backlogNs > 0 ? backlogNs : uniform(300e6, 500e6)) : kFrames * period);
    uint64_t frame = 0;
    while (wake < t0 + seconds * 1e9) {
      while (t0 + double(frame + kFrames) * period <= wake) {
        const double truth = t0 + double(frame) * period;
        out.push_back({int64_t(truth), int64_t(truth + uniform(-jitterNs, jitterNs)),
                       int64_t(wake + out.size() % 4 * 20e3)});
        frame += kFrames;
      }
      wake = bursty ? wake + uniform(5e6, 200e6) + (uniform(0, 1) < 0.05 ? uniform(50e6, 250e6) : 0)
                    : t0 + double(frame + kFrames) * period;
    }
    return out;
  }
};

struct Result {
  double rateError = 0;      // measured rate against the device's real one
  double worstStampNs = 0;   // stamp against truth, past the first 15 s
  double settleSeconds = -1; // from when the rate stayed within 50 ppm
};

Result runClock(CaptureClock& clock, const Simulated& sim, double seconds)
{
  clock.start(kRate, "-[CaptureClockTest run]");
  const auto buffers = sim.run(seconds);
  Result r;
  const double real = kRate * (1 + sim.skew);
  double offset = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto& b = buffers[i];
    const int64_t s = clock.stamp(kFrames, b.deviceNs, b.nowNs);
    const double t = double(i) * kFrames / real;
    const double err = std::fabs(clock.measuredRate() / real - 1);
    if (err > 50e-6)
      r.settleSeconds = -1;
    else if (r.settleSeconds < 0)
      r.settleSeconds = t;
    if (t > 15) {
      if (offset == 0)
        offset = double(s - b.truthNs);
      r.worstStampNs = std::max(r.worstStampNs, std::fabs(double(s - b.truthNs)));
    }
  }
  r.rateError = clock.measuredRate() / real - 1;
  return r;
}

// How far the stamps' step strays from a buffer's nominal length (the pitch the sound
// would show), over the stamps it is given from the first one it counts.
struct Pace {
  int64_t last = 0;
  bool started = false;
  double worst = 0;
  void operator()(int64_t stamp, bool counted = true)
  {
    if (started && counted)
      worst = std::max(worst, std::fabs(double(stamp - last) / (kFrames * 1e9 / kRate) - 1));
    last = stamp;
    started = true;
  }
};

} // namespace

// The rate against the set skew under bursty delivery: the estimate lands within a few ppm
// and the stamps on the true capture times within a couple of milliseconds; only a skew
// no real clock has is seen as such and left unapplied.
TEST(CaptureClock, FollowsTheRealRateThroughBurstsAndJitter)
{
  struct Case {
    double skew;
    bool applied;
  };
  for (const Case c : {Case{0, true}, Case{100e-6, true}, Case{-100e-6, true}, Case{0.004, true},
                       Case{0.02, false}, Case{-0.02, false}}) {
    SCOPED_TRACE("skew " + std::to_string(c.skew));
    Simulated sim;
    sim.skew = c.skew;
    CaptureClock clock;
    const Result r = runClock(clock, sim, 40);
    if (c.applied) {
      EXPECT_LT(std::fabs(r.rateError), 30e-6);
      EXPECT_GE(r.settleSeconds, 0) << "never settled";
    } else {
      // Its rate is followed slowly (one reading moves it by little), but far enough to
      // be seen as no real clock's.
      EXPECT_GT(std::fabs(clock.measuredRate() / kRate - 1), CaptureClock::kPlausibleRateError);
    }
    EXPECT_FALSE(clock.timingRefused());
    EXPECT_EQ(clock.rateImplausible(), !c.applied);
    EXPECT_EQ(clock.gaps(), 0u);
    if (c.applied) {
      // A real clock's skew (well under 0.1 %) leaves the stamps on the capture times; a
      // larger one takes the stamps longer to close in, at 0.01 % of time.
      EXPECT_LT(r.worstStampNs, std::fabs(c.skew) < 1e-3 ? 2e6 : 25e6);
      EXPECT_NEAR(clock.appliedRate(), clock.measuredRate(), 1e-6 * kRate);
    } else {
      EXPECT_EQ(clock.appliedRate(), kRate);
    }
  }
}

// Timing no device can have: the clock stops believing it for the stream and stamps at the
// nominal rate from where it was, the stamps still rising by each buffer's length.
TEST(CaptureClock, AbsurdTimingFallsBackToTheNominalRate)
{
  struct Case {
    const char* name;
    int64_t (*reading)(int64_t truth, size_t index);
  };
  const Case cases[] = {
      {"missing", [](int64_t, size_t) { return CaptureClock::kNoTiming; }},
      {"frozen", [](int64_t, size_t) { return int64_t(5e9); }},
      {"backwards", [](int64_t t, size_t i) { return i > 100 ? t - int64_t(1e9) : t; }},
      {"jump", [](int64_t t, size_t i) { return i > 100 ? t + int64_t(5e9) : t; }},
      {"future", [](int64_t t, size_t i) { return i > 100 ? t + int64_t(400e6) : t; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulated sim;
    sim.bursty = false;
    const auto buffers = sim.run(10);
    CaptureClock clock;
    clock.start(kRate, "-[CaptureClockTest absurd]");
    int64_t last = 0;
    double worst = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
      const auto& b = buffers[i];
      const int64_t s = clock.stamp(kFrames, c.reading(b.truthNs, i), b.nowNs);
      if (i > 0) {
        EXPECT_NEAR(double(s - last), kFrames * 1e9 / kRate, 1e5) << "buffer " << i;
      }
      worst = std::max(worst, std::fabs(double(s - b.truthNs)));
      last = s;
    }
    EXPECT_TRUE(clock.timingRefused());
    EXPECT_EQ(clock.appliedRate(), kRate);
    EXPECT_LT(worst, 50e6) << "the stamps left the capture times";
  }
}

// A server that stalls and loses what it would have captured: the stamps jump by the stall
// (the consumer fills it with silence) and go on at the device's rate; a burst that only
// comes late (nothing lost) moves nothing.
TEST(CaptureClock, AStallThatLostAudioIsAGapAndALateBurstIsNot)
{
  for (const bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "lost" : "late");
    Simulated sim;
    sim.bursty = false;
    sim.jitterNs = 0;
    auto buffers = sim.run(6);
    // Buffers from 3 s on arrive 1.2 s late; when audio was lost they were also captured
    // 1.2 s later (the server dropped what it missed).
    const size_t from = size_t(3 * kRate / kFrames);
    for (size_t i = from; i < buffers.size(); ++i) {
      if (lost) {
        buffers[i].truthNs += int64_t(1.2e9);
        buffers[i].deviceNs += int64_t(1.2e9);
        buffers[i].nowNs += int64_t(1.2e9);
      } else {
        buffers[i].nowNs = std::max(buffers[i].nowNs, buffers[from].nowNs + int64_t(1.2e9));
      }
    }
    CaptureClock clock;
    clock.start(kRate, "-[CaptureClockTest stall]");
    double worstAfter = 0; // from 100 ms past the stall on
    for (size_t i = 0; i < buffers.size(); ++i) {
      const auto& b = buffers[i];
      const double err = std::fabs(double(clock.stamp(kFrames, b.deviceNs, b.nowNs) - b.truthNs));
      if (i > from + 10)
        worstAfter = std::max(worstAfter, err);
    }
    clock.report();
    EXPECT_FALSE(clock.timingRefused());
    EXPECT_EQ(clock.gaps(), lost ? 1u : 0u);
    if (lost) {
      EXPECT_NEAR(double(clock.gapNs()), 1.2e9, 5e6);
    }
    EXPECT_LT(worstAfter, 1e6) << "stamps against the capture times after the stall";
  }
}

// A source whose reported latency steps (a sink's monitor when the sink changes its own
// latency: 147 ms that melts away over 150 ms, as the test server's monitor reports at a
// stream's start; 35 ms less at once; 100 ms more over 200 ms; a fresh monitor's first
// 600 ms that melt away over 600 ms, 0.7 s in, while a loaded machine wakes the reader
// 40 ms late now and then; a source's timing of each block it hands over a few ms off):
// a latency, not a rate and no lost audio. Neither the rate nor the stamps' pace may move: the stamps keep within the
// encoder's dead band (5 ms) of the frames' own time, so the sound is written as it came.
TEST(CaptureClock, ALatencyStepMovesNeitherRateNorPitch)
{
  // A latency of `ns` until `at` seconds, melting away at 1 ms a ms.
  struct Melt {
    double at = 0, ns = 0;
    double operator()(double t) const
    {
      return t < at ? -ns : t < at + ns * 1e-9 ? -ns + (t - at) * 1e9 : 0.0;
    }
  };
  struct Case {
    std::string name;
    std::function<double(double)> offsetNs; // reading minus truth, against seconds
    double lateFrom = 0, lateTo = 0;        // seconds in which one buffer in 7 comes 40 ms late
  };
  std::vector<Case> cases = {
      {"147 ms melting over 150 ms", Melt{1.0, 147e6}},
      {"35 ms less at once", [](double t) { return t < 2.0 ? -40e6 : -5e6; }},
      {"100 ms more over 200 ms",
       [](double t) { return t < 2.0   ? 0.0
                             : t < 2.2 ? -(t - 2.0) * 0.5e9
                                       : -100e6; }},
      {"600 ms melting over 600 ms, late wake-ups", Melt{0.7, 600e6}, 0.6, 1.5},
      // The sine source's timing of each 2 s block it hands over, a few ms off one way,
      // then the other.
      {"each 2 s block's timing 2.5-4 ms off",
       [](double t) {
         const double block = std::floor(t / 2.0);
         return (std::fmod(block, 2.0) < 1 ? 1 : -1) *
                (2.5e6 + 1.5e6 * std::fabs(std::sin(1.7 * block)));
       }},
  };
  // Where the melting ends against the line's moves to it decides what a move leaves over,
  // and the late wake-ups after it whether that passes for a gap.
  for (int ms = 550; ms <= 750; ms += 10) {
    cases.push_back({std::to_string(ms) + " ms melting", Melt{0.7, ms * 1e6}});
    cases.push_back(
        {std::to_string(ms) + " ms melting, late wake-ups", Melt{0.7, ms * 1e6}, 0.6, 2.5});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulated sim;
    sim.bursty = false;
    sim.jitterNs = 0;
    auto buffers = sim.run(30);
    CaptureClock clock;
    clock.start(kRate, "-[CaptureClockTest latency]");
    Pace pace;
    const double bufferNs = kFrames * 1e9 / kRate;
    int64_t first = 0;
    double drift = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
      auto b = buffers[i];
      const double t = double(i) * kFrames / kRate;
      int64_t reading = b.deviceNs + int64_t(c.offsetNs(t));
      if (t >= c.lateFrom && t < c.lateTo && i % 7 == 0) {
        // Late: it comes with the next two.
        b.nowNs += int64_t(40e6);
        for (size_t k = i + 1; k < i + 3 && k < buffers.size(); ++k)
          buffers[k].nowNs = std::max(buffers[k].nowNs, b.nowNs);
      }
      const int64_t s = clock.stamp(kFrames, reading, b.nowNs);
      pace(s);
      if (i == 0)
        first = s;
      drift = std::max(drift, std::fabs(double(s - first) - double(i) * bufferNs));
    }
    EXPECT_LT(pace.worst, 0.001);
    EXPECT_LT(drift, 5e6) << "stamps against the frames' own time";
    EXPECT_LT(std::fabs(clock.measuredRate() / kRate - 1), 100e-6);
    EXPECT_FALSE(clock.timingRefused());
    EXPECT_FALSE(clock.rateImplausible());
    EXPECT_EQ(clock.gaps(), 0u);
  }
}

// A fresh stream's first timing report 715 ms too early (as the test server's monitor gave
// it): the clock anchors on the readings that follow, counts no gap, and neither its rate
// nor the stamps' pace moves afterwards.
TEST(CaptureClock, AWrongFirstReadingIsNotTakenForARateOrAGap)
{
  Simulated sim;
  sim.bursty = false;
  sim.jitterNs = 5e5;
  const auto buffers = sim.run(10);
  CaptureClock clock;
  clock.start(kRate, "-[CaptureClockTest first]");
  Pace pace;
  double worstStamp = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto& b = buffers[i];
    const int64_t s = clock.stamp(kFrames, b.deviceNs - (i == 0 ? int64_t(715e6) : 0), b.nowNs);
    pace(s, i > 2);
    if (i > 2)
      worstStamp = std::max(worstStamp, std::fabs(double(s - b.truthNs)));
  }
  EXPECT_LT(pace.worst, 0.001);
  EXPECT_LT(worstStamp, 2e6);
  EXPECT_LT(std::fabs(clock.measuredRate() / kRate - 1), 100e-6);
  EXPECT_EQ(clock.gaps(), 0u);
  EXPECT_FALSE(clock.timingRefused());
}

// Buffers that come before the stream's first timing report (a server's backlog handed over
// at once, or a few steady buffers): they are placed by their arrival and what came with
// them, the first reading anchors the clock, and the stamps are on the capture times from
// there on. Only five seconds of arrivals without a first reading make a device that has
// no timing.
TEST(CaptureClock, BuffersBeforeTheFirstReadingAreAnchoredByIt)
{
  struct Case {
    const char* name;
    bool bursty;
    double untimedNs; // steady: buffers arriving within this of the first are untimed
    bool refused;
  };
  const Case cases[] = {
      {"a 2 s backlog at once", true, 1e6, false},
      {"0.8 s of steady buffers", false, 0.8e9, false},
      {"a 2 s backlog, then 2 s more of untimed arrivals", true, 2.1e9, false},
      {"6 s of steady buffers", false, 6e9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulated sim;
    sim.bursty = c.bursty;
    sim.backlogNs = 2e9;
    const auto buffers = sim.run(10);
    CaptureClock clock;
    clock.start(kRate, "-[CaptureClockTest untimed]");
    const int64_t firstNow = buffers.front().nowNs;
    size_t untimed = 0;
    double worstUntimed = 0;
    double worstAfter = 0; // from 50 ms past the first reading on
    int64_t firstReadingNs = -1;
    for (size_t i = 0; i < buffers.size(); ++i) {
      const auto& b = buffers[i];
      const bool timed = b.nowNs - firstNow >= int64_t(c.untimedNs);
      // What arrived with this buffer and waits behind it, as a backend tells.
      uint32_t queued = 0;
      for (size_t k = i + 1; k < buffers.size() && buffers[k].nowNs - b.nowNs < int64_t(1e6); ++k)
        queued += kFrames;
      untimed += !timed;
      if (timed && firstReadingNs < 0)
        firstReadingNs = b.nowNs;
      const int64_t s =
          clock.stamp(kFrames, timed ? b.deviceNs : CaptureClock::kNoTiming, b.nowNs, queued);
      const double err = std::fabs(double(s - b.truthNs));
      if (!timed)
        worstUntimed = std::max(worstUntimed, err);
      if (firstReadingNs >= 0 && b.nowNs > firstReadingNs + int64_t(50e6))
        worstAfter = std::max(worstAfter, err);
    }
    ASSERT_GT(untimed * kFrames / kRate, c.bursty ? 1.9 : c.untimedNs * 0.9e-9)
        << "untimed buffers";
    // Without timing, arrivals place a buffer within a buffer's length of its capture.
    EXPECT_LT(worstUntimed, 15e6) << "stamps against the capture times before the first reading";
    EXPECT_EQ(clock.timingRefused(), c.refused);
    if (!c.refused) {
      // A reading within a gap of the stamps moves them by slewing, as ever: what an
      // arrival left (up to a buffer) goes slowly.
      EXPECT_LT(worstAfter, 15e6) << "stamps against the capture times after the first reading";
      EXPECT_LT(std::fabs(clock.measuredRate() / kRate - 1), 100e-6);
    }
  }
}

// A sink's monitor: its data comes the moment the sink renders it, with a latency of a few
// hundred microseconds that the interpolation now and then takes a few milliseconds below
// zero. That is no timing in the future: the clock follows it.
TEST(CaptureClock, AMonitorsReadingsJustAfterArrivalAreFollowed)
{
  Simulated sim;
  sim.bursty = false;
  const auto buffers = sim.run(10);
  std::minstd_rand rng(5);
  CaptureClock clock;
  clock.start(kRate, "-[CaptureClockTest monitor]");
  Pace pace;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto& b = buffers[i];
    // 0.1-0.3 ms of latency; one reading in ten 4 ms below zero.
    const double latencyNs = i % 10 == 9 ? -4e6 : 1e5 + double(rng() % 200) * 1e3;
    pace(clock.stamp(kFrames, b.nowNs - int64_t(latencyNs), b.nowNs));
  }
  EXPECT_FALSE(clock.timingRefused());
  EXPECT_LT(pace.worst, 0.001);
  EXPECT_LT(std::fabs(clock.measuredRate() / kRate - 1), 100e-6);
}

namespace {

// A server frozen for `freezeS` at 3 s into a stream: what it would have captured meanwhile
// is lost (or, `late`, handed over after it), and for `wrongS` of arrivals after it its
// timing is wrong in the way `wrong` says (a frozen client's interpolated timing runs on
// past the freeze; a server's readings after a restart can be seconds off).
enum class Wrong { None, Future, SecondsOld, Back };
struct FreezeCase {
  const char* name;
  double freezeS;
  bool late;
  Wrong wrong;
  double wrongS;
};

int64_t wrongReading(Wrong w, int64_t truthNs, int64_t nowNs)
{
  switch (w) {
  case Wrong::None: return truthNs;
  case Wrong::Future: return nowNs + int64_t(500e6);
  case Wrong::SecondsOld: return nowNs - int64_t(5e9);
  case Wrong::Back: return truthNs - int64_t(2e9);
  }
  return truthNs;
}

} // namespace

// The stamps after a freeze sit where the sound was captured (within a millisecond, once
// the timing is right again), the lost stretch is one gap of its length, and the stream is
// not refused.
TEST(CaptureClock, AFrozenServerIsAGapAndItsTimingIsTakenAfresh)
{
  const FreezeCase cases[] = {
      {"0.5 s, readings in the future", 0.5, false, Wrong::Future, 0.3},
      {"6 s, readings in the future", 6, false, Wrong::Future, 0.3},
      {"30 s, readings seconds old", 30, false, Wrong::SecondsOld, 0.3},
      {"6 s, readings 2 s back", 6, false, Wrong::Back, 0.5},
      {"6 s, right readings", 6, false, Wrong::None, 0},
      {"6 s handed over late, readings in the future", 6, true, Wrong::Future, 0.3},
      // A source that catches up: what it captured during the stall, 30 s old at once.
      {"30 s handed over late, readings right", 30, true, Wrong::None, 0},
  };
  for (const FreezeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Simulated sim;
    sim.bursty = false;
    sim.jitterNs = 0;
    auto buffers = sim.run(10);
    const size_t from = size_t(3 * kRate / kFrames);
    const int64_t freezeNs = int64_t(c.freezeS * 1e9);
    const int64_t resumeNs = buffers[from].nowNs + freezeNs;
    for (size_t i = from; i < buffers.size(); ++i) {
      auto& b = buffers[i];
      if (c.late) {
        // Nothing lost: the sound comes in a burst once the server runs again.
        b.nowNs = std::max(b.nowNs, resumeNs);
      } else {
        b.truthNs += freezeNs;
        b.deviceNs += freezeNs;
        b.nowNs += freezeNs;
      }
    }
    CaptureClock clock;
    clock.start(kRate, "-[CaptureClockTest freeze]");
    double worstAfter = 0;
    int64_t lastStamp = 0;
    bool ordered = true;
    for (size_t i = 0; i < buffers.size(); ++i) {
      const auto& b = buffers[i];
      const bool wrong = i >= from && double(b.nowNs - resumeNs) < c.wrongS * 1e9;
      const int64_t reading = wrong ? wrongReading(c.wrong, b.truthNs, b.nowNs) : b.deviceNs;
      const int64_t s = clock.stamp(kFrames, reading, b.nowNs);
      if (i > 0 && s <= lastStamp)
        ordered = false;
      lastStamp = s;
      if (i >= from && double(b.nowNs - resumeNs) > c.wrongS * 1e9 + 100e6)
        worstAfter = std::max(worstAfter, std::fabs(double(s - b.truthNs)));
    }
    clock.report();
    EXPECT_FALSE(clock.timingRefused());
    EXPECT_TRUE(ordered) << "a stamp went back";
    EXPECT_EQ(clock.gaps(), c.late ? 0u : 1u);
    if (!c.late) {
      EXPECT_NEAR(double(clock.gapNs()), double(freezeNs), 5e6);
    }
    EXPECT_LT(worstAfter, 1e6) << "stamps against the capture times after the freeze";
  }
}

// Timing refused in one take (it jumped into the future with the buffers coming on) does
// not place the next take on the same stream: the clock acquires afresh and its stamps sit
// on the capture times again.
TEST(CaptureClock, TheTakeAfterARefusedOneIsExact)
{
  Simulated sim;
  sim.bursty = false;
  sim.jitterNs = 0;
  const auto buffers = sim.run(12);
  const size_t bad = size_t(2 * kRate / kFrames), next = size_t(6 * kRate / kFrames);
  CaptureClock clock;
  clock.start(kRate, "-[CaptureClockTest refused]");
  double worstNext = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto& b = buffers[i];
    if (i == next) {
      EXPECT_TRUE(clock.timingRefused());
      clock.report();
      clock.resync(); // the next take takes the parked stream over
    }
    // Seconds in the future from 2 s to 4 s, and stamps 1.5 s off had the clock gone on.
    const bool wrong = i >= bad && i < bad + size_t(2 * kRate / kFrames);
    const int64_t reading = wrong ? b.nowNs + int64_t(1.5e9) : b.deviceNs;
    const int64_t s = clock.stamp(kFrames, reading, b.nowNs);
    if (i >= next)
      worstNext = std::max(worstNext, std::fabs(double(s - b.truthNs)));
  }
  EXPECT_FALSE(clock.timingRefused());
  EXPECT_LT(worstNext, 1e6) << "the next take's stamps against the capture times";
}
