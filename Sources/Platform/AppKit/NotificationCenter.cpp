/*
 * Delivers a notification synchronously, on the posting thread, to the observers whose name and
 * object filters match. A post copies the matching entries under the lock and calls them after
 * releasing it, so an observer can itself post, add or remove. Removal waits until calls to the
 * removed observer on other threads have ended.
 */
#include "NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace appkit {

struct NotificationCenter::Entry {
  Token token;
  std::string name;
  const void* object;
  Observer observer;
  std::atomic<bool> alive{true};
  std::atomic<int> inFlight{0};
};

namespace {
// Entries being called on this thread, so that an observer may remove itself.
thread_local std::vector<const NotificationCenter::Entry*> tCalling;
} // namespace

NotificationCenter& NotificationCenter::defaultCenter()
{
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object,
                                                          Observer observer)
{
  auto e = std::make_shared<Entry>();
  e->name = std::move(name);
  e->object = object;
  e->observer = std::move(observer);
  std::lock_guard lock(mLock);
  e->token = mNext++;
  mEntries.push_back(e);
  return e->token;
}

void NotificationCenter::removeObserver(Token token)
{
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mLock);
    auto it = std::find_if(mEntries.begin(), mEntries.end(),
                           [token](auto& x) { return x->token == token; });
    if (it == mEntries.end())
      return;
    e = *it;
    mEntries.erase(it);
  }
  // post raises inFlight before reading alive, while this clears alive before reading inFlight, so
  // at least one side notices the other. Calls on this thread are allowed for: an observer
  // removing itself from two nested calls has mine = 2 and waits only for calls elsewhere.
  e->alive = false;
  const int mine = int(std::count(tCalling.begin(), tCalling.end(), e.get()));
  while (e->inFlight.load() > mine)
    std::this_thread::yield();
}

void NotificationCenter::post(const Notification& n)
{
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard lock(mLock);
    // An empty name or a null object in an entry matches everything.
    for (auto& e : mEntries)
      if ((e->name.empty() || e->name == n.name) && (!e->object || e->object == n.object))
        matching.push_back(e);
  }
  for (auto& e : matching) {
    ++e->inFlight;
    if (e->alive) {
      tCalling.push_back(e.get());
      e->observer(n);
      tCalling.pop_back();
    }
    --e->inFlight;
  }
}

void NotificationCenter::post(std::string name, const void* object,
                              std::map<std::string, std::any> userInfo)
{
  post(Notification{std::move(name), object, std::move(userInfo)});
}

} // namespace appkit
