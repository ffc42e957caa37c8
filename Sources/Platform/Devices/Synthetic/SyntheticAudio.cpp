/*
 * Provides two software audio devices through one backend: synthetic:0 records generated tones or
 * silence, and both take preview sound, which is only measured for its peak and length. Each input
 * run has a number and a thread, which paces buffers against the steady clock, stamps them and
 * calls the proc until nextRun moves the number on. stopInput waits a limited time for that
 * thread, and one that has not ended goes to mRetired for a later start or the destructor to join.
 * mLock guards the formats and the loops' bookkeeping; the real-time paths read atomics instead.
 */
#include "Devices/Synthetic/SyntheticAudio.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "Base/ThreadCheck.h"

namespace kvdev {

namespace {

const double kRates[] = {44100.0, 48000.0, 96000.0};

// The format setters accept only what is listed here, which keeps the channel count within the
// fixed gains array in inputThread.
std::vector<AudioStreamBasicDescription> syntheticFormats()
{
  std::vector<AudioStreamBasicDescription> list;
  for (double rate : kRates)
    for (uint32_t ch = 1; ch <= kSyntheticMaxChannels; ++ch)
      list.push_back(canonicalFloatFormat(rate, ch));
  return list;
}

std::vector<AudioChannelLabel> syntheticLabels(uint32_t channels)
{
  if (channels == 1)
    return {kAudioChannelLabelMono};
  if (channels == 2)
    return {kAudioChannelLabelLeft, kAudioChannelLabelRight};
  // Above two channels there are no speaker positions, only numbers: four channels get Discrete0
  // to Discrete0 + 3.
  std::vector<AudioChannelLabel> labels;
  for (uint32_t k = 0; k < channels; ++k)
    labels.push_back(kAudioChannelLabelDiscrete0 + k);
  return labels;
}

} // namespace

// Real-time.
void renderTestSignal(float* out, uint32_t channels, double rate, uint64_t firstFrame,
                      uint32_t frames, const float* gains)
{
  // Phases are taken from the frame's place within its device second: every tone is a
  // whole number of cycles per second, so this is exact and never drifts.
  const uint64_t perSecond = uint64_t(std::llround(rate));
  // One millisecond, rounded to whole frames: 44 at 44100, 48 at 48000. The click opens each
  // device second at the channel's full gain, so a recording can be lined up by it.
  const uint64_t clickFrames = (perSecond + 500) / 1000;
  const double amplitude = std::pow(10.0, kSyntheticToneLevelDb / 20.0);
  const double step = 2.0 * std::numbers::pi / double(perSecond);
  for (uint32_t i = 0; i < frames; ++i) {
    // The place comes from the absolute frame number, not from the buffer, so consecutive buffers
    // join without a break whatever their size.
    const uint64_t pos = (firstFrame + i) % perSecond;
    float* frame = out + size_t(i) * channels;
    if (pos < clickFrames) {
      for (uint32_t k = 0; k < channels; ++k)
        frame[k] = gains[k];
      continue;
    }
    for (uint32_t k = 0; k < channels; ++k) {
      // 250 (k + 1) cycles per second: reduce the phase index modulo one second first.
      const uint64_t idx = (pos * 250u * (k + 1)) % perSecond;
      // At 48000, frame 1000 of the second channel gives 1000 * 500 = 500000, which leaves 20000
      // after whole seconds: 20000 / 48000 of a turn, or 150 degrees. The sine's argument thus
      // stays below one turn and keeps its precision.
      frame[k] = float(amplitude * std::sin(step * double(idx))) * gains[k];
    }
  }
}

SyntheticAudioDevice::SyntheticAudioDevice(AudioDeviceRegistry& registry, std::string uid,
                                           bool canRecord)
    : mRegistry(registry), mUid(std::move(uid)), mCanRecord(canRecord),
      mFormats(syntheticFormats()), mRecordFormat(canonicalFloatFormat(48000, 2)),
      mPreviewFormat(canonicalFloatFormat(48000, 2))
{
  // Slot 0 is the master and slot k + 1 belongs to channel k; the two are multiplied wherever
  // sound passes.
  for (auto& g : mRecordGain)
    g.store(1.0f);
  for (auto& g : mPreviewGain)
    g.store(1.0f);
}

SyntheticAudioDevice::~SyntheticAudioDevice()
{
  // Comes before the lock, because stopInput takes mLock itself and may add the loop it stops to
  // mRetired.
  stopInput();
  // The device goes: what is left behind must end first, however long that takes.
  std::lock_guard lock(mLock);
  for (Loop& loop : mRetired) {
    if (loop.thread.get_id() == std::this_thread::get_id())
      loop.thread.detach();
    else if (loop.thread.joinable())
      loop.thread.join();
  }
}

AudioDeviceInfo SyntheticAudioDevice::info() const
{
  AudioDeviceInfo d;
  d.uid = mUid;
  d.backend = "synthetic";
  d.name = mCanRecord ? "Kestrova Test Signal" : "Kestrova Silent Output";
  d.canRecord = mCanRecord;
  d.canPreview = true;
  d.alive = mPresent.load(std::memory_order_relaxed);
  d.recordHardwareGain = mCanRecord;
  d.previewHardwareGain = true;
  d.hardwarePlaythrough = mCanRecord;
  if (mCanRecord) {
    d.inputs = {{"Test Tones", kSyntheticInputTones}, {"Silence", kSyntheticInputSilence}};
    d.selectedInput = mInput.load();
  }
  d.outputs = {{"Nowhere", kSyntheticOutputNowhere}};
  d.selectedOutput = kSyntheticOutputNowhere;
  // The format and its labels are read under one lock, so that the labels match the channel count
  // they are reported with.
  std::lock_guard lock(mLock);
  if (mCanRecord) {
    d.recordFormats = mFormats;
    d.recordFormat = mRecordFormat;
    d.recordChannelLabels = syntheticLabels(mRecordFormat.mChannelsPerFrame);
  }
  d.previewFormats = mFormats;
  d.previewFormat = mPreviewFormat;
  d.previewChannelLabels = syntheticLabels(mPreviewFormat.mChannelsPerFrame);
  return d;
}

OSStatus SyntheticAudioDevice::selectInput(uint32_t portId)
{
  KV_FAULT("SyntheticAudioDevice::selectInput");
  if (!mCanRecord)
    return noDeviceForChannel;
  if (portId != kSyntheticInputTones && portId != kSyntheticInputSilence)
    return paramErr;
  // The exchange tells whether the value really changed, so choosing the same input again notifies
  // no one. A running loop picks the choice up at its next buffer.
  if (mInput.exchange(portId) != portId)
    mRegistry.notify(mUid, AudioDeviceEvent::InputSelection);
  return noErr;
}

OSStatus SyntheticAudioDevice::setRecordFormat(const AudioStreamBasicDescription& format)
{
  KV_FAULT("SyntheticAudioDevice::setRecordFormat");
  if (!mCanRecord)
    return noDeviceForChannel;
  if (!hasStreamFormat(mFormats, format))
    return formatNotSupported;
  {
    std::lock_guard lock(mLock);
    // Tested before the running check: setting the format already in use succeeds even during a
    // recording.
    if (sameStreamFormat(mRecordFormat, format))
      return noErr;
    if (mInputRunning)
      return cantChangeWhilePreviewing;
    mRecordFormat = format;
  }
  // Sent after mLock is released, so that a listener called from here can take it, as info() does.
  mRegistry.notify(mUid, AudioDeviceEvent::RecordFormat);
  return noErr;
}

OSStatus SyntheticAudioDevice::startInput(AudioInputProc proc, void* context,
                                          uint32_t framesPerBuffer)
{
  KV_FAULT("SyntheticAudioDevice::startInput");
  if (!mCanRecord)
    return noDeviceForChannel;
  if (!proc || framesPerBuffer == 0 || framesPerBuffer > 65536)
    return paramErr;
  std::lock_guard lock(mLock);
  // A loop whose proc never returned keeps the device busy. One that was stopped from its own proc
  // does not, so a proc may stop the input and start it again.
  if (mInputRunning || !reapRetired())
    return deviceBusy;
  const uint64_t run = nextRun();
  mInputFrames.store(0);
  mInputRunning = true;
  // Each run has its own flag, shared with its thread: a loop left behind by an earlier run marks
  // only its own end, never that of the current one.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  mLoop.thread = std::thread(&SyntheticAudioDevice::inputThread, this, run, ended, proc, context,
                             framesPerBuffer, mRecordFormat);
  mLoop.ended = std::move(ended);
  mLoop.held = false;
  return noErr;
}

void SyntheticAudioDevice::stopInput()
{
  Loop loop;
  {
    std::lock_guard lock(mLock);
    if (!mInputRunning)
      return;
    // The number moves on first, which wakes the loop from its sleep and makes it leave at its
    // next test.
    nextRun();
    loop = std::move(mLoop);
    mInputRunning = false;
    // A thread cannot join itself, and waiting here for the proc to return would wait for this
    // very call.
    if (loop.thread.get_id() == std::this_thread::get_id()) {
      // Called from the proc: the loop ends when it returns, and is joined later.
      mRetired.push_back(std::move(loop));
      return;
    }
  }
  bool ended;
  {
    // Waits without mLock, so that a proc that is still running can call methods that need it,
    // such as info().
    std::unique_lock wake(mWakeLock);
    ended = mWake.wait_for(wake, std::chrono::milliseconds(kSyntheticStopWaitMs),
                           [&] { return loop.ended->load(std::memory_order_acquire); });
  }
  if (ended) {
    // Once the flag is set the thread has only its last notify to make, so the join is short. The
    // clock reports after it, when this loop can no longer stamp.
    loop.thread.join();
    mClock.report();
    return;
  }
  KV_LOG_ERR("-[SyntheticAudioDevice stopInput] (the input proc did not return)", deviceBusy);
  // Marks a loop that may still be inside its proc: reapRetired then reports the device as not
  // free until that loop has ended.
  loop.held = true;
  std::lock_guard lock(mLock);
  mRetired.push_back(std::move(loop));
}

uint64_t SyntheticAudioDevice::nextRun()
{
  uint64_t run;
  {
    // The number changes under mWakeLock so that a sleeper cannot test it, find it unchanged and
    // then block just after the notify has gone by.
    std::lock_guard wake(mWakeLock);
    run = mRun.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  mWake.notify_all();
  return run;
}

// Called with mLock held. Joins the retired loops that have ended and returns false while a held
// one has not; loops stopped from their proc stay in the list without blocking a start.
bool SyntheticAudioDevice::reapRetired()
{
  bool free = true;
  for (auto it = mRetired.begin(); it != mRetired.end();) {
    if (it->ended->load(std::memory_order_acquire)) {
      it->thread.join();
      it = mRetired.erase(it);
    } else {
      free = free && !it->held;
      ++it;
    }
  }
  return free;
}

// Returns at the deadline or as soon as the run ends, whichever is first, so the caller must test
// running() again. A deadline already past returns at once, which lets a late loop catch up.
void SyntheticAudioDevice::sleepUntilNs(uint64_t run, int64_t deadlineNs)
{
  const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadlineNs)};
  std::unique_lock wake(mWakeLock);
  mWake.wait_until(wake, deadline, [&] { return !running(run); });
}

void SyntheticAudioDevice::inputThread(uint64_t run, std::shared_ptr<std::atomic<bool>> ended,
                                       AudioInputProc proc, void* context, uint32_t framesPerBuffer,
                                       AudioStreamBasicDescription format)
{
  // Linux refuses thread names longer than 15 characters; this one has 14.
  pthread_setname_np(pthread_self(), "kv-synth-audio");
  sched_param param{};
  param.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); // best effort

  const uint32_t channels = format.mChannelsPerFrame;
  const double rate = format.mSampleRate;
  // Allocated here, before the loop, since nothing may be allocated inside the real-time scope.
  std::vector<float> buffer(size_t(framesPerBuffer) * channels);
  float gains[kSyntheticMaxChannels];
  // Delivery, timing and seed are read once, so changes to them wait for the next start. Gains,
  // input, skew, presence and lost frames are read as the loop runs.
  const bool serverLike = mDelivery.load() == SyntheticDelivery::ServerLike;
  const SyntheticTiming timing = mTiming.load();
  std::minstd_rand rng(mSeed.load());
  auto uniform = [&](double lo, double hi) {
    return lo + (hi - lo) * double(rng() - rng.min()) / double(rng.max() - rng.min());
  };

  // Pacing: frame n is due at baseNs + (n - baseFrame) / (rate (1 + skew)). A skew change
  // starts a new base at the current frame so the clock does not jump.
  int64_t baseNs = steadyNowNs();
  mInputStartNs.store(baseNs, std::memory_order_relaxed);
  uint64_t baseFrame = 0;
  double skew = mSkewPpm.load(std::memory_order_relaxed);
  uint64_t frame = 0;
  // At 48000 with a skew of 100 ppm, 480 frames are due after 480 / 48004.8 s, about 9.999 ms: a
  // positive skew makes the device run fast.
  auto dueNs = [&](uint64_t n) {
    return baseNs + int64_t(double(n - baseFrame) * 1e9 / (rate * (1.0 + skew * 1e-6)));
  };
  // What the device's timing says about the buffer that starts at frame n.
  auto deviceTime = [&](uint64_t n) -> int64_t {
    // Server-like delivery also blurs the reported time by up to 1 ms either way; exact delivery
    // reports the due time itself.
    const int64_t truth = dueNs(n) + (serverLike ? int64_t(uniform(-1e6, 1e6)) : 0);
    const bool late = double(n) > rate; // past the first second
    switch (timing) {
    case SyntheticTiming::True: return truth;
    case SyntheticTiming::Missing: return CaptureClock::kNoTiming;
    case SyntheticTiming::Frozen: return baseNs;
    case SyntheticTiming::Backwards: return late ? truth - 1'000'000'000 : truth;
    case SyntheticTiming::Jump: return late ? truth + 5'000'000'000 : truth;
    }
    return truth;
  };
  mClock.start(rate, "-[SyntheticAudioDevice input]");
  // The first wake-up comes 300 to 500 ms in, so a server-like run begins with a backlog: at least
  // 30 buffers at once for 480 frames at 48000.
  int64_t wakeNs = serverLike ? baseNs + int64_t(uniform(300e6, 500e6)) : 0;

  while (running(run)) {
    const double nowSkew = mSkewPpm.load(std::memory_order_relaxed);
    if (nowSkew != skew) {
      // Must come first: dueNs still needs the old base frame and skew to find where the clock
      // stands now.
      baseNs = dueNs(frame);
      baseFrame = frame;
      skew = nowSkew;
    }
    // How many buffers this wake-up hands over.
    uint64_t ready = 1;
    if (serverLike) {
      sleepUntilNs(run, wakeNs);
      const int64_t now = steadyNowNs();
      ready = 0;
      // Counts the buffers whose last frame is already due. With 10 ms buffers, a wake-up 5 ms
      // after the last may find none, and the pass then hands over nothing.
      while (dueNs(frame + (ready + 1) * framesPerBuffer) <= now)
        ++ready;
      wakeNs = now + int64_t(uniform(5e6, 200e6));
      if (uniform(0, 1) < 0.05)
        wakeNs += int64_t(uniform(50e6, 250e6));
    } else {
      sleepUntilNs(run, dueNs(frame + framesPerBuffer));
    }
    // The run is tested before each buffer, since a stop may have cut the sleep short or come in
    // the middle of a backlog.
    for (uint64_t k = 0; k < ready && running(run); ++k) {
      KV_REALTIME_SCOPE("synthetic audio input");
      const float master = mRecordGain[0].load(std::memory_order_relaxed);
      for (uint32_t ch = 0; ch < channels; ++ch)
        gains[ch] = master * mRecordGain[ch + 1].load(std::memory_order_relaxed);
      if (mInput.load(std::memory_order_relaxed) == kSyntheticInputSilence)
        std::fill(buffer.begin(), buffer.end(), 0.0f);
      else
        renderTestSignal(buffer.data(), channels, rate, frame, framesPerBuffer, gains);

      // An absent device's clock runs on, but nothing reaches the proc; so does lost sound.
      const uint64_t lose = mLoseFrames.load(std::memory_order_relaxed);
      // Loss is in whole buffers: with 480 frames each, 600 frames to lose become 120 and then 0,
      // and two buffers are dropped.
      if (lose)
        mLoseFrames.store(lose > framesPerBuffer ? lose - framesPerBuffer : 0,
                          std::memory_order_relaxed);
      if (mPresent.load(std::memory_order_relaxed) && !lose) {
        const int64_t stamp = mClock.stamp(framesPerBuffer, deviceTime(frame), steadyNowNs());
        proc(context, buffer.data(), framesPerBuffer, stamp);
        // Stopped from the proc, or left behind by a stop that gave up on it: a newer
        // run may own the device's state by now, so nothing more is touched.
        if (!running(run))
          break;
      }
      // Advances for undelivered buffers too, so after a gap the signal and its due times resume
      // where they would have been.
      frame += framesPerBuffer;
      mInputFrames.store(frame, std::memory_order_relaxed);
    }
  }
  {
    // Set under mWakeLock for the same reason as the run number: stopInput must not miss it
    // between its test and its wait.
    std::lock_guard wake(mWakeLock);
    ended->store(true, std::memory_order_release);
  }
  mWake.notify_all();
}

void SyntheticAudioDevice::loseInput(double seconds)
{
  double rate;
  {
    std::lock_guard lock(mLock);
    rate = mRecordFormat.mSampleRate;
  }
  // Replaces what is left of an earlier loss instead of adding to it; negative seconds cancel it.
  // Half a second at 48000 is 24000 frames.
  mLoseFrames.store(uint64_t(std::max(0.0, seconds) * rate), std::memory_order_relaxed);
}

void SyntheticAudioDevice::setDelivery(SyntheticDelivery mode, uint32_t seed)
{
  mDelivery.store(mode);
  mSeed.store(seed ? seed : 1);
}

void SyntheticAudioDevice::setTiming(SyntheticTiming timing) { mTiming.store(timing); }

OSStatus SyntheticAudioDevice::selectOutput(uint32_t portId)
{
  KV_FAULT("SyntheticAudioDevice::selectOutput");
  return portId == kSyntheticOutputNowhere ? noErr : paramErr;
}

OSStatus SyntheticAudioDevice::setPreviewFormat(const AudioStreamBasicDescription& format)
{
  KV_FAULT("SyntheticAudioDevice::setPreviewFormat");
  if (!hasStreamFormat(mFormats, format))
    return formatNotSupported;
  {
    std::lock_guard lock(mLock);
    if (sameStreamFormat(mPreviewFormat, format))
      return noErr;
    if (mOutputRunning.load())
      return cantChangeWhilePreviewing;
    mPreviewFormat = format;
    // A copy of the channel count that writeOutput can read without taking mLock on a real-time
    // thread.
    mPreviewChannels.store(format.mChannelsPerFrame);
  }
  mRegistry.notify(mUid, AudioDeviceEvent::PreviewFormat);
  return noErr;
}

OSStatus SyntheticAudioDevice::startOutput()
{
  KV_FAULT("SyntheticAudioDevice::startOutput");
  // The lock orders this against setPreviewFormat, so the format cannot change between its running
  // check and its store.
  std::lock_guard lock(mLock);
  mOutputRunning.store(true);
  return noErr;
}

// Real-time.
void SyntheticAudioDevice::writeOutput(uint32_t source, const float* interleaved, uint32_t frames)
{
  if (!mOutputRunning.load(std::memory_order_acquire) || !interleaved ||
      source >= kAudioOutputSources)
    return;
  const uint32_t channels = mPreviewChannels.load(std::memory_order_relaxed);
  const float master = mPreviewGain[0].load(std::memory_order_relaxed);
  float peak = 0.f;
  for (uint32_t k = 0; k < channels && k < kSyntheticMaxChannels; ++k) {
    const float g = master * mPreviewGain[k + 1].load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < frames; ++i)
      peak = std::max(peak, std::fabs(interleaved[size_t(i) * channels + k] * g));
  }
  // A compare-exchange, not a load and a store: a reset made while this buffer was being
  // measured must not be undone by the older peak.
  float held = mOutputPeak.load(std::memory_order_relaxed);
  while (peak > held && !mOutputPeak.compare_exchange_weak(held, peak, std::memory_order_relaxed)) {
  }
  // Counted for each call, not for the mix: two sources writing 480 frames each add 960.
  mOutputFrames.fetch_add(frames, std::memory_order_relaxed);
}

void SyntheticAudioDevice::stopOutput()
{
  std::lock_guard lock(mLock);
  mOutputRunning.store(false);
}

void SyntheticAudioDevice::resetOutputCounters()
{
  mOutputFrames.store(0);
  mOutputPeak.store(0);
}

OSStatus SyntheticAudioDevice::setHardwareGain(AudioSide side, uint32_t channel, float gain)
{
  KV_FAULT("SyntheticAudioDevice::setHardwareGain");
  if (side == AudioSide::Record && !mCanRecord)
    return noDeviceForChannel;
  // Channel 0 is the master, so the highest channel number is itself valid. The range test is
  // negated so that NaN, which fails every comparison, is refused too.
  if (channel > kSyntheticMaxChannels || !(gain >= 0.0f && gain <= 1.0f))
    return paramErr;
  auto& slot = side == AudioSide::Record ? mRecordGain[channel] : mPreviewGain[channel];
  if (slot.exchange(gain) != gain)
    mRegistry.notify(mUid, side == AudioSide::Record ? AudioDeviceEvent::RecordGain
                                                     : AudioDeviceEvent::PreviewGain);
  return noErr;
}

OSStatus SyntheticAudioDevice::hardwareGain(AudioSide side, uint32_t channel, float* gain) const
{
  if (!gain)
    return paramErr;
  if (side == AudioSide::Record && !mCanRecord)
    return noDeviceForChannel;
  if (channel > kSyntheticMaxChannels)
    return paramErr;
  *gain = (side == AudioSide::Record ? mRecordGain[channel] : mPreviewGain[channel]).load();
  return noErr;
}

OSStatus SyntheticAudioDevice::setPlaythrough(bool on)
{
  KV_FAULT("SyntheticAudioDevice::setPlaythrough");
  if (!mCanRecord)
    return noDeviceForChannel;
  // Only the flag and its notification: the input loop does not read it.
  if (mPlaythrough.exchange(on) != on)
    mRegistry.notify(mUid, AudioDeviceEvent::Playthrough);
  return noErr;
}

bool SyntheticAudioDevice::playthrough() const { return mPlaythrough.load(); }

// Leaves a running input running: while absent its frames still count but the proc is not called,
// and delivery resumes by itself when the device is back.
void SyntheticAudioDevice::setPresent(bool present)
{
  if (mPresent.exchange(present) != present)
    mRegistry.notify(mUid, present ? AudioDeviceEvent::Revived : AudioDeviceEvent::Died);
}

// Taken up at the loop's next pass. Must stay above -1000000, where the rate dueNs divides by
// reaches zero.
void SyntheticAudioDevice::setClockSkewPpm(double ppm) { mSkewPpm.store(ppm); }

double SyntheticAudioDevice::clockSkewPpm() const { return mSkewPpm.load(); }

namespace {

class SyntheticAudioBackend final : public AudioDeviceBackend {
public:
  explicit SyntheticAudioBackend(AudioDeviceRegistry& registry)
      : mInterface(std::make_shared<SyntheticAudioDevice>(registry, "synthetic:0", true)),
        mSilentOutput(std::make_shared<SyntheticAudioDevice>(registry, "synthetic:1", false))
  {
  }
  std::string name() const override { return "synthetic"; }
  std::vector<AudioDeviceInfo> devices() const override
  {
    return {mInterface->info(), mSilentOutput->info()};
  }
  // Callers of one uid share its state: a second startInput on synthetic:0 gets deviceBusy while
  // the first runs, and a stopInput from either ends it. An unknown uid gives null.
  std::shared_ptr<AudioDevice> open(const std::string& uid) override
  {
    if (uid == "synthetic:0")
      return mInterface;
    if (uid == "synthetic:1")
      return mSilentOutput;
    return nullptr;
  }

private:
  // The devices live as long as the backend; every open hands out the same object.
  std::shared_ptr<SyntheticAudioDevice> mInterface;
  std::shared_ptr<SyntheticAudioDevice> mSilentOutput;
};

} // namespace

std::unique_ptr<AudioDeviceBackend> makeSyntheticAudioBackend(AudioDeviceRegistry& registry)
{
  return std::make_unique<SyntheticAudioBackend>(registry);
}

} // namespace kvdev
