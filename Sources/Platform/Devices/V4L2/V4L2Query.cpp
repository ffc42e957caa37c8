// V4L2: the ioctl boundary, asking a node what it is and what it offers.
// Called by the backend's constructor and its watcher thread; any thread may call it.
#include "Devices/V4L2/V4L2Internal.h"

#include <linux/videodev2.h>
#include <sys/ioctl.h>

namespace kvdev {
using namespace v4l2;

namespace {

// Sizes offered within a stepwise or continuous range: the usual ones that fit the steps,
// and the largest.
std::vector<std::pair<uint32_t, uint32_t>> sizesInRange(const v4l2_frmsize_stepwise& s)
{
  static constexpr std::pair<uint32_t, uint32_t> kCommon[] = {{320, 240},   {640, 480},
                                                              {800, 600},   {1280, 720},
                                                              {1920, 1080}, {3840, 2160}};
  std::vector<std::pair<uint32_t, uint32_t>> out;
  auto fits = [&](uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
    // A step of 0 or 1 allows every value in the range, and testing it first avoids a modulo by
    // zero. With a minimum of 160 and a step of 16, 320 fits, since 160 % 16 is 0.
    return v >= lo && v <= hi && (step <= 1 || (v - lo) % step == 0);
  };
  for (auto [w, h] : kCommon)
    if (fits(w, s.min_width, s.max_width, s.step_width) &&
        fits(h, s.min_height, s.max_height, s.step_height))
      out.emplace_back(w, h);
  // The largest size is added unless it is already there, so the result is never empty, even when
  // none of the usual sizes fit.
  if (std::find(out.begin(), out.end(), std::make_pair(s.max_width, s.max_height)) == out.end())
    out.emplace_back(s.max_width, s.max_height);
  return out;
}

// The driver refuses the first index past its last interval, which ends the list. One that cannot
// enumerate intervals gives an empty list, and the size is then kept without rates.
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
      // The smallest interval is the fastest rate: a range from 1/60 to 1/5 gives 60 and 5 frames
      // per second, with nothing listed in between.
      out.push_back({iv.stepwise.max.numerator, iv.stepwise.max.denominator});
      break;
    }
  }
  return out;
}

} // namespace

int v4l2Ioctl(int fd, unsigned long request, void* arg)
{
  return kvsys::retry(::ioctl, fd, request, arg);
}

// `out` is written only on success. Only a failed open or QUERYCAP makes the query fail; an
// enumeration that stops early just leaves its list shorter.
OSStatus queryV4L2Device(const std::string& path, V4L2DeviceDescription* out)
{
  if (!out)
    return paramErr;
  Fd fd(openNode(path));
  if (!fd)
    return v4l2Status(errno);
  v4l2_capability cap{};
  if (v4l2Ioctl(fd.get(), VIDIOC_QUERYCAP, &cap) < 0)
    return v4l2Status(errno);

  V4L2DeviceDescription d;
  d.path = path;
  d.driver = cString(cap.driver, sizeof(cap.driver));
  d.card = cString(cap.card, sizeof(cap.card));
  d.busInfo = cString(cap.bus_info, sizeof(cap.bus_info));
  // `capabilities` covers the whole physical device, which may have several nodes; device_caps
  // covers this one. Without it, a camera's metadata node could pass for a second camera.
  d.capabilities = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(d.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
    *out = std::move(d); // a metadata or output node: described, but nothing to list
    return noErr;
  }
  // The cap bounds the loop even for a driver that never refuses an index; the format and size
  // loops below do the same.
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
        pf.sizes.push_back(
            {fs.discrete.width, fs.discrete.height,
             queryIntervals(fd.get(), fd2.pixelformat, fs.discrete.width, fs.discrete.height)});
      } else {
        // A range comes as a single entry, so it is expanded into concrete sizes, each asked for
        // its own intervals, and the size loop ends.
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

} // namespace kvdev
