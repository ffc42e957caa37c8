#pragma once
// Audio effect units: component instances of type "aufx" that process interleaved 32-bit
// float audio in place. A unit is opened from its component (AudioComponents.h), given its
// stream format, maximum frames per slice and render callback, initialised, and rendered:
// AudioUnitRender first pulls the unit's input through the render callback into the
// caller's buffer list, then processes that list in place.
//
// Threads:
// - Opening, closing, AudioUnitReserveFormat and the parameter descriptions: main thread,
//   with no render of that unit running.
// - Uninitialize, the stream format, the maximum frames, in-place processing, the render
//   callback and Initialize: the thread that renders (the audio thread's configuration
//   pass) or the main thread while no render runs. Real-time safe: a unit allocates what
//   a format needs in AudioUnitReserveFormat, off the audio thread; Initialize only
//   switches to it, and fails for a format that was not reserved.
// - AudioUnitRender: the audio thread, real-time.
// - AudioUnitGetParameter / AudioUnitSetParameter: any thread; a value set is heard from
//   the next render on.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Media/AudioBuffers.h"
#include "Media/AudioFormat.h"
#include "Base/Components.h"

inline constexpr OSType kAudioUnitType_Effect = fourcc("aufx");

using AudioUnitPropertyID = uint32_t;
using AudioUnitScope = uint32_t;
using AudioUnitElement = uint32_t;
using AudioUnitParameterID = uint32_t;
using AudioUnitRenderActionFlags = uint32_t;

inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

inline constexpr AudioUnitPropertyID kAudioUnitProperty_ParameterList = 3;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_ParameterInfo = 4;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_InPlaceProcessing = 29;

// Statuses of the units (their own range, beside the platform's).
inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
inline constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr OSStatus kAudioUnitErr_PropertyNotWritable = -10865;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;

// Pulls a unit's input: fills (or points) ioData at inNumberFrames frames of input.
using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, uint32_t inBusNumber,
                                      uint32_t inNumberFrames, AudioBufferList* ioData);
struct AURenderCallbackStruct {
  AURenderCallback inputProc = nullptr;
  void* inputProcRefCon = nullptr;
};

// Units of parameter values, as an editor shows them.
enum AudioUnitParameterUnit : uint32_t {
  kAudioUnitParameterUnit_Generic = 0,
  kAudioUnitParameterUnit_Indexed = 1,
  kAudioUnitParameterUnit_Boolean = 2,
  kAudioUnitParameterUnit_Percent = 3,
  kAudioUnitParameterUnit_Seconds = 4,
  kAudioUnitParameterUnit_Hertz = 8,
  kAudioUnitParameterUnit_Decibels = 13,
  kAudioUnitParameterUnit_LinearGain = 14,
  kAudioUnitParameterUnit_Milliseconds = 24,
  kAudioUnitParameterUnit_Ratio = 25,
};
// The unit's short label ("dB", "Hz"), empty for generic values.
const char* parameterUnitLabel(uint32_t unit);

inline constexpr uint32_t kAudioUnitParameterFlag_ExpertMode = 1u << 24;
inline constexpr uint32_t kAudioUnitParameterFlag_IsLogarithmic = 1u << 22;
inline constexpr uint32_t kAudioUnitParameterFlag_IsReadable = 1u << 30;
inline constexpr uint32_t kAudioUnitParameterFlag_IsWritable = 1u << 31;

// The value of kAudioUnitProperty_ParameterInfo (element = the parameter's id).
struct AudioUnitParameterInfo {
  char name[64] = {}; // UTF-8, NUL-terminated
  uint32_t unit = kAudioUnitParameterUnit_Generic;
  float minValue = 0;
  float maxValue = 1;
  float defaultValue = 0;
  uint32_t flags = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable;
};

// The largest channel count a unit takes (that of the audio channel).
inline constexpr uint32_t kAudioUnitMaxChannels = 16;
// Our own global property: sets the resources of a stream format aside (main thread, no
// render running). Value: the 40-byte stream description.
inline constexpr AudioUnitPropertyID kAudioUnitProperty_ReserveFormat = fourcc("kvrf");

class AudioUnitRecord;
using AudioUnit = AudioUnitRecord*;

// What one unit kind provides. A subclass describes its parameters in its constructor,
// makes per-format resources in reserve() and processes in place in process().
class AudioUnitRecord : public ComponentInstanceRecord {
public:
  ~AudioUnitRecord() override;
  OSType componentType() const override { return kAudioUnitType_Effect; }
  OSType componentSubType() const override { return mSubType; }

  // ---- the platform calls (see the functions below) ----
  OSStatus initialize();
  OSStatus uninitialize();
  bool isInitialized() const { return mInitialized; }
  OSStatus getUnitPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope,
                               AudioUnitElement element, uint32_t* size, bool* writable);
  OSStatus getUnitProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                           void* data, uint32_t* ioSize);
  OSStatus setUnitProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                           const void* data, uint32_t size);
  OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, uint32_t bus,
                  uint32_t frames, AudioBufferList* io);
  OSStatus getParameter(AudioUnitParameterID id, float* value) const;
  OSStatus setParameter(AudioUnitParameterID id, float value);

  // The unit's name (its component's) and its parameters, in order.
  const std::string& name() const { return mName; }
  const std::vector<AudioUnitParameterInfo>& parameters() const { return mParams; }

  // Per-format resources of a unit kind (filter state, delay lines, plugin instances).
  struct Resources {
    virtual ~Resources() = default;
  };

protected:
  AudioUnitRecord(OSType subType, std::string name);
  // The parameters, once, in the constructor (ids are their indexes). Ranges are kept
  // sound: a NaN or reversed range, or a default outside it, is the caller's to refuse.
  void addParameter(const AudioUnitParameterInfo& info);
  // Main thread: the resources a format needs; null refuses the format.
  virtual std::unique_ptr<Resources> reserve(const AudioStreamBasicDescription& format) = 0;
  // Real-time, at Initialize: back to a clean state (no sound of a former run).
  virtual void reset(Resources& r) = 0;
  // Real-time: in place on `frames` interleaved frames of the reserved format's channels.
  virtual void process(Resources& r, float* interleaved, uint32_t frames) = 0;
  // Real-time: a parameter's present value.
  float param(AudioUnitParameterID id) const { return mValues[id].load(std::memory_order_relaxed); }
  const AudioStreamBasicDescription& format() const { return mFormat; }

private:
  OSType mSubType;
  std::string mName;
  std::vector<AudioUnitParameterInfo> mParams;
  std::deque<std::atomic<float>> mValues; // any thread

  // ---- the configuring thread (no render running) ----
  AudioStreamBasicDescription mInFormat, mOutFormat, mFormat, mReservedFormat;
  std::unique_ptr<Resources> mReserved;
  uint32_t mMaxFrames = 4096;
  AURenderCallbackStruct mInput;
  bool mInitialized = false;
};

// A stream description a unit can take: interleaved packed 32-bit float PCM, 1 to 16
// channels, a finite rate above 0.
bool audioUnitFormatUsable(const AudioStreamBasicDescription& f);

OSStatus AudioUnitInitialize(AudioUnit unit);
OSStatus AudioUnitUninitialize(AudioUnit unit);
OSStatus AudioUnitGetPropertyInfo(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                  AudioUnitElement element, uint32_t* outDataSize,
                                  bool* outWritable);
OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, void* outData, uint32_t* ioDataSize);
OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const void* inData, uint32_t inDataSize);
// Real-time. Pulls the input into ioData through the render callback, then processes
// ioData (wherever the callback pointed its buffers) in place.
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, uint32_t inOutputBusNumber,
                         uint32_t inNumberFrames, AudioBufferList* ioData);
OSStatus AudioUnitGetParameter(AudioUnit unit, AudioUnitParameterID id, AudioUnitScope scope,
                               AudioUnitElement element, float* outValue);
OSStatus AudioUnitSetParameter(AudioUnit unit, AudioUnitParameterID id, AudioUnitScope scope,
                               AudioUnitElement element, float value, uint32_t bufferOffset);
// Main thread: sets the resources of a format aside (kAudioUnitProperty_ReserveFormat).
OSStatus AudioUnitReserveFormat(AudioUnit unit, const AudioStreamBasicDescription& format);
