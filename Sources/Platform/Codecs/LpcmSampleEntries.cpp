#include "LpcmSampleEntries.h"

#include <cstring>
#include <vector>

#include "Base/ByteStream.h"
#include "Base/FourCC.h"

namespace kvcodec {

namespace {

// The version-1 descriptions that carry their byte order in "wave"/"enda".
struct DeepPcmRow {
  uint32_t type;
  uint32_t bits;
  bool isFloat;
};
constexpr DeepPcmRow kDeepPcm[] = {
    {fourcc("in24"), 24, false},
    {fourcc("in32"), 32, false},
    {fourcc("fl32"), 32, true},
    {fourcc("fl64"), 64, true},
};

// Sound description format flags.
constexpr uint32_t kFlagFloat = 1, kFlagBigEndian = 2, kFlagSignedInteger = 4, kFlagPacked = 8;

constexpr size_t kEntryHeader = 16; // size, type, reserved, data reference index
constexpr size_t kV1Size = 52;      // up to the end of the version-1 fields
constexpr size_t kV2Size = 72;      // up to the end of the version-2 fields

// Atom walk over [at, end): calls `visit(atomStart, size, type)` for each well-formed atom.
template <class F>
void forEachAtom(uint8_t* base, size_t at, size_t end, F&& visit)
{
  while (at + 8 <= end) {
    ByteReader r({base, end}, at);
    const uint32_t size = r.u32();
    if (size < 8 || size > end - at)
      return;
    visit(at, size_t(size), r.u32());
    at += size;
  }
}

bool rewriteEntry(uint8_t* e, size_t size)
{
  const std::span<const uint8_t> entry(e, size);
  const uint32_t type = ByteReader(entry, 4).u32();
  const DeepPcmRow* row = nullptr;
  for (const auto& r : kDeepPcm)
    if (r.type == type)
      row = &r;
  if (!row || size < kV1Size || ByteReader(entry, 16).u16() != 1)
    return false;
  const uint32_t channels = ByteReader(entry, 24).u16();
  const double rate = double(ByteReader(entry, 32).u32() >> 16); // 16.16 fixed point
  bool little = false;
  std::vector<uint8_t> kept; // extensions other than "wave", as they are
  forEachAtom(e, kV1Size, size, [&](size_t at, size_t len, uint32_t t) {
    if (t != fourcc("wave")) {
      kept.insert(kept.end(), e + at, e + at + len);
      return;
    }
    forEachAtom(e, at + 8, at + len, [&](size_t in, size_t n, uint32_t u) {
      if (u == fourcc("enda") && n >= 10)
        little = ByteReader(entry, in + 8).u16() != 0;
    });
  });
  if (!channels || rate <= 0 || kV2Size + kept.size() > size)
    return false;
  const size_t pad = size - kV2Size - kept.size();
  if (pad != 0 && pad < 8)
    return false;

  ByteWriter w;
  w.raw(entry.first(4)); // size
  w.u32(fourcc("lpcm"));
  w.raw(entry.subspan(8, kEntryHeader - 8)); // reserved, data reference index
  w.u16(2);                                  // version 2, revision 0, vendor 0
  w.u16(0);
  w.u32(0);
  w.u16(3); // the fixed version-0 fields of a version 2
  w.u16(16);
  w.u16(0xFFFE);
  w.u16(0);
  w.u32(0x00010000);
  w.u32(kV2Size);
  w.f64(rate);
  w.u32(channels);
  w.u32(0x7F000000);
  w.u32(row->bits);
  w.u32(kFlagPacked | (row->isFloat ? kFlagFloat : kFlagSignedInteger) |
        (little ? 0 : kFlagBigEndian));
  w.u32(row->bits / 8 * channels); // bytes per packet
  w.u32(1);                        // frames per packet
  w.raw(kept);
  if (pad) {
    w.u32(uint32_t(pad));
    w.u32(fourcc("free"));
  }
  std::vector<uint8_t> v = w.take();
  v.resize(size, 0);
  std::memcpy(e, v.data(), size);
  return true;
}

int walk(uint8_t* base, size_t at, size_t end)
{
  int done = 0;
  forEachAtom(base, at, end, [&](size_t a, size_t len, uint32_t t) {
    if (t == fourcc("moov") || t == fourcc("trak") || t == fourcc("mdia") || t == fourcc("minf") ||
        t == fourcc("stbl")) {
      done += walk(base, a + 8, a + len);
    } else if (t == fourcc("stsd") && len >= 16) {
      // Full atom: version and flags, entry count, then the entries.
      forEachAtom(base, a + 16, a + len,
                  [&](size_t e, size_t n, uint32_t) { done += rewriteEntry(base + e, n); });
    }
  });
  return done;
}

} // namespace

int rewriteLinearPcmDescriptions(std::span<uint8_t> header)
{
  return walk(header.data(), 0, header.size());
}

} // namespace kvcodec
