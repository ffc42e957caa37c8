// V4L2: the pure part, a node's description mapped to our device, the pixel format table,
// and the text form recorded devices are kept in. Pure functions; any thread.
#include "Devices/V4L2/V4L2Internal.h"

#include <linux/videodev2.h>
#include <charconv>
#include <cmath>
#include <string_view>

namespace kvdev {
using namespace v4l2;

namespace {

// A row added here makes the format both listed and requestable. A packed 4:2:2 one must also be
// added to isRawCodec in V4L2Capture.cpp, or its frames go out with neither size check nor
// repacking.
constexpr V4L2FormatRow kFormatTable[] = {
    {V4L2_PIX_FMT_YUYV, fourcc("yuvs")},
    {V4L2_PIX_FMT_UYVY, fourcc("2vuy")},
    {V4L2_PIX_FMT_MJPEG, fourcc("jpeg")},
    {V4L2_PIX_FMT_JPEG, fourcc("jpeg")}, // older drivers say JPEG for the same thing
    {V4L2_PIX_FMT_H264, fourcc("avc1")},
};

// The words are views into `line`, so its text must outlive them. Runs of blanks give no empty
// words, and a blank line gives none at all.
std::vector<std::string_view> splitWords(std::string_view line)
{
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t')
      ++j;
    if (j > i)
      words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// What follows the keyword, trimmed.
std::string restOf(std::string_view line, std::string_view keyword)
{
  // The keyword must occur in the line. Callers pass the line's first word, so the first match is
  // the keyword itself: "card card reader" gives "card reader".
  auto at = line.find(keyword);
  std::string_view rest = line.substr(at + keyword.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
    rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
    rest.remove_suffix(1);
  return std::string(rest);
}

// The whole string must be a number that fits 32 bits: signs, trailing characters and overflow all
// fail. The 0x prefix is optional in base 16, since from_chars does not take one itself.
bool parseUint(std::string_view s, uint32_t* out, int base = 10)
{
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    s.remove_prefix(2);
  if (s.empty())
    return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits at the first separator: "640x480" gives 640 and 480, while "1x2x3" fails because "2x3" is
// not a number.
bool parsePair(std::string_view s, char sep, uint32_t* a, uint32_t* b)
{
  const auto at = s.find(sep);
  return at != std::string_view::npos && parseUint(s.substr(0, at), a) &&
         parseUint(s.substr(at + 1), b);
}

} // namespace

// ---- format mapping ----

std::span<const V4L2FormatRow> v4l2FormatTable() { return kFormatTable; }

OSType codecFromV4L2(uint32_t pixelFormat)
{
  for (const auto& row : kFormatTable)
    if (row.pixelFormat == pixelFormat)
      return row.codec;
  return 0;
}

// Returns the first match, so the order of the table decides: "jpeg" asks for MJPEG, not JPEG.
uint32_t v4l2FromCodec(OSType codec)
{
  for (const auto& row : kFormatTable)
    if (row.codec == codec)
      return row.pixelFormat;
  return 0;
}

// ---- the pure mapping ----

std::optional<VideoDeviceInfo> videoDeviceFromV4L2(const V4L2DeviceDescription& d)
{
  // Both bits are needed. Caps of 0x04200001 pass, holding capture (0x00000001) and streaming
  // (0x04000000).
  if (!(d.capabilities & V4L2_CAP_VIDEO_CAPTURE) || !(d.capabilities & V4L2_CAP_STREAMING))
    return std::nullopt;
  VideoDeviceInfo info;
  // Built from the path alone, so a node that returns under the same path keeps its uid;
  // V4L2State::upsert relies on that to report Revived.
  info.uid = kUidPrefix + d.path;
  info.name = d.card.empty() ? d.path : d.card;
  info.backend = "v4l2";
  info.alive = true;
  for (const auto& in : d.inputs)
    info.inputs.push_back({in});
  if (info.inputs.size() >= 2)
    info.flags |= kVideoDeviceInputsAsDevices;
  for (const auto& pf : d.formats) {
    const OSType codec = codecFromV4L2(pf.pixelFormat);
    if (!codec)
      continue;
    for (const auto& s : pf.sizes) {
      // The upper bound keeps both sides within int32_t and a raw frame at 16384 * 16384 * 2 bytes
      // at most.
      if (s.width == 0 || s.height == 0 || s.width > 16384 || s.height > 16384)
        continue;
      VideoFormat f{codec, int32_t(s.width), int32_t(s.height), {}};
      // Intervals are seconds per frame, so the rate is the inverse: 1/30 gives 30. A zero in
      // either place is dropped, which also avoids dividing by zero. A size left without rates is
      // still listed.
      for (const auto& iv : s.intervals)
        if (iv.numerator != 0 && iv.denominator != 0)
          f.frameRates.push_back(double(iv.denominator) / double(iv.numerator));
      // Sorted first because unique removes only neighbouring equals. Fastest first matters too:
      // chooseFormat takes the front when no rate is asked for.
      std::sort(f.frameRates.begin(), f.frameRates.end(), std::greater<>());
      f.frameRates.erase(std::unique(f.frameRates.begin(), f.frameRates.end()), f.frameRates.end());
      // The same codec and size twice (MJPG beside JPEG): keep one, unite the rates.
      auto dup = std::find_if(info.formats.begin(), info.formats.end(), [&](const VideoFormat& g) {
        return g.codec == f.codec && g.width == f.width && g.height == f.height;
      });
      if (dup == info.formats.end()) {
        info.formats.push_back(std::move(f));
      } else {
        // MJPG at 30 and 15 beside JPEG at 25 and 15 becomes one entry with 30, 25 and 15.
        dup->frameRates.insert(dup->frameRates.end(), f.frameRates.begin(), f.frameRates.end());
        std::sort(dup->frameRates.begin(), dup->frameRates.end(), std::greater<>());
        dup->frameRates.erase(std::unique(dup->frameRates.begin(), dup->frameRates.end()),
                              dup->frameRates.end());
      }
    }
  }
  if (info.formats.empty())
    return std::nullopt;
  return info;
}

std::optional<std::vector<V4L2DeviceDescription>> parseV4L2Descriptions(std::string_view text)
{
  std::vector<V4L2DeviceDescription> out;
  size_t pos = 0;
  // With `<=` the empty rest after a final newline is read as one more blank line, which is
  // harmless. An empty text thus gives an empty list, not a failure.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The cut applies inside values too: "card Cam #2" yields the name "Cam".
    if (auto hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const auto words = splitWords(line);
    if (words.empty())
      continue;
    const std::string_view key = words[0];
    if (key == "device") {
      if (words.size() != 2 || out.size() >= kMaxDevices)
        return std::nullopt;
      out.emplace_back();
      out.back().path = std::string(words[1]);
      continue;
    }
    if (out.empty())
      return std::nullopt; // everything belongs to a device
    auto& d = out.back();
    if (key == "driver") {
      d.driver = restOf(line, key);
    } else if (key == "card") {
      d.card = restOf(line, key);
    } else if (key == "bus") {
      d.busInfo = restOf(line, key);
    } else if (key == "caps") {
      // Read as hexadecimal even without 0x, so "10" means 16.
      if (words.size() != 2 || !parseUint(words[1], &d.capabilities, 16))
        return std::nullopt;
    } else if (key == "input") {
      if (words.size() < 2 || d.inputs.size() >= kMaxInputs)
        return std::nullopt;
      d.inputs.push_back(restOf(line, key));
    } else if (key == "format") {
      if (words.size() < 2 || words[1].size() != 4 || d.formats.size() >= kMaxFormats)
        return std::nullopt;
      V4L2PixelFormat pf;
      const auto cc = words[1];
      pf.pixelFormat = v4l2_fourcc(cc[0], cc[1], cc[2], cc[3]);
      pf.description = words.size() > 2 ? restOf(line.substr(line.find(cc) + 4), "") : "";
      d.formats.push_back(std::move(pf));
    } else if (key == "size") {
      // A size belongs to the latest format line, so one that comes before any format fails the
      // text.
      if (words.size() < 2 || d.formats.empty() || d.formats.back().sizes.size() >= kMaxSizes)
        return std::nullopt;
      V4L2FrameSize s;
      if (!parsePair(words[1], 'x', &s.width, &s.height))
        return std::nullopt;
      // The subtraction cannot wrap, as at least two words were required above.
      if (words.size() - 2 > kMaxIntervals)
        return std::nullopt;
      for (size_t i = 2; i < words.size(); ++i) {
        V4L2Interval iv;
        if (!parsePair(words[i], '/', &iv.numerator, &iv.denominator))
          return std::nullopt;
        s.intervals.push_back(iv);
      }
      d.formats.back().sizes.push_back(std::move(s));
    } else {
      // An unknown keyword fails the whole text, so a misspelt line in a fixture is noticed rather
      // than skipped.
      return std::nullopt;
    }
  }
  return out;
}

} // namespace kvdev
