#pragma once
// The one monotonic clock of the program: every capture time, run time and timeout is
// read from it, so times from different threads and backends compare directly.
#include <cstdint>

// Nanoseconds of the steady clock (CLOCK_MONOTONIC, read through the vDSO). Any thread,
// real-time ones too: never blocks, allocates nothing, takes no lock.
int64_t steadyNowNs();
