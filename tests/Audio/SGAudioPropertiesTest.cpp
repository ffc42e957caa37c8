// The typed property readers of the classes, on a track of the synthetic interface: what
// each gives for a property that reads, and that a failed read gives its status and leaves
// nothing behind (or, for a string, the caller's value untouched).
#include <gtest/gtest.h>

#include "AudioFixture.h"
#include "SGAudio.h"
#include "SGAudioProperties.h"
#include "SeqGrab.h"

using namespace kvtest;

namespace {

// Runs the typed property readers against a live track on a two-channel synthetic device, first
// with every read succeeding and then with one platform call at a time made to fail. The fixture
// opens and formats the device before it creates the grabber and the track, so the track starts
// from a known channel count. The failing cases go through a table that names the call, class and
// id to break, and each picks the reader that suits its id.
class SGAudioPropertiesTest : public testing::Test {
protected:
  void SetUp() override
  {
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
    dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), 0);
    grabber = SeqGrab::create();
    ASSERT_TRUE(grabber);
    track = SGChan::create<SGAudio>(grabber.get());
    ASSERT_TRUE(track);
  }
  void TearDown() override
  {
    // Faults are armed through free functions and not on the fixture, so they are cleared here,
    // before the track and grabber are released and the next test begins.
    kvfault::clear();
    track.reset();
    grabber.reset();
    setAudioChannelDefaultDevices("", "");
  }
  std::shared_ptr<kvdev::AudioDevice> dev;
  std::shared_ptr<SeqGrab> grabber;
  std::shared_ptr<SGAudio> track;
};

TEST_F(SGAudioPropertiesTest, ObjectsStringsAndListsRead)
{
  // The starting text differs from the expected one, so the comparison proves that the reader
  // wrote the string.
  std::string uid = "before";
  ASSERT_EQ(readString(*track, AUDR, fourcc("uid "), uid), noErr);
  EXPECT_EQ(uid, "synthetic:0");

  std::unique_ptr<AudioDictionary> device;
  ASSERT_EQ(readObject(*track, AUDR, fourcc("deva"), device), noErr);
  ASSERT_TRUE(device);
  EXPECT_EQ(dictString(*device, kAudioDeviceKeyUID), "synthetic:0");

  std::unique_ptr<AudioDictionaryArray> devices;
  ASSERT_EQ(readArray(*track, AUDO, fourcc("#dva"), devices), noErr);
  ASSERT_TRUE(devices);
  EXPECT_FALSE(devices->empty());

  std::vector<AudioStreamBasicDescription> formats;
  ByteCount bytes = 0;
  ASSERT_EQ(readFormatList(*track, AUDR, formats, &bytes), noErr);
  EXPECT_FALSE(formats.empty());
  // The byte count covers the whole list, not one entry: at 40 bytes a description, three formats
  // would give 120.
  EXPECT_EQ(bytes, formats.size() * sizeof(AudioStreamBasicDescription));

  // Two channels recorded in order: the map reads as two entries, the layout as a whole
  // header at least, with and without asking that it be readable now.
  std::vector<uint8_t> map;
  ASSERT_EQ(readBytes(*track, AUDR, fourcc("cmap"), map), noErr);
  EXPECT_EQ(map.size(), 2 * sizeof(int32_t));
  std::vector<uint8_t> layout;
  ASSERT_EQ(readBytes(*track, AUDR, fourcc("clay"), layout, true), noErr);
  EXPECT_GE(layout.size(), kAudioChannelLayoutHeaderSize);
}

TEST_F(SGAudioPropertiesTest, AFailedReadGivesItsStatusAndNoValue)
{
  struct Case {
    const char* operation;
    OSType cls;
    OSType id;
  };
  // The format list and the layout appear twice, once with the size query failing and once with
  // the read itself failing, since either step can end the read.
  const Case cases[] = {
      {"QTGetComponentProperty", AUDR, fourcc("uid ")},
      {"QTGetComponentProperty", AUDR, fourcc("deva")},
      {"QTGetComponentProperty", AUDO, fourcc("#dva")},
      {"QTGetComponentPropertyInfo", AUDR, fourcc("#frm")},
      {"QTGetComponentProperty", AUDR, fourcc("#frm")},
      {"QTGetComponentPropertyInfo", AUDR, fourcc("clay")},
      {"QTGetComponentProperty", AUDR, fourcc("clay")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + fourccString(c.cls) + "/" + fourccString(c.id));
    kvfault::clear();
    // The class and id narrow the fault to the property under test.
    kvfault::arm(c.operation, deviceGone, c.cls, c.id);
    OSStatus err = noErr;
    if (c.id == fourcc("uid ")) {
      std::string uid = "before";
      err = readString(*track, c.cls, c.id, uid);
      EXPECT_EQ(uid, "before");
    } else if (c.id == fourcc("deva")) {
      std::unique_ptr<AudioDictionary> device;
      err = readObject(*track, c.cls, c.id, device);
      EXPECT_FALSE(device);
    } else if (c.id == fourcc("#dva")) {
      std::unique_ptr<AudioDictionaryArray> devices;
      err = readArray(*track, c.cls, c.id, devices);
      EXPECT_FALSE(devices);
    } else if (c.id == fourcc("#frm")) {
      std::vector<AudioStreamBasicDescription> formats(3);
      ByteCount bytes = 7;
      err = readFormatList(*track, c.cls, formats, &bytes);
      EXPECT_EQ(bytes, 7u); // untouched
    } else {
      // Starts with five bytes so that an empty result shows the reader cleared old contents,
      // unlike the string reader, which keeps them.
      std::vector<uint8_t> layout(5, 1);
      err = readBytes(*track, c.cls, c.id, layout, true);
      EXPECT_TRUE(layout.empty());
    }
    EXPECT_EQ(err, deviceGone);
  }
}

} // namespace
