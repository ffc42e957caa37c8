#pragma once
// V4L2 cameras and digitisers: every /dev/video* node that can capture and stream, with its
// inputs, pixel formats, frame sizes and intervals; mmap streaming on a thread of its own.
//
// The device list is built in two steps so that the mapping can be tested without a
// camera: queryV4L2Device() asks a node (the ioctl boundary) and fills a
// V4L2DeviceDescription; videoDeviceFromV4L2() turns a description into our device info
// (a pure function). Descriptions can also be read from a text form
// (parseV4L2Description), which is how recorded devices are kept as test fixtures.
//
// Threads: the backend watches its folder (inotify) on a thread of its own and tells the
// registry of arrivals (DeviceListChanged, or Revived for a node that was known), removals
// (Died) and devices that vanish mid-capture (Died, from the capture thread). devices()
// answers from a cache. The frame callback runs on the capture thread.
//
// The files: V4L2Query.cpp (the ioctl boundary), V4L2Description.cpp (the pure mapping,
// the format table and the text form), V4L2Capture.cpp (one open camera), V4L2Backend.cpp
// (the folder watcher and the device list); V4L2Internal.h what they share.
//
// Frames are handed on as the driver filled them (bytesused): packed 4:2:2, a JPEG image per
// frame, or H.264 in Annex B form (start codes), whatever the codec says.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Devices/VideoDevice.h"

namespace kvdev {

// ---- pixel format mapping ----
// One row per V4L2 pixel format we take. A codec may have several rows (MJPG and JPEG
// are both "jpeg"); the first row of a codec is the one asked for.
struct V4L2FormatRow {
  uint32_t pixelFormat;
  OSType codec;
};
std::span<const V4L2FormatRow> v4l2FormatTable();
OSType codecFromV4L2(uint32_t pixelFormat); // 0: not ours
uint32_t v4l2FromCodec(OSType codec);       // 0: not ours

// ---- recorded device descriptions ----
struct V4L2Interval {
  uint32_t numerator = 0; // seconds per frame, as V4L2 gives it
  uint32_t denominator = 0;
};
struct V4L2FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<V4L2Interval> intervals;
};
struct V4L2PixelFormat {
  uint32_t pixelFormat = 0;
  std::string description;
  std::vector<V4L2FrameSize> sizes;
};
struct V4L2DeviceDescription {
  std::string path;   // "/dev/video0"
  std::string driver; // QUERYCAP
  std::string card;
  std::string busInfo;
  uint32_t capabilities = 0;       // the node's own capabilities (device_caps when given)
  std::vector<std::string> inputs; // ENUMINPUT, in index order
  std::vector<V4L2PixelFormat> formats;
};

// Our device for a description, or none when the node cannot capture video by streaming
// or offers no format we take. A device with two or more inputs presents them as devices.
std::optional<VideoDeviceInfo> videoDeviceFromV4L2(const V4L2DeviceDescription& description);

// The text form, one item per line ('#' starts a comment):
//   device /dev/video0          driver uvcvideo        card HD Webcam
//   bus usb-0000:00:14.0-1      caps 0x04200001        input Camera 1
//   format YUYV YUYV 4:2:2      size 640x480 1/30 1/15   (intervals: seconds per frame)
// A text holds one or more devices, each starting at its "device" line. Malformed lines
// make the whole text fail (none); counts are capped.
std::optional<std::vector<V4L2DeviceDescription>> parseV4L2Descriptions(std::string_view text);

// Asks the node at `path`. Statuses: fnfErr (no such node), permErr, deviceBusy,
// deviceGone (ENODEV), noDeviceForChannel (not a V4L2 node, e.g. /dev/null), ioErr.
OSStatus queryV4L2Device(const std::string& path, V4L2DeviceDescription* out);

// ioctl, retried on EINTR. Returns what ioctl returns; errno as it left it.
int v4l2Ioctl(int fd, unsigned long request, void* arg);

// How the backend asks a node what it is: queryV4L2Device, or, in tests of the folder
// watcher, recorded answers.
using V4L2Query = std::function<OSStatus(const std::string& path, V4L2DeviceDescription* out)>;

// The backend over the video* nodes of `folder`. It is there even when it finds nothing
// (after one log line), so that a camera plugged in later appears.
std::unique_ptr<VideoDeviceBackend> makeV4L2VideoBackend(const std::string& folder = "/dev",
                                                         V4L2Query query = queryV4L2Device);

} // namespace kvdev
