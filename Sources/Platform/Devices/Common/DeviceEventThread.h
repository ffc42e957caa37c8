#pragma once
// Hands a backend's device events to a registry from a thread of its own, so that observers
// never run inside a backend's locks or on a capture or sound-server thread (where an
// observer stopping that thread would wait for itself).
//
// Threads: post() and stop() from any thread; `deliver` runs on the event thread, one event
// at a time, in post order. After stop() (or destruction) events still queued are dropped
// and new ones are refused: at that point nobody is left to care.
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kvdev {

template <class Event>
class DeviceEventThread {
public:
  using Deliver = std::function<void(const std::string& uid, Event event)>;

  // `threadName`, when given, names the thread for debuggers (at most 15 characters).
  explicit DeviceEventThread(Deliver deliver, std::string threadName = {})
      : mShared(std::make_shared<Shared>())
  {
    mShared->deliver = std::move(deliver);
    mThread = std::thread([shared = mShared, name = std::move(threadName)] {
      if (!name.empty())
        pthread_setname_np(pthread_self(), name.c_str());
      run(*shared);
    });
  }
  ~DeviceEventThread() { stop(); }
  DeviceEventThread(const DeviceEventThread&) = delete;
  DeviceEventThread& operator=(const DeviceEventThread&) = delete;

  void post(std::string uid, Event event)
  {
    {
      std::lock_guard lock(mShared->mutex);
      if (mShared->stop)
        return;
      mShared->queue.emplace_back(std::move(uid), event);
    }
    mShared->wake.notify_all();
  }

  // Returns once `deliver` will not be called again, unless called from inside it.
  void stop()
  {
    {
      std::lock_guard lock(mShared->mutex);
      if (mShared->stop)
        return;
      mShared->stop = true;
    }
    mShared->wake.notify_all();
    // The owner may let go from inside `deliver`, on this very thread; the thread then ends
    // on its own, holding the shared state until it does.
    if (mThread.get_id() == std::this_thread::get_id())
      mThread.detach();
    else if (mThread.joinable())
      mThread.join();
  }

private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<std::string, Event>> queue;
    bool stop = false;
    Deliver deliver;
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
      s.deliver(uid, event);
      lock.lock();
    }
  }

  std::shared_ptr<Shared> mShared;
  std::thread mThread;
};

} // namespace kvdev
