#pragma once
// Devices a test describes: a backend of the process-wide registry whose device list the
// test sets, for what the synthetic interface cannot show (devices held by another
// process, names from outside, devices without inputs or formats). They are listed only;
// opening one gives nothing, as for a device that went away before it could be opened.
#include <mutex>
#include <string>
#include <vector>

#include "Devices/AudioDevice.h"

namespace kvtest {

class ScriptedAudioBackend final : public kvdev::AudioDeviceBackend {
public:
  // The one scripted backend of the process registry, added on first use.
  static ScriptedAudioBackend& instance()
  {
    static ScriptedAudioBackend* b = [] {
      auto owned = std::make_unique<ScriptedAudioBackend>();
      auto* raw = owned.get();
      kvdev::AudioDeviceRegistry::instance().addBackend(std::move(owned));
      return raw;
    }();
    return *b;
  }

  std::string name() const override { return "scripted"; }
  std::vector<kvdev::AudioDeviceInfo> devices() const override
  {
    std::lock_guard g(mLock);
    return mDevices;
  }
  std::shared_ptr<kvdev::AudioDevice> open(const std::string&) override { return nullptr; }

  // Replaces the list and tells the registry's observers, as a hot-plug would.
  void setDevices(std::vector<kvdev::AudioDeviceInfo> devices)
  {
    {
      std::lock_guard g(mLock);
      mDevices = std::move(devices);
    }
    kvdev::AudioDeviceRegistry::instance().notify("", kvdev::AudioDeviceEvent::DeviceListChanged);
  }

  static kvdev::AudioDeviceInfo device(const std::string& uid, const std::string& name,
                                       bool record = true, bool preview = true)
  {
    kvdev::AudioDeviceInfo d;
    d.uid = "scripted:" + uid;
    d.name = name;
    d.backend = "scripted";
    d.canRecord = record;
    d.canPreview = preview;
    return d;
  }

private:
  mutable std::mutex mLock;
  std::vector<kvdev::AudioDeviceInfo> mDevices;
};

} // namespace kvtest
