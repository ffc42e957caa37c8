#pragma once
// The audio channel's configuration, shared by its property, path and settings files.
// Guarded by AudioChannel::mLock; the audio path never reads it (it gets its own copy at
// startRun and the atomics of AudioChannel::Shared).
#include <memory>
#include <string>
#include <vector>

#include "AudioChannel.h"
#include "Devices/AudioDevice.h"

struct AudioChannel::State {
  // record side ("audr")
  std::string recUid;
  std::string recName; // remembered for a device that is absent
  std::shared_ptr<kvdev::AudioDevice> recDevice;
  kvdev::AudioDeviceInfo recInfo; // cached; alive false when absent
  AudioStreamBasicDescription recFormat;
  uint32_t input = 0;
  std::vector<int32_t> map;       // "cmap"
  std::vector<uint8_t> recLayout; // "audr"/"clay"
  std::vector<float> devChanGain; // "audr"/"cgan", one per device channel
  float devMasterGain = 1.f;      // "audr"/"mgan"
  bool playthrough = false;       // "hard"
  uint8_t recMeter = 0;           // "audr"/"lmet"

  // preview side ("audp")
  std::string prevUid;
  std::string prevName;
  std::shared_ptr<kvdev::AudioDevice> prevDevice;
  kvdev::AudioDeviceInfo prevInfo;
  AudioStreamBasicDescription prevFormat;
  uint32_t output = 0;
  float prevGain = 1.f; // "audp"/"mgan"

  // the channel ("audo")
  AudioStreamBasicDescription outFormat; // what goes into the movie
  std::vector<uint8_t> outLayout;
  std::vector<uint8_t> cookie;
  std::vector<float> chanGain; // "audo"/"cgan", one per map entry
  float masterGain = 1.f;      // "audo"/"mgan"
  uint8_t chanMeter = 0;       // "audo"/"lmet"

  bool running = false; // in a run (own preview or grabber)
};

// The device's labels as a layout of discrete or labelled channels, for "audr"/"clay"
// before anyone set one (AudioChannelDevices.cpp).
std::vector<uint8_t> layoutFromLabels(const std::vector<kvdev::AudioChannelLabel>& labels,
                                      const std::vector<int32_t>& map);

// The record format's channel count, capped.
inline uint32_t deviceChannels(const AudioStreamBasicDescription& f)
{
  return f.mChannelsPerFrame > kAudioChannelMaxChannels ? kAudioChannelMaxChannels
                                                        : f.mChannelsPerFrame;
}

// The output format a channel writes until someone chooses one: 32-bit float linear PCM of
// the recorded channels at the record rate.
inline AudioStreamBasicDescription defaultOutputFormat(double rate, uint32_t channels)
{
  return canonicalFloatFormat(rate, channels ? channels : 1);
}
