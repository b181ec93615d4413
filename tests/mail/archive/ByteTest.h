#pragma once
// Small helpers for golden-byte tests: bytes from hex text, and a reference FNV-1a 32 written from
// its definition (basis 0x811C9DC5, prime 16777619), independent of the code under test.

#include <cstdint>
#include <string>
#include <string_view>

namespace bytetest {

// "57 4D 54 42" -> the four bytes; spaces and line breaks are ignored.
inline std::string Hex(std::string_view h) {
  std::string out;
  int alto = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (alto < 0) {
      alto = v;
    } else {
      out.push_back(static_cast<char>(alto * 16 + v));
      alto = -1;
    }
  }
  return out;
}

inline uint32_t FnvRiferimento(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h = static_cast<uint32_t>(static_cast<uint64_t>(h) * 16777619u);
  }
  return h;
}

inline std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

inline std::string ToHex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
    out.push_back(' ');
  }
  return out;
}

}  // namespace bytetest
