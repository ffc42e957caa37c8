#include "Devices/Alsa/AlsaAudio.h"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "Devices/Alsa/AlsaFormats.h"
#include "Devices/Common/CaptureClock.h"
#include "Devices/Common/DeviceEventThread.h"
#include "Devices/Common/PreviewRingWriter.h"
#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "Base/ThreadCheck.h"

namespace kvdev {

namespace {

constexpr int kWaitMs = 100;  // longest a stream thread sleeps before it looks at stop

struct StreamProbe {
  bool present = false;
  bool busy = false;
  int32_t holder = -1;
  AlsaHwSpace space;
};

std::string pcmName(int card, int device)
{
  return "hw:" + std::to_string(card) + "," + std::to_string(device);
}

// Opens the PCM without waiting and reads its parameter space; a PCM held elsewhere
// reports busy (and, when we can see it, its holder).
StreamProbe probeStream(int card, int device, snd_pcm_stream_t stream)
{
  StreamProbe p;
  p.present = true;
  snd_pcm_t* pcm = nullptr;
  const int rc = snd_pcm_open(&pcm, pcmName(card, device).c_str(), stream, SND_PCM_NONBLOCK);
  if (rc == -EBUSY) {
    p.busy = true;
    p.holder = alsaPcmHolder("/proc", card, device, stream == SND_PCM_STREAM_CAPTURE,
                             int32_t(getpid()));
    return p;
  }
  if (rc < 0) {
    p.present = false;
    return p;
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_malloc(&hw);
  if (hw && snd_pcm_hw_params_any(pcm, hw) >= 0) {
    for (auto& row : alsaSampleFormatTable())
      if (snd_pcm_hw_params_test_format(pcm, hw, row.format) == 0)
        p.space.formats.push_back(row.name);
    unsigned lo = 0, hi = 0;
    int dir = 0;
    snd_pcm_hw_params_get_rate_min(hw, &lo, &dir);
    snd_pcm_hw_params_get_rate_max(hw, &hi, &dir);
    p.space.rateMin = lo;
    p.space.rateMax = hi;
    // A range may have holes: keep only the standard rates it really takes.
    for (uint32_t r : alsaStandardRates())
      if (r >= lo && r <= hi && snd_pcm_hw_params_test_rate(pcm, hw, r, 0) == 0)
        p.space.rates.push_back(r);
    snd_pcm_hw_params_get_channels_min(hw, &lo);
    snd_pcm_hw_params_get_channels_max(hw, &hi);
    p.space.channelsMin = lo;
    p.space.channelsMax = hi;
  }
  snd_pcm_hw_params_free(hw);
  snd_pcm_close(pcm);
  return p;
}

AudioStreamBasicDescription preferredFormat(const std::vector<AudioStreamBasicDescription>& list)
{
  for (auto& f : list)
    if (f.mSampleRate == 48000 && f.mChannelsPerFrame == 2)
      return f;
  for (auto& f : list)
    if (f.mSampleRate == 48000)
      return f;
  return list.empty() ? AudioStreamBasicDescription{} : list.front();
}

// Sets up an interleaved PCM for `format` with periods of about `frames`.
int configure(snd_pcm_t* pcm, const AudioStreamBasicDescription& format, uint32_t frames)
{
  const AlsaSampleFormat* f = alsaSampleFormatFor(format);
  if (!f)
    return -EINVAL;
  snd_pcm_hw_params_t* hw = nullptr;
  if (snd_pcm_hw_params_malloc(&hw) < 0)
    return -ENOMEM;
  int rc = snd_pcm_hw_params_any(pcm, hw);
  unsigned rate = unsigned(format.mSampleRate);
  snd_pcm_uframes_t period = frames;
  snd_pcm_uframes_t buffer = snd_pcm_uframes_t(frames) * 4;
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_format(pcm, hw, f->format);
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_channels(pcm, hw, format.mChannelsPerFrame);
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  if (rc >= 0)
    rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (rc >= 0)
    rc = snd_pcm_hw_params(pcm, hw);
  snd_pcm_hw_params_free(hw);
  return rc;
}

// The card mixer's capture volume element: the record side's hardware gain. The playback
// side has none of ours: a card's playback volume is every program's on the machine, so the
// preview's gain is applied to our own sound.
class MixerGain {
public:
  ~MixerGain()
  {
    if (mMixer)
      snd_mixer_close(mMixer);
  }
  bool open(int card)
  {
    if (snd_mixer_open(&mMixer, 0) < 0)
      return false;
    const std::string name = "hw:" + std::to_string(card);
    if (snd_mixer_attach(mMixer, name.c_str()) < 0 ||
        snd_mixer_selem_register(mMixer, nullptr, nullptr) < 0 || snd_mixer_load(mMixer) < 0)
      return false;
    for (const char* want : {"Capture", "Mic"})
      for (snd_mixer_elem_t* e = snd_mixer_first_elem(mMixer); e; e = snd_mixer_elem_next(e))
        if (snd_mixer_selem_has_capture_volume(e) &&
            std::string(snd_mixer_selem_get_name(e)) == want) {
          mElem = e;
          break;
        }
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mMixer); e && !mElem;
         e = snd_mixer_elem_next(e))
      if (snd_mixer_selem_has_capture_volume(e))
        mElem = e;
    if (mElem)
      snd_mixer_selem_get_capture_volume_range(mElem, &mMin, &mMax);
    return mElem && mMax > mMin;
  }
  OSStatus set(uint32_t channel, float gain)
  {
    const long raw = mMin + long(std::lrint(double(gain) * double(mMax - mMin)));
    const int rc = channel == 0 ? snd_mixer_selem_set_capture_volume_all(mElem, raw)
                                : snd_mixer_selem_set_capture_volume(
                                      mElem, snd_mixer_selem_channel_id_t(channel - 1), raw);
    return rc < 0 ? ioErr : noErr;
  }
  OSStatus get(uint32_t channel, float* gain)
  {
    snd_mixer_handle_events(mMixer);
    long raw = 0;
    const auto ch = snd_mixer_selem_channel_id_t(channel == 0 ? 0 : channel - 1);
    if (snd_mixer_selem_get_capture_volume(mElem, ch, &raw) < 0)
      return paramErr;
    *gain = float(double(raw - mMin) / double(mMax - mMin));
    return noErr;
  }

private:
  snd_mixer_t* mMixer = nullptr;
  snd_mixer_elem_t* mElem = nullptr;
  long mMin = 0, mMax = 0;
};

struct AlsaDeviceDesc {
  int card = -1, device = -1;
  std::string uid, name;
  StreamProbe capture, playback;
};

class AlsaDevice final : public AudioDevice {
public:
  AlsaDevice(std::shared_ptr<DeviceEventThread<AudioDeviceEvent>> events, AlsaDeviceDesc desc)
      : mEvents(std::move(events)), mDesc(std::move(desc)),
        mRecordFormats(alsaFormatList(mDesc.capture.space)),
        mPreviewFormats(alsaFormatList(mDesc.playback.space)),
        mRecordFormat(preferredFormat(mRecordFormats)),
        mPreviewFormat(preferredFormat(mPreviewFormats))
  {
    if (mDesc.capture.present && !mDesc.capture.busy)
      mRecordGain = std::make_unique<MixerGain>();
    if (mRecordGain && !mRecordGain->open(mDesc.card))
      mRecordGain.reset();
  }
  ~AlsaDevice() override
  {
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
    d.hogPid = mDesc.capture.busy ? mDesc.capture.holder : mDesc.playback.holder;
    d.inUse = mDesc.capture.busy || mDesc.playback.busy;
    d.recordHardwareGain = mRecordGain != nullptr;
    d.previewHardwareGain = false;  // the card's playback volume is not ours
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
    std::lock_guard lock(mLock);
    if (mInputThread.joinable())
      return deviceBusy;
    snd_pcm_t* pcm = nullptr;
    if (const OSStatus st = openPcm(SND_PCM_STREAM_CAPTURE, &pcm); st != noErr)
      return st;
    if (configure(pcm, mRecordFormat, framesPerBuffer) < 0 || snd_pcm_start(pcm) < 0) {
      snd_pcm_close(pcm);
      return formatNotSupported;
    }
    mStopInput.store(false);
    mInputThread = std::thread(&AlsaDevice::captureLoop, this, pcm, proc, context,
                               framesPerBuffer, mRecordFormat);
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
    if (mOutputThread.joinable())
      return noErr;
    snd_pcm_t* pcm = nullptr;
    if (const OSStatus st = openPcm(SND_PCM_STREAM_PLAYBACK, &pcm); st != noErr)
      return st;
    const uint32_t period = uint32_t(mPreviewFormat.mSampleRate / 100);  // 10 ms
    if (configure(pcm, mPreviewFormat, period) < 0) {
      snd_pcm_close(pcm);
      return formatNotSupported;
    }
    // The driver's buffer is kept full: beyond it a source keeps 2 to 4 ms in its ring,
    // looked at every 200 ms.
    PreviewRingWriter::Shape shape;
    shape.channels = mPreviewFormat.mChannelsPerFrame;
    shape.capacityFrames = period * 25;
    shape.targetFrames = period / 5;
    shape.hysteresisFrames = period / 5;
    shape.burstFrames = period * 4;
    shape.windowNs = 200'000'000;
    mPreview.start(shape);
    mStopOutput.store(false);
    mOutputThread = std::thread(&AlsaDevice::playbackLoop, this, pcm, period, mPreviewFormat);
    return noErr;
  }

  // Real-time.
  void writeOutput(uint32_t source, const float* interleaved, uint32_t frames) override
  {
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
      if (sameStreamFormat(current, f))
        return noErr;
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
    const int rc =
        snd_pcm_open(pcm, pcmName(mDesc.card, mDesc.device).c_str(), stream, SND_PCM_NONBLOCK);
    if (rc == -EBUSY)
      return deviceBusy;
    return rc < 0 ? deviceGone : noErr;
  }

  // Tells a stream thread to stop and waits for it, outside the lock.
  void stopStream(std::atomic<bool>& stop, std::thread& thread)
  {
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
    if (!mDead.exchange(true)) {
      KV_LOG_ERR("-[AlsaDevice died]", deviceGone);
      mEvents->post(mDesc.uid, AudioDeviceEvent::Died);  // from the stream thread
    }
  }

  // The capture thread: real-time inside the loop.
  void captureLoop(snd_pcm_t* pcm, AudioInputProc proc, void* context, uint32_t frames,
                   AudioStreamBasicDescription format)
  {
    pthread_setname_np(pthread_self(), "kv-alsa-in");
    const AlsaSampleFormat* f = alsaSampleFormatFor(format);
    const uint32_t ch = format.mChannelsPerFrame;
    std::vector<uint8_t> raw(size_t(frames) * f->bytes * ch);
    std::vector<float> buf(size_t(frames) * ch);
    uint32_t have = 0;
    bool gone = false;
    CaptureClock clock;
    clock.start(format.mSampleRate, "-[AlsaDevice capture]");
    while (!mStopInput.load(std::memory_order_acquire)) {
      KV_REALTIME_SCOPE("ALSA capture loop");
      const int w = snd_pcm_wait(pcm, kWaitMs);
      if (w == 0)
        continue;
      const snd_pcm_sframes_t n =
          snd_pcm_readi(pcm, raw.data() + size_t(have) * f->bytes * ch, frames - have);
      if (n == -EAGAIN)
        continue;
      if (n == -EPIPE || n == -ESTRPIPE) {  // overrun or suspend: start again
        snd_pcm_prepare(pcm);
        snd_pcm_start(pcm);
        continue;
      }
      if (n < 0) {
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
      const int64_t deviceNs =
          snd_pcm_delay(pcm, &delay) == 0 && delay >= 0
              ? now - int64_t(double(delay + snd_pcm_sframes_t(frames)) * 1e9 / format.mSampleRate)
              : CaptureClock::kNoTiming;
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
        if (!gone && snd_pcm_recover(pcm, int(n), 1) == 0)
          continue;
        break;
      }
    }
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    if (gone)
      died();
  }

  // set at construction; events leave through the backend's event thread, never from a
  // stream thread or with mLock held
  const std::shared_ptr<DeviceEventThread<AudioDeviceEvent>> mEvents;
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

class AlsaBackend final : public AudioDeviceBackend {
public:
  AlsaBackend(AudioDeviceRegistry& registry, std::vector<AlsaDeviceDesc> descs)
      : mEvents(std::make_shared<DeviceEventThread<AudioDeviceEvent>>(
            [&registry](const std::string& uid, AudioDeviceEvent event) {
              registry.notify(uid, event);
            },
            "kv-alsa-events"))
  {
    for (auto& d : descs)
      mDevices.push_back(std::make_shared<AlsaDevice>(mEvents, std::move(d)));
  }
  ~AlsaBackend() override { mEvents->stop(); }
  std::string name() const override { return "alsa"; }
  std::vector<AudioDeviceInfo> devices() const override
  {
    std::vector<AudioDeviceInfo> list;
    for (auto& d : mDevices)
      list.push_back(d->info());
    return list;
  }
  std::shared_ptr<AudioDevice> open(const std::string& uid) override
  {
    for (auto& d : mDevices)
      if (d->info().uid == uid)
        return d;
    return nullptr;
  }

private:
  std::shared_ptr<DeviceEventThread<AudioDeviceEvent>> mEvents;
  std::vector<std::shared_ptr<AlsaDevice>> mDevices;
};

std::vector<AlsaDeviceDesc> enumerate(const std::set<int>& skipCards)
{
  std::vector<AlsaDeviceDesc> out;
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    if (skipCards.count(card))
      continue;
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ("hw:" + std::to_string(card)).c_str(), SND_CTL_NONBLOCK) < 0)
      continue;
    std::string cardName = "Card " + std::to_string(card);
    snd_ctl_card_info_t* cinfo = nullptr;
    snd_ctl_card_info_malloc(&cinfo);
    if (cinfo && snd_ctl_card_info(ctl, cinfo) == 0)
      cardName = snd_ctl_card_info_get_name(cinfo);
    snd_ctl_card_info_free(cinfo);
    snd_pcm_info_t* pinfo = nullptr;
    snd_pcm_info_malloc(&pinfo);
    int device = -1;
    while (pinfo && snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
      AlsaDeviceDesc d;
      d.card = card;
      d.device = device;
      d.uid = "alsa:" + pcmName(card, device);
      d.name = cardName;
      for (auto stream : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
        snd_pcm_info_set_device(pinfo, unsigned(device));
        snd_pcm_info_set_subdevice(pinfo, 0);
        snd_pcm_info_set_stream(pinfo, stream);
        if (snd_ctl_pcm_info(ctl, pinfo) < 0)
          continue;
        if (const char* pcm = snd_pcm_info_get_name(pinfo); pcm && *pcm)
          d.name = cardName + ": " + pcm;
        (stream == SND_PCM_STREAM_CAPTURE ? d.capture : d.playback) =
            probeStream(card, device, stream);
      }
      if (d.capture.present || d.playback.present)
        out.push_back(std::move(d));
    }
    snd_pcm_info_free(pinfo);
    snd_ctl_close(ctl);
  }
  return out;
}

} // namespace

std::unique_ptr<AudioDeviceBackend> makeAlsaAudioBackend(AudioDeviceRegistry& registry,
                                                         const std::set<int>& skipCards)
{
  auto descs = enumerate(skipCards);
  if (descs.empty()) {
    KV_LOG_INFO("-[AlsaAudioBackend enumerate]",
                skipCards.empty() ? "no ALSA sound card"
                                  : "no ALSA sound card besides those the sound server lists");
    return nullptr;
  }
  return std::make_unique<AlsaBackend>(registry, std::move(descs));
}

} // namespace kvdev
