/*
 * Turns the style sheets and HTML attributes of a parsed document into one computed style per
 * element. Calcola drives the work: Foglio cuts the sheets into rules, Selettore builds each
 * selector as a chain running from its rightmost compound to the left, and the rules are sorted so
 * that stronger and later ones come last. A depth-first walk then gives each element its parent's
 * inherited values and lays tag defaults, HTML attributes, matching rules and the style attribute
 * over them, in that order. FiltroAntenati and Abbinatore keep matching cheap and depend on that
 * walk, on the node indices and on the numbers set by Numera. The readers of single values return
 * nothing for text they cannot use, which leaves the caller to keep the old value or take zero.
 */
#include "render/html/WCss.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "foundation/base/WAscii.h"
#include "render/html/WHtmlTesto.h"

using htmldetail::Minuscolo;
using htmldetail::Rifila;

namespace {

// Font sizes computed from percentages and relative keywords stay within these bounds (an
// absolute length is held to 6..96): nothing outside reaches the measurer or the painter.
constexpr double kFontMinimo = 1;
constexpr double kFontMassimo = 1000;
// A multiple of the font size, not a length: a line-height of 20000% reads as 200 and is held to
// 100.
constexpr double kInterlineaMassima = 100;

bool Bianco(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Splits at runs of CSS white space and never yields an empty word. The words are views into s, so
// the text must outlive them.
std::vector<std::string_view> Parole(std::string_view s) {
  std::vector<std::string_view> r;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && Bianco(s[i])) ++i;
    size_t a = i;
    while (i < s.size() && !Bianco(s[i])) ++i;
    if (i > a) r.push_back(s.substr(a, i - a));
  }
  return r;
}

bool Contiene(std::string_view s, std::string_view t) { return s.find(t) != std::string_view::npos; }

// Lowers s alone, so t has to be given in lower case already.
bool ContieneCi(std::string_view s, std::string_view t) { return Contiene(WAscii::Minuscolo(s), t); }

bool In(std::string_view x, std::initializer_list<std::string_view> l) {
  return std::find(l.begin(), l.end(), x) != l.end();
}

// Tags whose starting display is a block. Predefiniti reads this list first and sets list items
// and table parts in its later branches, so those tags are absent here.
const std::initializer_list<std::string_view> kBlocchiPredefiniti = {
    "html", "body", "div", "p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "dl", "dt", "dd",
    "blockquote", "pre", "hr", "center", "section", "article", "header", "footer", "nav", "main",
    "aside", "address", "figure", "figcaption", "fieldset", "legend"};

struct ColoreNominato {
  std::string_view nome;
  uint32_t valore;
};
// Values are 0xRRGGBB without alpha; WCss::Colore adds the opaque 0xFF on top when it returns one.
constexpr ColoreNominato kColori[] = {
    {"black", 0x000000},     {"white", 0xFFFFFF},     {"red", 0xFF0000},       {"green", 0x008000},
    {"blue", 0x0000FF},      {"yellow", 0xFFFF00},    {"gray", 0x808080},      {"grey", 0x808080},
    {"silver", 0xC0C0C0},    {"maroon", 0x800000},    {"navy", 0x000080},      {"olive", 0x808000},
    {"purple", 0x800080},    {"teal", 0x008080},      {"orange", 0xFFA500},    {"lime", 0x00FF00},
    {"aqua", 0x00FFFF},      {"fuchsia", 0xFF00FF},   {"darkgray", 0xA9A9A9},  {"lightgray", 0xD3D3D3},
    {"lightgrey", 0xD3D3D3}, {"darkblue", 0x00008B},  {"darkred", 0x8B0000},   {"darkgreen", 0x006400},
    {"whitesmoke", 0xF5F5F5}, {"gainsboro", 0xDCDCDC}, {"dimgray", 0x696969},  {"royalblue", 0x4169E1},
    {"steelblue", 0x4682B4}, {"lightblue", 0xADD8E6}, {"skyblue", 0x87CEEB},   {"pink", 0xFFC0CB},
    {"brown", 0xA52A2A},     {"gold", 0xFFD700}};

// Drops CSS comments together with their text, but of the HTML comment marks removes just the
// marks: "<!-- p{color:red} -->" keeps its rule, as old pages wrap whole sheets that way.
std::string TogliCommenti(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t c = s.find("/*", i);
    if (c == std::string_view::npos) {
      r.append(s.substr(i));
      break;
    }
    r.append(s.substr(i, c - i));
    size_t f = s.find("*/", c + 2);
    // An unclosed comment swallows the rest of the sheet.
    if (f == std::string_view::npos) break;
    i = f + 2;
  }
  for (std::string_view t : {std::string_view("<!--"), std::string_view("-->")}) {
    size_t p;
    while ((p = r.find(t)) != std::string::npos) r.erase(p, t.size());
  }
  return r;
}

// Returns the position just after the brace that closes the one at `graffa`, counting nested
// pairs, or the end of the text when it is never closed. For "@media print { p { color:red } }"
// the depth reaches 2 and the second closing brace ends the block.
size_t FineBlocco(std::string_view s, size_t graffa) {
  int profondita = 0;
  for (size_t i = graffa; i < s.size(); ++i) {
    if (s[i] == '{') ++profondita;
    if (s[i] == '}' && --profondita == 0) return i + 1;
  }
  return s.size();
}

// Parses one compound such as "p.nota#x" into tag, classes and id. Specificity adds 1 for the tag,
// 10 per class and 100 per id, so this example weighs 111. The tag is lowercased, while classes
// and ids keep their case.
std::unique_ptr<WCssRegola> Composto(std::string_view p) {
  auto r = std::make_unique<WCssRegola>();
  size_t i = 0;
  size_t a = 0;
  while (i < p.size() && p[i] != '.' && p[i] != '#') ++i;
  if (i > 0) {
    r->Tag = Minuscolo(p.substr(0, i));
    r->Specificita += 1;
  }
  while (i < p.size()) {
    char segno = p[i];
    a = ++i;
    while (i < p.size() && p[i] != '.' && p[i] != '#') ++i;
    // A '.' or '#' with no name after it makes the whole compound invalid. Together with the
    // non-empty words Parole yields, this means a compound returned here has at least a tag, a
    // class or an id, which Calcola needs when it files rules.
    if (i == a) return nullptr;
    std::string pezzo(p.substr(a, i - a));
    if (segno == '.') {
      r->Classi.push_back(std::move(pezzo));
      r->Specificita += 10;
    } else {
      r->Id = std::move(pezzo);
      r->Specificita += 100;
    }
  }
  return r;
}

// The words of a class attribute, split at the space character only.
std::vector<std::string_view> ParoleClasse(std::string_view c) {
  // The words are views into the attribute's text, so they hold only while the node keeps that
  // text unchanged.
  std::vector<std::string_view> r;
  size_t i = 0;
  while (i < c.size()) {
    while (i < c.size() && c[i] == ' ') ++i;
    size_t a = i;
    while (i < c.size() && c[i] != ' ') ++i;
    if (i > a) r.push_back(c.substr(a, i - a));
  }
  return r;
}

// A compound against one element (tag, id, classes), with the element's class words given.
bool QuiCon(const WCssRegola& r, const WHtmlNodo& e, const std::vector<std::string_view>& classi) {
  if (e.EsTesto()) return false;
  // An exact comparison against a name that Composto has lowercased; classes and ids below are
  // compared with their case.
  if (r.Tag && *r.Tag != e.Tag) return false;
  if (r.Id) {
    const std::string* id = e.Attributo("id");
    if (!id || *id != *r.Id) return false;
  }
  for (const auto& c : r.Classi)
    if (std::find(classi.begin(), classi.end(), c) == classi.end()) return false;
  return true;
}

// Matching with memoised results per (compound, element): descendant and sibling combinators then
// cost at most one test per ancestor or sibling and compound, whatever the selector.
class Abbinatore {
 public:
  // Needs a document with a root. The root itself gets no class words and no preceding sibling,
  // since the walk fills in the children of each node it takes from the stack.
  explicit Abbinatore(const WHtmlDocumento& d) {
    size_t n = d.NumeroNodi;
    classi_.resize(n);
    prima_.assign(n, nullptr);
    // Classes split once per element; nearest preceding element sibling.
    std::vector<const WHtmlNodo*> pila{d.Radice.get()};
    while (!pila.empty()) {
      const WHtmlNodo* x = pila.back();
      pila.pop_back();
      const WHtmlNodo* precedente = nullptr;
      for (const auto& f : x->Figli) {
        // Text nodes do not become `precedente`, so "h1 + p" still matches when there is white
        // space between the two elements.
        if (f->EsTesto()) continue;
        if (f->Indice < n) {
          prima_[f->Indice] = precedente;
          if (const std::string* c = f->Attributo("class")) classi_[f->Indice] = ParoleClasse(*c);
        }
        precedente = f.get();
        pila.push_back(f.get());
      }
    }
  }

  // No range check here: the caller must have made sure that the element's index is below the
  // document's node count, as Calcola does before its first call.
  const std::vector<std::string_view>& Classi(const WHtmlNodo& e) const { return classi_[e.Indice]; }

  bool Qui(const WCssRegola& r, const WHtmlNodo& e) const {
    // Static because QuiCon takes the list by reference; a node with an index out of range is
    // matched as if it had no classes.
    static const std::vector<std::string_view> kNessuna;
    return QuiCon(r, e, e.Indice < classi_.size() ? classi_[e.Indice] : kNessuna);
  }

  // Matches from right to left: the element against the rightmost compound, then the rest of the
  // chain from the parent, the sibling or a run of them. For "ul > li b", a b element passes Qui,
  // Catena looks for an li among its ancestors, and each li found must have a ul as its parent.
  bool Corrisponde(const WCssRegola& r, const WHtmlNodo& e) {
    if (!Qui(r, e)) return false;
    if (!r.Precedente) return true;
    const WCssRegola& p = *r.Precedente;
    switch (r.Combinatore) {
      case '>':
        // The child combinator looks at the parent alone, so one memoised test settles it.
        return e.Padre && Pieno(p, *e.Padre);
      case '+': {
        const WHtmlNodo* s = e.Indice < prima_.size() ? prima_[e.Indice] : nullptr;
        return s && Pieno(p, *s);
      }
      case '~':
        // Starts at the nearest preceding sibling, not at the element itself, which must not count
        // as its own sibling; the lambda then steps back one sibling at a time.
        return Catena(p, e.Indice < prima_.size() ? prima_[e.Indice] : nullptr, kFratelloNoto, kFratelloVero,
                      [this](const WHtmlNodo& x) { return x.Indice < prima_.size() ? prima_[x.Indice] : nullptr; });
      default:
        return Catena(p, e.Padre, kAntenatoNoto, kAntenatoVero, [](const WHtmlNodo& x) { return x.Padre; });
    }
  }

 private:
  // Each answer takes two bits, one for "known" and one for "true", so a fresh entry of 0 means
  // not tested yet rather than false. The three pairs cover a match at the node itself, at the
  // node or one of its ancestors, and at the node or one of its earlier siblings.
  static constexpr uint8_t kPienoNoto = 1, kPienoVero = 2, kAntenatoNoto = 4, kAntenatoVero = 8,
                           kFratelloNoto = 16, kFratelloVero = 32;

  // Only the pairs actually tested are kept (most compounds meet few elements once the ancestor
  // filter has passed over the rules that cannot match); references stay valid as the map grows.
  uint8_t& Memo(const WCssRegola& r, const WHtmlNodo& e) {
    // The key holds the compound's number in the high 32 bits and the node's index in the low 32.
    // It identifies a pair only if Numera has given every compound its own number before matching
    // starts.
    return memo_[(static_cast<uint64_t>(r.Numero) << 32) | static_cast<uint64_t>(e.Indice)];
  }

  // Full match of a compound that is not the rightmost one, memoised.
  bool Pieno(const WCssRegola& r, const WHtmlNodo& e) {
    // A node outside the index range has no class list or memo of its own and counts as no match.
    if (e.Indice >= classi_.size()) return false;
    uint8_t& m = Memo(r, e);
    if (m & kPienoNoto) return m & kPienoVero;
    bool v = Corrisponde(r, e);
    m |= kPienoNoto | (v ? kPienoVero : 0);
    return v;
  }

  // True when r fully matches x or one of the nodes reached from x by `passo` (x itself first);
  // the answer for each node visited is kept.
  template <typename Passo>
  bool Catena(const WCssRegola& r, const WHtmlNodo* x, uint8_t noto, uint8_t vero, Passo passo) {
    // The nodes visited go on one shared list (nested calls use the part above this call's start).
    const size_t inizio = percorso_.size();
    // Stays false when the chain runs out, and also when x is null at the start, as for the first
    // child with '~'.
    bool esito = false;
    for (const WHtmlNodo* y = x; y; y = passo(*y)) {
      if (y->Indice >= classi_.size()) break;
      // A copy is enough for this test, since the bits are written after the loop through fresh
      // lookups.
      uint8_t m = Memo(r, *y);
      if (m & noto) {
        esito = m & vero;
        break;
      }
      // Pushed before the test so that the node which matches is marked along with those passed on
      // the way to it. A nested Catena started by Pieno then adds its nodes above this one.
      percorso_.push_back(y);
      if (Pieno(r, *y)) {
        esito = true;
        break;
      }
    }
    // Nodes below the one that decided share its answer (a true one only from where it matched).
    for (size_t i = inizio; i < percorso_.size(); ++i) Memo(r, *percorso_[i]) |= noto | (esito ? vero : 0);
    // Cuts the list back to where this call found it, so that an outer Catena still sees exactly
    // its own nodes.
    percorso_.resize(inizio);
    return esito;
  }

  std::vector<std::vector<std::string_view>> classi_;
  std::vector<const WHtmlNodo*> prima_;
  std::unordered_map<uint64_t, uint8_t> memo_;
  std::vector<const WHtmlNodo*> percorso_;
};

void Applica(const WCssDichiarazioni& d, WStile& s, const WStile& p);

// Counting filter of the tags, ids and classes of the open ancestors during the cascade. A rule
// whose ancestor compounds need a key that no ancestor has cannot match and is passed over without
// walking the tree; a false "maybe" only costs the full match.
class FiltroAntenati {
 public:
  // An FNV-1a hash that mixes in the kind first, so that the tag "a" and the class "a" are hashed
  // as different keys. Folding the high half in lets it affect the slot, and the mask relies on
  // kPosti being a power of two.
  static uint16_t Chiave(char tipo, std::string_view s) {
    uint32_t h = 2166136261u ^ static_cast<unsigned char>(tipo);
    h *= 16777619u;
    for (char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 16777619u;
    }
    return static_cast<uint16_t>((h ^ (h >> 16)) & (kPosti - 1));
  }
  // The keys every ancestor compound of the rule needs (as far as child and descendant
  // combinators reach).
  static std::vector<uint16_t> Richieste(const WCssRegola& r) {
    // For "div.a > p span" the list holds the keys of p, div and .a. The loop stops at a sibling
    // combinator: "ul + p b" asks for p alone, because ul is a sibling of the ancestor and is not
    // counted in the filter.
    std::vector<uint16_t> k;
    for (const WCssRegola* c = &r; c->Precedente && (c->Combinatore == ' ' || c->Combinatore == '>'); c = c->Precedente.get()) {
      const WCssRegola& a = *c->Precedente;
      if (a.Tag) k.push_back(Chiave('t', *a.Tag));
      if (a.Id) k.push_back(Chiave('#', *a.Id));
      for (const auto& cl : a.Classi) k.push_back(Chiave('.', cl));
    }
    return k;
  }
  // Must be called with +1 when an element's subtree is entered and with -1 when it is left, with
  // the same class words both times. A repeated class is then added twice and taken away twice.
  void Cambia(const WHtmlNodo& e, const std::vector<std::string_view>& classi, int delta) {
    Conta(Chiave('t', e.Tag), delta);
    if (const std::string* id = e.Attributo("id")) Conta(Chiave('#', *id), delta);
    for (auto c : classi) Conta(Chiave('.', c), delta);
  }
  bool Possibile(const std::vector<uint16_t>& richieste) const {
    for (uint16_t k : richieste)
      if (n_[k] == 0) return false;
    return true;
  }

 private:
  static constexpr size_t kPosti = 4096;
  void Conta(uint16_t k, int delta) { n_[k] = static_cast<uint16_t>(n_[k] + delta); }
  // Counts rather than flags, since several open ancestors can share a key: with a div inside a
  // div, leaving the inner one must still leave the key present.
  std::array<uint16_t, kPosti> n_{};
};

// Sides are bits: top 1, right 2, bottom 4, left 8, and 15 for the plain "border". One thickness
// and one colour serve every side. "1px solid #ccc" gives thickness 1 and colour 0xFFCCCCCC, and
// the word "solid" is passed over, being neither a length nor a colour.
void Bordo(std::string_view nome, std::string_view v, WStile& s, const WStile& p) {
  int lato = nome == "border-top" ? 1 : nome == "border-right" ? 2 : nome == "border-bottom" ? 4 : nome == "border-left" ? 8 : 15;
  if (v.starts_with("none") || v == "0") {
    // Without a side the thickness goes to zero; for a single side its bit alone is cleared, so
    // the other sides keep their border.
    if (lato == 15) {
      s.SpessoreBordo = 0;
    } else {
      s.LatiBordo &= ~lato;
    }
    return;
  }
  // The thickness before this declaration, saved because the loop changes it; it tells below
  // whether there was a border already.
  double w = s.SpessoreBordo;
  for (auto parola : Parole(v)) {
    auto l = WCss::Lunghezza(parola, p.DimensioneFont);
    if (l && parola[0] >= '0' && parola[0] <= '9') {
      // Thickness is held to 4, so "10px" is drawn as 4. As the sides share it, the widest one
      // given is kept.
      s.SpessoreBordo = std::max(s.SpessoreBordo, std::min(*l, 4.0));
    } else if (auto c = WCss::Colore(parola)) {
      s.ColoreBordo = *c;
    }
  }
  if (lato == 15) {
    s.LatiBordo = 15;
  } else {
    // With no border so far the side replaces the set, otherwise it joins it. Starting from
    // thickness 0, "border-top:1px" leaves 1, and "border-left:1px" after it gives 1 | 8 = 9.
    s.LatiBordo = w > 0 ? (s.LatiBordo | lato) : lato;
  }
}

// Reads one to four lengths in the CSS order top, right, bottom, left into a, b, c and d. The
// result says whether the horizontal margins are "auto": "10px auto" gives 10, 0, 10, 0 and true,
// as "auto" itself is no length and reads as 0. Padding ignores the result.
bool Quattro(std::string_view v, double em, double& a, double& b, double& c, double& d) {
  auto parole = Parole(v);
  std::vector<double> x;
  for (auto w : parole) x.push_back(WCss::Lunghezza(w, em).value_or(0));
  if (x.empty()) {
    a = b = c = d = 0;
  } else if (x.size() == 1) {
    a = b = c = d = x[0];
  } else if (x.size() == 2) {
    a = c = x[0];
    b = d = x[1];
  } else if (x.size() == 3) {
    a = x[0];
    b = d = x[1];
    c = x[2];
  } else {
    a = x[0];
    b = x[1];
    c = x[2];
    d = x[3];
  }
  return (parole.size() == 1 && parole[0] == "auto") || (parole.size() >= 2 && parole[1] == "auto");
}

// Shared by the width attribute and the width property. A plain number is taken as pixels, a
// percentage is stored as such for layout to resolve, and anything unreadable leaves the width as
// it was.
void Larghezza(std::string_view v, WStile& s, const WStile& p) {
  v = Rifila(v);
  if (!v.ends_with('%')) {
    if (auto l = WCss::Lunghezza(v, p.DimensioneFont)) s.ImpostaLarghezza(*l);
    return;
  }
  // Negative percentages are ignored and large ones held to 10000: a box never gets a negative width.
  if (auto n = WCss::Numero(v.substr(0, v.size() - 1)); n && *n >= 0) s.ImpostaLarghezzaPercento(std::min(*n, 10000.0));
}

void Famiglia(std::string_view v, WStile& s) {
  std::string f = Minuscolo(v);
  s.Monospazio = Contiene(f, "mono") || Contiene(f, "courier") || Contiene(f, "consolas");
  // "sans-serif" contains "serif" too, so the word "sans" has to be ruled out before the text
  // counts as a serif family.
  if ((Contiene(f, "serif") && !Contiene(f, "sans")) || Contiene(f, "times") || Contiene(f, "georgia")) {
    s.Famiglia = "serif";
  } else if (s.Monospazio) {
    s.Famiglia = "mono";
  } else {
    // No family of its own: the style falls back to whatever an unset family means, even if the
    // parent had set one.
    s.Famiglia.reset();
  }
}

// The direction of the first strong character of a text: right to left for the Hebrew, Arabic,
// Syriac, Thaana, N'Ko and related scripts and their presentation forms; left to right for letters
// of other scripts; nothing for digits, punctuation, symbols, marks and blanks.
std::optional<WDirezione> DirezioneForte(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return WDirezione::DaSinistra;
  if (c < 0xC0) return std::nullopt;
  // The multiplication and division signs lie among the accented Latin letters but are symbols.
  if (c == 0xD7 || c == 0xF7) return std::nullopt;
  if (c >= 0x2B9 && c <= 0x36F) return std::nullopt;  // modifier letters and combining marks
  if (c >= 0x0590 && c <= 0x08FF) {
    // Hebrew points, Arabic marks and Arabic-Indic digits are weak; the letters are strong.
    if (c <= 0x05CF || (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x066C) || c == 0x0670 ||
        (c >= 0x06D6 && c <= 0x06ED && c != 0x06E5 && c != 0x06E6) || (c >= 0x06F0 && c <= 0x06F9))
      return std::nullopt;
    return WDirezione::DaDestra;
  }
  if (c >= 0x2000 && c <= 0x2BFF) {
    if (c == 0x200F) return WDirezione::DaDestra;  // right-to-left mark
    if (c == 0x200E) return WDirezione::DaSinistra;
    return std::nullopt;  // punctuation, symbols, arrows, shapes
  }
  if ((c >= 0x2E00 && c <= 0x2E7F) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE00 && c <= 0xFE0F) ||
      (c >= 0xFE10 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF20) || c >= 0xFFF0)
    return std::nullopt;
  if ((c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
      (c >= 0x1E800 && c <= 0x1EFFF))
    return WDirezione::DaDestra;
  // PrimaForte does not reject surrogates encoded as three bytes, so they can arrive here and are
  // given no direction.
  if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
  if (c >= 0x1F000) return std::nullopt;  // emoji and symbols
  return WDirezione::DaSinistra;
}

// Decodes UTF-8 one character at a time and stops at the first strong one. For the bytes D7 90,
// 0x17 shifted by 6 with 0x10 added is 0x5D0, a Hebrew letter, so the answer is right to left.
std::optional<WDirezione> PrimaForte(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    auto b = static_cast<unsigned char>(t[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) { c = b; n = 1; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; n = 4; }
    else { ++i; continue; }
    // A sequence cut off by the end of the text cannot be completed, so the search ends without a
    // direction.
    if (i + n > t.size()) break;
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(t[i + k]);
      if ((d & 0xC0) != 0x80) { ok = false; break; }
      c = (c << 6) | (d & 0x3F);
    }
    // After a bad continuation byte the scan moves on by a single byte, so a valid character that
    // starts inside the broken sequence is still read.
    if (!ok) { ++i; continue; }
    i += n;
    if (auto d = DirezioneForte(c)) return d;
  }
  return std::nullopt;
}

// dir="auto": the first strong character of the element's text, leaving out hidden content and
// descendants that set their own direction. Nothing when the text has no strong character.
std::optional<WDirezione> DirezioneAutomatica(const WHtmlNodo& e) {
  std::vector<const WHtmlNodo*> pila;
  // Children go on the stack in reverse so that they come off in document order, which "first
  // strong character" depends on.
  for (auto it = e.Figli.rbegin(); it != e.Figli.rend(); ++it) pila.push_back(it->get());
  while (!pila.empty()) {
    const WHtmlNodo* n = pila.back();
    pila.pop_back();
    if (n->EsTesto()) {
      if (auto d = PrimaForte(*n->Testo)) return d;
      continue;
    }
    // The mere presence of a dir attribute leaves the descendant out, whatever its value.
    if (In(n->Tag, {"script", "style", "head", "textarea", "bdi"}) || n->Attributo("dir")) continue;
    for (auto it = n->Figli.rbegin(); it != n->Figli.rend(); ++it) pila.push_back(it->get());
  }
  return std::nullopt;
}

// The direction an element's own dir attribute gives, when it gives one.
std::optional<WDirezione> DirezioneAttributo(const WHtmlNodo& e) {
  const std::string* v = e.Attributo("dir");
  if (!v) return std::nullopt;
  std::string d = Minuscolo(Rifila(*v));
  if (d == "rtl") return WDirezione::DaDestra;
  if (d == "ltr") return WDirezione::DaSinistra;
  // A text without strong characters falls back to left to right, so dir="auto" always gives a
  // direction and does not inherit the parent's.
  if (d == "auto") return DirezioneAutomatica(e).value_or(WDirezione::DaSinistra);
  return std::nullopt;
}

// Whether the element has a dir attribute that gives a direction (rtl, ltr or auto).
bool DirValido(const WHtmlNodo& e) {
  // Accepts the same three values as DirezioneAttributo without searching the text for "auto"; a
  // value added to one must be added to the other.
  const std::string* v = e.Attributo("dir");
  if (!v) return false;
  std::string d = Minuscolo(Rifila(*v));
  return d == "rtl" || d == "ltr" || d == "auto";
}

// A bdi without a valid dir takes the direction of its own text, as dir="auto" does.
std::optional<WDirezione> DirezioneElemento(const WHtmlNodo& e) {
  if (auto d = DirezioneAttributo(e)) return d;
  if (e.Tag == "bdi") return DirezioneAutomatica(e).value_or(WDirezione::DaSinistra);
  return std::nullopt;
}

// Lays the tag's built-in look over the inherited style. Sizes and margins are multiples of the
// parent's font size: with a parent at 16, h1 gets a font of 32 and margins of 21.44. The style's
// direction must be set before the call, because the indents of lists and quotes go on the side
// where lines start.
void Predefiniti(const WHtmlNodo& e, WStile& s, const WStile& p) {
  const std::string& t = e.Tag;
  double a = p.DimensioneFont;
  if (In(t, kBlocchiPredefiniti)) s.Display = WDisplay::Blocco;
  // An element that sets its direction (dir, bdi) is an isolate; bdo overrides its text's own.
  if (t == "bdo") {
    s.UnicodeBidi = WUnicodeBidi::IsolaForza;
  } else if (t == "bdi" || DirValido(e)) {
    s.UnicodeBidi = WUnicodeBidi::Isola;
  }
  auto margini = [&](double m) { s.MargineSopra = s.MargineSotto = m; };
  auto titolo = [&](double dim, double m) {
    s.DimensioneFont = dim;
    s.Grassetto = true;
    margini(m);
  };
  if (t == "p") {
    margini(a);
  } else if (t == "h1") {
    titolo(2 * a, 1.34 * a);
  } else if (t == "h2") {
    titolo(1.5 * a, 1.25 * a);
  } else if (t == "h3") {
    titolo(1.17 * a, a);
  } else if (t == "h4") {
    titolo(s.DimensioneFont, 1.33 * a);
  } else if (t == "h5") {
    titolo(0.83 * a, 1.67 * a);
  } else if (t == "h6") {
    titolo(0.67 * a, 2.33 * a);
  } else if (t == "ul" || t == "ol") {
    margini(a);
    (s.DaDestra() ? s.PaddingDestro : s.PaddingSinistro) = 32;
  } else if (t == "blockquote") {
    margini(0.5 * a);
    (s.DaDestra() ? s.MargineDestro : s.MargineSinistro) = 12;
    (s.DaDestra() ? s.PaddingDestro : s.PaddingSinistro) = 10;
  } else if (t == "pre") {
    s.Monospazio = true;
    s.Pre = true;
    margini(a);
  } else if (t == "hr") {
    // The rule is drawn as an empty block one unit high, filled with its background colour.
    margini(0.5 * a);
    s.Altezza = 1;
    s.Sfondo = 0xFFC8C8C8;
  } else if (t == "li") {
    s.Display = WDisplay::VoceElenco;
  } else if (t == "table") {
    s.Display = WDisplay::Tabella;
    // A table does not take over the alignment around it, so a table inside a "center" element
    // still starts with left-aligned cells.
    s.Allineamento = WAllineamento::Sinistra;
    s.AllineamentoIniziale = true;
  } else if (t == "tr") {
    s.Display = WDisplay::RigaTabella;
  } else if (t == "td") {
    s.Display = WDisplay::CellaTabella;
  } else if (t == "th") {
    s.Display = WDisplay::CellaTabella;
    s.Grassetto = true;
    s.Allineamento = WAllineamento::Centro;
    s.AllineamentoIniziale = false;
  } else if (t == "img") {
    s.Display = WDisplay::Inline;
  } else if (t == "script" || t == "head" || t == "style") {
    s.Display = WDisplay::Nascosto;
  } else if (t == "center") {
    s.Allineamento = WAllineamento::Centro;
    s.AllineamentoIniziale = false;
  } else if (t == "a") {
    // An anchor without href is a mere target and keeps the look of the text around it.
    if (e.Attributo("href")) {
      s.Colore = 0xFF1A66CC;
      s.Sottolineato = true;
    }
  } else if (t == "b" || t == "strong") {
    s.Grassetto = true;
  } else if (In(t, {"i", "em", "cite", "var", "dfn"})) {
    s.Corsivo = true;
  } else if (t == "u" || t == "ins") {
    s.Sottolineato = true;
  } else if (t == "s" || t == "strike" || t == "del") {
    s.Barrato = true;
  } else if (In(t, {"tt", "code", "kbd", "samp"})) {
    s.Monospazio = true;
  } else if (t == "big") {
    s.DimensioneFont = 1.17 * a;
  } else if (t == "small") {
    s.DimensioneFont = 0.83 * a;
  } else if (t == "sub" || t == "sup") {
    s.DimensioneFont = 0.75 * a;
  }
}

// Old presentational attributes. They are applied after the tag defaults and before the style
// rules, so a sheet overrides them.
void AttributiHtml(const WHtmlNodo& e, WStile& s, const WStile& p) {
  const std::string& t = e.Tag;
  if (const std::string* v = e.Attributo("bgcolor")) {
    if (auto c = WCss::Colore(*v)) s.Sfondo = *c;
  }
  if (const std::string* v = e.Attributo("align")) {
    std::string a = Minuscolo(*v);
    // On a table or image "center" places the box itself through automatic margins; on the other
    // elements align sets how their content is aligned.
    if (t == "table" || t == "img") {
      if (a == "center") s.MargineAuto = true;
    } else {
      s.Allineamento = a == "center" ? WAllineamento::Centro : a == "right" ? WAllineamento::Destra : WAllineamento::Sinistra;
      s.AllineamentoIniziale = false;
    }
  }
  if (In(t, {"table", "td", "th", "img", "div", "hr"})) {
    if (const std::string* v = e.Attributo("width")) Larghezza(*v, s, p);
    if (t == "img" || t == "hr") {
      if (const std::string* v = e.Attributo("height")) {
        if (auto l = WCss::Lunghezza(*v, p.DimensioneFont)) s.Altezza = *l;
      }
    }
  }
  if (t == "table") {
    if (const std::string* v = e.Attributo("border")) {
      // A negative border reads as no border.
      if (auto n = WCss::Numero(*v); n && *n >= 0) s.SpessoreBordo = std::min(*n, 10000.0);
    }
  }
  if (t == "font") {
    if (const std::string* v = e.Attributo("color")) {
      if (auto c = WCss::Colore(*v)) s.Colore = *c;
    }
    if (const std::string* v = e.Attributo("face")) Famiglia(*v, s);
    if (const std::string* v = e.Attributo("size")) {
      std::string_view x = Rifila(*v);
      std::string_view senzaPiu = x;
      while (!senzaPiu.empty() && senzaPiu[0] == '+') senzaPiu.remove_prefix(1);
      if (WCss::Intero(senzaPiu)) {
        std::optional<long long> livello;
        // A sign makes the size relative to the base level 3: "+1" is level 4 and gives 18, "-1"
        // is level 2 and gives 13. Without a sign the number is the level itself.
        if (!x.empty() && (x[0] == '+' || x[0] == '-')) {
          if (auto r = WCss::Intero(x)) livello = *r + 3;
        } else {
          livello = WCss::Intero(x);
        }
        if (livello) {
          static constexpr double kDimensioni[] = {10, 13, 16, 18, 24, 32, 48};
          // Levels outside 1 to 7 are held to the nearest end, so "9" gives 48, and the table is
          // never read out of range.
          s.DimensioneFont = kDimensioni[std::clamp<long long>(*livello, 1, 7) - 1];
        }
      }
    }
  }
}

// Writes declarations over s in list order, so a later property can override part of an earlier
// one, as "margin-left" does after "margin". p is the parent's style. Unknown properties are
// passed over without effect.
void Applica(const WCssDichiarazioni& d, WStile& s, const WStile& p) {
  const double em = p.DimensioneFont;
  for (const auto& [nome, valore] : d) {
    std::string_view v = Rifila(valore);
    auto lunghezzaO0 = [&]() { return WCss::Lunghezza(v, em).value_or(0); };
    if (nome == "color") {
      if (auto c = WCss::Colore(v)) s.Colore = *c;
    } else if (nome == "background" || nome == "background-color") {
      if (ContieneCi(v, "none") || ContieneCi(v, "transparent")) {
        if (nome == "background-color") s.Sfondo.reset();
      } else {
        // The shorthand mixes images, positions and a colour; the first word that reads as a
        // colour is taken, so "#fff url(x.png)" gives white.
        for (auto w : Parole(v)) {
          if (auto c = WCss::Colore(w)) {
            s.Sfondo = *c;
            break;
          }
        }
      }
    } else if (nome == "font-family") {
      Famiglia(v, s);
    } else if (nome == "font-size") {
      // Based on the parent's size and not on the current one, so two rules that both say 2em
      // under a parent of 16 give 32, not 64.
      if (auto f = WCss::DimensioneFont(v, em)) s.DimensioneFont = *f;
    } else if (nome == "font-weight") {
      auto n = WCss::Intero(v);
      // Assigns in both directions: 700 is bold, while 500 or "normal" turns off the bold that a
      // heading or th had by default.
      s.Grassetto = v == "bold" || v == "bolder" || (n && *n >= 600);
    } else if (nome == "font-style") {
      s.Corsivo = v == "italic" || v == "oblique";
    } else if (nome == "font") {
      size_t i = 0;
      while (i <= v.size()) {
        size_t f = v.find(' ', i);
        if (f == std::string_view::npos) f = v.size();
        std::string_view w = v.substr(i, f - i);
        i = f + 1;
        if (w == "bold") {
          s.Grassetto = true;
        } else if (w == "italic") {
          s.Corsivo = true;
        } else if (!w.empty() && w[0] >= '0' && w[0] <= '9') {
          // A size may carry a line height after a slash: from "12px/1.5" the part before it,
          // 12px, is what gets read.
          std::string_view prima = w.substr(0, w.find('/'));
          if (auto dim = WCss::DimensioneFont(prima, em)) s.DimensioneFont = *dim;
        }
      }
    } else if (nome == "text-decoration" || nome == "text-decoration-line") {
      // Both flags are set from one value, so "none" clears underline and strike-through together,
      // for instance on a link.
      s.Sottolineato = Contiene(v, "underline");
      s.Barrato = Contiene(v, "line-through");
    } else if (nome == "text-align") {
      // "start" and "end" follow the block's direction; start is also what no alignment means.
      s.AllineamentoIniziale = v.starts_with("start");
      // "end" is the right side in a left-to-right block and falls through to left in a
      // right-to-left one.
      s.Allineamento = v.starts_with("center") ? WAllineamento::Centro
                       : v.starts_with("right") || (v.starts_with("end") && !s.DaDestra()) ? WAllineamento::Destra
                                                : WAllineamento::Sinistra;
    } else if (nome == "direction") {
      if (v == "rtl") s.Direzione = WDirezione::DaDestra;
      if (v == "ltr") s.Direzione = WDirezione::DaSinistra;
    } else if (nome == "unicode-bidi") {
      const std::string u = Minuscolo(v);
      if (u == "normal") s.UnicodeBidi = WUnicodeBidi::Normale;
      if (u == "embed") s.UnicodeBidi = WUnicodeBidi::Incorpora;
      if (u == "isolate") s.UnicodeBidi = WUnicodeBidi::Isola;
      if (u == "bidi-override") s.UnicodeBidi = WUnicodeBidi::Forza;
      if (u == "isolate-override") s.UnicodeBidi = WUnicodeBidi::IsolaForza;
      if (u == "plaintext") s.UnicodeBidi = WUnicodeBidi::TestoSemplice;
    } else if (nome == "vertical-align") {
      s.AllineamentoVerticale = Minuscolo(v);
    } else if (nome == "white-space") {
      // Covers "pre-wrap" and "pre-line" as well as "pre"; any other value goes back to normal
      // white space.
      s.Pre = v.starts_with("pre");
    } else if (nome == "line-height") {
      // The line height is kept as a multiple of the font size, whatever the unit. With a font of
      // 16, "24px", "150%" and "1.5" all become 1.5. "normal" is no number and leaves the value as
      // it was.
      std::optional<double> fattore;
      if (v.ends_with("px") && s.DimensioneFont > 0) {
        if (auto l = WCss::Lunghezza(v, s.DimensioneFont)) fattore = *l / s.DimensioneFont;
      }
      if (!fattore && v.ends_with('%')) {
        if (auto n = WCss::Numero(v.substr(0, v.size() - 1))) fattore = *n / 100;
      }
      if (!fattore && !v.ends_with("px") && !v.ends_with('%')) fattore = WCss::Numero(v);
      // A negative factor is ignored and a huge one held: lines never run backwards.
      if (fattore && *fattore >= 0) s.Interlinea = std::min(*fattore, kInterlineaMassima);
    } else if (nome == "display") {
      // Layouts without a display value of their own are mapped to the nearest one: inline-block
      // to inline, flex and grid to block. An unknown word changes nothing.
      if (v == "inline" || v == "inline-block") {
        s.Display = WDisplay::Inline;
      } else if (v == "block" || v == "flex" || v == "grid") {
        s.Display = WDisplay::Blocco;
      } else if (v == "list-item") {
        s.Display = WDisplay::VoceElenco;
      } else if (v == "table") {
        s.Display = WDisplay::Tabella;
      } else if (v == "table-row") {
        s.Display = WDisplay::RigaTabella;
      } else if (v == "table-cell") {
        s.Display = WDisplay::CellaTabella;
      } else if (v == "none") {
        s.Display = WDisplay::Nascosto;
      }
    } else if (nome == "margin") {
      // Quattro writes the four margins directly through its references; the automatic flag is set
      // on "auto" but is not cleared by a later plain margin.
      if (Quattro(v, em, s.MargineSopra, s.MargineDestro, s.MargineSotto, s.MargineSinistro)) s.MargineAuto = true;
    } else if (nome == "margin-top") {
      s.MargineSopra = lunghezzaO0();
    } else if (nome == "margin-right") {
      s.MargineDestro = lunghezzaO0();
    } else if (nome == "margin-bottom") {
      s.MargineSotto = lunghezzaO0();
    } else if (nome == "margin-left") {
      if (v == "auto") {
        s.MargineAuto = true;
      } else {
        s.MargineSinistro = lunghezzaO0();
      }
    } else if (nome == "padding") {
      Quattro(v, em, s.PaddingSopra, s.PaddingDestro, s.PaddingSotto, s.PaddingSinistro);
    } else if (nome == "padding-top") {
      s.PaddingSopra = lunghezzaO0();
    } else if (nome == "padding-right") {
      s.PaddingDestro = lunghezzaO0();
    } else if (nome == "padding-bottom") {
      s.PaddingSotto = lunghezzaO0();
    } else if (nome == "padding-left") {
      s.PaddingSinistro = lunghezzaO0();
    } else if (nome == "border" || nome == "border-top" || nome == "border-right" || nome == "border-bottom" ||
               nome == "border-left") {
      Bordo(nome, v, s, p);
    } else if (nome == "width") {
      Larghezza(v, s, p);
    } else if (nome == "max-width") {
      // Percentages and "none" are no lengths to Lunghezza, so they leave the earlier limit in
      // place.
      if (auto l = WCss::Lunghezza(v, em)) s.LarghezzaMassima = *l;
    } else if (nome == "height") {
      if (auto l = WCss::Lunghezza(v, em)) s.Altezza = *l;
    }
  }
}

// Gives every compound of the chain its own number. The counter is shared across all rules, since
// Abbinatore builds its memo keys from these numbers.
void Numera(WCssRegola& r, size_t& n) {
  for (WCssRegola* c = &r; c; c = c->Precedente.get()) c->Numero = n++;
}

}  // namespace

// Checks the whole text against the number grammar before converting, so that strtod's other
// forms, such as "inf", "nan" or hexadecimal, are refused. ".5", "5." and "1e2" pass; ".", "1e"
// and "12px" do not.
std::optional<double> WCss::Numero(std::string_view t) {
  size_t a = 0, b = t.size();
  while (a < b && Bianco(t[a])) ++a;
  while (b > a && Bianco(t[b - 1])) --b;
  t = t.substr(a, b - a);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t cifre = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++cifre;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++cifre;
  }
  if (cifre == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t e = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double v = std::strtod(std::string(t).c_str(), nullptr);
  // A well-formed number can still be too large for a double: "1e999" becomes infinity and is
  // refused.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Reads a whole number with at most one sign, white space allowed around it. A fraction or a unit
// makes it nothing.
std::optional<long long> WCss::Intero(std::string_view t) {
  size_t a = 0, b = t.size();
  while (a < b && Bianco(t[a])) ++a;
  while (b > a && Bianco(t[b - 1])) --b;
  bool negativo = false;
  if (a < b && (t[a] == '+' || t[a] == '-')) negativo = t[a++] == '-';
  if (a == b) return std::nullopt;
  long long r = 0;
  for (size_t i = a; i < b; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    r = r * 10 + (t[i] - '0');
    // Checked after every digit, so r never grows past ten times this limit before the loop stops
    // and long input cannot overflow.
    if (r > 0x7FFFFFFF) return std::nullopt;
  }
  return negativo ? -r : r;
}

// Returns pixels: "12pt" is 16, "1.5em" with em at 16 is 24, and a bare number counts as pixels.
// Nothing is returned for "auto" and for percentages, which callers that accept them handle
// themselves.
std::optional<double> WCss::Lunghezza(std::string_view testo, double em) {
  std::string t = Minuscolo(Rifila(testo));
  std::string_view v(t);
  if (v.empty() || v == "auto") return std::nullopt;
  std::optional<double> n;
  if (v.ends_with("px")) {
    n = Numero(v.substr(0, v.size() - 2));
  } else if (v.ends_with("pt")) {
    // A point is 1/72 inch and a CSS pixel 1/96, hence 4/3.
    if ((n = Numero(v.substr(0, v.size() - 2)))) *n = *n * 4 / 3;
  } else if (v.ends_with("rem")) {
    // Has to come before the "em" test: "1rem" ends with "em" as well, and the rest "1r" would not
    // read as a number. The root size is taken as a fixed 16.
    if ((n = Numero(v.substr(0, v.size() - 3)))) *n *= 16;
  } else if (v.ends_with("em")) {
    if ((n = Numero(v.substr(0, v.size() - 2)))) *n *= em;
  } else if (v.ends_with('%')) {
    return std::nullopt;
  } else {
    n = Numero(v);
  }
  // Negative lengths and those above 10000 are refused rather than held to the limit. The negated
  // form would turn away a NaN as well.
  if (!n || !(*n >= 0 && *n <= 10000)) return std::nullopt;
  return n;
}

// Keywords have fixed sizes, while "smaller", "larger" and percentages scale the parent's: 120% of
// 16 is 19.2.
std::optional<double> WCss::DimensioneFont(std::string_view testo, double padre) {
  std::string t = Minuscolo(Rifila(testo));
  std::string_view v(t);
  static constexpr std::pair<std::string_view, double> kParole[] = {
      {"xx-small", 9}, {"x-small", 10}, {"small", 13}, {"medium", 16}, {"large", 18}, {"x-large", 24}, {"xx-large", 32}};
  for (const auto& [k, d] : kParole)
    if (v == k) return d;
  std::optional<double> r;
  if (v == "smaller") {
    r = padre * 0.83;
  } else if (v == "larger") {
    r = padre * 1.2;
  } else if (v.ends_with('%')) {
    if (auto n = Numero(v.substr(0, v.size() - 1))) r = padre * *n / 100;
  } else {
    // Lengths, em included, are held to 6..96: "10em" under a parent of 16 would be 160 and gives
    // 96.
    if (auto l = Lunghezza(v, padre)) return std::clamp(*l, 6.0, 96.0);
    return std::nullopt;
  }
  // Relative sizes: zero, negative or runaway results are not taken.
  if (!r || !std::isfinite(*r) || *r <= 0) return std::nullopt;
  return std::clamp(*r, kFontMinimo, kFontMassimo);
}

// Returns 0xAARRGGBB with full alpha. Quotes around the value are stripped, and names are compared
// without regard to case.
std::optional<uint32_t> WCss::Colore(std::string_view testo) {
  std::string_view v = Rifila(testo);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  // Setting bit 0x20 lowercases an ASCII letter, so one range test covers both cases.
  auto hex = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
  auto val = [](char c) -> uint32_t { return c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20) - 'a' + 10); };
  if (v[0] == '#') {
    std::string_view h = v.substr(1);
    if (h.size() != 3 && h.size() != 6) return std::nullopt;
    uint32_t r = 0;
    for (char c : h) {
      if (!hex(c)) return std::nullopt;
      // In the short form each digit stands for itself doubled, which is a multiplication by 17:
      // "#fc0" gives 255, 204 and 0, the same as "#ffcc00".
      r = h.size() == 3 ? r * 256 + val(c) * 17 : r * 16 + val(c);
    }
    return 0xFF000000u + r;
  }
  // The prefix test lets "rgba(" through too; the first three components are read.
  if (v.size() >= 3 && WAscii::IniziaCon(v, "rgb")) {
    size_t a = v.find('(');
    size_t b = v.find(')');
    if (a == std::string_view::npos || b == std::string_view::npos || b < a) return std::nullopt;
    std::string_view dentro = v.substr(a + 1, b - a - 1);
    std::vector<std::string_view> parti;
    size_t i = 0;
    while (i <= dentro.size()) {
      size_t f = dentro.find_first_of(", /", i);
      if (f == std::string_view::npos) f = dentro.size();
      // Separators in a row, as in "1, 2", would yield empty pieces, which are left out so that
      // they do not count as components.
      if (f > i) parti.push_back(dentro.substr(i, f - i));
      i = f + 1;
    }
    if (parti.size() < 3) return std::nullopt;
    uint32_t r = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
      std::string_view x = parti[static_cast<size_t>(k)];
      double c = 0;
      if (x.ends_with('%')) {
        c = Numero(x.substr(0, x.size() - 1)).value_or(0) * 255 / 100;  // 2.55 per percent, exact at 100%
      } else {
        c = Numero(x).value_or(0);
      }
      // Holding each component to 0..255 keeps the sums below from carrying into the next one.
      // "rgb(100%, 0, 50%)" gives 255, 0 and 127.5, cut to 127, hence 0xFFFF007F.
      c = std::clamp(c, 0.0, 255.0);
      r += static_cast<uint32_t>(c) << (8 * (2 - k));
    }
    return r;
  }
  for (const auto& c : kColori)
    if (WAscii::Uguali(c.nome, v)) return 0xFF000000u + c.valore;
  return std::nullopt;
}

// Reads "name: value" pairs from a rule's block or a style attribute. Names are lowercased, values
// keep their case, and a part without a name, a colon or a value is skipped without affecting the
// others.
WCssDichiarazioni WCss::Dichiarazioni(std::string_view testo) {
  WCssDichiarazioni r;
  if (Rifila(testo).empty()) return r;
  size_t i = 0;
  while (i <= testo.size()) {
    size_t f = testo.find(';', i);
    if (f == std::string_view::npos) f = testo.size();
    std::string_view parte = testo.substr(i, f - i);
    i = f + 1;
    // Splits at the first colon, so a value may hold further colons, as an address in url() does.
    size_t due = parte.find(':');
    if (due == std::string_view::npos || due == 0) continue;
    std::string nome = Minuscolo(Rifila(parte.substr(0, due)));
    std::string valore(parte.substr(due + 1));
    // The mark is cut from the value, all ten characters of it, so "red !important" reads as "red"
    // to the code that parses values.
    for (size_t p; (p = WAscii::Minuscolo(valore).find("!important")) != std::string::npos;) valore.erase(p, 10);
    std::string v(Rifila(valore));
    if (nome.empty() || v.empty()) continue;
    // A repeated property keeps its first place and takes the last value:
    // "color:red;margin:0;color:blue" becomes color blue, then margin 0.
    auto it = std::find_if(r.begin(), r.end(), [&](const auto& x) { return x.first == nome; });
    if (it != r.end()) {
      it->second = std::move(v);
    } else {
      r.emplace_back(std::move(nome), std::move(v));
    }
  }
  return r;
}

// Returns the rightmost compound, with Precedente leading to the one on its left and Combinatore
// saying how the two relate. "div.a > p" gives p with '>' and div.a behind it. Null means that the
// selector is not supported or malformed.
std::unique_ptr<WCssRegola> WCss::Selettore(std::string_view testo) {
  std::string_view t = Rifila(testo);
  // Pseudo-classes, attribute tests and '*' drop the selector as a whole; ignoring just that part
  // would make it match too many elements.
  if (t.empty() || t.find_first_of(":[*") != std::string_view::npos) return nullptr;
  std::string spaziato;
  for (char c : t) {
    if (c == '>' || c == '+' || c == '~') {
      // Blanks around each combinator make "ul>li" and "ul > li" split into the same words.
      spaziato += ' ';
      spaziato += c;
      spaziato += ' ';
    } else {
      spaziato += c;
    }
  }
  std::unique_ptr<WCssRegola> ultimo;
  char pendente = ' ';
  bool combinatoreInSospeso = false;
  size_t composti = 0;
  for (auto parte : Parole(spaziato)) {
    if (parte == ">" || parte == "+" || parte == "~") {
      if (!ultimo) return nullptr;
      pendente = parte[0];
      combinatoreInSospeso = true;
      continue;
    }
    auto c = Composto(parte);
    // Bounds the length of the chain, and with it the depth of the recursive matching and of the
    // chain's destruction.
    if (!c || ++composti > CompostiMassimi) return nullptr;
    if (ultimo) {
      // The specificity adds up along the chain, so the rightmost compound ends with the whole
      // selector's: "#a .b p" gives 100 + 10 + 1 = 111.
      c->Specificita += ultimo->Specificita;
      c->Combinatore = pendente;
      c->Precedente = std::move(ultimo);
    }
    ultimo = std::move(c);
    pendente = ' ';
    combinatoreInSospeso = false;
  }
  // A combinator with nothing on its right, as in "ul >", is refused.
  if (combinatoreInSospeso) return nullptr;
  return ultimo;
}

std::vector<std::unique_ptr<WCssRegola>> WCss::Foglio(const std::vector<std::string>& fogli) {
  std::vector<std::unique_ptr<WCssRegola>> r;
  // Runs on across the sheets, so at equal specificity a rule from a later sheet wins over one
  // from an earlier sheet.
  int n = 0;
  for (const auto& foglio : fogli) {
    std::string t = TogliCommenti(foglio);
    size_t pos = 0;
    while (pos < t.size()) {
      size_t graffa = t.find('{', pos);
      if (graffa == std::string::npos) break;
      std::string_view preludio = Rifila(std::string_view(t).substr(pos, graffa - pos));
      if (!preludio.empty() && preludio[0] == '@') {
        // An at-rule is passed over with its whole block, nested rules included, so the rules
        // inside "@media print" never apply.
        pos = FineBlocco(t, graffa);
        continue;
      }
      size_t chiusa = t.find('}', graffa + 1);
      std::string_view blocco = std::string_view(t).substr(graffa + 1, chiusa == std::string::npos ? std::string::npos : chiusa - graffa - 1);
      // Parsed once and shared by every selector of a group such as "h1, h2".
      auto dich = std::make_shared<const WCssDichiarazioni>(Dichiarazioni(blocco));
      size_t i = 0;
      while (i <= preludio.size()) {
        size_t f = preludio.find(',', i);
        if (f == std::string_view::npos) f = preludio.size();
        // An unsupported selector drops out alone; the others in the same list still get the
        // declarations.
        if (auto regola = Selettore(preludio.substr(i, f - i))) {
          regola->Ordine = n++;
          regola->Dichiarazioni = dich;
          r.push_back(std::move(regola));
        }
        i = f + 1;
      }
      // A block that is never closed takes the rest of the sheet as its declarations and ends the
      // parsing.
      pos = chiusa == std::string::npos ? t.size() : chiusa + 1;
    }
  }
  return r;
}

// Tests the rightmost compound alone: for "ul > li" it is true for any li, whatever its parent.
bool WCss::CorrispondeQui(const WCssRegola& r, const WHtmlNodo& e) {
  const std::string* c = e.Attributo("class");
  return QuiCon(r, e, ParoleClasse(c ? std::string_view(*c) : std::string_view()));
}

// Returns styles addressed by node index, with `radice` for the root. Text nodes get none of their
// own.
WMappaStili WCss::Calcola(const WHtmlDocumento& documento, const WStile& radice) {
  WMappaStili mappa;
  if (!documento.Radice) return mappa;
  mappa.stili_.resize(documento.NumeroNodi);
  mappa.stili_[0] = std::make_unique<WStile>(radice);

  auto regole = Foglio(documento.Fogli);
  // Weakest first, because each rule applied overwrites the ones before it. This has to be done
  // before the rules are filed below, since the lists hold positions in the sorted order.
  std::stable_sort(regole.begin(), regole.end(), [](const auto& a, const auto& b) {
    return a->Specificita != b->Specificita ? a->Specificita < b->Specificita : a->Ordine < b->Ordine;
  });
  size_t composti = 0;
  for (auto& r : regole) Numera(*r, composti);

  // Rules by the most selective part of their rightmost compound; an element looks only at the
  // rules filed under its id, its classes and its tag, then applies them in sorted order.
  std::unordered_map<std::string_view, std::vector<size_t>> perId, perClasse, perTag;
  for (size_t i = 0; i < regole.size(); ++i) {
    const WCssRegola& r = *regole[i];
    if (r.Id) {
      perId[*r.Id].push_back(i);
    } else if (!r.Classi.empty()) {
      // The first class is enough to file it: an element that can match has every class of the
      // compound, so it has this one.
      perClasse[r.Classi[0]].push_back(i);
    } else {
      // With no id and no class the compound must have a tag, as Composto never returns an empty
      // one.
      perTag[*r.Tag].push_back(i);
    }
  }
  Abbinatore abbinatore(documento);
  std::vector<size_t> candidate;
  auto raccogli = [&](const std::unordered_map<std::string_view, std::vector<size_t>>& m, std::string_view k) {
    auto it = m.find(k);
    if (it != m.end()) candidate.insert(candidate.end(), it->second.begin(), it->second.end());
  };

  std::vector<std::vector<uint16_t>> richieste;
  richieste.reserve(regole.size());
  for (const auto& r : regole) richieste.push_back(FiltroAntenati::Richieste(*r));
  FiltroAntenati filtro;

  // Depth first; a null parent style marks the point where an element's subtree is done.
  std::vector<std::pair<const WHtmlNodo*, const WStile*>> pila;
  for (auto it = documento.Radice->Figli.rbegin(); it != documento.Radice->Figli.rend(); ++it)
    pila.emplace_back(it->get(), mappa.stili_[0].get());
  while (!pila.empty()) {
    auto [e, p] = pila.back();
    pila.pop_back();
    // The marker comes off the stack once the whole subtree is done, and takes the element's keys
    // out of the filter again.
    if (!p) {
      filtro.Cambia(*e, abbinatore.Classi(*e), -1);
      continue;
    }
    // The index check also covers the calls to Classi below, which do not check it themselves.
    if (e->EsTesto() || e->Indice >= mappa.stili_.size()) continue;
    auto s = std::make_unique<WStile>(WStile::Eredita(*p));
    // Set before the defaults, which choose the indent side from it. Without a direction of its
    // own the element keeps the inherited one.
    if (auto d = DirezioneElemento(*e)) s->Direzione = *d;
    Predefiniti(*e, *s, *p);
    AttributiHtml(*e, *s, *p);
    if (!regole.empty()) {
      candidate.clear();
      if (const std::string* id = e->Attributo("id")) raccogli(perId, *id);
      const auto& cl = abbinatore.Classi(*e);
      for (size_t k = 0; k < cl.size(); ++k) {
        // A class written twice, as in "a a", is looked up once.
        if (std::find(cl.begin(), cl.begin() + static_cast<std::ptrdiff_t>(k), cl[k]) == cl.begin() + static_cast<std::ptrdiff_t>(k))
          raccogli(perClasse, cl[k]);
      }
      raccogli(perTag, e->Tag);
      // Candidates come from separate lists by id, class and tag. Sorting their positions brings
      // back the cascade order, so that a heavier rule is applied after a lighter one however it
      // was found.
      std::sort(candidate.begin(), candidate.end());
      candidate.erase(std::unique(candidate.begin(), candidate.end()), candidate.end());
      for (size_t i : candidate)
        if (filtro.Possibile(richieste[i]) && abbinatore.Corrisponde(*regole[i], *e)) Applica(*regole[i]->Dichiarazioni, *s, *p);
    }
    // Applied last, so the element's own style attribute wins over every rule.
    if (const std::string* st = e->Attributo("style")) Applica(Dichiarazioni(*st), *s, *p);
    // The style stays at the same heap address when its pointer moves into the map, so the
    // children on the stack can safely refer to it.
    const WStile* mio = s.get();
    mappa.stili_[e->Indice] = std::move(s);
    if (e->Figli.empty()) continue;
    // Done after the element's own matching, because an element is not its own ancestor, and
    // skipped for elements without children, which have no descendants to filter for.
    filtro.Cambia(*e, abbinatore.Classi(*e), +1);
    // Pushed before the children, so it comes off after all of them and their subtrees.
    pila.emplace_back(e, nullptr);
    for (auto it = e->Figli.rbegin(); it != e->Figli.rend(); ++it) pila.emplace_back(it->get(), mio);
  }
  return mappa;
}
