// Channel-label names and channel-layout expansion, through the property calls the panel
// and the strips use.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "Media/AudioFormatServices.h"

namespace {

// Drives the audio format property calls as a caller would: ask for the size, fetch the value,
// then compare it with direct helpers such as channelLabelForName and labelsOfLayoutBytes.
// nameThroughProperty and expand hold that size-then-fetch order and hand the status back through
// a pointer, so a test can check why a call was refused. Layouts travel as flat bytes: a header
// with tag, bitmap and count at offsets 0, 4 and 8, then 20 bytes for each channel.
std::optional<std::string> nameThroughProperty(uint32_t label, OSStatus* status = nullptr)
{
  AudioChannelDescription d;
  d.mChannelLabel = label;
  uint32_t size = 0;
  // The specifier is the whole description although only its label is set; a bare 4-byte label is
  // refused, as a later test shows.
  OSStatus st = AudioFormatGetPropertyInfo(kAudioFormatProperty_ChannelName, sizeof(d), &d, &size);
  std::optional<std::string> out;
  if (!st) {
    // The value is a pointer to a string, so the size is that of one pointer and not of the text.
    EXPECT_EQ(size, sizeof(void*));
    std::string* s = nullptr;
    st = AudioFormatGetProperty(kAudioFormatProperty_ChannelName, sizeof(d), &d, &size, &s);
    if (!st) {
      // The string handed out belongs to the caller, so it is freed here once its text has been
      // copied.
      std::unique_ptr<std::string> owned(s);
      out = *owned;
    }
  }
  if (status)
    *status = st;
  return out;
}

// Returns an empty vector when the size query fails, but a buffer of the announced size when only
// the fetch fails. Look at status before reading the bytes.
std::vector<uint8_t> expand(uint32_t property, uint32_t specifier, OSStatus* status)
{
  uint32_t size = 0;
  *status = AudioFormatGetPropertyInfo(property, 4, &specifier, &size);
  if (*status)
    return {};
  std::vector<uint8_t> out(size);
  *status = AudioFormatGetProperty(property, 4, &specifier, &size, out.data());
  EXPECT_EQ(size, out.size());
  return out;
}

uint32_t labelAt(const std::vector<uint8_t>& layout, size_t i)
{
  uint32_t l;
  // The label opens each 20-byte entry, so channel 1 is read at header + 20. Nothing checks i, so
  // it must be below the channel count. The memcpy avoids a misaligned read.
  std::memcpy(&l, layout.data() + kAudioChannelLayoutHeaderSize + i * 20, 4);
  return l;
}

TEST(ChannelLabelNames, EveryMenuLabelHasADistinctNameThatLeadsBack)
{
  // The labels the channel strips offer, then a run of discrete ones.
  std::vector<uint32_t> labels = {kAudioChannelLabel_Unknown};
  // Stops at 18 because 19 has no name, which the refusal test relies on.
  for (uint32_t l = 1; l <= 18; ++l)
    labels.push_back(l);
  for (uint32_t l = 33; l <= 37; ++l)
    labels.push_back(l);
  labels.push_back(42);
  labels.push_back(44);
  for (uint32_t d = 0; d < 18; ++d)
    labels.push_back(kAudioChannelLabel_Discrete_0 + d);

  std::set<std::string> seen;
  for (uint32_t l : labels) {
    const auto name = nameThroughProperty(l);
    // Must be an ASSERT: the lines below dereference name.
    ASSERT_TRUE(name) << l;
    EXPECT_FALSE(name->empty()) << l;
    EXPECT_TRUE(seen.insert(*name).second) << "name used twice: " << *name;
    EXPECT_EQ(channelLabelForName(*name), l) << *name;
  }
  EXPECT_EQ(nameThroughProperty(kAudioChannelLabel_Left), "Left");
  // The number in the name counts from zero, as the labels do: 0x10005 is "Discrete 5".
  EXPECT_EQ(nameThroughProperty(kAudioChannelLabel_Discrete_0 + 5), "Discrete 5");
}

TEST(ChannelLabelNames, UnknownLabelsAndBadCallsAreRefused)
{
  OSStatus st = 0;
  EXPECT_FALSE(nameThroughProperty(19, &st)); // a gap in the numbering
  EXPECT_EQ(st, kAudioFormatUnsupportedPropertyError);
  EXPECT_FALSE(nameThroughProperty(0x20000, &st)); // past the discrete range
  EXPECT_EQ(st, kAudioFormatUnsupportedPropertyError);

  // Label 1 has a name, so only the specifier's size can be the reason for the refusal.
  uint32_t label = 1, size = 0;
  EXPECT_EQ(AudioFormatGetPropertyInfo(kAudioFormatProperty_ChannelName, 4, &label, &size),
            kAudioFormatBadSpecifierSizeError);
  AudioChannelDescription d;
  d.mChannelLabel = 1;
  std::string* s = nullptr;
  size = 2; // too little room for the slot
  EXPECT_EQ(AudioFormatGetProperty(kAudioFormatProperty_ChannelName, sizeof(d), &d, &size, &s),
            kAudioFormatBadPropertySizeError);
  // A refused call must leave the output alone, or a caller could free a stray pointer.
  EXPECT_EQ(s, nullptr);
  // Names match exactly: leading zeros, a missing number or another case would otherwise give one
  // label several spellings.
  EXPECT_FALSE(channelLabelForName("Discrete 007"));
  EXPECT_FALSE(channelLabelForName("Discrete "));
  EXPECT_FALSE(channelLabelForName("left"));
}

TEST(LayoutExpansion, EveryTagExpandsToItsCountAndBack)
{
  for (uint32_t tag : knownLayoutTags()) {
    OSStatus st = 0;
    const auto layout = expand(kAudioFormatProperty_ChannelLayoutForTag, tag, &st);
    ASSERT_EQ(st, noErr) << std::hex << tag;
    // Strictly greater, so a tag that expands to a bare header without channels fails too.
    ASSERT_TRUE(layout.size() > kAudioChannelLayoutHeaderSize &&
                validLayout(layout.data(), layout.size()));
    const auto labels = labelsOfLayoutBytes(layout);
    ASSERT_TRUE(labels);
    EXPECT_EQ(labels->size(), layoutTagChannelCount(tag)) << std::hex << tag;
    EXPECT_EQ(std::set<uint32_t>(labels->begin(), labels->end()).size(), labels->size())
        << "a label twice in " << std::hex << tag;

    // Back to a tag: one carrying the same labels (two tags may share them).
    uint32_t back = 0, size = 4;
    // The roles are swapped here: layout bytes go in as the specifier and a 4-byte tag comes out.
    ASSERT_EQ(AudioFormatGetProperty(kAudioFormatProperty_TagForChannelLayout,
                                     uint32_t(layout.size()), layout.data(), &size, &back),
              noErr);
    EXPECT_EQ(labelsForLayoutTag(back), labels) << std::hex << tag;
  }
}

TEST(LayoutExpansion, TagsBitmapsAndDescriptionsAgree)
{
  struct Case {
    const char* what;
    uint32_t property;
    uint32_t specifier;
    std::vector<uint32_t> labels;
  };
  // Labels are listed in channel order. In a bitmap, bit n stands for label n + 1, lowest bit
  // first: 0x4 | 0x8 | 0x20 sets bits 2, 3 and 5 and gives labels 3, 4 and 6.
  const Case cases[] = {
      {"stereo tag",
       kAudioFormatProperty_ChannelLayoutForTag,
       kAudioChannelLayoutTag_Stereo,
       {1, 2}},
      {"mono tag", kAudioFormatProperty_ChannelLayoutForTag, kAudioChannelLayoutTag_Mono, {3}},
      {"5.1 A tag",
       kAudioFormatProperty_ChannelLayoutForTag,
       kAudioChannelLayoutTag_MPEG_5_1_A,
       {1, 2, 3, 4, 5, 6}},
      {"discrete 3",
       kAudioFormatProperty_ChannelLayoutForTag,
       kAudioChannelLayoutTag_DiscreteInOrder | 3,
       {0x10000, 0x10001, 0x10002}},
      {"bitmap L R", kAudioFormatProperty_ChannelLayoutForBitmap, 0x3, {1, 2}},
      {"bitmap C LFE Rs", kAudioFormatProperty_ChannelLayoutForBitmap, 0x4 | 0x8 | 0x20, {3, 4, 6}},
      {"bitmap top back right", kAudioFormatProperty_ChannelLayoutForBitmap, 1u << 17, {18}},
  };
  for (const auto& c : cases) {
    OSStatus st = 0;
    const auto layout = expand(c.property, c.specifier, &st);
    ASSERT_EQ(st, noErr) << c.what;
    // Stereo, for example, takes the header plus 40 bytes. The ASSERT also guards the raw reads
    // that follow.
    ASSERT_EQ(layout.size(), kAudioChannelLayoutHeaderSize + 20 * c.labels.size()) << c.what;
    uint32_t tag, count;
    std::memcpy(&tag, layout.data(), 4);
    std::memcpy(&count, layout.data() + 8, 4);
    // The expansion spells out its channels, so the tag field says that descriptions follow and
    // does not repeat the tag asked for.
    EXPECT_EQ(tag, kAudioChannelLayoutTag_UseChannelDescriptions) << c.what;
    EXPECT_EQ(count, c.labels.size()) << c.what;
    for (size_t i = 0; i < c.labels.size(); ++i)
      EXPECT_EQ(labelAt(layout, i), c.labels[i]) << c.what << " channel " << i;

    // The same layout given by its tag or bitmap reads as the same labels.
    std::vector<uint8_t> header(kAudioChannelLayoutHeaderSize, 0);
    // A bare header with a count of 0 is enough in this form, since the tag or bitmap alone
    // determines the channels.
    if (c.property == kAudioFormatProperty_ChannelLayoutForTag) {
      std::memcpy(header.data(), &c.specifier, 4);
    } else {
      std::memcpy(header.data(), &kAudioChannelLayoutTag_UseChannelBitmap, 4);
      std::memcpy(header.data() + 4, &c.specifier, 4);
    }
    EXPECT_EQ(labelsOfLayoutBytes(header), c.labels) << c.what;
  }
}

TEST(LayoutExpansion, WhatNoTableKnowsIsRefused)
{
  OSStatus st = 0;
  expand(kAudioFormatProperty_ChannelLayoutForTag, layoutTag(101, 3), &st); // wrong count
  EXPECT_EQ(st, kAudioFormatUnknownFormatError);
  // No count is added to the discrete tag, so it asks for zero channels.
  expand(kAudioFormatProperty_ChannelLayoutForTag, kAudioChannelLayoutTag_DiscreteInOrder, &st);
  EXPECT_EQ(st, kAudioFormatUnknownFormatError);
  // Bitmaps are refused with a different status from tags, both with no bit set and with bit 20.
  expand(kAudioFormatProperty_ChannelLayoutForBitmap, 0, &st);
  EXPECT_EQ(st, kAudioFormatUnsupportedPropertyError);
  expand(kAudioFormatProperty_ChannelLayoutForBitmap, 1u << 20, &st);
  EXPECT_EQ(st, kAudioFormatUnsupportedPropertyError);

  // Labels in an order no tag has: no tag.
  const std::vector<uint32_t> odd = {2, 1, 3};
  // The layout is well formed, so this refusal comes from the tag search, unlike the size error
  // below.
  auto layout = layoutBytesFromLabels(odd);
  uint32_t tag = 0, size = 4;
  EXPECT_EQ(AudioFormatGetProperty(kAudioFormatProperty_TagForChannelLayout,
                                   uint32_t(layout.size()), layout.data(), &size, &tag),
            kAudioFormatUnsupportedPropertyError);
  // A layout whose count does not match its bytes is not read past.
  layout.resize(layout.size() - 1);
  EXPECT_EQ(AudioFormatGetProperty(kAudioFormatProperty_TagForChannelLayout,
                                   uint32_t(layout.size()), layout.data(), &size, &tag),
            kAudioFormatBadSpecifierSizeError);
  EXPECT_FALSE(labelsOfLayoutBytes(layout));
  // Too little room for the expansion.
  uint32_t stereo = kAudioChannelLayoutTag_Stereo;
  // Stereo needs two 20-byte entries after the header, far more than 12 bytes.
  std::vector<uint8_t> small(12);
  size = 12;
  EXPECT_EQ(AudioFormatGetProperty(kAudioFormatProperty_ChannelLayoutForTag, 4, &stereo, &size,
                                   small.data()),
            kAudioFormatBadPropertySizeError);
  EXPECT_EQ(AudioFormatGetPropertyInfo(fourcc("zzzz"), 4, &stereo, &size),
            kAudioFormatUnsupportedPropertyError);
}

TEST(LayoutExpansion, DiscreteLabelsInOrderAreTheDiscreteTag)
{
  const std::vector<uint32_t> discrete = {0x10000, 0x10001, 0x10002, 0x10003, 0x10004};
  EXPECT_EQ(layoutTagForLabels(discrete), kAudioChannelLayoutTag_DiscreteInOrder | 5);
  // Both labels are discrete, but 0x10001 is missing. A tag that holds only a count could not tell
  // this pair from 0x10000, 0x10001.
  const std::vector<uint32_t> gap = {0x10000, 0x10002};
  EXPECT_FALSE(layoutTagForLabels(gap));
  EXPECT_FALSE(layoutTagForLabels({}));
}

} // namespace
