#pragma once
// The synthetic test-signal interface: a measuring instrument that is always present.
//
// "synthetic:0" ("Kestrova Test Signal") records and previews:
// - formats: 32-bit float, 1..16 channels at 44.1, 48 and 96 kHz (rates outer, channels
//   inner); the default is 48 kHz stereo;
// - input 1 "Test Tones": channel k (from 0) carries a sine of 250 x (k + 1) Hz at -12 dB
//   full scale (peak), and every channel carries a 1 ms click at full scale at each whole
//   second of device time (device time 0 is the first frame after startInput);
//   input 2 "Silence": zeros;
// - hardware gains (master and per channel) that scale the signal: record gains before the
//   input proc sees it, preview gains on what writeOutput receives;
// - an output that plays to nowhere: it counts frames and keeps the peak it was given;
// - a hardware play-through flag;
// - a clock that can run fast or slow: with +20000 ppm it delivers 2 % more frames per
//   wall second than its nominal rate, which is still the rate it claims.
// "synthetic:1" ("Kestrova Silent Output") only previews, to nowhere.
//
// The input runs on its own thread, delivering exactly the requested frames per call and
// stamping them through its capture clock with the device's own timing (the true capture
// time of the first frame). Paced delivery (the default) wakes for each buffer on time
// (absolute clock_nanosleep); server-like delivery imitates a sound server: a backlog of
// 300-500 ms before the first hand-over, then chunks of 5-200 ms at irregular times and now
// and then a wake-up 50-250 ms late, each chunk handed over as whole buffers in a burst,
// with timing that jitters by up to a millisecond. stopInput wakes the thread at once and
// waits for it a bounded time (kSyntheticStopWaitMs): a proc that does not return is left
// behind (never called again once it does), and startInput answers deviceBusy until it
// has returned. Changing the record
// format while the input runs answers cantChangeWhilePreviewing; a format outside the list
// answers formatNotSupported.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Devices/AudioDevice.h"
#include "Devices/Common/CaptureClock.h"

namespace kvdev {

inline constexpr double kSyntheticToneLevelDb = -12.0;
inline constexpr uint32_t kSyntheticMaxChannels = 16;
inline constexpr uint32_t kSyntheticInputTones = 1;
inline constexpr uint32_t kSyntheticInputSilence = 2;
inline constexpr uint32_t kSyntheticOutputNowhere = 1;
inline constexpr int kSyntheticStopWaitMs = 5000;

// The tone frequency of channel k (from 0).
constexpr double syntheticToneHz(uint32_t channel) { return 250.0 * (channel + 1); }

// Real-time safe. Writes `frames` interleaved frames of the test signal that start at
// device frame `firstFrame` into `out`; `gains` holds one linear factor per channel.
void renderTestSignal(float* out, uint32_t channels, double rate, uint64_t firstFrame,
                      uint32_t frames, const float* gains);

enum class SyntheticDelivery : uint32_t { Paced, ServerLike };

// What the device's timing says, for tests of a device whose timing is bad.
enum class SyntheticTiming : uint32_t {
  True,      // the capture time of each buffer's first frame
  Missing,   // none at all
  Frozen,    // stands still (a rate of zero)
  Backwards, // goes back by a second after the first second
  Jump,      // jumps five seconds ahead after the first second
};

class SyntheticAudioDevice final : public AudioDevice {
public:
  SyntheticAudioDevice(AudioDeviceRegistry& registry, std::string uid, bool canRecord);
  ~SyntheticAudioDevice() override;

  AudioDeviceInfo info() const override;

  OSStatus selectInput(uint32_t portId) override;
  OSStatus setRecordFormat(const AudioStreamBasicDescription& format) override;
  OSStatus startInput(AudioInputProc proc, void* context, uint32_t framesPerBuffer) override;
  void stopInput() override;

  OSStatus selectOutput(uint32_t portId) override;
  OSStatus setPreviewFormat(const AudioStreamBasicDescription& format) override;
  OSStatus startOutput() override;
  void writeOutput(uint32_t source, const float* interleaved, uint32_t frames) override;
  void stopOutput() override;

  OSStatus setHardwareGain(AudioSide side, uint32_t channel, float gain) override;
  OSStatus hardwareGain(AudioSide side, uint32_t channel, float* gain) const override;

  OSStatus setPlaythrough(bool on) override;
  bool playthrough() const override;

  // ---- instrument controls (any non-real-time thread) ----
  // Positive runs fast: the device delivers (1 + ppm / 1e6) x its nominal rate per wall
  // second. Takes effect from the next buffer.
  void setClockSkewPpm(double ppm);
  double clockSkewPpm() const;
  // Takes the device away (false) as an unplugged interface would: it is listed as not
  // alive, its input delivers nothing, and the registry's observers get Died; true brings
  // it back with Revived. For tests of a device lost mid-take.
  void setPresent(bool present);
  bool present() const { return mPresent.load(std::memory_order_relaxed); }
  // The input's next `seconds` of sound are lost, as a device that drops audio: captured
  // and never handed over, the timing running on. For tests of a gap in a take.
  void loseInput(double seconds);
  // Frames given to writeOutput while the output ran, and the largest magnitude among
  // them after the preview gains.
  uint64_t outputFrames() const { return mOutputFrames.load(std::memory_order_relaxed); }
  float outputPeak() const { return mOutputPeak.load(std::memory_order_relaxed); }
  void resetOutputCounters();
  // The synthetic output never runs dry by itself: a test says it did.
  void countPreviewUnderruns(uint64_t n) { mUnderruns.fetch_add(n, std::memory_order_relaxed); }
  uint64_t previewUnderruns() const override { return mUnderruns.load(std::memory_order_relaxed); }
  // The steady-clock time of device frame 0 of the running (or last) input: where its
  // clicks fall in real time, for tests that compare them with another device's events.
  int64_t inputStartNs() const { return mInputStartNs.load(std::memory_order_relaxed); }
  // How the input hands its buffers over, and what its timing says; both take effect at
  // the next startInput. `seed` makes the irregular delivery repeatable.
  void setDelivery(SyntheticDelivery mode, uint32_t seed = 1);
  void setTiming(SyntheticTiming timing);
  // The input's capture clock (its figures are read by tests and benchmarks).
  const CaptureClock& captureClock() const { return mClock; }
  // Frames delivered to the input proc since startInput.
  uint64_t inputFrames() const { return mInputFrames.load(std::memory_order_relaxed); }

private:
  // One run of the input thread. It runs while mRun still holds its number: every stop
  // and start moves mRun on, so a loop stopped from its own proc can never be revived by
  // the next start.
  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
    bool held = false; // left behind inside a proc that did not return
  };
  void inputThread(uint64_t run, std::shared_ptr<std::atomic<bool>> ended, AudioInputProc proc,
                   void* context, uint32_t framesPerBuffer, AudioStreamBasicDescription format);
  bool running(uint64_t run) const { return mRun.load(std::memory_order_acquire) == run; }
  // Sleeps until the steady-clock time `deadlineNs`, or until the run is stopped.
  void sleepUntilNs(uint64_t run, int64_t deadlineNs);
  // Moves mRun on and wakes the thread; under mWakeLock, so that a thread about to sleep
  // cannot miss it.
  uint64_t nextRun();
  // Joins the loops left behind that have ended; true when none is still held. Under mLock.
  bool reapRetired();

  // set at construction
  AudioDeviceRegistry& mRegistry;
  const std::string mUid;
  const bool mCanRecord;
  const std::vector<AudioStreamBasicDescription> mFormats;

  // any non-real-time thread, under mLock
  mutable std::mutex mLock;
  AudioStreamBasicDescription mRecordFormat;
  AudioStreamBasicDescription mPreviewFormat;
  Loop mLoop;
  std::vector<Loop> mRetired; // stopped from their own proc, or held in it
  bool mInputRunning = false;

  // the input thread's sleep and end, and what wakes them
  std::mutex mWakeLock;
  std::condition_variable mWake;
  std::atomic<uint64_t> mRun{0};

  // crosses to the device thread and the writeOutput caller
  std::atomic<uint32_t> mInput{kSyntheticInputTones};
  std::atomic<float> mRecordGain[kSyntheticMaxChannels + 1];
  std::atomic<float> mPreviewGain[kSyntheticMaxChannels + 1];
  std::atomic<double> mSkewPpm{0};
  std::atomic<bool> mPresent{true};
  std::atomic<uint64_t> mLoseFrames{0};
  std::atomic<int64_t> mInputStartNs{0};
  std::atomic<bool> mOutputRunning{false};
  std::atomic<bool> mPlaythrough{false};
  std::atomic<uint32_t> mPreviewChannels{2};
  std::atomic<uint64_t> mOutputFrames{0};
  std::atomic<float> mOutputPeak{0};
  std::atomic<uint64_t> mUnderruns{0};
  std::atomic<uint64_t> mInputFrames{0};
  std::atomic<SyntheticDelivery> mDelivery{SyntheticDelivery::Paced};
  std::atomic<uint32_t> mSeed{1};
  std::atomic<SyntheticTiming> mTiming{SyntheticTiming::True};

  // the input thread (start() and report() while it does not run)
  CaptureClock mClock;
};

std::unique_ptr<AudioDeviceBackend> makeSyntheticAudioBackend(AudioDeviceRegistry& registry);

} // namespace kvdev
