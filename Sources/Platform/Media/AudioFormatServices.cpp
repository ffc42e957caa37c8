// Audio format services: the label-name and layout tables and the property calls on them.
#include "AudioFormatServices.h"

#include <algorithm>
#include <cstring>

namespace {

// Translates between channel labels, their names, layout tags, channel bitmaps and layout bytes by
// searching constant tables. Both property calls go through answer(), which checks the specifier
// and builds the whole result; one call then reports its size and the other copies it out. A list
// of labels is the common form in between: tags and bitmaps are expanded to labels, which are then
// written as layout bytes or matched to a tag. Discrete labels and tags are computed, not listed.
// Calls share only constant data, so they may come in any order.
struct LabelName {
  uint32_t label;
  const char* name;
};
// clang-format off
constexpr LabelName kLabelNames[] = {
  {kAudioChannelLabel_Unknown, "Unknown"},
  {kAudioChannelLabel_Unused, "Unused"},
  {1, "Left"}, {2, "Right"}, {3, "Center"}, {4, "LFE Screen"},
  {5, "Left Surround"}, {6, "Right Surround"}, {7, "Left Center"}, {8, "Right Center"},
  {9, "Center Surround"}, {10, "Left Surround Direct"}, {11, "Right Surround Direct"},
  {12, "Top Center Surround"}, {13, "Vertical Height Left"}, {14, "Vertical Height Center"},
  {15, "Vertical Height Right"}, {16, "Top Back Left"}, {17, "Top Back Center"},
  {18, "Top Back Right"},
  {33, "Rear Surround Left"}, {34, "Rear Surround Right"}, {35, "Left Wide"},
  {36, "Right Wide"}, {37, "LFE 2"}, {38, "Left Total"}, {39, "Right Total"},
  {40, "Hearing Impaired"}, {41, "Narration"}, {42, "Mono"}, {43, "Dialog Centric Mix"},
  {44, "Center Surround Direct"}, {45, "Haptic"},
  {200, "Ambisonic W"}, {201, "Ambisonic X"}, {202, "Ambisonic Y"}, {203, "Ambisonic Z"},
  {204, "Mid"}, {205, "Side"}, {206, "X"}, {207, "Y"},
  {301, "Headphones Left"}, {302, "Headphones Right"},
};

// Short names for the tag table.
enum : uint32_t {
  L = 1, R = 2, C = 3, LFE = 4, Ls = 5, Rs = 6, Lc = 7, Rc = 8, Cs = 9,
  Rls = 33, Rrs = 34, Lw = 35, Rw = 36, Lt = 38, Rt = 39,
  HL = 301, HR = 302, W = 200, X = 201, Y = 202, Z = 203, Mid = 204, Side = 205,
  XYx = 206, XYy = 207,
};

// Unused places in a row are zero, which is itself a valid label number, so a reader must take the
// count from the tag and not look for an end mark. A layout of more than eight channels needs a
// larger array.
struct TagRow {
  uint32_t tag;
  uint32_t labels[8];  // the first layoutTagChannelCount(tag) count
};
// Row order matters for the search by labels. Tags 108 and 132 carry the same four labels, and 109
// and 118 the same five; the search answers 108 and 109 because they stand first.
constexpr TagRow kTags[] = {
  {layoutTag(100, 1), {C}},                              // mono
  {layoutTag(101, 2), {L, R}},                           // stereo
  {layoutTag(102, 2), {HL, HR}},                         // stereo headphones
  {layoutTag(103, 2), {Lt, Rt}},                         // matrix stereo
  {layoutTag(104, 2), {Mid, Side}},                      // mid/side
  {layoutTag(105, 2), {XYx, XYy}},                       // XY
  {layoutTag(106, 2), {HL, HR}},                         // binaural
  {layoutTag(107, 4), {W, X, Y, Z}},                     // ambisonic B format
  {layoutTag(108, 4), {L, R, Ls, Rs}},                   // quadraphonic
  {layoutTag(109, 5), {L, R, Ls, Rs, C}},                // pentagonal
  {layoutTag(110, 6), {L, R, Ls, Rs, C, Cs}},            // hexagonal
  {layoutTag(111, 8), {L, R, Ls, Rs, C, Cs, Lw, Rw}},    // octagonal
  {layoutTag(113, 3), {L, R, C}},                        // 3.0 A
  {layoutTag(114, 3), {C, L, R}},                        // 3.0 B
  {layoutTag(115, 4), {L, R, C, Cs}},                    // 4.0 A
  {layoutTag(116, 4), {C, L, R, Cs}},                    // 4.0 B
  {layoutTag(117, 5), {L, R, C, Ls, Rs}},                // 5.0 A
  {layoutTag(118, 5), {L, R, Ls, Rs, C}},                // 5.0 B
  {layoutTag(119, 5), {L, C, R, Ls, Rs}},                // 5.0 C
  {layoutTag(120, 5), {C, L, R, Ls, Rs}},                // 5.0 D
  {layoutTag(121, 6), {L, R, C, LFE, Ls, Rs}},           // 5.1 A
  {layoutTag(122, 6), {L, R, Ls, Rs, C, LFE}},           // 5.1 B
  {layoutTag(123, 6), {L, C, R, Ls, Rs, LFE}},           // 5.1 C
  {layoutTag(124, 6), {C, L, R, Ls, Rs, LFE}},           // 5.1 D
  {layoutTag(125, 7), {L, R, C, LFE, Ls, Rs, Cs}},       // 6.1 A
  {layoutTag(126, 8), {L, R, C, LFE, Ls, Rs, Lc, Rc}},   // 7.1 A
  {layoutTag(127, 8), {C, Lc, Rc, L, R, Ls, Rs, LFE}},   // 7.1 B
  {layoutTag(128, 8), {L, R, C, LFE, Ls, Rs, Rls, Rrs}}, // 7.1 C
  {layoutTag(129, 8), {L, R, Ls, Rs, C, LFE, Lc, Rc}},   // 7.1, another order
  {layoutTag(131, 3), {L, R, Cs}},                       // ITU 2.1
  {layoutTag(132, 4), {L, R, Ls, Rs}},                   // ITU 2.2
  {layoutTag(133, 3), {L, R, LFE}},                      // 2.1 with LFE
  {layoutTag(134, 4), {L, R, LFE, Cs}},
  {layoutTag(135, 5), {L, R, LFE, Ls, Rs}},
  {layoutTag(136, 4), {L, R, C, LFE}},
  {layoutTag(137, 5), {L, R, C, LFE, Cs}},
  {layoutTag(138, 5), {L, R, Ls, Rs, LFE}},
  {layoutTag(139, 6), {L, R, Ls, Rs, C, Cs}},            // 6.0
  {layoutTag(140, 7), {L, R, Ls, Rs, C, Rls, Rrs}},      // 7.0
  {layoutTag(141, 6), {C, L, R, Ls, Rs, Cs}},            // 6.0, centre first
  {layoutTag(142, 7), {C, L, R, Ls, Rs, Cs, LFE}},       // 6.1, centre first
  {layoutTag(143, 7), {C, L, R, Ls, Rs, Rls, Rrs}},      // 7.0, centre first
  {layoutTag(144, 8), {C, L, R, Ls, Rs, Rls, Rrs, Cs}},  // octagonal, centre first
  {layoutTag(148, 7), {L, R, Ls, Rs, C, Lc, Rc}},        // 7.0 front
};
// clang-format on

// Bit i of a channel bitmap is label i + 1, for the first 18 bits.
constexpr uint32_t kBitmapBits = 18;

// The high half of a discrete tag, 147. These tags are recognised by this number because their low
// half may be any count from 1 to 65535, too many for rows.
constexpr uint32_t kDiscreteLayout = kAudioChannelLayoutTag_DiscreteInOrder >> 16;

// The size test comes first so that validLayout() is only handed bytes that hold at least a full
// header.
bool wellFormed(std::span<const uint8_t> bytes)
{
  return bytes.size() >= kAudioChannelLayoutHeaderSize && validLayout(bytes.data(), bytes.size());
}

// Copies the four bytes out because a caller's specifier need not be aligned for a 32-bit read.
// The caller must have checked that four bytes exist at the offset.
uint32_t get32(const void* p, size_t at = 0)
{
  uint32_t x;
  std::memcpy(&x, static_cast<const uint8_t*>(p) + at, 4);
  return x;
}

// What a property call answers with: either a layout or a 4-byte value, or a name.
OSStatus answer(uint32_t propertyID, uint32_t specifierSize, const void* specifier,
                std::vector<uint8_t>& bytes, std::optional<std::string>& name)
{
  // A null specifier of size zero passes here and is refused by the size check of each known
  // property before anything is read.
  if (specifierSize && !specifier)
    return paramErr;
  switch (propertyID) {
  case kAudioFormatProperty_ChannelName: {
    if (specifierSize != sizeof(AudioChannelDescription))
      return kAudioFormatBadSpecifierSizeError;
    // Only this case sets the name, and the callers tell a name result from a byte result by that.
    // The label is the first field of the description, hence offset 0.
    name = channelLabelName(get32(specifier));
    return name ? noErr : kAudioFormatUnsupportedPropertyError;
  }
  case kAudioFormatProperty_ChannelLayoutForBitmap: {
    if (specifierSize != 4)
      return kAudioFormatBadSpecifierSizeError;
    const uint32_t bitmap = get32(specifier);
    // A bitmap must have at least one bit, and none from bit 18 up: 0x40000 shifted right by 18
    // leaves 1 and is refused.
    if (bitmap == 0 || bitmap >> kBitmapBits)
      return kAudioFormatUnsupportedPropertyError;
    const auto labels = labelsForChannelBitmap(bitmap);
    // Bitmap 0x3 gives labels 1 and 2, and so a 12-byte header plus two 20-byte descriptions, 52
    // bytes.
    bytes = layoutBytesFromLabels(labels);
    return noErr;
  }
  case kAudioFormatProperty_ChannelLayoutForTag: {
    if (specifierSize != 4)
      return kAudioFormatBadSpecifierSizeError;
    const auto labels = labelsForLayoutTag(get32(specifier));
    if (!labels)
      return kAudioFormatUnknownFormatError;
    bytes = layoutBytesFromLabels(*labels);
    return noErr;
  }
  case kAudioFormatProperty_TagForChannelLayout: {
    const auto* p = static_cast<const uint8_t*>(specifier);
    if (!p || specifierSize < kAudioChannelLayoutHeaderSize)
      return kAudioFormatBadSpecifierSizeError;
    std::span<const uint8_t> layout(p, specifierSize);
    if (!wellFormed(layout))
      return kAudioFormatBadSpecifierSizeError;
    const uint32_t tag = get32(p);
    // A layout that already names a tag gets that same tag back once it is known, without a search
    // by labels. So tag 106 stays 106, while descriptions with the same two labels give 102, the
    // earlier row.
    if (tag != kAudioChannelLayoutTag_UseChannelDescriptions &&
        tag != kAudioChannelLayoutTag_UseChannelBitmap) {
      if (!labelsForLayoutTag(tag))
        return kAudioFormatUnknownFormatError;
      bytes.resize(4);
      std::memcpy(bytes.data(), &tag, 4);
      return noErr;
    }
    const auto labels = labelsOfLayoutBytes(layout);
    // An empty label list, as from a bitmap of zero, finds no tag and ends as an unsupported
    // property.
    const auto found = labels ? layoutTagForLabels(*labels) : std::nullopt;
    if (!found)
      return kAudioFormatUnsupportedPropertyError;
    bytes.resize(4);
    std::memcpy(bytes.data(), &*found, 4);
    return noErr;
  }
  default: return kAudioFormatUnsupportedPropertyError;
  }
}

} // namespace

std::optional<std::string> channelLabelName(uint32_t label)
{
  // Discrete names are built from the offset: label 0x10003 becomes "Discrete 3".
  if (label >= kAudioChannelLabel_Discrete_0 && label <= kAudioChannelLabel_Discrete_Max)
    return "Discrete " + std::to_string(label - kAudioChannelLabel_Discrete_0);
  for (const auto& r : kLabelNames)
    if (r.label == label)
      return std::string(r.name);
  return std::nullopt;
}

std::optional<uint32_t> channelLabelForName(const std::string& name)
{
  for (const auto& r : kLabelNames)
    if (name == r.name)
      return r.label;
  static const std::string discrete = "Discrete ";
  // The name must be longer than the prefix, so there is at least one character for the digit
  // checks and for stoul.
  if (name.size() > discrete.size() && name.compare(0, discrete.size(), discrete) == 0) {
    const std::string digits = name.substr(discrete.size());
    // Five digits are enough for 65535 and keep the number well within range for stoul. Leading
    // zeros are refused because channelLabelName never writes them: "Discrete 0" is accepted,
    // "Discrete 07" is not.
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit) ||
        (digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
    const uint32_t n = uint32_t(std::stoul(digits));
    // Five digits can still be too many: 99999 gets this far and is refused here.
    if (n <= kAudioChannelLabel_Discrete_Max - kAudioChannelLabel_Discrete_0)
      return kAudioChannelLabel_Discrete_0 + n;
  }
  return std::nullopt;
}

std::optional<std::vector<uint32_t>> labelsForLayoutTag(uint32_t tag)
{
  // The whole tag must match a row below, count included, so layout 101 with a count of 3 is
  // unknown and n never exceeds a row's eight places.
  const uint32_t n = layoutTagChannelCount(tag);
  if (tag >> 16 == kDiscreteLayout) {
    if (n == 0)
      return std::nullopt;
    std::vector<uint32_t> out(n);
    for (uint32_t i = 0; i < n; ++i)
      out[i] = kAudioChannelLabel_Discrete_0 + i;
    return out;
  }
  for (const auto& r : kTags)
    if (r.tag == tag)
      return std::vector<uint32_t>(r.labels, r.labels + n);
  return std::nullopt;
}

// Bitmap 0xB has bits 0, 1 and 3 set and gives labels 1, 2 and 4. Higher bits are skipped without
// an error, so a caller that must refuse them checks first, as answer() does.
std::vector<uint32_t> labelsForChannelBitmap(uint32_t bitmap)
{
  std::vector<uint32_t> out;
  for (uint32_t bit = 0; bit < kBitmapBits; ++bit)
    if (bitmap & (1u << bit))
      out.push_back(bit + 1);
  return out;
}

std::optional<uint32_t> layoutTagForLabels(std::span<const uint32_t> labels)
{
  // An empty list would otherwise pass as discrete and give a tag with no channels; more than
  // 65535 labels would not fit the tag's low 16 bits.
  if (labels.empty() || labels.size() > 0xFFFF)
    return std::nullopt;
  bool discrete = true;
  for (size_t i = 0; i < labels.size(); ++i)
    discrete = discrete && labels[i] == kAudioChannelLabel_Discrete_0 + i;
  if (discrete)
    return kAudioChannelLayoutTag_DiscreteInOrder | uint32_t(labels.size());
  // The first row in table order wins where two tags carry the same labels (stereo
  // headphones and binaural).
  for (const auto& r : kTags)
    if (layoutTagChannelCount(r.tag) == labels.size() &&
        std::equal(labels.begin(), labels.end(), r.labels))
      return r.tag;
  return std::nullopt;
}

std::span<const uint32_t> knownLayoutTags()
{
  // Built once, on the first call, and kept until the program ends, so the returned span stays
  // valid for callers.
  static const std::vector<uint32_t> tags = [] {
    std::vector<uint32_t> v;
    for (const auto& r : kTags)
      v.push_back(r.tag);
    return v;
  }();
  return tags;
}

std::vector<uint8_t> layoutBytesFromLabels(std::span<const uint32_t> labels)
{
  // The vector starts zeroed, which already gives tag 0 (use the descriptions) and bitmap 0; only
  // the count at offset 8 and the descriptions are written.
  std::vector<uint8_t> out(kAudioChannelLayoutHeaderSize +
                           labels.size() * sizeof(AudioChannelDescription));
  const uint32_t n = uint32_t(labels.size());
  std::memcpy(out.data() + 8, &n, 4);
  for (size_t i = 0; i < labels.size(); ++i) {
    AudioChannelDescription d;
    d.mChannelLabel = labels[i];
    std::memcpy(out.data() + kAudioChannelLayoutHeaderSize + i * sizeof(d), &d, sizeof(d));
  }
  return out;
}

std::optional<std::vector<uint32_t>> labelsOfLayoutBytes(std::span<const uint8_t> bytes)
{
  if (!wellFormed(bytes))
    return std::nullopt;
  const uint32_t tag = get32(bytes.data(), 0);
  if (tag == kAudioChannelLayoutTag_UseChannelBitmap)
    return labelsForChannelBitmap(get32(bytes.data(), 4));
  if (tag != kAudioChannelLayoutTag_UseChannelDescriptions)
    return labelsForLayoutTag(tag);
  // The count comes from the bytes themselves, and the loop has no bounds check of its own: it
  // relies on the wellFormed() test above.
  const uint32_t n = get32(bytes.data(), 8);
  std::vector<uint32_t> out(n);
  for (uint32_t i = 0; i < n; ++i)
    out[i] = get32(bytes.data(), kAudioChannelLayoutHeaderSize + size_t(i) * 20);
  return out;
}

// Builds the full answer just to measure it. For a name the size is that of the pointer slot, not
// of the text. Without an output pointer the call still tells whether the property can be
// answered.
OSStatus AudioFormatGetPropertyInfo(uint32_t propertyID, uint32_t specifierSize,
                                    const void* specifier, uint32_t* outPropertyDataSize)
{
  std::vector<uint8_t> bytes;
  std::optional<std::string> name;
  const OSStatus st = answer(propertyID, specifierSize, specifier, bytes, name);
  if (st)
    return st;
  if (outPropertyDataSize)
    *outPropertyDataSize = name ? uint32_t(sizeof(void*)) : uint32_t(bytes.size());
  return noErr;
}

OSStatus AudioFormatGetProperty(uint32_t propertyID, uint32_t specifierSize, const void* specifier,
                                uint32_t* ioPropertyDataSize, void* outPropertyData)
{
  if (!ioPropertyDataSize || !outPropertyData)
    return paramErr;
  std::vector<uint8_t> bytes;
  std::optional<std::string> name;
  const OSStatus st = answer(propertyID, specifierSize, specifier, bytes, name);
  if (st)
    return st;
  if (name) {
    // Room is checked before the string is allocated, so a refused call leaves nothing for the
    // caller to free.
    if (*ioPropertyDataSize < sizeof(void*))
      return kAudioFormatBadPropertySizeError;
    auto* s = new std::string(std::move(*name));
    std::memcpy(outPropertyData, &s, sizeof(s));
    *ioPropertyDataSize = sizeof(void*);
    return noErr;
  }
  // Too little room writes nothing and leaves the caller's size as it was; extra room is fine, and
  // the size is then lowered to what was written.
  if (*ioPropertyDataSize < bytes.size())
    return kAudioFormatBadPropertySizeError;
  std::memcpy(outPropertyData, bytes.data(), bytes.size());
  *ioPropertyDataSize = uint32_t(bytes.size());
  return noErr;
}
