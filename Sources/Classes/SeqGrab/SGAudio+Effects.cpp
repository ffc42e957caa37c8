// The audio track's effects chain: insertion and removal on the main thread, and the
// channel audio callback on the audio thread, where the chain is configured when flagged
// and rendered in place.
//
// Real-time rule for this file: functions marked "real-time" run on the channel's audio
// thread; they allocate nothing, take no lock, and never wait. What a unit needs for the
// callback's format is set aside on the main thread (prepareFXFormat) before any audio
// runs; units dropped on the audio thread are closed on the main thread later.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Base/ByteStream.h"
#include "Base/ErrorLog.h"
#include "SGAudio.h"

namespace {
constexpr OSType AUDO = fourcc("audo");
constexpr uint32_t kFXMagic = fourcc("kvfx");
constexpr uint16_t kFXVersion = 1;
constexpr uint32_t kFXMaxParameters = 1024;
constexpr size_t kFXMaxName = 255;
} // namespace

// ---- main thread ----

AudioUnit SGAudio::insertAUFXUnit(const ComponentDescription* description)
{
  if (!description || mFXUnitsCount >= kMaxFXUnits ||
      description->componentType != kAudioUnitType_Effect)
    return nullptr;
  closeDroppedFXUnits();
  Component c = FindNextComponent(nullptr, description);
  if (!c)
    return nullptr;
  AudioUnit unit = nullptr;
  if (OpenComponent(c, &unit) != 0 || !unit)
    return nullptr;
  installMixCallback(true);
  mFXUnits[mFXUnitsCount++] = unit;
  // Resources for the callback's present format, so that configuring in the callback
  // makes nothing. A unit that cannot take the format is dropped there.
  if (mFXFormat.mSampleRate == 0)
    prepareFXFormat();
  else
    AudioUnitReserveFormat(unit, mFXFormat);
  mDoInitFXUnits.store(true);
  return unit;
}

bool SGAudio::removeAUFXUnit(AudioUnit unit)
{
  for (uint32_t i = 0; i < mFXUnitsCount; ++i)
    if (mFXUnits[i] == unit)
      return removeFXUnitAt(i, false);
  return false;
}

// On the main thread the unit is closed at once and the last removal takes the callback
// away. On the audio thread (the configuration pass) closing and setting "_mxc" would free
// memory and take the channel's lock, so the unit waits in the dropped list and the
// callback stays, passing the audio unchanged while the chain is empty.
bool SGAudio::removeFXUnitAt(uint32_t index, bool fromAudioThread)
{
  AudioUnit unit = mFXUnits[index];
  for (uint32_t j = index; j + 1 < mFXUnitsCount; ++j)
    mFXUnits[j] = mFXUnits[j + 1];
  mFXUnits[--mFXUnitsCount] = nullptr;
  if (fromAudioThread) {
    if (mDroppedFXCount < kMaxFXUnits)
      mDroppedFX[mDroppedFXCount++] = unit;
    return true;
  }
  CloseComponent(unit);
  closeDroppedFXUnits();
  if (mFXUnitsCount == 0)
    installMixCallback(false);
  return true;
}

void SGAudio::closeDroppedFXUnits()
{
  for (uint32_t i = 0; i < mDroppedFXCount; ++i) {
    CloseComponent(mDroppedFX[i]);
    mDroppedFX[i] = nullptr;
  }
  mDroppedFXCount = 0;
  if (mFXUnitsCount == 0)
    installMixCallback(false);
}

void SGAudio::installMixCallback(bool on)
{
  if (!mChan)
    return;
  SGAudioCallbackStruct cb;
  if (on) {
    cb.inputProc = &SGAudio::channelAudioCallback;
    cb.inputProcRefCon = this;
  }
  setProperty(AUDO, fourcc("_mxc"), sizeof cb, &cb);
}

void SGAudio::prepareFXFormat()
{
  AudioStreamBasicDescription f;
  if (!mChan || getProperty(AUDO, fourcc("_mcf"), sizeof f, &f, nullptr) != 0)
    return;
  mFXFormat = f;
  for (uint32_t i = 0; i < mFXUnitsCount; ++i)
    AudioUnitReserveFormat(mFXUnits[i], f);
}

void SGAudio::closeFXUnits()
{
  if (mFXUnitsCount || mDroppedFXCount)
    installMixCallback(false);
  while (mFXUnitsCount) {
    CloseComponent(mFXUnits[mFXUnitsCount - 1]);
    mFXUnits[--mFXUnitsCount] = nullptr;
  }
  closeDroppedFXUnits();
}

// ---- the stored form ----
// "kvfx", version u16, unit count u8, then per unit: subtype u32, manufacturer u32, name
// (string, for the log line when it is gone), parameter count u32, values f32.

std::vector<uint8_t> SGAudio::fxSettings() const
{
  ByteWriter w;
  w.u32(kFXMagic);
  w.u16(kFXVersion);
  w.u8(uint8_t(mFXUnitsCount));
  for (uint32_t i = 0; i < mFXUnitsCount; ++i) {
    AudioUnit u = mFXUnits[i];
    Component c = nullptr;
    ComponentDescription want{kAudioUnitType_Effect, u->componentSubType(), 0, 0, 0};
    ComponentDescription have;
    while ((c = FindNextComponent(c, &want)))
      if (GetComponentInfo(c, &have, nullptr, nullptr, nullptr) == 0)
        break;
    w.u32(u->componentSubType());
    w.u32(c ? have.componentManufacturer : 0);
    w.string(u->name().substr(0, kFXMaxName));
    const auto& params = u->parameters();
    w.u32(uint32_t(params.size()));
    for (uint32_t p = 0; p < params.size(); ++p) {
      float v = 0;
      AudioUnitGetParameter(u, p, kAudioUnitScope_Global, 0, &v);
      w.f32(v);
    }
  }
  return w.take();
}

OSStatus SGAudio::setFXSettings(std::span<const uint8_t> bytes)
{
  struct Stored {
    OSType subType, manufacturer;
    std::string name;
    std::vector<float> values;
  };
  ByteReader r(bytes);
  if (r.u32() != kFXMagic || !r.ok())
    return badSettingsData;
  const uint16_t version = r.u16();
  if (!r.ok())
    return badSettingsData;
  if (version > kFXVersion)
    return settingsVersionTooNew;
  const uint8_t count = r.u8();
  if (!r.ok() || count > kMaxFXUnits)
    return badSettingsData;
  std::vector<Stored> units(count);
  for (auto& s : units) {
    s.subType = r.u32();
    s.manufacturer = r.u32();
    s.name = r.string(kFXMaxName);
    const uint32_t n = r.u32();
    if (!r.ok() || n > kFXMaxParameters || size_t(n) * 4 > r.remaining())
      return badSettingsData;
    s.values.resize(n);
    for (auto& v : s.values)
      v = r.f32();
  }
  if (!r.atEnd())
    return badSettingsData;

  closeFXUnits();
  for (auto& s : units) {
    ComponentDescription d{kAudioUnitType_Effect, s.subType, s.manufacturer, 0, 0};
    if (!FindNextComponent(nullptr, &d))
      d.componentManufacturer = 0;  // the same effect from elsewhere will do
    AudioUnit u = FindNextComponent(nullptr, &d) ? insertAUFXUnit(&d) : nullptr;
    if (!u) {
      const std::string code = fourccString(s.subType);
      sysLog("The effect \"%s\" (%.4s) of a stored setup is not installed; it is left out",
             s.name.c_str(), code.c_str());
      continue;
    }
    for (uint32_t p = 0; p < s.values.size() && p < u->parameters().size(); ++p)
      if (std::isfinite(s.values[p]))
        AudioUnitSetParameter(u, p, kAudioUnitScope_Global, 0, s.values[p], 0);
  }
  return noErr;
}

// ---- audio thread ----

OSStatus SGAudio::channelAudioCallback(SGChannelImpl*, void* refCon, uint32_t* flags,
                                       const AudioTimeStamp* timeStamp, uint32_t* numPackets,
                                       AudioBufferList* buffer, const void* packetDescs)
{
  return static_cast<SGAudio*>(refCon)->sgAudioCallbackRender(flags, timeStamp, numPackets,
                                                              buffer, packetDescs);
}

OSStatus SGAudio::unitInputCallback(void* refCon, AudioUnitRenderActionFlags* flags,
                                    const AudioTimeStamp* timeStamp, uint32_t bus,
                                    uint32_t numFrames, AudioBufferList* buffer)
{
  return static_cast<SGAudio*>(refCon)->fxUnitRender(flags, timeStamp, bus, numFrames, buffer);
}

// real-time
OSStatus SGAudio::sgAudioCallbackRender(uint32_t*, const AudioTimeStamp* timeStamp,
                                        uint32_t* numPackets, AudioBufferList* buffer,
                                        const void*)
{
  const uint32_t packets = numPackets ? *numPackets : 0;
  // Taken before the pass, so that a change flagged during it is configured next time.
  if (mDoInitFXUnits.exchange(false)) {
    const AudioStreamBasicDescription& f = mFXFormat;
    for (uint32_t i = 0; i < mFXUnitsCount;) {
      AudioUnit u = mFXUnits[i];
      const uint32_t maxFrames = packets + 512;
      const AURenderCallbackStruct input{&SGAudio::unitInputCallback, this};
      OSStatus err = AudioUnitUninitialize(u);
      if (!err)
        err = AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &f, sizeof f);
      if (!err)
        err = AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output,
                                   0, &f, sizeof f);
      if (!err)
        err = AudioUnitSetProperty(u, kAudioUnitProperty_MaximumFramesPerSlice,
                                   kAudioUnitScope_Global, 0, &maxFrames, 4);
      uint32_t size = 0;
      bool writable = false;
      if (!err && AudioUnitGetPropertyInfo(u, kAudioUnitProperty_InPlaceProcessing,
                                           kAudioUnitScope_Global, 0, &size, &writable) == 0) {
        uint32_t inPlace = 0, got = sizeof inPlace;
        err = AudioUnitGetProperty(u, kAudioUnitProperty_InPlaceProcessing,
                                   kAudioUnitScope_Global, 0, &inPlace, &got);
        if (!err && writable) {
          inPlace = 1;
          err = AudioUnitSetProperty(u, kAudioUnitProperty_InPlaceProcessing,
                                     kAudioUnitScope_Global, 0, &inPlace, sizeof inPlace);
        }
      }
      if (!err)
        err = AudioUnitSetProperty(u, kAudioUnitProperty_SetRenderCallback,
                                   kAudioUnitScope_Global, 0, &input, sizeof input);
      if (!err)
        err = AudioUnitInitialize(u);
      if (err) {
        // Dropped, and the pass starts over: the units before it keep their configuration
        // and the one that moved into its place is configured too.
        removeFXUnitAt(i, true);
        i = 0;
        continue;
      }
      ++i;
    }
  }

  if (mFXUnitsCount == 0)
    return noErr;
  // The captured buffers live in the caller's frame: the first unit reads them only
  // during this pass.
  struct PullScope {
    AudioBufferList*& at;
    PullScope(AudioBufferList*& a, AudioBufferList* b) : at(a) { at = b; }
    ~PullScope() { at = nullptr; }
  } pull(mPullBuffer, buffer);
  mPullUnitIndex = int32_t(mFXUnitsCount) - 1;
  AudioUnitRenderActionFlags flags = 0;
  const OSStatus err = AudioUnitRender(mFXUnits[mPullUnitIndex], &flags, timeStamp, 0, packets,
                                       buffer);
  if (err) {
    if (!mRenderFailing)
      KV_LOG_ERR("-[SGAudio sgAudioCallbackRender:timestamp:numPackets:buffer:packetDescs:]", err);
    mRenderFailing = true;
    return err;
  }
  mRenderFailing = false;
  return noErr;
}

// real-time
OSStatus SGAudio::fxUnitRender(AudioUnitRenderActionFlags*, const AudioTimeStamp* timeStamp,
                               uint32_t, uint32_t numFrames, AudioBufferList* buffer)
{
  if (mPullUnitIndex > 0) {
    --mPullUnitIndex;
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus err =
        AudioUnitRender(mFXUnits[mPullUnitIndex], &flags, timeStamp, 0, numFrames, buffer);
    if (err) {
      if (!mRenderFailing)
        KV_LOG_ERR("-[SGAudio fxUnitRender:timestamp:bus:numFrames:buffer:]", err);
      mRenderFailing = true;
      return err;
    }
    return noErr;
  }
  // The first unit asks for its input: it gets the captured buffers themselves (outside a
  // pass there are none).
  if (mPullBuffer && buffer && mPullBuffer->mNumberBuffers == buffer->mNumberBuffers &&
      buffer->mNumberBuffers != 0) {
    for (uint32_t i = 0; i < buffer->mNumberBuffers; ++i) {
      buffer->mBuffers[i].mData = mPullBuffer->mBuffers[i].mData;
      buffer->mBuffers[i].mDataByteSize = mPullBuffer->mBuffers[i].mDataByteSize;
    }
  }
  return noErr;
}
