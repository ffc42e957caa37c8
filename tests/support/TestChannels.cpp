/*
 * Initializes SeqGrab, then registers a factory that makes a new TestPlatformChannel per call.
 */
#include "TestChannels.h"

namespace kvtest {

void registerTestChannelType()
{
  SeqGrab::initialize();
  registerChannelType(kTestMediaType, [](SeqGrabComponent g, OSErr*) {
    return std::make_unique<TestPlatformChannel>(g);
  });
}

} // namespace kvtest
