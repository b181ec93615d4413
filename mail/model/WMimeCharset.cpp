/*
 * Turns the bytes of mail into UTF-8 text and undoes the base64 and quoted-printable encodings. A
 * charset label is first resolved to a WCharset; decoding then takes a built-in path for UTF-8,
 * ASCII, Latin-1 and Windows-1252 and an ICU converter for the rest, and falls back to guessing
 * when there is no usable charset or the conversion fails. Opened converters and resolved labels
 * are cached per thread, so they need no lock. Functions ending in "In" append to the output they
 * are given. The text helpers at the end compare, lower and parse header values.
 */
#include "mail/model/WMimeCharset.h"

#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "foundation/base/WUtf16.h"
#include "mail/model/WMimeTesto.h"

namespace {

// Windows-1252 bytes 0x80..0x9F; the five undefined values keep their C1 code point so that no byte
// is lost.
constexpr std::array<char16_t, 32> kCp1252Alto = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes at most three bytes, so cp must stay below 0x10000; the callers here pass byte values,
// table entries or 0xFFFD. 0x20AC comes out as E2 82 AC.
inline void AggiungiCodice(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Tests eight bytes at once for a set high bit, in any byte order; memcpy allows an unaligned p.
// The byte loop then finds the exact end of the run.
size_t PrefissoAscii(const unsigned char* p, size_t n) noexcept {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

void UnByteIn(std::string& out, const unsigned char* p, size_t n, WCharset::Tipo tipo) {
  const size_t ascii = PrefissoAscii(p, n);
  // An ASCII byte gives one byte and a high byte at most three: n 4 with an ASCII prefix of 1
  // reserves 4 + 6 = 10.
  out.reserve(out.size() + n + (n - ascii) * 2);
  out.append(reinterpret_cast<const char*>(p), ascii);
  for (size_t i = ascii; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (tipo == WCharset::Tipo::Ascii) {
      AggiungiCodice(out, 0xFFFD);
    } else if (c < 0xA0 && tipo == WCharset::Tipo::Windows1252) {
      AggiungiCodice(out, kCp1252Alto[c - 0x80]);
    } else {
      // Here the byte value is the code point itself: E9 becomes C3 A9.
      AggiungiCodice(out, c);
    }
  }
}

// The names ICU itself gives the four built-in charsets, looked up once, so that Cerca can
// recognise them under other aliases. The error code is reset before each call because ICU does
// nothing when entered with a failure; a name not found stays null.
struct Registro {
  const char* utf8 = nullptr;
  const char* cp1252 = nullptr;
  const char* latin1 = nullptr;
  const char* ascii = nullptr;
  Registro() {
    UErrorCode e = U_ZERO_ERROR;
    utf8 = ucnv_getCanonicalName("UTF-8", "IANA", &e);
    e = U_ZERO_ERROR;
    cp1252 = ucnv_getCanonicalName("windows-1252", "IANA", &e);
    e = U_ZERO_ERROR;
    latin1 = ucnv_getCanonicalName("ISO-8859-1", "IANA", &e);
    e = U_ZERO_ERROR;
    ascii = ucnv_getCanonicalName("US-ASCII", "IANA", &e);
  }
  static const Registro& Uno() {
    static const Registro r;
    return r;
  }
};

// Null equals nothing, not even null, so a failed lookup in Registro cannot match a charset.
bool Uguali(const char* a, const char* b) noexcept { return a && b && std::strcmp(a, b) == 0; }

// Opened converters, one set per thread: opening one costs far more than a conversion.
class Convertitori {
 public:
  ~Convertitori() {
    for (auto& [nome, c] : aperti_) ucnv_close(c);
  }
  // The converter of a canonical name, reset; null when ICU cannot open it.
  UConverter* Di(const char* nome) {
    // Compares pointers, not text, so nome must outlive the cache, as ICU's own names and the
    // literals in kCharsetNoti do. The same text at another address merely opens a second
    // converter.
    for (auto& [n, c] : aperti_)
      if (n == nome) {
        // Drops what an earlier text may have left behind, such as half a multibyte character or a
        // shift state.
        ucnv_reset(c);
        return c;
      }
    UErrorCode e = U_ZERO_ERROR;
    UConverter* c = ucnv_open(nome, &e);
    if (U_FAILURE(e)) {
      if (c) ucnv_close(c);
      return nullptr;
    }
    // Closes the converter opened first, not the one unused longest. A pointer from Di is
    // therefore good only until the next call on this thread.
    if (aperti_.size() >= 32) {
      ucnv_close(aperti_.front().second);
      aperti_.erase(aperti_.begin());
    }
    aperti_.emplace_back(nome, c);
    return c;
  }
  static Convertitori& DelThread() {
    thread_local Convertitori c;
    return c;
  }

 private:
  std::vector<std::pair<const char*, UConverter*>> aperti_;
};

// The charsets of nearly every message, with the canonical names ICU gives them: a message in one of
// them is decoded without opening ICU's alias table.
struct CharsetNoto {
  std::string_view nome;
  const char* canonico;
  WCharset::Tipo genere;
};
constexpr CharsetNoto kCharsetNoti[] = {
    {"utf-8", "UTF-8", WCharset::Tipo::Utf8},
    {"us-ascii", "US-ASCII", WCharset::Tipo::Ascii},
    {"iso-8859-1", "ISO-8859-1", WCharset::Tipo::Latin1},
    {"windows-1252", "ibm-5348_P100-1997", WCharset::Tipo::Windows1252},
};

// Expects the lowercase name prepared by Trova. After the known table it asks ICU under three
// standards, then takes ICU's own first alias for converters that none of them names.
std::optional<WCharset> Cerca(const std::string& nome) {
  for (const auto& n : kCharsetNoti)
    if (n.nome == nome) return WCharset{n.canonico, n.genere};
  const char* canonico = nullptr;
  for (const char* standard : {"IANA", "MIME", "WINDOWS"}) {
    UErrorCode e = U_ZERO_ERROR;
    canonico = ucnv_getCanonicalName(nome.c_str(), standard, &e);
    if (U_SUCCESS(e) && canonico) break;
    canonico = nullptr;
  }
  if (!canonico) {
    UErrorCode e = U_ZERO_ERROR;
    canonico = ucnv_getAlias(nome.c_str(), 0, &e);
    if (U_FAILURE(e)) canonico = nullptr;
  }
  if (!canonico) return std::nullopt;
  // Aliases of a built-in charset are brought back to its fast path. Any other charset counts as
  // found only if its converter really opens.
  const auto& r = Registro::Uno();
  WCharset cs;
  cs.Nome = canonico;
  if (Uguali(canonico, r.utf8)) cs.Genere = WCharset::Tipo::Utf8;
  else if (Uguali(canonico, r.cp1252)) cs.Genere = WCharset::Tipo::Windows1252;
  else if (Uguali(canonico, r.latin1)) cs.Genere = WCharset::Tipo::Latin1;
  else if (Uguali(canonico, r.ascii)) cs.Genere = WCharset::Tipo::Ascii;
  else if (!Convertitori::DelThread().Di(canonico)) return std::nullopt;
  return cs;
}

constexpr std::array<int8_t, 256> TabellaBase64() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase64 = TabellaBase64();

inline int Esadecimale(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Out>
void Base64Generico(Out& out, const unsigned char* p, size_t n) {
  // Decoding four kept characters at a time is the same as collecting, padding and decoding:
  // a group of 2 gives 1 byte, of 3 gives 2 bytes, a lone character gives nothing.
  using V = typename Out::value_type;
  const size_t base = out.size();
  // An upper bound, cut to size at the end: each full group of four gives 3 bytes and a rest at
  // most 2.
  out.resize(base + n / 4 * 3 + 3);
  V* o = out.data() + base;
  size_t k = 0;
  uint32_t acc = 0;
  int tenuti = 0;
  size_t i = 0;
  // Clean runs of four alphabet characters (the body of every well-formed line) go first.
  while (i < n) {
    // Only with no partial group pending; otherwise the four characters would belong to two
    // different groups.
    if (i + 4 <= n && tenuti == 0) {
      const int a = kBase64[p[i]], b = kBase64[p[i + 1]], c = kBase64[p[i + 2]], d = kBase64[p[i + 3]];
      // One -1 among the four makes the whole OR negative.
      if ((a | b | c | d) >= 0) {
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[k] = static_cast<V>(v >> 16);
        o[k + 1] = static_cast<V>((v >> 8) & 0xFF);
        o[k + 2] = static_cast<V>(v & 0xFF);
        k += 3;
        i += 4;
        continue;
      }
    }
    const unsigned char ch = p[i++];
    // The first '=' ends the data, whatever follows; line breaks and other foreign characters are
    // skipped below.
    if (ch == '=') break;
    const int v = kBase64[ch];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++tenuti == 4) {
      o[k] = static_cast<V>(acc >> 16);
      o[k + 1] = static_cast<V>((acc >> 8) & 0xFF);
      o[k + 2] = static_cast<V>(acc & 0xFF);
      k += 3;
      acc = 0;
      tenuti = 0;
    }
  }
  // Two characters hold 12 bits, of which the top 8 count: "QQ" is 16, 16, so acc is 1040 and 1040
  // >> 4 is 65, "A". Three hold 18 bits and give two bytes.
  if (tenuti == 2) {
    o[k++] = static_cast<V>(acc >> 4);
  } else if (tenuti == 3) {
    o[k++] = static_cast<V>(acc >> 10);
    o[k++] = static_cast<V>((acc >> 2) & 0xFF);
  }
  out.resize(base + k);
}

template <class Out>
void QpGenerico(Out& out, const unsigned char* p, size_t n, bool intestazione) {
  using V = typename Out::value_type;
  const size_t base = out.size();
  // Decoding never lengthens the text, so n is enough.
  out.resize(base + n);
  V* o = out.data() + base;
  size_t k = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c == '=') {
      if (i + 2 < n && Esadecimale(p[i + 1]) >= 0 && Esadecimale(p[i + 2]) >= 0) {
        o[k++] = static_cast<V>(Esadecimale(p[i + 1]) * 16 + Esadecimale(p[i + 2]));
        i += 3;
        continue;
      }
      // Not a hex pair: '=' with optional blanks before a line end or the end of the data is a
      // soft break and vanishes.
      size_t j = i + 1;
      while (j < n && (p[j] == ' ' || p[j] == '\t')) ++j;
      if (j < n && p[j] == '\r') ++j;
      if (j >= n) {
        i = j;
        continue;
      }
      if (p[j] == '\n') {
        i = j + 1;
        continue;
      }
      // Any other '=' is kept as it stands, so "=ZZ" passes through unchanged.
      o[k++] = static_cast<V>('=');
      ++i;
      continue;
    }
    // In header encoded words '_' stands for a space; in a body it is an ordinary character.
    o[k++] = static_cast<V>(intestazione && c == '_' ? ' ' : c);
    ++i;
  }
  out.resize(base + k);
}

}  // namespace

bool WCharset::operator==(const WCharset& o) const noexcept {
  return Genere == o.Genere && (Nome == o.Nome || Uguali(Nome, o.Nome));
}

bool WMimeCharset::Utf8Valido(const void* dati, size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(dati);
  if (!p) return true;
  size_t i = 0;
  while (i < n) {
    i += PrefissoAscii(p + i, n - i);
    if (i >= n) break;
    const unsigned char c = p[i];
    // 80..BF cannot start a character, C0 and C1 would be overlong, and F5 upwards lies beyond
    // U+10FFFF.
    if (c < 0xC2 || c > 0xF4) return false;
    if (c < 0xE0) {
      if (i + 1 >= n || (p[i + 1] & 0xC0) != 0x80) return false;
      i += 2;
    } else if (c < 0xF0) {
      if (i + 2 >= n) return false;
      const unsigned char d = p[i + 1];
      if ((d & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return false;
      if (c == 0xE0 && d < 0xA0) return false;  // overlong
      if (c == 0xED && d > 0x9F) return false;  // surrogates
      i += 3;
    } else {
      if (i + 3 >= n) return false;
      const unsigned char d = p[i + 1];
      if ((d & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80 || (p[i + 3] & 0xC0) != 0x80) return false;
      if (c == 0xF0 && d < 0x90) return false;  // overlong
      if (c == 0xF4 && d > 0x8F) return false;  // above U+10FFFF
      i += 4;
    }
  }
  return true;
}

void WMimeCharset::IndovinaIn(std::string& out, const void* dati, size_t n) {
  if (!dati || n == 0) return;
  const auto* p = static_cast<const unsigned char*>(dati);
  // All or nothing: one invalid byte sends the whole text through Windows-1252, so C3 A9 E9 is
  // read as three characters, not as two.
  if (Utf8Valido(p, n)) {
    out.append(reinterpret_cast<const char*>(p), n);
    return;
  }
  UnByteIn(out, p, n, WCharset::Tipo::Windows1252);
}

std::string WMimeCharset::Indovina(const void* dati, size_t n) {
  std::string s;
  IndovinaIn(s, dati, n);
  return s;
}

std::optional<WCharset> WMimeCharset::Trova(std::string_view nome) {
  std::string_view t = detail::Trim(nome);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  std::string n = detail::Minuscolo(t);
  // Cuts a language suffix: "utf-8*en" becomes "utf-8".
  if (const size_t stella = n.find('*'); stella != std::string::npos) n.resize(stella);
  if (n == "latin-1" || n == "latin1" || n == "iso8859-1" || n == "iso_8859-1") n = "iso-8859-1";
  else if (n == "utf8" || n == "unicode-1-1-utf-8") n = "utf-8";
  else if (n == "x-unknown" || n == "x-user-defined" || n == "unknown-8bit" || n == "unknown" ||
           n == "default")
    return std::nullopt;
  // ICU gets the name as a C string, which an embedded NUL would cut short.
  if (n.empty() || n.find('\0') != std::string::npos) return std::nullopt;

  // The same few names come back in every message: remember what each one gave.
  thread_local std::unordered_map<std::string, std::optional<WCharset>> visti;
  if (auto it = visti.find(n); it != visti.end()) return it->second;
  // Labels come from the messages, so the cache is bounded; it keeps failed lookups too.
  if (visti.size() >= 256) visti.clear();
  auto cs = Cerca(n);
  visti.emplace(std::move(n), cs);
  return cs;
}

void WMimeCharset::DecodificaIn(std::string& out, std::string_view byte,
                                const std::optional<WCharset>& charset) {
  if (byte.empty()) return;
  const auto* p = reinterpret_cast<const unsigned char*>(byte.data());
  // Text labelled UTF-8 is checked as well, so wrongly labelled Windows-1252 stays readable.
  if (!charset || charset->Genere == WCharset::Tipo::Utf8) {
    IndovinaIn(out, p, byte.size());
    return;
  }
  if (charset->Genere != WCharset::Tipo::Icu) {
    UnByteIn(out, p, byte.size(), charset->Genere);
    return;
  }
  // ICU takes int32 lengths; below a quarter of INT32_MAX, the capacity of three times the size
  // plus 16 still fits.
  UConverter* c = byte.size() < static_cast<size_t>(INT32_MAX / 4)
                      ? Convertitori::DelThread().Di(charset->Nome)
                      : nullptr;
  if (!c) {
    IndovinaIn(out, p, byte.size());
    return;
  }
  const size_t base = out.size();
  size_t capienza = byte.size() * 3 + 16;
  for (int tentativo = 0; tentativo < 2; ++tentativo) {
    out.resize(base + capienza);
    UErrorCode e = U_ZERO_ERROR;
    const int32_t scritti =
        ucnv_toAlgorithmic(UCNV_UTF8, c, out.data() + base, static_cast<int32_t>(capienza), byte.data(),
                           static_cast<int32_t>(byte.size()), &e);
    if (e == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second attempt starts over with
      // enough room.
      capienza = static_cast<size_t>(scritti) + 16;
      ucnv_reset(c);
      continue;
    }
    if (U_FAILURE(e)) break;
    out.resize(base + static_cast<size_t>(scritti));
    return;
  }
  // Removes the partial output of a failed conversion; otherwise the guessed text would follow it.
  out.resize(base);
  IndovinaIn(out, p, byte.size());
}

std::string WMimeCharset::Decodifica(std::string_view byte, const std::optional<WCharset>& charset) {
  std::string s;
  DecodificaIn(s, byte, charset);
  return s;
}

std::string WMimeCharset::Decodifica(std::string_view byte, std::string_view charset) {
  if (byte.empty()) return {};
  return Decodifica(byte, charset.empty() ? std::nullopt : Trova(charset));
}

void WMimeDecoder::Base64In(std::string& out, const void* dati, size_t n) {
  if (dati) Base64Generico(out, static_cast<const unsigned char*>(dati), n);
}

std::vector<uint8_t> WMimeDecoder::Base64(const void* dati, size_t n) {
  std::vector<uint8_t> out;
  if (dati) Base64Generico(out, static_cast<const unsigned char*>(dati), n);
  return out;
}

void WMimeDecoder::QuotedPrintableIn(std::string& out, const void* dati, size_t n, bool intestazione) {
  if (dati) QpGenerico(out, static_cast<const unsigned char*>(dati), n, intestazione);
}

std::vector<uint8_t> WMimeDecoder::QuotedPrintable(const void* dati, size_t n, bool intestazione) {
  std::vector<uint8_t> out;
  if (dati) QpGenerico(out, static_cast<const unsigned char*>(dati), n, intestazione);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Text helpers of WMimeTesto.h.

std::string detail::Minuscolo(std::string_view s) {
  return MappaCaratteri(s, WAscii::Minuscola, [](std::string& out, char32_t cp) {
    // Maps one code point to one, independent of locale; the UTF-8 length may change.
    WUtf16::Aggiungi(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  });
}

bool detail::UgualeIgnoraCaso(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // Two indexes are needed because equal letters can differ in length: "K" has one byte and the
    // Kelvin sign U+212A three, yet both fold to "k". Folding is one to one, so "ß" does not equal
    // "ss".
    if (ca < 0x80 && cb < 0x80) {
      if (WAscii::Minuscola(static_cast<char>(ca)) != WAscii::Minuscola(static_cast<char>(cb))) return false;
      ++i, ++j;
      continue;
    }
    const auto x = static_cast<UChar32>(WUtf16::Prossimo(a, i));
    const auto y = static_cast<UChar32>(WUtf16::Prossimo(b, j));
    if (u_foldCase(x, U_FOLD_CASE_DEFAULT) != u_foldCase(y, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == a.size() && j == b.size();
}

bool detail::LeggiIntero(std::string_view s, int& valore) noexcept {
  s = Trim(s);
  bool negativo = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negativo = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Stops long before int64_t could overflow, yet lets 2147483648 through, since negated it is
    // INT32_MIN; without the minus sign the check after the loop refuses it. On failure valore is
    // left untouched.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (negativo) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  valore = static_cast<int>(v);
  return true;
}
