#include <gtest/gtest.h>

#include <QDialog>
#include <QComboBox>
#include <QMenu>
#include <QMouseEvent>
#include <QSlider>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "AppKit/RunLoop.h"
#include "TestSupport.h"

using namespace appkit;

TEST(RunLoopModes, NestAndUnwindInAnyOrder)
{
  auto& loop = RunLoop::main();
  EXPECT_EQ(loop.currentMode(), kDefaultRunLoopMode);
  loop.pushMode(kModalPanelRunLoopMode);
  loop.pushMode(kEventTrackingRunLoopMode);
  EXPECT_EQ(loop.currentMode(), kEventTrackingRunLoopMode);
  // popMode removes the mode named, not the top one: taking the modal mode from underneath leaves
  // event tracking current.
  loop.popMode(kModalPanelRunLoopMode);
  EXPECT_EQ(loop.currentMode(), kEventTrackingRunLoopMode);
  loop.popMode(kEventTrackingRunLoopMode);
  EXPECT_EQ(loop.currentMode(), kDefaultRunLoopMode);
  loop.popMode(kEventTrackingRunLoopMode); // not there: no effect
  EXPECT_EQ(loop.currentMode(), kDefaultRunLoopMode);
}

TEST(RunLoopTimers, ModalPanelTimerNeverFiresInDefaultMode)
{
  int fired = 0;
  auto timer = Timer::scheduled(0.005, true, kModalPanelRunLoopMode | kEventTrackingRunLoopMode,
                                [&](Timer&) { ++fired; });
  // About sixteen periods of 5 ms pass here, and none may fire in the default mode.
  kvtest::spinFor(80);
  EXPECT_EQ(fired, 0);
  {
    // Entering the scope delivers the overdue firing before the constructor returns, since nothing
    // spins the loop before the check. Some sixteen missed ticks come as one.
    RunLoopModeScope modal(kModalPanelRunLoopMode);
    // The ticks missed while in the default mode come as one firing at once.
    EXPECT_EQ(fired, 1);
    kvtest::spinUntil([&] { return fired >= 4; }, 2000);
    EXPECT_GE(fired, 4);
  }
  const int atExit = fired;
  kvtest::spinFor(60);
  EXPECT_EQ(fired, atExit);
  timer->invalidate();
}

TEST(RunLoopTimers, CommonModesTimerFiresInEveryMode)
{
  for (RunLoopMode mode :
       {kDefaultRunLoopMode, kModalPanelRunLoopMode, kEventTrackingRunLoopMode}) {
    int fired = 0;
    // On the first pass the default mode is pushed on top of itself; the matching pop at the end
    // of each pass restores the loop.
    RunLoop::main().pushMode(mode);
    auto timer = Timer::scheduled(0.005, true, kCommonRunLoopModes, [&](Timer&) { ++fired; });
    EXPECT_TRUE(kvtest::spinUntil([&] { return fired >= 3; }));
    timer->invalidate();
    RunLoop::main().popMode(mode);
  }
}

TEST(RunLoopTimers, OneShotAndInvalidateAndDroppedReference)
{
  int once = 0;
  auto t = Timer::scheduled(0.002, false, kCommonRunLoopModes, [&](Timer&) { ++once; });
  EXPECT_TRUE(kvtest::spinUntil([&] { return once > 0; }));
  kvtest::spinFor(30); // and not again
  EXPECT_EQ(once, 1);
  // A one-shot timer becomes invalid by firing, without a call to invalidate.
  EXPECT_FALSE(t->isValid());

  int stopped = 0;
  // The callback is handed its own timer, so it can stop it from inside without capturing the
  // pointer.
  auto s = Timer::scheduled(0.002, true, kCommonRunLoopModes, [&](Timer& self) {
    if (++stopped == 2)
      self.invalidate();
  });
  EXPECT_TRUE(kvtest::spinUntil([&] { return stopped >= 2; }));
  kvtest::spinFor(30); // and not after invalidate
  EXPECT_EQ(stopped, 2);

  int dropped = 0;
  auto d = Timer::scheduled(0.002, true, kCommonRunLoopModes, [&](Timer&) { ++dropped; });
  // The returned pointer keeps the timer alive. Dropping the last reference stops it, so a caller
  // must hold on to it for as long as ticks are wanted.
  d.reset();
  kvtest::spinFor(30);
  EXPECT_EQ(dropped, 0);
}

// A precise timer fires on its schedule: never before the first interval, then once an
// interval (measured on the clock, not read back from the timer). After a different first
// interval it keeps the repeating one.
TEST(RunLoopTimers, IntervalIsKept)
{
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::duration<double, std::milli>;
  struct Case {
    double first, interval;
  } cases[] = {{0.02, 0.02}, {0.06, 0.02}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << " s, then " << c.interval << " s");
    constexpr size_t kFirings = 12;
    std::vector<Clock::time_point> at;
    const auto start = Clock::now();
    auto t = Timer::scheduled(c.first, c.interval, true, kDefaultRunLoopMode,
                              [&](Timer&) { at.push_back(Clock::now()); });
    EXPECT_DOUBLE_EQ(t->interval(), c.interval);
    EXPECT_EQ(t->modes(), kDefaultRunLoopMode);
    // A timer 50 times slower than asked does not get there in time.
    ASSERT_TRUE(kvtest::spinUntil([&] { return at.size() >= kFirings; }, 12000)) << at.size();
    t->invalidate();
    const double firstMs = Ms(at[0] - start).count();
    EXPECT_GE(firstMs, c.first * 1000 - 1);
    // Never early: firing k comes no sooner than its place on the schedule, counted from
    // the start (the timer keeps to its schedule, so a late firing is followed by a shorter
    // gap: neither single gaps nor the time from the first firing are judged from below).
    for (size_t k = 1; k < at.size(); ++k)
      EXPECT_GE(Ms(at[k] - start).count(), (c.first + double(k) * c.interval) * 1000 - 1)
          << "firing " << k;
    // And not slow: the usual gap is the interval (a busy machine delays a few firings).
    std::vector<double> gaps;
    for (size_t k = 1; k < at.size(); ++k)
      gaps.push_back(Ms(at[k] - at[k - 1]).count());
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    EXPECT_LE(gaps[gaps.size() / 2], c.interval * 1000 * 1.5);
  }
}

// Two coalesced timers of one interval, started out of step, come to fire in the same
// pass of the loop (one wake-up); precise ones keep their own times.
TEST(RunLoopTimers, CoalescedTimersOfOneIntervalFireTogether)
{
  using Clock = std::chrono::steady_clock;
  // The firings themselves judge the passes: a firing that the other timer's follows
  // within 2 ms makes a pass in step; one that it does not ends the run of such passes.
  struct Firing {
    char who = 0;
    Clock::time_point at;
  } pending;
  int firedA = 0, firedB = 0, inStep = 0;
  const auto fired = [&](char who) {
    const auto now = Clock::now();
    if (pending.who && pending.who != who && now - pending.at < std::chrono::milliseconds(2)) {
      ++inStep;
      pending = {};
      return;
    }
    if (pending.who)
      inStep = 0; // the last firing had no partner
    pending = {who, now};
  };
  auto a = Timer::scheduled(
      0.05, 0.05, true, kCommonRunLoopModes,
      [&](Timer&) {
        ++firedA;
        fired('a');
      },
      Timer::Precision::Coalesced);
  kvtest::spinFor(17);
  auto b = Timer::scheduled(
      0.05, 0.05, true, kCommonRunLoopModes,
      [&](Timer&) {
        ++firedB;
        fired('b');
      },
      Timer::Precision::Coalesced);
  EXPECT_EQ(a->precision(), Timer::Precision::Coalesced);
  EXPECT_EQ(Timer::scheduled(0.05, true, kCommonRunLoopModes, [](Timer&) {})->precision(),
            Timer::Precision::Precise);
  // Together: three passes in a row in which both fired, microseconds apart (out of step
  // they are 17 ms).
  EXPECT_TRUE(kvtest::spinUntil([&] { return inStep >= 3; }, 5000))
      << "fired " << firedA << " and " << firedB;
  EXPECT_GE(firedA, 3);
  EXPECT_GE(firedB, 3);
}

TEST(RunLoopTracking, SliderDragAndOpenMenuEnterEventTracking)
{
  // The filter changes the mode as events pass through the application. sendEvent delivers at
  // once, so the mode can be checked straight after each event without spinning.
  RunLoop::main().installTrackingFilter();
  QSlider slider(Qt::Horizontal);
  slider.resize(200, 20);
  slider.show();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(100, 10), QPointF(100, 10), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&slider, &press);
  EXPECT_EQ(RunLoop::main().currentMode(), kEventTrackingRunLoopMode);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(100, 10), QPointF(100, 10),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&slider, &release);
  EXPECT_EQ(RunLoop::main().currentMode(), kDefaultRunLoopMode);

  QMenu menu;
  menu.addAction("x");
  // popup returns while the menu is still open, unlike exec, which lets the mode be checked in
  // between.
  menu.popup(QPoint(0, 0));
  EXPECT_EQ(RunLoop::main().currentMode(), kEventTrackingRunLoopMode);
  menu.hide();
  EXPECT_EQ(RunLoop::main().currentMode(), kDefaultRunLoopMode);

  // The open list of a pop-up menu is a menu too.
  QComboBox popUp;
  popUp.addItems({"a", "b"});
  popUp.show();
  popUp.showPopup();
  EXPECT_EQ(RunLoop::main().currentMode(), kEventTrackingRunLoopMode);
  popUp.hidePopup();
  EXPECT_EQ(RunLoop::main().currentMode(), kDefaultRunLoopMode);
}

TEST(RunLoopModal, ModalDialogRunsInModalPanelMode)
{
  QDialog dialog;
  RunLoopMode seen = kDefaultRunLoopMode;
  // Queued before runModal, which blocks until the dialog ends. The callback notes the mode and
  // closes the dialog with 3, the value runModal must return.
  QTimer::singleShot(10, &dialog, [&] {
    seen = RunLoop::main().currentMode();
    dialog.done(3);
  });
  EXPECT_EQ(runModal(dialog), 3);
  EXPECT_EQ(seen, kModalPanelRunLoopMode);
  EXPECT_EQ(RunLoop::main().currentMode(), kDefaultRunLoopMode);
}

TEST(PerformOnMainThread, WaitsForOneOfItsModes)
{
  int ran = 0;
  // Called on the main thread itself, yet the block does not run on the spot: it is held until a
  // mode of its own is entered, and then runs before the scope's constructor returns.
  performOnMainThread([&] { ++ran; }, kModalPanelRunLoopMode);
  kvtest::spinFor(30);
  EXPECT_EQ(ran, 0);
  {
    RunLoopModeScope modal(kModalPanelRunLoopMode);
    EXPECT_EQ(ran, 1);
  }
}

TEST(PerformOnMainThread, FromAnotherThreadRunsOnMain)
{
  std::atomic<bool> onMain{false};
  std::atomic<int> ran{0};
  std::thread worker([&] {
    performOnMainThread(
        [&] {
          onMain = isMainThread();
          ++ran;
        },
        kCommonRunLoopModes);
  });
  // Joining before spinning works only because the worker does not ask to wait: its call queues
  // the block and returns.
  worker.join();
  EXPECT_TRUE(kvtest::spinUntil([&] { return ran == 1; }));
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(isMainThread());
}

TEST(PerformOnMainThread, WaitBlocksTheCallerUntilDone)
{
  std::atomic<bool> done{false};
  std::atomic<bool> sawRun{false};
  // A plain int is enough: the main thread writes it before the waiting call returns, and the
  // worker reads it only after that.
  int value = 0;
  std::thread worker([&] {
    performOnMainThread([&] { value = 42; }, kCommonRunLoopModes, true);
    sawRun = value == 42;
    done = true;
  });
  // The loop must spin before the join. The worker is blocked until the main thread runs its
  // block, so joining first would deadlock.
  EXPECT_TRUE(kvtest::spinUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(sawRun);
}
