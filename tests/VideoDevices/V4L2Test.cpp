// V4L2: the pixel format table, the device list built from recorded device descriptions,
// and the real code path as far as a machine without a camera can take it.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Devices/V4L2/V4L2Camera.h"
#include "TestSupport.h"

using namespace kvdev;
using namespace std::chrono_literals;

namespace {

// Covers the V4L2 support in three layers: the mapping between pixel formats and codecs, the
// device list, and the calls on real files. For the list, recorded text goes through
// parseV4L2Descriptions into raw node descriptions, and videoDeviceFromV4L2 then turns each node
// into a device or rejects it. The parser therefore accepts well-formed nodes that are no cameras;
// choosing is left to the second step. The last tests use /dev/null, temporary files and a watched
// folder, so they need no camera.
std::string readFixture(const std::string& name)
{
  std::ifstream in(std::string(KV_FIXTURES_DIR) + "/v4l2/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<V4L2DeviceDescription> loadFixture(const std::string& name)
{
  const auto text = readFixture(name);
  // A missing file reads as an empty string, which the parser accepts as an empty list, so it has
  // to be caught here.
  EXPECT_FALSE(text.empty()) << name;
  auto parsed = parseV4L2Descriptions(text);
  EXPECT_TRUE(parsed) << name;
  // ASSERT cannot be used in a function that returns a value, so a failed parse yields an empty
  // list and the callers' size checks stop the test before they index into it.
  return parsed.value_or(std::vector<V4L2DeviceDescription>{});
}

// Returns the first exact match or null. The pointer leads into d.formats, so it is valid only
// while d lives unchanged.
const VideoFormat* findFormat(const VideoDeviceInfo& d, OSType codec, int w, int h)
{
  for (const auto& f : d.formats)
    if (f.codec == codec && f.width == w && f.height == h)
      return &f;
  return nullptr;
}

} // namespace

TEST(V4L2Formats, TableRoundTrips)
{
  for (const auto& row : v4l2FormatTable()) {
    EXPECT_EQ(codecFromV4L2(row.pixelFormat), row.codec);
    // Every codec asks for a pixel format that maps back to it.
    const uint32_t asked = v4l2FromCodec(row.codec);
    ASSERT_NE(asked, 0u) << fourccString(row.codec);
    EXPECT_EQ(codecFromV4L2(asked), row.codec);
  }
  struct Case {
    uint32_t pix;
    OSType codec;
  } cases[] = {
      {V4L2_PIX_FMT_YUYV, fourcc("yuvs")},
      {V4L2_PIX_FMT_UYVY, fourcc("2vuy")},
      {V4L2_PIX_FMT_MJPEG, fourcc("jpeg")},
      {V4L2_PIX_FMT_JPEG, fourcc("jpeg")},
      {V4L2_PIX_FMT_H264, fourcc("avc1")},
      {V4L2_PIX_FMT_NV12, 0},
      {V4L2_PIX_FMT_GREY, 0},
      {0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codecFromV4L2(c.pix), c.codec) << c.pix;
  EXPECT_EQ(v4l2FromCodec(fourcc("jpeg")), uint32_t(V4L2_PIX_FMT_MJPEG)); // the usual name
  EXPECT_EQ(v4l2FromCodec(fourcc("raw ")), 0u);
}

TEST(V4L2DeviceList, UvcWebcamFromItsRecordedAnswers)
{
  const auto nodes = loadFixture("uvc-webcam.txt");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].formats.size(), 4u);
  EXPECT_EQ(nodes[0].formats[0].description, "YUYV 4:2:2");

  const auto cam = videoDeviceFromV4L2(nodes[0]);
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->uid, "v4l2:/dev/video0");
  EXPECT_EQ(cam->name, "HD Pro Webcam C920");
  EXPECT_EQ(cam->backend, "v4l2");
  EXPECT_TRUE(cam->alive);
  EXPECT_EQ(cam->flags & kVideoDeviceInputsAsDevices, 0u); // one input
  ASSERT_EQ(cam->inputs.size(), 1u);
  EXPECT_EQ(cam->inputs[0].name, "Camera 1");
  // 4 YUYV sizes + 3 MJPEG + 1 H.264; NV12 is not ours.
  ASSERT_EQ(cam->formats.size(), 8u);
  EXPECT_EQ(cam->formats[0].codec, fourcc("yuvs")); // the device's order is kept
  EXPECT_EQ(cam->formats[0].width, 640);
  const auto* yuv = findFormat(*cam, fourcc("yuvs"), 640, 480);
  ASSERT_TRUE(yuv);
  ASSERT_EQ(yuv->frameRates.size(), 7u);
  EXPECT_DOUBLE_EQ(yuv->frameRates.front(), 30.0); // highest first
  EXPECT_DOUBLE_EQ(yuv->frameRates[5], 7.5);       // 2/15 s per frame
  EXPECT_DOUBLE_EQ(yuv->frameRates.back(), 5.0);
  const auto* mjpg = findFormat(*cam, fourcc("jpeg"), 1920, 1080);
  ASSERT_TRUE(mjpg);
  EXPECT_EQ(mjpg->frameRates, (std::vector<double>{30, 24, 15}));
  const auto* h264 = findFormat(*cam, fourcc("avc1"), 1920, 1080);
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->frameRates, (std::vector<double>{30, 15}));
  EXPECT_FALSE(findFormat(*cam, fourcc("yuvs"), 1280, 960));

  // The metadata node is no camera.
  EXPECT_FALSE(videoDeviceFromV4L2(nodes[1]));
}

TEST(V4L2DeviceList, CaptureCardPresentsItsInputsAsDevices)
{
  const auto nodes = loadFixture("capture-card.txt");
  ASSERT_EQ(nodes.size(), 1u);
  const auto card = videoDeviceFromV4L2(nodes[0]);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->uid, "v4l2:/dev/video2");
  EXPECT_EQ(card->name, "Hauppauge WinTV USB 2");
  EXPECT_EQ(card->flags & kVideoDeviceInputsAsDevices, kVideoDeviceInputsAsDevices);
  ASSERT_EQ(card->inputs.size(), 2u);
  EXPECT_EQ(card->inputs[0].name, "Composite1");
  EXPECT_EQ(card->inputs[1].name, "S-Video");
  ASSERT_EQ(card->formats.size(), 3u); // GREY left out
  const auto* ntsc = findFormat(*card, fourcc("2vuy"), 720, 480);
  ASSERT_TRUE(ntsc);
  ASSERT_EQ(ntsc->frameRates.size(), 1u);
  EXPECT_NEAR(ntsc->frameRates[0], 29.97, 0.001);
  const auto* pal = findFormat(*card, fourcc("yuvs"), 720, 576);
  ASSERT_TRUE(pal);
  EXPECT_EQ(pal->frameRates, (std::vector<double>{25}));
}

TEST(V4L2DeviceList, NodesThatAreNoCamera)
{
  // In videodev2.h capability bits, 0x00000001 is video capture, 0x00000002 video output and
  // 0x04000000 streaming. A camera needs both capture and streaming: 0x01000001 lacks the second,
  // 0x04000002 the first. The other rows have both and fail on their formats or sizes.
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"no streaming (read() only)",
       "device /dev/video3\ncaps 0x01000001\nformat YUYV x\nsize 640x480 1/30\n"},
      {"video output", "device /dev/video4\ncaps 0x04000002\nformat YUYV x\nsize 640x480 1/30\n"},
      {"only formats we do not take",
       "device /dev/video5\ncaps 0x04200001\nformat NV12 x\nsize 640x480 1/30\n"},
      {"no sizes", "device /dev/video6\ncaps 0x04200001\nformat YUYV x\n"},
      {"zero-sized", "device /dev/video7\ncaps 0x04200001\nformat YUYV x\nsize 0x480 1/30\n"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseV4L2Descriptions(c.text);
    // The text itself is well formed and must parse; the refusal has to come from
    // videoDeviceFromV4L2.
    ASSERT_TRUE(parsed) << c.what;
    ASSERT_EQ(parsed->size(), 1u) << c.what;
    EXPECT_FALSE(videoDeviceFromV4L2(parsed->front())) << c.what;
  }
  // A zero interval gives no rate, but the size stays.
  const auto odd = parseV4L2Descriptions(
      "device /dev/video8\ncaps 0x04200001\ncard  Odd Cam \nformat YUYV x\nsize 640x480 0/30 1/0\n");
  ASSERT_TRUE(odd);
  const auto dev = videoDeviceFromV4L2(odd->front());
  ASSERT_TRUE(dev);
  // The card line has blanks on both sides of the name, and they must be trimmed.
  EXPECT_EQ(dev->name, "Odd Cam");
  ASSERT_EQ(dev->formats.size(), 1u);
  // Both intervals are unusable: 0/30 would divide by zero when turned over, and 1/0 would give a
  // rate of zero.
  EXPECT_TRUE(dev->formats[0].frameRates.empty());
}

TEST(V4L2DeviceList, MalformedDescriptionsAreRefused)
{
  const char* bad[] = {
      "caps 0x1\n",                                        // before any device
      "device\n",                                          // no path
      "device /dev/video0\ncaps zz\n",                     // not a number
      "device /dev/video0\nformat YUY\n",                  // not four characters
      "device /dev/video0\nsize 640x480 1/30\n",           // size before a format
      "device /dev/video0\nformat YUYV x\nsize 640*480\n", // bad size
      "device /dev/video0\nformat YUYV x\nsize 640x480 1:30\n",
      "device /dev/video0\nformat YUYV x\nsize 640x480 99999999999/1\n", // overflows
      "device /dev/video0\ncolour blue\n",                               // unknown item
  };
  for (const char* text : bad)
    EXPECT_FALSE(parseV4L2Descriptions(text)) << text;
  // Counts are capped: a flood of inputs fails rather than growing without bound.
  std::string flood = "device /dev/video0\n";
  for (int i = 0; i < 1000; ++i)
    flood += "input In " + std::to_string(i) + "\n";
  EXPECT_FALSE(parseV4L2Descriptions(flood));
  // Comments, blank lines and an empty text are fine.
  const auto empty = parseV4L2Descriptions("# nothing\n\n   \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---- the ioctl boundary on this machine ----

TEST(V4L2Device, QueryingWhatIsNoVideoNodeFailsCleanly)
{
  V4L2DeviceDescription d;
  EXPECT_EQ(queryV4L2Device("/dev/null", &d), noDeviceForChannel); // QUERYCAP: ENOTTY
  EXPECT_EQ(queryV4L2Device("/nonexistent/video0", &d), fnfErr);
  kvtest::TempDir dir;
  {
    std::ofstream(dir.file("video0")) << "not a device";
  }
  EXPECT_EQ(queryV4L2Device(dir.file("video0"), &d), noDeviceForChannel);
  EXPECT_EQ(queryV4L2Device("/dev/null", nullptr), paramErr);
}

TEST(V4L2Device, IoctlWrapperPassesErrorsThrough)
{
  v4l2_capability cap{};
  // Cleared so that EBADF below can only come from this call.
  errno = 0;
  EXPECT_LT(v4l2Ioctl(-1, VIDIOC_QUERYCAP, &cap), 0);
  EXPECT_EQ(errno, EBADF);
}

TEST(V4L2Backend, FindsNothingHereAndSaysSoOnce)
{
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec))
    if (e.path().filename().string().rfind("video", 0) == 0)
      GTEST_SKIP() << "this machine has video nodes";
  testing::internal::CaptureStderr();
  auto backend = makeV4L2VideoBackend();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->name(), "v4l2");
  EXPECT_TRUE(backend->devices().empty());
  EXPECT_FALSE(backend->open("v4l2:/dev/video0"));
  // No camera is no fault: one information line, no error.
  EXPECT_EQ(err.find("### Err"), std::string::npos) << err;
  EXPECT_NE(err.find("-[V4L2VideoBackend scan] info: no camera now"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(V4L2Backend, AFolderItCannotWatchIsAnError)
{
  // A fault still says so as one: the folder to watch is not there.
  kvtest::TempDir dir;
  testing::internal::CaptureStderr();
  auto backend = makeV4L2VideoBackend(dir.file("no-such-folder"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->devices().empty());
  EXPECT_NE(err.find("-[V4L2VideoBackend watchFolder] ### Err"), std::string::npos) << err;
}

// Recorded answers for the folder watcher: a node's file holds the text form of what the
// device answers; an empty or unreadable one answers as a node that is not ready, or no
// camera.
OSStatus recordedQuery(const std::string& path, V4L2DeviceDescription* out)
{
  std::ifstream in(path);
  if (!in.is_open())
    return fnfErr;
  std::stringstream ss;
  ss << in.rdbuf();
  const auto parsed = parseV4L2Descriptions(ss.str());
  if (!parsed || parsed->empty())
    return noDeviceForChannel;
  *out = parsed->front();
  out->path = path;
  return noErr;
}

// What the registry heard of the devices under one folder, in order.
class HeardEvents {
public:
  explicit HeardEvents(std::string folder) : mPrefix("v4l2:" + folder + "/")
  {
    mId = VideoDeviceRegistry::instance().addObserver(
        [this](const std::string& uid, VideoDeviceEvent event) {
          if (uid.rfind(mPrefix, 0) != 0)
            return;
          std::lock_guard lock(mMutex);
          mHeard.emplace_back(uid.substr(mPrefix.size()), event);
        });
  }
  ~HeardEvents() { VideoDeviceRegistry::instance().removeObserver(mId); }
  std::vector<std::pair<std::string, VideoDeviceEvent>> all() const
  {
    std::lock_guard lock(mMutex);
    return mHeard;
  }
  bool waitFor(const std::string& node, VideoDeviceEvent event)
  {
    return kvtest::spinUntil(
        [&] {
          const auto heard = all();
          return std::find(heard.begin(), heard.end(), std::pair{node, event}) != heard.end();
        },
        10000);
  }

private:
  std::string mPrefix;
  int mId = -1;
  mutable std::mutex mMutex;
  std::vector<std::pair<std::string, VideoDeviceEvent>> mHeard;
};

std::string nodeList(const std::vector<std::pair<std::string, VideoDeviceEvent>>& heard)
{
  std::string s;
  for (const auto& [node, event] : heard)
    s += node + ":" + std::to_string(int(event)) + " ";
  return s;
}

// Cameras plugged in and out while the backend runs: a node that appears in its folder is
// asked and listed, announced once; a node whose answers may come a moment after it
// appears (its permissions are set later) is listed all the same; one removed is announced
// dead and one back revived. Nodes that are no camera, or not named as video nodes, are
// ignored; the watcher ends with the backend.
TEST(V4L2Backend, WatchesItsFolderForCamerasAndIgnoresNodesThatAreNoCamera)
{
  const std::string uvc = readFixture("uvc-webcam.txt");
  const auto second = uvc.find("\ndevice /dev/video1");
  ASSERT_NE(second, std::string::npos);
  const std::string camera = uvc.substr(0, second);
  const std::string metadata = uvc.substr(second);
  kvtest::TempDir dir;
  kvtest::TempDir staging; // files are written here, then moved in whole
  const auto moveIn = [&](const std::string& text, const std::string& name) {
    std::ofstream(staging.file(name)) << text;
    std::filesystem::rename(staging.file(name), dir.path() / name);
  };
  const std::string folder = dir.path().string();
  HeardEvents heard(folder);
  testing::internal::CaptureStderr();
  auto backend = makeV4L2VideoBackend(folder, recordedQuery);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->devices().empty());

  // No cameras: a metadata node, a node answering nothing, one that is /dev/null, and
  // camera answers under names that are no video nodes.
  moveIn(metadata, "video1");
  std::ofstream(dir.file("video2")) << "not a device";
  std::filesystem::create_symlink("/dev/null", dir.path() / "video3");
  moveIn(camera, "video");
  moveIn(camera, "videoX");
  moveIn(camera, "camera4");
  // Then a camera: heard after all of them, since the watcher takes its events in order.
  moveIn(camera, "video5");
  ASSERT_TRUE(heard.waitFor("video5", VideoDeviceEvent::DeviceListChanged))
      << "the camera that came is never announced: " << nodeList(heard.all());
  EXPECT_EQ(heard.all().size(), 1u) << nodeList(heard.all());
  auto devices = backend->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].uid, "v4l2:" + folder + "/video5");
  EXPECT_EQ(devices[0].name, "HD Pro Webcam C920");
  EXPECT_TRUE(devices[0].alive);

  // Made empty, then filled, then given its permissions, as udev does.
  std::ofstream(dir.file("video6")).flush();
  std::ofstream(dir.file("video6")) << camera;
  std::filesystem::permissions(dir.path() / "video6", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::group_write);
  ASSERT_TRUE(heard.waitFor("video6", VideoDeviceEvent::DeviceListChanged))
      << nodeList(heard.all());

  // Unplugged and plugged in again.
  std::filesystem::remove(dir.path() / "video5");
  ASSERT_TRUE(heard.waitFor("video5", VideoDeviceEvent::Died)) << nodeList(heard.all());
  const auto gone = backend->devices();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_FALSE(gone[0].alive);
  EXPECT_TRUE(gone[1].alive);
  moveIn(camera, "video5");
  ASSERT_TRUE(heard.waitFor("video5", VideoDeviceEvent::Revived)) << nodeList(heard.all());
  EXPECT_TRUE(backend->devices()[0].alive);
  EXPECT_EQ(heard.all().size(), 4u) << "each announced once: " << nodeList(heard.all());
  backend.reset(); // joins the watcher
}
