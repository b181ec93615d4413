#pragma once
// Small text helpers shared by the readers of messages (internal to the message model).
// Everything works on UTF-8 views and allocates nothing unless it returns a std::string.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/WAscii.h"
#include "foundation/base/WUtf16.h"

namespace detail {

inline bool SpazioAscii(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length in bytes of the Unicode white-space character that starts at p (0 when none). Covers the
// ASCII controls, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000:
// the set a header writer may leave around a value.
inline size_t SpazioIniziale(std::string_view s, size_t p) noexcept {
  const auto c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) return SpazioAscii(c) || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F ? 1 : 0;
  if (c == 0xC2 && p + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[p + 1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && p + 2 < s.size()) {
    const auto d = static_cast<unsigned char>(s[p + 1]);
    const auto e = static_cast<unsigned char>(s[p + 2]);
    if (c == 0xE1) return d == 0x9A && e == 0x80 ? 3 : 0;
    if (c == 0xE3) return d == 0x80 && e == 0x80 ? 3 : 0;
    if (d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;
  }
  return 0;
}

// Length in bytes of the white-space character that ends just before `fine` (0 when none).
inline size_t SpazioFinale(std::string_view s, size_t fine) noexcept {
  const auto c = static_cast<unsigned char>(s[fine - 1]);
  if (c < 0x80) return SpazioIniziale(s, fine - 1);
  if (fine >= 2 && SpazioIniziale(s, fine - 2) == 2) return 2;
  if (fine >= 3 && SpazioIniziale(s, fine - 3) == 3) return 3;
  return 0;
}

inline std::string_view Trim(std::string_view s) noexcept {
  size_t a = 0, b = s.size();
  while (a < b) {
    const size_t n = SpazioIniziale(s, a);
    if (n == 0) break;
    a += n;
  }
  while (b > a) {
    const size_t n = SpazioFinale(s, b);
    if (n == 0 || b - n < a) break;
    b -= n;
  }
  return s.substr(a, b - a);
}

inline bool SoloSpazi(std::string_view s) noexcept { return Trim(s).empty(); }

inline bool IniziaCon(std::string_view s, std::string_view p) noexcept {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// Rebuilds s one code point at a time: each ASCII byte becomes ascii(c) (a char); every other code
// point, decoded the WUtf16 way (an invalid byte reads as U+FFFD), is handed to altro(out, cp).
template <class Ascii, class Altro>
std::string MappaCaratteri(std::string_view s, Ascii ascii, Altro altro) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(ascii(static_cast<char>(c)));
      ++i;
      continue;
    }
    altro(out, WUtf16::Prossimo(s, i));
  }
  return out;
}

// Lower case by the simple (invariant) mapping of each code point.
std::string Minuscolo(std::string_view s);
// The same, in place (no allocation when the text is ASCII).
inline void RendiMinuscolo(std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      s = Minuscolo(s);
      return;
    }
  for (char& c : s) c = WAscii::Minuscola(c);
}
// Equality ignoring case by simple case folding of each code point.
bool UgualeIgnoraCaso(std::string_view a, std::string_view b);

// Reads an integer the lenient way: surrounding white space and one leading sign allowed, nothing
// else; false when the text is not such a number or does not fit in 32 bits.
[[nodiscard]] bool LeggiIntero(std::string_view s, int& valore) noexcept;

}  // namespace detail
