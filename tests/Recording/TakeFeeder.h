#pragma once
// Feeds a movie sink as a grabber run would: 2vuy frames and multi-channel tones, stamped
// on the run clock (SGRunContext) from a simulated steady clock, so a long take needs no
// real time unless asked for.
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "Movies/ChannelComponent.h"
#include "Media/MovieSink.h"

namespace kvtest {

inline double toneFrequency(uint32_t channel) { return 250.0 * (channel + 1); }

// A 2vuy test frame: grey ramp with a bar that moves with the frame number.
inline void make2vuy(std::vector<uint8_t>& f, int w, int h, int64_t n)
{
  f.resize(size_t(w) * size_t(h) * 2);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = f.data() + size_t(y) * size_t(w) * 2;
    for (int x = 0; x < w; x += 2) {
      const bool bar = ((x + n * 4) % w) < 16;
      const uint8_t luma = bar ? 235 : uint8_t(16 + (x * 219) / w);
      row[2 * x + 0] = uint8_t(128 + (y % 64));
      row[2 * x + 1] = luma;
      row[2 * x + 2] = uint8_t(128 - (y % 64));
      row[2 * x + 3] = luma;
    }
  }
}

struct TakePlan {
  double seconds = 3; // run time recorded
  double fps = 30;
  int width = 320, height = 240;
  double audioRate = 48000;
  double audioClock = 1.0;     // device clock against the run clock (1.02 = 2 % fast)
  double bufferSeconds = 0.01; // audio buffer length
  double pauseAt = -1;         // steady seconds at which a pause begins (-1 none)
  double pauseFor = 0;
  bool realTime = false; // sleep between buffers
};

struct FedTracks {
  int video = -1;
  std::vector<int> audio;
  std::vector<uint32_t> channels;
};

// Returns the first nonzero status a write returned.
inline OSStatus feedTake(MovieSink& sink, const FedTracks& t, const TakePlan& p)
{
  SGRunContext run;
  run.recording = true;
  run.startNs = 0;
  std::vector<uint8_t> frame;
  std::vector<float> buf;
  int64_t videoFrames = 0;
  double deviceSamples = 0; // device frames delivered so far (fractional carry)
  int64_t deviceIndex = 0;
  const double step = p.bufferSeconds;
  const double total = p.seconds + (p.pauseAt >= 0 ? p.pauseFor : 0);
  const auto wallStart = std::chrono::steady_clock::now();
  for (double steady = 0; steady < total - 1e-9; steady += step) {
    const auto ns = int64_t(std::llround(steady * 1e9));
    if (p.pauseAt >= 0 && !run.paused && steady >= p.pauseAt && steady < p.pauseAt + p.pauseFor) {
      run.paused = true;
      run.pauseStartNs = ns;
    }
    if (run.paused) {
      if (steady < p.pauseAt + p.pauseFor - 1e-9)
        continue;
      run.pausedNs += ns - run.pauseStartNs;
      run.paused = false;
    }
    const int64_t runNs = run.runTimeNs(ns);
    if (p.realTime)
      std::this_thread::sleep_until(wallStart + std::chrono::nanoseconds(ns));
    // Video: every frame whose time has come.
    while (t.video >= 0 && double(videoFrames) / p.fps <= double(runNs) / 1e9 + 1e-9) {
      make2vuy(frame, p.width, p.height, videoFrames);
      const auto frameNs = int64_t(std::llround(double(videoFrames) / p.fps * 1e9));
      if (OSStatus st = sink.writeVideo(t.video, frame, frameNs))
        return st;
      ++videoFrames;
    }
    // Audio: one buffer per track, the device's own clock deciding its length.
    deviceSamples += step * p.audioRate * p.audioClock;
    const auto n = uint32_t(deviceSamples);
    deviceSamples -= n;
    for (size_t k = 0; k < t.audio.size(); ++k) {
      const uint32_t ch = t.channels[k];
      buf.resize(size_t(n) * ch);
      for (uint32_t i = 0; i < n; ++i)
        for (uint32_t c = 0; c < ch; ++c)
          buf[size_t(i) * ch + c] = float(
              0.25 * std::sin(2 * M_PI * toneFrequency(c) * double(deviceIndex + i) / p.audioRate));
      if (OSStatus st = sink.writeAudio(t.audio[k], buf.data(), n, runNs))
        return st;
    }
    deviceIndex += n;
  }
  return 0;
}

} // namespace kvtest
