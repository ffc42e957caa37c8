/*
 * Reads the steady clock and converts its reading to whole nanoseconds.
 */
#include "Clock.h"

#include <chrono>

int64_t steadyNowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
