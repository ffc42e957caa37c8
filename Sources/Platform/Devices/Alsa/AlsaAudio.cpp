/*
 * Offers the machine's ALSA sound cards as one audio backend: makeAlsaAudioBackend() enumerates
 * them once and the backend builds a device from each description, while one event thread shared
 * by the devices passes their events to the registry.
 */
#include "Devices/Alsa/AlsaAudio.h"

#include "Devices/Alsa/AlsaInternal.h"
#include "Base/ErrorLog.h"

namespace kvdev {

using namespace alsa;

namespace {

class AlsaBackend final : public AudioDeviceBackend {
public:
  AlsaBackend(AudioDeviceRegistry& registry, std::vector<AlsaDeviceDesc> descs)
      : mEvents(std::make_shared<DeviceEventThread<AudioDeviceEvent>>(
            [&registry](const std::string& uid, AudioDeviceEvent event) {
              // The registry is captured by reference, so it must outlive the event thread.
              registry.notify(uid, event);
            },
            "kv-alsa-events"))
  {
    for (auto& d : descs)
      mDevices.push_back(makeAlsaDevice(mEvents, std::move(d)));
  }
  // Stopped explicitly, since open() shares the devices out and one may outlive the backend; the
  // thread's end must not wait for the last reference.
  ~AlsaBackend() override { mEvents->stop(); }
  std::string name() const override { return "alsa"; }
  std::vector<AudioDeviceInfo> devices() const override
  {
    std::vector<AudioDeviceInfo> list;
    for (auto& d : mDevices)
      list.push_back(d->info());
    return list;
  }
  std::shared_ptr<AudioDevice> open(const std::string& uid) override
  {
    // Repeated calls with one uid return the same shared device, not a new one.
    for (auto& d : mDevices)
      if (d->info().uid == uid)
        return d;
    return nullptr;
  }

private:
  std::shared_ptr<DeviceEventThread<AudioDeviceEvent>> mEvents;
  std::vector<std::shared_ptr<AudioDevice>> mDevices;
};

} // namespace

std::unique_ptr<AudioDeviceBackend> makeAlsaAudioBackend(AudioDeviceRegistry& registry,
                                                         const std::set<int>& skipCards)
{
  auto descs = enumerate(skipCards);
  // Without a card the caller gets null, not an empty backend.
  if (descs.empty()) {
    KV_LOG_INFO("-[AlsaAudioBackend enumerate]",
                skipCards.empty() ? "no ALSA sound card"
                                  : "no ALSA sound card besides those the sound server lists");
    return nullptr;
  }
  return std::make_unique<AlsaBackend>(registry, std::move(descs));
}

} // namespace kvdev
