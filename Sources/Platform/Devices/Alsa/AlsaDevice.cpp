// One ALSA device: its formats and gains, capture and preview each on a thread of its own.
#include "Devices/Alsa/AlsaInternal.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "Devices/Common/CaptureClock.h"
#include "Devices/Common/PreviewRingWriter.h"
#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "Base/ThreadCheck.h"

namespace kvdev::alsa {

namespace {

constexpr int kWaitMs = 100; // longest a stream thread sleeps before it looks at stop

// A start call opens and configures the PCM under mLock, then hands it to a new thread, which owns
// it from then on and closes it. The loops never take mLock: they work on copies of the format and
// hear of a stop through an atomic flag. Callers may therefore hold the lock during a slow open
// without stalling a running stream.
class AlsaDevice final : public AudioDevice {
public:
  AlsaDevice(std::shared_ptr<DeviceEventThread<AudioDeviceEvent>> events, AlsaDeviceDesc desc)
      : mEvents(std::move(events)), mDesc(std::move(desc)),
        mRecordFormats(alsaFormatList(mDesc.capture.space)),
        mPreviewFormats(alsaFormatList(mDesc.playback.space)),
        mRecordFormat(preferredFormat(mRecordFormats)),
        mPreviewFormat(preferredFormat(mPreviewFormats))
  {
    // A capture stream that was busy at the probe gets no hardware gain for the life of this
    // object, because nothing opens the mixer later. When open fails the pointer is reset, so a
    // non-null mRecordGain means an element with a usable range.
    if (mDesc.capture.present && !mDesc.capture.busy)
      mRecordGain = std::make_unique<MixerGain>();
    if (mRecordGain && !mRecordGain->open(mDesc.card))
      mRecordGain.reset();
  }
  ~AlsaDevice() override
  {
    // Both threads use members of this object, so they have to be joined before any member goes.
    // Destroying a std::thread that is still joinable would also end the program.
    stopInput();
    stopOutput();
  }

  AudioDeviceInfo info() const override
  {
    std::lock_guard lock(mLock);
    AudioDeviceInfo d;
    d.uid = mDesc.uid;
    d.name = mDesc.name;
    d.backend = "alsa";
    d.canRecord = mDesc.capture.present;
    d.canPreview = mDesc.playback.present;
    d.alive = !mDead.load();
    // Capture's holder wins when both directions are busy. With capture free and playback held by
    // pid 812, the result is 812. Both values date from the probe, since mDesc is const.
    d.hogPid = mDesc.capture.busy ? mDesc.capture.holder : mDesc.playback.holder;
    d.inUse = mDesc.capture.busy || mDesc.playback.busy;
    d.recordHardwareGain = mRecordGain != nullptr;
    d.previewHardwareGain = false; // the card's playback volume is not ours
    if (d.canRecord) {
      d.inputs = {{pcmName(mDesc.card, mDesc.device), 1}};
      d.selectedInput = 1;
      d.recordFormats = mRecordFormats;
      d.recordFormat = mRecordFormat;
      d.recordChannelLabels = labels(mRecordFormat.mChannelsPerFrame);
    }
    if (d.canPreview) {
      d.outputs = {{pcmName(mDesc.card, mDesc.device), 1}};
      d.selectedOutput = 1;
      d.previewFormats = mPreviewFormats;
      d.previewFormat = mPreviewFormat;
      d.previewChannelLabels = labels(mPreviewFormat.mChannelsPerFrame);
    }
    return d;
  }

  OSStatus selectInput(uint32_t portId) override
  {
    // Each direction has a single port, numbered 1 to match the lists info() gives, so selecting
    // it changes nothing.
    return mDesc.capture.present ? (portId == 1 ? noErr : paramErr) : noDeviceForChannel;
  }
  OSStatus selectOutput(uint32_t portId) override
  {
    return mDesc.playback.present ? (portId == 1 ? noErr : paramErr) : noDeviceForChannel;
  }
  OSStatus setRecordFormat(const AudioStreamBasicDescription& f) override
  {
    KV_FAULT("AlsaDevice::setRecordFormat");
    return setFormat(true, f);
  }
  OSStatus setPreviewFormat(const AudioStreamBasicDescription& f) override
  {
    KV_FAULT("AlsaDevice::setPreviewFormat");
    return setFormat(false, f);
  }

  OSStatus startInput(AudioInputProc proc, void* context, uint32_t framesPerBuffer) override
  {
    KV_FAULT("AlsaDevice::startInput");
    if (!proc || framesPerBuffer == 0 || framesPerBuffer > 65536)
      return paramErr;
    if (!mDesc.capture.present)
      return noDeviceForChannel;
    if (mDead.load())
      return deviceGone;
    // The lock is held from the joinable test until the thread is stored, so two simultaneous
    // starts cannot both open the PCM.
    std::lock_guard lock(mLock);
    if (mInputThread.joinable())
      return deviceBusy;
    snd_pcm_t* pcm = nullptr;
    if (const OSStatus st = openPcm(SND_PCM_STREAM_CAPTURE, &pcm); st != noErr)
      return st;
    // Capture has to be running already, because the loop waits for frames before its first read.
    // No thread owns the PCM yet, so a failure closes it here.
    if (configure(pcm, mRecordFormat, framesPerBuffer) < 0 || snd_pcm_start(pcm) < 0) {
      snd_pcm_close(pcm);
      return formatNotSupported;
    }
    // The previous stop left the flag true, and a new thread would leave its loop at once if it
    // were not cleared first.
    mStopInput.store(false);
    // The format is passed by value, so the loop needs no lock to read it. A loop that ends by
    // itself leaves the thread joinable, and stopInput must then be called before another start.
    mInputThread = std::thread(&AlsaDevice::captureLoop, this, pcm, proc, context, framesPerBuffer,
                               mRecordFormat);
    return noErr;
  }

  void stopInput() override { stopStream(mStopInput, mInputThread); }

  OSStatus startOutput() override
  {
    KV_FAULT("AlsaDevice::startOutput");
    if (!mDesc.playback.present)
      return noDeviceForChannel;
    if (mDead.load())
      return deviceGone;
    std::lock_guard lock(mLock);
    // Unlike startInput, a repeated start succeeds, since it brings no callback or buffer size
    // that could differ from the running one.
    if (mOutputThread.joinable())
      return noErr;
    snd_pcm_t* pcm = nullptr;
    if (const OSStatus st = openPcm(SND_PCM_STREAM_PLAYBACK, &pcm); st != noErr)
      return st;
    // The division is truncated: 48000 gives 480 frames, 11025 gives 110.
    const uint32_t period = uint32_t(mPreviewFormat.mSampleRate / 100); // 10 ms
    // No explicit start is needed as for capture: ALSA starts a playback stream itself once enough
    // frames have been written.
    if (configure(pcm, mPreviewFormat, period) < 0) {
      snd_pcm_close(pcm);
      return formatNotSupported;
    }
    // The driver's buffer is kept full: beyond it a source keeps 2 to 4 ms in its ring,
    // looked at every 200 ms.
    PreviewRingWriter::Shape shape;
    // At 48 kHz the period is 480 frames, which makes the capacity 12000 frames (250 ms), target
    // and hysteresis 96 each (2 ms) and the burst 1920 (40 ms).
    shape.channels = mPreviewFormat.mChannelsPerFrame;
    shape.capacityFrames = period * 25;
    shape.targetFrames = period / 5;
    shape.hysteresisFrames = period / 5;
    shape.burstFrames = period * 4;
    shape.windowNs = 200'000'000;
    // The ring is set up before the thread exists, because the loop may call mix as soon as it
    // runs.
    mPreview.start(shape);
    mStopOutput.store(false);
    mOutputThread = std::thread(&AlsaDevice::playbackLoop, this, pcm, period, mPreviewFormat);
    return noErr;
  }

  // Real-time.
  void writeOutput(uint32_t source, const float* interleaved, uint32_t frames) override
  {
    // mLock is not taken here: startOutput holds it while it opens the device, which would stall a
    // real-time caller.
    mPreview.write(source, interleaved, frames);
  }

  void stopOutput() override
  {
    mPreview.stop();
    stopStream(mStopOutput, mOutputThread);
  }

  OSStatus setHardwareGain(AudioSide side, uint32_t channel, float gain) override
  {
    KV_FAULT("AlsaDevice::setHardwareGain");
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. Channel 0 means all channels.
    if (!(gain >= 0.0f && gain <= 1.0f) || channel > 32)
      return paramErr;
    std::lock_guard lock(mLock);
    MixerGain* m = side == AudioSide::Record ? mRecordGain.get() : nullptr;
    if (!m)
      return noDeviceForChannel;
    const OSStatus st = m->set(channel, gain);
    if (st == noErr)
      mEvents->post(mDesc.uid, AudioDeviceEvent::RecordGain);
    return st;
  }

  OSStatus hardwareGain(AudioSide side, uint32_t channel, float* gain) const override
  {
    if (!gain || channel > 32)
      return paramErr;
    // Reading needs the lock as well, because MixerGain::get handles pending events on the mixer
    // handle that set also uses.
    std::lock_guard lock(mLock);
    MixerGain* m = side == AudioSide::Record ? mRecordGain.get() : nullptr;
    return m ? m->get(channel, gain) : noDeviceForChannel;
  }

  // A hw PCM has no route of its own from input to output.
  // No hardware play-through: the defaults of AudioDevice answer for it.

private:
  static std::vector<AudioChannelLabel> labels(uint32_t channels)
  {
    if (channels == 1)
      return {kAudioChannelLabelMono};
    if (channels == 2)
      return {kAudioChannelLabelLeft, kAudioChannelLabelRight};
    std::vector<AudioChannelLabel> l;
    // Three or more channels have no assumed speaker layout; four channels get Discrete0 to
    // Discrete0 + 3.
    for (uint32_t k = 0; k < channels; ++k)
      l.push_back(kAudioChannelLabelDiscrete0 + k);
    return l;
  }

  OSStatus setFormat(bool record, const AudioStreamBasicDescription& f)
  {
    {
      std::lock_guard lock(mLock);
      const auto& list = record ? mRecordFormats : mPreviewFormats;
      if (!(record ? mDesc.capture.present : mDesc.playback.present))
        return noDeviceForChannel;
      if (!hasStreamFormat(list, f))
        return formatNotSupported;
      auto& current = record ? mRecordFormat : mPreviewFormat;
      // This comes before the running test, so choosing the current format again succeeds during a
      // stream and posts no event.
      if (sameStreamFormat(current, f))
        return noErr;
      // The running loop has its own copy of the format and buffers sized for it, so a change has
      // to wait until the stream is stopped.
      if ((record ? mInputThread : mOutputThread).joinable())
        return cantChangeWhilePreviewing;
      current = f;
    }
    mEvents->post(mDesc.uid,
                  record ? AudioDeviceEvent::RecordFormat : AudioDeviceEvent::PreviewFormat);
    return noErr;
  }

  // The hw PCM of this device for one direction, opened without waiting.
  OSStatus openPcm(snd_pcm_stream_t stream, snd_pcm_t** pcm) const
  {
    // The non-blocking mode also applies to later reads and writes, which is why the loops wait
    // first and handle -EAGAIN. Every failure but EBUSY is reported as a vanished device.
    const int rc =
        snd_pcm_open(pcm, pcmName(mDesc.card, mDesc.device).c_str(), stream, SND_PCM_NONBLOCK);
    if (rc == -EBUSY)
      return deviceBusy;
    return rc < 0 ? deviceGone : noErr;
  }

  // Tells a stream thread to stop and waits for it, outside the lock.
  void stopStream(std::atomic<bool>& stop, std::thread& thread)
  {
    // The handle is moved out under the lock, so of two simultaneous stops just one joins. Joining
    // with mLock held could deadlock: the capture callback may call info(), which waits for that
    // lock. A stream thread must not call this for itself, since it cannot join itself.
    std::thread t;
    {
      std::lock_guard lock(mLock);
      stop.store(true);
      t = std::move(thread);
    }
    if (t.joinable())
      t.join();
  }

  void died()
  {
    // Both loops may find the device gone; the exchange lets the first one post and the second do
    // nothing. The flag is never cleared, so later starts return deviceGone.
    if (!mDead.exchange(true)) {
      KV_LOG_ERR("-[AlsaDevice died]", deviceGone);
      mEvents->post(mDesc.uid, AudioDeviceEvent::Died); // from the stream thread
    }
  }

  // The capture thread: real-time inside the loop.
  void captureLoop(snd_pcm_t* pcm, AudioInputProc proc, void* context, uint32_t frames,
                   AudioStreamBasicDescription format)
  {
    pthread_setname_np(pthread_self(), "kv-alsa-in");
    const AlsaSampleFormat* f = alsaSampleFormatFor(format);
    const uint32_t ch = format.mChannelsPerFrame;
    // Both buffers get their full size before the loop, which then has no need to allocate.
    std::vector<uint8_t> raw(size_t(frames) * f->bytes * ch);
    std::vector<float> buf(size_t(frames) * ch);
    uint32_t have = 0;
    bool gone = false;
    CaptureClock clock;
    clock.start(format.mSampleRate, "-[AlsaDevice capture]");
    while (!mStopInput.load(std::memory_order_acquire)) {
      KV_REALTIME_SCOPE("ALSA capture loop");
      // A timeout goes back to the stop test. A negative result is not handled here: the read that
      // follows returns the error itself.
      const int w = snd_pcm_wait(pcm, kWaitMs);
      if (w == 0)
        continue;
      // A read may bring fewer frames than asked, so they collect in raw until a full buffer is
      // there. With 512 wanted and 300 read, the next read asks for 212 and, for S16 stereo,
      // writes at byte 1200.
      const snd_pcm_sframes_t n =
          snd_pcm_readi(pcm, raw.data() + size_t(have) * f->bytes * ch, frames - have);
      if (n == -EAGAIN)
        continue;
      if (n == -EPIPE || n == -ESTRPIPE) { // overrun or suspend: start again
        // Prepare alone leaves capture stopped, and the following waits would just time out.
        snd_pcm_prepare(pcm);
        snd_pcm_start(pcm);
        continue;
      }
      if (n < 0) {
        // These two codes mean the device is lost. Other errors get a recovery attempt, and if
        // that fails the loop ends without marking the device dead.
        gone = n == -ENODEV || n == -EBADFD;
        if (!gone && snd_pcm_recover(pcm, int(n), 1) == 0)
          continue;
        break;
      }
      have += uint32_t(n);
      if (have < frames)
        continue;
      alsaSamplesToFloat(*f, raw.data(), buf.data(), buf.size());
      // The driver's delay counts what it captured after the frames just read.
      const int64_t now = steadyNowNs();
      snd_pcm_sframes_t delay = 0;
      // This is the capture time of the buffer's first frame. With 480 frames read and a delay of
      // 48 at 48 kHz, 528 frames have passed since, so it is now minus 11 ms. The clock and the
      // delay are read after the conversion, so its duration does not shift the result.
      const int64_t deviceNs =
          snd_pcm_delay(pcm, &delay) == 0 && delay >= 0
              ? now - int64_t(double(delay + snd_pcm_sframes_t(frames)) * 1e9 / format.mSampleRate)
              : CaptureClock::kNoTiming;
      // The callback runs on this thread, and buf is overwritten by the next round, so the samples
      // are valid just for the call.
      proc(context, buf.data(), frames, clock.stamp(frames, deviceNs, now));
      have = 0;
    }
    snd_pcm_close(pcm);
    clock.report();
    if (gone)
      died();
  }

  // The preview thread: plays what writeOutput queued, silence when there is none.
  void playbackLoop(snd_pcm_t* pcm, uint32_t frames, AudioStreamBasicDescription format)
  {
    pthread_setname_np(pthread_self(), "kv-alsa-out");
    const AlsaSampleFormat* f = alsaSampleFormatFor(format);
    const uint32_t ch = format.mChannelsPerFrame;
    std::vector<float> buf(size_t(frames) * ch);
    std::vector<uint8_t> raw(size_t(frames) * f->bytes * ch);
    bool gone = false;
    while (!mStopOutput.load(std::memory_order_acquire)) {
      KV_REALTIME_SCOPE("ALSA playback loop");
      const int w = snd_pcm_wait(pcm, kWaitMs);
      if (w == 0)
        continue;
      mPreview.mix(buf.data(), frames, 0);
      alsaFloatToSamples(*f, buf.data(), raw.data(), buf.size());
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm, raw.data(), frames);
      if (n == -EAGAIN)
        continue;
      if (n < 0) {
        gone = n == -ENODEV || n == -EBADFD;
        // After an underrun, recover leaves the stream prepared and the next writes start it
        // again.
        if (!gone && snd_pcm_recover(pcm, int(n), 1) == 0)
          continue;
        break;
      }
    }
    // Drop discards what is still queued, so a stop does not wait for the driver's buffer to play
    // out.
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    if (gone)
      died();
  }

  // set at construction; events leave through the backend's event thread, never from a
  // stream thread or with mLock held
  const std::shared_ptr<DeviceEventThread<AudioDeviceEvent>> mEvents;
  // Members are initialized in declaration order: mDesc must stay above the format lists, and
  // those above the current formats, because each is built from the one before.
  const AlsaDeviceDesc mDesc;
  const std::vector<AudioStreamBasicDescription> mRecordFormats, mPreviewFormats;

  // callers' threads, under mLock
  mutable std::mutex mLock;
  AudioStreamBasicDescription mRecordFormat, mPreviewFormat;
  std::unique_ptr<MixerGain> mRecordGain;
  std::thread mInputThread, mOutputThread;

  // crosses threads
  std::atomic<bool> mStopInput{false}, mStopOutput{false};
  std::atomic<bool> mDead{false};
  PreviewRingWriter mPreview;
};

} // namespace

std::shared_ptr<AudioDevice> makeAlsaDevice(
    std::shared_ptr<DeviceEventThread<AudioDeviceEvent>> events, AlsaDeviceDesc desc)
{
  return std::make_shared<AlsaDevice>(std::move(events), std::move(desc));
}

} // namespace kvdev::alsa
