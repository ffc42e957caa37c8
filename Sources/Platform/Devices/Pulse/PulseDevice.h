#pragma once
// One Pulse device: the AudioDevice of a group of sinks and sources (PulseAudio.h says which).
// It runs the streams; everything about the server's state it asks of PulseCore.
//
// Threads: every method but writeOutput on the callers' non-real-time threads; streams are
// made and ended holding the main-loop lock, so after stopInput/stopOutput no callback of
// theirs runs. writeOutput is real-time (PreviewRingWriter).
#include <memory>

#include "Devices/AudioDevice.h"
#include "Devices/Common/PreviewRingWriter.h"
#include "Devices/Pulse/PulseStreams.h"

namespace kvdev {

class PulseCore;

class PulseDevice final : public AudioDevice {
public:
  PulseDevice(std::shared_ptr<PulseCore> core, std::string uid);
  ~PulseDevice() override;

  AudioDeviceInfo info() const override;

  OSStatus selectInput(uint32_t portId) override;
  OSStatus selectOutput(uint32_t portId) override;
  OSStatus setRecordFormat(const AudioStreamBasicDescription& f) override;
  OSStatus setPreviewFormat(const AudioStreamBasicDescription& f) override;

  OSStatus startInput(AudioInputProc proc, void* context, uint32_t framesPerBuffer) override;
  void stopInput() override;
  OSStatus startOutput() override;
  void writeOutput(uint32_t source, const float* interleaved, uint32_t frames) override;
  void stopOutput() override;

  OSStatus setHardwareGain(AudioSide side, uint32_t channel, float gain) override;
  OSStatus hardwareGain(AudioSide side, uint32_t channel, float* gain) const override;
  OSStatus setPlaythrough(bool on) override;
  bool playthrough() const override;
  uint64_t previewUnderruns() const override { return mUnderruns.load(std::memory_order_relaxed); }
  // Frames the preview skipped to keep its latency target since startOutput (tests).
  uint64_t previewSkippedFrames() const { return mPreview.skippedFrames(); }
  // Bytes given to the server's preview stream since startOutput (tests).
  uint64_t previewWrittenBytes() const { return mPreviewWritten.load(std::memory_order_relaxed); }

private:
  static void streamState(pa_stream* s, void* self);
  // Under the main-loop lock: the capture (running or parked) is closed; the parked
  // capture's timer is let go.
  void closeCapture();
  void cancelParkTimer();
  // An abandoned capture whose proc has returned since is closed; false while it has not.
  bool settleAbandoned();
  static void parkEnded(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                        void* self);

  // set at construction
  const std::shared_ptr<PulseCore> mCore;
  const std::string mUid;

  // under the main-loop lock. A stopped capture stays open, parked, for kPulseParkUs, so
  // that the next start (preview to Record and back) takes it over with its clock locked
  // and its sound flowing: a fresh stream on a monitor gets its first sound only when the
  // sink renders again, up to 2 s later.
  std::unique_ptr<PulseCapture> mCapture;
  pa_time_event* mParkTimer = nullptr;
  std::unique_ptr<PulsePlayback> mPlayback;

  // the main loop while a capture runs; start() and report() under the main-loop lock
  CaptureClock mClock;

  // crosses threads
  PreviewRingWriter mPreview;
  std::atomic<bool> mInputRunning{false};
  // The capture's proc may be called / is being called (PulseCapture::gate, inProc).
  std::atomic<bool> mProcGate{false};
  std::atomic<bool> mInProc{false};
  // main thread: stopInput gave up waiting for a proc that did not return; the capture is
  // closed once it has.
  bool mAbandoned = false;
  std::atomic<uint64_t> mUnderruns{0};
  std::atomic<uint64_t> mPreviewWritten{0};
};

} // namespace kvdev
