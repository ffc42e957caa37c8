#pragma once
// What every sound track encoder shares: the clock-drift correction against the run clock,
// the conversion to the codec's sample format and the framing into the codec's frame size.
// Internal to the encoders (AudioEncoder.cpp, AmrEncoder.cpp).
//
// Threads: as AudioEncoder; everything after open on the movie writer's thread.
#include <algorithm>
#include <cmath>
#include <vector>

#include "AudioEncoder.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace kvcodec {

inline OSStatus avStatus(int err) { return err == AVERROR(ENOMEM) ? memFullErr : codecErr; }

class EncoderBase : public AudioEncoder {
public:
  ~EncoderBase() override
  {
    swr_free(&mSwr);
    if (mFifo)
      av_audio_fifo_free(mFifo);
    av_frame_free(&mFrame);
  }

  AVRational timeBase() const override { return AVRational{1, mOutRate}; }
  int64_t endNs() const override { return int64_t(double(mProduced) * 1e9 / double(mOutRate)); }
  void setDriftCorrection(bool on) override { mDrift = on; }

  OSStatus push(const float* in, uint32_t frames, int64_t timeNs, const PacketSink& sink) override
  {
    if (!mStarted) {
      // Samples captured before the run began are dropped; a late first buffer is placed
      // at its own time, after silence, so that it stays in sync with the picture.
      if (timeNs < 0) {
        const auto skip = uint64_t(std::llround(double(-timeNs) * mInRate / 1e9));
        if (skip >= frames)
          return 0;
        in += skip * mInChannels;
        frames -= uint32_t(skip);
        timeNs = 0;
      }
      mStarted = true;
      if (OSStatus err = writeSilence(std::llround(double(timeNs) * mOutRate / 1e9), sink))
        return err;
    }
    if (mDrift) {
      if (OSStatus err = compensate(frames, timeNs, sink))
        return err;
      // Stamped well before the track's end: what the track already holds (a device that
      // handed over more than its stamps account for) is not written twice.
      const uint32_t overlap = mOverlapFrames < frames ? mOverlapFrames : frames;
      in += size_t(overlap) * size_t(mInChannels);
      frames -= overlap;
      if (frames == 0)
        return 0;
    }
    const uint8_t* inData[1] = {reinterpret_cast<const uint8_t*>(in)};
    return convert(inData, int(frames), sink);
  }

  OSStatus padTo(int64_t endNs, const PacketSink& sink) override
  {
    mStarted = true;
    // What the resampler still holds was captured before the device went: it goes in its
    // place, and the silence after it (not the other way round at the end).
    if (OSStatus err = convert(nullptr, 0, sink))
      return err;
    const double target = double(endNs) * mOutRate / 1e9;
    const double have = double(mProduced);
    if (target > have)
      return writeSilence(std::llround(target - have), sink);
    return 0;
  }

  OSStatus flush(const PacketSink& sink) override
  {
    if (OSStatus err = convert(nullptr, 0, sink))
      return err;
    const int left = av_audio_fifo_size(mFifo);
    if (left > 0) {
      int n = left;
      if (!mSmallLastFrame) {
        n = mFrameSize;
        if (OSStatus err = fifoSilence(n - left))
          return err;
      }
      if (OSStatus err = encodeFromFifo(n, sink))
        return err;
    }
    return encode(nullptr, sink);
  }

protected:
  // Subclasses set these, then call setUp().
  double mInRate = 48000;
  int mInChannels = 2;
  int mOutRate = 48000;
  int mOutChannels = 2;
  AVSampleFormat mOutFormat = AV_SAMPLE_FMT_S16;
  int mFrameSize = 1024;
  bool mSmallLastFrame = true;
  int64_t mOutPts = 0;

  OSStatus setUp()
  {
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, mInChannels);
    av_channel_layout_default(&outLayout, mOutChannels);
    int err = swr_alloc_set_opts2(&mSwr, &outLayout, mOutFormat, mOutRate, &inLayout,
                                  AV_SAMPLE_FMT_FLT, int(std::lround(mInRate)), 0, nullptr);
    if (err >= 0) {
      // Always through the resampler, so that drift compensation is available.
      av_opt_set_int(mSwr, "flags", SWR_FLAG_RESAMPLE, 0);
      if (mOutChannels != mInChannels) {
        // Downmix: every channel with the same weight.
        std::vector<double> matrix(size_t(mInChannels) * size_t(mOutChannels), 1.0 / mInChannels);
        err = swr_set_matrix(mSwr, matrix.data(), mInChannels);
      }
      if (err >= 0)
        err = swr_init(mSwr);
    }
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (err < 0)
      return avStatus(err);
    mFifo = av_audio_fifo_alloc(mOutFormat, mOutChannels, mFrameSize * 4);
    mFrame = av_frame_alloc();
    if (!mFifo || !mFrame)
      return memFullErr;
    return 0;
  }

  // One frame of the output format, or null to drain the codec.
  virtual OSStatus encode(AVFrame* frame, const PacketSink& sink) = 0;
  virtual void fillFrameLayout(AVFrame* frame)
  {
    av_channel_layout_default(&frame->ch_layout, mOutChannels);
  }

private:
  SwrContext* mSwr = nullptr;
  AVAudioFifo* mFifo = nullptr;
  AVFrame* mFrame = nullptr;
  std::vector<uint8_t*> mPlanes;
  std::vector<uint8_t> mConvBuffer;
  bool mStarted = false;
  bool mDrift = true;
  // The samples are written as the device delivered them: stamps that scheduling moved by
  // some ms bend nothing, nor does a constant offset of the stamps (a latency misjudged at
  // the start). A stamp more than kGapSeconds past the track's end follows a stretch the
  // device gave nothing for (silence of that length); one as far before it overlaps what
  // was written. Beyond that only a device clock that really runs off the run clock is
  // followed: once the distance has left where it began by more than the stamps' wander,
  // the pitch follows its slope (a least-squares fit over the last kSlopeSeconds, the
  // correction already applied taken out), at most kMaxCorrection, and never moving by more
  // than kMaxCorrectionStep a second.
  static constexpr double kGapSeconds = 0.02;
  static constexpr double kMaxCorrection = 200e-6;    // a real clock is off by less
  static constexpr double kMaxCorrectionStep = 50e-6; // per second: no audible glide
  static constexpr double kDeadBandSeconds = 0.005;   // the stamps' wander under load
  static constexpr double kAverageSeconds = 20;       // the distance's average
  static constexpr int kSlopeSeconds = 64;            // the slope's window
  static constexpr int kMinSlopeSeconds = 20;         // a slope needs this much history
  static constexpr int kCompensationSeconds = 10;     // swr's distance: the ratio's resolution
  int64_t mProduced = 0;                              // output frames produced (silence included)
  uint32_t mOverlapFrames = 0; // input frames of this buffer the track already holds
  bool mOverlapping = false;   // the last buffer was left out whole: the overlap goes on
  double mSecondSum = 0;       // the distance (s) times output frames, over the current second
  double mSecondFrames = 0;
  double mCorrected = 0; // seconds the applied correction has added to the track
  double mClock = 0;     // seconds of sound since the distance's history began
  // The distance as the device's clock alone would have made it (the correction taken out)
  // once a second, since the last gap or overlap; its first value is the stamps' offset.
  double mSlopeTime[kSlopeSeconds] = {};
  double mSlopeDistance[kSlopeSeconds] = {};
  int mSlopeCount = 0;    // values held (at most kSlopeSeconds; the oldest overwritten)
  double mOffset = 0;     // the first of them
  double mDistance = 0;   // that distance averaged over kAverageSeconds
  bool mDrifting = false; // the distance has left its offset: the clock runs off
  double mTarget = 0;     // the correction the slope asks for
  double mCorrection = 0; // the pitch correction applied: output frames per frame

  // The least-squares slope of the distance's history (seconds per second).
  double distanceSlope() const
  {
    const int n = std::min(mSlopeCount, kSlopeSeconds);
    double st = 0, sd = 0;
    for (int i = 0; i < n; ++i) {
      st += mSlopeTime[i];
      sd += mSlopeDistance[i];
    }
    const double mt = st / n, md = sd / n;
    double stt = 0, std_ = 0;
    for (int i = 0; i < n; ++i) {
      stt += (mSlopeTime[i] - mt) * (mSlopeTime[i] - mt);
      std_ += (mSlopeTime[i] - mt) * (mSlopeDistance[i] - md);
    }
    return stt > 0 ? std_ / stt : 0.0;
  }

  // Places this buffer: a hole before it, or its part the track already holds, and the
  // slow correction of a clock that drifts (see above).
  OSStatus compensate(uint32_t frames, int64_t timeNs, const PacketSink& sink)
  {
    const double want = double(timeNs) * mOutRate / 1e9;
    const double have = double(mProduced) + double(swr_get_delay(mSwr, mOutRate));
    double delta = want - have;
    mOverlapFrames = 0;
    double moved = 0; // output frames the track's end moved by at once
    if (delta > kGapSeconds * mOutRate) {
      const int64_t hole = std::llround(delta);
      if (OSStatus err = writeSilence(hole, sink))
        return err;
      moved = double(hole);
    } else if (delta < -kGapSeconds * mOutRate || (mOverlapping && delta <= -1)) {
      // All of what overlaps is left out, over as many buffers as it takes.
      const double over = std::min(-delta * mInRate / mOutRate, double(frames));
      mOverlapFrames = uint32_t(over);
      moved = -double(mOverlapFrames) * mOutRate / mInRate;
      frames -= mOverlapFrames;
      mOverlapping = frames == 0;
    } else {
      mOverlapping = false;
    }
    delta -= moved;
    if (moved != 0) {
      // The stamps jumped: the history before it says nothing about the clock. What the
      // slope asked for is held until a new history shows it again.
      mSlopeCount = 0;
      mSecondSum = mSecondFrames = 0;
    }
    const double nominal = double(frames) * mOutRate / mInRate;
    mSecondSum += (delta / mOutRate + mCorrected) * nominal;
    mSecondFrames += nominal;
    mClock += nominal / mOutRate;
    if (mSecondFrames >= mOutRate) {
      const double second = mSecondSum / mSecondFrames;
      const double seconds = mSecondFrames / mOutRate;
      mSecondSum = mSecondFrames = 0;
      if (mSlopeCount == 0)
        mOffset = mDistance = second;
      else
        mDistance += (second - mDistance) * std::min(1.0, seconds / kAverageSeconds);
      mSlopeTime[mSlopeCount % kSlopeSeconds] = mClock;
      mSlopeDistance[mSlopeCount % kSlopeSeconds] = second;
      ++mSlopeCount;
      // An offset, however large below the gap, is kept as it is; only a distance that
      // keeps moving away from it is a clock running off.
      if (std::fabs(mDistance - mOffset) > kDeadBandSeconds)
        mDrifting = true;
      if (mDrifting && mSlopeCount >= kMinSlopeSeconds)
        mTarget = std::clamp(distanceSlope(), -kMaxCorrection, kMaxCorrection);
      const double step = kMaxCorrectionStep * seconds;
      mCorrection += std::clamp(mTarget - mCorrection, -step, step);
    }
    const int distance = kCompensationSeconds * mOutRate;
    const int d = int(std::lround(mCorrection * distance));
    swr_set_compensation(mSwr, d, d ? distance : 0);
    mCorrected += double(d) / distance * nominal / mOutRate;
    return 0;
  }

  OSStatus convert(const uint8_t** in, int frames, const PacketSink& sink)
  {
    const int room = swr_get_out_samples(mSwr, frames) + 64;
    const int planes = av_sample_fmt_is_planar(mOutFormat) ? mOutChannels : 1;
    int linesize = 0;
    const int need = av_samples_get_buffer_size(&linesize, mOutChannels, room, mOutFormat, 1);
    if (need < 0)
      return paramErr;
    if (mConvBuffer.size() < size_t(need))
      mConvBuffer.resize(size_t(need));
    mPlanes.assign(size_t(planes), nullptr);
    av_samples_fill_arrays(mPlanes.data(), &linesize, mConvBuffer.data(), mOutChannels, room,
                           mOutFormat, 1);
    const int got = swr_convert(mSwr, mPlanes.data(), room, in, frames);
    if (got < 0)
      return avStatus(got);
    if (got > 0 && av_audio_fifo_write(mFifo, reinterpret_cast<void**>(mPlanes.data()), got) < got)
      return memFullErr;
    mProduced += got;
    return drain(sink);
  }

  OSStatus fifoSilence(int64_t n)
  {
    while (n > 0) {
      const int chunk = int(std::min<int64_t>(n, 4096));
      const int planes = av_sample_fmt_is_planar(mOutFormat) ? mOutChannels : 1;
      int linesize = 0;
      const int need = av_samples_get_buffer_size(&linesize, mOutChannels, chunk, mOutFormat, 1);
      if (mConvBuffer.size() < size_t(need))
        mConvBuffer.resize(size_t(need));
      mPlanes.assign(size_t(planes), nullptr);
      av_samples_fill_arrays(mPlanes.data(), &linesize, mConvBuffer.data(), mOutChannels, chunk,
                             mOutFormat, 1);
      av_samples_set_silence(mPlanes.data(), 0, chunk, mOutChannels, mOutFormat);
      if (av_audio_fifo_write(mFifo, reinterpret_cast<void**>(mPlanes.data()), chunk) < chunk)
        return memFullErr;
      n -= chunk;
    }
    return 0;
  }

  // Encoded as it goes, so that a long hole never piles up in the FIFO.
  OSStatus writeSilence(int64_t n, const PacketSink& sink)
  {
    while (n > 0) {
      const int64_t chunk = std::min<int64_t>(n, 4096);
      if (OSStatus err = fifoSilence(chunk))
        return err;
      mProduced += chunk;
      n -= chunk;
      if (OSStatus err = drain(sink))
        return err;
    }
    return 0;
  }

  OSStatus drain(const PacketSink& sink)
  {
    while (av_audio_fifo_size(mFifo) >= mFrameSize)
      if (OSStatus err = encodeFromFifo(mFrameSize, sink))
        return err;
    return 0;
  }

  OSStatus encodeFromFifo(int n, const PacketSink& sink)
  {
    av_frame_unref(mFrame);
    mFrame->nb_samples = n;
    mFrame->format = mOutFormat;
    mFrame->sample_rate = mOutRate;
    fillFrameLayout(mFrame);
    if (av_frame_get_buffer(mFrame, 0) < 0)
      return memFullErr;
    if (av_audio_fifo_read(mFifo, reinterpret_cast<void**>(mFrame->data), n) < n)
      return codecErr;
    mFrame->pts = mOutPts;
    mOutPts += n;
    return encode(mFrame, sink);
  }
};

// The AMR-NB encoder (AmrEncoder.cpp); null and a status when it cannot open.
std::unique_ptr<AudioEncoder> openAmrEncoder(const AudioTrackFormat& format, OSStatus* status);

} // namespace kvcodec
