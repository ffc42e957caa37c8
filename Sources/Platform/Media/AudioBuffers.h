#pragma once
// Buffers of audio handed between the audio path and its callbacks and effect units: a
// list of buffers (one for interleaved audio), and the time stamp of their first frame.
#include <cstdint>

struct AudioBuffer {
  uint32_t mNumberChannels = 0;
  uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};
struct AudioBufferList {
  uint32_t mNumberBuffers = 0;
  AudioBuffer mBuffers[1];
};
struct AudioTimeStamp {
  double mSampleTime = 0; // frames since the run started, at the record rate
  int64_t mHostTime = 0;  // steady-clock nanoseconds of the first frame
  uint32_t mFlags = 0;    // kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid
};
inline constexpr uint32_t kAudioTimeStampSampleTimeValid = 1;
inline constexpr uint32_t kAudioTimeStampHostTimeValid = 2;
