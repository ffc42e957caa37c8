#pragma once
// Media time: a count of units of a time scale (units per second), as tracks and chunks
// carry it.
#include <cstdint>

using TimeValue = int32_t;
using TimeScale = int32_t;
using TimeValue64 = int64_t;
