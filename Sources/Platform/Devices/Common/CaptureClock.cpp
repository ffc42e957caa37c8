#include "Devices/Common/CaptureClock.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "Base/ErrorLog.h"
#include "Base/Status.h"
#include "Base/ThreadCheck.h"

namespace kvdev {

namespace {
// How far after its arrival a device may say a buffer was captured: a sink's monitor
// reports a latency of a few hundred microseconds, and interpolated now and then a few
// milliseconds below zero.
constexpr double kFutureSlackNs = 20e6;
constexpr double kBackwardsNs = 20e6; // how far a reading may fall behind the last one
constexpr double kClipNs = 40e6;      // the most one reading moves the loop's line by
// The most one reading moves the loop's rate by: a source's latency wandering by tens of
// ms (a monitor's, as its sink reconfigures) must not pass for a rate, while a real clock's
// error (well under 0.1 %, a few ms over seconds) stays inside it.
constexpr double kRateClipNs = 5e6;
// A reading further off the line than this, without a pause in the arrivals, is a latency
// that changed (the loop's own error for a real clock stays well inside it).
constexpr double kFarNs = 10e6;
// A change between two readings beyond this is a step in the device's timing, not jitter
// (a real clock's error moves them by microseconds).
constexpr double kStepNs = 2e6;
constexpr double kConfirmTimedNs = 100e6; // how long a gap must last to be one
// The most a gap's readings may run further ahead while it is confirmed, as a share of the
// time it took: a latency melting away runs ahead at the frames' own pace.
constexpr double kRunAwayShare = 0.5;
constexpr double kRelockNs = 200e6; // how long the device must stay far off to be followed
// After the first buffer, how long the clock takes the line from the readings alone: a
// stream's first timing reports are the least sure (a fresh Pulse stream's first latency
// can be 700 ms too high), and a loop started off its readings would take their distance
// for a rate.
constexpr double kAcquireNs = 300e6;
constexpr int kMaxAnchors = 4;
constexpr double kAcquireGain = 0.25; // of a reading's distance, per buffer
constexpr int64_t kMissingLimitNs = 1'000'000'000;
// A pause in the arrivals this long is a stall: the readings of the next seconds may be
// wrong before they are right again (a frozen server's interpolated timing).
constexpr double kStallPauseNs = 400e6;
constexpr double kRecoverAfterPauseNs = 3e9;
// Until its first reading a stream is starting: a source that hands over seconds at a time
// can deliver its second block before the server's first timing reply.
constexpr int64_t kFirstReadingLimitNs = 5'000'000'000;
constexpr double kMaxSlew = 0.0001; // of a buffer: how fast the stamps close on the loop
} // namespace

void CaptureClock::start(double nominalRate, const char* who)
{
  mNominalRate = nominalRate > 0 ? nominalRate : 48000;
  mWho = who ? who : "";
  mStarted = false;
  mNominalPeriodNs = 1e9 / mNominalRate;
  mPeriodNs = mNominalPeriodNs;
  mNextNs = mTrackNs = 0;
  mLastDeviceNs = 0;
  mAheadSinceNs = -1;
  mAheadMin = 0;
  mFarSinceNs = -1;
  mAcquireUntilNs = 0;
  mSettleUntilNs = 0;
  mResidualNs = 0;
  mHaveResidual = false;
  mStepWaiting = false;
  mAnchors = 0;
  mMissingSinceNs = -1;
  mUseNominal = false;
  mLastNowNs = 0;
  mPauseStartNs = mPauseEndNs = -1;
  mGapPauseNs = -1;
  mRecovering = false;
  mRecoverSinceNs = -1;
  mStill = 0;
  mMeasuredRate.store(mNominalRate);
  mAppliedRate.store(mNominalRate);
  mRefused.store(false);
  mImplausible.store(false);
  mGaps.store(0);
  mGapNs.store(0);
  mWhyShown.store(0);
  mReported = false;
}

// Real-time.
void CaptureClock::refuse(Why why)
{
  if (mRefused.load(std::memory_order_relaxed))
    return;
  mWhyShown.store(uint8_t(why), std::memory_order_relaxed);
  mRefused.store(true, std::memory_order_relaxed);
  mUseNominal = true;
  mAppliedRate.store(mNominalRate, std::memory_order_relaxed);
}

// Real-time.
int64_t CaptureClock::stamp(uint32_t frames, int64_t deviceNs, int64_t nowNs, uint32_t queuedFrames)
{
  KV_REALTIME_SCOPE("capture clock stamp");
  Reading r;
  r.frames = frames;
  r.span = double(frames) * mNominalPeriodNs;
  // The newest frame that arrived was captured just now at the latest.
  r.arrival = double(nowNs) - r.span - double(queuedFrames) * mNominalPeriodNs;
  r.timed = deviceNs != kNoTiming && !mRefused.load(std::memory_order_relaxed);
  r.obs = double(deviceNs);
  r.now = double(nowNs);
  r.lastNow = mLastNowNs;
  mLastNowNs = r.now;
  if (mStarted && r.now - r.lastNow >= kStallPauseNs) {
    mPauseStartNs = r.lastNow;
    mPauseEndNs = r.now;
  }

  if (!mStarted)
    return int64_t(std::llround(first(r, deviceNs != kNoTiming)));
  if (r.timed && anchors(r))
    return int64_t(std::llround(anchor(r)));
  if (r.timed) {
    const Why bad = judge(r);
    if (bad == Why::None && !mRecovering)
      return int64_t(std::llround(follow(r)));
    // After a stall a server's timing is taken afresh: its first readings may be left from
    // before it (interpolated on past the freeze, or a block's), the next ones right.
    if (mRecovering || (mPauseEndNs >= 0 && r.now - mPauseEndNs <= kRecoverAfterPauseNs)) {
      // What the device captured during the stall may come after it (a source that
      // catches up), as old as the stall.
      if (r.obs <= r.now + kFutureSlackNs && r.obs >= oldestNs(r))
        return int64_t(std::llround(retake(r)));
      if (!mRecovering) {
        mRecovering = true;
        mRecoverSinceNs = nowNs;
      }
      // A frozen client's timing comes right with its next timing update, which a loaded
      // server may send a second or two late.
      if (double(nowNs - mRecoverSinceNs) <= kRecoverAfterPauseNs)
        return int64_t(std::llround(untimed(r)));
      mRecovering = false;
    }
    refuse(bad == Why::None ? Why::Future : bad);
  } else if (deviceNs == kNoTiming && !mRefused.load(std::memory_order_relaxed)) {
    // Missing for a whole second of arrivals, not of sound: a backlog handed over at once
    // before the stream's first timing is not a device without timing.
    if (mMissingSinceNs < 0)
      mMissingSinceNs = nowNs;
    else if (nowNs - mMissingSinceNs > (mAnchors == 0 ? kFirstReadingLimitNs : kMissingLimitNs))
      refuse(Why::Missing);
    if (!mRefused.load(std::memory_order_relaxed))
      return int64_t(std::llround(untimed(r)));
  }

  // ---- the nominal rate: arrivals cannot tell audio a loaded server hands over late from
  // audio it lost, so they move nothing ----
  const double stampNs = mNextNs;
  mNextNs += r.span;
  return int64_t(std::llround(stampNs));
}

// Real-time. The stream's first buffer: its reading, when sane, anchors the line and the
// stamps; else its arrival does.
double CaptureClock::first(const Reading& r, bool hadTiming)
{
  mStarted = true;
  if (r.timed && r.obs <= r.now + kFutureSlackNs && r.obs >= r.now - double(kMaxLatencyNs)) {
    mTrackNs = mNextNs = r.obs;
    mLastDeviceNs = r.obs;
    mAcquireUntilNs = r.obs + kAcquireNs;
    mAnchors = 1;
  } else {
    mTrackNs = mNextNs = r.arrival;
    if (hadTiming)
      refuse(r.obs > r.now ? Why::Future : Why::TooOld);
    else
      mMissingSinceNs = int64_t(r.now);
  }
  const double stampNs = mNextNs;
  mTrackNs += double(r.frames) * mPeriodNs;
  mNextNs = mTrackNs;
  return stampNs;
}

// Real-time. The first reading, and while acquiring a reading far off the line: it anchors
// the line (and the stamps) again. A stream whose first buffers came before its first
// timing (a server's backlog handed over at once) was stamped from their arrival, which a
// burst pushes ahead of the capture.
bool CaptureClock::anchors(const Reading& r) const
{
  const bool acquiring = mTrackNs < mAcquireUntilNs;
  const bool firstReading = mAnchors == 0;
  return (firstReading ||
          (acquiring && mAnchors < kMaxAnchors && std::fabs(r.obs - mTrackNs) > kFarNs &&
           r.obs >= mLastDeviceNs + r.span / 4)) &&
         r.obs <= r.now + kFutureSlackNs && r.obs >= r.now - double(kMaxLatencyNs);
}

// Real-time.
double CaptureClock::anchor(const Reading& r)
{
  mMissingSinceNs = -1;
  // The stamps jump with the line only when it moved further than a gap: a smaller jump
  // would be made up by bending the sound, and the stamps close on the line anyway.
  ++mAnchors;
  mHaveResidual = false;
  const bool jump = std::fabs(r.obs - mNextNs) > double(kGapNs);
  mTrackNs = r.obs;
  if (jump)
    mNextNs = r.obs;
  mLastDeviceNs = r.obs;
  mAcquireUntilNs = r.obs + kAcquireNs;
  mStill = 0;
  mAheadSinceNs = mFarSinceNs = -1;
  const double stampNs = mNextNs;
  const double step = double(r.frames) * mPeriodNs;
  mTrackNs += step;
  mNextNs +=
      jump ? step
           : step + std::clamp(mTrackNs - (mNextNs + step), -kMaxSlew * step, kMaxSlew * step);
  return stampNs;
}

// Real-time. The oldest a reading may be. After a stall a backlog (a source that catches
// up with what it captured meanwhile) is as old as the line that works through it.
double CaptureClock::oldestNs(const Reading& r) const
{
  const double old = r.now - double(kMaxLatencyNs);
  const bool backlog = mPauseStartNs >= 0 && mTrackNs < old;
  return backlog ? std::min(mTrackNs, mPauseStartNs) - double(kMaxLatencyNs) : old;
}

// Real-time. Why a reading cannot be the device's timing, or Why::None.
CaptureClock::Why CaptureClock::judge(const Reading& r)
{
  if (r.obs > r.now + kFutureSlackNs)
    return Why::Future;
  if (r.obs < oldestNs(r))
    return Why::TooOld;
  if (r.obs < mLastDeviceNs - kBackwardsNs)
    return Why::Backwards;
  if ((r.obs - mLastDeviceNs < r.span / 4 ? ++mStill : (mStill = 0)) >= 8)
    return Why::Frozen; // time stands still: a rate of zero
  if (mAheadSinceNs < 0 && r.obs - mTrackNs > double(kStallNs) &&
      r.now - r.lastNow < (r.obs - mTrackNs) / 2)
    return Why::Jump; // seconds ahead of the line, yet the buffers kept coming
  return Why::None;
}

// Real-time. A step between two readings that the next one keeps, beyond their jitter and
// within a latency change's bounds (a server's timing of each block it hands over: the sine
// source's 2 s blocks step by a few ms, more on a loaded machine): the line takes it at once
// and the rate nothing. A loop that followed it would bend the stamps' pace by 0.1 % for
// seconds, and the encoder would bend the pitch to place the sound back. A reading off on
// its own is jitter, and the loop takes it as such. Returns whether a step waits for the
// next reading; `e` loses what the line took.
bool CaptureClock::followStep(double& e, bool acquiring, bool settlingMove)
{
  if (!mHaveResidual || acquiring || settlingMove || std::fabs(e) > kFarNs) {
    mStepWaiting = false;
    return false;
  }
  const double stepNs = e - (mStepWaiting ? mStepBaseNs : mResidualNs);
  if (mStepWaiting && std::fabs(stepNs - mStepNs) < kStepNs / 2) {
    mTrackNs += stepNs;
    e -= stepNs;
    mStepWaiting = false;
  } else if (!mStepWaiting && std::fabs(stepNs) > kStepNs) {
    mStepWaiting = true;
    mStepNs = stepNs;
    mStepBaseNs = mResidualNs;
    return true;
  } else {
    mStepWaiting = false;
  }
  return false;
}

// Real-time. Only a reading ahead that came after a pause in the arrivals can be lost
// audio; one without is the device's latency changing, which the loop follows slowly.
// Returns whether the reading looks like a gap; `jumped` when the gap was confirmed and
// the line (and the stamps) moved on by it.
bool CaptureClock::gap(const Reading& r, double e, bool settlingMove, bool& jumped)
{
  jumped = false;
  const bool gapLike =
      !settlingMove && e > double(kGapNs) && (mAheadSinceNs >= 0 || r.now - r.lastNow >= e / 2);
  if (!gapLike) {
    mAheadSinceNs = -1;
    return false;
  }
  if (mAheadSinceNs < 0) {
    mAheadSinceNs = mTrackNs;
    mAheadMin = e;
  }
  mAheadMin = std::min(mAheadMin, e);
  const double held = mTrackNs - mAheadSinceNs;
  if (held >= kConfirmTimedNs) {
    mAheadSinceNs = -1;
    // Lost audio is a step: after it the readings move with the frames again. Readings
    // that kept running away meanwhile are a latency melting away (a fresh monitor's
    // first hundreds of ms), which a pause in the arrivals only happened to meet.
    if (e - mAheadMin < kRunAwayShare * held) {
      // Time the device did not deliver: the line moves on by it.
      mTrackNs += mAheadMin;
      if (!mUseNominal)
        mNextNs += mAheadMin;
      countGap(mAheadMin);
      jumped = true;
    }
  }
  return true;
}

// Real-time. A reading far off the line without a pause in the arrivals is the device's
// latency changing (a monitor whose sink changes its own latency says so at once, or over a
// few buffers): not a rate. Once it has stayed off, the line moves to it and the rate is
// left as it was; the stamps close on the line as ever, at most kMaxSlew. A reading that
// may be a gap still counts towards that time. Returns whether the reading is far;
// `relocked` when the line moved to it.
bool CaptureClock::followLatency(double e, bool gapLike, bool& relocked)
{
  relocked = false;
  if (std::fabs(e) <= kFarNs) {
    mFarSinceNs = -1;
    return false;
  }
  if (mFarSinceNs < 0)
    mFarSinceNs = mTrackNs;
  if (!gapLike && mTrackNs - mFarSinceNs >= kRelockNs) {
    mTrackNs += e;
    mFarSinceNs = -1;
    relocked = true;
  }
  return true;
}

// Real-time. A sane reading: the loop follows it.
double CaptureClock::follow(const Reading& r)
{
  const double span = r.span;
  // The loop's gains for a buffer of this length.
  const double w = 2.0 * std::numbers::pi * kLoopBandwidthHz * span * 1e-9;
  const double b = std::numbers::sqrt2 * w, c = w * w;
  const bool acquiring = mTrackNs < mAcquireUntilNs;

  mMissingSinceNs = -1;
  mLastDeviceNs = r.obs;
  double e = r.obs - mTrackNs;
  // Just after the line moved by itself, the readings are followed as they are: a latency
  // that goes on moving after the move is the same change, neither a gap nor a new one to
  // wait for.
  const bool settlingMove = mTrackNs < mSettleUntilNs;
  const bool stepWait = followStep(e, acquiring, settlingMove);
  bool jumped = false;
  const bool gapLike = gap(r, e, settlingMove, jumped);
  bool relocked = false;
  const bool far = !jumped && !settlingMove && followLatency(e, gapLike, relocked);
  if (jumped || settlingMove)
    mFarSinceNs = -1;
  // Once the line has moved by itself, the rate waits while the line settles on the
  // readings again: what the move left over (the latency may have gone on moving) is no
  // rate, and a loop that took it for one would bend the stamps' pace for seconds. It
  // settles until the readings have kept near the line for that long.
  if (jumped || relocked || (settlingMove && std::fabs(e) > kFarNs))
    mSettleUntilNs = mTrackNs + kAcquireNs;
  const bool settling = acquiring || mTrackNs < mSettleUntilNs;
  const double stampNs = mNextNs;
  const bool doubtful = jumped || mStill > 0 || gapLike || far || relocked || stepWait;
  const double ec = doubtful ? 0.0 : std::clamp(e, -kClipNs, kClipNs);
  // While acquiring or settling, the line closes on the readings quickly and the rate
  // waits: a loop started some ms off its readings takes that distance for a rate.
  mTrackNs += double(r.frames) * mPeriodNs + (settling ? kAcquireGain : b) * ec;
  if (!settling)
    mPeriodNs += c * std::clamp(ec, -kRateClipNs, kRateClipNs) / double(r.frames);
  // What the next reading would show, were the device's timing to go on as it is.
  mResidualNs = r.obs + double(r.frames) * mPeriodNs - mTrackNs;
  mHaveResidual = true;
  const double rate = 1e9 / mPeriodNs;
  mMeasuredRate.store(rate, std::memory_order_relaxed);
  if (!mUseNominal && std::fabs(rate / mNominalRate - 1.0) > kPlausibleRateError) {
    mImplausible.store(true, std::memory_order_relaxed);
    mUseNominal = true;
    mAppliedRate.store(mNominalRate, std::memory_order_relaxed);
  }
  if (mUseNominal) {
    mNextNs += span;
  } else {
    // The stamps follow the loop's line at its rate, closing any distance to it by at most
    // kMaxSlew of each buffer: the sound's pitch never moves by more than that.
    const double step = double(r.frames) * mPeriodNs;
    mNextNs += step + std::clamp(mTrackNs - (mNextNs + step), -kMaxSlew * step, kMaxSlew * step);
    mAppliedRate.store(rate, std::memory_order_relaxed);
  }
  return stampNs;
}

// Real-time. The first sane reading after a stall: the line takes it as it is, and the
// stamps jump to it when it is ahead (sound the device did not deliver: a gap). One behind
// moves the stamps no further back than they are: the sound written before it is kept.
double CaptureClock::retake(const Reading& r)
{
  mRecovering = false;
  mRecoverSinceNs = -1;
  mMissingSinceNs = -1;
  const double ahead = r.obs - mNextNs;
  if (ahead > double(kGapNs))
    countGap(ahead);
  const bool jump = ahead > double(kGapNs);
  if (jump)
    mNextNs = r.obs;
  mTrackNs = r.obs;
  mLastDeviceNs = r.obs;
  mStill = 0;
  mAheadSinceNs = mFarSinceNs = -1;
  mHaveResidual = false;
  mStepWaiting = false;
  mSettleUntilNs = r.obs + kAcquireNs;
  const double stampNs = mNextNs;
  const double step = double(r.frames) * (mUseNominal ? mNominalPeriodNs : mPeriodNs);
  mTrackNs += double(r.frames) * mPeriodNs;
  mNextNs += jump || mUseNominal ? step
                                 : step + std::clamp(mTrackNs - (mNextNs + step), -kMaxSlew * step,
                                                     kMaxSlew * step);
  return stampNs;
}

// Real-time. One stall is one loss, however many moves its timing took to come right.
void CaptureClock::countGap(double ns)
{
  if (mPauseEndNs < 0 || mPauseEndNs != mGapPauseNs)
    mGaps.fetch_add(1, std::memory_order_relaxed);
  mGapPauseNs = mPauseEndNs;
  mGapNs.fetch_add(int64_t(ns), std::memory_order_relaxed);
}

// Real-time. A buffer without timing: the line goes on at the tracked rate.
double CaptureClock::untimed(const Reading& r)
{
  mHaveResidual = false;
  const double stampNs = mNextNs;
  mTrackNs += double(r.frames) * mPeriodNs;
  mNextNs += mUseNominal ? r.span : double(r.frames) * mPeriodNs;
  return stampNs;
}

void CaptureClock::resync()
{
  // A stream whose timing was refused or was no real clock's starts over: what went wrong
  // in one take (a frozen server's timing) does not place the next one.
  if (mStarted && mUseNominal)
    start(mNominalRate, mWho);
  else if (mStarted && mAnchors > 0)
    mNextNs = mTrackNs;
}

void CaptureClock::report()
{
  if (mReported)
    return;
  std::string what;
  switch (Why(mWhyShown.load())) {
  case Why::Missing: what = "no timing from the device: stamped at the nominal rate"; break;
  case Why::Future: what = "device timing in the future: stamped at the nominal rate"; break;
  case Why::TooOld: what = "device timing seconds old: stamped at the nominal rate"; break;
  case Why::Backwards: what = "device timing went back: stamped at the nominal rate"; break;
  case Why::Frozen: what = "device timing stood still: stamped at the nominal rate"; break;
  case Why::Jump: what = "device timing jumped by seconds: stamped at the nominal rate"; break;
  case Why::None: break;
  }
  // A stream that ended before its first reading and before it was refused for it.
  if (what.empty() && mStarted && mAnchors == 0 && mMissingSinceNs >= 0)
    what = "no timing from the device: stamped at the nominal rate";
  if (what.empty() && mImplausible.load())
    what = "device rate " + std::to_string(measuredRate()) +
           " Hz is not a real clock's: " + "stamped at the nominal rate";
  if (what.empty() && mGaps.load())
    what = std::to_string(mGaps.load()) + " gaps in the device's delivery, " +
           std::to_string(mGapNs.load() / 1000000) + " ms in all";
  if (what.empty())
    return;
  mReported = true;
  KV_LOG_ERR((std::string(mWho) + " " + what).c_str(), deviceCantMeetRequest);
}

} // namespace kvdev
