#include "LpcmSampleEntries.h"

#include <bit>
#include <cstring>
#include <vector>

#include "Base/FourCC.h"

namespace kvcodec {

namespace {

uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void wr32(uint8_t* p, uint32_t v)
{
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void wr16(uint8_t* p, uint16_t v)
{
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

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

constexpr size_t kEntryHeader = 16;   // size, type, reserved, data reference index
constexpr size_t kV1Size = 52;        // up to the end of the version-1 fields
constexpr size_t kV2Size = 72;        // up to the end of the version-2 fields

// Atom walk over [at, end): calls `visit(atomStart, size, type)` for each well-formed atom.
template <class F>
void forEachAtom(uint8_t* base, size_t at, size_t end, F&& visit)
{
  while (at + 8 <= end) {
    const uint32_t size = rd32(base + at);
    if (size < 8 || size > end - at)
      return;
    visit(at, size_t(size), rd32(base + at + 4));
    at += size;
  }
}

bool rewriteEntry(uint8_t* e, size_t size)
{
  const uint32_t type = rd32(e + 4);
  const DeepPcmRow* row = nullptr;
  for (const auto& r : kDeepPcm)
    if (r.type == type)
      row = &r;
  if (!row || size < kV1Size || rd16(e + 16) != 1)
    return false;
  const uint32_t channels = rd16(e + 24);
  const double rate = double(rd32(e + 32) >> 16);
  bool little = false;
  std::vector<uint8_t> kept;   // extensions other than "wave", as they are
  forEachAtom(e, kV1Size, size, [&](size_t at, size_t len, uint32_t t) {
    if (t != fourcc("wave")) {
      kept.insert(kept.end(), e + at, e + at + len);
      return;
    }
    forEachAtom(e, at + 8, at + len, [&](size_t in, size_t n, uint32_t u) {
      if (u == fourcc("enda") && n >= 10)
        little = rd16(e + in + 8) != 0;
    });
  });
  if (!channels || rate <= 0 || kV2Size + kept.size() > size)
    return false;
  const size_t pad = size - kV2Size - kept.size();
  if (pad != 0 && pad < 8)
    return false;

  std::vector<uint8_t> v(size, 0);
  std::memcpy(v.data(), e, kEntryHeader);   // size, reserved, data reference index
  wr32(v.data() + 4, fourcc("lpcm"));
  wr16(v.data() + 16, 2);                   // version 2, revision 0, vendor 0
  wr16(v.data() + 24, 3);                   // the fixed version-0 fields of a version 2
  wr16(v.data() + 26, 16);
  wr16(v.data() + 28, 0xFFFE);
  wr16(v.data() + 30, 0);
  wr32(v.data() + 32, 0x00010000);
  wr32(v.data() + 36, kV2Size);
  const uint64_t rateBits = std::bit_cast<uint64_t>(rate);
  wr32(v.data() + 40, uint32_t(rateBits >> 32));
  wr32(v.data() + 44, uint32_t(rateBits));
  wr32(v.data() + 48, channels);
  wr32(v.data() + 52, 0x7F000000);
  wr32(v.data() + 56, row->bits);
  wr32(v.data() + 60, kFlagPacked | (row->isFloat ? kFlagFloat : kFlagSignedInteger) |
                          (little ? 0 : kFlagBigEndian));
  wr32(v.data() + 64, row->bits / 8 * channels);   // bytes per packet
  wr32(v.data() + 68, 1);                          // frames per packet
  if (!kept.empty())  // an empty vector's data() may be null, which memcpy may not take
    std::memcpy(v.data() + kV2Size, kept.data(), kept.size());
  if (pad) {
    wr32(v.data() + kV2Size + kept.size(), uint32_t(pad));
    wr32(v.data() + kV2Size + kept.size() + 4, fourcc("free"));
  }
  std::memcpy(e, v.data(), size);
  return true;
}

int walk(uint8_t* base, size_t at, size_t end)
{
  int done = 0;
  forEachAtom(base, at, end, [&](size_t a, size_t len, uint32_t t) {
    if (t == fourcc("moov") || t == fourcc("trak") || t == fourcc("mdia") ||
        t == fourcc("minf") || t == fourcc("stbl")) {
      done += walk(base, a + 8, a + len);
    } else if (t == fourcc("stsd") && len >= 16) {
      // Full atom: version and flags, entry count, then the entries.
      forEachAtom(base, a + 16, a + len, [&](size_t e, size_t n, uint32_t) {
        done += rewriteEntry(base + e, n);
      });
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
