#pragma once
// Text is UTF-8 in std::string; where lengths and positions are counted in "characters" they are
// UTF-16 code units. These helpers count, cut and compare UTF-8 text in UTF-16 units without ever
// splitting a code point. Invalid UTF-8 bytes count as U+FFFD (one unit each).

#include <cstddef>
#include <string>
#include <string_view>

struct WUtf16 {
  // Decodes the code point at pos and advances pos; an invalid or truncated sequence yields U+FFFD
  // and advances by one byte. pos must be < s.size().
  static char32_t Prossimo(std::string_view s, size_t& pos) noexcept;
  // The strict form: the length in bytes of the well-formed sequence at pos, its code point in cp;
  // 0 (cp unspecified) when the bytes there are invalid or truncated. pos must be < s.size().
  static size_t Sequenza(std::string_view s, size_t pos, char32_t& cp) noexcept;
  // Appends the UTF-8 form of a code point (surrogates and values above U+10FFFF become U+FFFD).
  static void Aggiungi(std::string& out, char32_t cp);
  // True when s is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
  static bool Valido(std::string_view s) noexcept;
  // s with every invalid byte replaced by U+FFFD.
  static std::string Ripulisci(std::string_view s);

  // Length in UTF-16 code units.
  static size_t Lunghezza(std::string_view s) noexcept;
  // Longest prefix of at most `unita` code units that does not split a code point.
  static std::string_view Taglia(std::string_view s, size_t unita) noexcept;
  // Byte offset of the code point that starts at or after UTF-16 unit `unita` (s.size() past the end).
  static size_t Offset(std::string_view s, size_t unita) noexcept;
  // Substring by code units: from unit `inizio`, at most `lunghezza` units; a start or end that falls
  // inside a surrogate pair moves past the whole pair.
  static std::string_view Sottostringa(std::string_view s, size_t inizio,
                                       size_t lunghezza = std::string_view::npos) noexcept;

  static std::u16string DaUtf8(std::string_view s);
  // Lone surrogates become U+FFFD.
  static std::string AUtf8(std::u16string_view s);

  // Ordinal comparison in UTF-16 code-unit order: <0, 0 or >0.
  static int Confronta(std::string_view a, std::string_view b) noexcept;
  static bool Minore(std::string_view a, std::string_view b) noexcept { return Confronta(a, b) < 0; }
};
