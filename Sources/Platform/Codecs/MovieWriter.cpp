#include "MovieWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "AudioEncoder.h"
#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "LpcmSampleEntries.h"
#include "Base/FaultSwitch.h"
#include "Base/ThreadCheck.h"
#include "MovieFile.h"
#include "VideoEncoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace kvcodec {

namespace {

// FFmpeg's callback signatures.
int writePacket(void* opaque, uint8_t* buf, int size)
{
  return static_cast<MovieFile*>(opaque)->write(buf, size);
}
int64_t seekFile(void* opaque, int64_t offset, int whence)
{
  return static_cast<MovieFile*>(opaque)->seek(offset, whence);
}

class MovieWriter final : public MovieSink {
public:
  MovieWriter(std::unique_ptr<MovieFile> file, const MovieWriterOptions& options)
      : mFile(std::move(file)), mOptions(options)
  {
  }

  ~MovieWriter() override
  {
    if (!mFinished)
      finish();
    if (mFmt) {
      // The context does not own its buffer (FFmpeg may have replaced the one we gave it).
      if (mFmt->pb)
        av_freep(&mFmt->pb->buffer);
      avio_context_free(&mFmt->pb);
      avformat_free_context(mFmt);
    }
  }

  OSStatus init()
  {
    if (avformat_alloc_output_context2(&mFmt, nullptr, "mov", nullptr) < 0 || !mFmt)
      return memFullErr;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer)
      return memFullErr;
    mFmt->pb =
        avio_alloc_context(buffer, kIoBufferSize, 1, mFile.get(), nullptr, writePacket, seekFile);
    if (!mFmt->pb) {
      av_free(buffer);
      return memFullErr;
    }
    mFmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    return 0;
  }

  // ---- MovieSink, main thread (writeVideo: the camera's thread) ----
  int addVideoTrack(const VideoTrackFormat& format) override
  {
    KV_ASSERT_MAIN_THREAD();
    if (mStarted.load(std::memory_order_acquire) || mFinished)
      return cantDoThatInCurrentMode;
    if (std::any_of(mTracks.begin(), mTracks.end(), [](auto& t) { return t.video != nullptr; }))
      return paramErr; // one video track per movie
    OSStatus st = 0;
    auto enc = VideoEncoder::create(format, &st);
    if (!enc)
      return st;
    Track t;
    t.video = std::move(enc);
    t.videoFormat = format;
    return addTrack(std::move(t));
  }

  int addAudioTrack(const AudioTrackFormat& format) override
  {
    KV_ASSERT_MAIN_THREAD();
    if (mStarted.load(std::memory_order_acquire) || mFinished)
      return cantDoThatInCurrentMode;
    OSStatus st = 0;
    auto enc = AudioEncoder::create(format, &st);
    if (!enc)
      return st;
    enc->setDriftCorrection(mOptions.driftCorrection);
    Track t;
    t.channels = format.channels;
    t.audio = std::move(enc);
    return addTrack(std::move(t));
  }

  OSStatus writeVideo(int track, FrameBufferRef frame, int64_t timeNs) override
  {
    if (!validTrack(track, true) || !frame)
      return paramErr;
    if (OSStatus st = status())
      return st;
    {
      // A writer that cannot keep up loses frames rather than stalling the interface: the
      // caller never waits for room.
      std::lock_guard lock(mLock);
      if (mQueuedBytes + frame->bytes.size() > kQueueBytes && !mJobs.empty()) {
        ++mDroppedFrames;
        return 0;
      }
    }
    Job job;
    job.kind = Job::Video;
    job.track = track;
    job.timeNs = timeNs;
    job.frame = std::move(frame);
    enqueue(std::move(job));
    return 0;
  }

  OSStatus writeAudio(int track, const float* interleaved, uint32_t frames, int64_t timeNs) override
  {
    KV_ASSERT_MAIN_THREAD();
    if (!validTrack(track, false) || (!interleaved && frames))
      return paramErr;
    if (OSStatus st = status())
      return st;
    if (!frames)
      return 0;
    Job job;
    job.kind = Job::Audio;
    job.track = track;
    job.timeNs = timeNs;
    job.frames = frames;
    job.samples.assign(interleaved, interleaved + size_t(frames) * mTracks[size_t(track)].channels);
    enqueue(std::move(job));
    return 0;
  }

  void trackLost(int track) override
  {
    KV_ASSERT_MAIN_THREAD();
    if (track < 0 || size_t(track) >= mTracks.size())
      return;
    Job job;
    job.kind = Job::Lost;
    job.track = track;
    enqueue(std::move(job));
  }

  void trackFound(int track) override
  {
    if (track < 0 || size_t(track) >= mTracks.size() || !mTracks[size_t(track)].audio)
      return;
    Job job;
    job.kind = Job::Found;
    job.track = track;
    enqueue(std::move(job));
  }

  void setEndTime(int64_t runNs) override
  {
    KV_ASSERT_MAIN_THREAD();
    {
      // Under the lock that starts the writer thread: a camera's frame may start it now.
      std::lock_guard lock(mLock);
      if (!mStarted.load(std::memory_order_relaxed) && !mFinished) {
        mEndNs = runNs;
        return;
      }
    }
    Job job;
    job.kind = Job::End;
    job.timeNs = runNs;
    enqueue(std::move(job));
  }

  OSStatus finish() override
  {
    KV_ASSERT_MAIN_THREAD();
    if (mFinished)
      return mFinishStatus;
    mFinished = true;
    Job job;
    job.kind = Job::Finish;
    enqueue(std::move(job));
    mThread.join();
    mFinishStatus = status();
    if (const auto dropped = mDroppedFrames.load())
      KV_LOG_ERR("-[MovieWriter finish] dropped frames", long(dropped));
    return mFinishStatus;
  }

  OSStatus status() const override
  {
    if (OSStatus st = mStatus.load(std::memory_order_acquire))
      return st;
    return mFile->error();
  }

  Statistics statistics() const override
  {
    return {mFile->bytesWritten(), mDroppedFrames.load(std::memory_order_relaxed),
            mHeaderOnDisk.load(std::memory_order_acquire)};
  }

private:
  static constexpr int kIoBufferSize = 1 << 16;
  static constexpr size_t kQueueBytes = 64u << 20;

  struct Track {
    // set on the main thread before the writer thread starts, then the writer's
    std::unique_ptr<VideoEncoder> video;
    std::unique_ptr<AudioEncoder> audio;
    uint32_t channels = 0;
    AVStream* stream = nullptr;
    bool lost = false;
    int64_t offset = 0;           // added to every time, in the encoder's time base
    VideoTrackFormat videoFormat; // of a video track
  };

  struct Job {
    enum Kind { Video, Audio, Lost, Found, End, Finish } kind = Video;
    int track = 0;
    int64_t timeNs = 0;
    uint32_t frames = 0;
    FrameBufferRef frame; // shared with the capture queue's pool, read only
    std::vector<float> samples;
  };

  // ---- main thread ----
  std::vector<Track> mTracks; // fixed once the writer thread runs
  bool mFinished = false;
  OSStatus mFinishStatus = 0;
  std::atomic<uint64_t> mDroppedFrames{0}; // read by statistics()

  // ---- shared: the job queue (the main thread and the camera's thread put in, the writer
  // thread takes out) ----
  std::mutex mLock;
  std::atomic<bool> mStarted{false}; // the writer thread runs; set under mLock
  std::condition_variable mWork;
  std::deque<Job> mJobs;
  size_t mQueuedBytes = 0;
  std::atomic<OSStatus> mStatus{0};

  // ---- writer thread (after start) ----
  std::unique_ptr<MovieFile> mFile;
  MovieWriterOptions mOptions;
  AVFormatContext* mFmt = nullptr;
  bool mHeaderWritten = false;
  std::atomic<bool> mHeaderOnDisk{false}; // mHeaderWritten, for statistics() on any thread
  int64_t mEndNs = -1;           // the take's end on the run clock, when the grabber told it
  std::vector<AVPacket*> mStash; // packets made before the header could be written
  std::thread mThread;

  // Encoder priming (AAC) would put sound before time 0, which a fragmented movie cannot
  // hold; every track is moved later by the longest priming instead, so they stay in sync.
  void setOffsets()
  {
    int64_t primingNs = 0;
    for (auto& t : mTracks)
      if (t.audio)
        primingNs = std::max(primingNs, av_rescale_q(t.audio->primingSamples(), t.audio->timeBase(),
                                                     AVRational{1, 1000000000}));
    for (auto& t : mTracks)
      t.offset = av_rescale_q(primingNs, AVRational{1, 1000000000},
                              t.video ? t.video->timeBase() : t.audio->timeBase());
  }

  int addTrack(Track t)
  {
    if (mTracks.size() >= 64)
      return paramErr;
    t.stream = avformat_new_stream(mFmt, nullptr);
    if (!t.stream)
      return memFullErr;
    mTracks.push_back(std::move(t));
    return int(mTracks.size() - 1);
  }

  bool validTrack(int track, bool video) const
  {
    return track >= 0 && size_t(track) < mTracks.size() &&
           (video ? mTracks[size_t(track)].video != nullptr
                  : mTracks[size_t(track)].audio != nullptr);
  }

  static size_t jobBytes(const Job& j)
  {
    return (j.frame ? j.frame->bytes.size() : 0) + j.samples.size() * sizeof(float);
  }

  void enqueue(Job job)
  {
    {
      std::lock_guard lock(mLock);
      if (!mStarted.load(std::memory_order_relaxed)) {
        mThread = std::thread([this] { run(); });
        mStarted.store(true, std::memory_order_release);
      }
      mQueuedBytes += jobBytes(job);
      mJobs.push_back(std::move(job));
    }
    mWork.notify_one();
  }

  // ---- writer thread ----
  void run()
  {
    setOffsets();
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mLock);
        mWork.wait(lock, [&] { return !mJobs.empty(); });
        job = std::move(mJobs.front());
        mJobs.pop_front();
        mQueuedBytes -= jobBytes(job);
      }
      if (job.kind == Job::Finish) {
        close();
        return;
      }
      if (!status())
        fail(process(job));
      // The frame goes back to its pool as the job ends here.
    }
  }

  void fail(OSStatus st)
  {
    if (!st)
      return;
    OSStatus expected = 0;
    if (mStatus.compare_exchange_strong(expected, st, std::memory_order_acq_rel))
      KV_LOG_ERR("-[MovieWriter write]", st);
  }

  // A black picture in the track's raw source layout at time 0; nothing for a compressed
  // source, which has no picture to make.
  static OSStatus pushBlackPicture(Track& t, const PacketSink& sink)
  {
    const OSType source = t.videoFormat.sourceCodec;
    if (pixelFormatForSource(source) == AV_PIX_FMT_NONE || t.videoFormat.width <= 0 ||
        t.videoFormat.height <= 0)
      return 0;
    // Packed 4:2:2: "2vuy" is Cb Y Cr Y, "yuvs" Y Cb Y Cr; black is Y 16, chroma 128.
    const bool yFirst = source == fourcc("yuvs");
    std::vector<uint8_t> black(size_t(t.videoFormat.width) * size_t(t.videoFormat.height) * 2);
    for (size_t i = 0; i < black.size(); i += 2) {
      black[i] = yFirst ? 16 : 128;
      black[i + 1] = yFirst ? 128 : 16;
    }
    return t.video->push(black, 0, sink);
  }

  OSStatus process(Job& job)
  {
    Track& t = mTracks[size_t(job.track)];
    if (OSStatus st = tryWriteHeader())
      return st;
    const PacketSink sink = [this, &job](AVPacket* p) { return mux(job.track, p); };
    switch (job.kind) {
    case Job::Video:
      // A frame captured at or after Stop is not part of the take (channels may still be
      // handing frames over while another waits for its late audio).
      if (t.lost || (mEndNs >= 0 && job.timeNs >= mEndNs))
        return 0;
      if (OSStatus st = t.video->push(job.frame->span(), job.timeNs, sink))
        return st;
      return tryWriteHeader();
    case Job::Audio:
      if (t.lost)
        return 0;
      return t.audio->push(job.samples.data(), job.frames, job.timeNs, sink);
    case Job::Lost: t.lost = true; return 0;
    case Job::Found: t.lost = false; return 0;
    case Job::End: mEndNs = job.timeNs; return 0;
    case Job::Finish: break;
    }
    return 0;
  }

  OSStatus tryWriteHeader()
  {
    if (mHeaderWritten)
      return 0;
    for (auto& t : mTracks)
      if (t.video && !t.video->parametersReady())
        return 0;
    for (auto& t : mTracks) {
      if (t.video) {
        t.video->fillParameters(t.stream->codecpar);
        t.stream->time_base = t.video->timeBase();
      } else {
        t.audio->fillParameters(t.stream->codecpar);
        t.stream->time_base = t.audio->timeBase();
      }
    }
    AVDictionary* opts = nullptr;
    // Fragments of about a second, each flushed: a file cut off mid-take still opens.
    av_dict_set(&opts, "movflags", "empty_moov+default_base_moof+frag_discont", 0);
    av_dict_set(&opts, "frag_duration", "1000000", 0);
    av_dict_set(&opts, "flush_packets", "1", 0);
    mFile->holdHeader();
    const int err = avformat_write_header(mFmt, &opts);
    av_dict_free(&opts);
    if (err >= 0)
      avio_flush(mFmt->pb);
    if (OSStatus st = mFile->releaseHeader())
      return st;
    if (err < 0)
      return formatNotSupported;
    mHeaderWritten = true;
    mHeaderOnDisk.store(true, std::memory_order_release);
    // Times are already non-negative (setOffsets); the muxer's own shift would move every
    // track by the first packet's time, whichever track that was.
    mFmt->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    for (AVPacket* p : mStash) {
      const OSStatus st = writePacketNow(p);
      av_packet_free(&p);
      if (st) {
        for (AVPacket*& q : mStash)
          av_packet_free(&q);
        mStash.clear();
        return st;
      }
    }
    mStash.clear();
    return 0;
  }

  OSStatus mux(int track, AVPacket* p)
  {
    Track& t = mTracks[size_t(track)];
    const AVRational from = t.video ? t.video->timeBase() : t.audio->timeBase();
    p->stream_index = track;
    p->pos = -1;
    if (p->pts != AV_NOPTS_VALUE)
      p->pts += t.offset;
    if (p->dts != AV_NOPTS_VALUE)
      p->dts += t.offset;
    if (!mHeaderWritten) {
      AVPacket* copy = av_packet_clone(p);
      if (!copy)
        return memFullErr;
      copy->time_base = from;
      mStash.push_back(copy);
      return 0;
    }
    p->time_base = from;
    return writePacketNow(p);
  }

  OSStatus writePacketNow(AVPacket* p)
  {
    av_packet_rescale_ts(p, p->time_base, mTracks[size_t(p->stream_index)].stream->time_base);
    const int err = av_write_frame(mFmt, p);
    if (err < 0)
      return mFile->error() ? mFile->error() : ioErr;
    avio_flush(mFmt->pb);
    return mFile->error();
  }

  void close()
  {
    // A run with no recording track leaves the file empty rather than an invalid movie.
    if (!status() && !mTracks.empty()) {
      int64_t endNs = 0;
      for (auto& t : mTracks)
        endNs = std::max(endNs, t.video ? t.video->endNs() : t.audio->endNs());
      // A stopped take ends at the stop for every track: the last picture is held until
      // then (not a whole frame past it), lost tracks are filled up to it.
      if (mEndNs >= 0)
        endNs = mEndNs;
      for (size_t i = 0; i < mTracks.size() && !status(); ++i) {
        Track& t = mTracks[i];
        const PacketSink sink = [this, i](AVPacket* p) { return mux(int(i), p); };
        if (t.audio) {
          // A lost track, or one whose device had not handed over its last audio by Stop,
          // is filled with silence up to the end.
          if (t.lost || mEndNs >= 0)
            fail(t.audio->padTo(endNs, sink));
          fail(t.audio->flush(sink));
        } else {
          // A camera lost (or a take paused) before its first picture leaves a track
          // without one, which some players leave out: it holds a black picture instead.
          if (t.video->framesWritten() == 0)
            fail(pushBlackPicture(t, sink));
          fail(t.video->flush(t.lost || mEndNs >= 0 ? endNs : t.video->endNs(), sink));
        }
      }
      if (!mHeaderWritten && !status())
        fail(tryWriteHeader());
      if (mHeaderWritten && !mFile->error())
        if (av_write_trailer(mFmt) < 0)
          fail(mFile->error() ? mFile->error() : ioErr);
    }
    for (AVPacket*& q : mStash)
      av_packet_free(&q);
    mStash.clear();
    if (mFmt && mFmt->pb)
      avio_flush(mFmt->pb);
    fail(mFile->close());
  }
};

} // namespace

std::unique_ptr<MovieSink> openMovieWriter(std::unique_ptr<CaptureFile> file, OSStatus* status,
                                           const MovieWriterOptions& options)
{
  OSStatus st = file ? 0 : paramErr;
  std::unique_ptr<MovieSink> result;
  if (file) {
    auto w = std::make_unique<MovieWriter>(std::make_unique<MovieFile>(std::move(file)), options);
    st = w->init();
    if (!st)
      result = std::move(w);
  }
  if (st)
    KV_LOG_ERR("-[MovieWriter open]", st);
  if (status)
    *status = st;
  return result;
}

std::unique_ptr<MovieSink> openMovieWriter(const std::string& path, OSStatus* status,
                                           const MovieWriterOptions& options)
{
  OSStatus st = 0;
  auto file = CaptureFile::open(path, CaptureFile::Mode::Replace, &st);
  if (!file) {
    KV_LOG_ERR("-[MovieWriter open]", st);
    if (status)
      *status = st;
    return nullptr;
  }
  return openMovieWriter(std::move(file), status, options);
}

void registerMovieWriter()
{
  setMovieSinkFactory([](std::unique_ptr<CaptureFile> file, long, OSStatus* status) {
    return openMovieWriter(std::move(file), status);
  });
}

} // namespace kvcodec
