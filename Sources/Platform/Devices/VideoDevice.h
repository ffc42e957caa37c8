#pragma once
// Video devices behind one interface: the synthetic test-pattern camera, PipeWire camera
// nodes and V4L2 devices each provide VideoDevice objects through the registry.
//
// Threads:
// - info() and the registry's devices() may be called from any thread; they answer from
//   cached state.
// - The frame callback runs on the device's capture thread. The frame's bytes are valid
//   only during the call: copy what you keep. It may copy the frame into a bounded
//   single-producer/single-consumer queue, read and write atomics, and take a short lock of
//   its own that no waiting code holds. It must not call stopCapture() (which waits for
//   it), call into the interface, wait for the main thread, or block for longer than a
//   frame's time: a slow callback makes the device drop frames.
// - Observers are called on the backend's own event thread (VideoDeviceNotifier), never on
//   a capture thread and never with a backend lock held.
//
// Every method of VideoDevice and VideoDeviceBackend is required: there are no optional
// ones. What a device can be asked for (its inputs, codecs, sizes and rates) is in info().
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Base/FourCC.h"
#include "Base/Status.h"

namespace kvdev {

struct VideoFormat {
  OSType codec = 0; // "2vuy" (UYVY), "yuvs" (YUYV), "jpeg", "avc1"
  int32_t width = 0;
  int32_t height = 0;
  std::vector<double> frameRates; // offered rates, highest first
};

struct VideoInput {
  std::string name;
};

// Device flag: the device presents its inputs as separate devices.
inline constexpr uint32_t kVideoDeviceInputsAsDevices = 2;

struct VideoDeviceInfo {
  std::string uid; // "synthetic:camera", "pipewire:<node name>", "v4l2:/dev/video0"
  std::string name;
  std::string backend; // "synthetic", "pipewire", "v4l2"
  bool alive = true;
  uint32_t flags = 0;
  std::vector<VideoInput> inputs;
  std::vector<VideoFormat> formats;
};

struct VideoFrame {
  const uint8_t* data = nullptr;
  size_t size = 0;
  OSType codec = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t hostTimeNs = 0; // steady-clock time of capture (steadyNowNs)
  uint64_t sequence = 0;  // the device's frame counter
};

using VideoFrameProc = std::function<void(const VideoFrame& frame)>;

enum class VideoDeviceEvent { DeviceListChanged, Died, Revived, FormatsChanged };

struct VideoCaptureRequest {
  uint32_t input = 0;
  OSType codec = 0; // 0: the device's preferred format
  int32_t width = 0;
  int32_t height = 0;
  double frameRate = 0;
};

class VideoDevice {
public:
  virtual ~VideoDevice() = default;
  // Any thread; from cached state, never blocks.
  virtual VideoDeviceInfo info() const = 0;
  // Starts delivering frames to `proc`; the format actually chosen is given back. Called
  // by the device's owner (the main thread); a running capture is stopped first.
  // noErr, paramErr (no proc, input out of range), deviceGone, deviceBusy,
  // formatNotSupported (a codec the device does not offer), deviceCantMeetRequest (no
  // format of that codec and size), noDeviceForChannel, ioErr.
  virtual OSStatus startCapture(const VideoCaptureRequest& request, VideoFrameProc proc,
                                VideoFormat* chosen, double* chosenRate) = 0;
  // Returns once the proc will not be called again; idempotent. The owner's thread.
  virtual void stopCapture() = 0;
};

class VideoDeviceBackend {
public:
  virtual ~VideoDeviceBackend() = default;
  virtual std::string name() const = 0;
  virtual std::vector<VideoDeviceInfo> devices() const = 0;
  virtual std::shared_ptr<VideoDevice> open(const std::string& uid) = 0;
};

using VideoDeviceObserver = std::function<void(const std::string& uid, VideoDeviceEvent event)>;

// All video devices of all backends; the synthetic camera is always there and first.
class VideoDeviceRegistry {
public:
  static VideoDeviceRegistry& instance();
  std::vector<VideoDeviceInfo> devices() const;
  std::shared_ptr<VideoDevice> open(const std::string& uid);
  int addObserver(VideoDeviceObserver observer);
  void removeObserver(int id);
  void addBackend(std::unique_ptr<VideoDeviceBackend> backend);
  void notify(const std::string& uid, VideoDeviceEvent event);
};

} // namespace kvdev
