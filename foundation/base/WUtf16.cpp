/*
 * Decodes, measures, cuts, converts and compares UTF-8 text. Sequenza does the strict decoding and
 * Prossimo wraps it, turning each bad byte into U+FFFD and moving on by one, so the loops built on
 * it always progress. The scanning methods walk forward from the start, so their cost grows with
 * the text, and most take a shortcut for bytes below 0x80. No state is kept between calls.
 */
#include "foundation/base/WUtf16.h"

namespace {
constexpr char32_t kSostituto = 0xFFFD;

inline size_t Unita(char32_t cp) noexcept { return cp >= 0x10000 ? 2 : 1; }

// Position of a code point in UTF-16 order: supplementary code points sort between U+D7FF and U+E000.
inline uint32_t ChiaveOrdine(char32_t cp) noexcept {
  // The three ranges must not overlap: supplementary keys end at 0x10D7FF, and U+E000 maps to
  // 0x10E000, just above them. So U+FFFD sorts after U+1F600, as its unit 0xFFFD does after the
  // surrogate 0xD83D.
  if (cp < 0xD800) return cp;
  if (cp >= 0x10000) return 0xD800 + (cp - 0x10000);
  return cp + 0x100000;
}
}  // namespace

size_t WUtf16::Sequenza(std::string_view s, size_t pos, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The lead byte gives the length, the first payload bits and the smallest code point allowed for
  // that length. E2 82 AC starts with 2 and grows by six bits a byte to 0x20AC.
  size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, which would otherwise read past the end of a truncated sequence.
  if (pos + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

char32_t WUtf16::Prossimo(std::string_view s, size_t& pos) noexcept {
  char32_t cp;
  const size_t n = Sequenza(s, pos, cp);
  if (n == 0) {
    ++pos;
    return kSostituto;
  }
  pos += n;
  return cp;
}

void WUtf16::Aggiungi(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kSostituto;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool WUtf16::Valido(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t prima = i;
    char32_t cp = Prossimo(s, i);
    // U+FFFD written properly takes three bytes, so only an advance of one byte marks a decoding
    // failure.
    if (cp == kSostituto && i == prima + 1) return false;
  }
  return true;
}

std::string WUtf16::Ripulisci(std::string_view s) {
  if (Valido(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t prima = i;
    char32_t cp = Prossimo(s, i);
    // Valid sequences are copied as they are, while each bad byte grows into the three bytes of
    // U+FFFD.
    if (cp == kSostituto && i == prima + 1)
      Aggiungi(out, kSostituto);
    else
      out.append(s.substr(prima, i - prima));
  }
  return out;
}

size_t WUtf16::Lunghezza(std::string_view s) noexcept {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i, ++n;
      continue;
    }
    n += Unita(Prossimo(s, i));
  }
  return n;
}

std::string_view WUtf16::Taglia(std::string_view s, size_t unita) noexcept {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    size_t prima = i;
    size_t u = static_cast<unsigned char>(s[i]) < 0x80 ? (++i, 1) : Unita(Prossimo(s, i));
    // Stops before a code point that would pass the limit: with "a" followed by U+1F600 and a
    // limit of 2, the total would be 3, so only "a" is returned.
    if (n + u > unita) return s.substr(0, prima);
    n += u;
  }
  return s;
}

size_t WUtf16::Offset(std::string_view s, size_t unita) noexcept {
  size_t n = 0, i = 0;
  // Unlike Taglia, this goes past a pair that straddles the limit: for the same text and unit 2,
  // the result is byte 5, after the pair.
  while (i < s.size() && n < unita) {
    n += static_cast<unsigned char>(s[i]) < 0x80 ? (++i, 1) : Unita(Prossimo(s, i));
  }
  return i;
}

std::string_view WUtf16::Sottostringa(std::string_view s, size_t inizio, size_t lunghezza) noexcept {
  size_t da = Offset(s, inizio);
  std::string_view resto = s.substr(da);
  if (lunghezza == std::string_view::npos) return resto;
  return Taglia(resto, lunghezza);
}

std::u16string WUtf16::DaUtf8(std::string_view s) {
  std::u16string out;
  out.resize(s.size());  // never more units than bytes
  char16_t* o = out.data();
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, most of any mail text, map byte for byte.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      *o++ = static_cast<char16_t>(s[i++]);
      continue;
    }
    char32_t cp = Prossimo(s, i);
    // Subtracting 0x10000 leaves 20 bits, ten for each surrogate.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(cp);
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string WUtf16::AUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // The bound on i + 1 comes before the reads of the next unit. D83D DE00 joins into 0x1F600; a
    // surrogate without its partner goes on alone to Aggiungi, which replaces it.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    Aggiungi(out, u);
  }
  return out;
}

int WUtf16::Confronta(std::string_view a, std::string_view b) noexcept {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i, ++j;
      continue;
    }
    // Reached when either byte is not ASCII. Different invalid bytes compare equal here, since
    // both decode to U+FFFD.
    uint32_t ka = ChiaveOrdine(Prossimo(a, i));
    uint32_t kb = ChiaveOrdine(Prossimo(b, j));
    if (ka != kb) return ka < kb ? -1 : 1;
  }
  // One text is a prefix of the other, so the longer one follows.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}
