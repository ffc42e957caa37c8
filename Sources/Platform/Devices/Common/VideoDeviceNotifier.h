#pragma once
// Delivers a video backend's device events to the registry from a thread of its own, so
// that observers never run inside a backend's locks or on a capture thread (where an
// observer stopping the capture would wait for itself).
//
// Threads: post() from any thread; observers run on the notifier's thread, in post order.
// Events still queued when the notifier is destroyed are dropped: at that point nobody is
// left to care.
#include "Devices/Common/DeviceEventThread.h"
#include "Devices/VideoDevice.h"

namespace kvdev {

class VideoDeviceNotifier : public DeviceEventThread<VideoDeviceEvent> {
public:
  VideoDeviceNotifier()
      : DeviceEventThread([](const std::string& uid, VideoDeviceEvent event) {
          VideoDeviceRegistry::instance().notify(uid, event);
        })
  {
  }
};

} // namespace kvdev
