#pragma once
// The one monotonic clock of the program: every capture time, run time and timeout is
// read from it, so times from different threads and backends compare directly.
#include <cstdint>

// Nanoseconds of the steady clock. Any thread; never blocks, allocates nothing.
int64_t steadyNowNs();
