/*
 * Builds, from a PDF font dictionary, the tables needed to measure and read text shown in that
 * font. The constructor does all the reading: it settles the style first, because the choice of
 * standard widths depends on it, then fills widths, single-byte encoding, ToUnicode map and
 * embedded font program. Afterwards the const methods only look things up: Codici splits a shown
 * string into codes, and each code can be passed to Larghezza, Testo or GlifoCid. The base
 * encodings and the glyph-name table are built on first use and shared by all fonts.
 */
#include "render/pdf/WPdfLCarattere.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "foundation/base/WUtf16.h"
#include "render/pdf/WPdfLAnalizzatore.h"
#include "render/pdf/WPdfLDocumento.h"

namespace wpdfl_carattere {

std::string Car(char32_t cp) {
  std::string s;
  WUtf16::Aggiungi(s, cp);
  return s;
}

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string Minuscolo(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool Contiene(const std::string& s, std::string_view t) { return s.find(t) != std::string::npos; }

// Codes 32 to 255 stand for the code point of the same number, except 128 to 159, which go through
// kAlti: 150 takes entry 22, U+2013. Codes below 32 and code 127 stay empty.
std::array<std::string, 256> CreaWinAnsi() {
  static constexpr char16_t kAlti[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::array<std::string, 256> t;
  for (int c = 32; c < 256; ++c) {
    if (c == 127) continue;
    t[static_cast<size_t>(c)] = Car(c >= 128 && c < 160 ? kAlti[c - 128] : static_cast<char32_t>(c));
  }
  return t;
}

// ASCII maps to itself and the upper half goes through kAlti, indexed by code minus 128: code 202
// takes entry 74, a plain space.
std::array<std::string, 256> CreaMacRoman() {
  static constexpr char16_t kAlti[128] = {
      0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4,
      0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF,
      0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020,
      0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4,
      0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202,
      0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1,
      0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x0020, 0x00C0, 0x00C3,
      0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
      0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A,
      0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC,
      0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF,
      0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};
  std::array<std::string, 256> t;
  for (int c = 32; c < 256; ++c)
    t[static_cast<size_t>(c)] = Car(c >= 128 ? kAlti[c - 128] : static_cast<char32_t>(c));
  return t;
}

std::array<std::string, 256> CreaStandard() {
  std::array<std::string, 256> t;
  for (int c = 32; c < 128; ++c) t[static_cast<size_t>(c)] = Car(static_cast<char32_t>(c));
  // Must follow the ASCII loop, which has just filled these two codes with the straight quote and
  // the grave accent.
  t[39] = Car(0x2019);
  t[96] = Car(0x2018);
  static constexpr std::pair<int, char16_t> kAlti[] = {
      {161, 0xA1},   {162, 0xA2},   {163, 0xA3},   {165, 0xA5},   {167, 0xA7},   {170, 0x201C},
      {171, 0xAB},   {174, 0xFB01}, {175, 0xFB02}, {177, 0x2013}, {183, 0x2022}, {186, 0x201D},
      {187, 0xBB},   {188, 0x2026}, {193, 0x60},   {194, 0xB4},   {208, 0x2014}, {225, 0xC6},
      {233, 0xD8},   {234, 0x152},  {241, 0xE6},   {245, 0x131},  {249, 0xF8},   {250, 0x153},
      {251, 0xDF}};
  // Codes from 128 up that are not listed keep an empty string, meaning no known text.
  for (const auto& [c, u] : kAlti) t[static_cast<size_t>(c)] = Car(u);
  return t;
}

using TabellaGlifi = std::map<std::string, std::string, std::less<>>;

// Combines three sources: a fixed list of names, ligatures, and accented letters composed by ICU.
TabellaGlifi CreaGlifi() {
  static constexpr std::pair<const char*, char16_t> kNomi[] = {
      {"space", 0x20}, {"exclam", 0x21}, {"quotedbl", 0x22}, {"numbersign", 0x23},
      {"dollar", 0x24}, {"percent", 0x25}, {"ampersand", 0x26}, {"quotesingle", 0x27},
      {"quoteright", 0x2019}, {"quoteleft", 0x2018}, {"parenleft", 0x28}, {"parenright", 0x29},
      {"asterisk", 0x2A}, {"plus", 0x2B}, {"comma", 0x2C}, {"hyphen", 0x2D}, {"minus", 0x2212},
      {"period", 0x2E}, {"slash", 0x2F}, {"colon", 0x3A}, {"semicolon", 0x3B}, {"less", 0x3C},
      {"equal", 0x3D}, {"greater", 0x3E}, {"question", 0x3F}, {"at", 0x40},
      {"bracketleft", 0x5B}, {"backslash", 0x5C}, {"bracketright", 0x5D},
      {"asciicircum", 0x5E}, {"underscore", 0x5F}, {"grave", 0x60}, {"braceleft", 0x7B},
      {"bar", 0x7C}, {"braceright", 0x7D}, {"asciitilde", 0x7E}, {"zero", 0x30}, {"one", 0x31},
      {"two", 0x32}, {"three", 0x33}, {"four", 0x34}, {"five", 0x35}, {"six", 0x36},
      {"seven", 0x37}, {"eight", 0x38}, {"nine", 0x39}, {"quotedblleft", 0x201C},
      {"quotedblright", 0x201D}, {"quotesinglbase", 0x201A}, {"quotedblbase", 0x201E},
      {"endash", 0x2013}, {"emdash", 0x2014}, {"bullet", 0x2022}, {"ellipsis", 0x2026},
      {"dagger", 0x2020}, {"daggerdbl", 0x2021}, {"perthousand", 0x2030},
      {"trademark", 0x2122}, {"copyright", 0xA9}, {"registered", 0xAE}, {"degree", 0xB0},
      {"section", 0xA7}, {"paragraph", 0xB6}, {"Euro", 0x20AC}, {"euro", 0x20AC},
      {"sterling", 0xA3}, {"yen", 0xA5}, {"cent", 0xA2}, {"currency", 0xA4},
      {"guillemotleft", 0xAB}, {"guillemotright", 0xBB}, {"guilsinglleft", 0x2039},
      {"guilsinglright", 0x203A}, {"exclamdown", 0xA1}, {"questiondown", 0xBF},
      {"germandbls", 0xDF}, {"multiply", 0xD7}, {"divide", 0xF7}, {"plusminus", 0xB1},
      {"mu", 0xB5}, {"onehalf", 0xBD}, {"onequarter", 0xBC}, {"threequarters", 0xBE},
      {"ordfeminine", 0xAA}, {"ordmasculine", 0xBA}, {"nbspace", 0xA0},
      {"periodcentered", 0xB7}, {"middot", 0xB7}, {"dotlessi", 0x131}, {"AE", 0xC6},
      {"ae", 0xE6}, {"OE", 0x152}, {"oe", 0x153}, {"Oslash", 0xD8}, {"oslash", 0xF8},
      {"Eth", 0xD0}, {"eth", 0xF0}, {"Thorn", 0xDE}, {"thorn", 0xFE}, {"Lslash", 0x141},
      {"lslash", 0x142}, {"Scaron", 0x160}, {"scaron", 0x161}, {"Zcaron", 0x17D},
      {"zcaron", 0x17E}, {"Ydieresis", 0x178}, {"florin", 0x192}, {"acute", 0xB4},
      {"dieresis", 0xA8}, {"cedilla", 0xB8}, {"circumflex", 0x2C6}, {"tilde", 0x2DC},
      {"macron", 0xAF}, {"logicalnot", 0xAC}, {"brokenbar", 0xA6}, {"onesuperior", 0xB9},
      {"twosuperior", 0xB2}, {"threesuperior", 0xB3}};
  TabellaGlifi t;
  for (const auto& [n, u] : kNomi) t[n] = Car(u);
  // Ligatures are spelled out as separate letters, so "ffi" yields three characters that can be
  // searched.
  for (const char* l : {"fi", "fl", "ff", "ffi", "ffl"}) t[l] = l;

  static constexpr std::pair<const char*, char16_t> kAccenti[] = {
      {"acute", 0x301}, {"grave", 0x300},   {"circumflex", 0x302}, {"dieresis", 0x308},
      {"tilde", 0x303}, {"ring", 0x30A},    {"cedilla", 0x327},    {"caron", 0x30C}};
  UErrorCode errore = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(errore);
  // If ICU cannot supply its normalizer, the table simply goes without the composed letters.
  if (U_SUCCESS(errore)) {
    for (char lettera : std::string_view("AEIOUYCNSZaeiouycnsz")) {
      for (const auto& [nome, segno] : kAccenti) {
        icu::UnicodeString s;
        s.append(static_cast<UChar>(lettera)).append(static_cast<UChar>(segno));
        UErrorCode e = U_ZERO_ERROR;
        icu::UnicodeString n = nfc->normalize(s, e);
        // A pair counts only if it composes to a single unit: "E" with U+0301 becomes U+00C9 and
        // is stored as "Eacute". "S" with the grave mark has no composed form, stays two units
        // long and is left out.
        if (U_SUCCESS(e) && n.length() == 1)
          t[std::string(1, lettera) + nome] = Car(static_cast<char32_t>(n.charAt(0)));
      }
    }
  }
  return t;
}

const TabellaGlifi& Glifi() {
  // Initialized once, on the first call, even if several threads arrive together.
  static const TabellaGlifi t = CreaGlifi();
  return t;
}

// A hexadecimal number of at most 8 digits, or -1 when a character is not a digit.
int64_t Esa(std::string_view s) {
  // Eight digits reach 0xFFFFFFFF at most, which fits an int64_t, so no valid number can be
  // mistaken for the -1. An empty text is also refused.
  if (s.empty() || s.size() > 8) return -1;
  int64_t v = 0;
  for (char c : s) {
    const int d = WPdfLAnalizzatore::Esa(static_cast<uint8_t>(c));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool Surrogato(int64_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// A destination string of a ToUnicode map: one byte is its own character, more are UTF-16
// big-endian (a trailing odd byte dropped). Unpaired surrogates become U+FFFD, so that one bad
// entry costs one character and not the font.
std::string Utf16(const WPdfLByte& b) {
  if (b.size() == 1) return Car(b[0]);
  std::string out;
  const size_t n = b.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    char32_t u = static_cast<char32_t>((b[2 * i] << 8) | b[2 * i + 1]);
    // A high surrogate needs a further pair of bytes to look at, hence the test on i + 1.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const char32_t v = static_cast<char32_t>((b[2 * i + 2] << 8) | b[2 * i + 3]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i keeps the
        // low half from being read again.
        u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
        ++i;
      }
    }
    WUtf16::Aggiungi(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

// The code of a source string: its bytes as one big-endian integer (the last four bytes count).
int Codice(const WPdfLByte& b) {
  // Unsigned, so shifting out older bytes is well defined. <0102> gives 258. The length is not
  // kept: <41> and <0041> are both code 65.
  uint32_t v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return static_cast<int>(v);
}

// Returns a pointer to a shared static table, or null for a name it does not know, in which case
// the callers keep the table they had.
const std::array<std::string, 256>* Codifica(std::string_view nome) {
  if (nome == "WinAnsiEncoding" || nome == "PDFDocEncoding") return &WPdfLCarattere::WinAnsi();
  if (nome == "MacRomanEncoding") return &WPdfLCarattere::MacRoman();
  if (nome == "StandardEncoding") return &WPdfLCarattere::Standard();
  return nullptr;
}

}  // namespace wpdfl_carattere

const std::array<std::string, 256>& WPdfLCarattere::WinAnsi() {
  static const std::array<std::string, 256> t = wpdfl_carattere::CreaWinAnsi();
  return t;
}
const std::array<std::string, 256>& WPdfLCarattere::MacRoman() {
  static const std::array<std::string, 256> t = wpdfl_carattere::CreaMacRoman();
  return t;
}
const std::array<std::string, 256>& WPdfLCarattere::Standard() {
  static const std::array<std::string, 256> t = wpdfl_carattere::CreaStandard();
  return t;
}

// Tries the most specific reading first: the known names, a single character, the two numeric
// forms, and finally the name without its suffix. An empty result means that the glyph has no
// known text.
std::string WPdfLCarattere::DaNomeGlifo(std::string_view nome) {
  const auto& t = wpdfl_carattere::Glifi();
  if (auto it = t.find(nome); it != t.end()) return it->second;
  if (nome.size() == 1) return wpdfl_carattere::Car(static_cast<uint8_t>(nome[0]));
  // "uni0041" gives U+0041. Only the first four digits are used, so a longer name yields its first
  // character. If they are not hexadecimal, the later rules still get their turn.
  if (nome.size() >= 7 && nome.substr(0, 3) == "uni") {
    const int64_t cp = wpdfl_carattere::Esa(nome.substr(3, 4));
    if (cp >= 0) return wpdfl_carattere::Surrogato(cp) ? std::string() : wpdfl_carattere::Car(static_cast<char32_t>(cp));
  }
  // "u" with four to six digits, as in "u1F600"; the upper bound below keeps the value inside
  // Unicode.
  if (nome.size() >= 5 && nome.size() <= 7 && nome[0] == 'u') {
    const int64_t cp = wpdfl_carattere::Esa(nome.substr(1));
    if (cp >= 0 && cp < 0x110000)
      return wpdfl_carattere::Surrogato(cp) ? std::string() : wpdfl_carattere::Car(static_cast<char32_t>(cp));
  }
  // "a.sc" is looked up again as "a". A dot in first place, as in ".notdef", is not a suffix, and
  // the name falls through to the empty result.
  if (const size_t p = nome.find('.'); p != std::string_view::npos && p >= 1)
    return DaNomeGlifo(nome.substr(0, p));
  return {};
}

WPdfLCarattere::WPdfLCarattere(WPdfLDocumento& doc, const WPdfLDiz& diz) {
  using namespace wpdfl_carattere;
  const WPdfLValore& vs = diz.Valore("Subtype");
  const std::string sottotipo = vs.ComeNome() ? vs.ComeNome()->Testo : "Type1";
  const WPdfLValore& vb = diz.Valore("BaseFont");
  std::string base = vb.ComeNome() ? vb.ComeNome()->Testo : std::string();
  auto descrittore = doc.Diz(diz, "FontDescriptor");
  // An empty dictionary stands in for a missing descriptor, so the lookups below need no null
  // checks.
  if (!descrittore) descrittore = std::make_shared<WPdfLDiz>();

  tipo3_ = sottotipo == "Type3";
  if (tipo3_) {
    // Only the first matrix element is used, without its sign; 0.001 applies when it is not a
    // number.
    if (auto m = doc.Risolvi(diz.Valore("FontMatrix")).ComeArray(); m && !m->empty())
      scala_ = std::abs(WPdfLDocumento::Numero(doc.Risolvi((*m)[0]), 0.001));
  }

  std::shared_ptr<WPdfLDiz> discendente;
  if (sottotipo == "Type0") {
    dueByte_ = true;
    if (auto a = doc.Risolvi(diz.Valore("DescendantFonts")).ComeArray(); a && !a->empty())
      discendente = doc.Risolvi((*a)[0]).ComeDiz();
    // In a composite font the descriptor and the widths come from the descendant, and so does the
    // base name if the outer dictionary gives none.
    if (discendente) {
      if (auto d = doc.Diz(*discendente, "FontDescriptor")) descrittore = d;
      if (base.empty()) {
        const WPdfLValore& db = discendente->Valore("BaseFont");
        if (db.ComeNome()) base = db.ComeNome()->Testo;
      }
    }
    // Codes are two bytes long unless Encoding is directly a name without the ending "-H" or "-V".
    // Such a font is then read byte by byte and gets a single-byte encoding below.
    if (const WPdfLNome* e = diz.Valore("Encoding").ComeNome()) {
      const std::string& n = e->Testo;
      const bool hv = n.size() >= 2 && (n.ends_with("-H") || n.ends_with("-V"));
      if (!hv) dueByte_ = false;
    }
  }

  std::string nome = base;
  // Drops a subset tag: "ABCDEF+Times-Bold" becomes "Times-Bold", and in lower case it can be
  // matched against the words below.
  if (const size_t p = nome.find('+'); p != std::string::npos) nome = nome.substr(p + 1);
  nome = Minuscolo(nome);
  const int32_t flags = WPdfLDocumento::Intero(doc.Risolvi(descrittore->Valore("Flags")));

  // The order decides: a font that matches both the fixed-width and the serif tests is Mono. The
  // last serif test excludes "sans" because "sansserif" contains "serif" too.
  if ((flags & 1) || Contiene(nome, "courier") || Contiene(nome, "mono") || Contiene(nome, "consol"))
    famiglia_ = WPdfLFamiglia::Mono;
  else if ((flags & 2) || Contiene(nome, "times") || Contiene(nome, "roman") ||
           Contiene(nome, "georgia") || Contiene(nome, "garamond") || Contiene(nome, "cambria") ||
           Contiene(nome, "book") || (Contiene(nome, "serif") && !Contiene(nome, "sans")))
    famiglia_ = WPdfLFamiglia::Serif;
  else
    famiglia_ = WPdfLFamiglia::Sans;

  // Name, flag or weight is each enough. A missing weight counts as 400, below the threshold of
  // 600.
  grassetto_ = Contiene(nome, "bold") || Contiene(nome, "black") || Contiene(nome, "heavy") ||
               Contiene(nome, "semibold") || (flags & 0x40000) ||
               WPdfLDocumento::Numero(doc.Risolvi(descrittore->Valore("FontWeight")), 400) >= 600;
  corsivo_ = Contiene(nome, "italic") || Contiene(nome, "oblique") || (flags & 0x40) ||
             WPdfLDocumento::Numero(doc.Risolvi(descrittore->Valore("ItalicAngle")), 0) != 0;

  if (discendente) {
    larghezzaPredefinita_ = WPdfLDocumento::Numero(doc.Risolvi(discendente->Valore("DW")), 1000);
    if (auto w = doc.Risolvi(discendente->Valore("W")).ComeArray()) LeggiW(doc, *w);
  } else {
    // 0 here means that no default was given; Larghezza then uses its own fallback.
    larghezzaPredefinita_ =
        WPdfLDocumento::Numero(doc.Risolvi(descrittore->Valore("MissingWidth")), 0);
    // Kept in 64 bits so that adding the index cannot overflow before the range check in the loop.
    const int64_t primo = WPdfLDocumento::Intero(doc.Risolvi(diz.Valore("FirstChar")));
    if (auto w = doc.Risolvi(diz.Valore("Widths")).ComeArray()) {
      const size_t n = std::min(w->size(), kVociLarghezzaMassime);
      for (size_t i = 0; i < n; ++i) {
        const int64_t c = primo + static_cast<int64_t>(i);
        if (c < INT32_MIN || c > INT32_MAX) break;
        larghezze_[static_cast<int>(c)] = WPdfLDocumento::Numero(doc.Risolvi((*w)[i]), 0);
      }
    }
    // Standard widths serve only fonts that brought none of their own. This must come after
    // family, bold and italic are set, since SceltaStandard reads all three.
    if (larghezze_.empty()) standard_ = SceltaStandard(nome);
  }

  if (!dueByte_) {
    // The starting table, replaced only if the font names an encoding that Codifica knows.
    const std::array<std::string, 256>* baseCod =
        (Contiene(nome, "symbol") || Contiene(nome, "dingbat")) ? &Standard() : &WinAnsi();
    WPdfLValore enc = doc.Risolvi(diz.Valore("Encoding"));
    if (const WPdfLNome* n = enc.ComeNome()) {
      if (const auto* t = Codifica(n->Testo)) baseCod = t;
      codifica_ = *baseCod;
    } else if (auto d = enc.ComeDiz()) {
      const WPdfLValore vbe = doc.Risolvi(d->Valore("BaseEncoding"));
      if (const WPdfLNome* be = vbe.ComeNome())
        if (const auto* t = Codifica(be->Testo)) baseCod = t;
      codifica_ = *baseCod;
      // A number sets the code and each name takes the next one: [65 /Agrave /Aacute 97 /b]
      // changes codes 65, 66 and 97. An unknown name stores an empty string over the base entry.
      if (auto diff = doc.Risolvi(d->Valore("Differences")).ComeArray()) {
        int64_t codice = 0;
        for (const WPdfLValore& e : *diff) {
          if (e.ComeNumero()) {
            codice = WPdfLDocumento::Intero(e);
          } else if (const WPdfLNome* g = e.ComeNome()) {
            // Names outside the table are passed over without advancing, until a number brings the
            // code back into range.
            if (codice < 0 || codice > 255) continue;
            codifica_[static_cast<size_t>(codice)] = DaNomeGlifo(g->Testo);
            ++codice;
          }
        }
      }
    } else {
      codifica_ = *baseCod;
    }
  }

  if (auto tu = doc.Risolvi(diz.Valore("ToUnicode")).ComeFlusso()) LeggiToUnicode(doc.Decodifica(*tu));

  // The font program and the glyph map are optional extras: if decoding them fails, the font is
  // still usable for widths and text.
  try {
    std::shared_ptr<WPdfLFlusso> prog = doc.Risolvi(descrittore->Valore("FontFile2")).ComeFlusso();
    if (!prog) {
      auto f3 = doc.Risolvi(descrittore->Valore("FontFile3")).ComeFlusso();
      // FontFile3 is considered only when FontFile2 is absent, and accepted only if its stream
      // declares itself OpenType.
      if (f3 && f3->Diz && f3->Diz->Valore("Subtype").ENome("OpenType")) prog = f3;
    }
    if (prog) {
      auto b = std::make_shared<WPdfLByte>(doc.Decodifica(*prog));
      if (b->size() >= 12) programma_ = std::move(b);
    }
    if (discendente) {
      // Only a stream counts as a map. With any other value cidGlifo_ stays null and GlifoCid
      // returns the code itself.
      if (auto m = doc.Risolvi(discendente->Valore("CIDToGIDMap")).ComeFlusso())
        cidGlifo_ = std::make_shared<WPdfLByte>(doc.Decodifica(*m));
    }
  } catch (const WPdfLException&) {
    // Both go together: a program kept without its map would have GlifoCid use raw codes as glyph
    // numbers.
    programma_.reset();
    cidGlifo_.reset();
  } catch (const std::out_of_range&) {
    programma_.reset();
    cidGlifo_.reset();
  }
}

// Picks one row of the width table: 0 to 3 for Sans, 4 to 7 for Serif, 8 for Mono whatever its
// style. Serif bold italic is 4 + 1 + 2 = 7. Sans fonts named as symbol or dingbat get none, as
// letter widths would not suit them.
const std::array<uint16_t, 224>* WPdfLCarattere::SceltaStandard(const std::string& nome) const {
  size_t i;
  if (famiglia_ == WPdfLFamiglia::Mono) {
    i = 8;
  } else if (famiglia_ == WPdfLFamiglia::Serif) {
    i = 4 + (grassetto_ ? 1 : 0) + (corsivo_ ? 2 : 0);
  } else {
    if (wpdfl_carattere::Contiene(nome, "symbol") || wpdfl_carattere::Contiene(nome, "dingbat"))
      return nullptr;
    i = corsivo_ ? (grassetto_ ? 3 : 2) : (grassetto_ ? 1 : 0);
  }
  return &kLarghezzeStandard[i];
}

// W mixes two forms: a first code with an array of widths, and a first code, a last code and one
// width. [10 [500 600] 20 22 700] sets 10 to 500, 11 to 600, and 20 through 22 to 700. At the
// first malformed entry reading stops and the widths already set remain.
void WPdfLCarattere::LeggiW(WPdfLDocumento& doc, const WPdfLArray& w) {
  size_t i = 0;
  size_t voci = 0;
  auto imposta = [&](int64_t c, double v) {
    if (c < INT32_MIN || c > INT32_MAX) return;
    larghezze_[static_cast<int>(c)] = v;
    // Counts writes, not distinct codes, so an array that repeats the same codes also reaches the
    // cap.
    ++voci;
  };
  while (i + 1 < w.size() && voci < kVociLarghezzaMassime) {
    WPdfLValore primo = doc.Risolvi(w[i]);
    if (!primo.ComeNumero()) break;
    const int64_t c = WPdfLDocumento::Intero(primo);
    WPdfLValore secondo = doc.Risolvi(w[i + 1]);
    if (auto a = secondo.ComeArray()) {
      for (size_t j = 0; j < a->size() && voci < kVociLarghezzaMassime; ++j)
        imposta(c + static_cast<int64_t>(j), WPdfLDocumento::Numero(doc.Risolvi((*a)[j]), 0));
      i += 2;
    } else if (secondo.ComeNumero()) {
      if (i + 2 >= w.size()) break;
      const int64_t c2 = WPdfLDocumento::Intero(secondo);
      const double v = WPdfLDocumento::Numero(doc.Risolvi(w[i + 2]), 0);
      // The cap on entries does not bound this loop by itself, because codes outside the int range
      // are refused without being counted; the limit on k - c does.
      for (int64_t k = c; k <= c2 && k - c < 65'536 && voci < kVociLarghezzaMassime; ++k) imposta(k, v);
      i += 3;
    } else {
      break;
    }
  }
}

// Runs the map's tokens through a small state machine: a word sets the mode, and the values after
// it collect in `attesa` until a pair or a triple is complete.
void WPdfLCarattere::LeggiToUnicode(const WPdfLByte& dati) {
  using namespace wpdfl_carattere;
  WPdfLAnalizzatore lex(dati);
  int modo = 0;  // 1 bfchar, 2 bfrange
  std::vector<WPdfLValore> attesa;
  auto mappa = [&](int codice, std::string testo) {
    // When the map is full, codes it already holds can still be replaced; a new one returns false,
    // which ends the range being expanded.
    if (unicode_.size() >= kVociUnicodeMassime && !unicode_.contains(codice)) return false;
    unicode_[codice] = std::move(testo);
    return true;
  };
  try {
    while (!lex.Finito()) {
      WPdfLValore v = lex.Leggi();
      if (const WPdfLParola* p = v.ComeParola()) {
        // Any other word, including the closing ones, sets mode 0, and values are then ignored.
        // This also discards the count written before a begin word.
        modo = p->Testo == "beginbfchar" ? 1 : p->Testo == "beginbfrange" ? 2 : 0;
        attesa.clear();
        continue;
      }
      if (modo == 0) continue;
      attesa.push_back(std::move(v));
      if (modo == 1 && attesa.size() == 2) {
        const auto* s = attesa[0].ComeStringa();
        const auto* d = attesa[1].ComeStringa();
        if (s && d) mappa(Codice(s->Byte), Utf16(d->Byte));
        // Cleared even when the types were wrong, so one bad entry does not shift the grouping of
        // those after it.
        attesa.clear();
      } else if (modo == 2 && attesa.size() == 3) {
        const auto* lo = attesa[0].ComeStringa();
        const auto* hi = attesa[1].ComeStringa();
        if (lo && hi) {
          // 64-bit, so the difference cannot overflow. A reversed range passes the size test but
          // runs no iterations.
          const int64_t a = Codice(lo->Byte), b = Codice(hi->Byte);
          if (b - a <= 65'536) {
            if (auto* d = attesa[2].ComeStringa()) {
              WPdfLByte dest = d->Byte;
              // <20> <22> <0041> maps 32, 33 and 34 to "A", "B" and "C": the last byte of the
              // destination goes up by one for each code.
              for (int64_t c = a; c <= b; ++c) {
                if (!mappa(static_cast<int>(c), Utf16(dest))) break;
                if (!dest.empty()) ++dest.back();
              }
            } else if (auto arr = attesa[2].ComeArray()) {
              // An array gives every code its own text and stops at the shorter of array and
              // range. An element that is not a string leaves its code unmapped.
              for (size_t j = 0; j < arr->size() && a + static_cast<int64_t>(j) <= b; ++j)
                if (const auto* e = (*arr)[j].ComeStringa())
                  if (!mappa(static_cast<int>(a + static_cast<int64_t>(j)), Utf16(e->Byte))) break;
            }
          }
        }
        attesa.clear();
      }
    }
  } catch (const WPdfLException&) {
    // The mappings read so far stay.
  }
}

// Two-byte codes are big-endian and a trailing odd byte is dropped: 00 41 01 gives just 65.
// Otherwise each byte is a code.
std::vector<int> WPdfLCarattere::Codici(std::span<const uint8_t> b) const {
  std::vector<int> out;
  if (dueByte_) {
    out.reserve(b.size() / 2);
    for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back((b[i] << 8) | b[i + 1]);
  } else {
    out.assign(b.begin(), b.end());
  }
  return out;
}

// The font's own widths win, even when they are 0. Next come the standard table, whose first entry
// is code 32, then a positive default, and at last a fixed guess.
double WPdfLCarattere::Larghezza(int codice) const {
  if (auto it = larghezze_.find(codice); it != larghezze_.end()) return it->second;
  if (standard_ && codice >= 32 && codice <= 255) return (*standard_)[static_cast<size_t>(codice - 32)];
  if (larghezzaPredefinita_ > 0) return larghezzaPredefinita_;
  return dueByte_ ? 1000 : 500;
}

// ToUnicode takes precedence over the encoding. Two-byte fonts have no encoding table, so an
// unmapped code gives an empty string.
std::string WPdfLCarattere::Testo(int codice) const {
  if (auto it = unicode_.find(codice); it != unicode_.end()) return it->second;
  if (dueByte_ || codice < 0 || codice > 255) return {};
  return codifica_[static_cast<size_t>(codice)];
}

// Returns -1 for single-byte fonts, which have no such mapping. The map holds two big-endian bytes
// per code, so code 5 reads bytes 10 and 11; codes outside it give glyph 0.
int WPdfLCarattere::GlifoCid(int codice) const {
  if (!dueByte_) return -1;
  if (!cidGlifo_) return codice;
  const size_t p = 2 * static_cast<size_t>(codice);
  if (codice < 0 || p + 1 >= cidGlifo_->size()) return 0;
  return ((*cidGlifo_)[p] << 8) | (*cidGlifo_)[p + 1];
}
