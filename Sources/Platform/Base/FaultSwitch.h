#pragma once
// The one test-only fault switch: "make the next call of operation X (for class Y, id Z)
// return status S". Operations check it with KV_FAULT at their top. When nothing is armed
// the check is one relaxed atomic load, so it is safe on the real-time audio thread.
#include <optional>
#include <string_view>

#include "FourCC.h"
#include "Status.h"

namespace kvfault {
// Arms a fault for `times` calls. A class or id of 0 matches any.
void arm(std::string_view operation, OSStatus status, OSType cls = 0, OSType id = 0, int times = 1);
void clear();
// Consumes one armed fault matching the call, if any.
std::optional<OSStatus> take(std::string_view operation, OSType cls = 0, OSType id = 0);
bool anyArmed();
} // namespace kvfault

#define KV_FAULT(operation, ...)                                          \
  do {                                                                    \
    if (kvfault::anyArmed())                                              \
      if (auto kvFaultStatus = kvfault::take((operation), ##__VA_ARGS__)) \
        return *kvFaultStatus;                                            \
  } while (0)
