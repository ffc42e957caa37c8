#pragma once
// Four-character codes: a 32-bit value whose bytes, most significant first, are the
// four characters in reading order ("vide" == 0x76696465).
#include <cstdint>
#include <string>

using OSType = uint32_t;
using FourCharCode = uint32_t;

constexpr OSType fourcc(const char (&s)[5])
{
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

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
