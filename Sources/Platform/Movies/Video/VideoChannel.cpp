/*
 * Runs the camera channel of the grabber, together with the small offscreen and Pascal-string
 * helpers its callers use. The device's capture callback copies a picture once into a pooled
 * buffer, then shares that buffer between two consumers: a queue that idle() drains on the main
 * thread for the preview callback, and a feed that passes it straight to the movie writer. A
 * recording arms the feed before the camera starts and gives it a track afterwards; stopping goes
 * the other way, camera first and feed second. The C-style functions at the end check their
 * arguments and forward to the channel object.
 */
#include "VideoChannel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "Base/ByteStream.h"
#include "Base/Clock.h"
#include "Movies/ChannelComponent.h"
#include "Codecs/ImageDescription.h"
#include "Devices/VideoDevice.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "Media/MovieSink.h"
#include "VideoChannelImpl.h"
#include "Base/ThreadCheck.h"

// ---- rectangles and offscreens ----

void SetRect(Rect* r, int16_t left, int16_t top, int16_t right, int16_t bottom)
{
  // The arguments come as left, top, right, bottom, while Rect stores top, left, bottom, right, so
  // the aggregate below reorders them on purpose.
  if (r)
    *r = Rect{top, left, bottom, right};
}

// The pixels of one offscreen: rows of rowBytes bytes, top to bottom, with no padding after a row.
// The locked flag moves and protects nothing in memory; it is a state that SGSetGWorld insists on.
struct PixMap {
  Rect bounds;
  int32_t rowBytes = 0;
  std::vector<uint8_t> pixels;
  bool locked = false;
};

// Owns its pixels and its device record. The handles given out by GetGWorldPixMap and
// GetGWorldDevice point into this object, so they end with it at DisposeGWorld.
class GWorld {
public:
  PixMap pixMap;
  GDevice device;
};

// Makes a zero-filled offscreen of the given bounds, 32-bit ARGB only. Past the first argument
// check *world is null on every failure, so a caller may dispose of it either way. The three
// unnamed parameters are ignored.
OSErr QTNewGWorld(GWorldPtr* world, OSType pixelFormat, const Rect* bounds, void*, GDHandle,
                  uint32_t)
{
  KV_FAULT("QTNewGWorld");
  if (!world || !bounds)
    return OSErr(paramErr);
  *world = nullptr;
  if (pixelFormat != k32ARGBPixelFormat)
    return OSErr(paramErr);
  const int w = bounds->right - bounds->left;
  const int h = bounds->bottom - bounds->top;
  // Empty and reversed bounds are refused here, which also keeps the size computation below free
  // of negative numbers.
  if (w <= 0 || h <= 0)
    return OSErr(paramErr);
  auto g = std::make_unique<GWorld>();
  g->pixMap.bounds = *bounds;
  g->pixMap.rowBytes = w * 4;
  // Widened to size_t before multiplying, as large bounds would overflow an int. A 640 by 480
  // world has rows of 2560 bytes and 1,228,800 bytes in all.
  g->pixMap.pixels.resize(size_t(w) * size_t(h) * 4);
  // Handed to the caller, who gives it back with DisposeGWorld.
  *world = g.release();
  return 0;
}

// The temporary owner deletes the world as it goes out of scope; null does nothing.
void DisposeGWorld(GWorldPtr world) { std::unique_ptr<GWorld> owned(world); }
PixMapHandle GetGWorldPixMap(GWorldPtr world) { return world ? &world->pixMap : nullptr; }
GDHandle GetGWorldDevice(GWorldPtr world) { return world ? &world->device : nullptr; }
bool LockPixels(PixMapHandle pm)
{
  if (!pm)
    return false;
  pm->locked = true;
  return true;
}
void UnlockPixels(PixMapHandle pm)
{
  if (pm)
    pm->locked = false;
}
// A null handle counts as unlocked, so SGSetGWorld refuses a world without a pixmap by the same
// test.
bool PixelsLocked(PixMapHandle pm) { return pm && pm->locked; }
Rect GetPortBounds(GWorldPtr world) { return world ? world->pixMap.bounds : Rect{}; }
uint8_t* GetPixBaseAddr(PixMapHandle pm) { return pm ? pm->pixels.data() : nullptr; }
int32_t GetPixRowBytes(PixMapHandle pm) { return pm ? pm->rowBytes : 0; }

// ---- pascal strings ----

void copyToPascal(const std::string& s, uint8_t* out, size_t capacity)
{
  if (!out || capacity == 0)
    return;
  // Three limits apply: the text itself, the room left after the length byte, and the 255 that a
  // length byte can express. A 300-byte name in a 256-byte buffer keeps 255 bytes; in a 64-byte
  // buffer it keeps 63. No terminating zero is written.
  const size_t n = std::min({s.size(), capacity - 1, size_t(255)});
  out[0] = uint8_t(n);
  std::memcpy(out + 1, s.data(), n);
}

// Takes the length from the first byte, so zero bytes within the text survive. Null gives an empty
// string.
std::string pascalToString(const uint8_t* p)
{
  return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

// ---- the captured-frame queue ----

FrameBufferRef CapturedFrameQueue::push(const kvdev::VideoFrame& f)
{
  // With no slot to be had, the picture is still copied and returned: only the preview misses it,
  // the take does not. Such a picture is not counted as delivered.
  Slot* s = claim();
  if (!s)
    return FrameBufferRef(mPool->copy({f.data, f.size}));
  // The one copy a frame gets: out of the device's memory into a pooled buffer, which
  // then travels by reference. The slot's earlier frame (dropped unread) goes back first.
  s->frame.reset();
  s->frame = mPool->copy({f.data, f.size});
  // Taken while the slot is still ours. Once the state is kReady the consumer may pop and release
  // the slot at any moment, and s->frame may no longer be read here.
  FrameBufferRef copy(s->frame);
  s->codec = f.codec;
  s->width = f.width;
  s->height = f.height;
  s->hostTimeNs = f.hostTimeNs;
  // Relaxed is enough for the order number, because the release store of the state below publishes
  // it along with the other fields. A reader looks at the order only after it has seen kReady with
  // acquire.
  s->order.store(++mNextOrder, std::memory_order_relaxed);
  s->state.store(kReady, std::memory_order_release);
  mDelivered.fetch_add(1, std::memory_order_relaxed);
  return copy;
}

// Finds a slot for the writer: a free one first, otherwise the oldest unread one, whose picture is
// then lost to the preview. The preview thus falls behind by at most the slots there are and shows
// recent pictures, and the camera's thread never waits for the main thread.
CapturedFrameQueue::Slot* CapturedFrameQueue::claim()
{
  // The consumer holds at most one slot, so a free or a ready one always exists; the loop
  // only repeats when the consumer took the oldest ready slot under our feet.
  for (int attempt = 0; attempt < 64; ++attempt) {
    for (auto& s : mSlots) {
      int expected = kFree;
      if (s.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire))
        return &s;
    }
    Slot* oldest = nullptr;
    for (auto& s : mSlots)
      if (s.state.load(std::memory_order_acquire) == kReady &&
          (!oldest ||
           s.order.load(std::memory_order_relaxed) < oldest->order.load(std::memory_order_relaxed)))
        oldest = &s;
    if (oldest) {
      int expected = kReady;
      // The exchange fails if the consumer took this slot after the scan. The next attempt scans
      // again from the start, since that consumer may also have freed a slot by then.
      if (oldest->state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
        mDroppedOldest.fetch_add(1, std::memory_order_relaxed);
        return oldest;
      }
    }
  }
  return nullptr;
}

// Takes the ready slot with the lowest order number and marks it kReading, which keeps the writer
// off it. The caller must hand it to release() before popping another, as claim() counts on one
// held slot at most. Null means nothing is waiting.
CapturedFrameQueue::Slot* CapturedFrameQueue::popOldest()
{
  for (;;) {
    Slot* oldest = nullptr;
    for (auto& s : mSlots)
      if (s.state.load(std::memory_order_acquire) == kReady &&
          (!oldest ||
           s.order.load(std::memory_order_relaxed) < oldest->order.load(std::memory_order_relaxed)))
        oldest = &s;
    if (!oldest)
      return nullptr;
    int expected = kReady;
    // A failed exchange means the writer reclaimed this slot for a newer picture, so the search
    // for the oldest starts over.
    if (oldest->state.compare_exchange_strong(expected, kReading, std::memory_order_acquire))
      return oldest;
  }
}

void CapturedFrameQueue::release(Slot* s)
{
  s->frame.reset(); // back to the pool unless the writer still holds it
  // Must come after the frame is dropped: from this store on the writer may claim the slot and put
  // its own frame there.
  s->state.store(kFree, std::memory_order_release);
}

void CapturedFrameQueue::clear()
{
  while (Slot* s = popOldest())
    release(s);
}

// ---- the take feed ----

void TakeFeed::arm(int64_t runStartNs)
{
  mSink.store(nullptr, std::memory_order_relaxed);
  mTrack.store(-1, std::memory_order_relaxed);
  mStartNs.store(runStartNs, std::memory_order_relaxed);
  mPaused.store(false, std::memory_order_relaxed);
  mPausedNs.store(0, std::memory_order_relaxed);
  // With INT64_MIN no capture time is earlier than the resume instant, so until the first pause
  // capture() takes the plain path.
  mResumedAtNs.store(INT64_MIN, std::memory_order_relaxed);
  mPauseStartNs.store(INT64_MIN, std::memory_order_relaxed);
  mPausedBeforeNs.store(0, std::memory_order_relaxed);
  mWritten.store(0, std::memory_order_relaxed);
  mWrittenNs.store(0, std::memory_order_relaxed);
  for (auto& h : mHeld)
    h.frame = {};
  mHeldCount = 0;
  // Stored last, with release: a camera thread that sees the feed armed also sees every value
  // reset above. mDropped is not reset, which is why startRun notes its value at the start.
  mArmed.store(true, std::memory_order_release);
}

void TakeFeed::setTrack(MovieSink* sink, int track)
{
  mTrack.store(track, std::memory_order_relaxed);
  // The sink is published after the track number, so capture(), which loads the sink with acquire,
  // cannot pair the new sink with the old track. Pictures held until now are written when the next
  // one arrives, or by disarm().
  mSink.store(sink, std::memory_order_release);
}

void TakeFeed::setPaused(bool paused, int64_t pausedNs, int64_t atNs)
{
  if (paused) {
    mPausedBeforeNs.store(pausedNs, std::memory_order_release);
    mPauseStartNs.store(atNs, std::memory_order_release);
    // Set after the two values it depends on, so a capture() that sees the pause can judge the
    // frame against this pause's start and the total before it.
    mPaused.store(true, std::memory_order_release);
    return;
  }
  // Read in the opposite order by capture(): whoever sees the new pause total sees the
  // new resume instant too.
  mResumedAtNs.store(atNs, std::memory_order_release);
  mPausedNs.store(pausedNs, std::memory_order_release);
  mPaused.store(false, std::memory_order_release);
}

// Ends the take and writes the pictures still held, if a track was ever given; otherwise they are
// discarded. A second call does nothing. The held array is not atomic and belongs to the camera's
// thread during capture, so stopDevice() stops the capture first.
void TakeFeed::disarm()
{
  if (!mArmed.exchange(false, std::memory_order_acq_rel))
    return;
  if (MovieSink* sink = mSink.exchange(nullptr, std::memory_order_acq_rel))
    writeHeld(sink);
  for (auto& h : mHeld)
    h.frame = {};
  mHeldCount = 0;
}

// Runs on the camera's thread. Turns the capture time into time within the take, pauses removed,
// and writes the picture, or holds it while the writer has no track yet.
void TakeFeed::capture(const FrameBufferRef& frame, int64_t hostTimeNs)
{
  if (!mArmed.load(std::memory_order_acquire) || !frame)
    return;
  // Judged by capture time, as a camera's thread may run late: a frame captured before a
  // pause belongs to the take even when it comes after the pause began.
  const bool paused = mPaused.load(std::memory_order_acquire);
  int64_t pausedNs = mPausedNs.load(std::memory_order_acquire);
  // Example with the start at 0 and a pause from 4 s to 6 s: a picture captured at 3.9 s but
  // delivered late keeps t = 3.9 s through the earlier pause total of 0; one captured at 5 s is
  // left out; one captured at 7 s gets 7 - 2 = 5 s.
  if (paused || hostTimeNs < mResumedAtNs.load(std::memory_order_acquire)) {
    if (hostTimeNs >= mPauseStartNs.load(std::memory_order_acquire))
      return; // in the pause
    pausedNs = mPausedBeforeNs.load(std::memory_order_acquire);
  }
  const int64_t t = hostTimeNs - mStartNs.load(std::memory_order_relaxed) - pausedNs;
  // Captured before the run began, for instance by a stream that was already flowing.
  if (t < 0)
    return;
  MovieSink* sink = mSink.load(std::memory_order_acquire);
  if (!sink) {
    if (mHeldCount == kHeld) {
      // The writer's track is made within a frame or two of the camera's start.
      mDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    mHeld[size_t(mHeldCount++)] = {frame, t};
    return;
  }
  // The held pictures are older than this one and have to reach the writer before it, or the
  // track's times would run backwards.
  writeHeld(sink);
  write(sink, frame, t);
}

void TakeFeed::writeHeld(MovieSink* sink)
{
  for (int i = 0; i < mHeldCount; ++i) {
    write(sink, mHeld[size_t(i)].frame, mHeld[size_t(i)].t);
    mHeld[size_t(i)].frame = {};
  }
  mHeldCount = 0;
}

void TakeFeed::write(MovieSink* sink, const FrameBufferRef& frame, int64_t t)
{
  // Returns at once: a writer that cannot keep up drops the frame and counts it.
  sink->writeVideo(mTrack.load(std::memory_order_relaxed), frame, t);
  // The time goes in before the count is raised with release, so whoever acquires the new count
  // sees a time at least that recent. The count covers pictures handed over, including those the
  // writer then drops.
  mWrittenNs.store(t, std::memory_order_relaxed);
  mWritten.fetch_add(1, std::memory_order_release);
}

// ---- the channel ----

namespace {
constexpr const char* kIdleMethod = "-[VideoChannel idle]";
constexpr const char* kStartMethod = "-[VideoChannel startRun]";
constexpr TimeScale kVideoTimeScale = 600;

// Returns a copy of the device's entry, so the result stays valid when the registry's list
// changes. Nullopt when no listed device has this uid.
std::optional<kvdev::VideoDeviceInfo> findDevice(const std::string& uid)
{
  for (auto& d : kvdev::VideoDeviceRegistry::instance().devices())
    if (d.uid == uid)
      return d;
  return std::nullopt;
}
} // namespace

VideoChannelImpl::VideoChannelImpl(SeqGrabComponent grabber, const kvdev::VideoDeviceInfo& device)
    : SGChannelImpl(grabber), mQueue(std::make_shared<CapturedFrameQueue>())
{
  mSettings.deviceUID = device.uid;
  mSettings.deviceName = device.name;
  // Raw sources are written compressed by default; compressed ones as they come.
  if (!device.formats.empty()) {
    // The first listed format stands for the device: a camera that lists jpeg or avc1 first is
    // passed through, one that lists 2vuy first gets Motion JPEG.
    const OSType codec = device.formats.front().codec;
    mSettings.compressor = (codec == fourcc("jpeg") || codec == fourcc("avc1"))
                               ? kVideoCompressorPassThrough
                               : kVideoCompressorMotionJPEG;
  }
  // The observer captures the shared flag and not the channel. It therefore only notes that
  // something happened; idle() looks up what it was, on the main thread.
  auto events = mDeviceEvents;
  mObserver = kvdev::VideoDeviceRegistry::instance().addObserver(
      [events](const std::string&, kvdev::VideoDeviceEvent) {
        events->store(true, std::memory_order_release);
      });
}

VideoChannelImpl::~VideoChannelImpl()
{
  kvdev::VideoDeviceRegistry::instance().removeObserver(mObserver);
  stopDevice();
  mDevice.reset();
}

// Prefers the name the registry lists now, then the name saved in the settings, then the uid, so
// that a camera already unplugged can still be named in a lost-track report.
std::string VideoChannelImpl::deviceLabel() const
{
  if (auto d = findDevice(mSettings.deviceUID); d && !d->name.empty())
    return d->name;
  return mSettings.deviceName.empty() ? mSettings.deviceUID : mSettings.deviceName;
}

bool VideoChannelImpl::deviceAlive() const
{
  auto d = findDevice(mSettings.deviceUID);
  return d && d->alive;
}

// The best answer available to what pictures will look like: the format in use while capturing,
// else the listed format of the chosen size, else the device's first one. For an absent device it
// is built from the saved size and the last codec seen. With neither a device nor a size there is
// none.
std::optional<kvdev::VideoFormat> VideoChannelImpl::expectedFormat() const
{
  if (mCapturing)
    return mFormat;
  auto d = findDevice(mSettings.deviceUID);
  if (d && !d->formats.empty()) {
    for (auto& f : d->formats)
      if (f.width == mSettings.width && f.height == mSettings.height)
        return f;
    // Reached when no size was chosen (0 by 0) or the device does not list the chosen one.
    return d->formats.front();
  }
  if (mSettings.width > 0 && mSettings.height > 0) {
    kvdev::VideoFormat f;
    f.codec = mLastCodec ? mLastCodec : fourcc("2vuy");
    f.width = mSettings.width;
    f.height = mSettings.height;
    return f;
  }
  return std::nullopt;
}

OSErr VideoChannelImpl::sampleDescription(Handle h) const
{
  auto f = expectedFormat();
  if (!f)
    return OSErr(noDeviceForChannel);
  ImageDescription desc;
  desc.codecType = f->codec;
  desc.width = int16_t(f->width);
  desc.height = int16_t(f->height);
  ByteWriter width, height;
  // The size is stated a second time as 32-bit display properties, next to the 16-bit fields of
  // the description.
  width.i32(f->width);
  height.i32(f->height);
  desc.set(kICMImageDescriptionPropertyID_DisplayWidth, width.take());
  desc.set(kICMImageDescriptionPropertyID_DisplayHeight, height.take());
  // Raw 4:2:2 at HD sizes follows BT.709 by convention; for smaller raw pictures and for
  // compressed streams the device states nothing, and the reader picks its default.
  const bool raw422 = f->codec == fourcc("2vuy") || f->codec == fourcc("yuvs");
  // A 1280 by 720 2vuy picture gets the colour tag; a 640 by 480 one, or a jpeg of any size, does
  // not.
  if (raw422 && f->height >= 720) {
    ByteWriter w;
    w.u32(fourcc("nclc"));
    w.u16(1);
    w.u16(1);
    w.u16(1);
    desc.set(kICMImageDescriptionPropertyID_NCLCColorInfo, w.take());
  }
  return putImageDescription(h, desc);
}

OSErr VideoChannelImpl::srcBounds(Rect* r) const
{
  auto f = expectedFormat();
  if (!f)
    return OSErr(noDeviceForChannel);
  SetRect(r, 0, 0, int16_t(f->width), int16_t(f->height));
  return 0;
}

OSErr VideoChannelImpl::setChannelSettings(const VideoChannelSettings& s)
{
  // The device and format must stay as they are for the whole run, since the writer's track was
  // made from them.
  if (inRun())
    return OSErr(cantChangeWhilePreviewing);
  // Only another camera makes the open device useless. A new size or rate keeps it, and takes
  // effect at the next startCapture.
  if (s.deviceUID != mSettings.deviceUID)
    mDevice.reset();
  mSettings = s;
  // New settings deserve a new log line if they fail as well.
  mLoggedGone = false;
  return 0;
}

// Logs the first failure and then keeps quiet until a start succeeds or the settings change;
// otherwise an absent camera would add a line at each run.
void VideoChannelImpl::logOnce(const char* method, OSStatus status)
{
  if (!mLoggedGone) {
    mLoggedGone = true;
    KV_LOG_ERR(method, status);
  }
}

// Opens the camera if needed and starts it with the current settings. False means the channel has
// no pictures for now; the reason is logged and the run can go on without it. Used by startRun,
// and by idle() when a camera returns during a preview.
bool VideoChannelImpl::startDevice()
{
  // A camera listed as gone may still open (its object kept from an earlier run) and then
  // send nothing: it is not started, so that a take knows its track lost from the start.
  if (!deviceAlive()) {
    logOnce(kStartMethod, deviceGone);
    return false;
  }
  // The device object is kept from run to run: a PipeWire camera's stopped stream stays
  // linked in it and the next run takes it over.
  if (!mDevice || mDeviceUID != mSettings.deviceUID) {
    mDevice = kvdev::VideoDeviceRegistry::instance().open(mSettings.deviceUID);
    mDeviceUID = mSettings.deviceUID;
  }
  if (!mDevice) {
    logOnce(kStartMethod, deviceGone);
    return false;
  }
  kvdev::VideoCaptureRequest req;
  req.input = mSettings.input;
  req.width = mSettings.width;
  req.height = mSettings.height;
  req.frameRate = mSettings.frameRate;
  kvdev::VideoFormat chosen;
  double rate = 0;
  // The callback gets its own shared references and not the channel, so the queue and the feed
  // live as long as the device holds the callback.
  auto queue = mQueue;
  auto feed = mFeed;
  OSStatus err = mDevice->startCapture(
      req,
      [queue, feed](const kvdev::VideoFrame& f) { feed->capture(queue->push(f), f.hostTimeNs); },
      &chosen, &rate);
  if (err) {
    logOnce(kStartMethod, err);
    mDevice.reset(); // opened afresh next time
    return false;
  }
  mFormat = chosen;
  mLastCodec = chosen.codec;
  // A device that reports no rate is taken to run at 30, which keeps the division in checkPictures
  // and the track's frame rate meaningful.
  mRate = rate > 0 ? rate : 30;
  mCapturing = true;
  mLoggedGone = false;
  return true;
}

// Safe to repeat, as startRun's failure path, idle(), stopRun and the destructor may each call it.
// The capture stops before the feed is disarmed, so that disarm() can write out the held pictures
// without the camera's thread adding more.
void VideoChannelImpl::stopDevice()
{
  if (mDevice && mCapturing)
    mDevice->stopCapture();
  mCapturing = false;
  mFeed->disarm();
}

// Prepares a run in a fixed order: clear what the last run left, arm the feed, start the camera,
// then add the writer's track. The track comes after the camera because its format is only known
// once the camera has chosen one; the feed holds the pictures that arrive in between. A camera
// that does not start is no error here.
OSErr VideoChannelImpl::startRun(SGRunContext& run)
{
  KV_ASSERT_MAIN_THREAD();
  mQueue->clear();
  mDroppedAtStart = mFeed->dropped();
  mSinkTrack = -1;
  mTrackLost = false;
  mLostDeviceName.clear();
  mLostAtNs = 0;
  mNoPicturesSinceNs = -1;
  // Cleared before startDevice() looks at the registry: an event that comes later sets it again
  // and the first idle() handles it. Clearing it afterwards could lose the news of a camera just
  // gone.
  mDeviceEvents->store(false, std::memory_order_relaxed);
  if (run.recording && run.sink)
    mFeed->arm(run.startNs);
  const bool started = startDevice();
  if (run.recording && run.sink) {
    VideoTrackFormat fmt;
    auto f = expectedFormat();
    fmt.sourceCodec = f ? f->codec : fourcc("2vuy");
    fmt.width = f ? f->width : mSettings.width;
    fmt.height = f ? f->height : mSettings.height;
    fmt.frameRate = started ? mRate : (mSettings.frameRate > 0 ? mSettings.frameRate : 30);
    fmt.compressor = mSettings.compressor;
    const int track = run.sink->addVideoTrack(fmt);
    if (track < 0) {
      // The feed has no sink yet, so this stops the camera and discards the held pictures.
      stopDevice();
      return OSErr(track);
    }
    mSinkTrack = track;
    if (started)
      mFeed->setTrack(run.sink, track);
    if (!started) {
      // The track exists even without a camera, so the movie keeps its place for it and the loss
      // is reported from the start.
      run.sink->trackLost(track);
      mTrackLost = true;
      mLostDeviceName = deviceLabel();
    }
  }
  return 0;
}

// Hands one queued picture to the preview callback with its time in the run. Pictures popped
// during a pause, or captured before the run began, are skipped, and idle() releases their slots
// all the same.
void VideoChannelImpl::deliver(SGRunContext& run, CapturedFrameQueue::Slot* s)
{
  if (run.paused)
    return;
  const int64_t t = run.runTimeNs(s->hostTimeNs);
  if (t < 0)
    return;
  if (run.dataProc) {
    long offset = 0;
    // Nanoseconds to units of 1/600 s, rounded down: 1.5 s gives 900. It multiplies first, as
    // dividing first would leave whole seconds only.
    const TimeValue time = TimeValue(t * kVideoTimeScale / 1000000000LL);
    // The callback's status is not the run's business: a frame the preview could not use
    // must not end the capture.
    (void)run.dataProc(this, s->frame->bytes.data(), long(s->frame->bytes.size()), &offset,
                       refCon(), time, seqGrabWriteAppend, run.dataProcRefCon);
  }
}

// Keeps mNoPicturesSinceNs: the take time of the last picture when the camera has been silent too
// long, or -1 when all is well. It is worked out anew at each call, so it clears itself when
// pictures return. A lost track is reported by other means and is left out.
void VideoChannelImpl::checkPictures(SGRunContext& run)
{
  if (!run.recording || !run.sink || mSinkTrack < 0 || mTrackLost || run.paused)
    return;
  // A camera may be slow, but not by seconds: longer without a picture is a stalled one.
  const int64_t limitNs = std::max<int64_t>(2'000'000'000, int64_t(3e9 / mRate));
  // Before the first picture the silence counts from the start of the run. Example at 30 frames
  // per second: the last picture at 5 s and the clock at 8 s make 3 s of silence, so the result is
  // 5 s.
  const int64_t since = mFeed->written() ? mFeed->writtenNs() : 0;
  mNoPicturesSinceNs = run.runTimeNs(steadyNowNs()) - since > limitNs ? since : -1;
}

// The main thread's share of a run: react to devices coming and going, pass the waiting pictures
// to the preview, then check that pictures still come. It returns 0 even when the camera is lost,
// so the other channels go on.
OSErr VideoChannelImpl::idle(SGRunContext& run)
{
  KV_ASSERT_MAIN_THREAD();
  // The exchange clears the flag before the registry is asked, so an event arriving during the
  // lookup sets it again for the next idle().
  if (mDeviceEvents->exchange(false, std::memory_order_acquire)) {
    const bool alive = deviceAlive();
    if (!alive && mCapturing) {
      // Gone mid-run: keep what is queued, stop asking, go on with the other channels.
      stopDevice();
      mDevice.reset();
      logOnce(kIdleMethod, deviceGone);
      if (run.sink && mSinkTrack >= 0 && !mTrackLost) {
        run.sink->trackLost(mSinkTrack);
        mTrackLost = true;
        mLostDeviceName = deviceLabel();
        // Read after stopDevice(), which may have written held pictures and so moved this time
        // forward.
        mLostAtNs = mFeed->writtenNs();
      }
    } else if (alive && !mCapturing && !run.recording) {
      // Back again: a preview picks it up. A recording keeps its lost track as it is.
      startDevice();
    }
  }
  while (CapturedFrameQueue::Slot* s = mQueue->popOldest()) {
    deliver(run, s);
    mQueue->release(s);
  }
  checkPictures(run);
  return 0;
}

// The feed judges frames by capture time, so it gets the instant of the change and not just the
// new state: the pause's start, or the end of the last pause on resuming. INT64_MIN stands for no
// pause on record.
void VideoChannelImpl::setPaused(SGRunContext& run, bool paused)
{
  mFeed->setPaused(paused, run.pausedNs,
                   paused               ? run.pauseStartNs
                   : run.pauses.empty() ? INT64_MIN
                                        : run.pauses.back().second);
}

// Ends the run. The loss flags and the lost camera's name stay set until the next startRun, so
// they can still be read after the stop.
OSErr VideoChannelImpl::stopRun(SGRunContext& run)
{
  KV_ASSERT_MAIN_THREAD();
  // The camera's frames are in the writer's hands once it stops; what waits for the
  // preview is no longer shown.
  stopDevice();
  mQueue->clear();
  // A camera gone just before the stop, before an idle saw it go, was lost in this take.
  if (run.recording && run.sink && mSinkTrack >= 0 && !mTrackLost && !deviceAlive()) {
    run.sink->trackLost(mSinkTrack);
    mTrackLost = true;
    mLostDeviceName = deviceLabel();
    mLostAtNs = mFeed->writtenNs();
  }
  checkPictures(run);
  // Forgotten only now, since both the loss check and checkPictures need the track number.
  mSinkTrack = -1;
  return 0;
}

// Settings bytes: a tag, a version, then the fields. Read from stored settings, so every
// length is capped and every field checked.
namespace {
constexpr uint32_t kSettingsTag = fourcc("vchs");
constexpr uint16_t kSettingsVersion = 1;
constexpr size_t kMaxStringBytes = 1024;

// Everything after the tag and the version.
struct Form {
  VideoChannelSettings s;
  int32_t usage = 0;
  int32_t playFlags = 0;
  // Kept unsigned for the stream and cast back on reading, which restores negative coordinates:
  // -10 is stored as 65526 and read as -10.
  uint16_t top = 0, left = 0, bottom = 0, right = 0; // the bounds
};

// The one list of the form's fields, in their stored order, for writing and for reading.
template <class Stream, class F>
void formFields(Stream& st, F& f)
{
  st.field(f.s.deviceUID, kMaxStringBytes);
  st.field(f.s.deviceName, kMaxStringBytes);
  st.field(f.s.input);
  st.field(f.s.width);
  st.field(f.s.height);
  st.field(f.s.frameRate);
  st.field(f.s.compressor);
  st.field(f.usage);
  st.field(f.playFlags);
  st.field(f.top);
  st.field(f.left);
  st.field(f.bottom);
  st.field(f.right);
}
} // namespace

OSErr VideoChannelImpl::getSettings(std::vector<uint8_t>& out)
{
  KV_ASSERT_MAIN_THREAD();
  Form f;
  f.s = mSettings;
  f.usage = int32_t(usage());
  f.playFlags = int32_t(playFlags());
  f.top = uint16_t(mBounds.top);
  f.left = uint16_t(mBounds.left);
  f.bottom = uint16_t(mBounds.bottom);
  f.right = uint16_t(mBounds.right);
  ByteWriter w;
  w.u32(kSettingsTag);
  w.u16(kSettingsVersion);
  // The const view makes the fields read-only for the writer; setSettings passes a form it can
  // fill.
  formFields(w, std::as_const(f));
  out = w.take();
  return 0;
}

// Reads everything into a local form and checks it before touching the channel, so bad bytes
// change nothing. The camera itself is not looked up: settings for an unplugged one are accepted
// and keep its saved name.
OSErr VideoChannelImpl::setSettings(std::span<const uint8_t> bytes)
{
  KV_ASSERT_MAIN_THREAD();
  ByteReader r(bytes);
  if (r.u32() != kSettingsTag || !r.ok())
    return OSErr(badSettingsData);
  const uint16_t version = r.u16();
  if (!r.ok())
    return OSErr(badSettingsData);
  // Checked before the fields are read, because a newer version may lay them out differently; the
  // caller gets a status of its own for this case.
  if (version > kSettingsVersion)
    return OSErr(settingsVersionTooNew);
  Form f;
  formFields(r, f);
  VideoChannelSettings& s = f.s;
  const int32_t usage = f.usage;
  const int32_t flags = f.playFlags;
  Rect b;
  b.top = int16_t(f.top);
  b.left = int16_t(f.left);
  b.bottom = int16_t(f.bottom);
  b.right = int16_t(f.right);
  // Bytes left after the last field mean the record is not in this form, so it is refused rather
  // than read in part.
  if (!r.atEnd())
    return OSErr(badSettingsData);
  const bool knownCompressor =
      s.compressor == kVideoCompressorPassThrough || s.compressor == kVideoCompressorMotionJPEG ||
      s.compressor == kVideoCompressorH264 || s.compressor == kVideoCompressorNone;
  // The frame rate test is written as a negated range so that NaN, for which both comparisons are
  // false, is refused too. Of the usage bits only the lowest three may be set: 7 passes, 8 does
  // not.
  if (s.deviceUID.empty() || s.input > 255 || s.width < 0 || s.height < 0 || s.width > 8192 ||
      s.height > 8192 || !(s.frameRate >= 0 && s.frameRate <= 1000) || !knownCompressor ||
      (usage & ~7) != 0)
    return OSErr(badSettingsData);
  // The one step that can still refuse, as it does during a run; it comes first so that usage,
  // flags and bounds stay untouched then.
  if (OSErr err = setChannelSettings(s))
    return err;
  setUsage(usage);
  setPlayFlags(flags);
  mBounds = b;
  return 0;
}

// ---- the face ----

namespace {
// Null for a channel of another kind as well as for a null channel, so one test covers both.
VideoChannelImpl* videoOf(SGChannel c) { return dynamic_cast<VideoChannelImpl*>(c); }
} // namespace

// Declares v in the calling function and returns from that function when the channel is not a
// video one. It expands to several statements, so it belongs at the top level of a function body,
// not under an unbraced if.
#define KV_VIDEO(c)                 \
  VideoChannelImpl* v = videoOf(c); \
  if (!v)                           \
    return OSErr(badSGChannel);

// Builds a list of the registry's cameras, with their inputs if asked for, and marks the channel's
// own as selected. *list is written only on success.
OSErr SGGetChannelDeviceList(SGChannel c, long selectionFlags, SGDeviceList* list)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGGetChannelDeviceList");
  KV_VIDEO(c);
  if (!list)
    return OSErr(paramErr);
  auto l = std::make_unique<SGDeviceListRecord>();
  auto devices = kvdev::VideoDeviceRegistry::instance().devices();
  const auto& s = v->settings();
  const bool present =
      std::any_of(devices.begin(), devices.end(), [&](auto& d) { return d.uid == s.deviceUID; });
  if (!present) {
    // The channel's own device stays listed, as unavailable, so it can still be shown.
    kvdev::VideoDeviceInfo absent;
    absent.uid = s.deviceUID;
    absent.name = s.deviceName.empty() ? s.deviceUID : s.deviceName;
    absent.alive = false;
    devices.push_back(absent);
  }
  const size_t n = std::min(devices.size(), size_t(256));
  // Sized once before the loop and not grown after it, because the entries below keep pointers to
  // its elements.
  l->inputLists.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& d = devices[i];
    SGDeviceName e;
    copyToPascal(d.name, e.name, sizeof e.name);
    e.flags =
        (d.alive ? 0 : sgDeviceNameFlagDeviceUnavailable) |
        ((d.flags & kvdev::kVideoDeviceInputsAsDevices) ? sgDeviceNameFlagShowInputsAsDevices : 0);
    e.uid = d.uid;
    if (selectionFlags & sgDeviceListIncludeInputs) {
      auto& inputs = l->inputLists[i];
      for (size_t k = 0; k < std::min(d.inputs.size(), size_t(256)); ++k) {
        SGDeviceInputName in;
        copyToPascal(d.inputs[k].name, in.name, sizeof in.name);
        inputs.entry.push_back(in);
      }
      inputs.count = short(inputs.entry.size());
      // Only the channel's own device can have a chosen input. A saved input beyond the listed
      // ones shows as the first.
      inputs.selectedIndex =
          d.uid == s.deviceUID && s.input < inputs.entry.size() ? short(s.input) : 0;
      e.inputs = &inputs;
    }
    if (d.uid == s.deviceUID)
      l->selectedIndex = short(i);
    l->entry.push_back(e);
  }
  l->count = short(l->entry.size());
  // Handed to the caller, who gives it back with SGDisposeDeviceList.
  *list = l.release();
  return 0;
}

OSErr SGDisposeDeviceList(SeqGrabComponent, SGDeviceList list)
{
  KV_ASSERT_MAIN_THREAD();
  std::unique_ptr<SGDeviceListRecord> owned(list);
  return 0;
}

// Each of the three outputs may be null to skip it; a name buffer must hold 256 bytes. The device
// name comes from the settings and so works for an absent camera, while the input name needs the
// registry and is empty without it.
OSErr SGGetChannelDeviceAndInputNames(SGChannel c, uint8_t* deviceName, uint8_t* inputName,
                                      short* inputNumber)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGGetChannelDeviceAndInputNames");
  KV_VIDEO(c);
  const auto& s = v->settings();
  if (deviceName)
    copyToPascal(s.deviceName, deviceName, 256);
  if (inputName) {
    std::string name;
    if (auto d = findDevice(s.deviceUID); d && s.input < d->inputs.size())
      name = d->inputs[s.input].name;
    copyToPascal(name, inputName, 256);
  }
  if (inputNumber)
    *inputNumber = short(s.input);
  return 0;
}

OSErr SGSetChannelDeviceByUID(SGChannel c, const std::string& uid)
{
  KV_ASSERT_MAIN_THREAD();
  KV_VIDEO(c);
  auto d = findDevice(uid);
  if (!d)
    return OSErr(noDeviceForChannel);
  VideoChannelSettings s = v->settings();
  // Choosing the same camera again keeps its size, rate and input, and succeeds even during a run
  // because nothing changes.
  if (s.deviceUID == uid)
    return 0;
  s.deviceUID = d->uid;
  s.deviceName = d->name;
  // Input, size and rate belonged to the old camera and mean nothing for the new one; zero leaves
  // them open. The compressor is kept.
  s.input = 0;
  s.width = s.height = 0;
  s.frameRate = 0;
  return v->setChannelSettings(s);
}

// Accepts a camera's name or its uid. Of two cameras with the same name the first in the
// registry's order is taken, so the uid is the exact way to choose.
OSErr SGSetChannelDevice(SGChannel c, const uint8_t* name)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGSetChannelDevice");
  KV_VIDEO(c);
  if (!name)
    return OSErr(paramErr);
  const std::string wanted = pascalToString(name);
  for (auto& d : kvdev::VideoDeviceRegistry::instance().devices())
    if (d.name == wanted || d.uid == wanted)
      return SGSetChannelDeviceByUID(c, d.uid);
  return OSErr(noDeviceForChannel);
}

OSErr SGSetChannelDeviceInput(SGChannel c, short input)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGSetChannelDeviceInput");
  KV_VIDEO(c);
  auto d = findDevice(v->settings().deviceUID);
  if (!d)
    return OSErr(noDeviceForChannel);
  // A camera that lists no inputs counts as having one, so 0 is accepted for it and 1 is not. With
  // three inputs 0 to 2 are valid.
  if (input < 0 || size_t(input) >= std::max<size_t>(d->inputs.size(), 1))
    return OSErr(paramErr);
  VideoChannelSettings s = v->settings();
  s.input = uint32_t(input);
  return v->setChannelSettings(s);
}

OSErr SGGetSrcVideoBounds(SGChannel c, Rect* r)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGGetSrcVideoBounds");
  KV_VIDEO(c);
  if (!r)
    return OSErr(paramErr);
  return v->srcBounds(r);
}

OSErr SGSetChannelBounds(SGChannel c, const Rect* r)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGSetChannelBounds");
  KV_VIDEO(c);
  // Reversed bounds are refused; empty ones, where two sides are equal, are allowed.
  if (!r || r->right < r->left || r->bottom < r->top)
    return OSErr(paramErr);
  v->setBounds(*r);
  return 0;
}

OSErr SGGetChannelBounds(SGChannel c, Rect* r)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGGetChannelBounds");
  KV_VIDEO(c);
  if (!r)
    return OSErr(paramErr);
  *r = v->bounds();
  return 0;
}

OSErr SGSetGWorld(SGChannel c, GWorldPtr gp, GDHandle gd)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGSetGWorld");
  KV_VIDEO(c);
  // The caller must lock the pixels before handing the world over. A null world passes the check
  // and takes the current one away.
  if (gp && !PixelsLocked(GetGWorldPixMap(gp)))
    return OSErr(paramErr);
  v->setGWorld(gp, gd);
  return 0;
}

OSErr SGGetGWorld(SGChannel c, GWorldPtr* gp, GDHandle* gd)
{
  KV_ASSERT_MAIN_THREAD();
  KV_VIDEO(c);
  if (gp)
    *gp = v->gworld();
  if (gd)
    *gd = v->gdevice();
  return 0;
}

OSErr SGGetChannelSampleDescription(SGChannel c, Handle sampleDesc)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGGetChannelSampleDescription");
  KV_VIDEO(c);
  if (!sampleDesc)
    return OSErr(nilHandleErr);
  return v->sampleDescription(sampleDesc);
}

OSErr SGGetVideoChannelSettings(SGChannel c, VideoChannelSettings* settings)
{
  KV_ASSERT_MAIN_THREAD();
  KV_VIDEO(c);
  if (!settings)
    return OSErr(paramErr);
  *settings = v->settings();
  return 0;
}

// Takes the settings as a whole and does not look up the camera, unlike SGSetChannelDeviceByUID,
// so a camera that is absent now can be set. A run in progress refuses it.
OSErr SGSetVideoChannelSettings(SGChannel c, const VideoChannelSettings& settings)
{
  KV_ASSERT_MAIN_THREAD();
  KV_VIDEO(c);
  if (settings.deviceUID.empty())
    return OSErr(paramErr);
  return v->setChannelSettings(settings);
}

bool SGVideoChannelDeviceAlive(SGChannel c)
{
  KV_ASSERT_MAIN_THREAD();
  auto* v = videoOf(c);
  return v && v->deviceAlive();
}

// A channel that is not a video one gives default counters and not an error. A dropped picture
// here is one the preview missed; the take may still have it.
VideoChannelCounters SGGetVideoChannelCounters(SGChannel c)
{
  auto* v = videoOf(c);
  if (!v)
    return {};
  return {v->queue().delivered(), v->queue().droppedOldest()};
}

void registerVideoChannelType()
{
  // The factory picks the first camera that is alive. Without one no channel is made, and the
  // status says why if the caller gave a place for it; on success the status is left as it was.
  registerChannelType(VideoMediaType,
                      [](SeqGrabComponent grabber,
                         OSErr* status) -> std::unique_ptr<SGChannelImpl> {
                        auto devices = kvdev::VideoDeviceRegistry::instance().devices();
                        auto it = std::find_if(devices.begin(), devices.end(),
                                               [](auto& d) { return d.alive; });
                        if (it == devices.end()) {
                          if (status)
                            *status = OSErr(noDeviceForChannel);
                          return nullptr;
                        }
                        return std::make_unique<VideoChannelImpl>(grabber, *it);
                      });
}
