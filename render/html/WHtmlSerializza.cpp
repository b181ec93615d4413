#include "render/html/WHtmlSerializza.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace whtmlserializza_detail {

constexpr std::string_view kElementi[] = {
    "a",      "abbr",  "b",    "bdi",     "bdo",  "big",   "blockquote", "br",    "caption", "center",
    "cite",   "code",  "col",  "colgroup", "dd",  "del",   "dfn",        "div",   "dl",      "dt",
    "em",     "font",  "h1",   "h2",      "h3",   "h4",    "h5",         "h6",    "hr",      "i",
    "img",    "ins",   "kbd",  "li",      "mark", "ol",    "p",          "pre",   "q",       "s",
    "samp",   "small", "span", "strike",  "strong", "sub", "sup",        "table", "tbody",   "td",
    "tfoot",  "th",    "thead", "tr",     "u",    "ul"};

constexpr std::string_view kAttributi[] = {
    "align", "valign",  "width", "height", "color", "bgcolor", "border",  "cellpadding", "cellspacing", "colspan",
    "rowspan", "dir",   "lang",  "title",  "alt",   "face",    "size",    "class",       "start",       "type",
    "nowrap"};

constexpr std::string_view kVuoti[] = {"br", "col", "hr", "img", "wbr"};

template <size_t N>
bool In(const std::string_view (&t)[N], std::string_view s) {
  return std::find(std::begin(t), std::end(t), s) != std::end(t);
}

char Minuscola(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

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
    for (std::string_view s : {"data:image/png;", "data:image/jpeg;", "data:image/gif;", "data:image/webp;"})
      if (IniziaSenzaMaiuscole(v, s)) return true;
  }
  // Relative: no scheme before the first "/", "?" or "#", and no control characters anywhere.
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  const size_t fine = v.find_first_of("/?#");
  return v.substr(0, fine).find(':') == std::string_view::npos;
}

void Scrivi(const WHtmlNodo& n, std::string& out) {
  if (n.EsTesto()) {
    out += WHtmlSerializza::Codifica(*n.Testo);
    return;
  }
  const bool tenuto = In(kElementi, n.Tag) || n.Tag == "wbr";
  if (tenuto) {
    out += '<';
    out += n.Tag;
    for (const auto& [nome, valore] : n.Attributi) {
      bool ok = In(kAttributi, nome);
      if (nome == "href") ok = n.Tag == "a" && IndirizzoAmmesso(valore, false);
      if (nome == "src") ok = n.Tag == "img" && IndirizzoAmmesso(valore, true);
      if (nome == "style") ok = !WHtmlParser::CssPericoloso(valore);
      if (!ok) continue;
      out += ' ';
      out += nome;
      out += "=\"";
      out += WHtmlSerializza::Codifica(valore);
      out += '"';
    }
    out += '>';
    if (In(kVuoti, n.Tag)) return;
  }
  for (const auto& f : n.Figli) Scrivi(*f, out);
  if (tenuto) {
    out += "</";
    out += n.Tag;
    out += '>';
  }
}

}  // namespace whtmlserializza_detail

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

std::string WHtmlSerializza::Sicuro(const WHtmlDocumento& documento) {
  std::string out;
  if (documento.Radice)
    for (const auto& f : documento.Radice->Figli) whtmlserializza_detail::Scrivi(*f, out);
  return out;
}
