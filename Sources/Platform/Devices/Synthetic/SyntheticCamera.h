#pragma once
// The synthetic test-pattern camera: always present, so the program runs and can be tested
// on a machine with no camera. It is a measuring instrument: every frame carries its frame
// number as digits and as a strip of 32 black-or-white blocks along the bottom edge (bit 0
// on the left), and the frame whose device time is a whole second shows a white flash in
// its top-left 64 x 64 corner. Device time is frame number / rate, counted from the start
// of the capture; a capture thread that falls behind drops frames rather than bunching
// them, so a frame's number always tells its device time.
//
// Frames are "2vuy": 8-bit 4:2:2 Y'CbCr, bytes Cb Y0 Cr Y1, video range (Y' 16..235).
//
// Threads: the renderer and the decoding functions are plain functions of their inputs.
// The device's frame callback runs on its own capture thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Devices/VideoDevice.h"

namespace kvdev {

inline constexpr char kSyntheticCameraUid[] = "synthetic:camera";
inline constexpr char kSyntheticCameraName[] = "Kestrova Test Camera";

// The camera's inputs, in input-number order.
enum class TestPattern : uint32_t { ColourBars = 0, MovingGrid = 1 };
inline constexpr uint32_t kTestPatternCount = 2;
const char* testPatternName(TestPattern pattern); // "Colour Bars", "Moving Grid"

inline constexpr int kFrameStripBits = 32;
inline constexpr int kFrameStripHeight = 16; // rows of the strip, from the bottom edge
inline constexpr int kSecondFlashSize = 64;  // the whole-second flash, top-left corner

// True for the frames whose device time (frame / rate) is a whole second.
bool isWholeSecondFrame(uint64_t frame, double rate);

// Renders test-pattern frames of one input and size. The static parts are drawn once at
// construction; render() copies them and patches the moving element, the counter, the
// strip and the flash.
class TestPatternRenderer {
public:
  // Width must be even and at least 64, height at least 64 (the sizes the camera offers
  // are 640 x 480 and 1280 x 720).
  TestPatternRenderer(TestPattern pattern, int width, int height, double rate);

  int width() const { return mWidth; }
  int height() const { return mHeight; }
  size_t frameBytes() const { return size_t(mWidth) * size_t(mHeight) * 2; }

  // Writes frame `frame` into `out` (frameBytes() bytes).
  void render(uint64_t frame, uint8_t* out) const;

private:
  void drawBackground();
  void drawMovingElement(uint64_t frame, uint8_t* out) const;
  void drawCounter(uint64_t frame, uint8_t* out) const;
  void drawStrip(uint32_t value, uint8_t* out) const;
  void drawFlash(uint8_t* out) const;

  TestPattern mPattern;
  int mWidth;
  int mHeight;
  double mRate;
  // Colour bars: one frame-sized picture. Moving grid: a picture one grid cell wider and
  // taller than the frame, from which each frame takes a shifted window.
  std::vector<uint8_t> mBackground;
  int mBackgroundStride = 0; // bytes per row of mBackground
};

// The frame number carried by the strip of a 2vuy frame, or none when the frame is too
// small or a block is neither clearly black nor clearly white.
std::optional<uint32_t> decodeFrameStrip(const uint8_t* data, size_t size, int width, int height);
// Whether the top-left 64 x 64 corner of a 2vuy frame is the white flash.
bool hasSecondFlash(const uint8_t* data, size_t size, int width, int height);

// The camera device: one capture client at a time.
class SyntheticCamera final : public VideoDevice {
public:
  SyntheticCamera();
  ~SyntheticCamera() override;

  static VideoDeviceInfo describe();

  VideoDeviceInfo info() const override { return describe(); }
  // Sizes must be one of those offered (0 x 0: 640 x 480); the rate is the offered one
  // nearest to the request (0: 30). Codec 0 or "2vuy".
  OSStatus startCapture(const VideoCaptureRequest& request, VideoFrameProc proc,
                        VideoFormat* chosen, double* chosenRate) override;
  void stopCapture() override;

private:
  struct Capture;
  // main thread (the one that starts and stops)
  std::unique_ptr<Capture> mCapture;
};

std::unique_ptr<VideoDeviceBackend> makeSyntheticVideoBackend();

// Takes the camera away (false) as an unplugged one would: listed as not alive, no frames
// reach any capture, and the registry's observers get Died; true brings it back with
// Revived. For tests of a camera lost mid-take. Any thread but a registry observer.
void setSyntheticCameraPresent(bool present);
// The steady-clock time of frame 0 of the capture started last (of any opener): where its
// flashes fall in real time.
int64_t syntheticCameraLastStartNs();
bool syntheticCameraPresent();
// Stops (false) and resumes the pictures of every capture while the camera stays present
// and alive, as a camera whose producer stalls. For tests.
void setSyntheticCameraDelivers(bool delivers);

} // namespace kvdev
