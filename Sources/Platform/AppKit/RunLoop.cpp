/*
 * Keeps a stack of run-loop modes for the main thread and holds back timers and queued calls until
 * a mode they accept is current. The tracking filter and runModal push and pop modes, and each
 * change goes through modeChanged to the registered observers. A timer that missed ticks then
 * fires once, and the main dispatcher runs the waiting calls whose modes now match. Other threads
 * enter through performOnMainThread, which hands the work to Qt's event queue; the mode stack,
 * observers and waiting list have no lock and belong to the main thread.
 */
#include "RunLoop.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace appkit {

// False on every thread while no application object exists.
bool isMainThread()
{
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

RunLoop& RunLoop::main()
{
  static RunLoop loop;
  return loop;
}

// The innermost entry alone counts: with a modal panel opened over a tracked menu the mode is
// ModalPanel, not both.
RunLoopMode RunLoop::currentMode() const
{
  return mModeStack.empty() ? kDefaultRunLoopMode : mModeStack.back();
}

void RunLoop::pushMode(RunLoopMode mode)
{
  mModeStack.push_back(mode);
  modeChanged();
}

void RunLoop::popMode(RunLoopMode mode)
{
  auto it = std::find(mModeStack.rbegin(), mModeStack.rend(), mode);
  if (it == mModeStack.rend())
    return;
  // A reverse iterator's base() lies one element past the one it refers to, hence the next(). With
  // the stack {4, 2, 4}, popping 2 erases the middle entry and the current mode stays 4.
  mModeStack.erase(std::next(it).base());
  modeChanged();
}

void RunLoop::addModeObserver(void* key, std::function<void()> onChange)
{
  mObservers.emplace_back(key, std::move(onChange));
}

// Drops all entries under the key, so callers use their own address as a key that no other live
// observer shares.
void RunLoop::removeModeObserver(void* key)
{
  std::erase_if(mObservers, [key](auto& e) { return e.first == key; });
}

void RunLoop::modeChanged()
{
  // Observers may remove themselves while being told.
  auto observers = mObservers;
  // Looked up again before each call, because an earlier observer may have removed a later one,
  // for instance by invalidating its timer. The copied list also keeps a function alive while it
  // removes itself; observers added meanwhile wait for the next change.
  for (auto& [key, fn] : observers) {
    const bool stillThere = std::any_of(mObservers.begin(), mObservers.end(),
                                        [k = key](auto& e) { return e.first == k; });
    if (stillThere)
      fn();
  }
}

namespace {
// Enters EventTracking while a slider or scroll bar is held or a menu is open.
class TrackingFilter : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
      // The flag pairs one push with one pop: a second button pressed during a drag does not push
      // again.
      if (qobject_cast<QAbstractSlider*>(watched) && !mSliderHeld) {
        mSliderHeld = true;
        RunLoop::main().pushMode(kEventTrackingRunLoopMode);
      }
      break;
    case QEvent::MouseButtonRelease:
      if (mSliderHeld && qobject_cast<QAbstractSlider*>(watched)) {
        mSliderHeld = false;
        RunLoop::main().popMode(kEventTrackingRunLoopMode);
      }
      break;
    case QEvent::Show:
      // Menus are counted since they nest: a submenu over its menu pushes twice, and tracking ends
      // after both have hidden.
      if (isMenu(watched)) {
        ++mMenusOpen;
        RunLoop::main().pushMode(kEventTrackingRunLoopMode);
      }
      break;
    case QEvent::Hide:
      // The count keeps the hiding of a popup whose showing was not seen from popping an entry
      // that something else pushed.
      if (isMenu(watched) && mMenusOpen > 0) {
        --mMenusOpen;
        RunLoop::main().popMode(kEventTrackingRunLoopMode);
      }
      break;
    default: break;
    }
    // Watches only; the event goes on to its widget.
    return false;
  }

private:
  // A menu of the menu bar or a context menu, and the list of an open pop-up menu: every
  // popup window.
  static bool isMenu(QObject* o)
  {
    auto* w = qobject_cast<QWidget*>(o);
    // Compared for equality, not as a bit test: Qt's tool tip type contains the popup bits, and a
    // tool tip must not start tracking.
    return w && w->isWindow() && w->windowType() == Qt::Popup;
  }

  bool mSliderHeld = false;
  int mMenusOpen = 0;
};
} // namespace

void RunLoop::installTrackingFilter()
{
  if (mTrackingFilter || !qApp)
    return;
  mTrackingFilter = new TrackingFilter(qApp);
  qApp->installEventFilter(mTrackingFilter);
}

// ---- Timer ----

struct Timer::Private {
  QTimer timer;
};

Timer::Timer(double interval, bool repeats, RunLoopModes modes, Callback cb)
    : mInterval(interval), mRepeats(repeats), mModes(modes), mCallback(std::move(cb)),
      d(std::make_unique<Private>())
{
}

std::shared_ptr<Timer> Timer::scheduled(double intervalSeconds, bool repeats, RunLoopModes modes,
                                        Callback callback)
{
  return scheduled(intervalSeconds, intervalSeconds, repeats, modes, std::move(callback));
}

namespace {
// Rounds to the nearest millisecond, with negatives brought to 0: 0.0166 s gives 16.6 + 0.5, cut
// to 17.
int milliseconds(double seconds) { return std::max(0, int(seconds * 1000.0 + 0.5)); }
} // namespace

std::shared_ptr<Timer> Timer::scheduled(double firstSeconds, double intervalSeconds, bool repeats,
                                        RunLoopModes modes, Callback callback, Precision precision)
{
  std::shared_ptr<Timer> t(new Timer(intervalSeconds, repeats, modes, std::move(callback)));
  // The callbacks below hold weak references; strong ones would keep the timer alive through its
  // own QTimer and observer entry after the caller let go.
  std::weak_ptr<Timer> weak = t;
  // Qt's coarse timers round each timeout towards whole fractions of the second, by up to
  // 5 % of the interval: timers of one interval end up on the same instants.
  t->d->timer.setTimerType(precision == Precision::Coalesced ? Qt::CoarseTimer : Qt::PreciseTimer);
  t->d->timer.setSingleShot(!repeats);
  t->d->timer.setInterval(milliseconds(firstSeconds));
  QObject::connect(&t->d->timer, &QTimer::timeout, [weak] {
    if (auto self = weak.lock())
      self->tick();
  });
  // Catches up after a mode change. The raw address serves as the key, so both invalidate and the
  // destructor must remove it.
  RunLoop::main().addModeObserver(t.get(), [weak] {
    auto self = weak.lock();
    if (self && self->mValid && self->mMissed && RunLoop::main().isCurrentModeIn(self->mModes))
      self->fire();
  });
  t->d->timer.start();
  return t;
}

Timer::~Timer() { RunLoop::main().removeModeObserver(this); }

Timer::Precision Timer::precision() const
{
  return d->timer.timerType() == Qt::CoarseTimer ? Precision::Coalesced : Precision::Precise;
}

void Timer::invalidate()
{
  if (!mValid)
    return;
  mValid = false;
  d->timer.stop();
  RunLoop::main().removeModeObserver(this);
}

// Ticks outside the timer's modes collapse into one flag: a 0.1 s timer held back through a 2 s
// drag misses about 20 ticks and fires once afterwards.
void Timer::tick()
{
  if (!mValid)
    return;
  if (mRepeats && d->timer.interval() != milliseconds(mInterval))
    d->timer.setInterval(milliseconds(mInterval)); // after a different first interval
  if (!RunLoop::main().isCurrentModeIn(mModes)) {
    mMissed = true;
    return;
  }
  fire();
}

void Timer::fire()
{
  // Cleared before the callback, so that a mode change made inside it does not fire the same
  // missed tick again. A one-shot timer is likewise invalidated first and reports isValid() false
  // to its own callback.
  mMissed = false;
  ++mFireCount;
  // The callback may drop the last outside reference to this timer.
  auto keep = shared_from_this();
  if (!mRepeats)
    invalidate();
  mCallback(*this);
}

// ---- perform on main thread ----

namespace {
// A call with the modes it may run in. `done` and `finished` are set for a blocking call and null
// otherwise; they are shared because the waiting thread may return while the main thread is still
// notifying.
struct Deferred {
  std::function<void()> fn;
  RunLoopModes modes;
  std::shared_ptr<std::pair<std::mutex, std::condition_variable>> done;
  std::shared_ptr<bool> finished;
};

class MainDispatcher {
public:
  static MainDispatcher& instance()
  {
    static MainDispatcher d;
    return d;
  }

  // main thread
  void runOrDefer(Deferred item)
  {
    if (RunLoop::main().isCurrentModeIn(item.modes)) {
      run(item);
      return;
    }
    // Registered on the first deferral and kept for good, so later ones only join the queue.
    if (!mObserving) {
      mObserving = true;
      RunLoop::main().addModeObserver(this, [this] { drain(); });
    }
    mWaiting.push_back(std::move(item));
  }

private:
  static void run(Deferred& item)
  {
    // Runs before the lock is taken, so the waiting thread is released only after the work is
    // finished.
    item.fn();
    if (item.done) {
      std::lock_guard lock(item.done->first);
      *item.finished = true;
      item.done->second.notify_all();
    }
  }

  void drain()
  {
    std::deque<Deferred> still;
    // Moved to a local first: a call may open a panel and so re-enter drain, which must not alter
    // the queue being walked. The mode is tested per item for the same reason.
    auto waiting = std::move(mWaiting);
    mWaiting.clear();
    for (auto& item : waiting) {
      if (RunLoop::main().isCurrentModeIn(item.modes))
        run(item);
      else
        still.push_back(std::move(item));
    }
    for (auto& item : still)
      mWaiting.push_back(std::move(item));
  }

  // main thread
  std::deque<Deferred> mWaiting;
  bool mObserving = false;
};
} // namespace

// The modes are tested when the queued event is delivered, not at the call. On the main thread
// `wait` has no effect, as blocking there would stop the loop that has to run `fn`. Without an
// application object the call is dropped, even with `wait`.
void performOnMainThread(std::function<void()> fn, RunLoopModes modes, bool wait)
{
  Deferred item{std::move(fn), modes, nullptr, nullptr};
  if (isMainThread()) {
    // As on a queued call: never re-entrantly from inside the caller.
    QMetaObject::invokeMethod(
        qApp,
        [item = std::move(item)]() mutable {
          MainDispatcher::instance().runOrDefer(std::move(item));
        },
        Qt::QueuedConnection);
    return;
  }
  if (!qApp)
    return;
  if (wait) {
    item.done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    item.finished = std::make_shared<bool>(false);
  }
  // Copied out before `item` is moved into the queued lambda.
  auto done = item.done;
  auto finished = item.finished;
  // Qt's event queue orders what this thread made before the call and the main thread's
  // run of it, but inside Qt, which ThreadSanitizer does not see: said here instead.
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&MainDispatcher::instance());
#endif
  QMetaObject::invokeMethod(
      qApp,
      [item = std::move(item)]() mutable {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(&MainDispatcher::instance());
#endif
        MainDispatcher::instance().runOrDefer(std::move(item));
      },
      Qt::QueuedConnection);
  if (wait) {
    std::unique_lock lock(done->first);
    // The flag covers both a spurious wake-up and a call that finished before this thread began to
    // wait.
    done->second.wait(lock, [&] { return *finished; });
  }
}

int runModal(QDialog& dialog)
{
  dialog.setWindowModality(Qt::ApplicationModal);
  // Popped when exec returns, which also lets held-back timers and calls catch up.
  RunLoopModeScope scope(kModalPanelRunLoopMode);
  return dialog.exec();
}

} // namespace appkit
