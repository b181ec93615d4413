/*
 * Unpacks compressed RTF and turns RTF into plain text or into the HTML embedded in it. The steps
 * are separate: Decomprimi yields RTF bytes, and Html and Estrai take RTF that is already
 * unpacked. Html looks for the mark of embedded HTML near the start, then hands the whole text to
 * Estrai, which runs one Estrattore over it. The extractor walks the RTF once, keeping a stack of
 * group states and holding back non-ASCII bytes until the code page they belong to is about to
 * change or other output follows.
 */
#include "mail/model/WRtfCompresso.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_set>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WUtf16.h"
#include "mail/model/WMimeCharset.h"

namespace {

// The dictionary every LZFu stream starts from ([MS-OXRTFCP] 2.1.2.1).
constexpr std::string_view kDizionario =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// Decomprimi starts writing right after this text, and back-references are absolute positions in
// the window, so one character more or less here would shift what they copy.
static_assert(kDizionario.size() == 207);

// Builds the value byte by byte, so neither the alignment of p nor the byte order of the host
// matters. Four readable bytes are required.
uint32_t Le32(const unsigned char* p) noexcept {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool Lettera(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Cifra(char c) noexcept { return c >= '0' && c <= '9'; }

int Esa(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups that hold no body text; the word counts only when it comes first in its group. "fonttbl"
// is left to Parola_, which hides the group too but must also note that a font table is being
// read.
const std::unordered_set<std::string_view>& Destinazioni() {
  static const std::unordered_set<std::string_view> s = {
      "colortbl", "stylesheet", "info",      "pict",          "object",     "header",       "footer",
      "headerl",  "headerr",    "footerl",   "footerr",       "listtable",  "listoverridetable",
      "revtbl",   "rsidtbl",    "generator", "xmlnstbl",      "themedata",  "colorschememapping",
      "latentstyles", "datastore", "pgdsctbl", "filetbl",     "fldinst",    "bkmkstart",    "bkmkend"};
  return s;
}

// A control word at `i` (just after the backslash): letters, an optional parameter, one optional
// space. Advances i past it.
struct ParolaRtf {
  // Points into the text given to LeggiParola and is valid only as long as that text.
  std::string_view nome;
  bool haParametro = false;
  int parametro = 0;
};

// For "fs20 x" this gives the name "fs" and the parameter 20, and leaves i on the "x". A number
// out of range is still skipped, but haParametro stays false.
ParolaRtf LeggiParola(std::string_view t, size_t& i) {
  ParolaRtf p;
  const size_t a = i;
  while (i < t.size() && Lettera(t[i])) ++i;
  p.nome = t.substr(a, i - a);
  if (i < t.size() && (t[i] == '-' || Cifra(t[i]))) {
    const size_t b = i;
    ++i;
    while (i < t.size() && Cifra(t[i])) ++i;
    const std::string_view num = t.substr(b, i - b);
    // Taken only when it reads as a 32-bit integer.
    if (num != "-" && num.size() <= 11) {
      // Eleven characters, the length of "-2147483648", cannot overflow a long long, so the range
      // check sees the true value. The copy provides the terminator strtoll needs and a view
      // lacks.
      const long long v = std::strtoll(std::string(num).c_str(), nullptr, 10);
      if (v >= INT32_MIN && v <= INT32_MAX) {
        p.haParametro = true;
        p.parametro = static_cast<int>(v);
      }
    }
  }
  // This space is a delimiter and not text; a second one would be read as text.
  if (i < t.size() && t[i] == ' ') ++i;
  return p;
}

// Remembers results per thread, so no lock is needed, and the fallback for an unknown page is
// remembered as well. The numbers come from the message, hence the cap of 64 entries.
std::optional<WCharset> CharsetDi(int cp) {
  thread_local std::map<int, std::optional<WCharset>> visti;
  if (auto it = visti.find(cp); it != visti.end()) return it->second;
  std::optional<WCharset> cs;
  if (cp == 65001) cs = WMimeCharset::Trova("utf-8");
  else if (cp == 10000) cs = WMimeCharset::Trova("macintosh");
  else if (cp == 20127) cs = WMimeCharset::Trova("us-ascii");
  else if (cp > 0) {
    const std::string n = std::to_string(cp);
    for (const std::string& nome : {"windows-" + n, "cp" + n, "ibm-" + n}) {
      cs = WMimeCharset::Trova(nome);
      if (cs) break;
    }
  }
  // A code page that cannot be made reads as Latin-1.
  if (!cs) cs = WMimeCharset::Trova("iso-8859-1");
  if (visti.size() < 64) visti.emplace(cp, cs);
  return cs;
}

// What a group inherits from its parent and loses at its closing brace. Since salta is never
// cleared by a control word, groups nested in a skipped one stay skipped.
struct Stato {
  int cp = 1252;
  int uc = 1;
  bool salta = false;
  bool htmlrtf = false;
  bool htmltag = false;
  bool fonttbl = false;
};

class Estrattore {
 public:
  Estrattore(std::string_view t, bool html) : t_(t), html_(html) {}

  std::string Esegui() {
    size_t i = 0;
    while (i < t_.size()) {
      const char c = t_[i];
      if (c == '{') {
        // Held bytes must be decoded before the state changes, because Svuota uses the code page
        // in s_.
        Svuota();
        pila_.push_back(s_);
        primo_ = true;
        ++i;
      } else if (c == '}') {
        Svuota();
        // A closing brace without a partner leaves the current state as it is.
        if (!pila_.empty()) {
          s_ = pila_.back();
          pila_.pop_back();
        }
        primo_ = false;
        ++i;
      } else if (c == '\\' && i + 1 < t_.size() && Lettera(t_[i + 1])) {
        ++i;
        const ParolaRtf p = LeggiParola(t_, i);
        const bool primo = primo_;
        primo_ = false;
        if (primo && Destinazioni().count(p.nome)) s_.salta = true;
        Parola_(p);
      } else if (c == '\\' && i + 1 < t_.size()) {
        const bool primo = primo_;
        primo_ = false;
        i = Simbolo(i + 1, primo);
      } else {
        // Line breaks between the brace and the first control word do not cost that word its first
        // place.
        primo_ = primo_ && (c == '\r' || c == '\n');
        Testo(c);
        ++i;
      }
    }
    // A high surrogate may still be waiting when no bytes are, so it needs its own closing step.
    Svuota();
    ChiudiSurrogato();
    return out_;
  }

 private:
  // salta wins over everything. In HTML mode, text under \htmlrtf is hidden unless it is inside an
  // htmltag group; in plain mode \htmlrtf has no effect.
  bool Visibile() const noexcept { return !s_.salta && (!html_ || s_.htmltag || !s_.htmlrtf); }

  void Emetti(char32_t cp) {
    if (!Visibile()) return;
    Svuota();
    ChiudiSurrogato();
    WUtf16::Aggiungi(out_, cp);
  }
  void Emetti(std::string_view s) {
    if (!Visibile()) return;
    Svuota();
    ChiudiSurrogato();
    out_ += s;
  }

  // \u values are UTF-16 units: a high surrogate waits for its low half.
  void EmettiUnita(uint16_t u) {
    if (!Visibile()) return;
    Svuota();
    if (u >= 0xD800 && u <= 0xDBFF) {
      ChiudiSurrogato();
      alto_ = u;
      return;
    }
    if (u >= 0xDC00 && u <= 0xDFFF && alto_) {
      // Example: D83D then DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      WUtf16::Aggiungi(out_, 0x10000 + ((char32_t(alto_) - 0xD800) << 10) + (u - 0xDC00));
      alto_ = 0;
      return;
    }
    ChiudiSurrogato();
    WUtf16::Aggiungi(out_, u);
  }
  void ChiudiSurrogato() {
    if (alto_) WUtf16::Aggiungi(out_, 0xFFFD);
    alto_ = 0;
  }

  // Decodes the held bytes as one run, so that a multi-byte character written as several \'xx
  // comes out whole. Call it before changing s_.cp and before appending to out_, or bytes are read
  // under the wrong page or land out of order.
  void Svuota() {
    if (attesa_.empty()) return;
    ChiudiSurrogato();
    WMimeCharset::DecodificaIn(out_, attesa_, CharsetDi(s_.cp));
    attesa_.clear();
  }

  void Parola_(const ParolaRtf& p) {
    const std::string_view w = p.nome;
    if (w == "par" || w == "line") Emetti("\r\n");
    else if (w == "tab") Emetti(U'\t');
    else if (w == "lquote") Emetti(U'\u2018');
    else if (w == "rquote") Emetti(U'\u2019');
    else if (w == "ldblquote") Emetti(U'\u201C');
    else if (w == "rdblquote") Emetti(U'\u201D');
    else if (w == "endash") Emetti(U'\u2013');
    else if (w == "emdash") Emetti(U'\u2014');
    else if (w == "bullet") Emetti(U'\u2022');
    else if (w == "u") {
      // Units above 32767 are written as negative numbers: -10179 becomes 55357, which is 0xD83D.
      if (p.haParametro) EmettiUnita(static_cast<uint16_t>(((p.parametro % 65536) + 65536) % 65536));
      daSaltare_ = s_.uc;
    } else if (w == "uc") {
      s_.uc = p.haParametro ? std::max(p.parametro, 0) : 1;
    } else if (w == "ansicpg") {
      if (p.haParametro) {
        Svuota();
        predefinita_ = p.parametro;
        s_.cp = p.parametro;
      }
    } else if (w == "fonttbl") {
      s_.fonttbl = true;
      s_.salta = true;
    } else if (w == "f" && p.haParametro) {
      // Inside the table \f names the font being defined; elsewhere it selects one. After
      // "\f1\fcharset204" in the table, a later \f1 switches to page 1251, while an undefined font
      // gets predefinita_.
      if (s_.fonttbl) {
        fontInDefinizione_ = p.parametro;
      } else {
        Svuota();
        const auto it = fontCp_.find(p.parametro);
        s_.cp = it != fontCp_.end() ? it->second : predefinita_;
      }
    } else if (w == "fcharset" && s_.fonttbl) {
      if (fontInDefinizione_) fontCp_[*fontInDefinizione_] = p.haParametro ? WRtf::CodePagina(p.parametro) : 1252;
    } else if (w == "cpg" && s_.fonttbl && p.haParametro) {
      if (fontInDefinizione_) fontCp_[*fontInDefinizione_] = p.parametro;
    } else if (w == "htmlrtf") {
      Svuota();
      // Only an explicit 0 turns it off; the bare word turns it on.
      s_.htmlrtf = !(p.haParametro && p.parametro == 0);
    }
  }

  // A control symbol at t_[i]; returns the index after it.
  size_t Simbolo(size_t i, bool primo) {
    const char c = t_[i];
    switch (c) {
      case '\n':
      case '\r':
        // With a backslash before CR LF this fires once, as Testo then drops the LF.
        Emetti("\r\n");
        return i + 1;
      case '\'': {
        const int a = i + 1 < t_.size() ? Esa(t_[i + 1]) : -1;
        const int b = i + 2 < t_.size() ? Esa(t_[i + 2]) : -1;
        if (a < 0 || b < 0) {
          Testo('\'');
          return i + 1;
        }
        // One \'xx counts as one fallback character, whether or not the text is visible.
        if (daSaltare_ > 0) {
          --daSaltare_;
        } else if (Visibile()) {
          // Values below 128 are held as well, since they can be the second byte of a multi-byte
          // character.
          attesa_ += static_cast<char>(a * 16 + b);
        }
        return i + 3;
      }
      case '*':
        if (primo) {
          // i is on the star, so the eight characters "\htmltag" start at i + 1 and i + 9 is the
          // one after them. "\htmltag64" matches, a longer word does not.
          if (t_.substr(i + 1, 8) == "\\htmltag" && (i + 9 >= t_.size() || !Lettera(t_[i + 9])))
            s_.htmltag = true;
          else
            s_.salta = true;
        }
        return i + 1;
      case '-':
        return i + 1;
      case '_':
        Emetti(U'\u00AD');
        return i + 1;
      case '~':
        if (html_) Emetti("&nbsp;");
        else Emetti(U'\u00A0');
        return i + 1;
      default:
        Testo(c);
        return i + 1;
    }
  }

  void Testo(char c) {
    if (c == '\r' || c == '\n') return;
    if (daSaltare_ > 0) {
      --daSaltare_;
      return;
    }
    if (!Visibile()) return;
    if (static_cast<unsigned char>(c) < 128) {
      Svuota();
      ChiudiSurrogato();
      out_ += c;
    } else {
      attesa_ += c;
    }
  }

  std::string_view t_;
  bool html_;
  Stato s_;
  std::vector<Stato> pila_;
  bool primo_ = false;
  int predefinita_ = 1252;
  // Kept outside Stato, so the pages learned in the font table outlive its group.
  std::map<int, int> fontCp_;
  std::optional<int> fontInDefinizione_;
  int daSaltare_ = 0;
  std::string attesa_;
  std::string out_;
  uint16_t alto_ = 0;
};

}  // namespace

// Gives the Windows code page for a \fcharset number, 1252 when it is not listed. 10000 is the
// value CharsetDi maps to "macintosh".
int WRtf::CodePagina(int fcharset) noexcept {
  switch (fcharset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    default: return 1252;
  }
}

std::string WRtf::Decomprimi(std::string_view compresso) {
  if (compresso.size() < 16) throw WFormatoNonValido("RTF compresso troppo corto");
  const auto* p = reinterpret_cast<const unsigned char*>(compresso.data());
  const uint32_t dimensione = Le32(p);
  const int32_t grezza = static_cast<int32_t>(Le32(p + 4));
  const std::string_view tipo = compresso.substr(8, 4);
  if (tipo == "MELA") {
    if (grezza <= 0) return {};
    return std::string(compresso.substr(16, std::min<size_t>(static_cast<size_t>(grezza), compresso.size() - 16)));
  }
  if (tipo != "LZFu") throw WFormatoNonValido("RTF compresso: tipo sconosciuto");

  // The declared size leaves out its own four bytes: 30 means the data ends at offset 34. The
  // result is never below 16, so fine - 16 cannot wrap.
  const uint64_t fineDichiarata = dimensione < 13 ? 16 : uint64_t(dimensione) + 4;
  const size_t fine = static_cast<size_t>(std::min<uint64_t>(fineDichiarata, compresso.size()));
  std::array<unsigned char, 4096> diz{};
  std::memcpy(diz.data(), kDizionario.data(), kDizionario.size());
  size_t scrivi = kDizionario.size();
  std::string out;
  // The raw size is only a hint: never trust it for more than the input could expand to.
  if (grezza > 0) out.reserve(std::min<size_t>(static_cast<size_t>(grezza), (fine - 16) * 9));
  size_t i = 16;
  while (i < fine) {
    // Eight flags, lowest bit first: 0 means a literal byte, 1 a two-byte reference.
    const unsigned char controllo = p[i++];
    for (int bit = 0; bit < 8; ++bit) {
      if (i >= fine) return out;
      if (!(controllo & (1u << bit))) {
        const unsigned char b = p[i++];
        out += static_cast<char>(b);
        diz[scrivi] = b;
        scrivi = (scrivi + 1) & 4095;
        continue;
      }
      if (i + 1 >= fine) return out;
      // High byte first, 12 bits of offset and 4 of length: 0A 73 means offset 167 and length 3 +
      // 2 = 5. Two bytes yield at most 17, so the factor 9 in the reserve is enough.
      const unsigned riferimento = unsigned(p[i]) << 8 | p[i + 1];
      i += 2;
      const size_t offset = riferimento >> 4;
      const size_t lunghezza = (riferimento & 15) + 2;
      // A reference to the write position itself marks the end of the stream.
      if (offset == scrivi) return out;
      // Copied byte by byte because source and target may overlap: an offset one behind scrivi
      // repeats the last byte.
      for (size_t k = 0; k < lunghezza; ++k) {
        const unsigned char b = diz[(offset + k) & 4095];
        out += static_cast<char>(b);
        diz[scrivi] = b;
        scrivi = (scrivi + 1) & 4095;
      }
    }
  }
  return out;
}

// Accepts only opening braces, control words and line breaks before \fromhtml, and gives up after
// ten tokens. In "{\rtf1\ansi\ansicpg1252\fromhtml1" three words and a brace come first.
std::optional<std::string> WRtf::Html(std::string_view rtf) {
  if (rtf.size() < 6 || rtf.substr(0, 6) != "{\\rtf1") return std::nullopt;
  size_t i = 0;
  int token = 0;
  while (i < rtf.size() && token < 10) {
    const char c = rtf[i];
    if (c == '\r' || c == '\n') {
      ++i;
    } else if (c == '{') {
      ++token;
      ++i;
    } else if (c == '\\' && i + 1 < rtf.size() && Lettera(rtf[i + 1])) {
      ++i;
      const ParolaRtf p = LeggiParola(rtf, i);
      // Extraction restarts at the beginning, as the words already passed, such as \ansicpg, set
      // the code page.
      if (p.nome == "fromhtml") return Estrai(rtf, true);
      if (p.nome == "fromtext") return std::nullopt;
      ++token;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string WRtf::Estrai(std::string_view rtf, bool html) { return Estrattore(rtf, html).Esegui(); }
