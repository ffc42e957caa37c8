#pragma once
// Takes recorded through the real grabber, channels and writer from the synthetic devices,
// and what a test measures in the file afterwards: the camera's frame strip and whole-second
// flashes, the test signal's tones and whole-second clicks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Devices/AudioDevice.h"
#include "Devices/Synthetic/SyntheticAudio.h"
#include "Devices/Synthetic/SyntheticCamera.h"
#include "Movies/Audio/AudioChannel.h"
#include "Base/Clock.h"
#include "Base/FaultSwitch.h"
#include "MovieProbe.h"
#include "SGAudio.h"
#include "SGVideo.h"
#include "SeqGrab.h"
#include "TestSupport.h"

namespace kvtest {

inline constexpr double kFrame = 1.0 / 30;       // the synthetic camera's default rate
inline constexpr double kToneAmplitude = 0.2512; // -12 dBFS peak

inline AudioStreamBasicDescription pcmOut(uint32_t bits, bool isFloat, bool big, uint32_t channels)
{
  AudioStreamBasicDescription d;
  d.mSampleRate = 48000;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsPacked |
                   (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                   (big ? kAudioFormatFlagIsBigEndian : 0);
  d.mBitsPerChannel = bits;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = channels;
  d.mBytesPerFrame = bits / 8 * channels;
  d.mBytesPerPacket = d.mBytesPerFrame;
  return d;
}

inline AudioStreamBasicDescription codedOut(uint32_t id, uint32_t channels, double rate = 48000,
                                            uint32_t flags = 0)
{
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = id;
  d.mFormatFlags = flags;
  d.mChannelsPerFrame = channels;
  return d;
}

// One frame of the video track, decoded back to 2vuy and read with the camera's helpers.
struct ReadFrame {
  double time = 0;     // presentation time, seconds
  int64_t number = -1; // from the strip; -1 when unreadable
  bool flash = false;
};
std::vector<ReadFrame> readVideoFrames(const std::string& path);

// Times (seconds of the file) of the whole-second clicks in one decoded channel: the first
// sample of each burst above `threshold`, bursts at least half a second apart.
std::vector<double> clickTimes(const ProbedTrack& track, size_t channel, double threshold = 0.7);

// Each flash against the click nearest to it. The two devices start a few milliseconds
// apart, so their whole seconds differ in real time by `realOffset` (click minus flash,
// seconds); what the file adds to that is the sync error. `worst` is the largest error,
// `meanOffset` the mean click-minus-flash as the file has it; flashes with no click
// within half a second are not counted.
struct SyncResult {
  double worst = 0;
  int matched = 0;
  double meanOffset = 0;
};
SyncResult flashesAgainstClicks(const std::vector<ReadFrame>& frames,
                                const std::vector<double>& clicks, double realOffset);

// The window not answering for `ms`: work queued on the main thread like any other (so it
// runs where the idle timer would) that holds it. False if it never ran.
bool stallMainThread(int ms);

// A grabber with tracks on the synthetic camera and test-signal interface (6 channels at
// 48 kHz), and a take recorded in real time through it.
class LiveTake : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<SGVideo> addVideo();
  // A sound track recording device channels `map` into `out`.
  std::shared_ptr<SGAudio> addAudio(const AudioStreamBasicDescription& out,
                                    std::vector<int32_t> map);

  struct Segment {
    enum Kind { Record, Pause } kind;
    int ms;
  };
  // Records the segments to `path`, running the event loop; returns the wall seconds spent
  // recording (pauses left out).
  double record(const std::string& path, const std::vector<Segment>& plan);
  // A length the last take should have (a track's end, as players show it): the take
  // begins during the Record call, so it lies between the wall time record() returned and
  // that plus the call's own time, give or take a frame.
  void expectTakeLength(double seconds, double wall, const std::string& what) const
  {
    EXPECT_GE(seconds, wall - kFrame) << what;
    EXPECT_LE(seconds, wall + recordCallSeconds + kFrame) << what;
  }
  // Click minus flash in real time for the take recorded last: the interface's frame 0
  // against the camera's.
  double realOffset() const;

  int64_t recordCalledNs = 0;   // steady time just before the last take's Record
  double recordCallSeconds = 0; // how long that call took
  uint64_t audioGapsAtStop = 0; // the status line's audio gaps just before the last Stop
  std::shared_ptr<kvdev::SyntheticAudioDevice> device;
  std::unique_ptr<SeqGrab> sg;
  std::vector<std::shared_ptr<SGChan>> tracks;
  TempDir dir;
};

} // namespace kvtest
