#pragma once
// Inside the video channel: the channel component and its captured-frame queue. Only
// VideoChannel*.cpp include this; everyone else uses the operations of VideoChannel.h.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Movies/ChannelComponent.h"
#include "Devices/VideoDevice.h"
#include "Media/FrameBuffer.h"
#include "VideoChannel.h"

// A small bounded queue of captured frames between the device thread (the only producer)
// and the main thread (the only consumer). When the main thread falls behind, the oldest
// waiting frame is overwritten: the preview wants the newest, and memory stays bounded.
// Lock-free: each slot's state moves Free -> Writing -> Ready -> Reading -> Free by
// compare-and-swap; the producer may also take a Ready slot back (dropping it).
class CapturedFrameQueue {
public:
  static constexpr int kSlots = 4;
  struct Slot {
    std::atomic<int> state{0};
    std::atomic<uint64_t> order{0};
    // Written by whoever holds the slot in Writing, read by whoever holds it in Reading.
    // The bytes are a pooled buffer, shared on by reference with the movie writer.
    std::shared_ptr<FrameBuffer> frame;
    OSType codec = 0;
    int32_t width = 0;
    int32_t height = 0;
    int64_t hostTimeNs = 0;
  };

  // ---- device thread ----
  // Returns the frame's pooled copy, which the take feed shares.
  FrameBufferRef push(const kvdev::VideoFrame& frame);

  // ---- main thread ----
  Slot* popOldest();
  void release(Slot* slot);
  void clear();

  // ---- any thread ----
  uint64_t delivered() const { return mDelivered.load(std::memory_order_relaxed); }
  uint64_t droppedOldest() const { return mDroppedOldest.load(std::memory_order_relaxed); }

private:
  enum : int { kFree = 0, kWriting = 1, kReady = 2, kReading = 3 };
  Slot* claim();

  std::array<Slot, kSlots> mSlots;
  // Enough for the slots, the one the preview is decoding and the writer's queue to
  // turn over without allocating; more in use at once are allocated as they come.
  std::shared_ptr<FrameBufferPool> mPool = FrameBufferPool::create(16);
  uint64_t mNextOrder = 0; // device thread only
  std::atomic<uint64_t> mDelivered{0};
  std::atomic<uint64_t> mDroppedOldest{0};
};

class MovieSink;

// A take's frames go to the writer from the camera thread as they are captured, so that a
// busy or stalled main thread costs the preview frames, never the take's. The main thread
// arms it before the camera starts, gives it the track once the writer has one, tells it
// the pauses, and disarms it with the camera stopped. Frames captured before the track
// exists are held (camera thread only) and written ahead of the next one.
class TakeFeed {
public:
  static constexpr int kHeld = 8;

  // ---- main thread ----
  void arm(int64_t runStartNs);              // the camera not running
  void setTrack(MovieSink* sink, int track); // once, after arm()
  // `pausedNs`: the run's paused time so far; `atNs`: when this pause began or ended.
  void setPaused(bool paused, int64_t pausedNs, int64_t atNs);
  void disarm(); // the camera stopped: writes what is held

  // ---- camera thread ----
  void capture(const FrameBufferRef& frame, int64_t hostTimeNs);

  // ---- any thread ----
  uint64_t written() const { return mWritten.load(std::memory_order_acquire); }
  int64_t writtenNs() const { return mWrittenNs.load(std::memory_order_acquire); }
  uint64_t dropped() const { return mDropped.load(std::memory_order_relaxed); }

private:
  void write(MovieSink* sink, const FrameBufferRef& frame, int64_t t);
  void writeHeld(MovieSink* sink);

  std::atomic<bool> mArmed{false};
  std::atomic<MovieSink*> mSink{nullptr};
  std::atomic<int> mTrack{-1}; // stored before mSink
  std::atomic<int64_t> mStartNs{0};
  std::atomic<bool> mPaused{false};
  std::atomic<int64_t> mPausedNs{0};
  std::atomic<int64_t> mResumedAtNs{INT64_MIN};
  std::atomic<int64_t> mPauseStartNs{INT64_MIN}; // of the last pause
  std::atomic<int64_t> mPausedBeforeNs{0};       // the paused time before it
  std::atomic<uint64_t> mWritten{0};
  std::atomic<int64_t> mWrittenNs{0};
  std::atomic<uint64_t> mDropped{0};
  // camera thread while armed, else the main thread
  struct Held {
    FrameBufferRef frame;
    int64_t t = 0;
  };
  std::array<Held, kHeld> mHeld;
  int mHeldCount = 0;
};

class VideoChannelImpl final : public SGChannelImpl {
public:
  VideoChannelImpl(SeqGrabComponent grabber, const kvdev::VideoDeviceInfo& device);
  ~VideoChannelImpl() override;

  OSType mediaType() const override { return VideoMediaType; }
  TimeScale timeScale() const override { return 600; }
  OSErr settingsDialog() override;

  OSErr startRun(SGRunContext& run) override;
  OSErr idle(SGRunContext& run) override;
  void setPaused(SGRunContext& run, bool paused) override;
  OSErr stopRun(SGRunContext& run) override;
  std::string lostDeviceName() const override { return mLostDeviceName; }
  int64_t lostDeviceTimeNs() const override { return mLostDeviceName.empty() ? -1 : mLostAtNs; }
  int64_t noPicturesSinceNs() const override { return mNoPicturesSinceNs; }
  RunLosses runLosses() const override
  {
    RunLosses losses;
    // The preview's queue may drop frames; only the take's losses count.
    losses.droppedVideoFrames = mFeed->dropped() - mDroppedAtStart;
    if (mNoPicturesSinceNs >= 0)
      losses.noPicturesDevice = deviceLabel();
    return losses;
  }
  OSErr getSettings(std::vector<uint8_t>& out) override;
  OSErr setSettings(std::span<const uint8_t> bytes) override;

  // ---- main thread ----
  const VideoChannelSettings& settings() const { return mSettings; }
  OSErr setChannelSettings(const VideoChannelSettings& s);
  bool deviceAlive() const;
  std::string deviceLabel() const;
  std::optional<kvdev::VideoFormat> expectedFormat() const;
  OSErr sampleDescription(Handle h) const;
  OSErr srcBounds(Rect* r) const;
  void setBounds(const Rect& r) { mBounds = r; }
  Rect bounds() const { return mBounds; }
  void setGWorld(GWorldPtr g, GDHandle d)
  {
    mGWorld = g;
    mGDevice = d;
  }
  GWorldPtr gworld() const { return mGWorld; }
  GDHandle gdevice() const { return mGDevice; }
  const CapturedFrameQueue& queue() const { return *mQueue; }

private:
  bool startDevice();
  void stopDevice();
  void deliver(SGRunContext& run, CapturedFrameQueue::Slot* slot);
  // Recording: notes whether the camera has gone too long without a picture.
  void checkPictures(SGRunContext& run);
  void logOnce(const char* method, OSStatus status);

  // main thread
  VideoChannelSettings mSettings;
  Rect mBounds;
  GWorldPtr mGWorld = nullptr; // not owned: the track's
  GDHandle mGDevice = nullptr;
  std::shared_ptr<kvdev::VideoDevice> mDevice; // kept between runs, for its uid
  std::string mDeviceUID;
  bool mCapturing = false;
  kvdev::VideoFormat mFormat;
  OSType mLastCodec = 0;
  double mRate = 30;
  int mSinkTrack = -1;
  bool mTrackLost = false;
  std::string mLostDeviceName;     // of the last recording run
  int64_t mLostAtNs = 0;           // the run time of the last picture written before the loss
  int64_t mNoPicturesSinceNs = -1; // see noPicturesSinceNs()
  uint64_t mDroppedAtStart = 0;    // the feed's drop count when the run started
  bool mLoggedGone = false;
  int mObserver = 0;

  // shared with the device thread
  std::shared_ptr<CapturedFrameQueue> mQueue;
  std::shared_ptr<TakeFeed> mFeed = std::make_shared<TakeFeed>();
  // shared with the registry's backend threads: "something about devices changed"
  std::shared_ptr<std::atomic<bool>> mDeviceEvents = std::make_shared<std::atomic<bool>>(false);
};
