/*
 * Checks that a post reaches the observers whose name and sender fit, that user info is read by
 * type, and that removal holds during a call and between threads. Observers are lambdas that count
 * into locals of the test, and the token from addObserver is what later removes them. The last
 * test is about the alert history, which outlives a single alert.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "AppKit/Alerts.h"
#include "AppKit/NotificationCenter.h"

using namespace appkit;

TEST(NotificationCenter, MatchesNameAndSender)
{
  NotificationCenter c;
  int a = 0, anySender = 0, all = 0;
  int senderA = 0, senderB = 0;
  auto t1 = c.addObserver("Changed", &senderA, [&](const Notification& n) {
    ++a;
    EXPECT_EQ(n.object, &senderA);
    ASSERT_NE(n.info<int>("key"), nullptr);
    EXPECT_EQ(*n.info<int>("key"), 5);
  });
  auto t2 = c.addObserver("Changed", nullptr, [&](const Notification&) { ++anySender; });
  auto t3 = c.addObserver("", nullptr, [&](const Notification&) { ++all; });
  c.post("Changed", &senderA, {{"key", 5}});
  c.post("Changed", &senderB, {{"key", 5}});
  c.post("Other", &senderA);
  // The first post fits all three observers, the second fails the sender filter, and the third
  // reaches only the empty name, which takes any: 1, 2 and 3, six in all.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(anySender, 2);
  EXPECT_EQ(all, 3);
  c.removeObserver(t1);
  c.removeObserver(t2);
  c.removeObserver(t3);
  c.post("Changed", &senderA, {{"key", 5}});
  EXPECT_EQ(a + anySender + all, 6);
}

TEST(NotificationCenter, WrongTypeInUserInfoReadsAsAbsent)
{
  Notification n{"x", nullptr, {{"k", std::string("s")}}};
  EXPECT_EQ(n.info<int>("k"), nullptr);
  EXPECT_EQ(n.info<int>("missing"), nullptr);
  ASSERT_NE(n.info<std::string>("k"), nullptr);
}

TEST(NotificationCenter, ObserverMayRemoveItselfWhileCalled)
{
  NotificationCenter c;
  int calls = 0;
  // Declared before the lambda, which captures it by reference: the value is read when the call
  // comes, after addObserver has filled it in.
  NotificationCenter::Token token = 0;
  token = c.addObserver("n", nullptr, [&](const Notification&) {
    ++calls;
    c.removeObserver(token);
  });
  c.post("n", nullptr);
  c.post("n", nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, RemovalWaitsForACallOnAnotherThread)
{
  NotificationCenter c;
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  auto token = c.addObserver("n", nullptr, [&](const Notification&) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread poster([&] { c.post("n", nullptr); });
  // Removal must start while the observer sleeps; if it came before the call, finished would stay
  // false.
  while (!inside)
    std::this_thread::yield();
  c.removeObserver(token);
  // When removeObserver returns the observer is done and will not run again.
  EXPECT_TRUE(finished);
  poster.join();
}

TEST(NotificationCenter, PostsFromManyThreadsWhileObserversComeAndGo)
{
  NotificationCenter c;
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i)
    posters.emplace_back([&] {
      while (!stop)
        c.post("tick", nullptr);
    });
  for (int i = 0; i < 200; ++i) {
    // Bumped by every poster thread at once.
    auto counter = std::make_shared<std::atomic<int>>(0);
    // The counter is captured by value, so the lambda shares ownership and it lives as long as the
    // lambda does.
    auto token = c.addObserver("tick", nullptr, [&delivered, counter](const Notification&) {
      ++*counter;
      ++delivered;
    });
    c.removeObserver(token);
  }
  // An observer added after the churn still hears the posts.
  std::atomic<int> late{0};
  auto token = c.addObserver("tick", nullptr, [&](const Notification&) { ++late; });
  // The posters must still be running here, so stop is set only afterwards.
  while (late < 10)
    std::this_thread::yield();
  c.removeObserver(token);
  stop = true;
  for (auto& t : posters)
    t.join();
  const int afterRemoval = late;
  c.post("tick", nullptr);
  EXPECT_EQ(late, afterRemoval);
}

TEST(Alerts, RecordedWithTitleAndMessage)
{
  // Earlier alerts would spoil the count of one.
  clearAlertHistory();
  runAlertPanel("Kestrova", "Something went wrong (Error -50)");
  ASSERT_EQ(alertHistory().size(), 1u);
  EXPECT_EQ(alertHistory()[0].title, "Kestrova");
  EXPECT_EQ(alertHistory()[0].message, "Something went wrong (Error -50)");
}
