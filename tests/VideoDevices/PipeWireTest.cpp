// PipeWire camera nodes: the format mapping, EnumFormat parsing, and the backend against
// the private PipeWire that scripts/test-servers/pipewire starts (KV_TEST_PIPEWIRE=1),
// with a camera node provided by gst-launch.
#include <gtest/gtest.h>

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Devices/PipeWire/PipeWireCamera.h"
#include "Devices/VideoDevice.h"
#include "CameraNode.h"
#include "ChildProcess.h"
#include "TestSupport.h"

extern char** environ;

using namespace kvdev;
using namespace std::chrono_literals;

namespace {

// ---- format table ----

TEST(PipeWireFormats, TableRoundTrips)
{
  const auto table = pipeWireFormatTable();
  ASSERT_EQ(table.size(), 4u);
  for (const auto& row : table) {
    EXPECT_EQ(codecFromPipeWire(row.mediaSubtype, row.videoFormat), row.codec)
        << fourccString(row.codec);
    const auto back = pipeWireFromCodec(row.codec);
    ASSERT_TRUE(back) << fourccString(row.codec);
    EXPECT_EQ(back->mediaSubtype, row.mediaSubtype);
    EXPECT_EQ(back->videoFormat, row.videoFormat);
  }
  struct Case {
    uint32_t sub, fmt;
    OSType codec;
  } cases[] = {
      {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_YUY2, fourcc("yuvs")},
      {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_UYVY, fourcc("2vuy")},
      {SPA_MEDIA_SUBTYPE_mjpg, 0, fourcc("jpeg")},
      {SPA_MEDIA_SUBTYPE_h264, 0, fourcc("avc1")},
      {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_RGB, 0}, // not one of ours
      {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_NV12, 0},
      {SPA_MEDIA_SUBTYPE_vp8, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codecFromPipeWire(c.sub, c.fmt), c.codec) << c.sub << "/" << c.fmt;
  EXPECT_FALSE(pipeWireFromCodec(fourcc("rle ")));
  EXPECT_FALSE(pipeWireFromCodec(0));
}

// Builds EnumFormat params as a camera node would offer them.
class PodBuffer {
public:
  // The builder points into mem of this same object. A PodBuffer must therefore not be copied or
  // moved, and a pod popped from it can be read only while the buffer lives. The builder has no
  // overflow callback, so a param has to fit in the 2048 bytes.
  PodBuffer() : b(SPA_POD_BUILDER_INIT(mem, sizeof(mem))) {}
  uint8_t mem[2048];
  spa_pod_builder b;
};

TEST(PipeWireFormats, EnumFormatWithChoicesGivesEachKnownFormatAndSize)
{
  spa_rectangle sizes[] = {{640, 480}, {640, 480}, {1280, 720}};
  spa_fraction rates[] = {{30, 1}, {30, 1}, {15, 1}, {30000, 1001}};
  spa_pod_frame f;
  PodBuffer real;
  spa_pod_builder_push_object(&real.b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&real.b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                      SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_YUY2,
                                             SPA_VIDEO_FORMAT_RGB, SPA_VIDEO_FORMAT_UYVY),
                      SPA_FORMAT_VIDEO_size,
                      SPA_POD_CHOICE_ENUM_Rectangle(3, &sizes[0], &sizes[1], &sizes[2]),
                      SPA_FORMAT_VIDEO_framerate,
                      SPA_POD_CHOICE_ENUM_Fraction(4, &rates[0], &rates[1], &rates[2], &rates[3]),
                      0);
  const auto* param = static_cast<const spa_pod*>(spa_pod_builder_pop(&real.b, &f));
  const auto formats = videoFormatsFromEnumFormat(param);
  ASSERT_EQ(formats.size(), 4u); // (yuvs, 2vuy) x (640x480, 1280x720); RGB left out
  EXPECT_EQ(formats[0].codec, fourcc("yuvs"));
  EXPECT_EQ(formats[0].width, 640);
  EXPECT_EQ(formats[1].codec, fourcc("yuvs"));
  EXPECT_EQ(formats[1].width, 1280);
  EXPECT_EQ(formats[1].height, 720);
  EXPECT_EQ(formats[2].codec, fourcc("2vuy"));
  EXPECT_EQ(formats[3].codec, fourcc("2vuy"));
  ASSERT_EQ(formats[0].frameRates.size(), 3u); // highest first, no repeats
  EXPECT_DOUBLE_EQ(formats[0].frameRates[0], 30.0);
  EXPECT_NEAR(formats[0].frameRates[1], 29.97, 0.001);
  EXPECT_DOUBLE_EQ(formats[0].frameRates[2], 15.0);
}

TEST(PipeWireFormats, CompressedFixedAndRangedParams)
{
  PodBuffer pb;
  spa_rectangle def{1280, 720}, mn{1, 1}, mx{1920, 1080};
  spa_fraction rdef{25, 1}, rmin{1, 1}, rmax{60, 1};
  spa_pod_frame f;
  spa_pod_builder_push_object(&pb.b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&pb.b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg),
                      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &mn, &mx),
                      SPA_FORMAT_VIDEO_framerate,
                      SPA_POD_CHOICE_RANGE_Fraction(&rdef, &rmin, &rmax), 0);
  const auto* mjpg = static_cast<const spa_pod*>(spa_pod_builder_pop(&pb.b, &f));
  const auto formats = videoFormatsFromEnumFormat(mjpg);
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].codec, fourcc("jpeg"));
  EXPECT_EQ(formats[0].width, 1280); // a size range gives its default
  EXPECT_EQ(formats[0].height, 720);
  EXPECT_EQ(formats[0].frameRates, (std::vector<double>{60, 25, 1}));

  // Audio, or a video param without a size: nothing.
  PodBuffer audio;
  spa_pod_builder_push_object(&audio.b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&audio.b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  EXPECT_TRUE(
      videoFormatsFromEnumFormat(static_cast<const spa_pod*>(spa_pod_builder_pop(&audio.b, &f)))
          .empty());
  PodBuffer nosize;
  spa_pod_builder_push_object(&nosize.b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&nosize.b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_h264), 0);
  EXPECT_TRUE(
      videoFormatsFromEnumFormat(static_cast<const spa_pod*>(spa_pod_builder_pop(&nosize.b, &f)))
          .empty());
  EXPECT_TRUE(videoFormatsFromEnumFormat(nullptr).empty());
}

TEST(PipeWireFormats, MergeUnitesRatesOfTheSameFormat)
{
  // The yuvs 640 x 480 entry exists already, so {15, 30} is merged into its {30}: 30 is not
  // repeated and 15 goes behind it. The two formats not yet listed are appended in the order
  // given, which fixes the indexes checked below.
  std::vector<VideoFormat> formats{{fourcc("yuvs"), 640, 480, {30}}};
  mergeVideoFormats(formats, {{fourcc("yuvs"), 640, 480, {15, 30}},
                              {fourcc("jpeg"), 640, 480, {30}},
                              {fourcc("yuvs"), 320, 240, {60}}});
  ASSERT_EQ(formats.size(), 3u);
  EXPECT_EQ(formats[0].frameRates, (std::vector<double>{30, 15}));
  EXPECT_EQ(formats[1].codec, fourcc("jpeg"));
  EXPECT_EQ(formats[2].width, 320);
}

// ---- no server ----

TEST(PipeWireBackend, NoServerGivesNoBackendAndOneLogLine)
{
  kvtest::TempDir empty;
  kvtest::ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR", empty.path().c_str());
  kvtest::ScopedEnv xdg("XDG_RUNTIME_DIR", empty.path().c_str());
  kvtest::ScopedEnv remote("PIPEWIRE_REMOTE", nullptr);
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  auto backend = makePipeWireVideoBackend();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(backend);
  // An absent server is no fault: one information line, no error.
  EXPECT_EQ(err.find("### Err"), std::string::npos) << err;
  EXPECT_NE(err.find("-[PipeWireVideoBackend connect] info: no PipeWire server"), std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_LT(elapsed, 10s); // bounded, not hanging on a missing server
}

// ---- against the private server ----


using kvtest::TestCameraNode;

// Returns a copy, so the caller's data does not change when the device does; look it up again to
// see a new state. A found device is not necessarily present: one that went away stays listed with
// alive false.
std::optional<VideoDeviceInfo> findDevice(const std::string& uid)
{
  for (auto& d : VideoDeviceRegistry::instance().devices())
    if (d.uid == uid)
      return d;
  return std::nullopt;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
  return kvtest::pollUntil(done, limit, 20ms);
}

// How many nodes of `name` the test server lists.
int serverNodesNamed(const std::string& name)
{
  std::string out;
  kvtest::runShell("pw-cli ls Node 2>/dev/null | grep -c 'node.name = \"" + name + "\"$'", &out);
  return std::atoi(out.c_str());
}

struct EventLog {
  std::mutex m;
  std::vector<std::pair<std::string, VideoDeviceEvent>> events;
  int id;
  EventLog()
  {
    id = VideoDeviceRegistry::instance().addObserver(
        [this](const std::string& uid, VideoDeviceEvent e) {
          std::lock_guard lock(m);
          events.emplace_back(uid, e);
        });
  }
  ~EventLog() { VideoDeviceRegistry::instance().removeObserver(id); }
  bool has(const std::string& uid, VideoDeviceEvent e)
  {
    std::lock_guard lock(m);
    return std::find(events.begin(), events.end(), std::make_pair(uid, e)) != events.end();
  }
};

class PipeWireServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    REQUIRE_PIPEWIRE();
    // Each test has its own node name, so parallel runs and earlier tests do not meet.
    mName = "kv-test-camera-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mUid = "pipewire:" + mName;
  }
  std::string mName, mUid;
};

TEST_F(PipeWireServer, CameraNodeAppearsInTheDeviceList)
{
  EventLog log;
  VideoDeviceRegistry::instance(); // connected before the node exists: hot-plug
  ASSERT_FALSE(findDevice(mUid));
  TestCameraNode node(mName);
  ASSERT_TRUE(node.running());
  ASSERT_TRUE(waitFor(
      [&] {
        auto d = findDevice(mUid);
        return d && !d->formats.empty();
      },
      15s))
      << "the test camera never showed up";
  const auto d = *findDevice(mUid);
  EXPECT_EQ(d.backend, "pipewire");
  EXPECT_TRUE(d.alive);
  EXPECT_EQ(d.name, "KestrovaTestCamera"); // node.description
  ASSERT_EQ(d.formats.size(), 1u);
  EXPECT_EQ(d.formats[0].codec, fourcc("yuvs"));
  EXPECT_EQ(d.formats[0].width, 640);
  EXPECT_EQ(d.formats[0].height, 480);
  EXPECT_EQ(d.formats[0].frameRates, (std::vector<double>{30}));
  EXPECT_TRUE(waitFor([&] { return log.has(mUid, VideoDeviceEvent::DeviceListChanged); }, 5s));
  // The synthetic camera is still first.
  EXPECT_EQ(VideoDeviceRegistry::instance().devices().front().backend, "synthetic");
}

TEST_F(PipeWireServer, CaptureDeliversFramesAndVanishingNodeShowsAsGone)
{
  EventLog log;
  auto node = std::make_unique<TestCameraNode>(mName);
  ASSERT_TRUE(waitFor(
      [&] {
        auto d = findDevice(mUid);
        return d && d->alive && !d->formats.empty();
      },
      15s));
  auto dev = VideoDeviceRegistry::instance().open(mUid);
  ASSERT_TRUE(dev);

  std::mutex m;
  std::vector<uint64_t> sequences;
  std::vector<int64_t> times;
  std::atomic<bool> bad{false};
  std::atomic<int> topLeftLuma{-1}, topLeftCb{-1};
  VideoFormat chosen;
  double rate = 0;
  ASSERT_EQ(dev->startCapture(
                {},
                [&](const VideoFrame& f) {
                  if (f.codec != fourcc("yuvs") || f.width != 640 || f.height != 480 ||
                      f.size != 640u * 480u * 2u || !f.data || f.hostTimeNs <= 0) {
                    bad = true;
                    return;
                  }
                  topLeftLuma = f.data[0]; // "yuvs": Y0 Cb Y1 Cr
                  topLeftCb = f.data[1];
                  std::lock_guard lock(m);
                  sequences.push_back(f.sequence);
                  times.push_back(f.hostTimeNs);
                },
                &chosen, &rate),
            noErr);
  EXPECT_EQ(chosen.codec, fourcc("yuvs"));
  EXPECT_EQ(chosen.width, 640);
  EXPECT_EQ(chosen.height, 480);
  EXPECT_DOUBLE_EQ(rate, 30.0);
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard lock(m);
        return sequences.size() >= 10;
      },
      15s))
      << "no frames from the test camera";
  EXPECT_FALSE(bad);
  // videotestsrc draws colour bars, white first: the bytes arrive in "yuvs" order.
  EXPECT_NEAR(topLeftLuma.load(), 235, 8);
  EXPECT_NEAR(topLeftCb.load(), 128, 8);
  {
    std::lock_guard lock(m);
    for (size_t i = 1; i < sequences.size(); ++i) {
      EXPECT_EQ(sequences[i], sequences[i - 1] + 1);
      EXPECT_GT(times[i], times[i - 1]);
    }
  }

  // Unplug: the node goes, the device shows as gone, frames stop, nothing hangs.
  node->kill();
  ASSERT_TRUE(waitFor([&] { return log.has(mUid, VideoDeviceEvent::Died); }, 10s));
  const auto gone = findDevice(mUid);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->alive);
  EXPECT_FALSE(dev->info().alive);
  size_t countAfterDeath;
  {
    std::lock_guard lock(m);
    countAfterDeath = sequences.size();
  }
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(sequences.size(), countAfterDeath);
  }
  dev->stopCapture();
  // A new capture on a gone device is refused.
  EXPECT_EQ(dev->startCapture(
                {}, [](const VideoFrame&) {}, nullptr, nullptr),
            deviceGone);

  // Plugged in again: the same device comes back alive and captures.
  node = std::make_unique<TestCameraNode>(mName);
  ASSERT_TRUE(waitFor([&] { return log.has(mUid, VideoDeviceEvent::Revived); }, 15s));
  EXPECT_TRUE(dev->info().alive);
  std::atomic<int> again{0};
  ASSERT_EQ(dev->startCapture(
                {0, fourcc("yuvs"), 640, 480, 30}, [&](const VideoFrame&) { ++again; }, nullptr,
                nullptr),
            noErr);
  EXPECT_TRUE(waitFor([&] { return again >= 3; }, 15s));
  // Stopping while the node goes away at the same moment must not hang or crash.
  node->kill();
  dev->stopCapture();
  dev.reset();
}

TEST_F(PipeWireServer, RefusesFormatsTheNodeCannotGive)
{
  TestCameraNode node(mName);
  ASSERT_TRUE(waitFor(
      [&] {
        auto d = findDevice(mUid);
        return d && d->alive && !d->formats.empty();
      },
      15s));
  auto dev = VideoDeviceRegistry::instance().open(mUid);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->startCapture(
                {0, fourcc("rle "), 0, 0, 0}, [](const VideoFrame&) {}, nullptr, nullptr),
            formatNotSupported);
  EXPECT_EQ(dev->startCapture(
                {1, 0, 0, 0, 0}, [](const VideoFrame&) {}, nullptr, nullptr),
            paramErr);
  // MJPEG is a format we know but this node does not offer: negotiation fails, bounded.
  testing::internal::CaptureStderr();
  EXPECT_EQ(dev->startCapture(
                {0, fourcc("jpeg"), 640, 480, 30}, [](const VideoFrame&) {}, nullptr, nullptr),
            deviceCantMeetRequest);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(VideoDeviceRegistry::instance().open("pipewire:no-such-node"));
}

} // namespace

namespace {

TEST_F(PipeWireServer, SecondNodeOfTheSameNameTakesOverWhenTheFirstGoes)
{
  EventLog log;
  auto first = std::make_unique<TestCameraNode>(mName);
  ASSERT_TRUE(waitFor([&] { return log.has(mUid, VideoDeviceEvent::DeviceListChanged); }, 15s));
  TestCameraNode second(mName);
  // The second node is registered behind the first: the server lists both, and a node
  // registered after them is announced (the backend hears the server's nodes in order).
  ASSERT_TRUE(waitFor([&] { return serverNodesNamed(mName) >= 2; }, 15s))
      << "the server never lists the second node";
  TestCameraNode marker(mName + "-after");
  ASSERT_TRUE(
      waitFor([&] { return log.has(mUid + "-after", VideoDeviceEvent::DeviceListChanged); }, 15s));
  size_t count = 0;
  for (auto& d : VideoDeviceRegistry::instance().devices())
    count += d.uid == mUid;
  EXPECT_EQ(count, 1u); // one device per name
  first->kill();
  ASSERT_TRUE(waitFor([&] { return log.has(mUid, VideoDeviceEvent::Died); }, 10s));
  ASSERT_TRUE(waitFor([&] { return log.has(mUid, VideoDeviceEvent::Revived); }, 10s));
  const auto d = findDevice(mUid);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->alive);
  auto dev = VideoDeviceRegistry::instance().open(mUid);
  ASSERT_TRUE(dev);
  std::atomic<int> frames{0};
  ASSERT_EQ(dev->startCapture(
                {}, [&](const VideoFrame&) { ++frames; }, nullptr, nullptr),
            noErr);
  EXPECT_TRUE(waitFor([&] { return frames >= 3; }, 15s));
  dev->stopCapture();
}

} // namespace

namespace {

TEST_F(PipeWireServer, AnObserverMayStopTheCaptureWhenItsDeviceDies)
{
  auto node = std::make_unique<TestCameraNode>(mName);
  ASSERT_TRUE(waitFor(
      [&] {
        auto d = findDevice(mUid);
        return d && d->alive && !d->formats.empty();
      },
      15s));
  auto dev = VideoDeviceRegistry::instance().open(mUid);
  ASSERT_TRUE(dev);
  std::atomic<int> frames{0};
  std::atomic<bool> stopped{false};
  const std::string uid = mUid;
  const int id = VideoDeviceRegistry::instance().addObserver(
      [&, uid](const std::string& u, VideoDeviceEvent e) {
        if (u == uid && e == VideoDeviceEvent::Died) {
          dev->stopCapture(); // from the backend's notifier thread
          stopped = true;
        }
      });
  ASSERT_EQ(dev->startCapture(
                {}, [&](const VideoFrame&) { ++frames; }, nullptr, nullptr),
            noErr);
  ASSERT_TRUE(waitFor([&] { return frames >= 3; }, 15s));
  node->kill();
  EXPECT_TRUE(waitFor([&] { return stopped.load(); }, 10s));
  VideoDeviceRegistry::instance().removeObserver(id);
  dev.reset();
}

} // namespace

namespace {

// A backend of its own and the test camera `name`, both on `server` (the environment points
// there only while they are made).
struct OnServer {
  std::unique_ptr<VideoDeviceBackend> backend;
  std::unique_ptr<TestCameraNode> node;
};
OnServer onServer(const kvtest::PrivatePipeWireServer& server, const std::string& name)
{
  kvtest::ScopedEnv env("PIPEWIRE_RUNTIME_DIR", server.runtimeDir().c_str());
  OnServer on;
  testing::internal::CaptureStderr();
  on.backend = makePipeWireVideoBackend();
  testing::internal::GetCapturedStderr();
  on.node = std::make_unique<TestCameraNode>(name);
  return on;
}

TEST_F(PipeWireServer, ServerGoingAwayShowsItsCamerasAsGone)
{
  // A server of this test's own, so that stopping it disturbs no other test.
  VideoDeviceRegistry::instance(); // the shared one stays on the shared server
  kvtest::PrivatePipeWireServer server;
  ASSERT_TRUE(server.start());

  EventLog log;
  auto [backend, node] = onServer(server, mName);
  ASSERT_TRUE(backend);
  auto live = [&] {
    for (auto& d : backend->devices())
      if (d.uid == mUid)
        return d.alive && !d.formats.empty();
    return false;
  };
  ASSERT_TRUE(waitFor(live, 15s));
  auto dev = backend->open(mUid);
  ASSERT_TRUE(dev);
  std::atomic<int> frames{0};
  ASSERT_EQ(dev->startCapture(
                {}, [&](const VideoFrame&) { ++frames; }, nullptr, nullptr),
            noErr);
  ASSERT_TRUE(waitFor([&] { return frames >= 3; }, 15s));

  testing::internal::CaptureStderr();
  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(waitFor([&] { return log.has(mUid, VideoDeviceEvent::Died); }, 10s));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(dev->info().alive);
  EXPECT_EQ(dev->startCapture(
                {}, [](const VideoFrame&) {}, nullptr, nullptr),
            deviceGone);
  dev->stopCapture();
  dev.reset();
  node.reset();
  backend.reset(); // tears down on a dead connection without hanging
}

// The server stops and starts again: its cameras are gone while it is down, and the
// backend connects to the new server by itself and finds them again under the same names.
TEST_F(PipeWireServer, RestartedServerIsConnectedAgainAndItsCamerasFound)
{
  VideoDeviceRegistry::instance();
  kvtest::PrivatePipeWireServer server;
  ASSERT_TRUE(server.start());

  EventLog log;
  auto [backend, node] = onServer(server, mName);
  ASSERT_TRUE(backend);
  auto state = [&]() -> int { // -1 not listed, 0 gone, 1 alive with formats
    for (auto& d : backend->devices())
      if (d.uid == mUid)
        return d.alive && !d.formats.empty() ? 1 : 0;
    return -1;
  };
  ASSERT_TRUE(waitFor([&] { return state() == 1; }, 15s));
  auto dev = backend->open(mUid);
  ASSERT_TRUE(dev);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(waitFor([&] { return log.has(mUid, VideoDeviceEvent::Died); }, 10s));
  node.reset();
  EXPECT_EQ(state(), 0) << "listed as gone while the server is down";
  EXPECT_EQ(dev->startCapture(
                {}, [](const VideoFrame&) {}, nullptr, nullptr),
            deviceGone);

  // The same server folder again; this process's environment points elsewhere by now.
  ASSERT_TRUE(server.start());
  {
    kvtest::ScopedEnv env("PIPEWIRE_RUNTIME_DIR", server.runtimeDir().c_str());
    node = std::make_unique<TestCameraNode>(mName);
  }
  EXPECT_TRUE(waitFor([&] { return log.has(mUid, VideoDeviceEvent::Revived); }, 15s));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(state(), 1) << "found again after the restart";
  EXPECT_TRUE(dev->info().alive);
  std::atomic<int> frames{0};
  ASSERT_EQ(dev->startCapture(
                {}, [&](const VideoFrame&) { ++frames; }, nullptr, nullptr),
            noErr);
  EXPECT_TRUE(waitFor([&] { return frames >= 3; }, 15s)) << "frames from the new server";
  dev->stopCapture();
  dev.reset();
  node.reset();
  backend.reset();
}

} // namespace

namespace {

TEST_F(PipeWireServer, MotionJpegNodeDeliversWholeJpegImages)
{
  TestCameraNode node(mName, TestCameraNode::Mjpeg);
  ASSERT_TRUE(waitFor(
      [&] {
        auto d = findDevice(mUid);
        return d && d->alive && !d->formats.empty();
      },
      15s));
  const auto d = *findDevice(mUid);
  ASSERT_EQ(d.formats.size(), 1u);
  EXPECT_EQ(d.formats[0].codec, fourcc("jpeg"));
  auto dev = VideoDeviceRegistry::instance().open(mUid);
  ASSERT_TRUE(dev);
  std::mutex m;
  std::vector<std::vector<uint8_t>> images;
  VideoFormat chosen;
  ASSERT_EQ(dev->startCapture(
                {0, fourcc("jpeg"), 640, 480, 30},
                [&](const VideoFrame& f) {
                  std::lock_guard lock(m);
                  if (images.size() < 5 && f.codec == fourcc("jpeg") && f.width == 640 &&
                      f.height == 480)
                    images.emplace_back(f.data, f.data + f.size);
                },
                &chosen, nullptr),
            noErr);
  EXPECT_EQ(chosen.codec, fourcc("jpeg"));
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard lock(m);
        return images.size() >= 5;
      },
      15s));
  dev->stopCapture();
  for (const auto& img : images) {
    // One complete JPEG per frame: start-of-image to end-of-image, smaller than raw.
    ASSERT_GT(img.size(), 4u);
    EXPECT_EQ(img[0], 0xff);
    EXPECT_EQ(img[1], 0xd8);
    EXPECT_EQ(img[img.size() - 2], 0xff);
    EXPECT_EQ(img[img.size() - 1], 0xd9);
    EXPECT_LT(img.size(), 640u * 480u * 2u);
  }
}

} // namespace

namespace {

// A capture stopped and started again on the same node delivers each time, also after it
// stood stopped for longer than the 3 s a user keeps the audio settings panel open (the
// panel stops the camera meanwhile); a stopped capture hands nothing on in the meantime.
TEST_F(PipeWireServer, StoppedAndRestartedCaptureDeliversEachTime)
{
  TestCameraNode node(mName);
  ASSERT_TRUE(waitFor(
      [&] {
        auto d = findDevice(mUid);
        return d && d->alive && !d->formats.empty();
      },
      15s));
  auto dev = VideoDeviceRegistry::instance().open(mUid);
  ASSERT_TRUE(dev);
  struct Round {
    std::chrono::milliseconds stopped; // how long the capture stood stopped before
    VideoCaptureRequest request;
  } rounds[] = {
      {0ms, {}},
      {3500ms, {}},
      {6500ms, {0, fourcc("yuvs"), 640, 480, 30}},
      {200ms, {}},
  };
  std::atomic<int> lastFrames{0};
  for (size_t i = 0; i < std::size(rounds); ++i) {
    const Round& r = rounds[i];
    if (r.stopped > 0ms) {
      const int before = lastFrames;
      const auto until = std::chrono::steady_clock::now() + r.stopped;
      waitFor([&] { return lastFrames != before || std::chrono::steady_clock::now() >= until; },
              r.stopped + 5s);
      EXPECT_EQ(lastFrames, before) << "a stopped capture called its proc (round " << i << ")";
    }
    auto frames = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> bad{false};
    VideoFormat chosen;
    double rate = 0;
    ASSERT_EQ(dev->startCapture(
                  r.request,
                  [&, frames](const VideoFrame& f) {
                    if (f.codec != fourcc("yuvs") || f.size != 640u * 480u * 2u || !f.data)
                      bad = true;
                    ++*frames;
                    ++lastFrames;
                  },
                  &chosen, &rate),
              noErr)
        << "round " << i;
    EXPECT_EQ(chosen.codec, fourcc("yuvs"));
    EXPECT_EQ(chosen.width, 640);
    EXPECT_DOUBLE_EQ(rate, 30.0);
    EXPECT_TRUE(waitFor([&] { return *frames >= 10; }, 10s))
        << "round " << i << ", after " << r.stopped.count() << " ms stopped: " << *frames
        << " frames";
    EXPECT_FALSE(bad) << "round " << i;
    dev->stopCapture();
  }
  // A format the node does not give, and then its own again, on the same device.
  testing::internal::CaptureStderr();
  EXPECT_EQ(dev->startCapture(
                {0, fourcc("jpeg"), 640, 480, 30}, [](const VideoFrame&) {}, nullptr, nullptr),
            deviceCantMeetRequest);
  testing::internal::GetCapturedStderr();
  std::atomic<int> again{0};
  ASSERT_EQ(dev->startCapture(
                {}, [&](const VideoFrame&) { ++again; }, nullptr, nullptr),
            noErr);
  EXPECT_TRUE(waitFor([&] { return again >= 10; }, 10s));
  // Let go of for good while running (a track removed), and a device opened afresh after
  // a while (the track added again): it captures too.
  dev.reset();
  const auto until = std::chrono::steady_clock::now() + 3500ms;
  waitFor([&] { return std::chrono::steady_clock::now() >= until; }, 5s);
  auto fresh = VideoDeviceRegistry::instance().open(mUid);
  ASSERT_TRUE(fresh);
  std::atomic<int> freshFrames{0};
  ASSERT_EQ(fresh->startCapture(
                {}, [&](const VideoFrame&) { ++freshFrames; }, nullptr, nullptr),
            noErr);
  EXPECT_TRUE(waitFor([&] { return freshFrames >= 10; }, 10s))
      << "a device opened afresh: " << freshFrames << " frames";
  fresh->stopCapture();
}

} // namespace
