/*
 * Paints numbered 2vuy test pictures, reads the number and the flash back out of such pictures,
 * and serves them as a camera device. startCapture checks the request and then creates a capture
 * with its own thread, which waits for each frame's due time, renders into one reused buffer and
 * calls the client's callback; stopCapture ends and joins that thread. The presence and delivery
 * switches and the last start time are process-wide, so they concern all open cameras at once,
 * while the rest of a capture's state belongs to one camera.
 */
#include "Devices/Synthetic/SyntheticCamera.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"

namespace kvdev {
namespace {

// One colour in video range. 2vuy stores a single cb and cr for two luma bytes, so colours are
// painted in pairs of pixels.
struct YCbCr {
  uint8_t y, cb, cr;
};

// 75 % colour bars, video range (BT.601): white, yellow, cyan, green, magenta, red, blue,
// black.
constexpr YCbCr kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                            {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
constexpr YCbCr kWhite{235, 128, 128};
constexpr YCbCr kBlack{16, 128, 128};
constexpr YCbCr kGridLine{200, 128, 128};
constexpr YCbCr kGridCellA{60, 150, 110};
constexpr YCbCr kGridCellB{90, 110, 150};

// 5 x 7 digit glyphs, one byte per row, bit 4 the leftmost column.
constexpr uint8_t kDigits[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}};
// Only the last eight decimal digits are shown, so frame 100000000 reads 00000000. The strip
// carries the low 32 bits instead.
constexpr int kCounterDigits = 8;

// The first entry is the default and also wins when a request lies exactly between two rates.
constexpr double kRates[] = {30.0, 15.0};
struct Size {
  int32_t w, h;
};
constexpr Size kSizes[] = {{640, 480}, {1280, 720}};

// Fills pixels [x0, x1) of one 2vuy row with a colour; x0 and x1 even.
void fillRow(uint8_t* row, int x0, int x1, YCbCr c)
{
  // Each step writes the four bytes of a pixel pair. From an odd x0 the cb byte would land in a cr
  // position and the colours would be swapped.
  for (int x = x0; x < x1; x += 2) {
    uint8_t* p = row + size_t(x) * 2;
    p[0] = c.cb;
    p[1] = c.y;
    p[2] = c.cr;
    p[3] = c.y;
  }
}

// A twelfth of the height, at least 16: 40 pixels at height 480, 60 at 720. An even cell lets the
// two-pixel grid lines start on a pixel pair.
int gridCell(int height) { return std::max(16, (height / 12) & ~1); }

} // namespace

const char* testPatternName(TestPattern pattern)
{
  return pattern == TestPattern::MovingGrid ? "Moving Grid" : "Colour Bars";
}

// Measures the distance to the nearest second in frames, so rounding in the division does no harm.
// At 30 frames per second frame 30 is 0 away and matches, while frame 29 is one whole frame away.
// Frame 0 matches too; a rate that is zero, negative or NaN gives false.
bool isWholeSecondFrame(uint64_t frame, double rate)
{
  if (!(rate > 0))
    return false;
  const double t = double(frame) / rate;
  return std::fabs(t - std::round(t)) * rate < 0.5;
}

// ---- renderer ----

TestPatternRenderer::TestPatternRenderer(TestPattern pattern, int width, int height, double rate)
    : mPattern(pattern), mWidth(std::max(64, width & ~1)), mHeight(std::max(64, height)),
      mRate(rate)
{
  // Needs the adjusted size: the initialisers have rounded the width down to even and raised both
  // sides to at least 64. Output buffers must therefore be sized from frameBytes(), not from the
  // constructor's arguments.
  drawBackground();
}

void TestPatternRenderer::drawBackground()
{
  if (mPattern == TestPattern::ColourBars) {
    mBackgroundStride = mWidth * 2;
    mBackground.assign(size_t(mBackgroundStride) * size_t(mHeight), 0);
    const int barsBottom = mHeight * 3 / 4;
    for (int y = 0; y < mHeight; ++y) {
      uint8_t* row = mBackground.data() + size_t(y) * size_t(mBackgroundStride);
      if (y < barsBottom) {
        for (int b = 0; b < 8; ++b) {
          // Bar edges are rounded down to even pixels for fillRow, and the last bar runs to the
          // frame edge so that rounding leaves no gap.
          const int x0 = (mWidth * b / 8) & ~1;
          const int x1 = (mWidth * (b + 1) / 8) & ~1;
          fillRow(row, x0, b == 7 ? mWidth : x1, kBars[b]);
        }
      } else {
        // A luma ramp under the bars, black to white.
        for (int x = 0; x < mWidth; x += 2) {
          // Dividing by the x of the last pair makes the ramp end exactly on white: at width 640,
          // x = 0 gives 16 and x = 638 gives 16 + 219 = 235.
          const auto v = uint8_t(16 + (219 * x) / std::max(1, mWidth - 2));
          fillRow(row, x, x + 2, {v, 128, 128});
        }
      }
    }
    return;
  }
  // Moving grid: a checker of two cell colours with light lines, drawn two cells wider and
  // taller than the frame so a frame can be any shifted window of it.
  const int cell = gridCell(mHeight);
  const int w = mWidth + 2 * cell;
  const int h = mHeight + 2 * cell;
  mBackgroundStride = w * 2;
  mBackground.assign(size_t(mBackgroundStride) * size_t(h), 0);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = mBackground.data() + size_t(y) * size_t(mBackgroundStride);
    const bool lineRow = (y % cell) < 2;
    for (int x = 0; x < w; x += 2) {
      const bool lineCol = (x % cell) < 2;
      const bool odd = ((x / cell) + (y / cell)) % 2 != 0;
      fillRow(row, x, x + 2, (lineRow || lineCol) ? kGridLine : (odd ? kGridCellB : kGridCellA));
    }
  }
}

// Depends only on the frame number and the fixed background, so frames can be skipped or rendered
// in any order.
void TestPatternRenderer::render(uint64_t frame, uint8_t* out) const
{
  const size_t stride = size_t(mWidth) * 2;
  if (mPattern == TestPattern::ColourBars) {
    std::memcpy(out, mBackground.data(), frameBytes());
  } else {
    // The grid drifts two pixels right and one down per frame.
    const int cell = gridCell(mHeight);
    // The checker repeats after two cells, so the shift can wrap there without a jump. At height
    // 480 the period is 80: frame 1 uses dx = 78 and dy = 79, and the lowest row ever read is 479
    // + 79 = 558 of the 560 drawn.
    const int period = 2 * cell;
    const auto p = uint64_t(period);
    // The window moves left and up to make the picture move right and down. The outer modulo turns
    // a shift of a full period into 0.
    const int dx = int((p - (frame * 2) % p) % p); // even: period and frame * 2 are
    const int dy = int((p - frame % p) % p);
    for (int y = 0; y < mHeight; ++y)
      std::memcpy(out + size_t(y) * stride,
                  mBackground.data() + size_t(y + dy) * size_t(mBackgroundStride) + size_t(dx) * 2,
                  stride);
  }
  // Later overlays win where they overlap: the counter covers the sweeping bar, and the strip and
  // flash, which the decoders read, come last.
  drawMovingElement(frame, out);
  drawCounter(frame, out);
  drawStrip(uint32_t(frame), out);
  if (isWholeSecondFrame(frame, mRate))
    drawFlash(out);
}

void TestPatternRenderer::drawMovingElement(uint64_t frame, uint8_t* out) const
{
  // A white bar sweeping left to right, one frame width every two seconds. It keeps clear
  // of the flash corner and the strip so neither can be mistaken for it.
  const size_t stride = size_t(mWidth) * 2;
  const int barWidth = std::max(8, (mWidth / 40) & ~1);
  // At 640 pixels and 30 frames per second this is 10.67 pixels a frame. The position wraps at 640
  // - 16 = 624, so the bar stays inside the row: frame 58 starts at 618, frame 59 at 4.
  const double perFrame = double(mWidth) / (2.0 * (mRate > 0 ? mRate : 30.0));
  const int travel = mWidth - barWidth;
  const int x0 = (int(std::fmod(double(frame) * perFrame, double(travel))) & ~1);
  const int y0 = kSecondFlashSize + 8;
  const int y1 = mHeight - kFrameStripHeight - 8;
  const YCbCr c = mPattern == TestPattern::ColourBars ? kWhite : YCbCr{235, 60, 200};
  for (int y = y0; y < y1; ++y)
    fillRow(out + size_t(y) * stride, x0, x0 + barWidth, c);
}

void TestPatternRenderer::drawCounter(uint64_t frame, uint8_t* out) const
{
  const size_t stride = size_t(mWidth) * 2;
  const int scale = std::max(2, mHeight / 80);
  const int glyphW = 6 * scale;
  // Each digit takes five columns and a gap, with a margin around them all. At 640 x 480 the scale
  // is 6, giving a box of 300 x 54 pixels at (170, 300).
  const int boxW = (kCounterDigits * glyphW + 2 * scale + 1) & ~1;
  const int boxH = 7 * scale + 2 * scale;
  const int bx = ((mWidth - boxW) / 2) & ~1;
  const int by = mHeight * 3 / 4 - boxH - scale;
  // A frame 64 pixels wide would put the box at bx = -18, and drawing there would write outside
  // the row, so such a frame gets no counter.
  if (bx < 0 || by < 0)
    return;
  for (int y = by; y < by + boxH; ++y)
    fillRow(out + size_t(y) * stride, bx, bx + boxW, kBlack);

  char digits[kCounterDigits];
  uint64_t v = frame;
  // Fills from the right, leaving leading zeros: frame 1234 becomes 00001234.
  for (int i = kCounterDigits - 1; i >= 0; --i) {
    digits[i] = char(v % 10);
    v /= 10;
  }
  for (int d = 0; d < kCounterDigits; ++d) {
    const int gx = bx + scale + d * glyphW;
    const int gy = by + scale;
    for (int r = 0; r < 7; ++r) {
      const uint8_t bits = kDigits[int(digits[d])][r];
      for (int c = 0; c < 5; ++c) {
        if (!(bits & (0x10 >> c)))
          continue;
        for (int yy = 0; yy < scale; ++yy) {
          uint8_t* row = out + size_t(gy + r * scale + yy) * stride;
          for (int xx = 0; xx < scale; ++xx)
            row[size_t(gx + c * scale + xx) * 2 + 1] = kWhite.y; // luma only; chroma is neutral
        }
      }
    }
  }
}

// Frame 5 paints blocks 0 and 2 white. decodeFrameStrip works out the block width by the same
// formula, 20 pixels at width 640, so the two must change together.
void TestPatternRenderer::drawStrip(uint32_t value, uint8_t* out) const
{
  const size_t stride = size_t(mWidth) * 2;
  const int block = (mWidth / kFrameStripBits) & ~1;
  for (int y = mHeight - kFrameStripHeight; y < mHeight; ++y) {
    uint8_t* row = out + size_t(y) * stride;
    for (int b = 0; b < kFrameStripBits; ++b)
      fillRow(row, b * block, (b + 1) * block, (value >> b) & 1 ? kWhite : kBlack);
    fillRow(row, kFrameStripBits * block, mWidth, kBlack);
  }
}

void TestPatternRenderer::drawFlash(uint8_t* out) const
{
  const size_t stride = size_t(mWidth) * 2;
  for (int y = 0; y < kSecondFlashSize; ++y)
    fillRow(out + size_t(y) * stride, 0, kSecondFlashSize, kWhite);
}

// ---- decoding ----

std::optional<uint32_t> decodeFrameStrip(const uint8_t* data, size_t size, int width, int height)
{
  // Below two pixels per bit the even block width would be zero. Rows are taken as packed, width x
  // 2 bytes each with no padding.
  if (!data || width < kFrameStripBits * 2 || height < kFrameStripHeight ||
      size < size_t(width) * size_t(height) * 2)
    return std::nullopt;
  const size_t stride = size_t(width) * 2;
  const int block = (width / kFrameStripBits) & ~1;
  uint32_t value = 0;
  for (int b = 0; b < kFrameStripBits; ++b) {
    // Average the luma of the block's middle half over the strip's middle rows, so a
    // softened edge (a compressed take) still reads.
    long sum = 0;
    int n = 0;
    // At 640 x 480 this covers rows 468 to 475 and the ten inner pixels of each 20-pixel block, 80
    // samples per bit.
    for (int y = height - kFrameStripHeight * 3 / 4; y < height - kFrameStripHeight / 4; ++y)
      for (int x = b * block + block / 4; x < (b + 1) * block - block / 4; ++x) {
        sum += data[size_t(y) * stride + size_t(x) * 2 + 1];
        ++n;
      }
    const long mean = n ? sum / n : 0;
    // Blocks are painted with luma 235 or 16. A mean from 81 to 169 fits neither, and one such
    // block rejects the whole number.
    if (mean >= 170)
      value |= uint32_t(1) << b;
    else if (mean > 80)
      return std::nullopt;
  }
  return value;
}

// Tests every second pixel inside a two-pixel border and fails at the first luma below 200. The
// white colour bar in the same corner has luma 180, so it does not pass for a flash.
bool hasSecondFlash(const uint8_t* data, size_t size, int width, int height)
{
  if (!data || width < kSecondFlashSize || height < kSecondFlashSize ||
      size < size_t(width) * size_t(height) * 2)
    return false;
  const size_t stride = size_t(width) * 2;
  for (int y = 2; y < kSecondFlashSize - 2; y += 2)
    for (int x = 2; x < kSecondFlashSize - 2; x += 2)
      if (data[size_t(y) * stride + size_t(x) * 2 + 1] < 200)
        return false;
  return true;
}

// ---- the device ----

namespace {
std::atomic<bool> gCameraPresent{true};
std::atomic<bool> gCameraDelivers{true};
std::atomic<int64_t> gLastStartNs{0};
} // namespace

void setSyntheticCameraDelivers(bool delivers) { gCameraDelivers.store(delivers); }

void setSyntheticCameraPresent(bool present)
{
  // Only a real change is announced; repeating the current state sends nothing. The flag is stored
  // before the observers are called, so describe() already shows the new state to them.
  if (gCameraPresent.exchange(present) != present)
    VideoDeviceRegistry::instance().notify(kSyntheticCameraUid, present ? VideoDeviceEvent::Revived
                                                                        : VideoDeviceEvent::Died);
}

bool syntheticCameraPresent() { return gCameraPresent.load(); }

// Zero until a capture has run. The capture thread writes it, so just after startCapture returns
// it may still hold the previous start.
int64_t syntheticCameraLastStartNs() { return gLastStartNs.load(); }

struct SyntheticCamera::Capture {
  // capture thread
  TestPatternRenderer renderer;
  VideoFrameProc proc;
  // Sized from the renderer, so it must stay declared after it.
  std::vector<uint8_t> buffer;
  int64_t periodNs;

  // shared between the starting thread and the capture thread, under `mutex`
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;

  std::thread thread; // started last

  Capture(TestPattern pattern, int w, int h, double rate, VideoFrameProc p)
      : renderer(pattern, w, h, rate), proc(std::move(p)), buffer(renderer.frameBytes()),
        periodNs(int64_t(std::llround(1e9 / rate)))
  {
  }

  void run()
  {
    const int64_t startNs = steadyNowNs();
    gLastStartNs.store(startNs);
    const auto startTp = std::chrono::steady_clock::now();
    uint64_t frame = 0;
    for (;;) {
      // Computed from the start rather than from the last wake-up, so small delays do not add up.
      const int64_t dueNs = startNs + int64_t(frame) * periodNs;
      {
        std::unique_lock lock(mutex);
        wake.wait_until(lock, startTp + std::chrono::nanoseconds(dueNs - startNs),
                        [&] { return stop; });
        if (stop)
          return;
      }
      // Late by a whole period or more: drop to the frame that is due now, as a camera
      // would, so the frame number keeps telling the device time.
      const int64_t now = steadyNowNs();
      // At 30 frames per second, frame 3 is due at 100 ms; if the thread gets here at 170 ms, it
      // renders frame 5 and frames 3 and 4 are skipped.
      if (now - dueNs >= periodNs)
        frame = uint64_t((now - startNs) / periodNs);
      renderer.render(frame, buffer.data());
      VideoFrame f;
      // The next frame is rendered into the same buffer, so the callback must copy whatever it
      // wants to keep.
      f.data = buffer.data();
      f.size = buffer.size();
      f.codec = fourcc("2vuy");
      f.width = renderer.width();
      f.height = renderer.height();
      // The scheduled time of the frame, free of wake-up and rendering delay.
      f.hostTimeNs = startNs + int64_t(frame) * periodNs;
      f.sequence = frame;
      if (gCameraPresent.load(std::memory_order_relaxed) &&
          gCameraDelivers.load(std::memory_order_relaxed))
        proc(f);
      // Counts on even when the frame was withheld, so after an interruption the numbers still
      // match device time.
      ++frame;
    }
  }
};

SyntheticCamera::SyntheticCamera() = default;

SyntheticCamera::~SyntheticCamera() { stopCapture(); }

VideoDeviceInfo SyntheticCamera::describe()
{
  VideoDeviceInfo info;
  info.uid = kSyntheticCameraUid;
  info.name = kSyntheticCameraName;
  info.backend = "synthetic";
  info.alive = gCameraPresent.load();
  info.flags = kVideoDeviceInputsAsDevices;
  for (uint32_t i = 0; i < kTestPatternCount; ++i)
    info.inputs.push_back({testPatternName(TestPattern(i))});
  for (const auto& s : kSizes)
    info.formats.push_back({fourcc("2vuy"), s.w, s.h, {std::begin(kRates), std::end(kRates)}});
  return info;
}

// All checks come before stopCapture, so a refused request leaves a running capture untouched. A
// size with only one side given, such as 640 x 0, is refused as well.
OSStatus SyntheticCamera::startCapture(const VideoCaptureRequest& request, VideoFrameProc proc,
                                       VideoFormat* chosen, double* chosenRate)
{
  KV_FAULT("VideoDeviceStartCapture", fourcc("synt"));
  if (request.codec != 0 && request.codec != fourcc("2vuy"))
    return formatNotSupported;
  if (!proc || request.input >= kTestPatternCount)
    return paramErr;
  Size size = kSizes[0];
  if (request.width != 0 || request.height != 0) {
    const auto it = std::find_if(std::begin(kSizes), std::end(kSizes), [&](const Size& s) {
      return s.w == request.width && s.h == request.height;
    });
    if (it == std::end(kSizes))
      return deviceCantMeetRequest;
    size = *it;
  }
  double rate = kRates[0];
  if (request.frameRate > 0)
    rate = *std::min_element(std::begin(kRates), std::end(kRates), [&](double a, double b) {
      // A request for 24 is 6 away from 30 and 9 away from 15, so it gets 30; a request for 20
      // gets 15.
      return std::fabs(a - request.frameRate) < std::fabs(b - request.frameRate);
    });

  stopCapture();
  mCapture =
      std::make_unique<Capture>(TestPattern(request.input), size.w, size.h, rate, std::move(proc));
  Capture* c = mCapture.get();
  // The raw pointer stays valid because stopCapture joins the thread before it frees the capture.
  c->thread = std::thread([c] { c->run(); });
  if (chosen)
    *chosen = {fourcc("2vuy"), size.w, size.h, {rate}};
  if (chosenRate)
    *chosenRate = rate;
  return noErr;
}

// Does nothing without a capture. The join waits for a callback in progress, so this must not be
// called from within the frame callback, nor may startCapture, which calls it.
void SyntheticCamera::stopCapture()
{
  if (!mCapture)
    return;
  {
    std::lock_guard lock(mCapture->mutex);
    // Set under the mutex so that the thread cannot test the flag, miss the notification and then
    // sleep on until the next due time.
    mCapture->stop = true;
  }
  mCapture->wake.notify_all();
  if (mCapture->thread.joinable())
    mCapture->thread.join();
  mCapture.reset();
}

// ---- backend ----

namespace {
// Lists its one device even while the camera is taken away, with alive false. It can still be
// opened then, and its captures deliver once the camera is present again.
class SyntheticVideoBackend final : public VideoDeviceBackend {
public:
  std::string name() const override { return "synthetic"; }
  std::vector<VideoDeviceInfo> devices() const override { return {SyntheticCamera::describe()}; }
  std::shared_ptr<VideoDevice> open(const std::string& uid) override
  {
    // Every opener gets its own camera; they share nothing.
    if (uid != kSyntheticCameraUid)
      return nullptr;
    return std::make_shared<SyntheticCamera>();
  }
};
} // namespace

std::unique_ptr<VideoDeviceBackend> makeSyntheticVideoBackend()
{
  return std::make_unique<SyntheticVideoBackend>();
}

} // namespace kvdev
