#pragma once
// Delivers a video backend's device events to the registry from a thread of its own, so
// that observers never run inside a backend's locks or on a capture thread (where an
// observer stopping the capture would wait for itself).
//
// Threads: post() from any thread; observers run on the notifier's thread, in post order.
// Events still queued when the notifier is destroyed are dropped: at that point nobody is
// left to care.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Devices/VideoDevice.h"

namespace kvdev {

class VideoDeviceNotifier {
public:
  VideoDeviceNotifier() : mShared(std::make_shared<Shared>())
  {
    mThread = std::thread([shared = mShared] { run(*shared); });
  }
  ~VideoDeviceNotifier()
  {
    {
      std::lock_guard lock(mShared->mutex);
      mShared->stop = true;
    }
    mShared->wake.notify_all();
    // The last owner may let go from inside an observer, on this very thread; the thread
    // then ends on its own, holding the shared state until it does.
    if (mThread.get_id() == std::this_thread::get_id())
      mThread.detach();
    else
      mThread.join();
  }
  VideoDeviceNotifier(const VideoDeviceNotifier&) = delete;
  VideoDeviceNotifier& operator=(const VideoDeviceNotifier&) = delete;

  void post(std::string uid, VideoDeviceEvent event)
  {
    {
      std::lock_guard lock(mShared->mutex);
      mShared->queue.emplace_back(std::move(uid), event);
    }
    mShared->wake.notify_all();
  }

private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<std::string, VideoDeviceEvent>> queue;
    bool stop = false;
  };

  static void run(Shared& s)
  {
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.wake.wait(lock, [&] { return s.stop || !s.queue.empty(); });
      if (s.stop)
        return;
      auto [uid, event] = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      VideoDeviceRegistry::instance().notify(uid, event);
      lock.lock();
    }
  }

  std::shared_ptr<Shared> mShared;
  std::thread mThread;
};

} // namespace kvdev
