#pragma once
// Four-character codes: a 32-bit value whose bytes, most significant first, are the
// four characters in reading order ("vide" == 0x76696465).
#include <cstdint>
#include <string>
#include <string_view>

using OSType = uint32_t;
using FourCharCode = uint32_t;

// The code of four characters; a shorter text is padded with spaces, a longer one cut.
constexpr OSType fourcc(std::string_view s)
{
  OSType v = 0;
  for (size_t i = 0; i < 4; ++i)
    v = (v << 8) | uint8_t(i < s.size() ? s[i] : ' ');
  return v;
}

constexpr OSType fourcc(const char (&s)[5]) { return fourcc(std::string_view(s, 4)); }

// The code in reading order, as log lines print it. Bytes that are not printable ASCII
// appear as '?', so a log line never carries control characters.
inline std::string fourccString(OSType code)
{
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const auto c = char((code >> (24 - 8 * i)) & 0xff);
    s[size_t(i)] = (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return s;
}
