/*
 * Turns HTML into text in three passes, each working on the output of the one before. Etichette
 * removes the markup and writes line breaks, spaces and list marks in its place, Riferimenti
 * decodes the character references, and ToPlain then collapses spaces and empty lines. Decoding
 * must follow the removal of tags: "&lt;b&gt;" has to end as the visible text "<b>", not be taken
 * for a tag.
 */
#include "mail/model/WHtmlText.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/WUtf16.h"
#include "foundation/base/WHtmlEntita.h"
#include "mail/model/WMimeTesto.h"

namespace {

bool LetteraAscii(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool CarattereNome(char c) noexcept { return LetteraAscii(c) || (c >= '0' && c <= '9') || c == ':' || c == '-'; }

bool NomeIn(std::string_view nome, std::initializer_list<std::string_view> insieme) noexcept {
  for (auto x : insieme)
    if (WAscii::Uguali(nome, x)) return true;
  return false;
}

bool Scartato(std::string_view nome) noexcept {
  return NomeIn(nome, {"script", "style", "head", "template", "xml", "noscript", "svg"});
}

bool Blocco(std::string_view nome) noexcept {
  return NomeIn(nome, {"p", "div", "tr", "li", "ul", "ol", "table", "h1", "h2", "h3", "h4", "h5", "h6",
                       "blockquote", "pre", "hr", "section", "article", "header", "footer", "dl", "dt", "dd",
                       "center", "form"});
}

// Position just after the ">" ending a tag whose name ends at `da`, skipping quoted attribute
// values; npos when the tag never ends.
size_t FineTag(std::string_view s, size_t da) noexcept {
  // Holds the quote character that opened the value, so the other kind inside it closes nothing:
  // in title="it's > 1" neither the apostrophe nor the ">" ends the tag.
  char virgolette = 0;
  for (size_t i = da; i < s.size(); ++i) {
    const char c = s[i];
    if (virgolette) {
      if (c == virgolette) virgolette = 0;
    } else if (c == '"' || c == '\'') {
      virgolette = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Position just after the first closing tag "</nome" (any case) and its ">"; npos when none.
size_t DopoChiusura(std::string_view s, size_t da, std::string_view nome) noexcept {
  size_t i = da;
  while (true) {
    const size_t lt = s.find("</", i);
    if (lt == std::string_view::npos) return lt;
    const size_t a = lt + 2;
    // The name must end here as well: a search for "head" must not stop at "</header>", where the
    // next character still belongs to a name.
    if (a + nome.size() <= s.size() && WAscii::Uguali(s.substr(a, nome.size()), nome) &&
        (a + nome.size() == s.size() || !CarattereNome(s[a + nome.size()]))) {
      const size_t gt = s.find('>', a + nome.size());
      return gt == std::string_view::npos ? gt : gt + 1;
    }
    i = lt + 2;
  }
}

void Etichette(std::string_view html, std::string& t) {
  const size_t n = html.size();
  size_t i = 0;
  while (i < n) {
    if (html[i] != '<') {
      const void* lt = std::memchr(html.data() + i, '<', n - i);
      const size_t fine = lt ? static_cast<size_t>(static_cast<const char*>(lt) - html.data()) : n;
      const size_t da = t.size();
      t.append(html, i, fine - i);
      // Line breaks in the source count as spaces; breaks in the output come from tags. The loop
      // starts at da so that the breaks already written for earlier tags survive.
      for (size_t k = da; k < t.size(); ++k)
        if (t[k] == '\r' || t[k] == '\n' || t[k] == '\t') t[k] = ' ';
      i = fine;
      continue;
    }
    if (html.compare(i, 4, "<!--") == 0) {
      const size_t f = html.find("-->", i + 4);
      // A comment that never ends swallows the rest of the input.
      i = f == std::string_view::npos ? n : f + 3;
      continue;
    }
    if (i + 1 < n && (html[i + 1] == '!' || html[i + 1] == '?')) {
      const size_t f = html.find('>', i + 2);
      i = f == std::string_view::npos ? n : f + 1;
      continue;
    }
    size_t j = i + 1;
    const bool chiusura = j < n && html[j] == '/';
    if (chiusura) ++j;
    // A "<" with no letter after it is text, as in "3 < 5". Just this one character is consumed,
    // and the scan goes on from the next.
    if (j >= n || !LetteraAscii(html[j])) {
      t.push_back('<');
      ++i;
      continue;
    }
    size_t k = j;
    while (k < n && CarattereNome(html[k])) ++k;
    const std::string_view nome = html.substr(j, k - j);
    const size_t fine = FineTag(html, k);
    // A tag cut off by the end of the input ends the scan, and its fragment is not shown.
    if (fine == std::string_view::npos) break;
    // The content is skipped without being parsed, up to the first closing tag of the same name,
    // or to the end when there is none. A stray closing tag goes on below, where no branch matches
    // it, and leaves no trace.
    if (!chiusura && Scartato(nome)) {
      const size_t dopo = DopoChiusura(html, fine, nome);
      i = dopo == std::string_view::npos ? n : dopo;
      continue;
    }
    // Opening and closing tags both break the line, so two paragraphs "a" and "b" give
    // "\na\n\nb\n", which ToPlain reduces to "a", one empty line and "b".
    if (Blocco(nome)) {
      t.push_back('\n');
      if (!chiusura && WAscii::Uguali(nome, "li")) t += "- ";
    } else if (WAscii::Uguali(nome, "br")) {
      t.push_back('\n');
    } else if (WAscii::Uguali(nome, "td") || WAscii::Uguali(nome, "th")) {
      t.push_back(' ');
    }
    i = fine;
  }
}

// Decodes one reference starting at s[i] == '&'; returns its length, 0 when it is not one.
size_t Riferimento(std::string_view s, size_t i, char32_t& cp) noexcept {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool esa = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (esa) ++j;
    const size_t a = j;
    uint32_t v = 0;
    // Eight digits at most keep v within 32 bits, even in hexadecimal. A ninth digit stands where
    // the ";" must be, so the reference is refused.
    while (j < s.size() && j - a < 8) {
      const char c = s[j];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (esa && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (esa && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) break;
      v = v * (esa ? 16 : 10) + static_cast<uint32_t>(d);
      ++j;
    }
    if (j == a || j >= s.size() || s[j] != ';') return 0;
    // Zero, surrogates and values past 0x10FFFF are not characters that can be written; the
    // reference then stays in the text as it is.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    cp = v;
    return j + 1 - i;
  }
  const size_t a = j;
  while (j < s.size() && j - a <= 8 && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z') ||
                                         (s[j] >= '0' && s[j] <= '9')))
    ++j;
  // The ";" is required, so "AT&T" and a bare "&amp" remain as written.
  if (j == a || j >= s.size() || s[j] != ';') return 0;
  const std::string_view nome = s.substr(a, j - a);
  const auto* inizio = std::begin(detail::kEntitaHtml);
  const auto* fine = std::end(detail::kEntitaHtml);
  // The binary search needs kEntitaHtml sorted by the bytes of nome; an entry out of place may not
  // be found. Case counts in names.
  const auto* it = std::lower_bound(inizio, fine, nome,
                                    [](const detail::EntitaHtml& e, std::string_view n) { return e.nome < n; });
  if (it == fine || it->nome != nome) return 0;
  cp = it->codice;
  return j + 1 - i;
}

void Riferimenti(std::string_view t, std::string& out) {
  for (size_t i = 0; i < t.size();) {
    // Up to the next byte that may start a reference or a no-break space, in one piece.
    size_t j = i;
    while (j < t.size() && t[j] != '&' && t[j] != '\xC2') ++j;
    out.append(t, i, j - i);
    i = j;
    if (i == t.size()) break;
    const char c = t[i];
    if (c == '&') {
      char32_t cp = 0;
      if (const size_t l = Riferimento(t, i, cp)) {
        // A no-break space becomes a plain one, so that ToPlain can collapse it with its
        // neighbours. The branch for its two UTF-8 bytes below does the same.
        if (cp == 0xA0) out.push_back(' ');
        else WUtf16::Aggiungi(out, cp);
        i += l;
        continue;
      }
    } else if (c == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0') {
      out.push_back(' ');
      i += 2;
      continue;
    }
    // Reached by an "&" that starts no reference and by a 0xC2 that starts some other character,
    // whose second byte follows with the next piece.
    out.push_back(c);
    ++i;
  }
}

}  // namespace

std::string WHtmlText::ToPlain(std::string_view html) {
  if (html.empty()) return {};
  std::string t;
  t.reserve(html.size());
  Etichette(html, t);
  std::string d;
  d.reserve(t.size());
  Riferimenti(t, d);

  std::string out;
  out.reserve(d.size());
  // An empty line is not written at once but remembered until a line with text follows. Empty
  // lines at the start and at the end therefore disappear, and several in a row become one.
  bool vuotaInSospeso = false;
  size_t pos = 0;
  while (pos <= d.size()) {
    const size_t lf = d.find('\n', pos);
    const size_t fine = lf == std::string::npos ? d.size() : lf;
    const size_t prima = out.size();
    // The separators are written before it is known whether the line has text; if it has none, the
    // resize to prima takes them back.
    if (!out.empty()) out.push_back('\n');
    if (vuotaInSospeso && !out.empty()) out.push_back('\n');
    const size_t inizioRiga = out.size();
    bool spazio = false;
    for (size_t i = pos; i < fine;) {
      if (d[i] == ' ') {
        spazio = true;
        ++i;
        continue;
      }
      // A word whole, then what follows it.
      size_t j = i;
      while (j < fine && d[j] != ' ') ++j;
      // The space is written only between two words, so no line begins or ends with one.
      if (spazio && out.size() > inizioRiga) out.push_back(' ');
      spazio = false;
      out.append(d, i, j - i);
      i = j;
    }
    if (out.size() == inizioRiga) {
      out.resize(prima);  // an empty line: kept only as one separator before the next text
      vuotaInSospeso = prima > 0;
    } else {
      vuotaInSospeso = false;
    }
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return out;
}
