/*
 * Walks the parsed tree once, depth first, and appends the kept markup to a single output string.
 * Sicuro starts at the root's children and Scrivi decides node by node: text goes through
 * Codifica, an element outside the lists leaves only its children, and attributes pass a test
 * chosen by name. The parser's own CSS and URL functions judge what is active or remote, so both
 * sides share one definition. StileSenzaRemoti works on plain style text and comes in when such a
 * value names something remote.
 */
#include "render/html/WHtmlSerializza.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace whtmlserializza_detail {

// Compared exactly, which relies on the parser's lower-case Tag. wbr is admitted separately in
// Scrivi.
constexpr std::string_view kElementi[] = {
    "a",      "abbr",  "b",    "bdi",     "bdo",  "big",   "blockquote", "br",    "caption", "center",
    "cite",   "code",  "col",  "colgroup", "dd",  "del",   "dfn",        "div",   "dl",      "dt",
    "em",     "font",  "h1",   "h2",      "h3",   "h4",    "h5",         "h6",    "hr",      "i",
    "img",    "ins",   "kbd",  "li",      "mark", "ol",    "p",          "pre",   "q",       "s",
    "samp",   "small", "span", "strike",  "strong", "sub", "sup",        "table", "tbody",   "td",
    "tfoot",  "th",    "thead", "tr",     "u",    "ul"};

// href, src and style are absent because Scrivi tests them by value. An attribute that holds an
// address must not be added here, since these values are written without an address check.
constexpr std::string_view kAttributi[] = {
    "align", "valign",  "width", "height", "color", "bgcolor", "border",  "cellpadding", "cellspacing", "colspan",
    "rowspan", "dir",   "lang",  "title",  "alt",   "face",    "size",    "class",       "start",       "type",
    "nowrap"};

// Scrivi stops after the start tag of these, so they get neither children nor an end tag.
constexpr std::string_view kVuoti[] = {"br", "col", "hr", "img", "wbr"};

template <size_t N>
bool In(const std::string_view (&t)[N], std::string_view s) {
  return std::find(std::begin(t), std::end(t), s) != std::end(t);
}

char Minuscola(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The prefix must already be lower case, because only s is folded.
bool IniziaSenzaMaiuscole(std::string_view s, std::string_view prefisso) {
  if (s.size() < prefisso.size()) return false;
  for (size_t i = 0; i < prefisso.size(); ++i)
    if (Minuscola(s[i]) != prefisso[i]) return false;
  return true;
}

// An address kept in href or src: web, mail, telephone, content-id, fragment or relative (no
// scheme at all), and for sources also a raster image as data.
bool IndirizzoAmmesso(std::string_view v, bool sorgente) {
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
  for (std::string_view s : {"http://", "https://", "mailto:", "tel:", "cid:", "#"})
    if (IniziaSenzaMaiuscole(v, s)) return true;
  if (sorgente) {
    // The closing ";" is part of the match, so "data:image/png;base64,..." passes and
    // "data:image/png,..." does not.
    for (std::string_view s : {"data:image/png;", "data:image/jpeg;", "data:image/gif;", "data:image/webp;"})
      if (IniziaSenzaMaiuscole(v, s)) return true;
  }
  // Relative: no scheme before the first "/", "?" or "#", and no control characters anywhere.
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  // A colon counts as a scheme only before the first separator: "img/a:b.png" is judged on "img"
  // and passes, "foo:bar" is refused. An empty value passes as relative.
  const size_t fine = v.find_first_of("/?#");
  return v.substr(0, fine).find(':') == std::string_view::npos;
}

bool CssConRemoti(std::string_view css) {
  for (const auto& u : WHtmlParser::IndirizziCss(css))
    if (WHtmlParser::RiferimentoRemoto(u)) return true;
  return false;
}

void Scrivi(const WHtmlNodo& n, std::string& out, bool soloLocali) {
  if (n.EsTesto()) {
    out += WHtmlSerializza::Codifica(*n.Testo);
    return;
  }
  // This comes before anything is written, so a dropped image leaves no half-open tag behind.
  if (soloLocali && n.Tag == "img")
    if (const std::string* src = n.Attributo("src"); src && WHtmlParser::RiferimentoRemoto(*src)) return;
  const bool tenuto = In(kElementi, n.Tag) || n.Tag == "wbr";
  if (tenuto) {
    out += '<';
    out += n.Tag;
    for (const auto& [nome, valore] : n.Attributi) {
      bool ok = In(kAttributi, nome);
      // These three tests replace the answer of the list, so href survives only on a and src only
      // on img.
      if (nome == "href") ok = n.Tag == "a" && IndirizzoAmmesso(valore, false);
      if (nome == "src") ok = n.Tag == "img" && IndirizzoAmmesso(valore, true);
      if (nome == "style") ok = !WHtmlParser::CssPericoloso(valore);
      if (!ok) continue;
      std::string_view scritto = valore;
      std::string stile;
      // A style that names nothing remote is written as it stands; only the others are rebuilt,
      // and the attribute is left out when no declaration remains.
      if (soloLocali && nome == "style" && CssConRemoti(valore)) {
        stile = WHtmlSerializza::StileSenzaRemoti(valore);
        if (stile.empty()) continue;
        scritto = stile;
      }
      out += ' ';
      out += nome;
      out += "=\"";
      out += WHtmlSerializza::Codifica(scritto);
      out += '"';
    }
    out += '>';
    if (In(kVuoti, n.Tag)) return;
  }
  // Also reached for elements that are not kept, which is how their content survives. The
  // recursion is as deep as the tree, which the parser bounds.
  for (const auto& f : n.Figli) Scrivi(*f, out, soloLocali);
  if (tenuto) {
    out += "</";
    out += n.Tag;
    out += '>';
  }
}

}  // namespace whtmlserializza_detail

// Expects decoded text: a reference passed in is escaped again, "&amp;" becoming "&amp;amp;".
// UTF-8 survives the byte-wise loop because bytes of multi-byte characters never equal these ASCII
// characters.
std::string WHtmlSerializza::Codifica(std::string_view testo) {
  std::string out;
  out.reserve(testo.size());
  for (char c : testo) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string WHtmlSerializza::Sicuro(const WHtmlDocumento& documento, bool soloLocali) {
  std::string out;
  if (documento.Radice)
    for (const auto& f : documento.Radice->Figli) whtmlserializza_detail::Scrivi(*f, out, soloLocali);
  return out;
}

std::string WHtmlSerializza::StileSenzaRemoti(std::string_view stile) {
  // Declarations end at a ";" outside quotes, parentheses and comments; an escaped character never
  // ends one.
  std::vector<std::string_view> dichiarazioni;
  size_t inizio = 0;
  int profondita = 0;
  char virgolette = 0;
  for (size_t i = 0; i < stile.size(); ++i) {
    const char c = stile[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < stile.size() && stile[i + 1] == '*') {
      const size_t f = stile.find("*/", i + 2);
      // Lands on the closing "/", which the loop's increment then skips. An unclosed comment runs
      // to the end of the text.
      i = f == std::string_view::npos ? stile.size() : f + 1;
      continue;
    }
    if (virgolette) {
      if (c == virgolette) virgolette = 0;
    } else if (c == '"' || c == '\'') {
      virgolette = c;
    } else if (c == '(') {
      ++profondita;
    } else if (c == ')') {
      if (profondita > 0) --profondita;
    } else if (c == ';' && profondita == 0) {
      // In "color:red;background:url(data:image/png;base64,AA)" only the first ";" splits, as the
      // second lies at depth 1.
      dichiarazioni.push_back(stile.substr(inizio, i - inizio));
      inizio = i + 1;
    }
  }
  if (inizio < stile.size()) dichiarazioni.push_back(stile.substr(inizio));
  std::string r;
  for (std::string_view d : dichiarazioni) {
    while (!d.empty() && static_cast<unsigned char>(d.front()) <= 0x20) d.remove_prefix(1);
    while (!d.empty() && static_cast<unsigned char>(d.back()) <= 0x20) d.remove_suffix(1);
    if (d.empty() || whtmlserializza_detail::CssConRemoti(d)) continue;
    if (!r.empty()) r += "; ";
    r += d;
  }
  // Whatever the split missed, the whole is judged once more.
  if (whtmlserializza_detail::CssConRemoti(r) || WHtmlParser::CssPericoloso(r)) return {};
  return r;
}
