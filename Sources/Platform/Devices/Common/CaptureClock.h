#pragma once
// The capture clock of one record stream: every backend stamps its buffers through one.
//
// A backend tells it, per buffer, when the device says the buffer's first frame was
// captured (`deviceNs`, steady-clock ns from the device's own timing: a sound server's
// latency, a driver's delay) and when the buffer reached us (`nowNs`). The clock answers
// the stamp to give the buffer: the capture time of its first frame, on a line that a
// delay-locked loop follows through the device's timing, so that the device's real rate
// against the run clock is tracked while jitter, bursts of delivery and late wake-ups
// barely move it.
//
// - The loop: second order, bandwidth kLoopBandwidthHz; its error is clipped so that a
//   single wild reading moves its line by little and its rate by at most a 5 ms error's
//   worth. Stamps step forward by the frames delivered at the tracked rate and close on
//   the loop's line by at most 0.01 % of each buffer, so a device whose reported latency
//   wanders does not bend the pitch.
// - For the first 300 ms the clock only acquires: the rate is left alone, and a reading
//   more than 10 ms off the line anchors the line on it again, and the stamps too when
//   it is more than kGapNs off (a stream's first timing reports are the least sure).
//   Buffers that come before the stream's first reading are stamped from their arrival
//   (and what arrived with them); the first reading anchors the line and the stamps in
//   the same way.
// - A step of a few ms between two readings that the next one keeps (a server's timing of
//   each block it hands over) moves the line at once and not the rate.
// - A reading far off the line (more than 10 ms) with no pause in the arrivals is the
//   device's latency changing, not its rate: the loop ignores it, and once the device has
//   stayed off for 200 ms the line moves to it, the rate untouched.
// - A gap (after a pause in the arrivals, the device's timing runs ahead of the line by
//   more than kGapNs for a while, as after a stalled server that lost what it would have
//   captured) moves the line forward at once; the stamps jump, and the consumer fills the
//   hole with silence. Lost audio is a step: readings that keep running away from the line
//   meanwhile are a latency melting away (a fresh monitor's), not a gap.
// - After the line moved by itself (a gap, a latency followed), the rate waits while the
//   line settles on the readings again, as while acquiring.
// - A rate that strays more than kPlausibleRateError from nominal is not applied: it is
//   a fault of the timing, not of a real clock.
// - Timing that is missing for a whole second of arrivals (a backlog handed over at once
//   is not that long, however much sound it holds; five seconds before the stream's
//   first reading), or absurd (in the future, older than
//   kMaxLatencyNs, going back, standing still, a jump of seconds): the clock stops believing the device for
//   the rest of the stream and runs at the nominal rate from where it was (arrival times
//   cannot tell audio a loaded server hands over late from audio it lost).
// - After a stall (a pause of 400 ms or more in the arrivals), readings that would be
//   refused are not, for 3 s: a frozen server's first ones are left from before (its
//   timing interpolated on past the freeze). They are stamped as untimed buffers, and the
//   first sane one (in the past, and no older than kMaxLatencyNs before the stall or
//   the line: a source may catch up with what it captured meanwhile, and while the line
//   works through that backlog its readings are as old) is taken afresh: the line moves to it,
//   and the stamps too when it is ahead (a gap: audio the device lost; one stall is one
//   gap, however many moves its timing takes); behind, the stamps go on (what was written
//   stays). Readings wrong for 3 s of arrivals are refused.
// - resync() after a refusal (or an implausible rate) starts the stream's clock over: the
//   next take on the same stream acquires afresh.
// In each case report() writes one log line for the stream.
//
// Threads: start() and report() on the backend's non-real-time side, while no buffer is
// being stamped; stamp() on the device's capture thread: real-time (no lock, no
// allocation, no log); the getters from any thread.
#include <atomic>
#include <cstdint>
#include <limits>

namespace kvdev {

class CaptureClock {
public:
  static constexpr int64_t kNoTiming = std::numeric_limits<int64_t>::min();
  static constexpr double kLoopBandwidthHz = 0.05;
  static constexpr double kPlausibleRateError = 0.005;
  static constexpr int64_t kGapNs = 40'000'000;
  static constexpr int64_t kStallNs = 1'000'000'000;
  static constexpr int64_t kMaxLatencyNs = 3'000'000'000;

  // A new stream of `nominalRate` frames per second; `who` names it in the log line
  // ("-[Class method]" form, kept as a pointer: a literal).
  void start(double nominalRate, const char* who);

  // Real-time. The stamp of the next `frames` frames. `queuedFrames`: frames that arrived
  // with them and wait behind them (a backlog handed over at once); without timing, these
  // frames were captured at least that much before their arrival.
  int64_t stamp(uint32_t frames, int64_t deviceNs, int64_t nowNs, uint32_t queuedFrames = 0);

  // Non-real-time, while no buffer is being stamped: a new consumer takes the running stream
  // over. Nothing it is given straddles the change, so the stamps take the loop's line at
  // once: a distance the stamps close only slowly (a latency that moved by hundreds of ms
  // while the stream ran) does not outlive the consumer it came under.
  void resync();

  // Non-real-time: one log line if the stream's timing was refused, its rate implausible
  // or it had gaps; once per stream.
  void report();

  // ---- any thread ----
  // Tracked frames per second of the device (what the device's timing says, even when it
  // was not applied).
  double measuredRate() const { return mMeasuredRate.load(std::memory_order_relaxed); }
  // Frames per second the stamps advance by.
  double appliedRate() const { return mAppliedRate.load(std::memory_order_relaxed); }
  bool timingRefused() const { return mRefused.load(std::memory_order_relaxed); }
  bool rateImplausible() const { return mImplausible.load(std::memory_order_relaxed); }
  uint32_t gaps() const { return mGaps.load(std::memory_order_relaxed); }
  // Nanoseconds of time the gaps skipped.
  int64_t gapNs() const { return mGapNs.load(std::memory_order_relaxed); }

private:
  enum class Why : uint8_t { None, Missing, Future, TooOld, Backwards, Frozen, Jump };
  // One buffer as stamp() was given it, in ns.
  struct Reading {
    uint32_t frames = 0;
    double span = 0;    // its frames at the nominal rate
    double arrival = 0; // the latest its first frame can have been captured
    double obs = 0;     // the device's timing
    double now = 0, lastNow = 0;
    bool timed = false; // a reading, and the device still believed
  };
  // The steps of stamp(), in the order it takes them; each returns the buffer's stamp or
  // what the next step needs.
  double first(const Reading& r, bool hadTiming); // acquire: the stream's first buffer
  bool anchors(const Reading& r) const;           // acquire: a reading that anchors the line
  double anchor(const Reading& r);
  Why judge(const Reading& r); // refuse: a reading no clock can give
  double oldestNs(const Reading& r) const;
  double follow(const Reading& r);                               // a sane reading: the loop
  bool followStep(double& e, bool acquiring, bool settlingMove); // a step in the timing
  bool gap(const Reading& r, double e, bool settlingMove, bool& jumped);
  bool followLatency(double e, bool gapLike, bool& relocked); // a latency that moved
  double retake(const Reading& r);                            // after a stall: the timing afresh
  double untimed(const Reading& r);                           // a buffer without timing
  void countGap(double ns);
  void refuse(Why why);

  // ---- set by start() ----
  double mNominalRate = 48000;
  const char* mWho = "";

  // ---- the capture thread ----
  bool mStarted = false;
  double mNextNs = 0;   // the stamps' line: stamp of the next frame
  double mTrackNs = 0;  // the loop's line through the device's timing
  double mPeriodNs = 0; // tracked ns per frame
  double mNominalPeriodNs = 0;
  double mLastDeviceNs = 0;
  double mLastNowNs = 0;
  int mStill = 0;             // readings in a row that hardly moved
  double mAheadSinceNs = -1;  // stamp time since which the device has run ahead by > gap
  double mAheadMin = 0;       // the least it ran ahead since then
  double mFarSinceNs = -1;    // stamp time since which the device has been far off the line
  double mAcquireUntilNs = 0; // line time until which the rate is left alone
  double mSettleUntilNs = 0;  // the same, after the line moved by itself (a gap, a relock)
  double mResidualNs = 0;     // what the last reading left of the line's error
  bool mHaveResidual = false;
  bool mStepWaiting = false; // a step seen once, waiting for the next reading to keep it
  double mStepNs = 0, mStepBaseNs = 0;
  int mAnchors = 0;             // times the line was anchored on a reading
  int64_t mMissingSinceNs = -1; // arrival since which buffers have come without timing
  bool mUseNominal = false;     // refused or implausible: the stamps go at the nominal rate
  double mPauseStartNs = -1;    // the arrivals before and after the last stall (a pause in
  double mPauseEndNs = -1;      // the arrivals)
  double mGapPauseNs = -1;      // the stall the last gap was counted for
  bool mRecovering = false;     // after a stall, readings wrong until one is right
  int64_t mRecoverSinceNs = -1;

  // ---- crosses threads ----
  std::atomic<double> mMeasuredRate{0};
  std::atomic<double> mAppliedRate{0};
  std::atomic<bool> mRefused{false};
  std::atomic<bool> mImplausible{false};
  std::atomic<uint32_t> mGaps{0};
  std::atomic<int64_t> mGapNs{0};
  std::atomic<uint8_t> mWhyShown{0};
  bool mReported = false; // report() only
};

} // namespace kvdev
