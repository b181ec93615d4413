/*
 * Turns bytes into base64 text and back, three bytes against four characters, with each group
 * passing through one 24-bit number. Both CodificaBase64 forms end in CodificaBase64In, which
 * appends to the caller's string; the decoder maps characters back through Valore and gives up at
 * the first group that breaks the form.
 */
#include "foundation/base/WBase64.h"

namespace {

constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Valore(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void CodificaBase64In(std::string& out, std::string_view byte) {
  out.reserve(out.size() + (byte.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= byte.size(); i += 3) {
    // Going through uint8_t keeps a negative char from spreading its sign bits over the
    // neighbouring bytes.
    const uint32_t n = (uint32_t(uint8_t(byte[i])) << 16) | (uint32_t(uint8_t(byte[i + 1])) << 8) | uint8_t(byte[i + 2]);
    out.push_back(kAlfabeto[(n >> 18) & 63]);
    out.push_back(kAlfabeto[(n >> 12) & 63]);
    out.push_back(kAlfabeto[(n >> 6) & 63]);
    out.push_back(kAlfabeto[n & 63]);
  }
  const size_t resto = byte.size() - i;
  if (resto > 0) {
    uint32_t n = uint32_t(uint8_t(byte[i])) << 16;
    if (resto == 2) n |= uint32_t(uint8_t(byte[i + 1])) << 8;
    out.push_back(kAlfabeto[(n >> 18) & 63]);
    out.push_back(kAlfabeto[(n >> 12) & 63]);
    out.push_back(resto == 2 ? kAlfabeto[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

std::string CodificaBase64(std::string_view byte) {
  std::string out;
  CodificaBase64In(out, byte);
  return out;
}

std::string CodificaBase64(std::span<const uint8_t> dati) {
  return CodificaBase64(std::string_view(reinterpret_cast<const char*>(dati.data()), dati.size()));
}

std::optional<std::string> DecodificaBase64(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    const bool ultimo = i + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t[i + k];
      // Padding is taken only in the last two places of the last group; anywhere else '=' gets -1
      // from Valore and is refused.
      if (c == '=' && ultimo && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Valore(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TQ==" gives 19 and 16, so n is 0x4D0000 and the single byte 0x4D comes out; "TR==" gives
    // 0x4D1000, whose hidden bits are not zero, and is refused.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits that the padding hides must be zero (canonical form).
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(char((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(char((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(char(n & 0xFF));
  }
  return out;
}
