// The format mapping between PipeWire's video formats and ours, and the reading of a
// node's EnumFormat params.
#include "Devices/PipeWire/PipeWireCamera.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cstring>

namespace kvdev {
namespace {

// Turns a node's EnumFormat params into VideoFormat entries by way of one table, which serves the
// lookups in both directions. A param's format, size and rate properties are collected first, in
// whatever order they come, and combined only afterwards. The monitor does this for each param and
// merges the results, so a camera that spreads its offers over several params ends up with one
// entry per codec and size.
constexpr PipeWireFormatRow kFormatTable[] = {
    {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_YUY2, fourcc("yuvs")},
    {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_UYVY, fourcc("2vuy")},
    {SPA_MEDIA_SUBTYPE_mjpg, 0, fourcc("jpeg")},
    {SPA_MEDIA_SUBTYPE_h264, 0, fourcc("avc1")},
};

// The values of a property pod, whatever its choice kind: the plain value, or the choice's
// default followed by its alternatives (enum) or its bounds (range).
template <class T>
std::vector<T> podValues(const spa_pod* pod, uint32_t valueType, uint32_t* choiceOut = nullptr)
{
  uint32_t n = 0, choice = 0;
  const spa_pod* values = spa_pod_get_values(pod, &n, &choice);
  if (choiceOut)
    *choiceOut = choice;
  std::vector<T> out;
  // Values of another type, or smaller than T, give an empty list instead of a read past their
  // end.
  if (!values || values->type != valueType || values->size < sizeof(T))
    return out;
  const auto* body = static_cast<const uint8_t*>(SPA_POD_BODY_CONST(values));
  for (uint32_t i = 0; i < n; ++i) {
    T v;
    // Steps by the size the pod states, which may exceed sizeof(T).
    std::memcpy(&v, body + size_t(i) * values->size, sizeof(T));
    out.push_back(v);
  }
  return out;
}

} // namespace

std::span<const PipeWireFormatRow> pipeWireFormatTable() { return kFormatTable; }

OSType codecFromPipeWire(uint32_t mediaSubtype, uint32_t videoFormat)
{
  // Only raw rows compare videoFormat; a compressed subtype matches whatever value comes with it.
  for (const auto& row : kFormatTable)
    if (row.mediaSubtype == mediaSubtype &&
        (mediaSubtype != SPA_MEDIA_SUBTYPE_raw || row.videoFormat == videoFormat))
      return row.codec;
  return 0;
}

std::optional<PipeWireFormatRow> pipeWireFromCodec(OSType codec)
{
  for (const auto& row : kFormatTable)
    if (row.codec == codec)
      return row;
  return std::nullopt;
}

std::vector<VideoFormat> videoFormatsFromEnumFormat(const spa_pod* param)
{
  std::vector<VideoFormat> out;
  if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format))
    return out;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
    return out;

  // The single 0 lets a compressed param, which names no pixel format, pass once through the loop
  // at the end; for a raw param it matches no row and gives nothing.
  std::vector<uint32_t> formats{0};
  std::vector<spa_rectangle> sizes;
  std::vector<double> rates;
  const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(obj, prop)
  {
    uint32_t choice = 0;
    switch (prop->key) {
    case SPA_FORMAT_VIDEO_format: {
      auto v = podValues<uint32_t>(&prop->value, SPA_TYPE_Id, &choice);
      if (choice == SPA_CHOICE_Enum && v.size() > 1)
        v.erase(v.begin()); // the default repeats one of the alternatives
      formats = v;
      break;
    }
    case SPA_FORMAT_VIDEO_size: {
      auto v = podValues<spa_rectangle>(&prop->value, SPA_TYPE_Rectangle, &choice);
      if (choice == SPA_CHOICE_Enum && v.size() > 1)
        v.erase(v.begin());
      else if (v.size() > 1)
        v.resize(1); // a range: its default
      sizes = v;
      break;
    }
    case SPA_FORMAT_VIDEO_framerate: {
      auto v = podValues<spa_fraction>(&prop->value, SPA_TYPE_Fraction, &choice);
      if (choice == SPA_CHOICE_Enum && v.size() > 1)
        v.erase(v.begin());
      // A range keeps its default and both bounds: 30/1 within 15/1 to 60/1 ends as 60, 30, 15. A
      // zero numerator names no fixed rate, and a zero denominator cannot be divided by.
      for (const auto& f : v)
        if (f.denom != 0 && f.num != 0)
          rates.push_back(double(f.num) / double(f.denom));
      break;
    }
    default: break;
    }
  }
  std::sort(rates.begin(), rates.end(), std::greater<>());
  // unique() drops only neighbours, so the sort has to come first.
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  // A size is required, while missing rates just leave the entry's list empty.
  if (sizes.empty())
    return out;
  for (uint32_t fmt : formats) {
    const OSType codec = codecFromPipeWire(mediaSubtype, fmt);
    if (!codec)
      continue;
    // Each known format is paired with each size, all sharing the same rates: two formats and
    // three sizes give six entries.
    for (const auto& s : sizes)
      out.push_back({codec, int32_t(s.width), int32_t(s.height), rates});
  }
  return out;
}

void mergeVideoFormats(std::vector<VideoFormat>& formats, const std::vector<VideoFormat>& more)
{
  for (const auto& f : more) {
    // Searches the list as it grows, so duplicates within `more` are merged too.
    auto it = std::find_if(formats.begin(), formats.end(), [&](const VideoFormat& g) {
      return g.codec == f.codec && g.width == f.width && g.height == f.height;
    });
    if (it == formats.end()) {
      formats.push_back(f);
      continue;
    }
    // For example 30, 15 joined with 60, 30 becomes 60, 30, 15. Rates are compared exactly, so
    // 30000/1001 and 30 both stay.
    it->frameRates.insert(it->frameRates.end(), f.frameRates.begin(), f.frameRates.end());
    std::sort(it->frameRates.begin(), it->frameRates.end(), std::greater<>());
    it->frameRates.erase(std::unique(it->frameRates.begin(), it->frameRates.end()),
                         it->frameRates.end());
  }
}

} // namespace kvdev
