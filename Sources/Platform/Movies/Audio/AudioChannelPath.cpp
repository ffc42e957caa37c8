// The audio channel's real-time path and its run hooks.
//
// Everything marked "real-time" runs on the record device's input thread: no allocation,
// no lock, no wait, no log line. The buffers and resamplers it uses are made in startRun
// and freed in stopRun after the device has stopped calling.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "AudioChannel.h"
#include "AudioChannelState.h"
#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/SpscRing.h"
#include "Codecs/Resampler.h"
#include "Media/MediaTime.h"
#include "Media/MovieSink.h"
#include "Base/ThreadCheck.h"

thread_local bool AudioChannel::Shared::tInCallback = false;

namespace {
constexpr uint32_t kChunkFrames = 2048; // the path works on at most this many frames at once
constexpr uint32_t kPowerBlocks = 30;   // 300 ms of 10 ms blocks
constexpr double kRecordQueueSeconds = 4;
// The longest Stop waits for audio captured before it, while the device lives: a server
// hands its sound over late and in blocks (the test server's sine source, 2 s blocks with
// 1.4 s of latency: a Stop just after a block began gets its sound 2 s later). A frozen
// server is marked lost within about a second, which ends the wait.
constexpr int64_t kStopWaitNs = 3'000'000'000;
// Sound stamped this far past the end of what the track holds follows a stretch the device
// gave nothing for (the writer fills it with silence): a gap, as the encoder judges one.
constexpr int64_t kStampGapNs = 20'000'000;

struct RecordChunk {
  uint32_t frames = 0;
  int64_t hostNs = 0;
};

// One device input feeds every channel recording from it: a device takes one input client,
// and any number of tracks may record from the same device. The hub is that client.
// Channels join and leave on the main thread; the device thread walks a table of atomics,
// which a join that finds it full replaces by a larger one (made on the main thread; the
// old one is freed once the device thread has left it). Preview output of channels on the
// same device thread is mixed here, so that a preview device hears the sum of its
// channels, not their buffers one after another.
class InputHub {
public:
  static constexpr size_t kFirstSlots = 16;

  // main thread
  static std::shared_ptr<InputHub> forDevice(const std::shared_ptr<kvdev::AudioDevice>& dev)
  {
    auto& map = hubs();
    if (auto it = map.find(dev.get()); it != map.end())
      if (auto h = it->second.lock())
        return h;
    auto h = std::make_shared<InputHub>(dev);
    map[dev.get()] = h;
    return h;
  }
  explicit InputHub(std::shared_ptr<kvdev::AudioDevice> dev)
      : mDev(std::move(dev)), mOwned(std::make_unique<Table>(kFirstSlots))
  {
    mTable.store(mOwned.get());
  }
  ~InputHub()
  {
    auto& map = hubs();
    if (auto it = map.find(mDev.get()); it != map.end() && it->second.expired())
      map.erase(it);
  }

  // main thread: joins the device's input; the first member starts it.
  OSStatus add(AudioChannel::Rt* rt)
  {
    std::atomic<AudioChannel::Rt*>* free = nullptr;
    for (auto& slot : mOwned->slots)
      if (slot.load() == nullptr) {
        free = &slot;
        break;
      }
    if (!free) {
      // Full: the members move to a table twice the size, which the device thread takes
      // from its next buffer on.
      auto bigger = std::make_unique<Table>(mOwned->slots.size() * 2);
      for (size_t i = 0; i < mOwned->slots.size(); ++i)
        bigger->slots[i].store(mOwned->slots[i].load());
      free = &bigger->slots[mOwned->slots.size()];
      mTable.store(bigger.get());
      if (!waitOutCallback())
        (void)mOwned.release(); // still walked by a callback that never returned: kept
      mOwned = std::move(bigger);
    }
    free->store(rt);
    if (mMembers++ == 0) {
      if (OSStatus err =
              mDev->startInput(&InputHub::inputProc, this, kAudioChannelFramesPerBuffer)) {
        free->store(nullptr);
        mMembers = 0;
        return err;
      }
    }
    return noErr;
  }
  // main thread: once this returns the device thread is not inside `rt` and will not be.
  // main thread: false when a callback may still be inside `rt` (held in a stuck member):
  // the caller then keeps `rt` alive rather than free what that thread may still touch.
  bool remove(AudioChannel::Rt* rt)
  {
    for (auto& slot : mOwned->slots) {
      if (slot.load() != rt)
        continue;
      slot.store(nullptr); // sequentially consistent with the device thread's walk
      if (--mMembers == 0) {
        mDev->stopInput(); // returns once the proc will not be called again, or gives up
        return !(mSeq.load() & 1);
      }
      if (!waitOutCallback()) { // one that may have picked `rt` up before it left
        KV_LOG_ERR("-[InputHub remove]", deviceBusy);
        return false;
      }
      return true;
    }
    return true;
  }

  // real-time: a channel hands over its preview for this chunk; `source` is the hub's on
  // that output.
  void contribute(kvdev::AudioDevice* dev, uint32_t source, float* data, uint32_t frames,
                  uint32_t channels)
  {
    for (uint32_t i = 0; i < mPending; ++i) {
      Pending& p = mPendings[i];
      if (p.dev == dev && p.frames == frames && p.channels == channels) {
        const size_t n = size_t(frames) * channels;
        for (size_t j = 0; j < n; ++j)
          p.data[j] += data[j];
        return;
      }
    }
    if (mPending == mWalked->pendings.size()) {
      dev->writeOutput(source, data, frames);
      return;
    }
    mPendings[mPending++] = {dev, source, data, frames, channels};
  }

private:
  struct Pending {
    kvdev::AudioDevice* dev;
    uint32_t source;
    float* data;
    uint32_t frames;
    uint32_t channels;
  };
  // The members, and the device thread's room for their previews while it walks them.
  struct Table {
    explicit Table(size_t n) : slots(n), pendings(n) {}
    std::vector<std::atomic<AudioChannel::Rt*>> slots;
    std::vector<Pending> pendings;
  };

  // main thread: true once a callback that was running has ended (the next one sees every
  // store made before this call). False after 5 s: a callback held inside a member (a stuck
  // effect is stopped after 2 s) must not hold the main thread for ever.
  bool waitOutCallback()
  {
    const uint64_t seq = mSeq.load();
    if (!(seq & 1))
      return true;
    const int64_t giveUpNs = steadyNowNs() + 5'000'000'000;
    while (mSeq.load() == seq) {
      if (steadyNowNs() >= giveUpNs)
        return false;
      std::this_thread::yield();
    }
    return true;
  }

  static std::map<kvdev::AudioDevice*, std::weak_ptr<InputHub>>& hubs()
  {
    static std::map<kvdev::AudioDevice*, std::weak_ptr<InputHub>> m;
    return m;
  }

  // real-time
  static void inputProc(void* context, const float* in, uint32_t frames, int64_t hostNs);

  std::shared_ptr<kvdev::AudioDevice> mDev;
  std::unique_ptr<Table> mOwned;       // main thread: the table in use
  size_t mMembers = 0;                 // main thread
  std::atomic<Table*> mTable{nullptr}; // what the device thread walks from its next buffer
  std::atomic<uint64_t> mSeq{0};       // odd while the device thread is inside the members
  Table* mWalked = nullptr;            // device thread only: the table of this callback
  Pending* mPendings = nullptr;        // device thread only: mWalked's
  uint32_t mPending = 0;
};
// Preview devices are shared like inputs: the first channel to play starts the device's
// output, the last to stop ends it. Each input hub playing into an output is a source of
// its own there (its channels are mixed in the hub; hubs run on threads of their own, so
// the output mixes them). Main thread.
struct OutputUse {
  int users = 0;
  std::map<const InputHub*, std::pair<uint32_t, int>> sources; // hub -> source, its users
};
std::map<kvdev::AudioDevice*, OutputUse>& outputUses()
{
  static std::map<kvdev::AudioDevice*, OutputUse> m;
  return m;
}
OSStatus acquireOutput(kvdev::AudioDevice* dev, const InputHub* hub, uint32_t* source)
{
  OutputUse& use = outputUses()[dev];
  auto it = use.sources.find(hub);
  if (it == use.sources.end()) {
    uint32_t free = 0;
    while (free < kvdev::kAudioOutputSources &&
           std::any_of(use.sources.begin(), use.sources.end(),
                       [&](const auto& s) { return s.second.first == free; }))
      ++free;
    if (free == kvdev::kAudioOutputSources) {
      if (use.users == 0)
        outputUses().erase(dev);
      return deviceBusy;
    }
    if (use.users == 0)
      if (OSStatus err = dev->startOutput()) {
        outputUses().erase(dev);
        return err;
      }
    it = use.sources.emplace(hub, std::make_pair(free, 0)).first;
  }
  ++it->second.second;
  ++use.users;
  *source = it->second.first;
  return noErr;
}
void releaseOutput(kvdev::AudioDevice* dev, const InputHub* hub)
{
  auto it = outputUses().find(dev);
  if (it == outputUses().end())
    return;
  OutputUse& use = it->second;
  if (auto s = use.sources.find(hub); s != use.sources.end() && --s->second.second == 0)
    use.sources.erase(s);
  if (--use.users == 0) {
    outputUses().erase(it);
    dev->stopOutput();
  }
}
} // namespace

struct AudioChannel::Rt {
  AudioChannel* owner = nullptr;
  Shared* sh = nullptr;
  std::shared_ptr<kvdev::AudioDevice> recDev, prevDev;
  std::shared_ptr<InputHub> hub;
  bool inputStarted = false, outputStarted = false;
  uint32_t outSource = 0; // the hub's source on the preview device

  uint32_t devCh = 0, recCh = 0, outCh = 0;
  double devRate = 48000, recRate = 48000, outRate = 48000;
  std::vector<int32_t> map; // -1 for a channel the device does not deliver
  bool play = false, record = false;

  kvcodec::Resampler inSwr;
  kvcodec::Resampler outSwr;
  std::vector<float> conv; // resampled device input
  uint32_t convCap = 0;
  std::vector<float> rec; // recorded channels
  std::vector<float> out; // preview channels at the record rate
  std::vector<float> outConv;
  uint32_t outConvCap = 0;

  // meters (audio thread only)
  uint32_t blockLen = 480;
  uint32_t blockPos = 0, ringIdx = 0, filled = 0;
  std::vector<double> ring, acc;
  std::vector<float> held, holdLeft, peak;
  uint32_t meterGen = ~0u;
  bool meterWasOn = false;

  // record queue
  SpscRing<float> samples;
  SpscRing<RecordChunk> chunks;

  double sampleTime = 0;
  bool overrunning = false; // the last buffer found the record queue full
  // The capture time just past the last frame staged (steady ns), for the wait at Stop.
  std::atomic<int64_t> capturedUntilNs{INT64_MIN};

  void process(const float* in, uint32_t frames, int64_t hostNs);
  void stage(const float* src, uint32_t frames, int64_t hostNs);
  void meter(uint32_t frames);
  void resetMeters();
};

void AudioChannel::RtDeleter::operator()(Rt* rt) const { delete rt; } // owned by mRt

// real-time: every member gets each chunk, then the mixed previews go out.
void InputHub::inputProc(void* context, const float* in, uint32_t frames, int64_t hostNs)
{
  KV_ASSERT_REALTIME();
  auto* hub = static_cast<InputHub*>(context);
  hub->mSeq.fetch_add(1);
  hub->mWalked = hub->mTable.load();
  hub->mPendings = hub->mWalked->pendings.data();
  uint32_t pos = 0;
  double rate = 0;
  uint32_t channels = 0;
  while (pos < frames) {
    uint32_t n = std::min(frames - pos, kChunkFrames);
    hub->mPending = 0;
    for (auto& slot : hub->mWalked->slots) {
      if (AudioChannel::Rt* rt = slot.load()) {
        rate = rt->devRate;
        channels = rt->devCh;
        rt->process(in + size_t(pos) * channels, n, hostNs + int64_t(double(pos) * 1e9 / rate));
      }
    }
    for (uint32_t i = 0; i < hub->mPending; ++i)
      hub->mPendings[i].dev->writeOutput(hub->mPendings[i].source, hub->mPendings[i].data,
                                         hub->mPendings[i].frames);
    pos += n;
    if (!channels)
      break; // no member left: nothing to step through
  }
  hub->mSeq.fetch_add(1);
}

// real-time
void AudioChannel::Rt::process(const float* in, uint32_t frames, int64_t hostNs)
{
  const int64_t t0 = steadyNowNs();
  uint32_t pos = 0;
  while (pos < frames) {
    const uint32_t n = std::min(frames - pos, kChunkFrames);
    const float* src = in + size_t(pos) * devCh;
    const int64_t host = hostNs + int64_t(double(pos) * 1e9 / devRate);
    pos += n;
    if (inSwr) {
      const int m = inSwr.convert(src, n, conv.data(), convCap);
      if (m > 0)
        stage(conv.data(), uint32_t(m), host);
    } else {
      stage(src, n, host);
    }
  }
  const uint64_t dt = uint64_t(steadyNowNs() - t0);
  sh->buffers.fetch_add(1, std::memory_order_relaxed);
  sh->frames.fetch_add(frames, std::memory_order_relaxed);
  sh->pathNs.fetch_add(dt, std::memory_order_relaxed);
  if (dt > sh->maxPathNs.load(std::memory_order_relaxed))
    sh->maxPathNs.store(dt, std::memory_order_relaxed);
}

// real-time
void AudioChannel::Rt::stage(const float* src, uint32_t frames, int64_t hostNs)
{
  // Channel map and gains: device-side software gains, then per-channel and master.
  float devG[kAudioChannelMaxChannels];
  float chG[kAudioChannelMaxChannels];
  const float devMaster = sh->devMasterGain.load(std::memory_order_relaxed);
  const float master = sh->masterGain.load(std::memory_order_relaxed);
  for (uint32_t d = 0; d < devCh; ++d)
    devG[d] = sh->devChanGain[d].load(std::memory_order_relaxed) * devMaster;
  for (uint32_t k = 0; k < recCh; ++k) {
    const int32_t d = map[k];
    chG[k] = d < 0 ? 0.f : sh->chanGain[k].load(std::memory_order_relaxed) * master * devG[d];
  }
  float* r = rec.data();
  for (uint32_t f = 0; f < frames; ++f) {
    const float* s = src + size_t(f) * devCh;
    float* o = r + size_t(f) * recCh;
    for (uint32_t k = 0; k < recCh; ++k) {
      const int32_t d = map[k];
      o[k] = d < 0 ? 0.f : s[d] * chG[k];
    }
  }

  // The channel audio callback, in place, counted in and out (sequentially consistent with
  // the setter's clear: either this pass sees the clear or the setter sees it inside).
  sh->callbackInside.fetch_add(1);
  Shared::tInCallback = true;
  if (sh->callbackSet.load()) {
    const SGAudioCallbackStruct cb =
        sh->callbackSlots[sh->callbackSlot.load(std::memory_order_acquire)];
    if (cb.inputProc) {
      AudioBufferList abl;
      abl.mNumberBuffers = 1;
      abl.mBuffers[0].mNumberChannels = recCh;
      abl.mBuffers[0].mDataByteSize = frames * recCh * 4;
      abl.mBuffers[0].mData = r;
      AudioTimeStamp ts;
      ts.mSampleTime = sampleTime;
      ts.mHostTime = hostNs;
      ts.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
      uint32_t flags = 0;
      uint32_t packets = frames;
      if (cb.inputProc(owner, cb.inputProcRefCon, &flags, &ts, &packets, &abl, nullptr) != 0)
        sh->callbackErrors.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Shared::tInCallback = false;
  sh->callbackInside.fetch_add(1, std::memory_order_release);

  meter(frames);

  // Preview output.
  if (play && prevDev) {
    const float g = sh->previewGain.load(std::memory_order_relaxed);
    float* o = out.data();
    for (uint32_t f = 0; f < frames; ++f) {
      const float* s = r + size_t(f) * recCh;
      float* p = o + size_t(f) * outCh;
      if (recCh == 1) {
        for (uint32_t j = 0; j < outCh; ++j)
          p[j] = s[0] * g;
      } else {
        for (uint32_t j = 0; j < outCh; ++j)
          p[j] = j < recCh ? s[j] * g : 0.f;
      }
    }
    if (outSwr) {
      const int m = outSwr.convert(o, frames, outConv.data(), outConvCap);
      if (m > 0)
        hub->contribute(prevDev.get(), outSource, outConv.data(), uint32_t(m), outCh);
    } else {
      hub->contribute(prevDev.get(), outSource, o, frames, outCh);
    }
  }

  // The record queue: all of it, pauses too; what was captured during a pause is left out
  // by its capture time when the queue is drained (it may come long after the pause).
  if (record) {
    const size_t n = size_t(frames) * recCh;
    if (samples.space() >= n && chunks.space() >= 1) {
      samples.write(r, n);
      RecordChunk c{frames, hostNs};
      chunks.write(&c, 1);
      overrunning = false;
    } else {
      sh->overruns.fetch_add(1, std::memory_order_relaxed);
      if (!overrunning)
        sh->overrunStretches.fetch_add(1, std::memory_order_relaxed);
      overrunning = true;
    }
  }
  sampleTime += frames;
  capturedUntilNs.store(hostNs + int64_t(double(frames) * 1e9 / recRate),
                        std::memory_order_release);
}

// real-time
void AudioChannel::Rt::resetMeters()
{
  std::fill(ring.begin(), ring.end(), 0.0);
  std::fill(acc.begin(), acc.end(), 0.0);
  std::fill(held.begin(), held.end(), -FLT_MAX);
  std::fill(holdLeft.begin(), holdLeft.end(), 0.f);
  blockPos = ringIdx = filled = 0;
}

// real-time. Average power over the last 300 ms and the peak held 1 s, then falling
// 20 dB in 1.7 s; both in dB full scale, the most negative float for silence.
void AudioChannel::Rt::meter(uint32_t frames)
{
  if (!sh->meterOn.load(std::memory_order_relaxed)) {
    if (meterWasOn) {
      for (uint32_t k = 0; k < recCh; ++k) {
        sh->averagePower[k].store(-FLT_MAX, std::memory_order_relaxed);
        sh->peakHold[k].store(-FLT_MAX, std::memory_order_relaxed);
      }
      meterWasOn = false;
    }
    return;
  }
  const uint32_t gen = sh->meterGeneration.load(std::memory_order_relaxed);
  if (!meterWasOn || gen != meterGen) {
    resetMeters();
    meterGen = gen;
    meterWasOn = true;
  }
  std::fill(peak.begin(), peak.end(), 0.f);
  const float* r = rec.data();
  for (uint32_t f = 0; f < frames; ++f) {
    const float* s = r + size_t(f) * recCh;
    for (uint32_t k = 0; k < recCh; ++k) {
      const float v = s[k];
      acc[k] += double(v) * v;
      const float a = std::fabs(v);
      if (a > peak[k])
        peak[k] = a;
    }
    if (++blockPos == blockLen) {
      for (uint32_t k = 0; k < recCh; ++k) {
        ring[size_t(k) * kPowerBlocks + ringIdx] = acc[k];
        acc[k] = 0;
      }
      ringIdx = (ringIdx + 1) % kPowerBlocks;
      filled = std::min(filled + 1, kPowerBlocks);
      blockPos = 0;
    }
  }
  const double covered = double(filled) * blockLen + blockPos;
  const float dt = float(frames / recRate);
  for (uint32_t k = 0; k < recCh; ++k) {
    double total = acc[k];
    const double* ringK = ring.data() + size_t(k) * kPowerBlocks;
    for (uint32_t b = 0; b < kPowerBlocks; ++b)
      total += ringK[b];
    const double mean = covered > 0 ? total / covered : 0;
    const float power = mean > 1e-12 ? float(10.0 * std::log10(mean)) : -FLT_MAX;
    sh->averagePower[k].store(power < kAudioMeterFloorDb ? -FLT_MAX : power,
                              std::memory_order_relaxed);

    const float p = peak[k] > 0 ? 20.f * std::log10(peak[k]) : -FLT_MAX;
    float& h = held[k];
    float& left = holdLeft[k];
    if (p >= h) {
      h = p;
      left = float(kAudioMeterPeakHoldSeconds);
    } else {
      float t = dt;
      const float use = std::min(t, left);
      left -= use;
      t -= use;
      if (t > 0 && h > -FLT_MAX)
        h -= t * float(kAudioMeterPeakFallDbPerSecond);
      if (h <= p) {
        h = p;
        left = float(kAudioMeterPeakHoldSeconds);
      }
      if (h < kAudioMeterFloorDb)
        h = p < kAudioMeterFloorDb ? -FLT_MAX : p;
    }
    sh->peakHold[k].store(h, std::memory_order_relaxed);
  }
}

// ---- run hooks (main thread) ----

OSErr AudioChannel::startRun(SGRunContext& run)
{
  KV_ASSERT_MAIN_THREAD();
  if (mRt)
    return cantDoThatInCurrentMode;
  openDevices();
  auto rt = std::make_unique<Rt>();
  rt->owner = this;
  rt->sh = mShared.get();
  AudioTrackFormat trackFormat;
  planRun(run, *rt, &trackFormat);
  if (OSErr err = allocateRun(*rt))
    return err;

  mTrack = -1;
  mTrackLostReported = false;
  mTrackLost = false;
  mTrackLosses = 0;
  {
    std::lock_guard lock(mLock);
    mLossesAtRunStart = mRecordLosses;
  }
  mOverrunsAtStart = mShared->overruns.load(std::memory_order_relaxed);
  mOverrunStretchesAtStart = mShared->overrunStretches.load(std::memory_order_relaxed);
  mLostDeviceName.clear();
  mLostAtNs = 0;
  mWrittenEndNs = 0;
  mStampGaps = 0;
  mOverrunsSeen = mOverrunsAtStart;
  if (rt->record) {
    mDrain.assign(size_t(rt->convCap) * rt->recCh, 0.f);
    mTrack = run.sink->addAudioTrack(trackFormat);
    if (mTrack < 0) {
      KV_LOG_ERR("-[AudioChannel startRun]", mTrack);
      return OSErr(mTrack);
    }
  }
  for (uint32_t k = 0; k < kAudioChannelMaxChannels; ++k) {
    mShared->averagePower[k].store(-FLT_MAX);
    mShared->peakHold[k].store(-FLT_MAX);
  }

  Rt* raw = rt.get();
  mRt.reset(rt.release());
  {
    std::lock_guard lock(mLock);
    mState->running = true;
  }
  return startRunDevices(*raw);
}

// startRun's plan: the run's channels, rates and formats, from the settings and from what
// the devices deliver now; whether it plays and records.
void AudioChannel::planRun(const SGRunContext& run, Rt& rt, AudioTrackFormat* track)
{
  const bool grabberRun = SGIsRunning(grabber());
  const long use = usage();
  AudioTrackFormat& trackFormat = *track;
  {
    std::lock_guard lock(mLock);
    const State& s = *mState;
    rt.recDev = s.recInfo.alive ? s.recDevice : nullptr;
    rt.prevDev = s.prevInfo.alive ? s.prevDevice : nullptr;
    rt.recRate = s.recFormat.mSampleRate > 0 ? s.recFormat.mSampleRate : 48000;
    rt.devCh = std::max(1u, deviceChannels(s.recFormat));
    rt.devRate = rt.recRate;
    rt.map = s.map;
    rt.recCh = uint32_t(s.map.size());
    rt.outCh = std::max(1u, deviceChannels(s.prevFormat));
    rt.outRate = s.prevFormat.mSampleRate > 0 ? s.prevFormat.mSampleRate : rt.recRate;
    rt.play = grabberRun ? (use & seqGrabPlayDuringRecord) != 0 : (use & seqGrabPreview) != 0;
    // Playing a monitor source into the very output it monitors would feed back.
    if (s.recInfo.uid == s.prevInfo.uid && s.recInfo.recordMonitorsPreview)
      rt.play = false;
    rt.record = run.recording && run.sink && (use & seqGrabRecord) && rt.recCh > 0;
    trackFormat.sampleRate = rt.recRate;
    trackFormat.channels = rt.recCh;
    trackFormat.output = s.outFormat;
    if (trackFormat.output.mFormatID == kAudioFormatLinearPCM &&
        trackFormat.output.mChannelsPerFrame != rt.recCh && rt.recCh) {
      // The written PCM follows the recorded channels.
      const uint32_t c =
          trackFormat.output.mChannelsPerFrame ? trackFormat.output.mChannelsPerFrame : 1;
      trackFormat.output.mBytesPerFrame = trackFormat.output.mBytesPerFrame / c * rt.recCh;
      trackFormat.output.mBytesPerPacket = trackFormat.output.mBytesPerFrame;
      trackFormat.output.mChannelsPerFrame = rt.recCh;
    }
    trackFormat.layout = s.outLayout;
    trackFormat.cookie = s.cookie;
  }
  if (rt.recDev) {
    // The device may have been changed by another user of it: take what it delivers.
    const auto actual = rt.recDev->info().recordFormat;
    if (actual.mChannelsPerFrame)
      rt.devCh = std::min(actual.mChannelsPerFrame, kAudioChannelMaxChannels);
    if (actual.mSampleRate > 0)
      rt.devRate = actual.mSampleRate;
  }
  if (rt.prevDev) {
    const auto actual = rt.prevDev->info().previewFormat;
    if (actual.mChannelsPerFrame)
      rt.outCh = std::min(actual.mChannelsPerFrame, kAudioChannelMaxChannels);
    if (actual.mSampleRate > 0)
      rt.outRate = actual.mSampleRate;
  }
  for (auto& c : rt.map)
    if (c < 0 || uint32_t(c) >= rt.devCh)
      c = -1;
}

// startRun's allocations, all made here so that the path makes none: converters, buffers,
// the meters' state and a recording's queues.
OSErr AudioChannel::allocateRun(Rt& rt)
{
  const bool hq = (playFlags() & channelPlayHighQuality) != 0;
  rt.convCap = uint32_t(std::ceil(kChunkFrames * rt.recRate / rt.devRate)) + 256;
  rt.conv.assign(size_t(rt.convCap) * rt.devCh, 0.f);
  if (rt.devRate != rt.recRate) {
    if (!rt.inSwr.open(rt.devCh, rt.devRate, rt.recRate, hq)) {
      KV_LOG_ERR("-[AudioChannel startRun]", memFullErr);
      return memFullErr;
    }
    rt.inSwr.prime(kChunkFrames, rt.conv.data(), rt.convCap);
  }
  const uint32_t maxRec = rt.convCap;
  rt.rec.assign(size_t(maxRec) * std::max(1u, rt.recCh), 0.f);
  rt.out.assign(size_t(maxRec) * rt.outCh, 0.f);
  if (rt.play && rt.prevDev && rt.outRate != rt.recRate) {
    rt.outConvCap = uint32_t(std::ceil(maxRec * rt.outRate / rt.recRate)) + 256;
    rt.outConv.assign(size_t(rt.outConvCap) * rt.outCh, 0.f);
    if (!rt.outSwr.open(rt.outCh, rt.recRate, rt.outRate, hq)) {
      KV_LOG_ERR("-[AudioChannel startRun]", memFullErr);
      return memFullErr;
    }
    rt.outSwr.prime(kChunkFrames, rt.outConv.data(), rt.outConvCap);
  }

  rt.blockLen = std::max(1u, uint32_t(rt.recRate / 100));
  rt.ring.assign(size_t(rt.recCh) * kPowerBlocks, 0.0);
  rt.acc.assign(rt.recCh, 0.0);
  rt.held.assign(rt.recCh, -FLT_MAX);
  rt.holdLeft.assign(rt.recCh, 0.f);
  rt.peak.assign(rt.recCh, 0.f);
  if (rt.record) {
    rt.samples.init(size_t(kRecordQueueSeconds * rt.recRate) * rt.recCh);
    rt.chunks.init(4096);
  }
  return noErr;
}

// startRun's last step, with the run in place: the output joined (a failure there leaves
// the channel recording), then the input.
OSErr AudioChannel::startRunDevices(Rt& rt)
{
  if (rt.recDev)
    rt.hub = InputHub::forDevice(rt.recDev);
  if (rt.play && rt.prevDev) {
    if (OSStatus err = acquireOutput(rt.prevDev.get(), rt.hub.get(), &rt.outSource))
      KV_LOG_ERR("-[AudioChannel startRun]", err); // the channel still records
    else
      rt.outputStarted = true;
    mUnderrunsAtStart = rt.prevDev->previewUnderruns();
  }
  if (rt.recDev) {
    if (OSStatus err = rt.hub->add(&rt)) {
      KV_LOG_ERR("-[AudioChannel startRun]", err);
      SGRunContext none;
      stopRun(none);
      return OSErr(err);
    }
    rt.inputStarted = true;
  }
  return noErr;
}


OSErr AudioChannel::idle(SGRunContext& run)
{
  KV_ASSERT_MAIN_THREAD();
  if (!mRt)
    return noErr;
  Rt& rt = *mRt;
  if (!rt.record) {
    // A preview whose record device went away and came back (its server restarted)
    // starts again on it; a recording keeps its lost track as it is.
    bool back;
    {
      std::lock_guard lock(mLock);
      back = mState->recInfo.alive && mRecordLosses != mLossesAtRunStart;
    }
    if (back) {
      stopRun(run);
      if (OSErr err = startRun(run))
        KV_LOG_ERR("-[AudioChannel idle]", err); // the preview stays silent; no alert
      return noErr;
    }
  }
  if (rt.record && mTrack >= 0 && run.sink) {
    // A gap after a buffer the full queue had no room for is that overrun, counted already.
    const uint64_t overruns = mShared->overruns.load(std::memory_order_relaxed);
    const bool overran = overruns != mOverrunsSeen;
    mOverrunsSeen = overruns;
    while (rt.chunks.available()) {
      RecordChunk c;
      rt.chunks.read(&c, 1);
      const size_t n = size_t(c.frames) * rt.recCh;
      rt.samples.read(mDrain.data(), n);
      OSStatus err = noErr;
      // What a server handed over late is judged by its capture time: sound captured before
      // a pause may come after it began, sound captured during it after it ended.
      run.forEachRunningPart(
          c.hostNs, c.frames, rt.recRate, [&](uint32_t first, uint32_t count, int64_t t) {
            // Nothing captured after Stop, nor what ended before the start; a first buffer
            // begun before the start is the encoder's to trim.
            const uint32_t frames = framesBefore(t, count, rt.recRate, mCutoffRunNs);
            if (err || frames == 0 || framesBefore(t, count, rt.recRate, 0) == count)
              return;
            // Sound again from a device lost to a stall (a server that froze, then ran): the
            // track takes it again where its stamps place it, the loss counted once.
            const bool found = mTrackLost;
            if (found) {
              run.sink->trackFound(mTrack);
              mTrackLost = false;
            }
            if (mWrittenEndNs > 0 && t > mWrittenEndNs + kStampGapNs && !overran && !found)
              ++mStampGaps;
            err = run.sink->writeAudio(mTrack, mDrain.data() + size_t(first) * rt.recCh, frames, t);
            // The writer places the sound by its capture stamps: the track's sound ends where
            // the latest chunk written ends.
            if (!err)
              mWrittenEndNs =
                  std::max(mWrittenEndNs, t + int64_t(double(frames) * 1e9 / rt.recRate));
          });
      if (err)
        return OSErr(err);
    }
    bool alive;
    std::string name;
    {
      std::lock_guard lock(mLock);
      alive = mState->recInfo.alive;
      if (!alive)
        name = mState->recName.empty() ? mState->recUid : mState->recName;
    }
    if (!alive && !mTrackLost) {
      run.sink->trackLost(mTrack);
      mTrackLost = true;
      ++mTrackLosses;
      if (!mTrackLostReported) {
        mTrackLostReported = true;
        mLostDeviceName = name;
        // Silence from the end of the last sound that reached the writer.
        mLostAtNs = std::max<int64_t>(0, mWrittenEndNs);
      }
    }
  }
  return noErr;
}

OSErr AudioChannel::stopRun(SGRunContext& run)
{
  KV_ASSERT_MAIN_THREAD();
  if (!mRt)
    return noErr;
  bool alive = false;
  {
    std::lock_guard lock(mLock);
    alive = mState->recInfo.alive;
  }
  if (mRt->inputStarted && mRt->record && run.sink && alive) {
    // What the device captured before Stop (or before the pause it stopped in) may still
    // be on its way (a sound server hands audio over late and in blocks): wait for it, as
    // long as the device lives.
    const int64_t stopNs = run.stopNs ? run.stopNs : steadyNowNs();
    mCutoffRunNs = run.runTimeNs(stopNs);
    const int64_t wantNs = run.paused ? std::min(stopNs, run.pauseStartNs) : stopNs;
    const int64_t giveUpNs = stopNs + kStopWaitNs;
    while (mRt->capturedUntilNs.load(std::memory_order_acquire) < wantNs &&
           steadyNowNs() < giveUpNs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(mLock);
      if (!mState->recInfo.alive)
        break;
    }
  }
  // A device thread held inside a stuck effect may still be in the path: its state is kept
  // for the life of the process, as the stuck unit is, instead of freed under it.
  bool pathIdle = true;
  if (mRt->inputStarted)
    pathIdle = mRt->hub->remove(mRt.get());
  if (mRt->outputStarted)
    releaseOutput(mRt->prevDev.get(), mRt->hub.get());
  // The last of a recording track's sound goes to the writer; a track that records
  // nothing has nothing to drain (and its idle may restart it, which stops it again).
  OSErr err = noErr;
  if (run.sink && mRt->record)
    err = idle(run);
  if (pathIdle) {
    mRt.reset();
  } else {
    // Never destroyed, not even at exit: the held thread may come back at any time.
    static auto* kept = new std::vector<std::unique_ptr<Rt, RtDeleter>>;
    kept->push_back(std::move(mRt));
  }
  mTrack = -1;
  mCutoffRunNs = INT64_MAX;
  {
    std::lock_guard lock(mLock);
    mState->running = false;
  }
  for (uint32_t k = 0; k < kAudioChannelMaxChannels; ++k) {
    mShared->averagePower[k].store(-FLT_MAX);
    mShared->peakHold[k].store(-FLT_MAX);
  }
  return err;
}

SGChannelImpl::RunLosses AudioChannel::runLosses() const
{
  RunLosses losses;
  losses.audioGaps = mShared->overrunStretches.load(std::memory_order_relaxed) -
                     mOverrunStretchesAtStart + mStampGaps;
  losses.audioGaps += mTrackLosses;
  if (mRt && mRt->outputStarted && mRt->prevDev) {
    losses.previewUnderruns = mRt->prevDev->previewUnderruns() - mUnderrunsAtStart;
    std::lock_guard lock(mLock);
    losses.previewDevice = mState->prevInfo.uid;
  }
  return losses;
}

bool AudioChannel::previewFeedsBack() const
{
  std::lock_guard lock(mLock);
  const State& s = *mState;
  return !s.recInfo.uid.empty() && s.recInfo.uid == s.prevInfo.uid &&
         s.recInfo.recordMonitorsPreview;
}

bool SGAudioChannelPreviewFeedsBack(SGChannel c)
{
  KV_ASSERT_MAIN_THREAD();
  auto* a = dynamic_cast<AudioChannel*>(c);
  return a && a->previewFeedsBack();
}
