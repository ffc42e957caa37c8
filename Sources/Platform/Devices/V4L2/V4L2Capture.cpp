// V4L2: capture from one node, mmap streaming on a thread of its own.
// startCapture and stopCapture come from the thread that owns the device (the main thread);
// the frame callback and a vanished node's Died event come from the capture thread.
#include "Devices/V4L2/V4L2Internal.h"

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "Devices/Common/VideoFormatPick.h"

namespace kvdev {
using namespace v4l2;

namespace {

// Packed 4:2:2, two bytes per pixel. run() and negotiateFormat() compute row lengths from this, so
// a codec listed here must have that layout; other codecs pass through as byte strings of varying
// length.
bool isRawCodec(OSType c) { return c == fourcc("yuvs") || c == fourcc("2vuy"); }

// The camera's format for the request and its frame rate nearest the one asked for; null,
// with the status in `none`, when the camera has no such format.
const VideoFormat* chooseFormat(const VideoDeviceInfo& dev, const VideoCaptureRequest& request,
                                double* rate, OSStatus* none)
{
  // The pointer leads into dev.formats, so the caller's copy of the device info must outlive its
  // use.
  const VideoFormat* want = pickVideoFormat(dev.formats, request);
  if (!want) {
    // A request codec of 0 names no codec. formatNotSupported means the named codec is missing
    // altogether; a known codec that fails on other grounds gives deviceCantMeetRequest.
    const bool codecKnown =
        std::any_of(dev.formats.begin(), dev.formats.end(),
                    [&](const VideoFormat& f) { return f.codec == request.codec; });
    *none = request.codec != 0 && !codecKnown ? formatNotSupported : deviceCantMeetRequest;
    return nullptr;
  }
  *rate = want->frameRates.empty() ? 0 : want->frameRates.front();
  // For rates 30 and 15, a request for 20 gives 15 (5 away against 10). On a tie the earlier entry
  // wins, which is the faster one, as videoDeviceFromV4L2 sorts fastest first.
  if (request.frameRate > 0 && !want->frameRates.empty())
    *rate = *std::min_element(want->frameRates.begin(), want->frameRates.end(),
                              [&](double a, double b) {
                                return std::fabs(a - request.frameRate) <
                                       std::fabs(b - request.frameRate);
                              });
  return want;
}

// One camera, known by its uid in the shared V4L2State. The owning thread fills a Capture step by
// step and starts the thread last; from then on run() uses that Capture without a lock, and the
// owner may free it only after joining.
class V4L2CameraDevice final : public VideoDevice {
public:
  V4L2CameraDevice(std::shared_ptr<V4L2State> state, std::string uid)
      : mState(std::move(state)), mUid(std::move(uid))
  {
  }
  ~V4L2CameraDevice() override { stopCapture(); }

  VideoDeviceInfo info() const override { return mState->find(mUid).value_or(VideoDeviceInfo{}); }
  OSStatus startCapture(const VideoCaptureRequest& request, VideoFrameProc proc,
                        VideoFormat* chosen, double* chosenRate) override;
  void stopCapture() override;

private:
  // MAP_FAILED marks an entry that was never mapped, so a capture that fails halfway through
  // mapBuffers can still be torn down.
  struct Mapping {
    void* start = MAP_FAILED;
    size_t length = 0;
  };
  // All that belongs to one run of the stream. The thread must have been joined before this is
  // destroyed: the destructor unmaps the memory run() reads, and destroying a joinable std::thread
  // ends the process.
  struct Capture {
    Fd fd;
    Fd stopEvent;
    std::vector<Mapping> buffers;
    bool streaming = false;
    VideoFrameProc proc;
    OSType codec = 0;
    int32_t width = 0, height = 0;
    size_t bytesPerLine = 0;     // packed 4:2:2 rows may be padded
    std::vector<uint8_t> repack; // tight rows, when they are
    std::thread thread;
    ~Capture();
  };
  void run(Capture* c);
  // For use only before the thread has started. It frees the Capture, so the caller's reference is
  // dead afterwards and the step must return at once.
  OSStatus fail(const char* what, OSStatus status);
  // startCapture's steps, in order: the node opened and its input chosen, the format and
  // the frame rate negotiated (the driver's answer is what holds), the buffers mapped and
  // queued, the stream on with its thread. A failed step has logged and dropped the capture.
  OSStatus openDevice(Capture& c, const VideoDeviceInfo& dev, uint32_t input);
  OSStatus negotiateFormat(Capture& c, const VideoFormat& want);
  static void negotiateRate(Capture& c, double* rate);
  OSStatus mapBuffers(Capture& c);
  OSStatus streamOn(Capture& c);

  std::shared_ptr<V4L2State> mState;
  std::string mUid;
  // the thread that starts and stops
  std::unique_ptr<Capture> mCapture;
};

// The stream goes off before the buffers are unmapped, so the driver no longer fills them. The
// descriptors close after this body, as the members are destroyed.
V4L2CameraDevice::Capture::~Capture()
{
  if (streaming && fd) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2Ioctl(fd.get(), VIDIOC_STREAMOFF, &type); // may fail on a vanished device: fine
  }
  for (auto& m : buffers)
    if (m.start != MAP_FAILED)
      ::munmap(m.start, m.length);
}

OSStatus V4L2CameraDevice::fail(const char* what, OSStatus status)
{
  KV_LOG_ERR(what, status);
  mCapture.reset();
  return status;
}

OSStatus V4L2CameraDevice::startCapture(const VideoCaptureRequest& request, VideoFrameProc proc,
                                        VideoFormat* chosen, double* chosenRate)
{
  KV_FAULT("VideoDeviceStartCapture", fourcc("v4l2"));
  // Checked before stopCapture, so a call without a callback leaves a running capture as it was.
  if (!proc)
    return paramErr;
  // A capture already running ends here, even when one of the checks below then refuses the new
  // request.
  stopCapture();
  const auto dev = mState->find(mUid);
  if (!dev)
    return noDeviceForChannel;
  if (!dev->alive)
    return deviceGone;
  // A device that lists no inputs ignores request.input; one with three takes 0 to 2.
  if (!dev->inputs.empty() && request.input >= dev->inputs.size())
    return paramErr;

  double rate = 0;
  OSStatus none = noErr;
  const VideoFormat* want = chooseFormat(*dev, request, &rate, &none);
  if (!want)
    return none;

  // From here on each failing step drops mCapture through fail(), so `c` must not be touched after
  // an error.
  mCapture = std::make_unique<Capture>();
  Capture& c = *mCapture;
  c.proc = std::move(proc);
  if (OSStatus err = openDevice(c, *dev, request.input))
    return err;
  if (OSStatus err = negotiateFormat(c, *want))
    return err;
  negotiateRate(c, &rate);
  if (OSStatus err = mapBuffers(c))
    return err;
  if (OSStatus err = streamOn(c))
    return err;

  // These are the driver's answers, not the request. The rate is 0 when the camera lists none for
  // this format.
  if (chosen)
    *chosen = {c.codec, c.width, c.height, {rate}};
  if (chosenRate)
    *chosenRate = rate;
  return noErr;
}

OSStatus V4L2CameraDevice::openDevice(Capture& c, const VideoDeviceInfo& dev, uint32_t input)
{
  // The uid is the prefix plus the node's path: "v4l2:/dev/video0" opens "/dev/video0".
  const std::string path = mUid.substr(std::strlen(kUidPrefix));
  // openNode opens non-blocking, so DQBUF in run() returns EAGAIN instead of hanging where a stop
  // could not reach it.
  c.fd = Fd(openNode(path));
  if (!c.fd)
    return fail("-[V4L2CameraDevice startCapture] open", v4l2Status(errno));

  if (!dev.inputs.empty()) {
    // The input comes before the format, because V4L2 lets a switch of input change the format.
    int in = int(input);
    if (v4l2Ioctl(c.fd.get(), VIDIOC_S_INPUT, &in) < 0)
      return fail("-[V4L2CameraDevice startCapture] S_INPUT", v4l2Status(errno));
  }
  return noErr;
}

OSStatus V4L2CameraDevice::negotiateFormat(Capture& c, const VideoFormat& want)
{
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = uint32_t(want.width);
  fmt.fmt.pix.height = uint32_t(want.height);
  fmt.fmt.pix.pixelformat = v4l2FromCodec(want.codec);
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  if (v4l2Ioctl(c.fd.get(), VIDIOC_S_FMT, &fmt) < 0)
    return fail("-[V4L2CameraDevice startCapture] S_FMT", v4l2Status(errno));
  // The driver may have chosen otherwise; take what it says.
  c.codec = codecFromV4L2(fmt.fmt.pix.pixelformat);
  c.width = int32_t(fmt.fmt.pix.width);
  c.height = int32_t(fmt.fmt.pix.height);
  // The driver may answer with a pixel format that has no row in our table; nobody downstream
  // could name such frames.
  if (c.codec == 0)
    return fail("-[V4L2CameraDevice startCapture] format", formatNotSupported);
  if (isRawCodec(c.codec)) {
    const size_t row = size_t(c.width) * 2;
    // The larger of the two guards against a driver that reports 0 or too little. At 640 wide a
    // row is 1280 bytes; with 1344 reported, each row carries 64 bytes of padding and repack gets
    // 1280 * 480 = 614400 bytes.
    c.bytesPerLine = std::max<size_t>(fmt.fmt.pix.bytesperline, row);
    if (c.bytesPerLine != row)
      c.repack.resize(row * size_t(c.height));
  }
  return noErr;
}

// A driver that refuses the rate keeps its own; `rate` becomes the one it took.
void V4L2CameraDevice::negotiateRate(Capture& c, double* rate)
{
  if (*rate <= 0)
    return;
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // V4L2 wants seconds per frame, so the rate goes in inverted, with 1000 above to keep three
  // decimals: 29.97 becomes 1000/29970. An answer of 1/30 reads back as 30.
  parm.parm.capture.timeperframe.numerator = 1000;
  parm.parm.capture.timeperframe.denominator = uint32_t(std::lround(*rate * 1000));
  if (v4l2Ioctl(c.fd.get(), VIDIOC_S_PARM, &parm) == 0 &&
      parm.parm.capture.timeperframe.numerator != 0)
    *rate = double(parm.parm.capture.timeperframe.denominator) /
            double(parm.parm.capture.timeperframe.numerator);
}

OSStatus V4L2CameraDevice::mapBuffers(Capture& c)
{
  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (v4l2Ioctl(c.fd.get(), VIDIOC_REQBUFS, &req) < 0)
    return fail("-[V4L2CameraDevice startCapture] REQBUFS", v4l2Status(errno));
  // The driver may grant another count than asked for. With a single buffer it would have nothing
  // to fill while the callback holds the frame.
  if (req.count < 2)
    return fail("-[V4L2CameraDevice startCapture] REQBUFS", memFullErr);
  c.buffers.resize(req.count);
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (v4l2Ioctl(c.fd.get(), VIDIOC_QUERYBUF, &b) < 0)
      return fail("-[V4L2CameraDevice startCapture] QUERYBUF", v4l2Status(errno));
    void* p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd.get(),
                     off_t(b.m.offset));
    if (p == MAP_FAILED)
      return fail("-[V4L2CameraDevice startCapture] mmap", v4l2Status(errno));
    // Recorded before QBUF, so that the destructor unmaps it if queueing fails.
    c.buffers[i] = {p, b.length};
    if (v4l2Ioctl(c.fd.get(), VIDIOC_QBUF, &b) < 0)
      return fail("-[V4L2CameraDevice startCapture] QBUF", v4l2Status(errno));
  }
  return noErr;
}

OSStatus V4L2CameraDevice::streamOn(Capture& c)
{
  c.stopEvent = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c.stopEvent)
    return fail("-[V4L2CameraDevice startCapture] eventfd", v4l2Status(errno));
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (v4l2Ioctl(c.fd.get(), VIDIOC_STREAMON, &type) < 0)
    return fail("-[V4L2CameraDevice startCapture] STREAMON", v4l2Status(errno));
  // Set before the thread starts, since the destructor sends STREAMOFF only when this is true.
  c.streaming = true;
  Capture* cp = &c;
  c.thread = std::thread([this, cp] { run(cp); });
  return noErr;
}

// Leaves by two ways: `return` when asked to stop, which announces nothing, and `break` when the
// device is lost, which leads to the Died event below the loop.
void V4L2CameraDevice::run(Capture* c)
{
  bool loggedBadFrame = false;
  bool loggedError = false;
  uint64_t sequence = 0;
  const size_t rawBytes = size_t(c->width) * size_t(c->height) * 2;
  for (;;) {
    pollfd fds[2] = {{c->fd.get(), POLLIN, 0}, {c->stopEvent.get(), POLLIN, 0}};
    const int r = pollRetry(fds, 2, kPollTimeoutMs);
    // Looked at first, so a stop wins over a frame that is ready at the same moment.
    if (fds[1].revents & POLLIN)
      return;
    if (r == 0)
      continue; // a stalled device: keep waiting, stoppable
    if (r < 0 || (fds[0].revents & POLLNVAL))
      break;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (v4l2Ioctl(c->fd.get(), VIDIOC_DQBUF, &b) < 0) {
      if (errno == EAGAIN)
        continue;
      if (errno == ENODEV || errno == EIO || errno == ENXIO)
        break; // unplugged
      if (!loggedError) {
        loggedError = true;
        KV_LOG_ERR("-[V4L2CameraDevice run] DQBUF", v4l2Status(errno));
      }
      if (fds[0].revents & (POLLERR | POLLHUP))
        break;
      continue;
    }
    // The driver's capture time when it is on the monotonic clock (steady_clock's own),
    // else the time we took the frame.
    int64_t now = steadyNowNs();
    // A time of 12 s and 500000 us becomes 12500000000 ns. A zero stamp, or one later than now, is
    // passed over, so hostTimeNs never lies ahead of the moment the frame was taken.
    if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
        (b.timestamp.tv_sec != 0 || b.timestamp.tv_usec != 0)) {
      const int64_t t =
          int64_t(b.timestamp.tv_sec) * 1000000000 + int64_t(b.timestamp.tv_usec) * 1000;
      if (t <= now)
        now = t;
    }
    if (b.index < c->buffers.size()) {
      const auto& m = c->buffers[b.index];
      // Clipped to the mapping, so a wrong bytesused cannot lead to reads beyond it.
      const size_t used = std::min<size_t>(b.bytesused, m.length);
      const bool raw = isRawCodec(c->codec);
      const size_t row = size_t(c->width) * 2;
      // The last row may come without its padding: for 480 rows of 1344 with 1280 used, 1344 * 479
      // + 1280 = 645056 bytes are enough. A shorter raw frame counts as bad.
      const size_t rawUsed =
          raw && c->height > 0 ? c->bytesPerLine * size_t(c->height - 1) + row : 0;
      const bool ok = !(b.flags & V4L2_BUF_FLAG_ERROR) && used > 0 && (!raw || used >= rawUsed);
      if (ok) {
        VideoFrame f;
        f.data = static_cast<const uint8_t*>(m.start);
        f.size = raw ? rawBytes : used;
        if (raw && !c->repack.empty()) {
          for (int32_t y = 0; y < c->height; ++y)
            std::memcpy(c->repack.data() + size_t(y) * row, f.data + size_t(y) * c->bytesPerLine,
                        row);
          f.data = c->repack.data();
        }
        f.codec = c->codec;
        f.width = c->width;
        f.height = c->height;
        f.hostTimeNs = now;
        // Counts delivered frames only; a bad frame uses up no number.
        f.sequence = sequence++;
        // The data lies in the driver's buffer or in repack, and both are reused after this call.
        // A callback that needs the picture longer must copy it.
        c->proc(f);
      } else if (!loggedBadFrame) {
        loggedBadFrame = true; // once per capture, not per frame
        KV_LOG_ERR("-[V4L2CameraDevice run] frame", codecBadDataErr);
      }
    }
    // Bad frames are queued again too; otherwise each would cost the driver a buffer until none
    // were left.
    if (v4l2Ioctl(c->fd.get(), VIDIOC_QBUF, &b) < 0 && (errno == ENODEV || errno == EIO))
      break;
  }
  // The device went away under us: no more frames; the device shows as gone.
  KV_LOG_ERR("-[V4L2CameraDevice run]", deviceGone);
  // markGone is true only for the first to notice, so Died is not posted twice when the device was
  // already marked gone.
  if (mState->markGone(mUid))
    mState->notifier.post(mUid, VideoDeviceEvent::Died);
}

// Does nothing when no capture exists. It joins the capture thread, so it must not be called from
// the frame callback; once it returns, no further callback comes.
void V4L2CameraDevice::stopCapture()
{
  if (!mCapture)
    return;
  if (mCapture->stopEvent) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(mCapture->stopEvent.get(), &one, sizeof(one));
  }
  // Joined before the reset, which unmaps the buffers the callback may still be reading.
  if (mCapture->thread.joinable())
    mCapture->thread.join();
  mCapture.reset();
}

} // namespace

// The camera shares ownership of the state, so the list and notifier its capture thread uses live
// at least as long as it does. The uid is not checked here; startCapture looks it up.
std::shared_ptr<VideoDevice> v4l2::openV4L2Camera(std::shared_ptr<V4L2State> state, std::string uid)
{
  return std::make_shared<V4L2CameraDevice>(std::move(state), std::move(uid));
}

} // namespace kvdev
