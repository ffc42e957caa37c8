// User-data lists and channel settings on their own.
#include <gtest/gtest.h>

#include "Base/ByteStream.h"
#include "Base/FaultSwitch.h"
#include "Movies/UserData.h"
#include "TestKinds.h"

using namespace kvtest;

namespace {

// The bytes are copied out because the handle that holds them is released on return.
std::vector<uint8_t> flatten(UserData ud)
{
  HandleOwner h(NewHandle(0));
  EXPECT_EQ(PutUserDataIntoHandle(ud, h.get()), 0);
  auto b = HandleBytes(h.get());
  return {b.begin(), b.end()};
}

OSErr read(const std::vector<uint8_t>& bytes, UserDataOwner& out)
{
  HandleOwner h(NewHandleFromBytes(bytes));
  return NewUserDataFromHandle(h.get(), out.out());
}

TEST(UserData, ItemsRoundTripInOrderByTypeAndIndex)
{
  UserDataOwner ud;
  ASSERT_EQ(NewUserData(ud.out()), 0);
  // An empty item and one with a NUL inside show that lengths come from the list and not from the
  // contents. The two "abcd" items have another type between them.
  const std::vector<std::pair<OSType, std::string>> items = {
      {fourcc("abcd"), "one"}, {fourcc("wxyz"), ""}, {fourcc("abcd"), std::string("t\0o", 3)}};
  for (auto& [t, s] : items) {
    HandleOwner h(NewHandleFromBytes(bytesOf(s)));
    ASSERT_EQ(AddUserData(ud.get(), h.get(), t), 0);
  }
  UserDataOwner back;
  ASSERT_EQ(read(flatten(ud.get()), back), 0);
  EXPECT_EQ(CountUserDataType(back.get(), fourcc("abcd")), 2);
  EXPECT_EQ(CountUserDataType(back.get(), fourcc("wxyz")), 1);
  EXPECT_EQ(CountUserDataType(back.get(), fourcc("none")), 0);
  HandleOwner h(NewHandle(0));
  // The index counts from 1 within one type, so "abcd" number 2 is the third item of the list.
  ASSERT_EQ(GetUserData(back.get(), h.get(), fourcc("abcd"), 2), 0);
  EXPECT_EQ(std::vector<uint8_t>(HandleBytes(h.get()).begin(), HandleBytes(h.get()).end()),
            bytesOf(std::string("t\0o", 3)));
  ASSERT_EQ(GetUserData(back.get(), h.get(), fourcc("wxyz"), 1), 0);
  // The handle still held three bytes from the call before; an empty item must shrink it to
  // nothing.
  EXPECT_EQ(GetHandleSize(h.get()), 0u);
  // An index past the last item is not found, while index 0 is a wrong argument, as counting
  // starts at 1.
  EXPECT_EQ(GetUserData(back.get(), h.get(), fourcc("abcd"), 3), userDataItemNotFound);
  EXPECT_EQ(GetUserData(back.get(), h.get(), fourcc("abcd"), 0), paramErr);
  // Flattening the list read back gives the same bytes, so neither order nor contents changed.
  EXPECT_EQ(flatten(back.get()), flatten(ud.get()));
}

TEST(UserData, NullArgumentsAndFaultsGiveStatuses)
{
  UserDataOwner ud;
  EXPECT_EQ(NewUserDataFromHandle(nullptr, ud.out()), nilHandleErr);
  EXPECT_EQ(ud.get(), nullptr);
  EXPECT_EQ(PutUserDataIntoHandle(nullptr, nullptr), paramErr);
  kvfault::arm("NewUserDataFromHandle", memFullErr);
  UserDataOwner empty;
  ASSERT_EQ(NewUserData(empty.out()), 0);
  // The armed fault fails one call and is then used up, which is why the same read succeeds right
  // after.
  EXPECT_EQ(read(flatten(empty.get()), ud), memFullErr);
  EXPECT_EQ(read(flatten(empty.get()), ud), 0);
  kvfault::clear();
}

class ChannelSettingsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    registerTestKinds();
    sg = SeqGrab::create();
    ASSERT_TRUE(sg);
  }
  std::unique_ptr<SeqGrab> sg;
};

TEST_F(ChannelSettingsTest, OneChannelsSettingsGoToAnotherChannel)
{
  auto from = SGChan::create<TestAudioTrack>(sg.get());
  auto to = SGChan::create<TestAudioTrack>(sg.get());
  setKeptSettings(*from, "uid=card2;gain=0.7");
  // Values other than the usage of 3 a TestAudioTrack starts with, so that equality afterwards
  // proves a copy.
  from->setUsage(5);
  from->setPreviewFlags(9);
  UserDataOwner ud;
  ASSERT_EQ(SGGetChannelSettings(sg->seqGrabComponent(), from->chanComponent(), ud.out(), 0), 0);
  EXPECT_EQ(CountUserDataType(ud.get(), kSGChannelSettingsType), 1);
  ASSERT_EQ(SGSetChannelSettings(sg->seqGrabComponent(), to->chanComponent(), ud.get(), 0), 0);
  EXPECT_EQ(keptSettings(*to), bytesOf("uid=card2;gain=0.7"));
  EXPECT_EQ(to->usage(), 5);
  EXPECT_EQ(to->previewFlags(), 9);
}

TEST_F(ChannelSettingsTest, BadChannelListsAreRefused)
{
  auto to = SGChan::create<TestAudioTrack>(sg.get());
  setKeptSettings(*to, "kept");
  SGChannel c = to->chanComponent();
  // Puts the item into the list directly, so that record bytes of any shape reach
  // SGSetChannelSettings. The caller owns the list and disposes of it at the end of each case.
  auto list = [](OSType type, std::vector<uint8_t> bytes) {
    UserData ud = nullptr;
    NewUserData(&ud);
    ud->items.emplace_back(type, std::move(bytes));
    return ud;
  };
  struct Case {
    const char* what;
    UserData ud;
    OSErr status;
  } cases[] = {
      {"no chan item", list(fourcc("xxxx"), {}), OSErr(userDataItemNotFound)},
      {"empty record", list(kSGChannelSettingsType, {}), OSErr(badSettingsData)},
      {"newer record", list(kSGChannelSettingsType, {0xFF, 0xFF}), OSErr(settingsVersionTooNew)},
      {"length past the end",
       list(kSGChannelSettingsType,
            {0, 1, 'a', 'u', 'd', 'i', 0, 0, 0, 3, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 'x'}),
       OSErr(badSettingsData)},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(SGSetChannelSettings(sg->seqGrabComponent(), c, k.ud, 0), k.status);
    // Checked after each refusal: a bad record must leave the channel's earlier settings alone.
    EXPECT_EQ(keptSettings(*to), bytesOf("kept"));
    DisposeUserData(k.ud);
  }
  // With both the channel and the list null, the channel decides the status.
  EXPECT_EQ(SGSetChannelSettings(sg->seqGrabComponent(), nullptr, nullptr, 0), badSGChannel);
  // A channel of another grabber is not this grabber's.
  auto other = SeqGrab::create();
  UserDataOwner ud;
  EXPECT_EQ(SGGetChannelSettings(other->seqGrabComponent(), c, ud.out(), 0), badSGChannel);
}

TEST_F(ChannelSettingsTest, LegacySoundChannelKeepsItsBytes)
{
  SGChannel s = nullptr;
  ASSERT_EQ(SGNewChannel(sg->seqGrabComponent(), SoundMediaType, &s), 0);
  EXPECT_EQ(s->mediaType(), SoundMediaType);
  EXPECT_EQ(s->setSettings(bytesOf("old setup")), 0);
  std::vector<uint8_t> out;
  EXPECT_EQ(s->getSettings(out), 0);
  EXPECT_EQ(out, bytesOf("old setup"));
  // One byte over the limit is refused, and the reading after it shows the earlier settings still
  // in place.
  EXPECT_EQ(s->setSettings(std::vector<uint8_t>(kChannelSettingsMaxBytes + 1)), badSettingsData);
  s->getSettings(out);
  EXPECT_EQ(out, bytesOf("old setup"));
  // This channel was made straight from the platform, with no track to look after it, so the test
  // disposes of it.
  SGDisposeChannel(sg->seqGrabComponent(), s);
}

} // namespace
