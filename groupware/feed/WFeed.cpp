/*
 * Turns the raw bytes of a feed document into a record with its items, and an item into a mail
 * message; it also finds feed addresses in HTML pages and derives them from Mastodon profiles.
 * Analizza settles the charset, blanks the document type, parses the XML and hands the root to
 * DaRss or DaAtom, which fill the items through Testo, Iso and the link and media helpers. The Id
 * set there is what MessageIdDi later hashes, so changing how it is built changes the Message-ID
 * of the same item. Eml joins author, text, media and link into one HTML body and derives the
 * plain text from it.
 */
#include "groupware/feed/WFeed.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "foundation/base/WAscii.h"
#include "foundation/base/WHtmlEntita.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "mail/model/WHtmlText.h"
#include "mail/model/WMailComposer.h"
#include "mail/model/WMailDate.h"
#include "mail/model/WMimeCharset.h"

namespace velfeed {
namespace {

// Being noreturn, it lets callers go on after the call as if the bad case were excluded, without a
// return of their own.
[[noreturn]] void NonXml(const std::string& perche) {
  throw WFeedException("non e' un feed XML valido: " + perche);
}

bool Parola(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The value of encoding="..." in an XML declaration at the start of the text, or "".
std::string CodificaDichiarata(std::string_view t) {
  if (t.substr(0, 5) != "<?xml") return {};
  size_t fine = t.find("?>");
  // Without a closing "?>" the search stays within the first 200 bytes, so a stray "encoding" deep
  // in the document is not taken for a declaration.
  std::string_view d = t.substr(0, fine == std::string_view::npos ? std::min<size_t>(t.size(), 200) : fine);
  size_t e = d.find("encoding");
  if (e == std::string_view::npos) return {};
  size_t q = d.find_first_of("\"'", e);
  if (q == std::string_view::npos) return {};
  // The closing quote must be the same character as the opening one, single or double.
  size_t q2 = d.find(d[q], q + 1);
  if (q2 == std::string_view::npos) return {};
  return std::string(d.substr(q + 1, q2 - q - 1));
}

// Blanks out (spaces, line ends kept) the XML declaration when asked and a document type
// declaration of the prolog, internal subset included.
void PulisciProlog(std::string& t, bool togliDichiarazione) {
  // Overwrites instead of erasing, so the text keeps its length and its line count.
  auto bianco = [&](size_t da, size_t a) {
    for (size_t i = da; i < a && i < t.size(); ++i)
      if (t[i] != '\n') t[i] = ' ';
  };
  size_t i = 0;
  if (t.compare(0, 5, "<?xml") == 0) {
    size_t f = t.find("?>");
    if (f == std::string::npos) return;
    // Text that was decoded from another charset is now UTF-8, so the charset its declaration
    // names no longer applies and must not reach the parser.
    if (togliDichiarazione) bianco(0, f + 2);
    i = f + 2;
  }
  // Comments and processing instructions may stand before the document type, so they are stepped
  // over. An unterminated one leaves the rest untouched for the parser to judge.
  for (;;) {
    while (i < t.size() && WAscii::Spazio(t[i])) ++i;
    if (t.compare(i, 4, "<!--") == 0) {
      size_t f = t.find("-->", i + 4);
      if (f == std::string::npos) return;
      i = f + 3;
    } else if (t.compare(i, 2, "<?") == 0) {
      size_t f = t.find("?>", i + 2);
      if (f == std::string::npos) return;
      i = f + 2;
    } else {
      break;
    }
  }
  if (t.compare(i, 9, "<!DOCTYPE") != 0) return;
  size_t j = i + 9;
  // A '>' ends the declaration only outside quotes and outside the bracketed subset. In [ENTITY a
  // "x>y">]> the first '>' is quoted, the second is still inside the bracket, and the third ends
  // it.
  int parentesi = 0;
  char virgolette = 0;
  for (; j < t.size(); ++j) {
    char c = t[j];
    if (virgolette) {
      if (c == virgolette) virgolette = 0;
    } else if (c == '"' || c == '\'') {
      virgolette = c;
    } else if (c == '[') {
      ++parentesi;
    } else if (c == ']') {
      --parentesi;
    } else if (c == '>' && parentesi <= 0) {
      bianco(i, j + 1);
      return;
    }
  }
}

std::string Minuscolo(std::string_view s) { return WAscii::Minuscolo(s); }

bool ContieneIgnoraCase(std::string_view a, std::string_view b) {
  return Minuscolo(a).find(Minuscolo(b)) != std::string::npos;
}

// Decimal digits only, invariant: 0 when absent or unreadable.
int64_t Lunghezza(const std::optional<std::string>& s) {
  if (!s || s->empty()) return 0;
  // The digits are checked first because from_chars would accept a leading minus. A number too
  // large for int64_t makes from_chars report an error and also yields 0.
  for (char c : *s)
    if (c < '0' || c > '9') return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  return ec == std::errc() && p == s->data() + s->size() ? v : 0;
}

// Pads to at least two digits; a longer number is not cut.
std::string Due(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// URL parts through libcurl's parser.
struct Url {
  // The struct owns this handle and frees it in the destructor, hence the deleted copies: two
  // owners would free it twice. It is null when libcurl could not allocate it.
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
  Url() = default;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  bool Imposta(const std::string& s) {
    // An embedded NUL is refused because c_str() would silently end the address there. Unknown
    // schemes are let through by the flag, so callers that care must test the scheme themselves.
    return h && s.find('\0') == std::string::npos &&
           curl_url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  // Gives nothing when the address lacks the part. The text belongs to libcurl, so it is copied
  // and then released with curl_free.
  std::optional<std::string> Parte(CURLUPart p, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, p, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::optional<std::string> Risolvi(std::string_view base, std::string_view rif) {
  Url u;
  if (!u.h) return std::nullopt;
  std::string r(rif);
  // A reference that parses alone is already absolute. Otherwise the base is set first and the
  // reference is set on the same handle, which makes libcurl resolve it: "feed.xml" against the
  // path /blog/post gives /blog/feed.xml.
  if (!u.Imposta(r)) {
    if (!u.Imposta(std::string(base)) || !u.Imposta(r)) return std::nullopt;
  }
  return u.Parte(CURLUPART_URL);
}

std::string SenzaFrammento(const std::string& u) {
  size_t h = u.find('#');
  return h == std::string::npos ? u : u.substr(0, h);
}

// "^@([A-Za-z0-9_.]+)@([A-Za-z0-9.-]+\.[A-Za-z]{2,})$"
bool Handle(std::string_view t, std::string& utente, std::string& host) {
  if (t.size() < 2 || t[0] != '@') return false;
  size_t at = t.find('@', 1);
  if (at == std::string_view::npos || at == 1) return false;
  std::string_view u = t.substr(1, at - 1), h = t.substr(at + 1);
  for (char c : u)
    if (!(Parola(c) || c == '.')) return false;
  for (char c : h)
    if (!(Parola(c) && c != '_') && c != '.' && c != '-') return false;
  // The host ends with a point followed by at least two letters.
  size_t lettere = 0;
  while (lettere < h.size() && std::isalpha(static_cast<unsigned char>(h[h.size() - 1 - lettere]))) ++lettere;
  // In "a.bc" two trailing letters are counted and the character before them is the point, so it
  // passes; "a.b" has too few letters and "abc" has no point. The next test refuses ".bc", where
  // nothing precedes the point.
  if (lettere < 2 || lettere >= h.size() || h[h.size() - 1 - lettere] != '.') return false;
  if (h.size() - lettere - 1 == 0) return false;
  // The outputs are written only on success; after false they hold whatever the caller had in
  // them.
  utente.assign(u);
  host.assign(h);
  return true;
}

// "^/@[A-Za-z0-9_.]+/?$"
bool PercorsoProfilo(std::string_view p) {
  if (p.size() < 3 || p.substr(0, 2) != "/@") return false;
  std::string_view r = p.substr(2);
  // One trailing slash is tolerated. "/@/" becomes empty here and is refused by the next test.
  if (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.empty()) return false;
  for (char c : r)
    if (!(Parola(c) || c == '.')) return false;
  return true;
}

}  // namespace
}  // namespace velfeed

// Accepts a null parent, so lookups can be chained, as in author and then name, without a test at
// each step.
const WXmlElemento* WFeed::Figlio(const WXmlElemento* e, std::string_view nome) { return e ? e->Figlio(nome) : nullptr; }

std::string WFeed::Testo(const WXmlElemento* e, std::string_view nome) {
  const WXmlElemento* f = Figlio(e, nome);
  if (!f) return {};
  return std::string(WRifila(f->TestoCompleto()));
}

WFeed WFeed::Analizza(std::string_view byte) {
  std::string testo;
  bool transcodificato = false;
  // A byte-order mark is looked at before the XML declaration and wins over it; its bytes are
  // dropped in all three forms.
  if (byte.size() >= 3 && byte.substr(0, 3) == "\xEF\xBB\xBF") {
    testo.assign(byte.substr(3));
  } else if (byte.size() >= 2 && (byte.substr(0, 2) == "\xFF\xFE" || byte.substr(0, 2) == "\xFE\xFF")) {
    testo = WMimeCharset::Decodifica(byte.substr(2), byte[0] == '\xFF' ? "UTF-16LE" : "UTF-16BE");
    transcodificato = true;
  } else {
    std::string dichiarata = velfeed::CodificaDichiarata(byte);
    std::string m = velfeed::Minuscolo(dichiarata);
    // These charsets need no conversion, as ASCII is a subset of UTF-8. The declaration then stays
    // in the text.
    if (dichiarata.empty() || m == "utf-8" || m == "utf8" || m == "us-ascii" || m == "ascii") {
      testo.assign(byte);
    } else {
      auto cs = WMimeCharset::Trova(dichiarata);
      // NonXml does not return, so cs holds a charset when it is used below.
      if (!cs) velfeed::NonXml("codifica sconosciuta " + WUtf16::Ripulisci(dichiarata));
      testo = WMimeCharset::Decodifica(byte, cs);
      transcodificato = true;
    }
  }
  // The byte count is tested first, so the characters are counted only for texts whose bytes
  // already exceed the limit.
  if (testo.size() > kCaratteriMassimi && WUtf16::Lunghezza(testo) > kCaratteriMassimi)
    velfeed::NonXml("documento oltre " + std::to_string(kCaratteriMassimi) + " caratteri");
  if (WRifila(testo).empty()) throw WFeedException("feed vuoto");
  velfeed::PulisciProlog(testo, transcodificato);
  std::string errore;
  auto radice = WXml::Leggi(testo, WXmlLimiti{}, errore);
  if (!radice) {
    // Compares with the parser's exact error text; if that wording changes there, such a document
    // is reported as invalid XML instead of as empty.
    if (errore == "nessun elemento") throw WFeedException("feed vuoto");
    velfeed::NonXml(errore);
  }
  // Root names are compared in lower case, so "RDF" matches "rdf". The element names looked up
  // below the root are compared as written.
  std::string nome = velfeed::Minuscolo(radice->Nome);
  if (nome == "feed") return DaAtom(*radice);
  if (nome == "rss" || nome == "rdf") return DaRss(*radice);
  throw WFeedException("non e' un feed RSS o Atom (radice <" + radice->Nome + ">)");
}

std::string WFeed::IdTitoloData(std::string_view titolo, const std::optional<WDataOraOffset>& data) {
  // The "|" is kept even without a date. The result feeds the Message-ID, so the format must stay
  // fixed.
  std::string id = std::string(titolo) + "|";
  if (data) {
    WDataCivile c = WTempo::Civile(data->Ticks);
    int off = data->OffsetMinuti;
    // The sign is written apart and the parts come from the absolute value: -90 minutes gives "-",
    // 90 / 60 = 1 and 90 % 60 = 30, thus "-01:30". The clock time is the one held in Ticks, with
    // the offset only appended.
    id += velfeed::Due(c.Mese) + "/" + velfeed::Due(c.Giorno) + "/" + std::to_string(c.Anno) + " " +
          velfeed::Due(c.Ora) + ":" + velfeed::Due(c.Minuto) + ":" + velfeed::Due(c.Secondo) + " " +
          (off < 0 ? "-" : "+") + velfeed::Due(std::abs(off) / 60) + ":" + velfeed::Due(std::abs(off) % 60);
  }
  return id;
}

WFeed WFeed::DaRss(const WXmlElemento& radice) {
  WFeed f;
  const WXmlElemento* canale = radice.Figlio("channel");
  // Without a channel the pointer is null and both fields read as empty.
  f.Titolo = Testo(canale, "title");
  f.Link = Testo(canale, "link");
  // Every "item" below the root, in document order (RSS 2.0 inside the channel, RDF beside it).
  std::vector<const WXmlElemento*> pila{&radice};
  std::vector<const WXmlElemento*> voci;
  // Walks the tree with its own stack instead of recursion. Children are pushed last to first, so
  // the first child is popped next and the items come out in document order.
  while (!pila.empty()) {
    const WXmlElemento* e = pila.back();
    pila.pop_back();
    if (e != &radice && e->Nome == "item") voci.push_back(e);
    for (auto it = e->Figli.rbegin(); it != e->Figli.rend(); ++it) pila.push_back(it->get());
  }
  for (const WXmlElemento* e : voci) {
    WFeedVoce v;
    v.Link = Testo(e, "link");
    v.Titolo = Testo(e, "title");
    v.Html = Testo(e, "encoded");
    // The full text in "encoded" is preferred; the description stands in only when that is empty.
    if (v.Html.empty()) v.Html = Testo(e, "description");
    v.Autore = Testo(e, "creator");
    if (v.Autore.empty()) v.Autore = Testo(e, "author");
    v.Data = WMailDate::Analizza(Testo(e, "pubDate"));
    // Tried only when pubDate is missing or unreadable, since "date" is in ISO form and not in
    // mail form.
    if (!v.Data) v.Data = Iso(Testo(e, "date"));
    v.Media = MediaRss(*e);
    v.Id = Testo(e, "guid");
    // The identity falls from guid to link to title and date, so Link, Titolo and Data must be
    // filled before this point.
    if (v.Id.empty()) v.Id = v.Link;
    if (v.Id.empty()) v.Id = IdTitoloData(v.Titolo, v.Data);
    f.Voci.push_back(std::move(v));
  }
  return f;
}

WFeed WFeed::DaAtom(const WXmlElemento& radice) {
  WFeed f;
  f.Titolo = Testo(&radice, "title");
  f.Link = LinkAtom(radice);
  for (const WXmlElemento* e : radice.FigliDi("entry")) {
    WFeedVoce v;
    v.Link = LinkAtom(*e);
    v.Titolo = Testo(e, "title");
    v.Html = Testo(e, "content");
    if (v.Html.empty()) v.Html = Testo(e, "summary");
    // Content of type "text" is plain characters, while Html must hold markup, so it is escaped:
    // "a<b" becomes "a&lt;b". A missing type attribute does not equal "text" and leaves the value
    // alone.
    if (const WXmlElemento* c = e->Figlio("content"); c && c->Attributo("type") == std::optional<std::string>("text"))
      v.Html = CodificaHtml(v.Html);
    // Atom nests the name inside author; without an author the null child reads as empty.
    v.Autore = Testo(Figlio(e, "author"), "name");
    v.Data = Iso(Testo(e, "published"));
    if (!v.Data) v.Data = Iso(Testo(e, "updated"));
    v.Media = MediaAtom(*e);
    v.Id = Testo(e, "id");
    if (v.Id.empty()) v.Id = v.Link;
    f.Voci.push_back(std::move(v));
  }
  return f;
}

std::string WFeed::LinkAtom(const WXmlElemento& e) {
  std::string primo;
  for (const WXmlElemento* l : e.FigliDi("link")) {
    std::string href = l->Attributo("href").value_or("");
    // A link without rel counts as "alternate". The first such link with an address wins; failing
    // that, the first non-empty address of any other relation is returned.
    std::string rel = l->Attributo("rel").value_or("alternate");
    if (rel == "alternate" && !href.empty()) return href;
    if (primo.empty()) primo = href;
  }
  return primo;
}

bool WFeed::TrovaMedia(const std::vector<WFeedMedia>& media, std::string_view url) {
  return std::any_of(media.begin(), media.end(), [&](const WFeedMedia& m) { return m.Url == url; });
}

std::vector<WFeedMedia> WFeed::MediaRss(const WXmlElemento& voce) {
  std::vector<WFeedMedia> r;
  std::vector<const WXmlElemento*> pila;
  // Starts from the children, so the item element itself is never tested as a media.
  for (auto it = voce.Figli.rbegin(); it != voce.Figli.rend(); ++it) pila.push_back(it->get());
  while (!pila.empty()) {
    const WXmlElemento* e = pila.back();
    pila.pop_back();
    // Children are pushed before the name is tested, so media nested inside a grouping element are
    // reached too.
    for (auto it = e->Figli.rbegin(); it != e->Figli.rend(); ++it) pila.push_back(it->get());
    // "content" counts only with a namespace; an unqualified one is not a media element.
    if (!(e->Nome == "enclosure" || (e->Nome == "content" && !e->Namespace.empty()))) continue;
    auto url = e->Attributo("url");
    // The first element with an address is kept and later ones with the same address are dropped,
    // even if they carry more detail.
    if (!url || TrovaMedia(r, *url)) continue;
    WFeedMedia m;
    m.Url = *url;
    m.Tipo = e->Attributo("type").value_or(e->Attributo("medium").value_or(""));
    auto l = e->Attributo("length");
    // fileSize is read only when length is absent; a length that is present but unreadable gives
    // 0.
    m.Lunghezza = velfeed::Lunghezza(l ? l : e->Attributo("fileSize"));
    r.push_back(std::move(m));
  }
  return r;
}

std::vector<WFeedMedia> WFeed::MediaAtom(const WXmlElemento& voce) {
  std::vector<WFeedMedia> r;
  for (const WXmlElemento* l : voce.FigliDi("link")) {
    // An absent rel is an empty optional and so differs from "enclosure", which skips the link.
    if (l->Attributo("rel") != std::optional<std::string>("enclosure")) continue;
    std::string href = l->Attributo("href").value_or("");
    if (href.empty() || TrovaMedia(r, href)) continue;
    r.push_back({href, l->Attributo("type").value_or(""), velfeed::Lunghezza(l->Attributo("length"))});
  }
  return r;
}

std::optional<WDataOraOffset> WFeed::Iso(std::string_view t) {
  t = WAscii::Rifila(t);
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  // Reads exactly this many digits and moves i only on success. On failure v may hold a partial
  // number, but the callers then give up.
  auto numero = [&](size_t cifre, int& v) {
    if (i + cifre > t.size()) return false;
    v = 0;
    for (size_t k = 0; k < cifre; ++k) {
      char c = t[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += cifre;
    return true;
  };
  WDataCivile c;
  // Each length test must stand before its t[i++], or the read would pass the end. The date is
  // mandatory; for a date alone the time fields keep their initial values.
  if (!numero(4, c.Anno) || i >= t.size() || t[i++] != '-' || !numero(2, c.Mese) || i >= t.size() ||
      t[i++] != '-' || !numero(2, c.Giorno))
    return std::nullopt;
  int offset = 0;
  if (i < t.size()) {
    if (t[i] != 'T' && t[i] != 't' && t[i] != ' ') return std::nullopt;
    ++i;
    if (!numero(2, c.Ora) || i >= t.size() || t[i++] != ':' || !numero(2, c.Minuto)) return std::nullopt;
    if (i < t.size() && t[i] == ':') {
      ++i;
      if (!numero(2, c.Secondo)) return std::nullopt;
      if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
        ++i;
        // The fraction is kept in seven digits: ".25" gives 2 * 1,000,000 + 5 * 100,000 =
        // 2,500,000. After the seventh digit scala is 0, so further digits are consumed but add
        // nothing.
        int32_t frazione = 0, scala = 1'000'000;
        size_t cifre = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
          if (scala > 0) frazione += (t[i] - '0') * scala;
          scala /= 10;
          ++i;
          ++cifre;
        }
        if (cifre == 0) return std::nullopt;
        c.Frazione = frazione;
      }
    }
    if (i < t.size()) {
      if (t[i] == 'Z' || t[i] == 'z') {
        ++i;
      } else if (t[i] == '+' || t[i] == '-') {
        int segno = t[i++] == '-' ? -1 : 1, oh = 0, om = 0;
        if (!numero(2, oh)) return std::nullopt;
        // Colon and minutes are both optional, so "+01:30", "+0130" and "+01" are all read.
        if (i < t.size() && t[i] == ':') ++i;
        if (i < t.size() && !numero(2, om)) return std::nullopt;
        if (oh > 14 || om > 59) return std::nullopt;
        // "-01:30" gives -1 * (1 * 60 + 30) = -90 minutes.
        offset = segno * (oh * 60 + om);
      }
      // Anything left after the zone, or in place of one, makes the whole value unreadable.
      if (i != t.size()) return std::nullopt;
    }
  }
  int64_t ticks = 0;
  // Hour 24 is refused here, before the conversion is asked. The offset is not subtracted from the
  // ticks: they stay the clock time as written, with the offset beside them.
  if (c.Ora == 24 || !WTempo::ProvaTicks(c, ticks)) return std::nullopt;
  return WDataOraOffset{ticks, offset};
}

std::string WFeed::CodificaHtml(std::string_view testo) {
  std::string out;
  out.reserve(testo.size());
  for (size_t i = 0; i < testo.size();) {
    char c = testo[i];
    switch (c) {
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '&': out += "&amp;"; ++i; continue;
      default: break;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // Prossimo moves i past the character, so da keeps its start and i - da is its length in
    // bytes. A genuine U+FFFD takes three bytes; with another length it stands for malformed
    // input, and the character is written instead of copying the bad bytes.
    size_t da = i;
    char32_t cp = WUtf16::Prossimo(testo, i);
    // Characters from U+00A0 to U+00FF and those above U+FFFF become decimal references, so "é" is
    // written as &#233;. Other non-ASCII characters are copied unchanged.
    if ((cp >= 0xA0 && cp <= 0xFF) || cp > 0xFFFF)
      out += "&#" + std::to_string(static_cast<uint32_t>(cp)) + ";";
    else if (cp == 0xFFFD && !(i - da == 3))
      WUtf16::Aggiungi(out, cp);
    else
      out.append(testo.substr(da, i - da));
  }
  return out;
}

std::string WFeed::DecodificaHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Decodes in a single pass and does not look again at its own output: "&#38;lt;" becomes "&lt;"
  // and not "<".
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i + 1;
    char32_t cp = 0;
    bool fatto = false;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool esa = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (esa) ++j;
      size_t a = j;
      uint64_t v = 0;
      // At most eight digits are taken, so v cannot overflow. A ninth stands where the ';' is
      // expected and leaves the reference as plain text.
      while (j < s.size() && j - a < 8 && std::isxdigit(static_cast<unsigned char>(s[j])) &&
             (esa || std::isdigit(static_cast<unsigned char>(s[j])))) {
        // Setting bit 0x20 lowers the letter: 'F' becomes 'f', which gives 5 + 10 = 15. "&#x41;"
        // is thus 4 * 16 + 1 = 65, "A".
        v = v * (esa ? 16 : 10) + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(s[j])) ? s[j] - '0' : (s[j] | 0x20) - 'a' + 10);
        ++j;
      }
      // Zero, values beyond Unicode and surrogate halves are not decoded.
      if (j > a && j < s.size() && s[j] == ';' && v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = static_cast<char32_t>(v);
        fatto = true;
      }
    } else {
      size_t a = j;
      while (j < s.size() && j - a < 10 && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
      if (j > a && j < s.size() && s[j] == ';') {
        std::string_view nome = s.substr(a, j - a);
        const auto* fine = std::end(detail::kEntitaHtml);
        // The binary search needs the table sorted by name in byte order; an entry out of place
        // would not be found reliably. Names are case-sensitive.
        const auto* it = std::lower_bound(std::begin(detail::kEntitaHtml), fine, nome,
                                          [](const detail::EntitaHtml& e, std::string_view n) { return e.nome < n; });
        if (it != fine && it->nome == nome) {
          cp = it->codice;
          fatto = true;
        }
      }
    }
    if (fatto) {
      WUtf16::Aggiungi(out, cp);
      i = j + 1;
    } else {
      // Only the '&' is copied and the scan resumes right after it, so a reference that follows is
      // still found: "&&#65;" gives "&A".
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::optional<std::string> WFeed::IndirizzoMastodon(std::string_view testo) {
  std::string_view t = WRifila(testo);
  std::string utente, host;
  // The host is lower-cased, while the user name keeps its case.
  if (velfeed::Handle(t, utente, host)) return "https://" + velfeed::Minuscolo(host) + "/@" + utente + ".rss";
  velfeed::Url u;
  if (t.find("://") == std::string_view::npos || !u.Imposta(std::string(t))) return std::nullopt;
  auto schema = u.Parte(CURLUPART_SCHEME);
  if (!schema || *schema != "https") return std::nullopt;
  if (velfeed::Minuscolo(t.substr(0, 8)) != "https://") return std::nullopt;
  // An address with a query is refused, even if its path looks like a profile.
  if (u.Parte(CURLUPART_QUERY)) return std::nullopt;
  auto percorso = u.Parte(CURLUPART_PATH);
  auto h = u.Parte(CURLUPART_HOST);
  if (!percorso || !h || !velfeed::PercorsoProfilo(*percorso)) return std::nullopt;
  std::string p = *percorso;
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string autorita = *h;
  // Without a flag libcurl reports only a port written in the address, so the default one is not
  // added. As the result is rebuilt from host, port and path, a fragment or user information is
  // dropped.
  if (auto porta = u.Parte(CURLUPART_PORT)) autorita += ":" + *porta;
  return "https://" + autorita + p + ".rss";
}

std::vector<std::string> WFeed::NellaPagina(std::string_view html, std::string_view indirizzoPagina) {
  std::vector<std::string> r;
  std::vector<std::string> senzaFrammento;
  // Tags and attribute names are searched in the lower-cased copy, while values are cut from the
  // original at the same offsets. The two must therefore have equal length.
  std::string basso = velfeed::Minuscolo(html);
  for (size_t p = basso.find("<link"); p != std::string::npos; p = basso.find("<link", p + 1)) {
    size_t dopo = p + 5;
    // Skips longer tag names that merely begin with "link".
    if (dopo < basso.size() && velfeed::Parola(basso[dopo])) continue;
    size_t fine = basso.find('>', dopo);
    // No '>' after this tag means none after later ones either, so the scan can stop.
    if (fine == std::string::npos) break;
    std::string_view tag = html.substr(p, fine + 1 - p);
    std::string_view tagBasso = std::string_view(basso).substr(p, fine + 1 - p);
    std::string rel, tipo, href;
    for (size_t i = 0; i < tag.size();) {
      // An attribute name counts only after a non-word character, so "href" inside "xhref" is
      // passed over.
      bool confine = i == 0 || !velfeed::Parola(tag[i - 1]);
      std::string* slot = nullptr;
      size_t n = 0;
      if (confine) {
        for (auto [nome, s] : {std::pair<std::string_view, std::string*>{"rel", &rel}, {"type", &tipo}, {"href", &href}})
          if (tagBasso.substr(i, nome.size()) == nome) {
            slot = s;
            n = nome.size();
            break;
          }
      }
      if (!slot) {
        ++i;
        continue;
      }
      size_t j = i + n;
      while (j < tag.size() && WAscii::Spazio(tag[j])) ++j;
      if (j >= tag.size() || tag[j] != '=') {
        ++i;
        continue;
      }
      ++j;
      while (j < tag.size() && WAscii::Spazio(tag[j])) ++j;
      std::string valore;
      size_t k = j;
      // A quote counts only if its partner is inside the tag. Otherwise the value is read as
      // unquoted, up to white space or '>', with the quote as part of it.
      if (j < tag.size() && (tag[j] == '"' || tag[j] == '\'') && tag.find(tag[j], j + 1) != std::string_view::npos) {
        size_t q = tag.find(tag[j], j + 1);
        valore.assign(tag.substr(j + 1, q - j - 1));
        k = q + 1;
      } else {
        while (k < tag.size() && !WAscii::Spazio(tag[k]) && tag[k] != '>') ++k;
        if (k == j) {
          ++i;
          continue;
        }
        valore.assign(tag.substr(j, k - j));
      }
      *slot = DecodificaHtml(valore);
      // Jumps behind the value, so that words inside it, such as "type=" in a query, are not taken
      // for attributes. When an attribute is repeated, the last value stays.
      i = k;
    }
    // rel may list several words, so containing "alternate" is enough.
    if (!velfeed::ContieneIgnoraCase(rel, "alternate") || href.empty()) continue;
    if (!velfeed::ContieneIgnoraCase(tipo, "rss") && !velfeed::ContieneIgnoraCase(tipo, "atom")) continue;
    auto assoluto = velfeed::Risolvi(indirizzoPagina, href);
    if (!assoluto) continue;
    // The scheme must be tested here because Url accepts any scheme.
    std::string schema = velfeed::Minuscolo(assoluto->substr(0, assoluto->find(':')));
    if (schema != "http" && schema != "https") continue;
    // Duplicates are judged without the fragment, but the first address found is returned with its
    // own.
    std::string chiave = velfeed::SenzaFrammento(*assoluto);
    if (std::find(senzaFrammento.begin(), senzaFrammento.end(), chiave) != senzaFrammento.end()) continue;
    senzaFrammento.push_back(chiave);
    r.push_back(*assoluto);
  }
  return r;
}

std::optional<std::string> WFeed::Inizio(std::string_view html) {
  std::string t = WHtmlText::ToPlain(html);
  for (char& c : t)
    if (c == '\n' || c == '\r') c = ' ';
  t = std::string(WRifila(t));
  // Removes one space of a pair until no pair is left, so a run of any length shrinks to a single
  // space.
  for (size_t p; (p = t.find("  ")) != std::string::npos;) t.erase(p, 1);
  if (t.empty()) return std::nullopt;
  if (WUtf16::Lunghezza(t) <= 80) return t;
  std::u16string u = WUtf16::DaUtf8(t);
  // Looks for the last space at index 79 or lower. One at 72 cuts there; one at 30 would lose too
  // much, so 79 units are kept. With the ellipsis the result is at most 80.
  size_t spazio = u.rfind(u' ', 79);
  std::u16string taglio = (spazio != std::u16string::npos && spazio > 40) ? u.substr(0, spazio) : u.substr(0, 79);
  // Never end on half of a surrogate pair.
  if (!taglio.empty() && taglio.back() >= 0xD800 && taglio.back() <= 0xDBFF) taglio.pop_back();
  return WUtf16::AUtf8(taglio) + "\xE2\x80\xA6";
}

std::string WFeed::Media(const WFeedMedia& m) {
  // Five characters are enough to match both a MIME type such as "audio/mpeg" and the bare word
  // "audio".
  std::string cinque = velfeed::Minuscolo(m.Tipo.substr(0, std::min<size_t>(m.Tipo.size(), 5)));
  const char* simbolo = cinque == "audio"   ? "\xF0\x9F\x8E\xA7"
                        : cinque == "video" ? "\xF0\x9F\x8E\xAC"
                        : cinque == "image" ? "\xF0\x9F\x96\xBC"
                                            : "\xF0\x9F\x93\x8E";
  std::string nome = m.Url;
  velfeed::Url u;
  if (m.Url.find("://") != std::string::npos && u.Imposta(m.Url)) {
    if (auto p = u.Parte(CURLUPART_PATH)) {
      // The last segment is split off while still percent-encoded, so an encoded slash stays part
      // of the name: "a%2Fb" is shown as "a/b". When no name can be found, the label stays the
      // whole address.
      size_t barra = p->rfind('/');
      std::string ultimo = barra == std::string::npos ? *p : p->substr(barra + 1);
      if (!ultimo.empty()) {
        char* dec = curl_easy_unescape(nullptr, ultimo.c_str(), static_cast<int>(ultimo.size()), nullptr);
        if (dec) {
          nome = WUtf16::Ripulisci(dec);
          curl_free(dec);
        }
      }
    }
  }
  std::string dimensione;
  if (m.Lunghezza > 0 && m.Lunghezza < 1048576) {
    // Whole kilobytes, rounded down: 1536 bytes show as 1 KB. From 1,048,576 bytes on, megabytes
    // with one decimal are used, so 1,572,864 shows as 1.5 MB. An unknown size of 0 shows nothing.
    dimensione = " (" + std::to_string(m.Lunghezza / 1024) + " KB)";
  } else if (m.Lunghezza >= 1048576) {
    char b[64];
    std::snprintf(b, sizeof b, "%.1f", static_cast<double>(m.Lunghezza) / 1048576.0);
    dimensione = std::string(" (") + b + " MB)";
  }
  return std::string("<p>") + simbolo + " <a href=\"" + CodificaHtml(m.Url) + "\">" + CodificaHtml(nome) + "</a>" +
         dimensione + "</p>";
}

std::string WFeed::Eml(const WFeed& feed, const WFeedVoce& voce, std::string_view nomeIscrizione) {
  // The name given to the subscription takes precedence over the feed's own title.
  std::string nome = nomeIscrizione.empty() ? feed.Titolo : std::string(nomeIscrizione);
  WMailComposer c;
  c.Da = WMailAddress{nome, kMittente};
  c.A = {WMailAddress{"", kMittente}};
  if (!voce.Titolo.empty()) {
    // Decoding can itself produce a line break, for instance from "&#10;", so the replacement
    // below must come after it.
    c.Oggetto = DecodificaHtml(voce.Titolo);
  } else if (auto inizio = Inizio(voce.Html)) {
    c.Oggetto = *inizio;
  } else {
    c.Oggetto = nome;
  }
  // Line breaks in a title would end the header.
  for (char& ch : c.Oggetto)
    if (ch == '\r' || ch == '\n') ch = ' ';
  // An undated item gets the current time, so composing it twice can give different dates under
  // the same Message-ID.
  c.Data = voce.Data ? *voce.Data : WDataOraOffset::Adesso();
  c.MessageId = "<" + MessageIdDi(voce.Id) + ">";
  std::string corpo;
  if (!voce.Autore.empty()) corpo += "<p style=\"color:#666\">" + CodificaHtml(voce.Autore) + "</p>";
  // Html is already markup and goes in unchanged, whereas author and link are plain text and are
  // escaped.
  corpo += voce.Html;
  for (const auto& m : voce.Media) corpo += Media(m);
  if (!voce.Link.empty()) corpo += "<p><a href=\"" + CodificaHtml(voce.Link) + "\">" + CodificaHtml(voce.Link) + "</a></p>";
  c.Html = corpo;
  // Made from the finished body, so the plain text also carries author, media and link.
  c.Testo = WHtmlText::ToPlain(corpo);
  return c.Componi();
}

std::string WFeed::MessageIdDi(std::string_view id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  std::string esa;
  static const char* kCifre = "0123456789abcdef";
  // Sixteen of the 32 digest bytes give 32 digits, high half first: 0xA7 becomes "a7". Equal
  // identities, empty ones included, give equal results.
  for (int i = 0; i < 16; ++i) {
    esa.push_back(kCifre[digest[i] >> 4]);
    esa.push_back(kCifre[digest[i] & 15]);
  }
  return esa + "@" + kDominioId;
}
