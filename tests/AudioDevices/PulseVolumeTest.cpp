// Volume comparison of the Pulse mirror: a side a device lacks has no volume, and two of
// those are the same (else every server change would post gain events for it).
#include <gtest/gtest.h>

#include "Devices/Pulse/PulseNodes.h"

TEST(PulseVolume, SameVolumeTellsChangesAndTreatsAMissingSideAsUnchanged)
{
  pa_cvolume none{};
  pa_cvolume half, half2, quarter, mono;
  pa_cvolume_set(&half, 2, PA_VOLUME_NORM / 2);
  pa_cvolume_set(&half2, 2, PA_VOLUME_NORM / 2);
  pa_cvolume_set(&quarter, 2, PA_VOLUME_NORM / 4);
  pa_cvolume_set(&mono, 1, PA_VOLUME_NORM / 2);
  EXPECT_TRUE(kvdev::sameVolume(none, none));
  EXPECT_TRUE(kvdev::sameVolume(half, half2));
  EXPECT_FALSE(kvdev::sameVolume(half, quarter));
  EXPECT_FALSE(kvdev::sameVolume(half, mono));
  EXPECT_FALSE(kvdev::sameVolume(none, half));
  half2.values[1] = PA_VOLUME_NORM;
  EXPECT_FALSE(kvdev::sameVolume(half, half2));
}
