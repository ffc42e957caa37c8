#pragma once
// Bounds-checked big-endian byte writing and reading: the one way for our own stored forms
// (settings, user data) and for the big-endian fields of the files we write and read back
// (movie boxes, sample descriptions). A reader never reads past its end and never trusts a
// length: every length and count is checked against what is left and against a cap before
// anything is allocated. After the first failure every further read fails too (and gives
// 0); check ok() at the end.
//
// A stored form is written and read by one list of fields: both classes have field() and
// list() of the same names, so a template over the stream type names each field once
// (`template <class S, class F> void fields(S& s, F& f) { s.field(f.name, kCap); ... }`)
// and the writer and the reader cannot drift apart. Caps apply to reading only.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

class ByteWriter {
public:
  void u8(uint8_t v) { mBytes.push_back(v); }
  void u16(uint16_t v) { be(v, 2); }
  void u24(uint32_t v) { be(v, 3); } // the low 24 bits
  void u32(uint32_t v) { be(v, 4); }
  void u64(uint64_t v) { be(v, 8); }
  void i32(int32_t v) { u32(uint32_t(v)); }
  void f32(float v)
  {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    u32(u);
  }
  void f64(double v)
  {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    u64(u);
  }
  // A 32-bit length, then the bytes.
  void bytes(std::span<const uint8_t> b)
  {
    u32(uint32_t(b.size()));
    mBytes.insert(mBytes.end(), b.begin(), b.end());
  }
  void string(const std::string& s)
  {
    bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  void raw(std::span<const uint8_t> b) { mBytes.insert(mBytes.end(), b.begin(), b.end()); }

  // ---- one field list for both directions (see the top) ----
  void field(const uint8_t& v) { u8(v); }
  void field(const uint16_t& v) { u16(v); }
  void field(const uint32_t& v) { u32(v); }
  void field(const int32_t& v) { i32(v); }
  void field(const float& v) { f32(v); }
  void field(const double& v) { f64(v); }
  void field(const std::string& s, size_t /*cap*/) { string(s); }
  void field(const std::vector<uint8_t>& b, size_t /*cap*/) { bytes(b); }
  // A 32-bit count, then each value.
  template <class T>
  void list(const std::vector<T>& v, uint32_t /*cap*/)
  {
    u32(uint32_t(v.size()));
    for (const T& x : v)
      field(x);
  }
  // Overwrites a 32-bit value written earlier (a length known only later).
  void patchU32(size_t at, uint32_t v)
  {
    for (int i = 0; i < 4; ++i)
      mBytes[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  }
  size_t size() const { return mBytes.size(); }
  const std::vector<uint8_t>& data() const { return mBytes; }
  std::vector<uint8_t> take() { return std::move(mBytes); }

private:
  void be(uint64_t v, int n)
  {
    for (int i = n - 1; i >= 0; --i)
      mBytes.push_back(uint8_t(v >> (8 * i)));
  }
  std::vector<uint8_t> mBytes;
};

class ByteReader {
public:
  explicit ByteReader(std::span<const uint8_t> bytes) : mBytes(bytes) {}
  // Reads from `at` on: a field at a known place. A place past the end fails at once.
  ByteReader(std::span<const uint8_t> bytes, size_t at)
      : mBytes(bytes), mPos(std::min(at, bytes.size())), mOk(at <= bytes.size())
  {
  }

  bool ok() const { return mOk; }
  size_t remaining() const { return mOk ? mBytes.size() - mPos : 0; }
  bool atEnd() const { return mOk && mPos == mBytes.size(); }
  void fail() { mOk = false; }

  uint8_t u8() { return uint8_t(be(1)); }
  uint16_t u16() { return uint16_t(be(2)); }
  uint32_t u24() { return uint32_t(be(3)); }
  uint32_t u32() { return uint32_t(be(4)); }
  uint64_t u64() { return be(8); }
  int32_t i32() { return int32_t(u32()); }
  float f32()
  {
    uint32_t u = u32();
    float v;
    std::memcpy(&v, &u, 4);
    return v;
  }
  double f64()
  {
    uint64_t u = u64();
    double v;
    std::memcpy(&v, &u, 8);
    return v;
  }
  // A 32-bit length then that many bytes, at most `cap`.
  std::span<const uint8_t> bytes(size_t cap)
  {
    const uint32_t n = u32();
    if (!mOk || n > cap || n > remaining()) {
      mOk = false;
      return {};
    }
    auto out = mBytes.subspan(mPos, n);
    mPos += n;
    return out;
  }
  std::string string(size_t cap)
  {
    auto b = bytes(cap);
    return std::string(b.begin(), b.end());
  }
  // A count that must not exceed `cap`, nor what `minItemSize`-byte items could fill.
  uint32_t count(uint32_t cap, size_t minItemSize = 1)
  {
    const uint32_t n = u32();
    if (!mOk || n > cap || (minItemSize && size_t(n) * minItemSize > remaining()))
      mOk = false;
    return mOk ? n : 0;
  }
  // ---- one field list for both directions (see the top) ----
  void field(uint8_t& v) { v = u8(); }
  void field(uint16_t& v) { v = u16(); }
  void field(uint32_t& v) { v = u32(); }
  void field(int32_t& v) { v = i32(); }
  void field(float& v) { v = f32(); }
  void field(double& v) { v = f64(); }
  void field(std::string& s, size_t cap) { s = string(cap); }
  void field(std::vector<uint8_t>& b, size_t cap)
  {
    const auto in = bytes(cap);
    b.assign(in.begin(), in.end());
  }
  // A count of at most `cap` values, each checked against what is left before any is made.
  template <class T>
  void list(std::vector<T>& v, uint32_t cap)
  {
    const uint32_t n = count(cap, sizeof(T));
    v.clear();
    for (uint32_t i = 0; i < n && mOk; ++i) {
      T x{};
      field(x);
      v.push_back(x);
    }
  }

  std::span<const uint8_t> raw(size_t n)
  {
    if (!mOk || n > remaining()) {
      mOk = false;
      return {};
    }
    auto out = mBytes.subspan(mPos, n);
    mPos += n;
    return out;
  }

private:
  uint64_t be(int n)
  {
    if (!mOk || size_t(n) > mBytes.size() - mPos) {
      mOk = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
      v = (v << 8) | mBytes[mPos++];
    return v;
  }
  std::span<const uint8_t> mBytes;
  size_t mPos = 0;
  bool mOk = true;
};
