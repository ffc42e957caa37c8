// The platform audio channel's property table: information, reads, writes, listeners,
// refusals while running, device dictionaries and bad input.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <set>

#include "AudioFixture.h"
#include "Base/Handles.h"

using namespace kvtest;

namespace {

// Each test gets a new channel of its own, made once the base fixture is set up, so a property
// changed by one test does not show in the next. The tests reach the channel through the component
// property calls, or through the shorter get and set where the value has a fixed type.
class AudioChannelProperties : public AudioFixture {
protected:
  void SetUp() override
  {
    AudioFixture::SetUp();
    chan = newChannel();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a channel.
    ASSERT_TRUE(chan);
  }
  // Reads the channel's list of its own properties. The get hands over a byte vector holding one
  // 20-byte record per property, which is copied into structs: 780 bytes would give 39 entries.
  // The copy relies on ComponentPropertyInfo having exactly that 20-byte layout. If the get fails,
  // the list stays null and the result is empty, since EXPECT does not stop the test.
  std::vector<ComponentPropertyInfo> propertyList()
  {
    std::vector<uint8_t>* list = nullptr;
    EXPECT_EQ(QTGetComponentProperty(chan, PNFO, fourcc("list"), kAudioObjectRefSize, &list,
                                     nullptr),
              0);
    // The caller owns the object it was handed; adopting it frees it on return.
    auto owned = adoptAudioObject(list);
    std::vector<ComponentPropertyInfo> out(owned ? owned->size() / 20 : 0);
    if (!out.empty())
      std::memcpy(out.data(), owned->data(), out.size() * 20);
    return out;
  }
};

// Tells the types whose value can be a reference to an object. The type alone does not settle it:
// the round trip also asks for the size of a reference before it treats the bytes as a pointer.
bool isObject(OSType type)
{
  return type == kAudioValueTypeDictionary || type == kAudioValueTypeDictionaryArray ||
         type == kAudioValueTypeString || type == kAudioValueTypeHandle ||
         (type == kAudioValueTypeBytes);
}

// Frees an object a get handed over, by its type.
void freeObject(OSType cls, OSType id, OSType type, void* object)
{
  // Deleting through a void pointer is undefined, so each branch first restores the type the
  // object was made with; a handle goes back through DisposeHandle instead. The property list is
  // recognised by class and ID.
  if (type == kAudioValueTypeDictionary)
    delete static_cast<AudioDictionary*>(object);
  else if (type == kAudioValueTypeDictionaryArray)
    delete static_cast<AudioDictionaryArray*>(object);
  else if (type == kAudioValueTypeString)
    delete static_cast<std::string*>(object);
  else if (type == kAudioValueTypeHandle)
    DisposeHandle(static_cast<Handle>(object));
  else if (cls == PNFO && id == fourcc("list"))
    delete static_cast<std::vector<uint8_t>*>(object);
}

TEST_F(AudioChannelProperties, ListHoldsEveryPropertyAndListenerFlagsExactlyWhereChangesNotify)
{
  // Class and ID as text, in the form fourccString gives. The space that ends "uid " is part of
  // the code and must stay.
  const char* required[][2] = {
      {"audo", "#dva"}, {"audo", "frmt"}, {"audo", "clay"}, {"audo", "kuki"}, {"audo", "snds"},
      {"audo", "setu"}, {"audo", "lmet"}, {"audo", "mgan"}, {"audo", "cgan"}, {"audo", "_mxc"},
      {"audo", "_mcf"}, {"audr", "uid "}, {"audr", "deva"}, {"audr", "aliv"}, {"audr", "hogg"},
      {"audr", "used"}, {"audr", "frmt"}, {"audr", "#frm"}, {"audr", "inpt"}, {"audr", "#inp"},
      {"audr", "cmap"}, {"audr", "clay"}, {"audr", "mgan"}, {"audr", "cgan"}, {"audr", "lmet"},
      {"audr", "aplv"}, {"audr", "phlv"}, {"audr", "hard"}, {"audp", "uid "}, {"audp", "deva"},
      {"audp", "aliv"}, {"audp", "hogg"}, {"audp", "used"}, {"audp", "frmt"}, {"audp", "#frm"},
      {"audp", "otpt"}, {"audp", "#otp"}, {"audp", "mgan"}, {"pnfo", "list"}};
  const std::set<std::pair<std::string, std::string>> notifying = {
      {"audr", "aliv"}, {"audr", "hogg"}, {"audr", "used"}, {"audr", "frmt"}, {"audr", "#frm"},
      {"audr", "inpt"}, {"audr", "#inp"}, {"audp", "aliv"}, {"audp", "hogg"}, {"audp", "used"},
      {"audp", "frmt"}, {"audp", "#frm"}, {"audp", "otpt"}, {"audp", "#otp"}, {"audo", "frmt"},
      {"audo", "#dva"}, {"audr", "mgan"}, {"audp", "mgan"}};
  const auto list = propertyList();
  std::set<std::pair<std::string, std::string>> seen, flagged;
  for (auto& p : list) {
    seen.insert({fourccString(p.propClass), fourccString(p.propID)});
    if (p.propFlags & kComponentPropertyFlagWillNotifyListeners)
      flagged.insert({fourccString(p.propClass), fourccString(p.propID)});
  }
  // A lower bound only: the table may hold further properties without failing here.
  for (auto& r : required)
    EXPECT_TRUE(seen.count({r[0], r[1]})) << r[0] << "/" << r[1];
  // Equality works both ways: a property that gains the flag fails here just as one that loses it,
  // so the set above has to change together with the table.
  EXPECT_EQ(flagged, notifying);
}

// Every entry's information agrees with the list; every readable value reads with the
// size the information gives, and every writable plain value written back as read reads
// the same again.
TEST_F(AudioChannelProperties, InfoGetSetRoundTripOverTheWholeTable)
{
  for (auto& p : propertyList()) {
    SCOPED_TRACE(fourccString(p.propClass) + "/" + fourccString(p.propID));
    OSType type = 0;
    ByteCount size = 0;
    uint32_t flags = 0;
    ASSERT_EQ(QTGetComponentPropertyInfo(chan, p.propClass, p.propID, &type, &size, &flags), 0);
    EXPECT_EQ(type, p.propType);
    EXPECT_EQ(flags, p.propFlags);
    // A listed size of 0 gives nothing to compare; the size from the information call is then the
    // one used below.
    if (p.propSize) {
      EXPECT_EQ(size, p.propSize);
    }
    if (!(flags & kComponentPropertyFlagCanGetNow))
      continue;
    // At least one byte, since an empty vector may return null from data() and the read should get
    // a real address even for size 0.
    std::vector<uint8_t> value(std::max<ByteCount>(size, 1));
    ByteCount used = 0;
    ASSERT_EQ(QTGetComponentProperty(chan, p.propClass, p.propID, size, value.data(), &used), 0);
    EXPECT_EQ(used, size);
    // References cannot be compared byte for byte like plain values, because a second read may
    // hand over another object at another address. So they are checked for not being null, written
    // back where that is allowed, and freed.
    if (size == kAudioObjectRefSize && (isObject(type) || p.propClass == PNFO)) {
      void* object = nullptr;
      std::memcpy(&object, value.data(), sizeof(object));
      EXPECT_NE(object, nullptr);
      if (flags & kComponentPropertyFlagCanSetNow) {
        EXPECT_EQ(QTSetComponentProperty(chan, p.propClass, p.propID, size, value.data()), 0);
      }
      // Only after the set, which reads the object through the reference. The set does not take
      // the object over, so it is still ours to free.
      freeObject(p.propClass, p.propID, type, object);
      continue;
    }
    if (!(flags & kComponentPropertyFlagCanSetNow))
      continue;
    // An empty value is written as size 0 with a null address, the same form that clears a layout
    // or a cookie.
    ASSERT_EQ(QTSetComponentProperty(chan, p.propClass, p.propID, size,
                                     size ? value.data() : nullptr),
              0);
    // Sized like the first buffer, spare byte included, so that an empty value also compares
    // equal.
    std::vector<uint8_t> again(value.size());
    ASSERT_EQ(QTGetComponentProperty(chan, p.propClass, p.propID, size, again.data(), nullptr), 0);
    EXPECT_EQ(again, value);
  }
}

TEST_F(AudioChannelProperties, DeviceDictionariesListsAndFormats)
{
  AudioDictionaryArray* list = nullptr;
  ASSERT_EQ(get(AUDO, fourcc("#dva"), list), 0);
  auto devices = adoptAudioObject(list);
  // Fatal, because the second entry is read below.
  ASSERT_GE(devices->size(), 2u);
  const auto& d0 = (*devices)[0];
  EXPECT_EQ(dictString(d0, kAudioDeviceKeyUID), "synthetic:0");
  EXPECT_EQ(dictString(d0, kAudioDeviceKeyName), "Kestrova Test Signal");
  EXPECT_EQ(dictBool(d0, kAudioDeviceKeyCanRecord), true);
  EXPECT_EQ(dictBool(d0, kAudioDeviceKeyCanPreview), true);
  EXPECT_EQ(dictBool(d0, kAudioDeviceKeyAlive), true);
  EXPECT_EQ(dictInt(d0, kAudioDeviceKeyHogPid), -1);
  EXPECT_EQ(dictBool(d0, kAudioDeviceKeyHardwarePlaythru), true);
  // The second device cannot record, which is why choosing it as the record device is refused in
  // the bad values test.
  EXPECT_EQ(dictBool((*devices)[1], kAudioDeviceKeyCanRecord), false);

  std::string* uid = nullptr;
  ASSERT_EQ(get(AUDR, fourcc("uid "), uid), 0);
  // The temporary owner lives to the end of the full expression, so the string is still there
  // while it is compared.
  EXPECT_EQ(*adoptAudioObject(uid), "synthetic:0");

  AudioDictionaryArray* inputs = nullptr;
  ASSERT_EQ(get(AUDR, fourcc("#inp"), inputs), 0);
  auto in = adoptAudioObject(inputs);
  ASSERT_EQ(in->size(), 2u);
  EXPECT_EQ(dictInt((*in)[0], kAudioInputKeyID), kvdev::kSyntheticInputTones);
  EXPECT_EQ(dictString((*in)[0], kAudioInputKeyDescription), "Test Tones");
  AudioDictionaryArray* outputs = nullptr;
  ASSERT_EQ(get(AUDP, fourcc("#otp"), outputs), 0);
  auto out = adoptAudioObject(outputs);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE(dictInt((*out)[0], kAudioOutputKeyID).has_value());
  EXPECT_TRUE(dictString((*out)[0], kAudioOutputKeyDescription).has_value());

  ByteCount size = 0;
  uint32_t flags = 0;
  ASSERT_EQ(QTGetComponentPropertyInfo(chan, AUDR, fourcc("#frm"), nullptr, &size, &flags), 0);
  EXPECT_TRUE(flags & kComponentPropertyFlagCanGetNow);
  // A format takes 40 bytes, so 48 formats make 1920. With a remainder, the vector below would be
  // smaller than the size passed to the get, which could then write past its end.
  ASSERT_EQ(size % 40, 0u);
  std::vector<AudioStreamBasicDescription> formats(size / 40);
  ASSERT_EQ(QTGetComponentProperty(chan, AUDR, fourcc("#frm"), size, formats.data(), nullptr), 0);
  EXPECT_EQ(formats.size(), 48u);

  // A new channel records every channel of its device in order, and says what it hands
  // to the audio callback.
  std::vector<int32_t> map(2);
  // Two 4-byte entries, one per recorded channel, each holding the number of a device channel.
  ASSERT_EQ(QTGetComponentProperty(chan, AUDR, fourcc("cmap"), 8, map.data(), nullptr), 0);
  EXPECT_EQ(map, (std::vector<int32_t>{0, 1}));
  AudioStreamBasicDescription mcf;
  ASSERT_EQ(get(AUDO, fourcc("_mcf"), mcf), 0);
  EXPECT_EQ(mcf.mSampleRate, 48000);
  EXPECT_EQ(mcf.mChannelsPerFrame, 2u);
  // Masked, so that only the float flag is judged and the other format flags may vary.
  EXPECT_EQ(mcf.mFormatFlags & kAudioFormatFlagIsFloat, kAudioFormatFlagIsFloat);

  // The record layout carries the device's channel labels.
  ASSERT_EQ(QTGetComponentPropertyInfo(chan, AUDR, fourcc("clay"), nullptr, &size, nullptr), 0);
  // A 12-byte header and one 20-byte description for each of the two channels: 52 bytes.
  ASSERT_EQ(size, 12u + 2 * 20);
  std::vector<uint8_t> layout(size);
  ASSERT_EQ(QTGetComponentProperty(chan, AUDR, fourcc("clay"), size, layout.data(), nullptr), 0);
  AudioChannelDescription left;
  // The first description starts right after the header. Label 1 is the left channel in Core
  // Audio.
  std::memcpy(&left, layout.data() + 12, 20);
  EXPECT_EQ(left.mChannelLabel, 1u);
}

// One call that must fail. The size is what the call is told, not what the buffer holds;
// nullAddress passes null in place of the buffer, and isSet chooses between a write and a read.
struct BadCase {
  const char* name;
  OSType cls, id;
  ByteCount size;
  bool nullAddress;
  bool isSet;
  OSStatus expect;
};

TEST_F(AudioChannelProperties, WrongSizeNullAddressAndBadValuesGiveAStatus)
{
  // The rows with a null address carry a fitting size (40 for a format, 4 for a gain), so only the
  // address is wrong. In the same way the read-only row has the 8 bytes of a two-channel level
  // array, so the refusal comes from the property and not from the size.
  const BadCase cases[] = {
      {"gain 3 bytes", AUDR, fourcc("mgan"), 3, false, true, kAudioBadPropertySizeErr},
      {"gain 8 bytes", AUDO, fourcc("mgan"), 8, false, true, kAudioBadPropertySizeErr},
      {"format 39 bytes", AUDR, fourcc("frmt"), 39, false, true, kAudioBadPropertySizeErr},
      {"format null", AUDR, fourcc("frmt"), 40, true, true, paramErr},
      {"gain null", AUDP, fourcc("mgan"), 4, true, true, paramErr},
      {"map odd size", AUDR, fourcc("cmap"), 6, false, true, kAudioBadPropertySizeErr},
      {"cgan wrong count", AUDO, fourcc("cgan"), 12, false, true, kAudioBadPropertySizeErr},
      {"read-only levels", AUDR, fourcc("aplv"), 8, false, true, kAudioPropertyNotWritableErr},
      {"unknown id", AUDR, fourcc("zzzz"), 4, false, true, kAudioUnknownPropertyErr},
      {"unknown class", fourcc("abcd"), fourcc("frmt"), 40, false, false, kAudioUnknownPropertyErr},
      {"get format too small", AUDR, fourcc("frmt"), 20, false, false, kAudioBadPropertySizeErr},
      {"get map too small", AUDR, fourcc("cmap"), 4, false, false, kAudioBadPropertySizeErr},
      {"get null", AUDR, fourcc("mgan"), 4, true, false, paramErr},
      {"get levels too small", AUDR, fourcc("aplv"), 4, false, false, kAudioBadPropertySizeErr},
      {"get peaks too small", AUDR, fourcc("phlv"), 0, false, false, kAudioBadPropertySizeErr},
      {"get levels null", AUDR, fourcc("aplv"), 8, true, false, paramErr},
      {"get object too small", AUDO, fourcc("#dva"), 4, false, false, kAudioBadPropertySizeErr},
      {"uid slot null", AUDR, fourcc("uid "), kAudioObjectRefSize, true, true, paramErr},
  };
  // Larger than the longest size in the table, 40 bytes, and aligned so that it could hold a
  // reference.
  alignas(8) uint8_t buffer[64] = {};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* address = c.nullAddress ? nullptr : buffer;
    const OSStatus got = c.isSet
                             ? QTSetComponentProperty(chan, c.cls, c.id, c.size, address)
                             : QTGetComponentProperty(chan, c.cls, c.id, c.size, address, nullptr);
    EXPECT_EQ(got, c.expect);
  }

  // Values: out of range, not a number, not on the device, a device that is not there.
  const std::vector<int32_t> badMap = {0, 99};
  EXPECT_EQ(QTSetComponentProperty(chan, AUDR, fourcc("cmap"), 8, badMap.data()), paramErr);
  EXPECT_EQ(set(AUDO, fourcc("mgan"), std::nanf("")), paramErr);
  EXPECT_EQ(set(AUDR, fourcc("mgan"), -1.f), paramErr);
  // A well-formed format that the device does not offer gives formatNotSupported, while one with
  // no channels is a bad parameter.
  EXPECT_EQ(set(AUDR, fourcc("frmt"), canonicalFloatFormat(12345, 2)), formatNotSupported);
  EXPECT_EQ(set(AUDR, fourcc("frmt"), canonicalFloatFormat(48000, 0)), paramErr);
  auto odd = canonicalFloatFormat(48000, 2);
  odd.mFormatID = fourcc("wxyz");
  EXPECT_EQ(set(AUDO, fourcc("frmt"), odd), formatNotSupported);
  EXPECT_EQ(set(AUDR, fourcc("inpt"), uint32_t(77)), paramErr);
  const std::string nowhere = "synthetic:99";
  // The value of a UID property is a pointer to a string, so set is given the pointer variable
  // itself, which is aimed at another string further down.
  const std::string* slot = &nowhere;
  EXPECT_EQ(set(AUDR, fourcc("uid "), slot), noDeviceForChannel);
  const std::string silentOut = "synthetic:1"; // previews only
  slot = &silentOut;
  EXPECT_EQ(set(AUDR, fourcc("uid "), slot), paramErr);
  // The count sits in bytes 8 to 11, low byte first. Five descriptions would need 12 + 5 * 20 =
  // 112 bytes, and only 16 are given.
  const uint8_t badLayout[16] = {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}; // says 5, holds none
  EXPECT_EQ(QTSetComponentProperty(chan, AUDR, fourcc("clay"), 16, badLayout), paramErr);

  // Nothing of that changed the channel.
  AudioStreamBasicDescription f;
  ASSERT_EQ(get(AUDR, fourcc("frmt"), f), 0);
  EXPECT_EQ(f.mSampleRate, 48000);
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  std::string* uid = nullptr;
  ASSERT_EQ(get(AUDR, fourcc("uid "), uid), 0);
  EXPECT_EQ(*adoptAudioObject(uid), "synthetic:0");
}

// The level arrays are written straight into the caller's buffer: one float per map entry
// at any alignment, nothing past them, the floor while the channel does not run.
TEST_F(AudioChannelProperties, LevelArraysFillTheCallersBufferInPlace)
{
  ByteCount size = 0;
  ASSERT_EQ(QTGetComponentPropertyInfo(chan, AUDR, fourcc("aplv"), nullptr, &size, nullptr), 0);
  ASSERT_EQ(size, 8u); // the two-channel map
  for (OSType id : {fourcc("aplv"), fourcc("phlv")}) {
    SCOPED_TRACE(id);
    // Starting at offset 1 leaves the floats unaligned. They fill bytes 1 to 8 of the 17; byte 0
    // and bytes 9 to 16 are guards that must keep the pattern, though the call is told it may use
    // 16 bytes.
    uint8_t buffer[1 + 16];
    std::memset(buffer, 0xAB, sizeof buffer);
    ByteCount used = 0;
    ASSERT_EQ(QTGetComponentProperty(chan, AUDR, id, 16, buffer + 1, &used), 0);
    EXPECT_EQ(used, 8u);
    for (int k = 0; k < 2; ++k) {
      float v;
      // Copied out, since reading a float through an unaligned pointer is undefined.
      std::memcpy(&v, buffer + 1 + 4 * k, 4);
      EXPECT_EQ(v, -FLT_MAX) << k;
    }
    EXPECT_EQ(buffer[0], 0xAB);
    for (size_t i = 9; i < sizeof buffer; ++i)
      EXPECT_EQ(buffer[i], 0xAB) << i;
  }
}

TEST_F(AudioChannelProperties, ClearingLayoutAndCookieWithSizeZero)
{
  const uint8_t cookie[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(QTSetComponentProperty(chan, AUDO, fourcc("kuki"), 5, cookie), 0);
  ByteCount size = 0;
  ASSERT_EQ(QTGetComponentPropertyInfo(chan, AUDO, fourcc("kuki"), nullptr, &size, nullptr), 0);
  EXPECT_EQ(size, 5u);
  // Null is accepted here because the size is 0; with any other size a null address is an error.
  ASSERT_EQ(QTSetComponentProperty(chan, AUDO, fourcc("kuki"), 0, nullptr), 0);
  // The record layout had 52 bytes on a new channel, so a size of 0 afterwards shows that it was
  // really cleared.
  ASSERT_EQ(QTSetComponentProperty(chan, AUDR, fourcc("clay"), 0, nullptr), 0);
  ASSERT_EQ(QTSetComponentProperty(chan, AUDO, fourcc("clay"), 0, nullptr), 0);
  for (OSType c : {AUDR, AUDO}) {
    ASSERT_EQ(QTGetComponentPropertyInfo(chan, c, fourcc("clay"), nullptr, &size, nullptr), 0);
    EXPECT_EQ(size, 0u);
  }
  ASSERT_EQ(QTGetComponentPropertyInfo(chan, AUDO, fourcc("kuki"), nullptr, &size, nullptr), 0);
  EXPECT_EQ(size, 0u);
}

TEST_F(AudioChannelProperties, ChangesThatNeedTheDevicesReopenedAreRefusedWhileRunning)
{
  // Prepared for preview and not for recording, yet the record side's properties are refused below
  // as well.
  ASSERT_EQ(SGPrepare(chan, true, false), 0);
  ASSERT_EQ(SGStartPreview(chan), 0);
  // The value is a good one: the same format is accepted after the stop, so only the running
  // channel can be the reason for refusing it.
  const auto f = canonicalFloatFormat(44100, 2);
  const std::vector<int32_t> map = {1};
  const std::string other = "synthetic:1";
  const std::string* slot = &other;
  EXPECT_EQ(set(AUDR, fourcc("frmt"), f), cantChangeWhilePreviewing);
  EXPECT_EQ(set(AUDP, fourcc("frmt"), f), cantChangeWhilePreviewing);
  EXPECT_EQ(set(AUDO, fourcc("frmt"), f), cantChangeWhilePreviewing);
  EXPECT_EQ(QTSetComponentProperty(chan, AUDR, fourcc("cmap"), 4, map.data()),
            cantChangeWhilePreviewing);
  EXPECT_EQ(QTSetComponentProperty(chan, AUDR, fourcc("clay"), 0, nullptr),
            cantChangeWhilePreviewing);
  EXPECT_EQ(QTSetComponentProperty(chan, AUDO, fourcc("kuki"), 0, nullptr),
            cantChangeWhilePreviewing);
  EXPECT_EQ(set(AUDP, fourcc("uid "), slot), cantChangeWhilePreviewing);
  // The flags follow the channel's state: a caller can learn from them that a set would be refused
  // now, while reading stays possible.
  uint32_t flags = 0;
  ASSERT_EQ(QTGetComponentPropertyInfo(chan, AUDR, fourcc("frmt"), nullptr, nullptr, &flags), 0);
  EXPECT_FALSE(flags & kComponentPropertyFlagCanSetNow);
  EXPECT_TRUE(flags & kComponentPropertyFlagCanGetNow);

  // Gains, input, meters apply at once.
  EXPECT_EQ(set(AUDO, fourcc("mgan"), 0.5f), 0);
  EXPECT_EQ(set(AUDP, fourcc("mgan"), 0.5f), 0);
  EXPECT_EQ(set(AUDR, fourcc("inpt"), kvdev::kSyntheticInputSilence), 0);
  EXPECT_EQ(set(AUDR, fourcc("lmet"), uint8_t(1)), 0);

  ASSERT_EQ(SGStop(chan), 0);
  EXPECT_EQ(set(AUDR, fourcc("frmt"), f), 0);
  ASSERT_EQ(QTGetComponentPropertyInfo(chan, AUDR, fourcc("frmt"), nullptr, nullptr, &flags), 0);
  EXPECT_TRUE(flags & kComponentPropertyFlagCanSetNow);
}

// Records what a listener hears. Entry k of calls and entry k of threads come from the same call,
// so both are appended under one lock; it is needed because calls can arrive on other threads.
struct ListenerLog {
  std::mutex lock;
  std::vector<std::pair<OSType, OSType>> calls;
  std::vector<std::thread::id> threads;
  // Static, so that it can be registered as a plain function; the log it writes to comes back
  // through the user data pointer.
  static void proc(ComponentInstance, ComponentPropertyClass c, ComponentPropertyID i, void* ud)
  {
    auto* l = static_cast<ListenerLog*>(ud);
    std::lock_guard g(l->lock);
    l->calls.push_back({c, i});
    l->threads.push_back(std::this_thread::get_id());
  }
  size_t count(OSType c, OSType i)
  {
    std::lock_guard g(lock);
    return size_t(std::count(calls.begin(), calls.end(), std::pair{c, i}));
  }
};

TEST_F(AudioChannelProperties, ListenersHearEveryChangeOnTheThreadThatMadeIt)
{
  ListenerLog log;
  for (auto [c, i] :
       {std::pair{AUDR, fourcc("frmt")}, {AUDR, fourcc("inpt")}, {AUDO, fourcc("frmt")}})
    ASSERT_EQ(QTAddComponentPropertyListener(chan, c, i, &ListenerLog::proc, &log), 0);
  // Only properties that notify take listeners.
  EXPECT_EQ(QTAddComponentPropertyListener(chan, AUDR, fourcc("cmap"), &ListenerLog::proc, &log),
            paramErr);
  EXPECT_EQ(QTAddComponentPropertyListener(chan, AUDR, fourcc("nope"), &ListenerLog::proc, &log),
            kAudioUnknownPropertyErr);

  // A set on this thread: heard once, here; the same value again is no change.
  ASSERT_EQ(set(AUDR, fourcc("frmt"), canonicalFloatFormat(96000, 4)), 0);
  ASSERT_EQ(set(AUDR, fourcc("frmt"), canonicalFloatFormat(96000, 4)), 0);
  EXPECT_EQ(log.count(AUDR, fourcc("frmt")), 1u);
  ASSERT_EQ(set(AUDO, fourcc("frmt"), canonicalFloatFormat(48000, 1)), 0);
  EXPECT_EQ(log.count(AUDO, fourcc("frmt")), 1u);
  {
    // The block releases the lock before the thread below starts. Its listener call takes the same
    // lock, and holding it here would leave join waiting forever.
    std::lock_guard g(log.lock);
    for (auto& t : log.threads)
      EXPECT_EQ(t, std::this_thread::get_id());
  }

  // A change made on the device from another thread: heard there.
  std::thread::id other;
  std::thread t([&] {
    other = std::this_thread::get_id();
    // Goes to the device directly, not through a property call on the channel.
    dev->selectInput(kvdev::kSyntheticInputSilence);
  });
  // After the join, both other and the listener's entry are complete and can be read.
  t.join();
  ASSERT_EQ(log.count(AUDR, fourcc("inpt")), 1u);
  {
    std::lock_guard g(log.lock);
    EXPECT_EQ(log.threads.back(), other);
  }
  uint32_t input = 0;
  ASSERT_EQ(get(AUDR, fourcc("inpt"), input), 0);
  EXPECT_EQ(input, kvdev::kSyntheticInputSilence);

  // Removed: not heard again.
  ASSERT_EQ(QTRemoveComponentPropertyListener(chan, AUDR, fourcc("frmt"), &ListenerLog::proc, &log),
            0);
  // A real change, from 96000 Hz and 4 channels, so the count would become 2 if the listener were
  // still there.
  ASSERT_EQ(set(AUDR, fourcc("frmt"), canonicalFloatFormat(44100, 2)), 0);
  EXPECT_EQ(log.count(AUDR, fourcc("frmt")), 1u);
}

TEST_F(AudioChannelProperties, FaultSwitchReachesEveryPropertyCall)
{
  // An armed fault is used up by one matching call: the first get fails and the second succeeds.
  kvfault::arm("QTGetComponentProperty", ioErr, AUDR, fourcc("frmt"));
  AudioStreamBasicDescription f;
  EXPECT_EQ(get(AUDR, fourcc("frmt"), f), ioErr);
  EXPECT_EQ(get(AUDR, fourcc("frmt"), f), 0);
  kvfault::arm("QTSetComponentProperty", deviceBusy, AUDP, fourcc("mgan"));
  EXPECT_EQ(set(AUDP, fourcc("mgan"), 0.5f), deviceBusy);
  // Armed without a class and ID, so it is not tied to one property.
  kvfault::arm("QTGetComponentPropertyInfo", ioErr);
  EXPECT_EQ(QTGetComponentPropertyInfo(chan, AUDR, fourcc("cmap"), nullptr, nullptr, nullptr),
            ioErr);
}

} // namespace
