#pragma once
// Media time: a count of units of a time scale (units per second), as tracks and chunks
// carry it.
#include <cstdint>

using TimeValue = int32_t;
using TimeScale = int32_t;
using TimeValue64 = int64_t;

// How many of a buffer's `frames`, the first captured at run time `startNs` and the rest
// at `rate` frames per second, lie before run time `endNs`: 0 to `frames`. Safe for any
// stamps: a buffer that began before the run (a negative start) against a take with no end
// yet (INT64_MAX) keeps all its frames.
inline uint32_t framesBefore(int64_t startNs, uint32_t frames, double rate, int64_t endNs)
{
  if (startNs >= endNs || !(rate > 0))
    return 0;
  const double room = (double(endNs) - double(startNs)) * rate / 1e9;
  return room >= double(frames) ? frames : uint32_t(room);
}
