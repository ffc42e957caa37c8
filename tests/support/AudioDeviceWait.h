#pragma once
// Waits on the audio device list, for the test programs that link the devices (the rest of
// the support sees no device header).
#include "Devices/AudioDevice.h"
#include "TestSupport.h"

namespace kvtest {

// Spins the event loop until the device list shows `uid` (or `sink`) alive to record from
// (a sink's monitor shows up after the sink) and, with `andPreview`, to play to. False
// after 5 s.
inline bool waitListed(const std::string& uid, bool andPreview = true)
{
  return spinUntil(
      [&] {
        for (auto& d : kvdev::AudioDeviceRegistry::instance().devices())
          if (d.uid == uid && d.alive && d.canRecord && (d.canPreview || !andPreview))
            return true;
        return false;
      },
      5000);
}
inline bool waitListed(const PulseNullSink& sink, bool andPreview = true)
{
  return waitListed(sink.uid(), andPreview);
}

} // namespace kvtest
