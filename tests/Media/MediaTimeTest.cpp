// framesBefore: how much of a stamped buffer lies before the take's end.
#include <gtest/gtest.h>

#include <climits>

#include "Media/MediaTime.h"

namespace {

struct CutCase {
  const char* what;
  int64_t startNs;
  uint32_t frames;
  int64_t endNs;
  uint32_t kept;
};

TEST(MediaTime, FramesBeforeTheEndOfATake)
{
  constexpr double rate = 48000;
  const CutCase cases[] = {
      // A take's first buffer may begin just before run time 0; with no end yet the
      // distance to INT64_MAX must not overflow into a huge or negative count.
      {"begun before the start, no end yet", -5'000'000, 1024, INT64_MAX, 1024},
      {"begun long before the start, no end yet", INT64_MIN / 2, 1024, INT64_MAX, 1024},
      {"well before the end", 1'000'000'000, 1024, 2'000'000'000, 1024},
      {"ends exactly at the end", 0, 480, 10'000'000, 480},
      {"crosses the end", 0, 1024, 10'000'000, 480},
      {"starts at the end", 10'000'000, 1024, 10'000'000, 0},
      {"after the end", 20'000'000, 1024, 10'000'000, 0},
      {"no frames", 0, 0, INT64_MAX, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(framesBefore(c.startNs, c.frames, rate, c.endNs), c.kept) << c.what;
  EXPECT_EQ(framesBefore(0, 1024, 0, INT64_MAX), 0u) << "no rate";
}

} // namespace
