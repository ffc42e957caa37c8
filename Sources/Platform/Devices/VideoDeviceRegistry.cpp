// The registry of video devices: the synthetic camera first and always, then PipeWire
// camera nodes and V4L2 devices when their backends are there.
#include "Devices/VideoDevice.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Devices/PipeWire/PipeWireCamera.h"
#include "Devices/Synthetic/SyntheticCamera.h"
#include "Devices/V4L2/V4L2Camera.h"

namespace kvdev {
namespace {

struct RegistryState {
  std::mutex observersMutex;
  std::map<int, VideoDeviceObserver> observers;
  int nextObserverId = 1;
  // Held while observers run, so removeObserver returns only once its observer is not
  // running on another thread. Recursive: an observer may remove itself.
  std::recursive_mutex dispatchMutex;

  // Backends are only ever added, never removed, so a reader may keep a pointer to one
  // after dropping the lock. Declared last so they go first at exit, while the observer
  // state their threads may still touch is alive.
  mutable std::mutex backendsMutex;
  std::vector<std::unique_ptr<VideoDeviceBackend>> backends;

  std::vector<VideoDeviceBackend*> snapshot() const
  {
    std::lock_guard lock(backendsMutex);
    std::vector<VideoDeviceBackend*> out;
    out.reserve(backends.size());
    for (auto& b : backends)
      out.push_back(b.get());
    return out;
  }
};

RegistryState& state()
{
  static RegistryState s;
  return s;
}

} // namespace

VideoDeviceRegistry& VideoDeviceRegistry::instance()
{
  static VideoDeviceRegistry registry;
  static std::once_flag once;
  std::call_once(once, [] {
    registry.addBackend(makeSyntheticVideoBackend());
    // Each of these logs one line and gives nothing back when it has nothing to offer.
    if (auto pw = makePipeWireVideoBackend())
      registry.addBackend(std::move(pw));
    // Always there, to see cameras plugged in later; it says so when it finds none now.
    registry.addBackend(makeV4L2VideoBackend());
  });
  return registry;
}

std::vector<VideoDeviceInfo> VideoDeviceRegistry::devices() const
{
  std::vector<VideoDeviceInfo> out;
  for (auto* backend : state().snapshot()) {
    auto list = backend->devices();
    out.insert(out.end(), std::make_move_iterator(list.begin()),
               std::make_move_iterator(list.end()));
  }
  return out;
}

std::shared_ptr<VideoDevice> VideoDeviceRegistry::open(const std::string& uid)
{
  for (auto* backend : state().snapshot()) {
    const auto list = backend->devices();
    const bool mine = std::any_of(list.begin(), list.end(),
                                  [&](const VideoDeviceInfo& d) { return d.uid == uid; });
    if (mine)
      return backend->open(uid);
  }
  return nullptr;
}

int VideoDeviceRegistry::addObserver(VideoDeviceObserver observer)
{
  auto& s = state();
  std::lock_guard lock(s.observersMutex);
  const int id = s.nextObserverId++;
  s.observers.emplace(id, std::move(observer));
  return id;
}

void VideoDeviceRegistry::removeObserver(int id)
{
  auto& s = state();
  std::lock_guard dispatch(s.dispatchMutex);
  std::lock_guard lock(s.observersMutex);
  s.observers.erase(id);
}

void VideoDeviceRegistry::addBackend(std::unique_ptr<VideoDeviceBackend> backend)
{
  if (!backend)
    return;
  {
    auto& s = state();
    std::lock_guard lock(s.backendsMutex);
    s.backends.push_back(std::move(backend));
  }
  notify(std::string(), VideoDeviceEvent::DeviceListChanged);
}

void VideoDeviceRegistry::notify(const std::string& uid, VideoDeviceEvent event)
{
  auto& s = state();
  std::lock_guard dispatch(s.dispatchMutex);
  std::vector<std::pair<int, VideoDeviceObserver>> current;
  {
    std::lock_guard lock(s.observersMutex);
    current.assign(s.observers.begin(), s.observers.end());
  }
  for (auto& [id, observer] : current) {
    {
      // Skip one that an earlier observer of this round removed.
      std::lock_guard lock(s.observersMutex);
      if (!s.observers.count(id))
        continue;
    }
    observer(uid, event);
  }
}

} // namespace kvdev
