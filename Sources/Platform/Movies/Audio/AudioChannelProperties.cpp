// The audio channel's property table and property access (get, set, information).
//
// Threads: any non-real-time thread. Each call takes mLock briefly; device calls (formats,
// ports, hardware gains) are made with it let go, and listeners are called after.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <thread>

#include "AudioChannel.h"
#include "AudioChannelState.h"
#include "Base/ByteStream.h"
#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "Base/Handles.h"
#include "Media/SoundDescription.h"

using kvdev::AudioDeviceRegistry;
using kvdev::AudioSide;

namespace {
constexpr uint32_t kGet = kComponentPropertyFlagCanGetNow;
constexpr uint32_t kSet = kComponentPropertyFlagCanSetNow;
// Object values travel as one pointer, and getProperty treats a row of exactly this size as an
// object. A plain value must therefore not be given a row of this size, or its bytes would be
// dropped and a null pointer handed over.
constexpr uint32_t kRef = kAudioObjectRefSize;
constexpr uint32_t kVar = 0;
constexpr uint32_t kNotify = kComponentPropertyFlagWillNotifyListeners;
} // namespace

// One row per property. `size` 0 means the size varies (the information query gives the
// present one). `lockedWhileRunning`: a set while the channel runs answers -2200
// (cantChangeWhilePreviewing); these are the changes that need the devices reopened or the
// path rebuilt:
//   "audr"/"uid ", "frmt", "cmap", "clay"; "audp"/"uid ", "frmt";
//   "audo"/"frmt", "clay", "kuki", "setu".
// Everything else (gains, inputs, outputs, meters, play-through, the callback) applies at
// once, also while the channel runs.
// Listeners are called for exactly the rows with kNotify.
// Each settable row names its handler: the set of that property, after setProperty has
// checked the size, the flags and whether a run refuses it.
struct AudioChannel::PropertyEntry {
  OSType cls;
  OSType id;
  OSType type;
  // A fixed size must be matched exactly by a set, while a get accepts a larger buffer. For
  // "lmet", with size 1, a 4-byte set answers kAudioBadPropertySizeErr, but a 4-byte get succeeds
  // and reports 1 byte used.
  uint32_t size;
  uint32_t flags; // kGet / kSet / kNotify as the property offers them
  // setProperty enforces this itself for plain values and leaves object values to their handlers.
  // currentFlags uses it for both, so a query during a run shows the property without its set bit.
  bool lockedWhileRunning;
  Setter set; // null when the property cannot be set
};

// A set's value as the caller handed it over; the size is checked before a handler runs.
struct AudioChannel::SetArgs {
  // Lets one handler serve several rows, such as "mgan" of the record and the preview device.
  OSType cls;
  OSType id;
  ByteCount size;
  // Can be null only together with size 0, which only the rows of varying size let through to a
  // handler.
  const void* address;
  template <class T>
  T read() const
  {
    // Copied bytewise because the caller's buffer need not be aligned for T. setProperty has
    // compared the size with the row and not with T, so the row's size and sizeof(T) must agree.
    T v;
    std::memcpy(&v, address, sizeof(T));
    return v;
  }
};

// The rows name the channel's private handlers: the table is the channel's friend.
struct AudioChannelPropertyTable {
  using C = AudioChannel;
  // Both names must hold four characters, because table() reads exactly four of each. A shorter
  // one is padded with a space, as in "uid ".
  struct Row {
    const char* cls;
    const char* id;
    OSType type;
    uint32_t size;
    uint32_t flags;
    bool locked;
    C::Setter set;
  };
  static const Row kRows[];
};

// clang-format off
const AudioChannelPropertyTable::Row AudioChannelPropertyTable::kRows[] = {
  // the channel
  {"audo", "#dva", kAudioValueTypeDictionaryArray,       kRef, kGet | kNotify,        false, nullptr},
  {"audo", "frmt", kAudioValueTypeStreamDescription,     40,   kGet | kSet | kNotify, true,  &C::setOutputFormat},
  {"audo", "clay", kAudioValueTypeChannelLayout,         kVar, kGet | kSet,           true,  &C::setLayout},
  {"audo", "kuki", kAudioValueTypeBytes,                 kVar, kGet | kSet,           true,  &C::setCookie},
  {"audo", "snds", kAudioValueTypeHandle,                kRef, kGet,                  false, nullptr},
  {"audo", "setu", kAudioValueTypeHandle,                kRef, kGet | kSet,           true,  &C::setSettingsHandle},
  {"audo", "lmet", kAudioValueTypeUInt8,                 1,    kGet | kSet,           false, &C::setMeter},
  {"audo", "mgan", kAudioValueTypeFloat32,               4,    kGet | kSet,           false, &C::setOutputGain},
  {"audo", "cgan", kAudioValueTypeFloat32Array,          kVar, kGet | kSet,           false, &C::setOutputChannelGains},
  {"audo", "_mxc", kAudioValueTypeCallback, sizeof(SGAudioCallbackStruct), kGet | kSet, false, &C::setCallback},
  {"audo", "_mcf", kAudioValueTypeStreamDescription,     40,   kGet,                  false, nullptr},
  // the record device
  {"audr", "uid ", kAudioValueTypeString,                kRef, kGet | kSet,           true,  &C::setDeviceUid},
  {"audr", "deva", kAudioValueTypeDictionary,            kRef, kGet,                  false, nullptr},
  {"audr", "aliv", kAudioValueTypeUInt32,                4,    kGet | kNotify,        false, nullptr},
  {"audr", "hogg", kAudioValueTypeSInt32,                4,    kGet | kNotify,        false, nullptr},
  {"audr", "used", kAudioValueTypeUInt32,                4,    kGet | kNotify,        false, nullptr},
  {"audr", "frmt", kAudioValueTypeStreamDescription,     40,   kGet | kSet | kNotify, true,  &C::setDeviceFormat},
  {"audr", "#frm", kAudioValueTypeStreamDescriptionList, kVar, kGet | kNotify,        false, nullptr},
  {"audr", "inpt", kAudioValueTypeUInt32,                4,    kGet | kSet | kNotify, false, &C::setPort},
  {"audr", "#inp", kAudioValueTypeDictionaryArray,       kRef, kGet | kNotify,        false, nullptr},
  {"audr", "cmap", kAudioValueTypeSInt32Array,           kVar, kGet | kSet,           true,  &C::setChannelMap},
  {"audr", "clay", kAudioValueTypeChannelLayout,         kVar, kGet | kSet,           true,  &C::setLayout},
  {"audr", "mgan", kAudioValueTypeFloat32,               4,    kGet | kSet | kNotify, false, &C::setDeviceGain},
  {"audr", "cgan", kAudioValueTypeFloat32Array,          kVar, kGet | kSet,           false, &C::setDeviceChannelGains},
  {"audr", "lmet", kAudioValueTypeUInt8,                 1,    kGet | kSet,           false, &C::setMeter},
  {"audr", "aplv", kAudioValueTypeFloat32Array,          kVar, kGet,                  false, nullptr},
  {"audr", "phlv", kAudioValueTypeFloat32Array,          kVar, kGet,                  false, nullptr},
  {"audr", "hard", kAudioValueTypeUInt8,                 1,    kGet | kSet,           false, &C::setPlaythrough},
  // the preview device
  {"audp", "uid ", kAudioValueTypeString,                kRef, kGet | kSet,           true,  &C::setDeviceUid},
  {"audp", "deva", kAudioValueTypeDictionary,            kRef, kGet,                  false, nullptr},
  {"audp", "aliv", kAudioValueTypeUInt32,                4,    kGet | kNotify,        false, nullptr},
  {"audp", "hogg", kAudioValueTypeSInt32,                4,    kGet | kNotify,        false, nullptr},
  {"audp", "used", kAudioValueTypeUInt32,                4,    kGet | kNotify,        false, nullptr},
  {"audp", "frmt", kAudioValueTypeStreamDescription,     40,   kGet | kSet | kNotify, true,  &C::setDeviceFormat},
  {"audp", "#frm", kAudioValueTypeStreamDescriptionList, kVar, kGet | kNotify,        false, nullptr},
  {"audp", "otpt", kAudioValueTypeUInt32,                4,    kGet | kSet | kNotify, false, &C::setPort},
  {"audp", "#otp", kAudioValueTypeDictionaryArray,       kRef, kGet | kNotify,        false, nullptr},
  {"audp", "mgan", kAudioValueTypeFloat32,               4,    kGet | kSet | kNotify, false, &C::setDeviceGain},
  // about the properties
  {"pnfo", "list", kAudioValueTypeBytes,                 kRef, kGet,                  false, nullptr},
};
// clang-format on

namespace {
const auto& kRows = AudioChannelPropertyTable::kRows;

// Turns the readable rows into entries with numeric codes, once, on the first call; the language
// makes that initialization safe between threads. The vector is not changed afterwards, so
// pointers into it stay valid and callers can use them without a lock. Its order and length are
// those of kRows, which is why kRowCount can bound loops over it.
const AudioChannel::PropertyEntry* table()
{
  static const std::vector<AudioChannel::PropertyEntry> entries = [] {
    std::vector<AudioChannel::PropertyEntry> v;
    for (auto& r : kRows)
      v.push_back({fourcc(std::string_view(r.cls, 4)), fourcc(std::string_view(r.id, 4)), r.type,
                   r.size, r.flags, r.locked, r.set});
    return v;
  }();
  return entries.data();
}
constexpr size_t kRowCount = std::size(AudioChannelPropertyTable::kRows);


AudioDictionary deviceDictionary(const kvdev::AudioDeviceInfo& d)
{
  AudioDictionary m;
  m[kAudioDeviceKeyUID] = d.uid;
  m[kAudioDeviceKeyName] = d.name;
  m[kAudioDeviceKeyCanRecord] = d.canRecord;
  m[kAudioDeviceKeyCanPreview] = d.canPreview;
  m[kAudioDeviceKeyAlive] = d.alive;
  m[kAudioDeviceKeyHogPid] = int64_t(d.hogPid);
  m[kAudioDeviceKeyInUse] = d.inUse;
  m[kAudioDeviceKeyHardwarePlaythru] = d.hardwarePlaythrough;
  m[kAudioDeviceKeyBackend] = d.backend;
  return m;
}

// `inputs` chooses the key names alone; the caller must pass the port list that matches it.
AudioDictionaryArray portList(const std::vector<kvdev::AudioPort>& ports, bool inputs)
{
  AudioDictionaryArray a;
  for (auto& p : ports) {
    AudioDictionary e;
    e[inputs ? kAudioInputKeyID : kAudioOutputKeyID] = int64_t(p.id);
    e[inputs ? kAudioInputKeyDescription : kAudioOutputKeyDescription] = p.name;
    a.push_back(std::move(e));
  }
  return a;
}

// Replaces whatever `out` held with the raw bytes of `count` elements. With a count of 0 the
// result is empty and the copy is skipped, as an empty container's pointer may be null.
template <class T>
void putBytes(std::vector<uint8_t>& out, const T* p, size_t count)
{
  out.resize(count * sizeof(T));
  if (count)
    std::memcpy(out.data(), p, out.size());
}

} // namespace

// ---- listeners ----

void AudioChannel::notifyListeners(OSType cls, OSType id)
{
  std::lock_guard lock(mListenerLock);
  const auto copy = mListeners;
  // Matching registrations are called in the order they were added, and one that was added twice
  // is called twice.
  for (auto& l : copy)
    if (l.cls == cls && l.id == id)
      l.proc(this, cls, id, l.userData);
}

// An unknown property and a known one that sends no notifications get different answers:
// kAudioUnknownPropertyErr and paramErr. Refusing the second kind spares the caller from waiting
// for a call that would not come.
OSStatus AudioChannel::addPropertyListener(ComponentPropertyClass cls, ComponentPropertyID id,
                                           QTComponentPropertyListenerProc proc, void* userData)
{
  const PropertyEntry* e = findEntry(cls, id);
  if (!e)
    return kAudioUnknownPropertyErr;
  if (!proc || !(e->flags & kNotify))
    return paramErr;
  std::lock_guard lock(mListenerLock);
  mListeners.push_back({cls, id, proc, userData});
  return noErr;
}

// All four values must match, so the same proc with another userData is a separate registration.
// One call takes away one registration: a listener added twice needs two removals.
OSStatus AudioChannel::removePropertyListener(ComponentPropertyClass cls, ComponentPropertyID id,
                                              QTComponentPropertyListenerProc proc, void* userData)
{
  std::lock_guard lock(mListenerLock);
  auto it = std::find_if(mListeners.begin(), mListeners.end(), [&](const Listener& l) {
    return l.cls == cls && l.id == id && l.proc == proc && l.userData == userData;
  });
  if (it == mListeners.end())
    return paramErr;
  mListeners.erase(it);
  return noErr;
}

// ---- the table ----

const AudioChannel::PropertyEntry* AudioChannel::findEntry(OSType cls, OSType id)
{
  // Class and id are compared together because ids recur: "mgan" exists for the channel, the
  // record device and the preview device, each with its own handler or flags.
  const PropertyEntry* t = table();
  for (size_t i = 0; i < kRowCount; ++i)
    if (t[i].cls == cls && t[i].id == id)
      return &t[i];
  return nullptr;
}

// Caller holds mLock.
ByteCount AudioChannel::currentSize(OSType cls, OSType id)
{
  // Answers for the rows whose table size is 0; anything else falls through to 0. The result holds
  // only as long as the caller keeps mLock, since the map, the layouts and the device lists can
  // change after that.
  const State& s = *mState;
  if (cls == AUDR) {
    if (id == fourcc("cmap") || id == fourcc("aplv") || id == fourcc("phlv"))
      return ByteCount(4 * s.map.size());
    if (id == fourcc("clay"))
      return ByteCount(s.recLayout.size());
    // Counted in device channels, whereas the channel's own "cgan" below is counted in mapped
    // channels. With an 8-channel device and a map of 2 entries this gives 32 bytes and the other
    // 8.
    if (id == fourcc("cgan"))
      return ByteCount(4 * deviceChannels(s.recFormat));
    if (id == fourcc("#frm"))
      return ByteCount(40 * s.recInfo.recordFormats.size());
  } else if (cls == AUDP) {
    if (id == fourcc("#frm"))
      return ByteCount(40 * s.prevInfo.previewFormats.size());
  } else if (cls == AUDO) {
    if (id == fourcc("clay"))
      return ByteCount(s.outLayout.size());
    if (id == fourcc("kuki"))
      return ByteCount(s.cookie.size());
    if (id == fourcc("cgan"))
      return ByteCount(4 * s.map.size());
  }
  return 0;
}

// Caller holds mLock. The flags in force now: a property that cannot be read or set at the
// moment loses that bit.
uint32_t AudioChannel::currentFlags(const PropertyEntry& e)
{
  // Starts from what the table offers and only takes bits away. During a run "frmt", for example,
  // loses its set bit but can still be read.
  uint32_t f = e.flags;
  const State& s = *mState;
  if ((f & kSet) && e.lockedWhileRunning && s.running)
    f &= ~kSet;
  // With no ports to choose from there is no current port either, so reading goes as well;
  // getProperty then answers seqGrabInfoNotAvailable.
  if (e.cls == AUDR && e.id == fourcc("inpt") && s.recInfo.inputs.empty())
    f &= ~(kGet | kSet);
  if (e.cls == AUDP && e.id == fourcc("otpt") && s.prevInfo.outputs.empty())
    f &= ~(kGet | kSet);
  // Reading stays possible here, since the kept on/off state exists whether or not the device
  // supports it.
  if (e.cls == AUDR && e.id == fourcc("hard") && !s.recInfo.hardwarePlaythrough)
    f &= ~kSet;
  return f;
}

// Each of the three results may be null when the caller does not want it. Size and flags are read
// under one hold of mLock and so agree with each other, but they are a snapshot: a later
// getProperty can still answer kAudioBadPropertySizeErr if a varying value has grown.
OSStatus AudioChannel::getPropertyInfo(ComponentPropertyClass cls, ComponentPropertyID id,
                                       OSType* type, ByteCount* size, uint32_t* flags)
{
  const PropertyEntry* e = findEntry(cls, id);
  if (!e)
    return kAudioUnknownPropertyErr;
  std::lock_guard lock(mLock);
  if (type)
    *type = e->type;
  if (size)
    *size = e->size ? e->size : currentSize(cls, id);
  if (flags)
    *flags = currentFlags(*e);
  return noErr;
}

// Settings and levels take their own paths. Everything else is checked and read under one hold of
// mLock by getValue, then corrected from the device's gain controls if it has them, and copied to
// the caller last. An error on the way returns before anything is written to `address`.
OSStatus AudioChannel::getProperty(ComponentPropertyClass cls, ComponentPropertyID id,
                                   ByteCount size, void* address, ByteCount* sizeUsed)
{
  const PropertyEntry* e = findEntry(cls, id);
  if (!e)
    return kAudioUnknownPropertyErr;
  if (!address && size)
    return paramErr;
  // The settings are gathered by getSettings and wrapped in a new Handle, whose pointer is what
  // the caller receives. Nothing here keeps or disposes of it, so it is the caller's from then on.
  if (cls == AUDO && id == fourcc("setu")) {
    if (size < kRef)
      return kAudioBadPropertySizeErr;
    std::vector<uint8_t> settings;
    if (OSErr err = getSettings(settings))
      return err;
    Handle h = NewHandleFromBytes(settings);
    if (!h)
      return memFullErr;
    std::memcpy(address, &h, sizeof(h));
    if (sizeUsed)
      *sizeUsed = kRef;
    return noErr;
  }
  // getLevels takes mLock and checks the buffer itself, so this has to branch off before the lock
  // is taken below.
  if (cls == AUDR && (id == fourcc("aplv") || id == fourcc("phlv")))
    return getLevels(id, size, address, sizeUsed);
  // getValue fills one of these two: `bytes` for a plain value, `object` for a row of size kRef.
  std::vector<uint8_t> bytes;
  void* object = nullptr;
  OSStatus err;
  // Asked of the registry and the devices without mLock held (see refreshDevices).
  std::vector<kvdev::AudioDeviceInfo> devices;
  if (cls == AUDO && id == fourcc("#dva"))
    devices = AudioDeviceRegistry::instance().devices();
  // A shared copy, so the device stays alive for the gain calls below even if the channel lets go
  // of it once mLock is released.
  std::shared_ptr<kvdev::AudioDevice> hwDevice;
  {
    std::lock_guard lock(mLock);
    if (!(currentFlags(*e) & kGet))
      return seqGrabInfoNotAvailable;
    // Checked before getValue runs, so that no object is created for a caller whose buffer is too
    // small to take its pointer.
    const ByteCount need = e->size ? e->size : currentSize(cls, id);
    if (size < need)
      return kAudioBadPropertySizeErr;
    // For example, a cookie that is not set has size 0, and asking for it with size 0 and a null
    // address is a success.
    if (!address) // an empty value read with no buffer
      return need == 0 ? noErr : paramErr;
    err = getValue(cls, id, devices, bytes, object);
    // Applies to the device gains alone; the channel's own "mgan" and "cgan" are software gains
    // that the state holds in full. A device that is no longer alive is not asked, and the kept
    // value is returned instead.
    if (!err && (id == fourcc("mgan") || id == fourcc("cgan")) && cls != AUDO) {
      const bool rec = cls == AUDR;
      const auto& info = rec ? mState->recInfo : mState->prevInfo;
      if ((rec ? info.recordHardwareGain : info.previewHardwareGain) && info.alive)
        hwDevice = rec ? mState->recDevice : mState->prevDevice;
    }
  }
  if (err)
    return err;
  if (hwDevice) {
    // The device's own gain controls hold the value.
    const auto side = cls == AUDR ? AudioSide::Record : AudioSide::Preview;
    // Starts out as the kept gains, so an entry the device does not overwrite still carries the
    // value that was last set.
    std::vector<float> g(bytes.size() / 4);
    std::memcpy(g.data(), bytes.data(), bytes.size());
    // Control 0 is the master and the channels count from 1, so entry 0 of "cgan" is read from
    // control 1. setDeviceGain and setDeviceChannelGains number them the same way.
    if (id == fourcc("mgan"))
      hwDevice->hardwareGain(side, 0, &g[0]);
    else
      for (uint32_t i = 0; i < g.size(); ++i)
        hwDevice->hardwareGain(side, i + 1, &g[i]);
    std::memcpy(bytes.data(), g.data(), bytes.size());
  }
  // The pointer itself is the value, so the address of `object` is copied and not what it points
  // to.
  if (e->size == kRef) {
    std::memcpy(address, &object, sizeof(object));
    if (sizeUsed)
      *sizeUsed = kRef;
    return noErr;
  }
  if (bytes.size() > size) {
    // The value grew between the size check and the read; nothing is handed over.
    return kAudioBadPropertySizeErr;
  }
  if (!bytes.empty())
    std::memcpy(address, bytes.data(), bytes.size());
  if (sizeUsed)
    *sizeUsed = ByteCount(bytes.size());
  return noErr;
}

// Caller holds mLock. Plain values go to `out`; object values are made here and handed to
// the caller through `object`.
OSStatus AudioChannel::getValue(OSType cls, OSType id,
                                const std::vector<kvdev::AudioDeviceInfo>& devices,
                                std::vector<uint8_t>& out, void*& object)
{
  State& s = *mState;
  auto u32 = [&](uint32_t v) { putBytes(out, &v, 1); };
  auto f32 = [&](float v) { putBytes(out, &v, 1); };
  auto u8 = [&](uint8_t v) { putBytes(out, &v, 1); };
  auto asbd = [&](const AudioStreamBasicDescription& f) { putBytes(out, &f, 1); };

  if (cls == PNFO) { // "list"
    // Held by a unique_ptr while it is filled, so an exception on the way frees it; release() then
    // passes ownership out through `object`. The other object values below that are built with
    // make_unique follow the same pattern.
    auto list = std::make_unique<std::vector<uint8_t>>();
    const PropertyEntry* t = table();
    for (size_t i = 0; i < kRowCount; ++i) {
      // The flags are those in force now, but the size is the table's, so properties of varying
      // size are listed with 0 and need getPropertyInfo for the present one.
      ComponentPropertyInfo info{t[i].cls, t[i].id, t[i].type, t[i].size, currentFlags(t[i])};
      const auto* p = reinterpret_cast<const uint8_t*>(&info);
      list->insert(list->end(), p, p + sizeof(info));
    }
    object = list.release();
    return noErr;
  }
  if (cls == AUDO) {
    switch (id) {
    case fourcc("#dva"): {
      auto a = std::make_unique<AudioDictionaryArray>();
      for (auto& d : devices)
        a->push_back(deviceDictionary(d));
      object = a.release();
      return noErr;
    }
    case fourcc("frmt"): asbd(s.outFormat); return noErr;
    case fourcc("clay"): out = s.outLayout; return noErr;
    case fourcc("kuki"): out = s.cookie; return noErr;
    case fourcc("snds"): {
      Handle h = nullptr;
      // Built anew on each read from the present output format, layout and cookie, so it reflects
      // those three as they are under this hold of mLock.
      if (OSStatus err = QTSoundDescriptionCreate(&s.outFormat, s.outLayout.data(),
                                                  ByteCount(s.outLayout.size()), s.cookie.data(),
                                                  ByteCount(s.cookie.size()),
                                                  kQTSoundDescriptionKind_Movie_AnyVersion, &h))
        return err;
      object = h;
      return noErr;
    }
    case fourcc("lmet"): u8(s.chanMeter); return noErr;
    case fourcc("mgan"): f32(s.masterGain); return noErr;
    case fourcc("cgan"): putBytes(out, s.chanGain.data(), s.chanGain.size()); return noErr;
    case fourcc("_mxc"): {
      // The acquire pairs with the release store in setCallback: whoever sees the new index also
      // sees the struct that was written to that slot before it.
      const auto cb = mShared->callbackSlots[mShared->callbackSlot.load(std::memory_order_acquire)];
      putBytes(out, &cb, 1);
      return noErr;
    }
    case fourcc("_mcf"):
      // Derived and not stored: the device's sample rate with one channel per map entry. A 48000
      // Hz device with a map of 2 entries gives the 2-channel float format at 48000 Hz, whatever
      // the device's own channel count.
      asbd(canonicalFloatFormat(s.recFormat.mSampleRate, uint32_t(s.map.size())));
      return noErr;
    }
  }
  // The other two classes have returned by now or have no matching id below, so whatever is not
  // the record device is the preview device.
  const bool rec = cls == AUDR;
  const kvdev::AudioDeviceInfo& info = rec ? s.recInfo : s.prevInfo;
  switch (id) {
  case fourcc("uid "):
    object = std::make_unique<std::string>(rec ? s.recUid : s.prevUid).release();
    return noErr;
  case fourcc("deva"): {
    // Uid and name come from the channel's own record of its choice and replace those in the
    // device information, so this agrees with what "uid " answers.
    auto d = std::make_unique<AudioDictionary>(deviceDictionary(info));
    (*d)[kAudioDeviceKeyUID] = rec ? s.recUid : s.prevUid;
    (*d)[kAudioDeviceKeyName] = rec ? s.recName : s.prevName;
    object = d.release();
    return noErr;
  }
  case fourcc("aliv"): u32(info.alive ? 1 : 0); return noErr;
  // The type is signed, and the cast keeps the bits: a value of -1 is written as 0xFFFFFFFF and
  // reads back as -1.
  case fourcc("hogg"): u32(uint32_t(info.hogPid)); return noErr;
  case fourcc("used"): u32(info.inUse ? 1 : 0); return noErr;
  case fourcc("frmt"): asbd(rec ? s.recFormat : s.prevFormat); return noErr;
  case fourcc("#frm"): {
    const auto& l = rec ? info.recordFormats : info.previewFormats;
    putBytes(out, l.data(), l.size());
    return noErr;
  }
  case fourcc("inpt"): u32(s.input); return noErr;
  case fourcc("otpt"): u32(s.output); return noErr;
  case fourcc("#inp"):
  case fourcc("#otp"): {
    object = std::make_unique<AudioDictionaryArray>(portList(rec ? info.inputs : info.outputs, rec))
                 .release();
    return noErr;
  }
  case fourcc("cmap"): putBytes(out, s.map.data(), s.map.size()); return noErr;
  case fourcc("clay"): out = s.recLayout; return noErr;
  // This is the gain as it was last set. When a live device has its own control, getProperty
  // replaces it with the device's value after mLock is released.
  case fourcc("mgan"): f32(rec ? s.devMasterGain : s.prevGain); return noErr;
  case fourcc("cgan"): putBytes(out, s.devChanGain.data(), s.devChanGain.size()); return noErr;
  case fourcc("lmet"): u8(s.recMeter); return noErr;
  case fourcc("hard"): u8(s.playthrough ? 1 : 0); return noErr;
  }
  // Reached when a row of the table has no case above, so a new readable property needs a case
  // here as well as its row.
  return kAudioUnknownPropertyErr;
}

OSStatus AudioChannel::getLevels(OSType id, ByteCount size, void* address, ByteCount* sizeUsed)
{
  std::lock_guard lock(mLock);
  const State& s = *mState;
  // One float per map entry, in map order: a map of 2 entries needs 8 bytes.
  const ByteCount need = ByteCount(4 * s.map.size());
  if (size < need)
    return kAudioBadPropertySizeErr;
  if (!address)
    return need == 0 ? noErr : paramErr;
  // Levels mean something only while metering is on and the channel runs. Otherwise each entry is
  // reported as -FLT_MAX, the lowest float, so old readings are not passed off as present ones.
  const bool live = mShared->meterOn.load() && s.running;
  const auto& src = id == fourcc("aplv") ? mShared->averagePower : mShared->peakHold;
  auto* out = static_cast<uint8_t*>(address);
  for (size_t k = 0; k < s.map.size(); ++k) {
    // The bound on k matters because setDeviceFormat can fill the map from the device's channel
    // count, while the level arrays are used only up to kAudioChannelMaxChannels. Entries past
    // that report -FLT_MAX.
    const float v =
        live && k < kAudioChannelMaxChannels ? src[k].load(std::memory_order_relaxed) : -FLT_MAX;
    std::memcpy(out + 4 * k, &v, 4); // the caller's buffer need not be aligned
  }
  if (sizeUsed)
    *sizeUsed = need;
  return noErr;
}

// Checks what all properties have in common, runs the row's handler, then calls listeners. The
// handlers rely on these checks: they read fixed-size values without looking at the size again.
OSStatus AudioChannel::setProperty(ComponentPropertyClass cls, ComponentPropertyID id,
                                   ByteCount size, const void* address)
{
  const PropertyEntry* e = findEntry(cls, id);
  if (!e)
    return kAudioUnknownPropertyErr;
  // Tests the table's flags and not currentFlags, so a property that is merely locked by a run
  // gets past here and answers cantChangeWhilePreviewing below, which tells the caller that the
  // set can work later.
  if (!(e->flags & kSet))
    return kAudioPropertyNotWritableErr;
  if (size && !address)
    return paramErr;
  if (e->size && size != e->size)
    return kAudioBadPropertySizeErr;
  if (e->size && !address)
    return paramErr;
  if (!e->set)
    return kAudioPropertyNotWritableErr;

  // An object (a device's uid, the settings) is refused during a run by its own set.
  if (e->size != kRef) {
    // Held for this test alone. The handlers take mLock themselves and call the devices without
    // it, so it must be released before one is run.
    std::lock_guard lock(mLock);
    if (e->lockedWhileRunning && mState->running)
      return cantChangeWhilePreviewing;
  }
  // Handlers note here what they changed and do not call listeners themselves, because they do so
  // while holding mLock. The loop below runs after the handler has returned and let the lock go.
  // It does not look at `err`, so a handler must add an entry only when it goes through with the
  // change.
  Changed changed;
  const OSStatus err = (this->*e->set)(SetArgs{cls, id, size, address}, changed);
  for (auto& [c, i] : changed)
    notifyListeners(c, i);
  return err;
}

// ---- the set handlers, one per row of the table ----

namespace {
// An object value's pointer, as the caller handed it over.
const void* objectAt(const void* address)
{
  const void* object = nullptr;
  std::memcpy(&object, address, sizeof(object));
  return object;
}

// "cgan": a gain per channel; a negative entry leaves that channel's gain as it is.
OSStatus readGainEntries(const void* address, ByteCount size, std::vector<float>* g)
{
  // The whole array is checked before the caller applies any of it, so one bad entry refuses the
  // set with no gain changed. A size of 6, for instance, is no whole number of floats and is
  // refused at once.
  if (size % 4)
    return kAudioBadPropertySizeErr;
  g->resize(size / 4);
  if (size)
    std::memcpy(g->data(), address, size);
  for (float v : *g)
    if (!validGainEntry(v))
      return paramErr;
  return noErr;
}
} // namespace

// "audo"/"setu"
OSStatus AudioChannel::setSettingsHandle(const SetArgs& a, Changed&)
{
  const void* object = objectAt(a.address);
  if (!object)
    return paramErr;
  auto bytes = HandleBytes(static_cast<Handle>(const_cast<void*>(object)));
  return setSettings(bytes);
}

// "audr"/"uid ", "audp"/"uid "
OSStatus AudioChannel::setDeviceUid(const SetArgs& a, Changed&)
{
  const void* object = objectAt(a.address);
  if (!object)
    return paramErr;
  // The value is a pointer to a std::string, the same form in which getValue hands out "uid ". It
  // is only read here, so the string remains the caller's.
  return selectDevice(a.cls == AUDR, *static_cast<const std::string*>(object));
}

// "audo"/"_mxc"
OSStatus AudioChannel::setCallback(const SetArgs& a, Changed&)
{
  const auto cb = a.read<SGAudioCallbackStruct>();
  auto& sh = *mShared;
  // Moves on to the next slot of the ring instead of overwriting the published one, which a
  // running callback may still be reading. If there were 4 slots, a counter of 3 would lead to
  // slot (3 + 1) % 4 = 0.
  const uint32_t slot = (sh.nextCallbackSlot.fetch_add(1) + 1) % sh.callbackSlots.size();
  // The struct must be complete before its index is published by the release store. The other way
  // round, a reader could pick up the new index and find a half-written callback.
  sh.callbackSlots[slot] = cb;
  sh.callbackSlot.store(slot, std::memory_order_release);
  sh.callbackSet.store(cb.inputProc != nullptr);
  // Taken away: a callback already running finishes before this returns (the track frees
  // its effect units next). Bounded, as a callback held in a unit is stopped within 2 s.
  if (!cb.inputProc && !Shared::tInCallback) {
    // An odd count means a callback is inside at this moment. The wait ends as soon as the count
    // differs from the one seen, so it waits for that one call and not for later ones: seen at 7,
    // any other value will do. A set made from within the callback skips this, as it would be
    // waiting for itself.
    const uint32_t at = sh.callbackInside.load();
    // 5 seconds in nanoseconds, which leaves room beyond the 2 seconds named above.
    const int64_t until = steadyNowNs() + 5'000'000'000;
    while ((at & 1) && sh.callbackInside.load() == at && steadyNowNs() < until)
      std::this_thread::yield();
    // Running out of time is logged and not returned as an error, since the new callback value is
    // already in force by then.
    if ((at & 1) && sh.callbackInside.load() == at)
      KV_LOG_ERR("-[AudioChannel setCallback] callback still running", deviceBusy);
  }
  return noErr;
}

// "audr"/"frmt", "audp"/"frmt"
OSStatus AudioChannel::setDeviceFormat(const SetArgs& a, Changed& changed)
{
  const bool rec = a.cls == AUDR;
  const auto f = a.read<AudioStreamBasicDescription>();
  if (!validDeviceFormat(f))
    return paramErr;
  std::shared_ptr<kvdev::AudioDevice> dev;
  // Called before mLock is taken, and before the device pointer and format list are read, so that
  // the checks below see the devices as this call leaves them.
  openDevices();
  {
    std::lock_guard lock(mLock);
    dev = rec ? mState->recDevice : mState->prevDevice;
    // The format has to match one the device lists; being well formed is not enough.
    const auto& list = rec ? mState->recInfo.recordFormats : mState->prevInfo.previewFormats;
    if (!std::any_of(list.begin(), list.end(),
                     [&](const AudioStreamBasicDescription& g) { return sameStreamFormat(f, g); }))
      return formatNotSupported;
  }
  if (!dev)
    return deviceGone;
  // The device is asked first and without mLock. If it refuses, the channel's format, map and
  // gains stay as they were.
  if (OSStatus err = rec ? dev->setRecordFormat(f) : dev->setPreviewFormat(f))
    return err;
  std::lock_guard lock(mLock);
  auto& cur = rec ? mState->recFormat : mState->prevFormat;
  // Compared before `cur` is overwritten. Setting the present format again still goes to the
  // device but calls no listeners.
  const bool differs = !sameStreamFormat(cur, f);
  cur = f;
  if (rec) {
    const int32_t n = int32_t(deviceChannels(f));
    // Map entries are zero-based device channels, and those the new format lacks must go. A map of
    // {0, 1, 5} becomes {0, 1} when the format has 2 channels.
    std::erase_if(mState->map, [n](int32_t c) { return c >= n; });
    // If no entry survived, the map falls back to all device channels in order: {4, 5} with a
    // 2-channel format is emptied and becomes {0, 1}.
    if (mState->map.empty())
      for (int32_t i = 0; i < n; ++i)
        mState->map.push_back(i);
    // Keeps one gain per map entry and, below, one per device channel, which the size checks of
    // both "cgan" sets and gets count on. Added entries start at 1, which leaves the sound
    // unchanged.
    mState->chanGain.resize(mState->map.size(), 1.f);
    mState->devChanGain.resize(size_t(n), 1.f);
  }
  if (differs)
    changed.push_back({a.cls, fourcc("frmt")});
  return noErr;
}

// "audr"/"inpt", "audp"/"otpt"
OSStatus AudioChannel::setPort(const SetArgs& a, Changed& changed)
{
  // The id tells input from output, as each exists for one class only. The order is that of
  // setDeviceFormat: check against the list under mLock, ask the device without it, then record
  // the choice.
  const bool rec = a.id == fourcc("inpt");
  const auto port = a.read<uint32_t>();
  std::shared_ptr<kvdev::AudioDevice> dev;
  openDevices();
  {
    std::lock_guard lock(mLock);
    const auto& ports = rec ? mState->recInfo.inputs : mState->prevInfo.outputs;
    if (!std::any_of(ports.begin(), ports.end(),
                     [port](const kvdev::AudioPort& p) { return p.id == port; }))
      return paramErr;
    dev = rec ? mState->recDevice : mState->prevDevice;
  }
  if (!dev)
    return deviceGone;
  if (OSStatus err = rec ? dev->selectInput(port) : dev->selectOutput(port))
    return err;
  std::lock_guard lock(mLock);
  auto& cur = rec ? mState->input : mState->output;
  // Must come before the assignment below, or the two would always be equal and no listener would
  // hear of the change.
  if (cur != port)
    changed.push_back({a.cls, a.id});
  cur = port;
  return noErr;
}

// "audo"/"mgan"
OSStatus AudioChannel::setOutputGain(const SetArgs& a, Changed&)
{
  const auto g = a.read<float>();
  if (!validGain(g))
    return paramErr;
  std::lock_guard lock(mLock);
  // Kept twice: the state's copy answers reads made under mLock, and the atomic one can be read
  // without taking it.
  mState->masterGain = g;
  mShared->masterGain.store(g);
  return noErr;
}

// "audr"/"mgan", "audp"/"mgan": the device's own control when it has one, else ours.
OSStatus AudioChannel::setDeviceGain(const SetArgs& a, Changed& changed)
{
  const auto g = a.read<float>();
  if (!validGain(g))
    return paramErr;
  const bool rec = a.cls == AUDR;
  std::shared_ptr<kvdev::AudioDevice> dev;
  bool hw;
  openDevices();
  {
    std::lock_guard lock(mLock);
    hw = rec ? mState->recInfo.recordHardwareGain : mState->prevInfo.previewHardwareGain;
    dev = rec ? mState->recDevice : mState->prevDevice;
  }
  // The device's control is given at most 1, so a larger gain is cut down for it. If the device
  // refuses, the kept gain is left alone and no listener is called.
  if (hw && dev)
    if (OSStatus err =
            dev->setHardwareGain(rec ? AudioSide::Record : AudioSide::Preview, 0, std::min(g, 1.f)))
      return err;
  std::lock_guard lock(mLock);
  float& kept = rec ? mState->devMasterGain : mState->prevGain;
  if (kept != g)
    changed.push_back({a.cls, a.id});
  // The kept value is the gain as asked for, while the shared one below is what remains to be
  // applied in software. With g = 0.5 a device with its own control leaves 1 there, so the gain is
  // not applied twice; without one, 0.5 is stored.
  kept = g;
  (rec ? mShared->devMasterGain : mShared->previewGain).store(hw && dev ? 1.f : g);
  return noErr;
}

// "audo"/"cgan": one gain per mapped channel.
OSStatus AudioChannel::setOutputChannelGains(const SetArgs& a, Changed&)
{
  std::vector<float> g;
  if (OSStatus err = readGainEntries(a.address, a.size, &g))
    return err;
  std::lock_guard lock(mLock);
  // Compared under the same hold of mLock that applies the gains, so the map cannot change its
  // length in between.
  if (g.size() != mState->map.size())
    return kAudioBadPropertySizeErr;
  // With two mapped channels, {0.5, -1} sets the first to 0.5 and leaves the second as it was.
  for (size_t k = 0; k < g.size(); ++k)
    if (g[k] >= 0.f) {
      mState->chanGain[k] = g[k];
      mShared->chanGain[k].store(g[k]);
    }
  return noErr;
}

// "audr"/"cgan": one gain per device channel, on the device's controls when it has them.
OSStatus AudioChannel::setDeviceChannelGains(const SetArgs& a, Changed&)
{
  std::vector<float> g;
  if (OSStatus err = readGainEntries(a.address, a.size, &g))
    return err;
  std::shared_ptr<kvdev::AudioDevice> dev;
  bool hw;
  openDevices();
  {
    std::lock_guard lock(mLock);
    if (g.size() != deviceChannels(mState->recFormat))
      return kAudioBadPropertySizeErr;
    hw = mState->recInfo.recordHardwareGain;
    dev = mState->recDevice;
  }
  // Without a hardware control or an open device the loop ends before its first step. The i + 1 is
  // there because control 0 is the device's master gain.
  for (uint32_t i = 0; hw && dev && i < g.size(); ++i)
    if (g[i] >= 0.f)
      if (OSStatus err = dev->setHardwareGain(AudioSide::Record, i + 1, std::min(g[i], 1.f)))
        return err;
  std::lock_guard lock(mLock);
  // The second bound is needed because mLock was let go for the device calls: a format change in
  // that time may have left fewer device channels than were checked above.
  for (size_t i = 0; i < g.size() && i < mState->devChanGain.size(); ++i)
    if (g[i] >= 0.f) {
      mState->devChanGain[i] = g[i];
      mShared->devChanGain[i].store(hw && dev ? 1.f : g[i]);
    }
  return noErr;
}

// "audr"/"lmet", "audo"/"lmet"
OSStatus AudioChannel::setMeter(const SetArgs& a, Changed&)
{
  // Any nonzero value counts as on and reads back as 1.
  const auto on = a.read<uint8_t>();
  std::lock_guard lock(mLock);
  (a.cls == AUDR ? mState->recMeter : mState->chanMeter) = on ? 1 : 0;
  // Both meters share one measurement, which goes on while either of them is wanted.
  const bool any = mState->recMeter || mState->chanMeter;
  // The generation rises only when metering goes from off to on, so switching on the second meter
  // does not disturb a measurement under way. It is raised before meterOn is stored, so whoever
  // sees metering on also sees the new generation.
  if (any && !mShared->meterOn.load())
    mShared->meterGeneration.fetch_add(1);
  mShared->meterOn.store(any);
  return noErr;
}

// "audr"/"hard"
OSStatus AudioChannel::setPlaythrough(const SetArgs& a, Changed&)
{
  const auto on = a.read<uint8_t>();
  std::shared_ptr<kvdev::AudioDevice> dev;
  openDevices();
  {
    std::lock_guard lock(mLock);
    // Asked after openDevices and not left to the table's flags, since support depends on the
    // device now chosen. The answer is the one a read-only property gives.
    if (!mState->recInfo.hardwarePlaythrough)
      return kAudioPropertyNotWritableErr;
    dev = mState->recDevice;
  }
  if (!dev)
    return deviceGone;
  if (OSStatus err = dev->setPlaythrough(on != 0))
    return err;
  std::lock_guard lock(mLock);
  // Recorded after the device has accepted, so a refused change still reads back as the old state.
  mState->playthrough = on != 0;
  return noErr;
}

// "audr"/"cmap"
OSStatus AudioChannel::setChannelMap(const SetArgs& a, Changed&)
{
  // The upper limit keeps each map position within the per-channel gains and levels, which are
  // indexed by it.
  if (a.size % 4 || a.size / 4 > kAudioChannelMaxChannels)
    return kAudioBadPropertySizeErr;
  std::vector<int32_t> map(a.size / 4);
  if (a.size)
    std::memcpy(map.data(), a.address, a.size);
  std::lock_guard lock(mLock);
  const int32_t n = int32_t(deviceChannels(mState->recFormat));
  // Entries are zero-based, so a 2-channel device allows 0 and 1. A channel may appear more than
  // once. One entry out of range refuses the whole map before anything is replaced.
  for (int32_t c : map)
    if (c < 0 || c >= n)
      return paramErr;
  mState->map = std::move(map);
  mState->chanGain.resize(mState->map.size(), 1.f);
  // The shared gains follow map positions, so they are stored again for the new length; positions
  // that were just added get their starting gain of 1 this way.
  for (size_t k = 0; k < mState->chanGain.size(); ++k)
    mShared->chanGain[k].store(mState->chanGain[k]);
  return noErr;
}

// "audr"/"clay", "audo"/"clay"
OSStatus AudioChannel::setLayout(const SetArgs& a, Changed&)
{
  // `address` can be null here when the size is 0, so validLayout is given both and decides before
  // the bytes are used.
  if (!validLayout(static_cast<const uint8_t*>(a.address), a.size))
    return paramErr;
  const auto* p = static_cast<const uint8_t*>(a.address);
  // The layout is stored as the raw bytes received, and a later read returns the same bytes. The
  // class decides whether it describes the recorded or the output side.
  std::lock_guard lock(mLock);
  (a.cls == AUDR ? mState->recLayout : mState->outLayout).assign(p, p + a.size);
  return noErr;
}

// "audo"/"kuki"
OSStatus AudioChannel::setCookie(const SetArgs& a, Changed&)
{
  // The limit is 1,048,576 bytes, and a cookie of exactly that size is still accepted. Size 0
  // removes the cookie, since the assignment below then leaves it empty.
  if (a.size > (1u << 20))
    return paramErr;
  const auto* p = static_cast<const uint8_t*>(a.address);
  std::lock_guard lock(mLock);
  mState->cookie.assign(p, p + a.size);
  return noErr;
}

// "audo"/"frmt"
OSStatus AudioChannel::setOutputFormat(const SetArgs& a, Changed& changed)
{
  const auto f = a.read<AudioStreamBasicDescription>();
  if (!validOutputFormat(f))
    return formatNotSupported;
  // No device is involved in the output format, so comparing, noting the change and storing fit
  // into one hold of mLock. The listeners are called by setProperty once it is released.
  std::lock_guard lock(mLock);
  if (!sameStreamFormat(f, mState->outFormat))
    changed.push_back({AUDO, fourcc("frmt")});
  mState->outFormat = f;
  return noErr;
}
