#pragma once
// Which of a camera's formats a capture request means, for every backend alike: the first
// offered format of the asked codec (any, when 0) and the asked size (any, when 0 x 0).
// Pure; any thread.
#include <vector>

#include "Devices/VideoDevice.h"

namespace kvdev {

// The format chosen, or null when none matches.
inline const VideoFormat* pickVideoFormat(const std::vector<VideoFormat>& offered,
                                          const VideoCaptureRequest& request)
{
  for (const auto& f : offered) {
    const bool codecOk = request.codec == 0 || f.codec == request.codec;
    const bool sizeOk = (request.width == 0 && request.height == 0) ||
                        (f.width == request.width && f.height == request.height);
    if (codecOk && sizeOk)
      return &f;
  }
  return nullptr;
}

} // namespace kvdev
