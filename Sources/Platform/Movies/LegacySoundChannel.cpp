// The legacy sound channel ("soun"). Old setups carry sound channels where we now have
// audio channels; this kind exists so that such a setup can be read back and converted
// (its settings handed to a new "audi" channel). It opens no device and captures nothing.
#include <new>

#include "ChannelComponent.h"
#include "UserData.h"

namespace {

class LegacySoundChannel final : public SGChannelImpl {
public:
  using SGChannelImpl::SGChannelImpl;
  OSType mediaType() const override { return SoundMediaType; }

  OSErr getSettings(std::vector<uint8_t>& out) override
  {
    try {
      out = mSettings;
    } catch (const std::bad_alloc&) {
      return OSErr(memFullErr);
    }
    return 0;
  }

  OSErr setSettings(std::span<const uint8_t> bytes) override
  {
    if (bytes.size() > kChannelSettingsMaxBytes)
      return OSErr(badSettingsData);
    try {
      mSettings.assign(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      return OSErr(memFullErr);
    }
    return 0;
  }

private:
  // main thread
  std::vector<uint8_t> mSettings;
};

} // namespace

void registerLegacySoundChannelType()
{
  registerChannelType(SoundMediaType, [](SeqGrabComponent grabber, OSErr*) {
    return std::make_unique<LegacySoundChannel>(grabber);
  });
}
