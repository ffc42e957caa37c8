/*
 * Captures video from V4L2 cameras and keeps the list of those found in one folder. A node is
 * queried into a plain description, which a mapping without device access turns into the info
 * callers see; a text form parses into the same description. The list sits in a mutex-guarded
 * state shared by the backend, its opened cameras and their threads, so a loss seen by both the
 * folder watcher and a capture thread is announced once. A capture negotiates its format, maps and
 * queues buffers, starts streaming, then starts its thread; stopping joins that thread before
 * anything is unmapped.
 */
#include "Devices/V4L2/V4L2Camera.h"
#include "Devices/Common/VideoDeviceNotifier.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"

namespace kvdev {
namespace {

// Searched from the top in both directions, so row order matters: both JPEG pixel formats map to
// "jpeg", but "jpeg" maps back to the first of them, MJPEG.
constexpr V4L2FormatRow kFormatTable[] = {
    {V4L2_PIX_FMT_YUYV, fourcc("yuvs")},
    {V4L2_PIX_FMT_UYVY, fourcc("2vuy")},
    {V4L2_PIX_FMT_MJPEG, fourcc("jpeg")},
    {V4L2_PIX_FMT_JPEG, fourcc("jpeg")},  // older drivers say JPEG for the same thing
    {V4L2_PIX_FMT_H264, fourcc("avc1")},
};

// Caps on what one device may claim, for real nodes and recorded texts alike.
constexpr size_t kMaxDevices = 64;
constexpr size_t kMaxInputs = 32;
constexpr size_t kMaxFormats = 64;
constexpr size_t kMaxSizes = 128;
constexpr size_t kMaxIntervals = 64;
// Only a request: the driver may grant another number, and startCapture goes by the count it
// returns.
constexpr uint32_t kBufferCount = 4;
// Bounds one wait, not the time a stop takes: the stop event wakes the poll at once.
constexpr int kPollTimeoutMs = 500;
// A uid is this prefix plus the node's path, as in "v4l2:/dev/video0". startCapture cuts the
// prefix off by its length to get the path back, so the two must stay in step.
constexpr const char* kUidPrefix = "v4l2:";

bool isRawCodec(OSType c) { return c == fourcc("yuvs") || c == fourcc("2vuy"); }

// Folds system errors into the few statuses callers see. ENOTTY and EINVAL, the usual replies of a
// node that does not support a request, count as no device, and anything unlisted becomes ioErr.
OSStatus statusFromErrno(int e)
{
  switch (e) {
  case ENOENT:
    return fnfErr;
  case EACCES:
  case EPERM:
    return permErr;
  case EBUSY:
    return deviceBusy;
  case ENODEV:
  case ENXIO:
    return deviceGone;
  case ENOTTY:
  case EINVAL:
    return noDeviceForChannel;
  case ENOMEM:
    return memFullErr;
  default:
    return ioErr;
  }
}

// Driver text sits in fixed-size arrays that may be full to the last byte, so the length is tested
// before each byte is read.
std::string cString(const uint8_t* s, size_t max)
{
  size_t n = 0;
  while (n < max && s[n])
    ++n;
  return std::string(reinterpret_cast<const char*>(s), n);
}

// A file descriptor closed at the end of its scope.
class Fd {
public:
  explicit Fd(int fd = -1) : mFd(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so exactly one object closes the descriptor.
  Fd(Fd&& o) noexcept : mFd(std::exchange(o.mFd, -1)) {}
  Fd& operator=(Fd&& o) noexcept
  {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      mFd = std::exchange(o.mFd, -1);
    }
    return *this;
  }
  int get() const { return mFd; }
  // Descriptor 0 is valid, so only negative values count as empty.
  explicit operator bool() const { return mFd >= 0; }
  void reset()
  {
    if (mFd >= 0)
      ::close(mFd);
    mFd = -1;
  }

private:
  int mFd;
};

// Non-blocking, so that taking a buffer when none is ready returns EAGAIN instead of hanging the
// capture thread beyond the reach of a stop. On failure errno is left for the caller to translate.
int openNode(const std::string& path)
{
  int fd;
  do
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// A signal restarts the wait with the full timeout, so the total wait can exceed timeoutMs. A
// timeout of -1 waits until something happens.
int pollRetry(pollfd* fds, nfds_t n, int timeoutMs)
{
  int r;
  do
    r = ::poll(fds, n, timeoutMs);
  while (r < 0 && errno == EINTR);
  return r;
}

// Sizes offered within a stepwise or continuous range: the usual ones that fit the steps,
// and the largest.
std::vector<std::pair<uint32_t, uint32_t>> sizesInRange(const v4l2_frmsize_stepwise& s)
{
  // For a range from 160 x 120 to 1280 x 960 with steps of 16 and 8, the first four sizes fit (800
  // - 160 = 640 is a multiple of 16, 600 - 120 = 480 of 8). The two larger ones do not, and 1280 x
  // 960 is then added as the maximum.
  static constexpr std::pair<uint32_t, uint32_t> kCommon[] = {
      {320, 240}, {640, 480}, {800, 600}, {1280, 720}, {1920, 1080}, {3840, 2160}};
  std::vector<std::pair<uint32_t, uint32_t>> out;
  auto fits = [&](uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
    // A step of 0 or 1 allows every value in the range; testing it first also keeps the remainder
    // from dividing by zero.
    return v >= lo && v <= hi && (step <= 1 || (v - lo) % step == 0);
  };
  for (auto [w, h] : kCommon)
    if (fits(w, s.min_width, s.max_width, s.step_width) &&
        fits(h, s.min_height, s.max_height, s.step_height))
      out.emplace_back(w, h);
  if (std::find(out.begin(), out.end(), std::make_pair(s.max_width, s.max_height)) == out.end())
    out.emplace_back(s.max_width, s.max_height);
  return out;
}

// Intervals are seconds per frame as a fraction, so 1/30 means 30 frames a second. Any failed call
// ends the list, normally the one past the last index; a driver that reports no intervals gives an
// empty list, which later means an unknown rate.
std::vector<V4L2Interval> queryIntervals(int fd, uint32_t pixfmt, uint32_t w, uint32_t h)
{
  std::vector<V4L2Interval> out;
  for (uint32_t i = 0; i < kMaxIntervals; ++i) {
    v4l2_frmivalenum iv{};
    iv.index = i;
    iv.pixel_format = pixfmt;
    iv.width = w;
    iv.height = h;
    if (v4l2Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0)
      break;
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      out.push_back({iv.discrete.numerator, iv.discrete.denominator});
    } else {
      // A range: its fastest and slowest rates.
      out.push_back({iv.stepwise.min.numerator, iv.stepwise.min.denominator});
      // A range is described in full by one reply, so there is no further index to ask for.
      out.push_back({iv.stepwise.max.numerator, iv.stepwise.max.denominator});
      break;
    }
  }
  return out;
}

// ---- text form helpers ----

std::vector<std::string_view> splitWords(std::string_view line)
{
  // The words are views into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t')
      ++j;
    if (j > i)
      words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// What follows the keyword, trimmed.
std::string restOf(std::string_view line, std::string_view keyword)
{
  // The keyword must occur in the line. Callers pass the line's first word, so the first match is
  // the keyword itself, or an empty keyword, which matches at 0 and leaves only the trimming:
  // "card  USB Cam " with "card" gives "USB Cam".
  auto at = line.find(keyword);
  std::string_view rest = line.substr(at + keyword.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
    rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
    rest.remove_suffix(1);
  return std::string(rest);
}

// The whole text must be one number: "12a", an empty text and a value beyond 32 bits all fail. On
// failure *out may already have been written.
bool parseUint(std::string_view s, uint32_t* out, int base = 10)
{
  // from_chars does not accept a 0x prefix, so it is removed here. A bare "0x" is left as it is
  // and fails at the x.
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    s.remove_prefix(2);
  if (s.empty())
    return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits at the first separator, so "640x480" with 'x' gives 640 and 480. *a may be set even when
// the second half fails.
bool parsePair(std::string_view s, char sep, uint32_t* a, uint32_t* b)
{
  const auto at = s.find(sep);
  return at != std::string_view::npos && parseUint(s.substr(0, at), a) &&
         parseUint(s.substr(at + 1), b);
}

// ---- shared state of the backend and its devices ----

struct V4L2State {
  std::string folder;
  // Events are posted by the callers of markGone and upsert after those have returned, so the
  // mutex is not held while posting.
  VideoDeviceNotifier notifier;
  mutable std::mutex mutex;
  // guarded by mutex
  std::vector<VideoDeviceInfo> devices;  // in the order they were found

  // Returns a copy, so callers can go through the list without the lock while another thread
  // changes it.
  std::vector<VideoDeviceInfo> snapshot() const
  {
    std::lock_guard lock(mutex);
    return devices;
  }
  std::optional<VideoDeviceInfo> find(const std::string& uid) const
  {
    std::lock_guard lock(mutex);
    for (const auto& d : devices)
      if (d.uid == uid)
        return d;
    return std::nullopt;
  }
  // Marks a device gone; true when it was alive (so the caller announces it once).
  bool markGone(const std::string& uid)
  {
    // Test and change happen under one lock. When the watcher and a capture thread notice the same
    // loss, only the first gets true. The entry stays in the list as not alive, so the device can
    // come back under the same uid.
    std::lock_guard lock(mutex);
    for (auto& d : devices)
      if (d.uid == uid && d.alive) {
        d.alive = false;
        return true;
      }
    return false;
  }
  // Takes in a device found at a node; gives the event to announce, if any.
  std::optional<VideoDeviceEvent> upsert(VideoDeviceInfo info)
  {
    std::lock_guard lock(mutex);
    for (auto& d : devices)
      if (d.uid == info.uid) {
        const bool wasAlive = d.alive;
        // Compared before the old entry is overwritten below. Order counts: the same formats in
        // another sequence are seen as a change.
        const bool sameFormats = std::equal(
            d.formats.begin(), d.formats.end(), info.formats.begin(), info.formats.end(),
            [](const VideoFormat& a, const VideoFormat& b) {
              return a.codec == b.codec && a.width == b.width && a.height == b.height &&
                     a.frameRates == b.frameRates;
            });
        d = std::move(info);
        // Coming back outranks a change of formats, so a device that returns with new formats is
        // reported only as Revived. A changed name or input list is stored without an event.
        if (!wasAlive)
          return VideoDeviceEvent::Revived;
        if (!sameFormats)
          return VideoDeviceEvent::FormatsChanged;
        return std::nullopt;
      }
    // Gone devices keep their entries and count towards this cap. A new device beyond it is
    // dropped silently.
    if (devices.size() >= kMaxDevices)
      return std::nullopt;
    devices.push_back(std::move(info));
    return VideoDeviceEvent::DeviceListChanged;
  }
};

// ---- capture ----

class V4L2CameraDevice final : public VideoDevice {
public:
  // Holding the state by shared pointer lets an opened camera outlive the backend that made it.
  V4L2CameraDevice(std::shared_ptr<V4L2State> state, std::string uid)
      : mState(std::move(state)), mUid(std::move(uid))
  {
  }
  ~V4L2CameraDevice() override { stopCapture(); }

  // Looked up afresh on each call, so it follows changes made by the watcher. An unknown uid gives
  // a default-constructed info.
  VideoDeviceInfo info() const override { return mState->find(mUid).value_or(VideoDeviceInfo{}); }
  OSStatus startCapture(const VideoCaptureRequest& request, VideoFrameProc proc,
                        VideoFormat* chosen, double* chosenRate) override;
  void stopCapture() override;

private:
  struct Mapping {
    void* start = MAP_FAILED;
    size_t length = 0;
  };
  // Everything one capture owns, so destroying it releases everything. startCapture fills it in
  // before the thread starts; from then on the thread uses it through a plain pointer, so it must
  // be joined before this is destroyed.
  struct Capture {
    Fd fd;
    Fd stopEvent;
    std::vector<Mapping> buffers;
    bool streaming = false;
    VideoFrameProc proc;
    OSType codec = 0;
    int32_t width = 0, height = 0;
    size_t bytesPerLine = 0;       // packed 4:2:2 rows may be padded
    std::vector<uint8_t> repack;   // tight rows, when they are
    std::thread thread;
    ~Capture();
  };
  void run(Capture* c);
  OSStatus fail(const char* what, OSStatus status);

  std::shared_ptr<V4L2State> mState;
  std::string mUid;
  // the thread that starts and stops
  std::unique_ptr<Capture> mCapture;
};

V4L2CameraDevice::Capture::~Capture()
{
  // The body runs before the members are destroyed, so streaming stops and the buffers are
  // unmapped while the descriptor is still open. Streaming is set only once STREAMON has
  // succeeded, so a half-built capture skips that call.
  if (streaming && fd) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2Ioctl(fd.get(), VIDIOC_STREAMOFF, &type);  // may fail on a vanished device: fine
  }
  for (auto& m : buffers)
    if (m.start != MAP_FAILED)
      ::munmap(m.start, m.length);
}

// Drops the partly built capture, which closes and unmaps whatever was obtained so far. It is used
// only before the capture thread starts. Callers translate errno in the argument, before logging
// or closing can change it.
OSStatus V4L2CameraDevice::fail(const char* what, OSStatus status)
{
  KV_LOG_ERR(what, status);
  mCapture.reset();
  return status;
}

// Picks a listed format, opens the node and sets it up, then hands over to the capture thread. An
// empty proc is refused with a running capture left alone; any later failure leaves no capture
// running. The values reported back are those the driver settled on, not those requested.
OSStatus V4L2CameraDevice::startCapture(const VideoCaptureRequest& request, VideoFrameProc proc,
                                        VideoFormat* chosen, double* chosenRate)
{
  KV_FAULT("VideoDeviceStartCapture", fourcc("v4l2"));
  if (!proc)
    return paramErr;
  stopCapture();
  // A copy of the entry: the watcher may replace the original meanwhile, and want below points
  // into this copy.
  const auto dev = mState->find(mUid);
  if (!dev)
    return noDeviceForChannel;
  if (!dev->alive)
    return deviceGone;
  // A device that lists no inputs ignores the requested number, and S_INPUT is skipped for it
  // further down.
  if (!dev->inputs.empty() && request.input >= dev->inputs.size())
    return paramErr;

  const VideoFormat* want = nullptr;
  // The first match in listed order wins, so codec 0 with size 0 x 0 takes the first format. Only
  // both dimensions being zero means any size; a single zero matches nothing, since the mapping
  // drops zero sizes.
  for (const auto& f : dev->formats) {
    const bool codecOk = request.codec == 0 || f.codec == request.codec;
    const bool sizeOk = (request.width == 0 && request.height == 0) ||
                        (f.width == request.width && f.height == request.height);
    if (codecOk && sizeOk) {
      want = &f;
      break;
    }
  }
  if (!want) {
    const bool codecKnown = std::any_of(dev->formats.begin(), dev->formats.end(),
                                        [&](const VideoFormat& f) { return f.codec == request.codec; });
    // Tells a codec the device does not have from a size it does not offer in that codec.
    return request.codec != 0 && !codecKnown ? formatNotSupported : deviceCantMeetRequest;
  }
  // Rates are sorted fastest first, so the front is the fastest. Zero means the device reported
  // none.
  double rate = want->frameRates.empty() ? 0 : want->frameRates.front();
  if (request.frameRate > 0 && !want->frameRates.empty())
    rate = *std::min_element(want->frameRates.begin(), want->frameRates.end(),
                             [&](double a, double b) {
                               return std::fabs(a - request.frameRate) <
                                      std::fabs(b - request.frameRate);
                             });

  mCapture = std::make_unique<Capture>();
  Capture& c = *mCapture;
  c.proc = std::move(proc);
  const std::string path = mUid.substr(std::strlen(kUidPrefix));
  c.fd = Fd(openNode(path));
  if (!c.fd)
    return fail("V4L2CameraDevice::startCapture open", statusFromErrno(errno));

  // The input is chosen before the format because switching inputs may change what the driver has
  // set.
  if (!dev->inputs.empty()) {
    int input = int(request.input);
    if (v4l2Ioctl(c.fd.get(), VIDIOC_S_INPUT, &input) < 0)
      return fail("V4L2CameraDevice::startCapture S_INPUT", statusFromErrno(errno));
  }
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = uint32_t(want->width);
  fmt.fmt.pix.height = uint32_t(want->height);
  fmt.fmt.pix.pixelformat = v4l2FromCodec(want->codec);
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  if (v4l2Ioctl(c.fd.get(), VIDIOC_S_FMT, &fmt) < 0)
    return fail("V4L2CameraDevice::startCapture S_FMT", statusFromErrno(errno));
  // The driver may have chosen otherwise; take what it says.
  c.codec = codecFromV4L2(fmt.fmt.pix.pixelformat);
  c.width = int32_t(fmt.fmt.pix.width);
  c.height = int32_t(fmt.fmt.pix.height);
  if (c.codec == 0)
    return fail("V4L2CameraDevice::startCapture format", formatNotSupported);
  // For a width of 640 a tight row is 1280 bytes. If the driver reports 1344 bytes per line,
  // repack gets 1280 x height bytes and run() copies each row without its padding; if the two are
  // equal, repack stays empty and frames are passed on directly.
  if (isRawCodec(c.codec)) {
    const size_t row = size_t(c.width) * 2;
    c.bytesPerLine = std::max<size_t>(fmt.fmt.pix.bytesperline, row);
    if (c.bytesPerLine != row)
      c.repack.resize(row * size_t(c.height));
  }

  if (rate > 0) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1000;
    // Thousandths keep fractional rates: 29.97 is asked for as 1000/29970 of a second.
    parm.parm.capture.timeperframe.denominator = uint32_t(std::lround(rate * 1000));
    // The driver writes back the interval it chose, and 1/25 becomes a rate of 25. A refusal is
    // not fatal: the capture goes on and the listed rate is reported.
    if (v4l2Ioctl(c.fd.get(), VIDIOC_S_PARM, &parm) == 0 &&
        parm.parm.capture.timeperframe.numerator != 0)
      rate = double(parm.parm.capture.timeperframe.denominator) /
             double(parm.parm.capture.timeperframe.numerator);
  }

  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (v4l2Ioctl(c.fd.get(), VIDIOC_REQBUFS, &req) < 0)
    return fail("V4L2CameraDevice::startCapture REQBUFS", statusFromErrno(errno));
  // With a single buffer the driver would have nothing to fill while run() holds it.
  if (req.count < 2)
    return fail("V4L2CameraDevice::startCapture REQBUFS", memFullErr);
  // Sized before mapping so that entries not yet reached keep MAP_FAILED and are skipped by the
  // clean-up if a later step fails.
  c.buffers.resize(req.count);
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (v4l2Ioctl(c.fd.get(), VIDIOC_QUERYBUF, &b) < 0)
      return fail("V4L2CameraDevice::startCapture QUERYBUF", statusFromErrno(errno));
    void* p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd.get(),
                     off_t(b.m.offset));
    if (p == MAP_FAILED)
      return fail("V4L2CameraDevice::startCapture mmap", statusFromErrno(errno));
    c.buffers[i] = {p, b.length};
    // Every buffer is queued before streaming starts, so the driver has somewhere to put the first
    // frames. QUERYBUF has already filled b with what this call needs.
    if (v4l2Ioctl(c.fd.get(), VIDIOC_QBUF, &b) < 0)
      return fail("V4L2CameraDevice::startCapture QBUF", statusFromErrno(errno));
  }
  c.stopEvent = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c.stopEvent)
    return fail("V4L2CameraDevice::startCapture eventfd", statusFromErrno(errno));
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (v4l2Ioctl(c.fd.get(), VIDIOC_STREAMON, &type) < 0)
    return fail("V4L2CameraDevice::startCapture STREAMON", statusFromErrno(errno));
  c.streaming = true;
  // The thread is the last thing created, so no failure path has to join it. The capture stays at
  // this address until stopCapture has joined the thread.
  Capture* cp = mCapture.get();
  c.thread = std::thread([this, cp] { run(cp); });

  if (chosen)
    *chosen = {c.codec, c.width, c.height, {rate}};
  if (chosenRate)
    *chosenRate = rate;
  return noErr;
}

// Loops on the capture thread: waits, takes a filled buffer, hands it to the callback and queues
// it again. A stop returns straight from the loop; breaking out of it means the device was lost
// and leads to the announcement at the end.
void V4L2CameraDevice::run(Capture* c)
{
  bool loggedBadFrame = false;
  bool loggedError = false;
  uint64_t sequence = 0;
  const size_t rawBytes = size_t(c->width) * size_t(c->height) * 2;
  for (;;) {
    pollfd fds[2] = {{c->fd.get(), POLLIN, 0}, {c->stopEvent.get(), POLLIN, 0}};
    const int r = pollRetry(fds, 2, kPollTimeoutMs);
    // Checked before the camera, so once the stop is seen no further frame is delivered, even if
    // one is ready.
    if (fds[1].revents & POLLIN)
      return;
    if (r == 0)
      continue;  // a stalled device: keep waiting, stoppable
    if (r < 0 || (fds[0].revents & POLLNVAL))
      break;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (v4l2Ioctl(c->fd.get(), VIDIOC_DQBUF, &b) < 0) {
      // The poll can wake without a finished buffer, and the non-blocking descriptor then reports
      // EAGAIN.
      if (errno == EAGAIN)
        continue;
      if (errno == ENODEV || errno == EIO || errno == ENXIO)
        break;  // unplugged
      // Other errors are logged once and tried again, unless the poll also reported an error or
      // hang-up, which is treated as a lost device.
      if (!loggedError) {
        loggedError = true;
        KV_LOG_ERR("V4L2CameraDevice::run DQBUF", statusFromErrno(errno));
      }
      if (fds[0].revents & (POLLERR | POLLHUP))
        break;
      continue;
    }
    // The driver's capture time when it is on the monotonic clock (steady_clock's own),
    // else the time we took the frame.
    int64_t now = steadyNowNs();
    if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
        (b.timestamp.tv_sec != 0 || b.timestamp.tv_usec != 0)) {
      const int64_t t = int64_t(b.timestamp.tv_sec) * 1000000000 + int64_t(b.timestamp.tv_usec) * 1000;
      // A driver time later than the present is rejected, so a frame is never stamped after the
      // moment it was taken.
      if (t <= now)
        now = t;
    }
    if (b.index < c->buffers.size()) {
      const auto& m = c->buffers[b.index];
      // Clamped to the mapping, so a byte count larger than the buffer cannot cause a read past
      // its end.
      const size_t used = std::min<size_t>(b.bytesused, m.length);
      const bool raw = isRawCodec(c->codec);
      const size_t row = size_t(c->width) * 2;
      // The last row need not carry its padding. For 640 x 480 with 1344 bytes per line the least
      // is 1344 x 479 + 1280 = 645056 bytes; a shorter raw frame is refused. Compressed frames
      // only have to be non-empty.
      const size_t rawUsed = raw && c->height > 0 ? c->bytesPerLine * size_t(c->height - 1) + row : 0;
      const bool ok = !(b.flags & V4L2_BUF_FLAG_ERROR) && used > 0 && (!raw || used >= rawUsed);
      if (ok) {
        VideoFrame f;
        f.data = static_cast<const uint8_t*>(m.start);
        f.size = raw ? rawBytes : used;
        if (raw && !c->repack.empty()) {
          for (int32_t y = 0; y < c->height; ++y)
            std::memcpy(c->repack.data() + size_t(y) * row,
                        f.data + size_t(y) * c->bytesPerLine, row);
          f.data = c->repack.data();
        }
        f.codec = c->codec;
        f.width = c->width;
        f.height = c->height;
        f.hostTimeNs = now;
        // Counts delivered frames only, so a refused frame leaves no gap in the numbers.
        f.sequence = sequence++;
        // The data points into the driver's buffer or into repack, and both are reused after this
        // call. The callback must copy what it wants to keep, and while it runs this buffer is not
        // available to the driver.
        c->proc(f);
      } else if (!loggedBadFrame) {
        loggedBadFrame = true;  // once per capture, not per frame
        KV_LOG_ERR("V4L2CameraDevice::run frame", codecBadDataErr);
      }
    }
    // Refused frames are queued again too; otherwise each would cost the driver a buffer until
    // none were left.
    if (v4l2Ioctl(c->fd.get(), VIDIOC_QBUF, &b) < 0 && (errno == ENODEV || errno == EIO))
      break;
  }
  // The device went away under us: no more frames; the device shows as gone.
  KV_LOG_ERR("V4L2CameraDevice::run", deviceGone);
  // The watcher may have reported the loss already, in which case nothing is posted. The capture
  // itself stays allocated, with its thread finished, until stopCapture or the destructor clears
  // it.
  if (mState->markGone(mUid))
    mState->notifier.post(mUid, VideoDeviceEvent::Died);
}

// Does nothing without a capture, so it can be called repeatedly. When it returns, no callback is
// running or will follow. It must not be called from the frame callback, because the thread would
// then be joining itself.
void V4L2CameraDevice::stopCapture()
{
  if (!mCapture)
    return;
  if (mCapture->stopEvent) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(mCapture->stopEvent.get(), &one, sizeof(one));
  }
  if (mCapture->thread.joinable())
    mCapture->thread.join();
  mCapture.reset();
}

// ---- backend ----

bool isVideoNodeName(std::string_view name)
{
  // A name of exactly five characters has no digit, and all_of would accept its empty remainder,
  // so it is refused here.
  if (name.size() <= 5 || name.substr(0, 5) != "video")
    return false;
  return std::all_of(name.begin() + 5, name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

int nodeNumber(const std::string& path)
{
  const auto slash = path.rfind('/');
  int n = 0;
  // Skips "/video", six characters, to reach the digits: "/dev/video7" has its last slash at 4, so
  // parsing starts at 10 and gives 7. The path must end in a name that isVideoNodeName accepts.
  std::from_chars(path.data() + slash + 6, path.data() + path.size(), n);
  return n;
}

class V4L2VideoBackend final : public VideoDeviceBackend {
public:
  explicit V4L2VideoBackend(std::string folder) : mState(std::make_shared<V4L2State>())
  {
    mState->folder = std::move(folder);
    // Watch first, then look: a node that appears in between is still seen.
    const bool watching = watchFolder();
    scan();
    if (watching)
      mWatcher = std::thread([this] { watch(); });
  }
  // Wakes and joins the watcher before the descriptors it polls are closed. Cameras already opened
  // are unaffected, as they hold the state themselves.
  ~V4L2VideoBackend() override
  {
    if (mStopEvent) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(mStopEvent.get(), &one, sizeof(one));
    }
    if (mWatcher.joinable())
      mWatcher.join();
  }

  std::string name() const override { return "v4l2"; }
  std::vector<VideoDeviceInfo> devices() const override { return mState->snapshot(); }
  std::shared_ptr<VideoDevice> open(const std::string& uid) override
  {
    // A device marked gone is still found, so it can be opened; startCapture answers deviceGone
    // until it is revived.
    if (!mState->find(uid))
      return nullptr;
    return std::make_shared<V4L2CameraDevice>(mState, uid);
  }

private:
  void scan()
  {
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(mState->folder, ec))
      if (isVideoNodeName(e.path().filename().string()))
        paths.push_back(e.path().string());
    // Numeric order makes the initial list follow the node numbers, with video2 ahead of video10.
    // Devices found later are appended as they appear.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      return nodeNumber(a) < nodeNumber(b);
    });
    for (const auto& p : paths)
      probe(p, false);
    if (mState->snapshot().empty())
      KV_LOG_ERR("V4L2VideoBackend::scan", noDeviceForChannel);  // no capture node now
  }

  // A node that cannot be queried or offers no usable format is passed over without logging; a
  // later attribute change brings it here again. Probing a known device again yields an event only
  // if it was gone or its formats changed.
  void probe(const std::string& path, bool announce)
  {
    V4L2DeviceDescription d;
    if (queryV4L2Device(path, &d) != noErr)
      return;  // not a camera, or not ready yet (its permissions come a moment later)
    auto info = videoDeviceFromV4L2(d);
    if (!info)
      return;
    const std::string uid = info->uid;
    const auto event = mState->upsert(std::move(*info));
    if (announce && event)
      mState->notifier.post(uid, *event);
  }

  bool watchFolder()
  {
    mInotify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    mStopEvent = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // If any of this fails the watcher is never started: the list then stays as the scan found it,
    // apart from losses noticed by a capture.
    if (!mInotify || !mStopEvent ||
        ::inotify_add_watch(mInotify.get(), mState->folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
      KV_LOG_ERR("V4L2VideoBackend::watchFolder", statusFromErrno(errno));
      return false;
    }
    return true;
  }

  // Watcher thread.
  void watch()
  {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{mInotify.get(), POLLIN, 0}, {mStopEvent.get(), POLLIN, 0}};
      if (pollRetry(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
        return;
      const ssize_t n = ::read(mInotify.get(), buf, sizeof(buf));
      if (n <= 0)
        continue;
      // Events are packed one after another, each followed by a name field of ev->len bytes, so
      // the offset advances by both. The bound makes sure a whole header remains before it is
      // read.
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += ssize_t(sizeof(inotify_event) + ev->len);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF))
          return;  // the folder itself went
        if (ev->len == 0 || !isVideoNodeName(ev->name))
          continue;
        const std::string path = mState->folder + "/" + ev->name;
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          // Built as the mapping builds it, prefix plus path, because a removed node can no longer
          // be queried for its uid.
          const std::string uid = kUidPrefix + path;
          if (mState->markGone(uid))
            mState->notifier.post(uid, VideoDeviceEvent::Died);
        } else {
          probe(path, true);
        }
      }
    }
  }

  std::shared_ptr<V4L2State> mState;
  // watcher thread (set up before it starts)
  Fd mInotify;
  Fd mStopEvent;
  std::thread mWatcher;
};

} // namespace

// ---- format mapping ----

std::span<const V4L2FormatRow> v4l2FormatTable() { return kFormatTable; }

// Returns 0 for a pixel format outside the table. The mapping skips such formats, and startCapture
// fails if the driver switches to one.
OSType codecFromV4L2(uint32_t pixelFormat)
{
  for (const auto& row : kFormatTable)
    if (row.pixelFormat == pixelFormat)
      return row.codec;
  return 0;
}

uint32_t v4l2FromCodec(OSType codec)
{
  for (const auto& row : kFormatTable)
    if (row.codec == codec)
      return row.pixelFormat;
  return 0;
}

// ---- the ioctl boundary ----

int v4l2Ioctl(int fd, unsigned long request, void* arg)
{
  int r;
  do
    r = ::ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// Reads a node's identity, inputs, formats, sizes and intervals without starting a stream. *out is
// written only on success. Each list ends at the first index the driver refuses, or at its cap, so
// a driver that keeps answering cannot loop for ever.
OSStatus queryV4L2Device(const std::string& path, V4L2DeviceDescription* out)
{
  if (!out)
    return paramErr;
  Fd fd(openNode(path));
  if (!fd)
    return statusFromErrno(errno);
  v4l2_capability cap{};
  if (v4l2Ioctl(fd.get(), VIDIOC_QUERYCAP, &cap) < 0)
    return statusFromErrno(errno);

  V4L2DeviceDescription d;
  d.path = path;
  d.driver = cString(cap.driver, sizeof(cap.driver));
  d.card = cString(cap.card, sizeof(cap.card));
  d.busInfo = cString(cap.bus_info, sizeof(cap.bus_info));
  // One physical device can have several nodes. Where the driver fills in device_caps, those
  // describe this node alone, while capabilities covers the whole device and would make a metadata
  // node look like a camera.
  d.capabilities = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(d.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
    *out = std::move(d);  // a metadata or output node: described, but nothing to list
    return noErr;
  }
  for (uint32_t i = 0; i < kMaxInputs; ++i) {
    v4l2_input in{};
    in.index = i;
    if (v4l2Ioctl(fd.get(), VIDIOC_ENUMINPUT, &in) < 0)
      break;
    d.inputs.push_back(cString(in.name, sizeof(in.name)));
  }
  for (uint32_t i = 0; i < kMaxFormats; ++i) {
    v4l2_fmtdesc fd2{};
    fd2.index = i;
    fd2.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (v4l2Ioctl(fd.get(), VIDIOC_ENUM_FMT, &fd2) < 0)
      break;
    V4L2PixelFormat pf;
    pf.pixelFormat = fd2.pixelformat;
    pf.description = cString(fd2.description, sizeof(fd2.description));
    for (uint32_t s = 0; s < kMaxSizes; ++s) {
      v4l2_frmsizeenum fs{};
      fs.index = s;
      fs.pixel_format = fd2.pixelformat;
      if (v4l2Ioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &fs) < 0)
        break;
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        pf.sizes.push_back({fs.discrete.width, fs.discrete.height,
                            queryIntervals(fd.get(), fd2.pixelformat, fs.discrete.width,
                                           fs.discrete.height)});
      } else {
        // A stepwise or continuous reply covers every size at once, so it is turned into a few
        // concrete sizes and the enumeration ends.
        for (auto [w, h] : sizesInRange(fs.stepwise))
          pf.sizes.push_back({w, h, queryIntervals(fd.get(), fd2.pixelformat, w, h)});
        break;
      }
    }
    d.formats.push_back(std::move(pf));
  }
  *out = std::move(d);
  return noErr;
}

// ---- the pure mapping ----

std::optional<VideoDeviceInfo> videoDeviceFromV4L2(const V4L2DeviceDescription& d)
{
  // Streaming is required as well as capture because startCapture works only with mapped, queued
  // buffers.
  if (!(d.capabilities & V4L2_CAP_VIDEO_CAPTURE) || !(d.capabilities & V4L2_CAP_STREAMING))
    return std::nullopt;
  VideoDeviceInfo info;
  info.uid = kUidPrefix + d.path;
  info.name = d.card.empty() ? d.path : d.card;
  info.backend = "v4l2";
  info.alive = true;
  for (const auto& in : d.inputs)
    info.inputs.push_back({in});
  if (info.inputs.size() >= 2)
    info.flags |= kVideoDeviceInputsAsDevices;
  for (const auto& pf : d.formats) {
    const OSType codec = codecFromV4L2(pf.pixelFormat);
    if (!codec)
      continue;
    for (const auto& s : pf.sizes) {
      // Drops sizes no real frame can have. The upper limit also keeps the conversion to int32_t
      // and the later row and frame sizes well within range.
      if (s.width == 0 || s.height == 0 || s.width > 16384 || s.height > 16384)
        continue;
      VideoFormat f{codec, int32_t(s.width), int32_t(s.height), {}};
      // The rate is the interval turned over: 1/30 gives 30 and 1001/30000 about 29.97. A zero on
      // either side is skipped, which avoids a division by zero and a rate of 0. A size left
      // without rates is still listed.
      for (const auto& iv : s.intervals)
        if (iv.numerator != 0 && iv.denominator != 0)
          f.frameRates.push_back(double(iv.denominator) / double(iv.numerator));
      // Fastest first, as startCapture expects for its default. Sorting also puts equal rates side
      // by side, which unique needs to remove them.
      std::sort(f.frameRates.begin(), f.frameRates.end(), std::greater<>());
      f.frameRates.erase(std::unique(f.frameRates.begin(), f.frameRates.end()),
                         f.frameRates.end());
      // The same codec and size twice (MJPG beside JPEG): keep one, unite the rates.
      auto dup = std::find_if(info.formats.begin(), info.formats.end(), [&](const VideoFormat& g) {
        return g.codec == f.codec && g.width == f.width && g.height == f.height;
      });
      if (dup == info.formats.end()) {
        info.formats.push_back(std::move(f));
      } else {
        // Rates 30 and 15 joined with 30 and 25 become 30, 25, 15 after the sort and the removal
        // of repeats.
        dup->frameRates.insert(dup->frameRates.end(), f.frameRates.begin(), f.frameRates.end());
        std::sort(dup->frameRates.begin(), dup->frameRates.end(), std::greater<>());
        dup->frameRates.erase(std::unique(dup->frameRates.begin(), dup->frameRates.end()),
                              dup->frameRates.end());
      }
    }
  }
  if (info.formats.empty())
    return std::nullopt;
  return info;
}

// Reads one keyword per line; a "device" line opens a device, and the lines after it fill that
// device in. A single bad line rejects the whole text, while a text with only blanks and comments
// gives an empty list.
std::optional<std::vector<V4L2DeviceDescription>> parseV4L2Descriptions(std::string_view text)
{
  std::vector<V4L2DeviceDescription> out;
  size_t pos = 0;
  // The comparison includes the end so that a last line without a newline is still read. After a
  // final newline this gives one more empty line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Everything from a '#' is cut, wherever it stands, so names and descriptions cannot contain
    // one.
    if (auto hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const auto words = splitWords(line);
    if (words.empty())
      continue;
    const std::string_view key = words[0];
    if (key == "device") {
      if (words.size() != 2 || out.size() >= kMaxDevices)
        return std::nullopt;
      out.emplace_back();
      out.back().path = std::string(words[1]);
      continue;
    }
    if (out.empty())
      return std::nullopt;  // everything belongs to a device
    auto& d = out.back();
    if (key == "driver") {
      d.driver = restOf(line, key);
    } else if (key == "card") {
      d.card = restOf(line, key);
    } else if (key == "bus") {
      d.busInfo = restOf(line, key);
    } else if (key == "caps") {
      if (words.size() != 2 || !parseUint(words[1], &d.capabilities, 16))
        return std::nullopt;
    } else if (key == "input") {
      if (words.size() < 2 || d.inputs.size() >= kMaxInputs)
        return std::nullopt;
      d.inputs.push_back(restOf(line, key));
    } else if (key == "format") {
      // The code is a single word of exactly four characters, so one padded with spaces cannot be
      // written in this form.
      if (words.size() < 2 || words[1].size() != 4 || d.formats.size() >= kMaxFormats)
        return std::nullopt;
      V4L2PixelFormat pf;
      const auto cc = words[1];
      pf.pixelFormat = v4l2_fourcc(cc[0], cc[1], cc[2], cc[3]);
      // The description starts after the four-character code: "format MJPG Motion-JPEG" gives
      // "Motion-JPEG".
      pf.description = words.size() > 2 ? restOf(line.substr(line.find(cc) + 4), "") : "";
      d.formats.push_back(std::move(pf));
    } else if (key == "size") {
      // A size belongs to the latest "format" line of the current device, so one must come first.
      if (words.size() < 2 || d.formats.empty() || d.formats.back().sizes.size() >= kMaxSizes)
        return std::nullopt;
      V4L2FrameSize s;
      if (!parsePair(words[1], 'x', &s.width, &s.height))
        return std::nullopt;
      // The subtraction cannot wrap, because at least two words were required above.
      if (words.size() - 2 > kMaxIntervals)
        return std::nullopt;
      // Each remaining word is an interval: "size 640x480 1/30 1/15" stores 1/30 and 1/15, which
      // the mapping turns into rates of 30 and 15. Zeros are accepted here and dropped there.
      for (size_t i = 2; i < words.size(); ++i) {
        V4L2Interval iv;
        if (!parsePair(words[i], '/', &iv.numerator, &iv.denominator))
          return std::nullopt;
        s.intervals.push_back(iv);
      }
      d.formats.back().sizes.push_back(std::move(s));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::unique_ptr<VideoDeviceBackend> makeV4L2VideoBackend(const std::string& folder)
{
  // The folder has been scanned by the time this returns, so the first devices() call already
  // lists the cameras found.
  return std::make_unique<V4L2VideoBackend>(folder);
}

} // namespace kvdev
