#pragma once
// Bytes to text under a declared charset, and the two MIME transfer decodings. Both services accept
// whatever real mail carries: no operation here fails on malformed input.
//
// Charsets come from ICU's converter registry, looked up by IANA name or alias. A declared "utf-8"
// is never trusted blindly: bytes that are not valid UTF-8 are read as Windows-1252 instead.
// Every function is thread-safe (converters are cached per thread).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A charset found in the registry. Nome is the converter's canonical name (static storage).
struct WCharset {
  const char* Nome = nullptr;
  enum class Tipo : uint8_t { Utf8, Windows1252, Latin1, Ascii, Icu } Genere = Tipo::Icu;
  bool operator==(const WCharset& o) const noexcept;
};

class WMimeCharset {
 public:
  // The text of the bytes as UTF-8 when they are valid UTF-8, otherwise as Windows-1252 (the five
  // byte values Windows-1252 leaves undefined become the C1 controls of the same value).
  static std::string Indovina(const void* dati, size_t n);
  static std::string Indovina(std::string_view b) { return Indovina(b.data(), b.size()); }
  // As Indovina, appending to `out`.
  static void IndovinaIn(std::string& out, const void* dati, size_t n);

  // The text of the bytes under the named charset. A name that leads to no charset, or to UTF-8,
  // gives Indovina of the bytes; otherwise bytes the charset cannot map become its replacement
  // character. An empty name counts as absent.
  static std::string Decodifica(std::string_view byte, std::string_view charset);
  static std::string Decodifica(const void* dati, size_t n, std::string_view charset) {
    return Decodifica(std::string_view(static_cast<const char*>(dati), dati ? n : 0), charset);
  }
  static std::string Decodifica(std::string_view byte, const std::optional<WCharset>& charset);
  static void DecodificaIn(std::string& out, std::string_view byte, const std::optional<WCharset>& charset);

  // The charset of a name, or nothing: quotes and an RFC 2231 language suffix ("utf-8*it") are
  // removed, a few common misspellings are mapped, and "unknown-8bit"-like names give nothing.
  [[nodiscard]] static std::optional<WCharset> Trova(std::string_view nome);

  // True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
  static bool Utf8Valido(const void* dati, size_t n) noexcept;
};

class WMimeDecoder {
 public:
  // Tolerant base64: only alphabet characters before the first "=" count; a lone trailing character
  // is dropped. Never fails.
  static std::vector<uint8_t> Base64(const void* dati, size_t n);
  // Quoted-printable; `intestazione` selects the RFC 2047 "Q" form (underscore = space).
  static std::vector<uint8_t> QuotedPrintable(const void* dati, size_t n, bool intestazione);

  // The same decodings appending to a byte string (used where the result becomes text).
  static void Base64In(std::string& out, const void* dati, size_t n);
  static void QuotedPrintableIn(std::string& out, const void* dati, size_t n, bool intestazione);
};
