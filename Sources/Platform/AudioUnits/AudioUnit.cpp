/*
 * Carries the shared part of an effect unit: property access, parameter storage and the render
 * step, behind free functions that turn away a null unit and forward the rest. Before initialize()
 * can succeed, one usable format must have been reserved and set on both the input and the output
 * scope. The subclass makes its Resources in reserve(), and the same object is then passed to
 * reset() and process(). Parameter values are atomics; the other state has no locking and relies
 * on the thread rules in the header.
 */
#include "AudioUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Base/FaultSwitch.h"

namespace {
struct UnitLabel {
  uint32_t unit;
  const char* label;
};
constexpr UnitLabel kUnitLabels[] = {
    {kAudioUnitParameterUnit_Generic, ""},        {kAudioUnitParameterUnit_Indexed, ""},
    {kAudioUnitParameterUnit_Boolean, ""},        {kAudioUnitParameterUnit_Percent, "%"},
    {kAudioUnitParameterUnit_Seconds, "s"},       {kAudioUnitParameterUnit_Hertz, "Hz"},
    {kAudioUnitParameterUnit_Decibels, "dB"},     {kAudioUnitParameterUnit_LinearGain, "×"},
    {kAudioUnitParameterUnit_Milliseconds, "ms"}, {kAudioUnitParameterUnit_Ratio, ":1"},
};
} // namespace

const char* parameterUnitLabel(uint32_t unit)
{
  for (auto& row : kUnitLabels)
    if (row.unit == unit)
      return row.label;
  return "";
}

// Sizes must agree with each other as well as with the flags: stereo needs 4 * 2 = 8 bytes per
// frame and, with one frame per packet, 8 per packet. The rate may run from 1000 to 768000, both
// included; NaN and infinity are refused.
bool audioUnitFormatUsable(const AudioStreamBasicDescription& f)
{
  const uint32_t need = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & need) == need &&
         !(f.mFormatFlags & (kAudioFormatFlagIsNonInterleaved | kAudioFormatFlagIsBigEndian)) &&
         f.mBitsPerChannel == 32 && f.mChannelsPerFrame >= 1 &&
         f.mChannelsPerFrame <= kAudioUnitMaxChannels && f.mFramesPerPacket == 1 &&
         f.mBytesPerFrame == 4 * f.mChannelsPerFrame && f.mBytesPerPacket == f.mBytesPerFrame &&
         std::isfinite(f.mSampleRate) && f.mSampleRate >= 1000 && f.mSampleRate <= 768000;
}

AudioUnitRecord::AudioUnitRecord(OSType subType, std::string name)
    : mSubType(subType), mName(std::move(name))
{
}

AudioUnitRecord::~AudioUnitRecord() = default;

// mParams and mValues grow together, so one index serves both and becomes the parameter's id. The
// clamp needs minValue <= maxValue.
void AudioUnitRecord::addParameter(const AudioUnitParameterInfo& info)
{
  AudioUnitParameterInfo p = info;
  p.name[sizeof p.name - 1] = 0;
  p.defaultValue = std::clamp(p.defaultValue, p.minValue, p.maxValue);
  mParams.push_back(p);
  // Atomics cannot be moved, so the values sit in a deque, which adds at its end without
  // relocating what it holds.
  mValues.emplace_back(p.defaultValue);
}

OSStatus AudioUnitRecord::initialize()
{
  // Returns before reset(), so initialising twice keeps the running state; uninitialize() must
  // come first to get a clean one.
  if (mInitialized)
    return noErr;
  if (!sameStreamFormat(mInFormat, mOutFormat) || !audioUnitFormatUsable(mInFormat))
    return kAudioUnitErr_FormatNotSupported;
  // Only what was set aside off the audio thread; nothing is made here.
  if (!mReserved || !sameStreamFormat(mReservedFormat, mInFormat))
    return kAudioUnitErr_FormatNotSupported;
  // render() checks buffers against this copy, and a subclass's reset() can read it through
  // format(), so it is set first.
  mFormat = mInFormat;
  reset(*mReserved);
  mInitialized = true;
  return noErr;
}

OSStatus AudioUnitRecord::uninitialize()
{
  // mReserved stays, so the same format can be initialised again without a new reservation.
  mInitialized = false;
  return noErr;
}

// Also the gatekeeper for getUnitProperty and setUnitProperty, which call it first: an unknown id,
// wrong scope or bad element is refused here, and neither output is written on an error.
OSStatus AudioUnitRecord::getUnitPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope,
                                              AudioUnitElement element, uint32_t* size,
                                              bool* writable)
{
  uint32_t n = 0;
  bool w = false;
  switch (id) {
  case kAudioUnitProperty_StreamFormat:
    if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output)
      return kAudioUnitErr_InvalidScope;
    if (element != 0)
      return kAudioUnitErr_InvalidElement;
    n = sizeof(AudioStreamBasicDescription);
    w = true;
    break;
  case kAudioUnitProperty_MaximumFramesPerSlice:
  case kAudioUnitProperty_InPlaceProcessing:
    n = 4;
    w = true;
    break;
  case kAudioUnitProperty_SetRenderCallback:
    if (scope != kAudioUnitScope_Global && scope != kAudioUnitScope_Input)
      return kAudioUnitErr_InvalidScope;
    n = sizeof(AURenderCallbackStruct);
    w = true;
    break;
  // One 4-byte id per parameter: three parameters give 12, none gives 0. The list is read-only, as
  // w stays false.
  case kAudioUnitProperty_ParameterList: n = uint32_t(4 * mParams.size()); break;
  case kAudioUnitProperty_ParameterInfo:
    if (element >= mParams.size())
      return kAudioUnitErr_InvalidElement;
    n = sizeof(AudioUnitParameterInfo);
    break;
  case kAudioUnitProperty_ReserveFormat:
    n = sizeof(AudioStreamBasicDescription);
    w = true;
    break;
  default: return kAudioUnitErr_InvalidProperty;
  }
  if (size)
    *size = n;
  if (writable)
    *writable = w;
  return noErr;
}

OSStatus AudioUnitRecord::getUnitProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                          AudioUnitElement element, void* data, uint32_t* ioSize)
{
  uint32_t need = 0;
  if (OSStatus err = getUnitPropertyInfo(id, scope, element, &need, nullptr))
    return err;
  // A larger buffer is accepted and *ioSize shrinks to the bytes written; a smaller one fails with
  // *ioSize unchanged.
  if (!data || !ioSize || *ioSize < need)
    return kAudioUnitErr_InvalidPropertyValue;
  *ioSize = need;
  switch (id) {
  case kAudioUnitProperty_StreamFormat:
    std::memcpy(data, scope == kAudioUnitScope_Input ? &mInFormat : &mOutFormat, need);
    return noErr;
  case kAudioUnitProperty_MaximumFramesPerSlice: std::memcpy(data, &mMaxFrames, 4); return noErr;
  case kAudioUnitProperty_InPlaceProcessing: {
    const uint32_t one = 1; // always in place
    std::memcpy(data, &one, 4);
    return noErr;
  }
  case kAudioUnitProperty_SetRenderCallback: std::memcpy(data, &mInput, need); return noErr;
  case kAudioUnitProperty_ParameterList:
    for (uint32_t i = 0; i < mParams.size(); ++i)
      std::memcpy(static_cast<uint8_t*>(data) + 4 * i, &i, 4);
    return noErr;
  case kAudioUnitProperty_ParameterInfo: std::memcpy(data, &mParams[element], need); return noErr;
  default: return kAudioUnitErr_PropertyNotWritable;
  }
}

OSStatus AudioUnitRecord::setUnitProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                          AudioUnitElement element, const void* data, uint32_t size)
{
  uint32_t need = 0;
  bool writable = false;
  if (OSStatus err = getUnitPropertyInfo(id, scope, element, &need, &writable))
    return err;
  if (!writable)
    return kAudioUnitErr_PropertyNotWritable;
  if (!data || size != need)
    return kAudioUnitErr_InvalidPropertyValue;
  switch (id) {
  case kAudioUnitProperty_StreamFormat: {
    AudioStreamBasicDescription f;
    // Checked as a local copy, so a refused description leaves the stored format alone.
    std::memcpy(&f, data, sizeof f);
    if (!audioUnitFormatUsable(f))
      return kAudioUnitErr_FormatNotSupported;
    if (mInitialized)
      return kAudioUnitErr_CannotDoInCurrentContext;
    (scope == kAudioUnitScope_Input ? mInFormat : mOutFormat) = f;
    return noErr;
  }
  case kAudioUnitProperty_MaximumFramesPerSlice: {
    uint32_t v;
    std::memcpy(&v, data, 4);
    if (v == 0)
      return kAudioUnitErr_InvalidPropertyValue;
    if (mInitialized)
      return kAudioUnitErr_CannotDoInCurrentContext;
    mMaxFrames = v;
    return noErr;
  }
  case kAudioUnitProperty_InPlaceProcessing: {
    uint32_t v;
    std::memcpy(&v, data, 4);
    // Every unit here works in place; turning it off is not offered.
    return v ? noErr : kAudioUnitErr_InvalidPropertyValue;
  }
  case kAudioUnitProperty_SetRenderCallback:
    // Allowed while initialised; a struct with a null inputProc disconnects the input, and
    // render() then returns kAudioUnitErr_NoConnection.
    std::memcpy(&mInput, data, sizeof mInput);
    return noErr;
  case kAudioUnitProperty_ReserveFormat: {
    AudioStreamBasicDescription f;
    std::memcpy(&f, data, sizeof f);
    if (!audioUnitFormatUsable(f))
      return kAudioUnitErr_FormatNotSupported;
    // The same format again keeps the resources, their contents and the initialised state.
    if (mReserved && sameStreamFormat(mReservedFormat, f))
      return noErr;
    // Made before the old resources are dropped, so a refusal leaves the unit as it was,
    // initialised or not.
    auto r = reserve(f);
    if (!r)
      return kAudioUnitErr_FormatNotSupported;
    // The old resources go away, so the unit must be initialised again. The stream formats are not
    // touched here: after reserving 48000 Hz on a unit set to 44100 Hz, initialize() fails until
    // both scopes are set to the 48000 Hz format.
    mInitialized = false;
    mReserved = std::move(r);
    mReservedFormat = f;
    return noErr;
  }
  default: return kAudioUnitErr_InvalidProperty;
  }
}

// real-time
OSStatus AudioUnitRecord::render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                 uint32_t bus, uint32_t frames, AudioBufferList* io)
{
  if (!mInitialized)
    return kAudioUnitErr_Uninitialized;
  if (bus != 0)
    return kAudioUnitErr_InvalidElement;
  if (!io)
    return paramErr;
  if (frames > mMaxFrames)
    return kAudioUnitErr_TooManyFramesToProcess;
  if (!mInput.inputProc)
    return kAudioUnitErr_NoConnection;
  // Gives the callback somewhere to put flags when the caller passed none; what it writes there is
  // dropped.
  AudioUnitRenderActionFlags pullFlags = 0;
  if (OSStatus err =
          mInput.inputProc(mInput.inputProcRefCon, flags ? flags : &pullFlags, ts, 0, frames, io))
    return err;
  // Checked after the pull, since the callback may have repointed or resized the buffers.
  if (io->mNumberBuffers != 1)
    return kAudioUnitErr_FormatNotSupported;
  const AudioBuffer& b = io->mBuffers[0];
  // 512 stereo frames need 512 * 8 = 4096 bytes. The product is taken in 64 bits because
  // mMaxFrames has no upper limit and 32 bits could wrap, letting a short buffer pass.
  if (b.mNumberChannels != mFormat.mChannelsPerFrame || !b.mData ||
      b.mDataByteSize < uint64_t(frames) * mFormat.mBytesPerFrame)
    return kAudioUnitErr_FormatNotSupported;
  process(*mReserved, static_cast<float*>(b.mData), frames);
  return noErr;
}

OSStatus AudioUnitRecord::getParameter(AudioUnitParameterID id, float* value) const
{
  if (id >= mParams.size())
    return kAudioUnitErr_InvalidParameter;
  if (!value)
    return paramErr;
  *value = mValues[id].load(std::memory_order_relaxed);
  return noErr;
}

OSStatus AudioUnitRecord::setParameter(AudioUnitParameterID id, float value)
{
  if (id >= mParams.size())
    return kAudioUnitErr_InvalidParameter;
  // std::clamp would let NaN through, as each comparison with it is false, and process() could
  // then read it.
  if (!std::isfinite(value))
    return kAudioUnitErr_InvalidPropertyValue;
  const auto& p = mParams[id];
  // Out-of-range values are stored at the nearest limit and still return noErr: 1.5 in a range of
  // 0 to 1 becomes 1. Relaxed order is enough for one value alone, but two parameters set in a row
  // may reach a render separately.
  mValues[id].store(std::clamp(value, p.minValue, p.maxValue), std::memory_order_relaxed);
  return noErr;
}

OSStatus AudioUnitInitialize(AudioUnit unit)
{
  KV_FAULT("AudioUnitInitialize", unit ? unit->componentSubType() : 0);
  return unit ? unit->initialize() : badComponentInstance;
}

OSStatus AudioUnitUninitialize(AudioUnit unit)
{
  KV_FAULT("AudioUnitUninitialize", unit ? unit->componentSubType() : 0);
  return unit ? unit->uninitialize() : badComponentInstance;
}

OSStatus AudioUnitGetPropertyInfo(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                  AudioUnitElement element, uint32_t* outDataSize,
                                  bool* outWritable)
{
  KV_FAULT("AudioUnitGetPropertyInfo", unit ? unit->componentSubType() : 0, id);
  return unit ? unit->getUnitPropertyInfo(id, scope, element, outDataSize, outWritable)
              : badComponentInstance;
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, void* outData, uint32_t* ioDataSize)
{
  KV_FAULT("AudioUnitGetProperty", unit ? unit->componentSubType() : 0, id);
  return unit ? unit->getUnitProperty(id, scope, element, outData, ioDataSize)
              : badComponentInstance;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const void* inData, uint32_t inDataSize)
{
  KV_FAULT("AudioUnitSetProperty", unit ? unit->componentSubType() : 0, id);
  return unit ? unit->setUnitProperty(id, scope, element, inData, inDataSize)
              : badComponentInstance;
}

// real-time
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, uint32_t inOutputBusNumber,
                         uint32_t inNumberFrames, AudioBufferList* ioData)
{
  KV_FAULT("AudioUnitRender", unit ? unit->componentSubType() : 0);
  return unit ? unit->render(ioActionFlags, inTimeStamp, inOutputBusNumber, inNumberFrames, ioData)
              : badComponentInstance;
}

OSStatus AudioUnitGetParameter(AudioUnit unit, AudioUnitParameterID id, AudioUnitScope scope,
                               AudioUnitElement, float* outValue)
{
  if (!unit)
    return badComponentInstance;
  if (scope != kAudioUnitScope_Global)
    return kAudioUnitErr_InvalidScope;
  return unit->getParameter(id, outValue);
}

// The buffer offset is ignored: the value counts as soon as it is stored, not from a given frame.
// The element is ignored too.
OSStatus AudioUnitSetParameter(AudioUnit unit, AudioUnitParameterID id, AudioUnitScope scope,
                               AudioUnitElement, float value, uint32_t)
{
  if (!unit)
    return badComponentInstance;
  if (scope != kAudioUnitScope_Global)
    return kAudioUnitErr_InvalidScope;
  return unit->setParameter(id, value);
}

OSStatus AudioUnitReserveFormat(AudioUnit unit, const AudioStreamBasicDescription& format)
{
  // Goes through the property call, so it gets the same null, size and format checks as a direct
  // set.
  return AudioUnitSetProperty(unit, kAudioUnitProperty_ReserveFormat, kAudioUnitScope_Global, 0,
                              &format, sizeof format);
}
