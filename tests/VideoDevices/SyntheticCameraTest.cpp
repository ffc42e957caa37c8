// The synthetic test-pattern camera: its pattern as a measuring instrument, and the live
// capture thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "Devices/Synthetic/SyntheticCamera.h"
#include "Base/FaultSwitch.h"

using namespace kvdev;

namespace {

// Checks the test pattern first as pixels, then as a running camera. The renderer tests draw
// chosen frame numbers into a buffer and read them back with decodeFrameStrip and hasSecondFlash,
// so each frame proves its own number and whole-second mark. The device tests start
// SyntheticCamera, whose thread hands frames to a callback, and compare the decoded strip with the
// sequence number delivered beside it. Every capture must be stopped, or its camera destroyed,
// before the locals its callback refers to go away.
struct RenderCase {
  TestPattern pattern;
  int width, height;
  double rate;
};

class TestPatternFrames : public ::testing::TestWithParam<RenderCase> {};

// Colour bars at 640x480 and 30 fps become "Bars_640x480_30". gtest requires these suffixes to be
// unique and free of punctuation such as a decimal point, so the rate is cut to an integer; two
// cases differing only in the fraction would collide.
std::string caseName(const ::testing::TestParamInfo<RenderCase>& info)
{
  const auto& c = info.param;
  return std::string(c.pattern == TestPattern::ColourBars ? "Bars" : "Grid") + "_" +
         std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
         std::to_string(int(c.rate));
}

// 2vuy stores two pixels in four bytes as Cb Y Cr Y, so luma sits at the odd offsets. In a
// 640-wide frame, pixel (40, 100) is byte 100 * 1280 + 80 + 1 = 128081. Nothing checks the range:
// x and y must lie inside the frame.
uint8_t lumaAt(const std::vector<uint8_t>& f, int width, int x, int y)
{
  return f[size_t(y) * size_t(width) * 2 + size_t(x) * 2 + 1];
}

} // namespace

TEST_P(TestPatternFrames, StripCarriesTheFrameNumberAndFlashMarksWholeSeconds)
{
  const auto c = GetParam();
  TestPatternRenderer r(c.pattern, c.width, c.height, c.rate);
  ASSERT_EQ(r.frameBytes(), size_t(c.width) * size_t(c.height) * 2);
  std::vector<uint8_t> frame(r.frameBytes());
  // Exact for the whole rates used here. It is also the divisor for the flash check, so a rate
  // below 1 would make it zero.
  const int perSecond = int(c.rate);
  // Three seconds of consecutive frames, then numbers whose high bits are set.
  std::vector<uint64_t> numbers;
  // At 30 fps this gives frames 0 to 91, so flashes are due at 0, 30, 60 and 90, and the frames on
  // both sides of 30, 60 and 90 must have none.
  for (uint64_t n = 0; n < uint64_t(3 * perSecond + 2); ++n)
    numbers.push_back(n);
  for (uint64_t n : {uint64_t(0x80000001u), uint64_t(0xfffffffeu), uint64_t(0x5a5a5a5au)})
    numbers.push_back(n);
  for (uint64_t n : numbers) {
    r.render(n, frame.data());
    const auto decoded = decodeFrameStrip(frame.data(), frame.size(), c.width, c.height);
    ASSERT_TRUE(decoded.has_value()) << "frame " << n;
    // The strip carries 32 bits, so a larger frame number would come back as its low half.
    EXPECT_EQ(*decoded, uint32_t(n));
    const bool whole = (n % uint64_t(perSecond)) == 0;
    EXPECT_EQ(hasSecondFlash(frame.data(), frame.size(), c.width, c.height), whole)
        << "frame " << n;
  }
}

TEST_P(TestPatternFrames, PatternMovesFromFrameToFrame)
{
  const auto c = GetParam();
  TestPatternRenderer r(c.pattern, c.width, c.height, c.rate);
  std::vector<uint8_t> a(r.frameBytes()), b(r.frameBytes());
  // Neither 1 nor 2 is a whole-second frame at 15 or 30 fps, so the flash cannot account for the
  // difference.
  r.render(1, a.data());
  r.render(2, b.data());
  // Compare above the strip and the counter: the moving element alone must differ.
  const size_t rows = size_t(c.height) / 2;
  EXPECT_NE(std::memcmp(a.data(), b.data(), rows * size_t(c.width) * 2), 0);
  // Every byte is a legal video-range 2vuy value.
  for (size_t i = 0; i < a.size(); ++i) {
    // Even offsets hold chroma, up to 240, and odd ones luma, up to 235. The assertions end the
    // test at the first bad byte instead of reporting hundreds of thousands.
    ASSERT_GE(a[i], 16) << i;
    ASSERT_LE(a[i], (i % 2) ? 235 : 240) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TestPatternFrames,
                         ::testing::Values(RenderCase{TestPattern::ColourBars, 640, 480, 30},
                                           RenderCase{TestPattern::ColourBars, 1280, 720, 15},
                                           RenderCase{TestPattern::MovingGrid, 640, 480, 15},
                                           RenderCase{TestPattern::MovingGrid, 1280, 720, 30}),
                         caseName);

TEST(TestPattern, InputsLookDifferent)
{
  TestPatternRenderer bars(TestPattern::ColourBars, 640, 480, 30);
  TestPatternRenderer grid(TestPattern::MovingGrid, 640, 480, 30);
  std::vector<uint8_t> a(bars.frameBytes()), b(grid.frameBytes());
  bars.render(5, a.data());
  grid.render(5, b.data());
  // Colour bars: the first bar is 75 % white, the last black, along one row.
  EXPECT_EQ(int(lumaAt(a, 640, 40, 100)), 180);
  // Video-range luma runs from 16 for black to 235 for white, so 75 % white is 16 + 0.75 * 219,
  // about 180.
  EXPECT_EQ(int(lumaAt(a, 640, 620, 100)), 16);
  // The grid has no such bars: count the rows that differ between the two inputs.
  size_t differing = 0;
  // The strip rows are left out because both frames carry the number 5 there. A row is 640 * 2 =
  // 1280 bytes.
  for (int y = 0; y < 480 - kFrameStripHeight; ++y)
    if (std::memcmp(&a[size_t(y) * 1280], &b[size_t(y) * 1280], 1280) != 0)
      ++differing;
  EXPECT_GT(differing, size_t(400));
}

TEST(TestPattern, StripDecoderRejectsWhatIsNotAStrip)
{
  TestPatternRenderer r(TestPattern::ColourBars, 640, 480, 30);
  std::vector<uint8_t> f(r.frameBytes());
  r.render(12345, f.data());
  ASSERT_EQ(decodeFrameStrip(f.data(), f.size(), 640, 480), std::optional<uint32_t>(12345));
  // Short buffer, tiny frame, no data.
  EXPECT_FALSE(decodeFrameStrip(f.data(), f.size() - 1, 640, 480));
  // The buffer is more than large enough for 32x480, so it is the width that must be refused.
  EXPECT_FALSE(decodeFrameStrip(f.data(), f.size(), 32, 480));
  EXPECT_FALSE(decodeFrameStrip(nullptr, 0, 640, 480));
  // A mid-grey block is neither bit.
  for (int y = 480 - kFrameStripHeight; y < 480; ++y)
    for (int x = 40; x < 60; ++x)
      f[size_t(y) * 1280 + size_t(x) * 2 + 1] = 128;
  // One undecidable block must spoil the whole result, since a guessed bit would give a plausible
  // but wrong frame number.
  EXPECT_FALSE(decodeFrameStrip(f.data(), f.size(), 640, 480));
  EXPECT_FALSE(hasSecondFlash(f.data(), f.size() - 2, 640, 480));
}

TEST(TestPattern, WholeSecondFrames)
{
  EXPECT_TRUE(isWholeSecondFrame(0, 30));
  EXPECT_TRUE(isWholeSecondFrame(30, 30));
  EXPECT_FALSE(isWholeSecondFrame(29, 30));
  EXPECT_FALSE(isWholeSecondFrame(31, 30));
  EXPECT_TRUE(isWholeSecondFrame(45, 15));
  EXPECT_FALSE(isWholeSecondFrame(46, 15));
  // A rate of 0 has no whole seconds; the answer is false, and no division by zero may occur.
  EXPECT_FALSE(isWholeSecondFrame(3, 0));
}

// ---- the device ----

TEST(SyntheticCamera, DescribesItsInputsAndFormats)
{
  const auto info = SyntheticCamera::describe();
  EXPECT_EQ(info.uid, "synthetic:camera");
  EXPECT_EQ(info.backend, "synthetic");
  EXPECT_TRUE(info.alive);
  EXPECT_EQ(info.flags & kVideoDeviceInputsAsDevices, kVideoDeviceInputsAsDevices);
  ASSERT_EQ(info.inputs.size(), 2u);
  EXPECT_EQ(info.inputs[0].name, "Colour Bars");
  EXPECT_EQ(info.inputs[1].name, "Moving Grid");
  ASSERT_EQ(info.formats.size(), 2u);
  for (const auto& f : info.formats) {
    EXPECT_EQ(f.codec, fourcc("2vuy"));
    EXPECT_EQ(f.frameRates, (std::vector<double>{30, 15}));
  }
  EXPECT_EQ(info.formats[0].width, 640);
  EXPECT_EQ(info.formats[0].height, 480);
  EXPECT_EQ(info.formats[1].width, 1280);
  EXPECT_EQ(info.formats[1].height, 720);
}

TEST(SyntheticCamera, RefusesWhatItCannotDeliver)
{
  SyntheticCamera cam;
  auto proc = [](const VideoFrame&) {};
  struct Bad {
    VideoCaptureRequest request;
    OSStatus status;
  } cases[] = {
      {{2, 0, 0, 0, 0}, paramErr},                        // no third input
      {{0, fourcc("jpeg"), 0, 0, 0}, formatNotSupported}, // only 2vuy
      {{0, 0, 800, 600, 0}, deviceCantMeetRequest},       // size not offered
      {{0, 0, 640, 0, 0}, deviceCantMeetRequest},
  };
  // Each request breaks one rule, with the other fields at 0 or valid, so the status shows which
  // check refused it. A width without a height counts as a size that is not offered.
  for (const auto& c : cases) {
    VideoFormat chosen;
    EXPECT_EQ(cam.startCapture(c.request, proc, &chosen, nullptr), c.status);
  }
  EXPECT_EQ(cam.startCapture({}, nullptr, nullptr, nullptr), paramErr);
  // The armed fault makes an otherwise acceptable request fail. It is not tied to this camera
  // object, so it has to be cleared before other code starts a capture.
  kvfault::arm("VideoDeviceStartCapture", deviceBusy);
  EXPECT_EQ(cam.startCapture({}, proc, nullptr, nullptr), deviceBusy);
  kvfault::clear();
  cam.stopCapture(); // nothing running: harmless
}

TEST(SyntheticCamera, ChoosesTheNearestOfferedRate)
{
  SyntheticCamera cam;
  struct Case {
    // Asking 0 means no preference and gives 30. Otherwise the smaller distance wins: 24 is 6 from
    // 30 but 9 from 15, while 20 is 10 from 30 but 5 from 15.
    double asked, got;
  } cases[] = {{0, 30}, {30, 30}, {29.97, 30}, {24, 30}, {20, 15}, {15, 15}, {5, 15}};
  for (const auto& c : cases) {
    VideoFormat chosen;
    double rate = 0;
    ASSERT_EQ(cam.startCapture(
                  {0, 0, 1280, 720, c.asked}, [](const VideoFrame&) {}, &chosen, &rate),
              noErr);
    EXPECT_EQ(rate, c.got) << c.asked;
    EXPECT_EQ(chosen.codec, fourcc("2vuy"));
    EXPECT_EQ(chosen.width, 1280);
    EXPECT_EQ(chosen.height, 720);
    cam.stopCapture();
  }
}

TEST(SyntheticCamera, DeliversPacedNumberedFramesOnItsOwnThread)
{
  SyntheticCamera cam;
  // Guards the three vectors, which are filled together so that one index means the same frame in
  // each.
  std::mutex m;
  std::vector<uint64_t> sequences;
  std::vector<int64_t> times;
  std::vector<uint32_t> strips;
  std::atomic<int> flashes{0};
  std::atomic<bool> otherThread{true};
  std::atomic<bool> badFrame{false};
  const auto testThread = std::this_thread::get_id();
  VideoFormat chosen;
  double rate = 0;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(cam.startCapture(
                {1, fourcc("2vuy"), 640, 480, 30},
                [&](const VideoFrame& f) {
                  // Starts true and can only be cleared, so a single callback on the test thread
                  // is enough to fail.
                  if (std::this_thread::get_id() == testThread)
                    otherThread = false;
                  if (f.codec != fourcc("2vuy") || f.width != 640 || f.height != 480 ||
                      f.size != 640u * 480u * 2u)
                    badFrame = true;
                  const auto strip = decodeFrameStrip(f.data, f.size, f.width, f.height);
                  if (hasSecondFlash(f.data, f.size, f.width, f.height))
                    ++flashes;
                  std::lock_guard lock(m);
                  sequences.push_back(f.sequence);
                  times.push_back(f.hostTimeNs);
                  // An unreadable strip still gets an entry, keeping the vectors in step; the
                  // placeholder then fails the comparison with the sequence number.
                  strips.push_back(strip.value_or(0xdeadbeef));
                },
                &chosen, &rate),
            noErr);
  EXPECT_EQ(rate, 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  cam.stopCapture();
  // Measured from before the start until after the stop, so it can only overstate the capture
  // time. That makes it a sound upper limit: 1.1 s allows a last number of at most 1.1 * 30 + 1 =
  // 34.
  const double ranFor =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Read without the lock, relying on stopCapture to return only when no callback is running or
  // still to come. The 100 ms pause that follows, three frame periods, gives a late frame time to
  // show up.
  const size_t countAtStop = sequences.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::lock_guard lock(m);
  EXPECT_EQ(sequences.size(), countAtStop) << "frames after stopCapture returned";
  EXPECT_TRUE(otherThread);
  EXPECT_FALSE(badFrame);
  // About 33 frames in 1.1 s at 30 fps, counted loosely: a loaded machine drops some.
  EXPECT_GE(sequences.size(), 10u);
  ASSERT_FALSE(sequences.empty());
  // A frame's number is its device time: never ahead of the time the capture ran.
  EXPECT_LE(double(sequences.back()), ranFor * 30.0 + 1.0);
  EXPECT_EQ(sequences.front(), 0u);
  EXPECT_GE(flashes.load(), 1); // frame 0 at least
  for (size_t i = 0; i < sequences.size(); ++i) {
    EXPECT_EQ(strips[i], uint32_t(sequences[i]));
    if (i > 0) {
      // Numbers must rise but may skip, because a dropped frame leaves a gap.
      EXPECT_GT(sequences[i], sequences[i - 1]);
      // Frame times are the device clock: exactly sequence / rate apart.
      const int64_t expected = int64_t(sequences[i] - sequences[i - 1]) * 33333333;
      // A period at 30 fps is 33333333.3 ns, so the whole-number constant falls short by a third
      // of a nanosecond per frame. The tolerance grows with the gap: from frame 3 to 6 the
      // expected value is 99999999, the true one 100000000 and the allowance 6.
      EXPECT_NEAR(double(times[i] - times[i - 1]), double(expected),
                  2.0 * double(sequences[i] - sequences[i - 1]));
    }
  }
}

TEST(SyntheticCamera, RestartsAndStops)
{
  auto cam = std::make_shared<SyntheticCamera>();
  std::atomic<int> frames{0};
  for (int round = 0; round < 3; ++round) {
    // Alternates the two inputs and stops at once, possibly before any frame arrives, so no frame
    // count is asserted here.
    ASSERT_EQ(cam->startCapture(
                  {uint32_t(round % 2), 0, 0, 0, 15}, [&](const VideoFrame&) { ++frames; }, nullptr,
                  nullptr),
              noErr);
    cam->stopCapture();
  }
  // A second start while running replaces the first capture.
  ASSERT_EQ(cam->startCapture(
                {}, [&](const VideoFrame&) { ++frames; }, nullptr, nullptr),
            noErr);
  ASSERT_EQ(cam->startCapture(
                {}, [&](const VideoFrame&) { ++frames; }, nullptr, nullptr),
            noErr);
  // This is the only owner, so the reset runs the destructor. Capture must have ended by the time
  // it returns, or the count read next could still change.
  cam.reset(); // destruction stops the capture
  const int after = frames.load();
  // The last request left the rate open, which means 30 fps, so 80 ms covers two frame periods in
  // which a surviving thread would be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(frames.load(), after);
}
