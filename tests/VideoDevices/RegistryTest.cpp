// The registry of video devices as the video channel sees it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "Devices/Synthetic/SyntheticCamera.h"
#include "Devices/VideoDevice.h"

using namespace kvdev;

// Exercises the registry's listing, opening by uid, observer handling and notification from
// several threads. The tests all share one instance, so what one registers stays there until it is
// removed. Observers and frame callbacks capture locals by reference, which is why each test
// removes or stops them before it returns. Made-up uids keep the notifications under test apart
// from those of real devices.
TEST(VideoDeviceRegistry, SyntheticCameraIsFirstAndUidsAreUnique)
{
  const auto devices = VideoDeviceRegistry::instance().devices();
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.front().uid, kSyntheticCameraUid);
  EXPECT_EQ(devices.front().name, kSyntheticCameraName);
  std::set<std::string> uids;
  for (const auto& d : devices) {
    EXPECT_TRUE(uids.insert(d.uid).second) << d.uid;
    EXPECT_FALSE(d.name.empty()) << d.uid;
    // A search that may match only at position 0 is a prefix test: a backend "synthetic" needs a
    // uid starting "synthetic:".
    EXPECT_EQ(d.uid.rfind(d.backend + ":", 0), 0u) << d.uid;
  }
}

TEST(VideoDeviceRegistry, OpensKnownDevicesOnly)
{
  auto& reg = VideoDeviceRegistry::instance();
  auto cam = reg.open(kSyntheticCameraUid);
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->info().uid, kSyntheticCameraUid);
  EXPECT_FALSE(reg.open("synthetic:nothing"));
  EXPECT_FALSE(reg.open(""));
  EXPECT_FALSE(reg.open("v4l2:/dev/null"));

  // Two openers capture independently.
  auto other = reg.open(kSyntheticCameraUid);
  ASSERT_TRUE(other);
  std::atomic<int> a{0}, b{0};
  // The fields are input, codec, width, height and rate; a zero codec or size leaves the choice to
  // the device.
  ASSERT_EQ(cam->startCapture(
                {0, 0, 0, 0, 30}, [&](const VideoFrame&) { ++a; }, nullptr, nullptr),
            noErr);
  ASSERT_EQ(other->startCapture(
                {1, 0, 1280, 720, 15}, [&](const VideoFrame&) { ++b; }, nullptr, nullptr),
            noErr);
  // Gives up after 200 waits of 10 ms, about 2 s, so a silent camera fails the checks below
  // instead of hanging.
  for (int i = 0; i < 200 && (a == 0 || b == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cam->stopCapture();
  other->stopCapture();
  EXPECT_GT(a.load(), 0);
  EXPECT_GT(b.load(), 0);
}

TEST(VideoDeviceRegistry, ObserversHearNotificationsUntilRemoved)
{
  auto& reg = VideoDeviceRegistry::instance();
  std::mutex m;
  std::vector<std::pair<std::string, VideoDeviceEvent>> heard;
  const int id = reg.addObserver([&](const std::string& uid, VideoDeviceEvent e) {
    std::lock_guard lock(m);
    if (uid.rfind("test:", 0) == 0)
      heard.emplace_back(uid, e);
  });
  // Declared before the lambda, which needs its own id to remove itself. The id is assigned only
  // once addObserver returns; the prefix filter keeps an earlier, unrelated event from using it
  // while still 0.
  int selfRemovingId = 0;
  int selfCalls = 0;
  selfRemovingId = reg.addObserver([&](const std::string& uid, VideoDeviceEvent) {
    if (uid.rfind("test:", 0) != 0)
      return;
    ++selfCalls;
    reg.removeObserver(selfRemovingId); // from inside a notification
  });
  reg.notify("test:one", VideoDeviceEvent::Died);
  reg.notify("test:one", VideoDeviceEvent::Revived);
  reg.removeObserver(id);
  reg.notify("test:one", VideoDeviceEvent::FormatsChanged);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], std::make_pair(std::string("test:one"), VideoDeviceEvent::Died));
  EXPECT_EQ(heard[1], std::make_pair(std::string("test:one"), VideoDeviceEvent::Revived));
  // Three notifications went out, but the observer left during the first.
  EXPECT_EQ(selfCalls, 1);
  reg.removeObserver(12345678); // unknown id: harmless
}

TEST(VideoDeviceRegistry, NotifiesFromAnyThread)
{
  auto& reg = VideoDeviceRegistry::instance();
  std::atomic<int> calls{0};
  // Only ours: backends may announce their own devices meanwhile.
  const int id = reg.addObserver([&](const std::string& uid, VideoDeviceEvent) {
    if (uid == "test:x")
      ++calls;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        reg.notify("test:x", VideoDeviceEvent::DeviceListChanged);
    });
  for (auto& t : threads)
    t.join();
  reg.removeObserver(id);
  // 4 threads times 100 calls; the exact total holds only if no notification is lost or still
  // pending when the observer goes.
  EXPECT_EQ(calls.load(), 400);
}
