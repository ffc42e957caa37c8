// The one big-endian writer and reader: every width round-trips through the bytes a file
// holds, and a read past the end (from the start or from a place) is a failure that sticks,
// never a read of what lies beyond.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "Base/ByteStream.h"

namespace {

// One value seen from both sides: write emits it, bytes is its exact encoding, and readsBack must
// consume all of those bytes and no more. A row that reads less or more than it wrote fails the
// atEnd() check of the round trip and puts the sequential reader of the next test at the wrong
// offset.
struct Row {
  const char* what;
  std::function<void(ByteWriter&)> write;
  // Spelled out by hand, so a writer and a reader that agree with each other on a wrong byte order
  // still fail.
  std::vector<uint8_t> bytes;
  // Reads the value back and says whether it is the one written.
  std::function<bool(ByteReader&)> readsBack;
};

const std::vector<Row>& rows()
{
  // Built on the first call and kept for the whole run, so the reference handed out stays valid
  // and indexes mean the same row in every test.
  static const std::vector<Row> table = {
      {"u8",
       [](ByteWriter& w) { w.u8(0xA5); },
       {0xA5},
       [](ByteReader& r) { return r.u8() == 0xA5; }},
      {"u16",
       [](ByteWriter& w) { w.u16(0x1234); },
       {0x12, 0x34},
       [](ByteReader& r) { return r.u16() == 0x1234; }},
      {"u16 max",
       [](ByteWriter& w) { w.u16(0xFFFF); },
       {0xFF, 0xFF},
       [](ByteReader& r) { return r.u16() == 0xFFFF; }},
      {"u24",
       [](ByteWriter& w) { w.u24(0x0A0B0C); },
       {0x0A, 0x0B, 0x0C},
       [](ByteReader& r) { return r.u24() == 0x0A0B0C; }},
      {"u24 keeps the low 24 bits",
       [](ByteWriter& w) { w.u24(0xFF123456); },
       {0x12, 0x34, 0x56},
       [](ByteReader& r) { return r.u24() == 0x123456; }},
      {"u32",
       [](ByteWriter& w) { w.u32(0xDEADBEEF); },
       {0xDE, 0xAD, 0xBE, 0xEF},
       [](ByteReader& r) { return r.u32() == 0xDEADBEEF; }},
      {"u32 of a four-character code",
       [](ByteWriter& w) { w.u32(0x6C70636D); },
       {'l', 'p', 'c', 'm'},
       [](ByteReader& r) { return r.u32() == 0x6C70636D; }},
      {"i32 negative",
       [](ByteWriter& w) { w.i32(-2); },
       {0xFF, 0xFF, 0xFF, 0xFE},
       [](ByteReader& r) { return r.i32() == -2; }},
      {"u64",
       [](ByteWriter& w) { w.u64(0x0102030405060708ull); },
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
       [](ByteReader& r) { return r.u64() == 0x0102030405060708ull; }},
      {"u64 high bit",
       [](ByteWriter& w) { w.u64(1ull << 63); },
       {0x80, 0, 0, 0, 0, 0, 0, 0},
       [](ByteReader& r) { return r.u64() == 1ull << 63; }},
      {"f32",
       [](ByteWriter& w) { w.f32(1.5f); },
       {0x3F, 0xC0, 0x00, 0x00},
       [](ByteReader& r) { return r.f32() == 1.5f; }},
      {"f64 of a sample rate",
       [](ByteWriter& w) { w.f64(48000.0); },
       {0x40, 0xE7, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00},
       [](ByteReader& r) { return r.f64() == 48000.0; }},
      {"f64 negative infinity",
       [](ByteWriter& w) { w.f64(-std::numeric_limits<double>::infinity()); },
       {0xFF, 0xF0, 0, 0, 0, 0, 0, 0},
       [](ByteReader& r) { return std::isinf(r.f64()); }},
      {"16.16 fixed-point rate read as u32",
       [](ByteWriter& w) { w.u32(44100u << 16); },
       {0xAC, 0x44, 0x00, 0x00},
       [](ByteReader& r) { return (r.u32() >> 16) == 44100; }},
      {"length-prefixed bytes",
       [](ByteWriter& w) {
         // The element count goes out first as four bytes, 0 0 0 2, and then the elements 7 and 8:
         // six bytes in all.
         w.bytes(std::vector<uint8_t>{7, 8});
       },
       {0, 0, 0, 2, 7, 8},
       [](ByteReader& r) {
         // The stored count decides the length: 16 is larger than the 2 in the stream, and two
         // elements still come back.
         const auto b = r.bytes(16);
         return b.size() == 2 && b[0] == 7 && b[1] == 8;
       }},
  };
  return table;
}

TEST(ByteStream, EveryWidthRoundTripsThroughItsBigEndianBytes)
{
  for (const Row& row : rows()) {
    ByteWriter w;
    row.write(w);
    EXPECT_EQ(w.data(), row.bytes) << row.what;
    // The reader gets the expected bytes, not the writer's output, so a fault in one side does not
    // show up as a fault in the other.
    ByteReader r(row.bytes);
    EXPECT_TRUE(row.readsBack(r)) << row.what;
    EXPECT_TRUE(r.ok()) << row.what;
    EXPECT_TRUE(r.atEnd()) << row.what;
  }
}

TEST(ByteStream, EveryValueFoundAtItsPlaceAmongOthers)
{
  // All rows after one another; a reader placed at each row's offset finds it there.
  ByteWriter w;
  std::vector<size_t> at;
  for (const Row& row : rows()) {
    // The offset is taken before the row is written, so at[i] is where row i begins: 0 for the u8,
    // 1 for the u16, 3 for the second u16, 5 for the u24.
    at.push_back(w.size());
    row.write(w);
  }
  const std::vector<uint8_t> all = w.take();
  // This reader is never repositioned. It finds row i only if all rows before it consumed exactly
  // their own bytes.
  ByteReader sequential(all);
  for (size_t i = 0; i < rows().size(); ++i) {
    ByteReader placed(all, at[i]);
    EXPECT_TRUE(rows()[i].readsBack(placed)) << rows()[i].what;
    EXPECT_TRUE(placed.ok()) << rows()[i].what;
    EXPECT_TRUE(rows()[i].readsBack(sequential)) << rows()[i].what;
  }
  EXPECT_TRUE(sequential.atEnd());
}

TEST(ByteStream, ReadingPastTheEndFailsAndKeepsFailing)
{
  // Each cut leaves at least one byte missing. A u16 is tried with 0 and 1 bytes; the
  // length-prefixed row loses part of its count at cuts 0 to 3, and at 4 and 5 has a whole count
  // but too few elements.
  for (const Row& row : rows())
    for (size_t cut = 0; cut < row.bytes.size(); ++cut) {
      const std::vector<uint8_t> shorter(row.bytes.begin(), row.bytes.begin() + ptrdiff_t(cut));
      ByteReader r(shorter);
      row.readsBack(r);
      EXPECT_FALSE(r.ok()) << row.what << " cut to " << cut;
      // Holds even when some bytes were there: a u32 cut to three bytes leaves none of them to
      // read, so the u8() below cannot pick up a leftover.
      EXPECT_EQ(r.remaining(), 0u) << row.what;
      EXPECT_EQ(r.u8(), 0) << row.what << ": a read after a failure gives nothing";
      EXPECT_FALSE(r.ok()) << row.what;
    }
}

TEST(ByteStream, AReaderPlacedAtOrPastTheEndReadsNothing)
{
  // No element is 0, so a 0 from u8() below cannot be a byte of the data.
  const std::vector<uint8_t> four = {1, 2, 3, 4};
  struct Case {
    size_t at;
    bool okBeforeReading;
  } cases[] = {{4, true}, {5, false}, {size_t(-1), false}};
  // Place 4 is just behind the last byte: valid, but with nothing to read, so the reader fails
  // only at the first read. Place 5 is wrong from the start. size_t(-1) is the largest offset
  // there is; a bounds check that added the one byte wanted to it would wrap round to 0 and let
  // the read through.
  for (const Case& c : cases) {
    ByteReader r(four, c.at);
    EXPECT_EQ(r.ok(), c.okBeforeReading) << c.at;
    EXPECT_EQ(r.u8(), 0) << c.at;
    EXPECT_FALSE(r.ok()) << c.at;
  }
  // A field that straddles the end: two bytes are there, four are asked for.
  ByteReader straddling(four, 2);
  EXPECT_EQ(straddling.u32(), 0u);
  EXPECT_FALSE(straddling.ok());
  // A new reader is needed here, because the failure of the one above sticks.
  ByteReader fits(four, 2);
  EXPECT_EQ(fits.u16(), 0x0304);
  EXPECT_TRUE(fits.atEnd());
}

TEST(ByteStream, ALaterPatchOverwritesTheValueInPlace)
{
  ByteWriter w;
  w.u32(0);
  w.u32(0x6D667261);
  // Two u32 values make size() 8 at this point. The patch goes over the four zero bytes at offset
  // 0 and adds nothing, so the data stays eight bytes long.
  w.patchU32(0, uint32_t(w.size()));
  EXPECT_EQ(w.data(), (std::vector<uint8_t>{0, 0, 0, 8, 'm', 'f', 'r', 'a'}));
}

} // namespace
