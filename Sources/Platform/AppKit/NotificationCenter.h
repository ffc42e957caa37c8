#pragma once
// A thread-safe notification centre. Observers are matched by name and, optionally, by
// the posting object; a notification is delivered synchronously on the posting thread.
//
// removeObserver may be called from any thread; when it returns, the observer is not
// running on any other thread and will not be called again.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace appkit {

struct Notification {
  std::string name;
  const void* object = nullptr;
  std::map<std::string, std::any> userInfo;

  template <class T>
  const T* info(const std::string& key) const
  {
    auto it = userInfo.find(key);
    return it == userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

class NotificationCenter {
public:
  using Observer = std::function<void(const Notification&)>;
  using Token = uint64_t;

  static NotificationCenter& defaultCenter();

  // An empty name matches every name; a null object matches every sender.
  Token addObserver(std::string name, const void* object, Observer observer);
  void removeObserver(Token token);

  void post(const Notification& notification);
  void post(std::string name, const void* object, std::map<std::string, std::any> userInfo = {});

  struct Entry;

private:
  std::mutex mLock;
  std::vector<std::shared_ptr<Entry>> mEntries;
  Token mNext = 1;
};

// Removes its observer on destruction.
class ObserverToken {
public:
  ObserverToken() = default;
  ObserverToken(NotificationCenter& c, NotificationCenter::Token t) : mCenter(&c), mToken(t) {}
  ~ObserverToken() { reset(); }
  ObserverToken(ObserverToken&& o) noexcept : mCenter(o.mCenter), mToken(o.mToken)
  {
    o.mCenter = nullptr;
  }
  ObserverToken& operator=(ObserverToken&& o) noexcept
  {
    if (this != &o) {
      reset();
      mCenter = o.mCenter;
      mToken = o.mToken;
      o.mCenter = nullptr;
    }
    return *this;
  }
  void reset()
  {
    if (mCenter)
      mCenter->removeObserver(mToken);
    mCenter = nullptr;
  }

private:
  NotificationCenter* mCenter = nullptr;
  NotificationCenter::Token mToken = 0;
};

} // namespace appkit
