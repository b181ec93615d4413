/*
 * Turns HTML text into a tree of nodes and then answers which addresses in it point to remote
 * places. One forward pass keeps a read position and a stack of open elements, whose top receives
 * each new node. On the way it drops some elements with their content and others as bare tags, and
 * leaves out event handlers and addresses or styles judged dangerous; style sheets are gathered
 * apart and cleaned when the pass ends. Values are stored as decoded by the HTML 4 rules, while
 * the danger tests also look at the HTML 5 decoding, and CSS is judged in a normalised form. The
 * remote queries walk the finished tree and sheets, so they report what the filter has kept.
 */
#include "render/html/WHtmlParser.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "foundation/base/WAscii.h"
#include "foundation/base/WHtmlEntita.h"
#include "foundation/base/WUtf16.h"
#include "render/html/WHtmlEntita5.h"
#include "render/html/WHtmlTesto.h"

namespace {

using Nomi = std::vector<std::string_view>;

bool In(std::string_view nome, const Nomi& insieme) {
  return std::find(insieme.begin(), insieme.end(), nome) != insieme.end();
}

// Elements without content: Apertura adds them to the tree but does not make them the open
// element, so text after a br becomes its sibling.
const Nomi kVuoti = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                     "input", "link", "meta", "param", "source", "track", "wbr"};
// "isindex" and "keygen" are form controls too: an HTML5 parser turns isindex into a form with an
// input, so both are left out like input.
const Nomi kRimossi = {"script", "iframe",   "object",  "applet", "frameset", "frame",   "noscript",
                       "template", "svg",    "math",    "audio",  "video",    "canvas",  "select",
                       "textarea", "button", "noembed", "noframes", "title"};
// For these the tag alone is dropped: what stands inside a form stays and joins the element
// already open, whereas a name in kRimossi takes its content away too.
const Nomi kIgnorati = {"form",  "input",  "embed", "link",  "meta",    "base",
                        "param", "source", "track", "isindex", "keygen"};
// A start tag with one of these names first ends an open p, see ChiusureImplicite.
const Nomi kBlocchi = {"p",  "div", "ul", "ol", "dl",         "table", "h1",     "h2",      "h3",     "h4",
                       "h5", "h6",  "blockquote", "pre", "hr", "center", "section", "article", "header", "footer"};
// The content of these is not scanned for tags and runs to the first matching closing tag.
// Apertura tests this list before kRimossi, so names in both, such as script or title, are not
// counted for nesting.
const Nomi kTestoGrezzo = {"script", "noscript", "template", "title", "style", "xmp", "textarea"};

// Attributes that hold a URL: judged by the scheme test and reported when remote.
const Nomi kAttributiUrl = {"href",   "src",  "srcset",   "background", "action",  "formaction",
                            "xlink:href", "poster", "lowsrc", "dynsrc", "ping", "data",
                            "codebase", "cite", "longdesc", "usemap",   "manifest", "profile",
                            "archive", "classid"};

bool SpazioAscii(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Requires i < s.size(). n receives the byte length of the character whether or not it is white
// space, because callers also use it to step over characters that are not. Beyond ASCII the
// Unicode property decides, so a no-break space counts as white space.
bool htmldetail::Spazio(std::string_view s, size_t i, size_t& n) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    n = 1;
    return SpazioAscii(static_cast<char>(c));
  }
  size_t p = i;
  char32_t cp = WUtf16::Prossimo(s, p);
  n = p - i;
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

namespace {

using htmldetail::Spazio;
using htmldetail::Rifila;
using htmldetail::Minuscolo;

// Tells a tag from a stray '<': Esegui and FineTag take '<' as the start of a tag when a letter
// follows. Setting bit 0x20 folds ASCII capitals, so one range test covers both cases.
bool Lettera(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  size_t p = i;
  return u_isalpha(static_cast<UChar32>(WUtf16::Prossimo(s, p)));
}

void AggiungiMinuscolo(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += WAscii::Minuscola(static_cast<char>(cp));
  } else {
    WUtf16::Aggiungi(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
}

}  // namespace

std::string htmldetail::Minuscolo(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) AggiungiMinuscolo(r, WUtf16::Prossimo(s, i));
  return r;
}

namespace {

// Case-insensitive (ASCII) search for `ago` from `da`.
size_t TrovaCi(std::string_view s, std::string_view ago, size_t da) {
  if (ago.empty()) return da <= s.size() ? da : std::string_view::npos;
  // Both cases of the first letter are searched with memchr and the nearer hit is compared in
  // full. When the needle starts with '<' the two are equal and one search is enough.
  char p0 = WAscii::Minuscola(ago[0]);
  char p1 = WAscii::Maiuscola(ago[0]);
  while (da + ago.size() <= s.size()) {
    const void* q1 = std::memchr(s.data() + da, p0, s.size() - da);
    const void* q2 = p1 != p0 ? std::memchr(s.data() + da, p1, s.size() - da) : nullptr;
    if (!q1 && !q2) return std::string_view::npos;
    // A missing hit counts as s.size(), so min() picks the other one.
    size_t i1 = q1 ? static_cast<size_t>(static_cast<const char*>(q1) - s.data()) : s.size();
    size_t i2 = q2 ? static_cast<size_t>(static_cast<const char*>(q2) - s.data()) : s.size();
    size_t i = std::min(i1, i2);
    if (i + ago.size() > s.size()) return std::string_view::npos;
    if (WAscii::Uguali(s.substr(i, ago.size()), ago)) return i;
    da = i + 1;
  }
  return std::string_view::npos;
}

// ---- Entities ---------------------------------------------------------------------------------

bool NumeroDecimaleNet(std::string_view t, long long& v) {
  // int.Parse with the integer style: blanks around, an optional sign, ASCII digits.
  size_t a = 0, b = t.size();
  auto bianco = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (a < b && bianco(t[a])) ++a;
  while (b > a && bianco(t[b - 1])) --b;
  bool negativo = false;
  if (a < b && (t[a] == '+' || t[a] == '-')) negativo = t[a++] == '-';
  if (a == b) return false;
  long long r = 0;
  for (size_t i = a; i < b; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    r = r * 10 + (t[i] - '0');
    // Testing after each digit keeps r far from overflow: it is at most 0x7FFFFFFF before the next
    // multiplication by ten.
    if (r > 0x7FFFFFFF) return false;
  }
  v = negativo ? -r : r;
  return true;
}

bool CifraHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Expects a character already accepted by CifraHex; for 'F' it gives 'f' - 'a' + 10 = 15.
int ValoreHex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The body of one reference (between '&' and ';') by the HTML 4 rules.
bool Riferimento4(std::string_view corpo, char32_t& cp) {
  if (corpo.empty()) return false;
  if (corpo[0] == '#') {
    std::string_view num = corpo.substr(1);
    long long v = -1;
    if (!num.empty() && (num[0] == 'x' || num[0] == 'X')) {
      num.remove_prefix(1);
      if (num.empty()) return false;
      while (num.size() > 1 && num[0] == '0') num.remove_prefix(1);
      // Leading zeros are gone here, so at most 8 significant digits remain and v cannot overflow:
      // "#x0041" is read as 41, which is 65 or 'A'.
      if (num.size() > 8) return false;
      v = 0;
      for (char c : num) {
        if (!CifraHex(c)) return false;
        v = v * 16 + ValoreHex(c);
      }
    } else if (!NumeroDecimaleNet(num, v)) {
      return false;
    }
    // Negative numbers, surrogates and values past the Unicode range are refused; the reference
    // then stays in the text as written. A body such as "#-5" gets past NumeroDecimaleNet and is
    // stopped here.
    if (v < 0 || (v >= 0xD800 && v < 0xE000) || v > 0x10FFFF) return false;
    cp = static_cast<char32_t>(v);
    return true;
  }
  if (corpo.size() > 8) return false;
  const auto* fine = std::end(detail::kEntitaHtml);
  // The binary search needs kEntitaHtml sorted by name in byte order. Names are case sensitive and
  // must match in full.
  const auto* it = std::lower_bound(std::begin(detail::kEntitaHtml), fine, corpo,
                                    [](const detail::EntitaHtml& e, std::string_view k) { return std::string_view(e.nome) < k; });
  if (it == fine || std::string_view(it->nome) != corpo) return false;
  cp = it->codice;
  return true;
}

// Indexed by code - 0x80 for numeric references from 0x80 to 0x9F. A zero means there is no
// replacement and the number keeps its own value.
constexpr std::array<char16_t, 32> kWindows1252 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool AlfaNum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// ---- CSS text --------------------------------------------------------------------------------

// Comments removed, escapes decoded, ASCII letters folded: the form in which CSS is judged.
std::string CssNormalizzato(std::string_view css) {
  std::string r;
  r.reserve(css.size());
  for (size_t i = 0; i < css.size();) {
    char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      size_t f = css.find("*/", i + 2);
      // An unclosed comment swallows the rest of the text.
      if (f == std::string_view::npos) break;
      i = f + 2;
      continue;
    }
    if (c == '\\') {
      ++i;
      if (i >= css.size()) break;
      if (CifraHex(css[i])) {
        uint32_t v = 0;
        size_t k = 0;
        // An escape takes at most six hex digits and then one white space character, with CR LF
        // counted as one: "\65 xpression" gives 0x65, the blank is eaten, and the result is
        // "expression".
        while (k < 6 && i < css.size() && CifraHex(css[i])) {
          v = v * 16 + static_cast<uint32_t>(ValoreHex(css[i]));
          ++i;
          ++k;
        }
        if (i < css.size() && SpazioAscii(css[i])) {
          if (css[i] == '\r' && i + 1 < css.size() && css[i + 1] == '\n') ++i;
          ++i;
        }
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) v = 0xFFFD;
        AggiungiMinuscolo(r, v);
        continue;
      }
      // A backslash before a line break is a continuation: both vanish and the text on either side
      // is joined.
      if (css[i] == '\n' || css[i] == '\f') {
        ++i;
        continue;
      }
      if (css[i] == '\r') {
        i += (i + 1 < css.size() && css[i + 1] == '\n') ? 2 : 1;
        continue;
      }
      size_t p = i;
      AggiungiMinuscolo(r, WUtf16::Prossimo(css, p));
      i = p;
      continue;
    }
    r += WAscii::Minuscola(c);
    ++i;
  }
  return r;
}

// The URLs of normalised CSS text: url(...) contents and the strings of @import, with their kind.
void UrlCss(std::string_view n, std::vector<std::pair<WTipoRiferimento, std::string>>& out) {
  // Takes the text between the quotes, or everything after the opening quote when the closing one
  // is missing.
  auto senzaVirgolette = [](std::string_view v) {
    v = Rifila(v);
    if (v.size() >= 1 && (v[0] == '"' || v[0] == '\'')) {
      char q = v[0];
      v.remove_prefix(1);
      size_t f = v.find(q);
      if (f != std::string_view::npos) v = v.substr(0, f);
    }
    return std::string(Rifila(v));
  };
  for (size_t i = 0; (i = n.find("url(", i)) != std::string_view::npos;) {
    // An unclosed url( is taken up to the end of the text. The search resumes just after the
    // parenthesis, so a url( inside the content is found as well.
    size_t a = i + 4;
    size_t f = n.find(')', a);
    std::string_view dentro = n.substr(a, f == std::string_view::npos ? std::string_view::npos : f - a);
    out.emplace_back(WTipoRiferimento::Sfondo, senzaVirgolette(dentro));
    i = a;
  }
  // Handles the string form of @import; its url(...) form has already been collected by the loop
  // above, with the kind Sfondo.
  for (size_t i = 0; (i = n.find("@import", i)) != std::string_view::npos;) {
    size_t a = i + 7;
    while (a < n.size() && SpazioAscii(n[a])) ++a;
    if (a < n.size() && (n[a] == '"' || n[a] == '\'')) {
      size_t f = n.find(n[a], a + 1);
      out.emplace_back(WTipoRiferimento::Foglio,
                       std::string(Rifila(n.substr(a + 1, f == std::string_view::npos ? std::string_view::npos : f - a - 1))));
    }
    i = a;
  }
}

bool ContieneSenzaSpazi(std::string_view n, std::string_view ago) {
  // ago matched while white space and control characters between its letters are skipped.
  for (size_t i = 0; (i = n.find(ago[0], i)) != std::string_view::npos; ++i) {
    size_t k = 1, j = i + 1;
    while (k < ago.size() && j < n.size()) {
      auto c = static_cast<unsigned char>(n[j]);
      if (c <= 0x20 || c == 0x7F) {
        ++j;
        continue;
      }
      if (n[j] != ago[k]) break;
      ++k;
      ++j;
    }
    if (k == ago.size()) return true;
  }
  return false;
}

// ---- Remote references -------------------------------------------------------------------------

bool RemotaLarga(std::string_view url) {
  std::string u;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) continue;  // browsers strip these at the ends and tabs/newlines inside
    u += WAscii::Minuscola(c);
  }
  // Two leading slashes, in either direction, mean a host without a scheme, which is remote.
  if (u.size() >= 2 && (u[0] == '/' || u[0] == '\\') && (u[1] == '/' || u[1] == '\\')) return true;
  size_t i = 0;
  if (u.empty() || !((u[0] | 0x20) >= 'a' && (u[0] | 0x20) <= 'z')) return false;
  while (i < u.size() && (AlfaNum(u[i]) || u[i] == '+' || u[i] == '-' || u[i] == '.')) ++i;
  // No scheme means a relative address, which is not remote. Any scheme outside the list below is,
  // so "ftp:" counts even though Remota does not accept it.
  if (i >= u.size() || u[i] != ':') return false;
  std::string_view schema(u.data(), i);
  static const Nomi locali = {"cid", "mid", "data", "mailto", "tel", "sms", "about", "javascript", "vbscript"};
  return !In(schema, locali);
}

WTipoRiferimento TipoAttributo(std::string_view tag, std::string_view attr) {
  if (attr == "background") return WTipoRiferimento::Sfondo;
  if (attr == "href" || attr == "xlink:href" || attr == "action" || attr == "formaction" || attr == "ping")
    return tag == "image" ? WTipoRiferimento::Immagine : WTipoRiferimento::Collegamento;
  if (attr == "src" || attr == "srcset" || attr == "lowsrc" || attr == "dynsrc" || attr == "poster")
    return WTipoRiferimento::Immagine;
  return WTipoRiferimento::Altro;
}

// The candidate URLs of a srcset value: each entry's first word.
std::vector<std::string_view> CandidatiSrcset(std::string_view v) {
  std::vector<std::string_view> r;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (SpazioAscii(v[i]) || v[i] == ',')) ++i;
    // The URL runs to the next white space, so commas inside it stay: in
    // "data:image/png;base64,AAAA 1x" the whole first word is one candidate.
    size_t a = i;
    while (i < v.size() && !SpazioAscii(v[i])) ++i;
    std::string_view url = v.substr(a, i - a);
    while (!url.empty() && url.back() == ',') url.remove_suffix(1);
    if (!url.empty()) r.push_back(url);
    // In "a.png, b.png" the first word is "a.png,". Skipping ahead to the next comma here would
    // lose b.png.
    if (i > a && v[i - 1] == ',') continue;  // the entry ended with the URL
    while (i < v.size() && v[i] != ',') ++i;  // descriptors
  }
  return r;
}

// A style sheet with its dangerous parts removed: rules that are judged dangerous are cut out
// (whole blocks up to their '}'); if what remains is still judged dangerous, nothing is kept.
std::string FoglioPulito(std::string_view foglio) {
  // A sheet that passes as a whole is returned unchanged; cutting happens only otherwise. From
  // "a{color:red}b{behavior:x}" the first rule is kept and the second dropped.
  if (!WHtmlParser::CssPericoloso(foglio)) return std::string(foglio);
  std::string r;
  size_t i = 0;
  while (i < foglio.size()) {
    size_t f = foglio.find('}', i);
    size_t fine = f == std::string_view::npos ? foglio.size() : f + 1;
    std::string_view pezzo = foglio.substr(i, fine - i);
    if (!WHtmlParser::CssPericoloso(pezzo)) r += pezzo;
    i = fine;
  }
  // Pieces that pass alone may be judged differently once joined, for example when a string or a
  // comment spans several of them, so the result is tested again.
  if (WHtmlParser::CssPericoloso(r)) return {};
  return r;
}

// ---- The parser ----------------------------------------------------------------------------------

class Analizzatore {
 public:
  // The root lies at the bottom of pila_ and is never popped, since the closing loops stop at
  // index 1; pila_.back() is therefore always valid.
  explicit Analizzatore(std::string_view s) : s_(s) {
    doc_.Radice = std::make_unique<WHtmlNodo>();
    doc_.Radice->Tag = "#documento";
    pila_.push_back(doc_.Radice.get());
  }

  // Consumes a_ up to the end of the text and advances it on every turn. The document is moved out
  // at the end, so an object serves for one call.
  WHtmlDocumento Esegui() {
    size_t n = s_.size();
    while (a_ < n) {
      if (s_[a_] != '<') {
        size_t f = s_.find('<', a_);
        if (f == std::string_view::npos) f = n;
        AggiungiTesto(s_.substr(a_, f - a_));
        a_ = f;
        continue;
      }
      if (s_.compare(a_, 4, "<!--") == 0) {
        size_t f = s_.find("-->", a_ + 4);
        a_ = f == std::string_view::npos ? n : f + 3;
        continue;
      }
      if (a_ + 1 < n && (s_[a_ + 1] == '!' || s_[a_ + 1] == '?')) {
        size_t f = s_.find('>', a_);
        a_ = f == std::string_view::npos ? n : f + 1;
        continue;
      }
      bool chiusura = a_ + 1 < n && s_[a_ + 1] == '/';
      size_t inizioNome = a_ + (chiusura ? 2 : 1);
      if (!Lettera(s_, inizioNome)) {
        // A '<' that starts no tag is text. AggiungiTesto joins it to its neighbours, so "a < b"
        // gives one text node.
        AggiungiTesto("<");
        a_ += 1;
        continue;
      }
      size_t p = inizioNome;
      std::string nome;
      while (p < n) {
        size_t q = p;
        char32_t cp = WUtf16::Prossimo(s_, q);
        bool ok = cp == ':' || cp == '-' ||
                  (cp < 0x80 ? AlfaNum(static_cast<char>(cp)) : (u_isalpha(static_cast<UChar32>(cp)) || u_isdigit(static_cast<UChar32>(cp))));
        if (!ok) break;
        AggiungiMinuscolo(nome, cp);
        p = q;
      }
      bool chiuso = false;
      size_t fineTag = FineTag(p, chiuso);
      std::string_view attr = s_.substr(p, fineTag - p);
      // When the tag was cut short by another '<', a_ stays on that character so that it is read
      // as the next tag.
      a_ = fineTag + (chiuso ? 1 : 0);
      if (chiusura) {
        Chiudi(nome);
      } else {
        Apertura(nome, attr);
      }
    }
    // Sheets are cleaned once the text has been read; whoever reads Fogli from the document gets
    // the cleaned form.
    for (auto& f : doc_.Fogli) f = FoglioPulito(f);
    // Indices start at 1, so this is one more than the number of nodes added below the root.
    doc_.NumeroNodi = prossimoIndice_;
    return std::move(doc_);
  }

 private:
  // Finds where a tag ends without consuming the end. chiuso is true when the result points at
  // '>', false when it points at a new tag's '<' or at the end of the text.
  size_t FineTag(size_t i, bool& chiuso) {
    char virgolette = 0;
    size_t n = s_.size();
    while (i < n) {
      char c = s_[i];
      if (virgolette) {
        if (c == virgolette) {
          virgolette = 0;
        } else if (c == '>' && i + 1 < n && s_[i + 1] == '<') {
          // Recovery from a quote left open: inside quotes, '>' directly followed by '<' still
          // ends the tag. In <a href="x><b> the a ends at its '>' and b is read as a tag.
          chiuso = true;
          return i;
        }
        ++i;
        continue;
      }
      if (c == '"' || c == '\'') {
        virgolette = c;
      } else if (c == '>') {
        chiuso = true;
        return i;
      } else if (c == '<' && i + 1 < n && (s_[i + 1] == '/' || Lettera(s_, i + 1))) {
        chiuso = false;
        return i;
      }
      ++i;
    }
    chiuso = false;
    return n;
  }

  void Apertura(const std::string& nome, std::string_view attr) {
    size_t n = s_.size();
    if (In(nome, kTestoGrezzo)) {
      std::string fineNome = "</" + nome;
      // a_ already lies after the start tag, so the content starts there. Without a closing tag it
      // extends to the end of the text.
      size_t f = TrovaCi(s_, fineNome, a_);
      std::string_view contenuto = s_.substr(a_, f == std::string_view::npos ? std::string_view::npos : f - a_);
      if (nome == "style") doc_.Fogli.emplace_back(contenuto);
      if (f == std::string_view::npos) {
        a_ = n;
      } else {
        size_t g = s_.find('>', f);
        a_ = g == std::string_view::npos ? n : g + 1;
      }
      return;
    }
    if (In(nome, kRimossi)) {
      // The empty test must come first, because back() on an empty view is undefined. A tag ending
      // in '/' has no content to skip.
      if (!In(nome, kVuoti) && (attr.empty() || attr.back() != '/')) SaltaFinoAChiusura(nome);
      return;
    }
    // Returning before ChiusureImplicite means that an ignored tag closes nothing.
    if (In(nome, kIgnorati)) return;
    // Implied ends come before the node is added, since they change which element is on top of the
    // stack and becomes its parent.
    ChiusureImplicite(nome);
    auto el = std::make_unique<WHtmlNodo>();
    el->Tag = nome;
    // Numbered on opening, so a parent has a lower index than its descendants and indices follow
    // document order.
    el->Indice = prossimoIndice_++;
    LeggiAttributi(attr, *el);
    WHtmlNodo* nuovo = pila_.back()->Aggiungi(std::move(el));
    std::string_view rif = Rifila(attr);
    bool autoChiuso = !rif.empty() && rif.back() == '/';
    // Past the depth limit an element is still added but not opened, so what follows becomes its
    // sibling. This bounds the stack to ProfonditaMassima + 1 entries, root included.
    if (!In(nome, kVuoti) && !autoChiuso && pila_.size() <= WHtmlParser::ProfonditaMassima) pila_.push_back(nuovo);
  }

  // Moves a_ past the closing tag that balances the one just read, counting nested tags of the
  // same name. In "<svg><svg></svg>x</svg>y" the depth goes 1, 2, 1, 0 and reading resumes at y.
  // Without a balancing end the rest of the text is skipped.
  void SaltaFinoAChiusura(const std::string& nome) {
    size_t n = s_.size();
    std::string apre = "<" + nome;
    std::string chiude = "</" + nome;
    size_t profondita = 1;
    size_t pos = a_;
    size_t st = 0, en = 0;
    bool stNoto = false, enNoto = false;
    while (profondita > 0) {
      // The last hits are kept and searched again only once pos has passed them. Searching on
      // every turn would rescan the same text and make deeply nested input quadratic.
      if (!enNoto || (en != std::string_view::npos && en < pos)) {
        en = TrovaCi(s_, chiude, pos);
        enNoto = true;
      }
      if (en == std::string_view::npos) {
        pos = n;
        break;
      }
      if (!stNoto || (st != std::string_view::npos && st < pos)) {
        st = TrovaCi(s_, apre, pos);
        stNoto = true;
      }
      if (st != std::string_view::npos && st < en) {
        ++profondita;
        pos = st + apre.size();
        continue;
      }
      --profondita;
      size_t g = s_.find('>', en);
      pos = g == std::string_view::npos ? n : g + 1;
    }
    a_ = pos;
  }

  // Closes the nearest open element of that name together with everything still open inside it. An
  // end tag without a match is ignored. Closing touches the stack alone; the nodes stay in the
  // tree.
  void Chiudi(const std::string& nome) {
    bool fermaATabella = nome == "td" || nome == "th" || nome == "tr" || nome == "li";
    for (size_t i = pila_.size() - 1; i >= 1; --i) {
      if (pila_[i]->Tag == nome) {
        pila_.resize(i);
        return;
      }
      // A cell, row or item end inside a table must not close one outside it: a stray </td> right
      // after an inner <table> leaves the outer cell open.
      if (fermaATabella && pila_[i]->Tag == "table") return;
    }
  }

  // Closes the nearest open x, with what it contains, unless a name from y is met first on the way
  // down; y marks the boundary that an implied end may not cross.
  void ChiudiSeApertoFinoA(std::string_view x, const Nomi& y) {
    for (size_t i = pila_.size() - 1; i >= 1; --i) {
      if (pila_[i]->Tag == x) {
        pila_.resize(i);
        return;
      }
      if (In(pila_[i]->Tag, y)) return;
    }
  }

  // Supplies the end tags that HTML allows to omit. In <ul><li>a<li>b the second li closes the
  // first, but in <ul><li>a<ul><li>b the inner ul is a boundary and the outer li stays open.
  void ChiusureImplicite(const std::string& nome) {
    static const Nomi perP = {"td", "th", "li", "div", "table", "blockquote"};
    static const Nomi elenchi = {"ul", "ol"};
    static const Nomi riga = {"tr", "table"};
    static const Nomi tabella = {"table"};
    static const Nomi dl = {"dl"};
    static const Nomi select = {"select"};
    if (In(nome, kBlocchi)) ChiudiSeApertoFinoA("p", perP);
    if (nome == "li") ChiudiSeApertoFinoA("li", elenchi);
    // A new cell ends the previous one of either kind, so both names are tried; the row is the
    // boundary, which keeps cells of an enclosing table open.
    if (nome == "td" || nome == "th") {
      ChiudiSeApertoFinoA("td", riga);
      ChiudiSeApertoFinoA("th", riga);
    }
    if (nome == "tr") ChiudiSeApertoFinoA("tr", tabella);
    if (nome == "dt" || nome == "dd") {
      ChiudiSeApertoFinoA("dt", dl);
      ChiudiSeApertoFinoA("dd", dl);
    }
    if (nome == "thead" || nome == "tbody" || nome == "tfoot") {
      ChiudiSeApertoFinoA("thead", tabella);
      ChiudiSeApertoFinoA("tbody", tabella);
      ChiudiSeApertoFinoA("tfoot", tabella);
    }
    if (nome == "option") ChiudiSeApertoFinoA("option", select);
  }

  // Reads name and value pairs from the text after the tag name. An attribute that fails a test is
  // left out and the element remains.
  void LeggiAttributi(std::string_view t, WHtmlNodo& el) {
    size_t i = 0, n = t.size(), k = 0;
    while (true) {
      while (i < n && ((Spazio(t, i, k) && k > 0) || t[i] == '/')) i += t[i] == '/' ? 1 : k;
      if (i >= n) break;
      // The loop below advances by k, the length that Spazio has just set for the character at i,
      // so a multi-byte character is never split.
      size_t a = i;
      while (i < n && t[i] != '=' && t[i] != '/' && !Spazio(t, i, k)) i += k;
      // The loop above stops without moving only at '=', as blanks and slashes were skipped
      // before. Stepping over it is what keeps the outer loop from hanging.
      if (i == a) {  // at '='
        ++i;
        continue;
      }
      std::string nome = Minuscolo(t.substr(a, i - a));
      while (i < n && Spazio(t, i, k)) i += k;
      std::string_view grezzo;
      if (i < n && t[i] == '=') {
        ++i;
        while (i < n && Spazio(t, i, k)) i += k;
        if (i < n && (t[i] == '"' || t[i] == '\'')) {
          char q = t[i];
          size_t f = t.find(q, i + 1);
          // A missing closing quote extends the value to the end of the tag. An unquoted value
          // ends at white space and may contain slashes.
          grezzo = t.substr(i + 1, f == std::string_view::npos ? std::string_view::npos : f - i - 1);
          i = f == std::string_view::npos ? n : f + 1;
        } else {
          size_t b = i;
          while (i < n && !Spazio(t, i, k)) i += k;
          grezzo = t.substr(b, i - b);
        }
      }
      // Drops event handlers such as onclick, along with any other name that starts with "on".
      if (nome.size() >= 2 && nome[0] == 'o' && nome[1] == 'n') continue;
      // This HTML 4 form is the one stored; grezzo is kept for the tests, which decode it again by
      // the HTML 5 rules.
      std::string valore = WHtmlParser::Decodifica(grezzo);
      if (In(nome, kAttributiUrl)) {
        if (WHtmlParser::PericolosoUrl(grezzo, valore)) continue;
        if (nome == "srcset") {
          bool cattivo = false;
          for (auto c : CandidatiSrcset(valore)) cattivo = cattivo || WHtmlParser::PericolosoUrl(c, c);
          // The HTML 5 form is split anew, because its decoding can produce separators that the
          // stored form does not have. One bad candidate drops the whole attribute.
          std::string html5 = WHtmlParser::DecodificaHtml5(grezzo);
          for (auto c : CandidatiSrcset(html5)) cattivo = cattivo || WHtmlParser::Pericoloso(c);
          if (cattivo) continue;
        }
      }
      if (nome == "style" &&
          (WHtmlParser::CssPericoloso(valore) || WHtmlParser::CssPericoloso(WHtmlParser::DecodificaHtml5(grezzo))))
        continue;
      // The first accepted value wins: href="a" href="b" keeps "a". The check comes after the
      // filters, so a rejected attribute does not block a later one of the same name.
      if (el.Attributo(nome)) continue;
      el.Attributi.emplace_back(std::move(nome), std::move(valore));
    }
  }

  // Text next to text is merged, also across a comment or a dropped tag: "a<!-- x -->b" gives one
  // node "ab". Each run is decoded before merging, so a reference interrupted by a tag is not put
  // together.
  void AggiungiTesto(std::string_view run) {
    if (run.empty()) return;
    WHtmlNodo* top = pila_.back();
    if (!top->Figli.empty() && top->Figli.back()->EsTesto()) {
      *top->Figli.back()->Testo += WHtmlParser::Decodifica(run);
      return;
    }
    auto t = std::make_unique<WHtmlNodo>();
    t->Testo = WHtmlParser::Decodifica(run);
    t->Indice = prossimoIndice_++;
    top->Aggiungi(std::move(t));
  }

  // A view of the caller's text, which must stay alive until Esegui returns.
  std::string_view s_;
  size_t a_ = 0;
  WHtmlDocumento doc_;
  // Open elements from the root to the innermost. The pointers do not own; the nodes belong to the
  // tree under doc_.Radice.
  std::vector<WHtmlNodo*> pila_;
  size_t prossimoIndice_ = 1;
};

// Visits the root and then its descendants in document order, parents before children. An explicit
// stack of node and next child index replaces recursion, so depth does not use up the call stack.
template <typename F>
void PerOgniNodo(const WHtmlNodo& radice, F&& f) {
  std::vector<std::pair<const WHtmlNodo*, size_t>> pila;
  pila.emplace_back(&radice, 0);
  f(radice);
  while (!pila.empty()) {
    auto& [nodo, i] = pila.back();
    if (i >= nodo->Figli.size()) {
      pila.pop_back();
      continue;
    }
    // The index is advanced before emplace_back, which may reallocate pila and leave nodo and i
    // dangling; neither may be used after it.
    const WHtmlNodo* figlio = nodo->Figli[i++].get();
    f(*figlio);
    if (!figlio->Figli.empty()) pila.emplace_back(figlio, 0);
  }
}

bool Minuscolo2(std::string_view t) {
  // A tiny width or height attribute: at most 2 once blanks and a trailing px are removed.
  t = Rifila(t);
  while (!t.empty() && (t.back() == 'p' || t.back() == 'x' || t.back() == 'P' || t.back() == 'X')) t.remove_suffix(1);
  if (t.empty()) return false;
  std::string z(t);
  // Culture-independent double: sign, digits, fraction, exponent; nothing else.
  size_t i = 0;
  // The syntax is checked by hand because strtod also accepts forms such as "inf" or "nan". "1px"
  // arrives here as "1" and passes, ".5" passes, while "100%" fails on the leftover sign.
  if (z[i] == '+' || z[i] == '-') ++i;
  size_t cifre = 0;
  while (i < z.size() && z[i] >= '0' && z[i] <= '9') ++i, ++cifre;
  if (i < z.size() && z[i] == '.') {
    ++i;
    while (i < z.size() && z[i] >= '0' && z[i] <= '9') ++i, ++cifre;
  }
  if (cifre == 0) return false;
  if (i < z.size() && (z[i] == 'e' || z[i] == 'E')) {
    ++i;
    if (i < z.size() && (z[i] == '+' || z[i] == '-')) ++i;
    size_t e = 0;
    while (i < z.size() && z[i] >= '0' && z[i] <= '9') ++i, ++e;
    if (e == 0) return false;
  }
  if (i != z.size()) return false;
  return std::strtod(z.c_str(), nullptr) <= 2;
}

}  // namespace

// figlio must not be null. The returned pointer stays valid when Figli grows, since the vector
// moves the owning pointers and not the nodes.
WHtmlNodo* WHtmlNodo::Aggiungi(std::unique_ptr<WHtmlNodo> figlio) {
  figlio->Padre = this;
  Figli.push_back(std::move(figlio));
  return Figli.back().get();
}

// Returns null when the attribute is absent, and a pointer to an empty string when it is present
// without a value. The pointer refers into Attributi and must not be kept across changes to it.
const std::string* WHtmlNodo::Attributo(std::string_view nome) const noexcept {
  for (const auto& [k, v] : Attributi)
    if (WAscii::Uguali(k, nome)) return &v;
  return nullptr;
}

std::string WHtmlNodo::ToString() const {
  if (Testo) return "\"" + *Testo + "\"";
  return "<" + Tag + ">";
}

WHtmlDocumento WHtmlParser::Analizza(std::string_view html) {
  if (WUtf16::Valido(html)) return Analizzatore(html).Esegui();
  // The cleaned copy has to outlive the parse, because the parser holds a view of it.
  std::string pulito = WUtf16::Ripulisci(html);
  return Analizzatore(pulito).Esegui();
}

// Narrower than RemotaLarga: after leading blanks it accepts http, https and addresses starting
// with two forward slashes, nothing else.
bool WHtmlParser::Remota(std::string_view s) {
  size_t a = 0, n = 0;
  while (a < s.size() && Spazio(s, a, n)) a += n;
  s.remove_prefix(a);
  return WAscii::IniziaCon(s, "http://") || WAscii::IniziaCon(s, "https://") || s.substr(0, 2) == "//";
}

std::vector<std::string> WHtmlParser::ImmaginiRemote(const WHtmlDocumento& documento) {
  std::vector<std::string> r;
  std::set<std::string> visti;
  if (!documento.Radice) return r;
  PerOgniNodo(*documento.Radice, [&](const WHtmlNodo& n) {
    if (n.Tag != "img") return;
    const std::string* src = n.Attributo("src");
    if (!src || !Remota(*src)) return;
    const std::string* l = n.Attributo("width");
    const std::string* h = n.Attributo("height");
    // An image is left out only when both sides are given and tiny; with one of them missing or
    // unreadable it is reported.
    if (l && h && Minuscolo2(*l) && Minuscolo2(*h)) return;
    std::string v(Rifila(*src));
    // insert copies v, so v can still be moved into the result, which keeps the order of first
    // appearance.
    if (visti.insert(v).second) r.push_back(std::move(v));
  });
  return r;
}

std::vector<WRiferimentoRemoto> WHtmlParser::RiferimentiRemoti(const WHtmlDocumento& documento) {
  std::vector<WRiferimentoRemoto> r;
  // The kind is part of the key, so one address used both as a link and as an image is listed once
  // for each.
  std::set<std::pair<int, std::string>> visti;
  auto aggiungi = [&](WTipoRiferimento tipo, std::string_view url) {
    std::string u(Rifila(url));
    if (!RemotaLarga(u)) return;
    if (visti.emplace(static_cast<int>(tipo), u).second) r.push_back({tipo, std::move(u)});
  };
  std::vector<std::pair<WTipoRiferimento, std::string>> css;
  if (documento.Radice) {
    PerOgniNodo(*documento.Radice, [&](const WHtmlNodo& n) {
      for (const auto& [k, v] : n.Attributi) {
        if (k == "style") {
          css.clear();
          // CSS addresses come from normalised text, so their ASCII letters are in lower case.
          UrlCss(CssNormalizzato(v), css);
          for (auto& [t, u] : css) aggiungi(t, u);
        } else if (k == "srcset") {
          for (auto c : CandidatiSrcset(v)) aggiungi(WTipoRiferimento::Immagine, c);
        } else if (In(k, kAttributiUrl)) {
          aggiungi(TipoAttributo(n.Tag, k), v);
        }
      }
    });
  }
  for (const auto& f : documento.Fogli) {
    css.clear();
    UrlCss(CssNormalizzato(f), css);
    for (auto& [t, u] : css) aggiungi(t, u);
  }
  return r;
}

bool WHtmlParser::RiferimentoRemoto(std::string_view url) { return RemotaLarga(Rifila(url)); }

std::vector<std::string> WHtmlParser::IndirizziCss(std::string_view css) {
  std::vector<std::pair<WTipoRiferimento, std::string>> trovati;
  // The url(...) contents come first and the @import strings after them, whatever their order in
  // the text. Duplicates are kept.
  UrlCss(CssNormalizzato(css), trovati);
  std::vector<std::string> r;
  r.reserve(trovati.size());
  for (auto& [tipo, url] : trovati) r.push_back(std::move(url));
  return r;
}

bool WHtmlParser::Pericoloso(std::string_view valore) {
  std::string p;
  // Sixteen bytes are enough for the longest prefix tested, "data:image/svg", which has 14. Blanks
  // and control characters are skipped wherever they stand, so a tab inside "java script:" does
  // not hide the scheme.
  for (size_t i = 0; i < valore.size() && p.size() < 16;) {
    char32_t cp = WUtf16::Prossimo(valore, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || u_isUWhiteSpace(static_cast<UChar32>(cp))) continue;
    AggiungiMinuscolo(p, cp);
  }
  std::string_view v(p);
  if (v.starts_with("javascript:") || v.starts_with("vbscript:")) return true;
  // Of the data: addresses only images pass, and SVG is excluded from these because it can carry
  // script.
  return v.starts_with("data:") && (!v.starts_with("data:image/") || v.starts_with("data:image/svg"));
}

bool WHtmlParser::PericolosoUrl(std::string_view grezzo, std::string_view decodificato) {
  // Each form can reveal what the others hide. "&#106avascript:" lacks the semicolon, so only the
  // HTML 5 decoding yields "javascript:"; "&amp;#106;avascript:" needs a second decoding of the
  // stored value.
  return Pericoloso(decodificato) || Pericoloso(DecodificaHtml5(grezzo)) || Pericoloso(DecodificaHtml5(decodificato));
}

bool WHtmlParser::CssPericoloso(std::string_view css) {
  if (css.empty()) return false;
  std::string n = CssNormalizzato(css);
  if (ContieneSenzaSpazi(n, "expression") && n.find('(') != std::string::npos) {
    // expression ( ... ): the word followed, after blanks, by a parenthesis.
    for (size_t i = 0; (i = n.find("expression", i)) != std::string::npos; ++i) {
      // 10 is the length of "expression". In "width: expression (1)" the word starts at 7, j
      // starts at 17, skips the blank and finds the parenthesis at 18.
      size_t j = i + 10;
      while (j < n.size() && static_cast<unsigned char>(n[j]) <= 0x20) ++j;
      if (j < n.size() && n[j] == '(') return true;
    }
  }
  // The script schemes are matched even with blanks between their letters; the two property names
  // count wherever they occur in the text.
  if (ContieneSenzaSpazi(n, "javascript:") || ContieneSenzaSpazi(n, "vbscript:") ||
      n.find("-moz-binding") != std::string::npos || n.find("behavior") != std::string::npos)
    return true;
  std::vector<std::pair<WTipoRiferimento, std::string>> urls;
  UrlCss(n, urls);
  for (auto& [t, u] : urls)
    if (Pericoloso(u)) return true;
  // Any quoted string (image-set(), src() and the like take URLs as strings).
  for (size_t i = 0; i < n.size(); ++i) {
    if (n[i] != '"' && n[i] != '\'') continue;
    size_t f = n.find(n[i], i + 1);
    std::string_view dentro = std::string_view(n).substr(i + 1, f == std::string::npos ? std::string::npos : f - i - 1);
    if (Pericoloso(dentro)) return true;
    // An unclosed string was judged up to the end of the text, so nothing is left to scan.
    // Otherwise i moves to the closing quote, which keeps that quote from being taken as the start
    // of another string.
    if (f == std::string::npos) break;
    i = f;
  }
  return false;
}

// Decodes once from left to right and does not look at its own output again: "&amp;lt;" gives
// "&lt;". A reference that is not recognised keeps its '&' and is copied as it stands.
std::string WHtmlParser::Decodifica(std::string_view testo) {
  size_t amp = testo.find('&');
  if (amp == std::string_view::npos) return std::string(testo);
  std::string r;
  r.reserve(testo.size());
  size_t i = 0;
  size_t semi = 0;
  bool semiNoto = false;
  while (true) {
    amp = testo.find('&', i);
    if (amp == std::string_view::npos) {
      r.append(testo.substr(i));
      break;
    }
    r.append(testo.substr(i, amp - i));
    // The next semicolon is remembered until amp passes it, and its absence is remembered too.
    // Text with many '&' and no ';' would otherwise be scanned to the end each time.
    if (!semiNoto || (semi != std::string_view::npos && semi <= amp)) {
      semi = testo.find(';', amp + 1);
      semiNoto = true;
    }
    size_t prossimoAmp = testo.find('&', amp + 1);
    char32_t cp = 0;
    // The semicolon must come before the next '&'. In "a & b &lt; c" the first '&' therefore stays
    // literal and the second reference is decoded.
    if (semi != std::string_view::npos && (prossimoAmp == std::string_view::npos || semi < prossimoAmp) &&
        Riferimento4(testo.substr(amp + 1, semi - amp - 1), cp)) {
      WUtf16::Aggiungi(r, cp);
      i = semi + 1;
    } else {
      r += '&';
      i = amp + 1;
    }
  }
  return r;
}

// Follows the more lenient HTML 5 rules, in which the semicolon may be missing. Within the code
// shown its result serves the danger tests and is not stored in the tree.
std::string WHtmlParser::DecodificaHtml5(std::string_view t) {
  if (t.find('&') == std::string_view::npos) return std::string(t);
  std::string r;
  size_t i = 0, n = t.size();
  while (i < n) {
    if (t[i] != '&') {
      r += t[i++];
      continue;
    }
    size_t a = i + 1;
    if (a < n && t[a] == '#') {
      size_t j = a + 1;
      bool hex = j < n && (t[j] == 'x' || t[j] == 'X');
      if (hex) ++j;
      size_t cifre = j;
      uint64_t v = 0;
      while (j < n && (hex ? CifraHex(t[j]) : (t[j] >= '0' && t[j] <= '9'))) {
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(hex ? ValoreHex(t[j]) : t[j] - '0');
        // Values are held just above the Unicode limit, so any number of digits cannot overflow,
        // and the result is replaced by U+FFFD below.
        if (v > 0x110000) v = 0x110000;
        ++j;
      }
      // Without digits it is no reference: the '&' is copied and the rest is read as plain text.
      if (j == cifre) {
        r += t[i++];
        continue;
      }
      if (j < n && t[j] == ';') ++j;
      char32_t cp = static_cast<char32_t>(v);
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) cp = 0xFFFD;
      // Numbers 0x80 to 0x9F are read as Windows-1252: "&#128;" uses index 0 and gives U+20AC,
      // while 0x81 has a zero entry and keeps its value.
      if (v >= 0x80 && v <= 0x9F && kWindows1252[v - 0x80] != 0) cp = kWindows1252[v - 0x80];
      WUtf16::Aggiungi(r, cp);
      i = j;
      continue;
    }
    // Longest name of the list that the text starts with.
    const detail::EntitaHtml5* trovata = nullptr;
    size_t lung = 0;
    // Lengths are tried from the longest down, so "lt;" is preferred to "lt"; 32 is the length of
    // the longest HTML 5 name with its semicolon. The search relies on kEntitaHtml5 being sorted
    // by name in byte order.
    for (size_t l = std::min<size_t>(32, n - a); l >= 1 && a < n; --l) {
      std::string_view k = t.substr(a, l);
      const auto* fine = std::end(detail::kEntitaHtml5);
      const auto* it = std::lower_bound(std::begin(detail::kEntitaHtml5), fine, k,
                                        [](const detail::EntitaHtml5& e, std::string_view x) { return std::string_view(e.nome) < x; });
      if (it != fine && std::string_view(it->nome) == k) {
        trovata = it;
        lung = l;
        break;
      }
    }
    if (!trovata) {
      r += t[i++];
      continue;
    }
    size_t dopo = a + lung;
    bool conPuntoVirgola = t[dopo - 1] == ';';
    // A name without a semicolon does not count when '=' or an alphanumeric follows, so "&copy=1"
    // in a query string stays as written.
    if (!conPuntoVirgola && dopo < n && (t[dopo] == '=' || AlfaNum(t[dopo]))) {
      r += t[i++];
      continue;
    }
    WUtf16::Aggiungi(r, trovata->primo);
    // Some names stand for two code points; zero means there is no second one.
    if (trovata->secondo) WUtf16::Aggiungi(r, trovata->secondo);
    i = dopo;
  }
  return r;
}
