#include "Devices/AudioDevice.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Devices/Synthetic/SyntheticAudio.h"
#include "Devices/Alsa/AlsaAudio.h"
#include "Devices/Pulse/PulseAudio.h"

namespace kvdev {

struct AudioDeviceRegistry::Impl {
  // any thread: the backends and the devices handed out
  mutable std::mutex lock;
  std::vector<std::unique_ptr<AudioDeviceBackend>> backends;
  std::map<std::string, std::weak_ptr<AudioDevice>> opened;

  // any thread: observers, under observersLock. No lock is held while an observer runs
  // (backends post from different threads, and an observer may take locks of its own);
  // each entry lists the threads inside it so removeObserver can wait for them.
  struct Observer {
    AudioDeviceObserver fn;
    bool removed = false;
    std::vector<std::thread::id> callers;
  };
  std::mutex observersLock;
  std::condition_variable callerLeft;
  std::map<int, std::shared_ptr<Observer>> observers;
  int nextObserver = 1;
};

AudioDeviceRegistry::AudioDeviceRegistry() : mImpl(std::make_unique<Impl>()) {}

AudioDeviceRegistry::~AudioDeviceRegistry()
{
  // Backends stop their threads in their destructors, which may still post: destroy them
  // while the observer table exists, outside the lock.
  std::vector<std::unique_ptr<AudioDeviceBackend>> backends;
  {
    std::lock_guard lock(mImpl->lock);
    backends.swap(mImpl->backends);
  }
  while (!backends.empty())
    backends.pop_back();
}

AudioDeviceRegistry& AudioDeviceRegistry::instance()
{
  // Never destroyed: device threads may still run while the process exits.
  static AudioDeviceRegistry* registry = create(kAudioBackendAll).release();
  return *registry;
}

std::unique_ptr<AudioDeviceRegistry> AudioDeviceRegistry::create(uint32_t mask)
{
  auto registry = std::make_unique<AudioDeviceRegistry>();
  registry->addBackends(mask);
  return registry;
}

void AudioDeviceRegistry::addBackends(uint32_t mask)
{
  if (mask & kAudioBackendSynthetic)
    addBackend(makeSyntheticAudioBackend(*this));
  std::set<int> pulseCards;
  if (mask & kAudioBackendPulse) {
    auto pulse = makePulseAudioBackend(*this);
    if (pulse) {
      pulseCards = pulse->alsaCards();
      addBackend(std::move(pulse));
    }
  }
  // Cards the sound server runs are listed once, under "pulse:".
  if (mask & kAudioBackendAlsa) {
    if (auto alsa = makeAlsaAudioBackend(*this, pulseCards))
      addBackend(std::move(alsa));
  }
}

AudioDeviceBackend* AudioDeviceRegistry::backend(const std::string& name) const
{
  std::lock_guard lock(mImpl->lock);
  for (auto& b : mImpl->backends)
    if (b->name() == name)
      return b.get();
  return nullptr;
}

std::vector<AudioDeviceInfo> AudioDeviceRegistry::devices() const
{
  std::lock_guard lock(mImpl->lock);
  std::vector<AudioDeviceInfo> all;
  for (auto& b : mImpl->backends) {
    auto list = b->devices();
    all.insert(all.end(), std::make_move_iterator(list.begin()),
               std::make_move_iterator(list.end()));
  }
  return all;
}

std::shared_ptr<AudioDevice> AudioDeviceRegistry::open(const std::string& uid)
{
  // The uid's namespace ("pulse:...") names its backend.
  const auto colon = uid.find(':');
  if (colon == std::string::npos)
    return nullptr;
  const std::string backendName = uid.substr(0, colon);
  std::lock_guard lock(mImpl->lock);
  if (auto it = mImpl->opened.find(uid); it != mImpl->opened.end())
    if (auto device = it->second.lock())
      return device;
  for (auto& b : mImpl->backends) {
    if (b->name() != backendName)
      continue;
    auto device = b->open(uid);
    if (device)
      mImpl->opened[uid] = device;
    return device;
  }
  return nullptr;
}

static std::string defaultFor(const std::vector<std::unique_ptr<AudioDeviceBackend>>& backends,
                              AudioSide side)
{
  // A sound server's own default wins over the synthetic device.
  for (auto it = backends.rbegin(); it != backends.rend(); ++it) {
    const std::string uid = (*it)->defaultDevice(side);
    if (!uid.empty())
      return uid;
  }
  for (auto& b : backends)
    for (auto& d : b->devices())
      if (d.alive && (side == AudioSide::Record ? d.canRecord : d.canPreview))
        return d.uid;
  return {};
}

std::string AudioDeviceRegistry::defaultRecordDevice() const
{
  std::lock_guard lock(mImpl->lock);
  return defaultFor(mImpl->backends, AudioSide::Record);
}

std::string AudioDeviceRegistry::defaultPreviewDevice() const
{
  std::lock_guard lock(mImpl->lock);
  return defaultFor(mImpl->backends, AudioSide::Preview);
}

int AudioDeviceRegistry::addObserver(AudioDeviceObserver observer)
{
  std::lock_guard lock(mImpl->observersLock);
  const int id = mImpl->nextObserver++;
  auto entry = std::make_shared<Impl::Observer>();
  entry->fn = std::move(observer);
  mImpl->observers[id] = std::move(entry);
  return id;
}

void AudioDeviceRegistry::removeObserver(int id)
{
  std::unique_lock lock(mImpl->observersLock);
  auto it = mImpl->observers.find(id);
  if (it == mImpl->observers.end())
    return;
  auto entry = it->second;
  entry->removed = true;
  mImpl->observers.erase(it);
  // Wait for calls in flight on other threads; a call on this thread is the one we are
  // inside of.
  const auto self = std::this_thread::get_id();
  mImpl->callerLeft.wait(lock, [&] {
    return std::all_of(entry->callers.begin(), entry->callers.end(),
                       [&](std::thread::id t) { return t == self; });
  });
}

void AudioDeviceRegistry::addBackend(std::unique_ptr<AudioDeviceBackend> backend)
{
  if (!backend)
    return;
  {
    std::lock_guard lock(mImpl->lock);
    mImpl->backends.push_back(std::move(backend));
  }
  notify({}, AudioDeviceEvent::DeviceListChanged);
}

void AudioDeviceRegistry::notify(const std::string& uid, AudioDeviceEvent event)
{
  const auto self = std::this_thread::get_id();
  std::vector<std::shared_ptr<Impl::Observer>> round;
  {
    std::lock_guard lock(mImpl->observersLock);
    for (auto& [id, entry] : mImpl->observers)
      round.push_back(entry);
  }
  for (auto& entry : round) {
    {
      std::lock_guard lock(mImpl->observersLock);
      if (entry->removed) // by an earlier observer of this round, or another thread
        continue;
      entry->callers.push_back(self);
    }
    entry->fn(uid, event);
    {
      std::lock_guard lock(mImpl->observersLock);
      entry->callers.erase(std::find(entry->callers.begin(), entry->callers.end(), self));
    }
    mImpl->callerLeft.notify_all();
  }
}

} // namespace kvdev
