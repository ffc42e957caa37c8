// The backend object the registry holds: a thin face on PulseCore.
// Threads: any non-real-time thread.
#include "Devices/Pulse/PulseAudio.h"

#include "Devices/Pulse/PulseCore.h"
#include "Devices/Pulse/PulseDevice.h"
#include "Base/ErrorLog.h"

namespace kvdev {

namespace {

class PulseBackendImpl final : public PulseAudioBackend {
public:
  explicit PulseBackendImpl(std::shared_ptr<PulseCore> core) : mCore(std::move(core)) {}
  // Devices opened here may still hold the core, so it can outlive this object; detach() stops the
  // event thread so that nothing reaches the registry afterwards.
  ~PulseBackendImpl() override { mCore->detach(); }

  std::string name() const override { return "pulse"; }
  std::vector<AudioDeviceInfo> devices() const override { return mCore->devices(); }
  std::shared_ptr<AudioDevice> open(const std::string& uid) override { return mCore->open(uid); }
  std::string defaultDevice(AudioSide side) const override { return mCore->defaultDevice(side); }
  std::set<int> alsaCards() const override { return mCore->alsaCards(); }
  bool connected() const override { return mCore->connected(); }
  PulseTraffic traffic() const override { return mCore->traffic(); }

private:
  std::shared_ptr<PulseCore> mCore;
};

} // namespace

std::unique_ptr<PulseAudioBackend> makePulseAudioBackend(AudioDeviceRegistry& registry,
                                                         int connectTimeoutMs)
{
  auto core = std::make_shared<PulseCore>(registry);
  // Blocks the caller, polling every 2 ms, until both contexts are ready and the first lists are
  // in, the first attempt fails, or the timeout passes.
  if (!core->connect(connectTimeoutMs)) {
    // The one line for a machine without a sound server.
    KV_LOG_INFO("-[PulseAudioBackend connect]", "no PulseAudio server");
    // The local pointer is the only owner here, so returning destroys the core, which stops its
    // loop thread and releases its contexts.
    return nullptr;
  }
  return std::make_unique<PulseBackendImpl>(std::move(core));
}

} // namespace kvdev
