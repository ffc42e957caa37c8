#pragma once
// What the V4L2 files share: caps, the status of a failed call, the node's open and poll
// (through Base's one retrying call), and the device list the backend and its open
// devices both read. Not part of the backend's face (V4L2Camera.h).
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Base/Status.h"
#include "Base/SystemCall.h"
#include "Devices/Common/VideoDeviceNotifier.h"
#include "Devices/V4L2/V4L2Camera.h"

namespace kvdev::v4l2 {

// Caps on what one device may claim, for real nodes and recorded texts alike.
inline constexpr size_t kMaxDevices = 64;
inline constexpr size_t kMaxInputs = 32;
inline constexpr size_t kMaxFormats = 64;
inline constexpr size_t kMaxSizes = 128;
inline constexpr size_t kMaxIntervals = 64;
inline constexpr uint32_t kBufferCount = 4;
inline constexpr int kPollTimeoutMs = 500;
inline constexpr const char* kUidPrefix = "v4l2:";


// An ioctl the driver does not know, or refuses outright, means the node is not a camera
// we can use; everything else is the common meaning.
inline OSStatus v4l2Status(int e)
{
  return e == ENOTTY || e == EINVAL ? noDeviceForChannel : statusFromErrno(e);
}

// A C string of a driver's fixed-size field, up to its first NUL.
inline std::string cString(const uint8_t* s, size_t max)
{
  size_t n = 0;
  while (n < max && s[n])
    ++n;
  return std::string(reinterpret_cast<const char*>(s), n);
}

using kvsys::Fd;

inline int openNode(const std::string& path)
{
  return kvsys::retry(::open, path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

inline int pollRetry(pollfd* fds, nfds_t n, int timeoutMs)
{
  return kvsys::retry(::poll, fds, n, timeoutMs);
}

// ---- the device list, shared by the backend and its open devices ----
// Written by the backend's watcher thread (and its constructor), read by any thread.
struct V4L2State {
  std::string folder;
  VideoDeviceNotifier notifier;
  mutable std::mutex mutex;
  // guarded by mutex
  std::vector<VideoDeviceInfo> devices; // in the order they were found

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
        const bool sameFormats =
            std::equal(d.formats.begin(), d.formats.end(), info.formats.begin(), info.formats.end(),
                       [](const VideoFormat& a, const VideoFormat& b) {
                         return a.codec == b.codec && a.width == b.width && a.height == b.height &&
                                a.frameRates == b.frameRates;
                       });
        d = std::move(info);
        if (!wasAlive)
          return VideoDeviceEvent::Revived;
        if (!sameFormats)
          return VideoDeviceEvent::FormatsChanged;
        return std::nullopt;
      }
    if (devices.size() >= kMaxDevices)
      return std::nullopt;
    devices.push_back(std::move(info));
    return VideoDeviceEvent::DeviceListChanged;
  }
};

// An open camera of the backend (V4L2Capture.cpp).
std::shared_ptr<VideoDevice> openV4L2Camera(std::shared_ptr<V4L2State> state, std::string uid);

} // namespace kvdev::v4l2
