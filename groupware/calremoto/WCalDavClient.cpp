/*
 * Talks to a CalDAV server: finds calendars, lists and fetches their resources, and writes or
 * deletes them under ETag conditions. Requests go through InviaAsync, which follows redirects
 * itself and decides at each hop whether credentials go along. The XML answers pass to
 * WCalDavMultistatus, which turns them into calendars, tags and texts. Addresses named by the
 * server are first resolved by Assoluto, whose single spelling lets them be compared and used as
 * map keys. Tags obtained from a listing or download come back to ScriviAsync and EliminaAsync as
 * the condition for a change.
 */
#include "groupware/calremoto/WCalDavClient.h"

#include <algorithm>
#include <set>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WXml.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace wcaldav_client {

constexpr std::string_view Esadecimali = "0123456789ABCDEF";

// Gives -1 for anything but a hex digit, so Normalizza can test both characters before combining
// them.
int ValoreHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for characters that never need an escape in an address. Normalizza decodes their escapes,
// so "%7E" and "~" end as the same text.
bool Riservato(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Characters a path or query may hold as they are (unreserved, sub-delims, ":", "@", "/", and "?"
// for queries).
bool ConsentitoInPercorso(unsigned char c, bool query) {
  if (Riservato(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@': case '/':
      return true;
    case '?':
      // A bare "?" in a path would start the query, so there it has to be escaped.
      return query;
    default:
      return false;
  }
}

// Percent escapes in one form: unreserved characters decoded, every other escape in upper case,
// characters that may not appear bare escaped.
std::string Normalizza(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A "%" without two hex digits after it is no escape and reaches the last branch: "100%"
    // becomes "100%25".
    if (c == '%' && i + 2 < s.size() && ValoreHex(s[i + 1]) >= 0 &&
        ValoreHex(s[i + 2]) >= 0) {
      unsigned char v = static_cast<unsigned char>(ValoreHex(s[i + 1]) * 16 + ValoreHex(s[i + 2]));
      if (Riservato(v)) {
        out.push_back(static_cast<char>(v));
      } else {
        // The escape stays an escape: "%2f" becomes "%2F", not a slash, which would split one path
        // segment in two.
        out.push_back('%');
        out.push_back(Esadecimali[v >> 4]);
        out.push_back(Esadecimali[v & 15]);
      }
      i += 2;
    } else if (ConsentitoInPercorso(c, query)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(Esadecimali[c >> 4]);
      out.push_back(Esadecimali[c & 15]);
    }
  }
  return out;
}

// RFC 3986, 5.2.4.
std::string TogliPunti(std::string_view in) {
  // Reads s from i and adds one segment at a time to out, each with its leading slash. For
  // "/a/b/../c", out grows to "/a/b", the ".." cuts it back to "/a", and "/c" completes "/a/c".
  std::string out;
  std::string s(in);
  size_t i = 0;
  while (i < s.size()) {
    std::string_view r(s.data() + i, s.size() - i);
    if (r.rfind("../", 0) == 0) {
      i += 3;
    } else if (r.rfind("./", 0) == 0) {
      i += 2;
    } else if (r.rfind("/./", 0) == 0) {
      i += 2;
    } else if (r == "/.") {
      // A final dot segment leaves its slash behind, so "/a/." ends as "/a/". The slash is written
      // into s for the next round to copy.
      s.replace(i, 2, "/");
    } else if (r.rfind("/../", 0) == 0 || r == "/..") {
      if (r == "/..") {
        s.replace(i, 3, "/");
      } else {
        // Steps over three characters, not four, because the second slash begins the next segment.
        i += 3;
      }
      // Drops the last segment of out. At the root there is none to drop, so "/../x" gives "/x".
      auto taglio = out.rfind('/');
      out.erase(taglio == std::string::npos ? 0 : taglio);
    } else if (r == "." || r == "..") {
      i = s.size();
    } else {
      // The search starts after a leading slash; otherwise it would find that same slash, copy
      // nothing and never advance i.
      size_t inizio = (r[0] == '/') ? 1 : 0;
      size_t fine = r.find('/', inizio);
      if (fine == std::string_view::npos) fine = r.size();
      out.append(r.substr(0, fine));
      i += fine;
    }
  }
  return out;
}

// An absent part differs from an empty one: "x?" has an empty Query, "x" has none. Assoluto relies
// on this when it chooses between the query of href and that of base.
struct Parti {
  std::optional<std::string> Schema;
  std::optional<std::string> Autorita;
  std::string Percorso;
  std::optional<std::string> Query;
};

Parti Scomponi(std::string_view u) {
  Parti p;
  if (auto f = u.find('#'); f != std::string_view::npos) u = u.substr(0, f);
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  size_t dp = u.find(':');
  // A colon may also belong to a path, so it marks a scheme only when the text before it has the
  // form of one: "/a:b" stays a path.
  if (dp != std::string_view::npos && dp > 0) {
    bool valido = std::isalpha(static_cast<unsigned char>(u[0])) != 0;
    for (size_t i = 1; i < dp && valido; ++i) {
      char c = u[i];
      valido = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (valido) {
      p.Schema = WAscii::Minuscolo(u.substr(0, dp));
      u = u.substr(dp + 1);
    }
  }
  if (u.rfind("//", 0) == 0) {
    u = u.substr(2);
    // With neither a slash nor a question mark left, the whole rest is authority and the path
    // stays empty.
    size_t fine = u.find_first_of("/?");
    p.Autorita = std::string(u.substr(0, fine));
    u = fine == std::string_view::npos ? std::string_view() : u.substr(fine);
  }
  size_t q = u.find('?');
  p.Percorso = std::string(u.substr(0, q));
  if (q != std::string_view::npos) p.Query = std::string(u.substr(q + 1));
  return p;
}

std::optional<std::string> Autorita(const std::string& schema, const std::string& autorita) {
  // User information before an "@" makes the whole address unusable; it is not silently removed.
  if (autorita.find('@') != std::string::npos || autorita.empty()) return std::nullopt;
  std::string a = WAscii::Minuscolo(autorita);
  // The host ends at the last ":" outside an IPv6 literal.
  size_t chiusa = a.rfind(']');
  size_t dp = a.rfind(':');
  if (dp != std::string::npos && (chiusa == std::string::npos || dp > chiusa)) {
    std::string porta = a.substr(dp + 1);
    if (porta.empty()) {
      a.erase(dp);
    } else {
      // The limit of five digits keeps stoi from overflowing, and the range test then rejects 0
      // and numbers above 65535.
      if (!std::all_of(porta.begin(), porta.end(), [](char c) { return c >= '0' && c <= '9'; }) || porta.size() > 5)
        return std::nullopt;
      int n = std::stoi(porta);
      if (n < 1 || n > 65535) return std::nullopt;
      // Under https, "h:443" and "h" must come out equal, so the default port is dropped. Other
      // ports lose leading zeros: "h:08443" becomes "h:8443".
      if ((schema == "https" && n == 443) || (schema == "http" && n == 80)) {
        a.erase(dp);
      } else {
        a = a.substr(0, dp) + ":" + std::to_string(n);
      }
    }
  }
  if (a.empty() || a[0] == ':') return std::nullopt;
  return a;
}

// Puts a relative path in place of the base's last segment: "/a/b.ics" with "c.ics" gives
// "/a/c.ics", while "/a/b/" with "c.ics" gives "/a/b/c.ics". Dot segments remain for TogliPunti to
// remove.
std::string Unisci(const Parti& base, const std::string& percorso) {
  if (base.Autorita && base.Percorso.empty()) return "/" + percorso;
  auto taglio = base.Percorso.rfind('/');
  if (taglio == std::string::npos) return percorso;
  return base.Percorso.substr(0, taglio + 1) + percorso;
}

// Needed for paths placed in the multiget body: a bare "&" from a query would make the XML
// invalid.
std::string Xml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// "d:getetag" → the element written with its prefix, self-closed.
std::string ElementoVuoto(std::string_view nome) { return "<" + std::string(nome) + "/>"; }

// Statuses such as 300 and 304 are not followed and go back to the caller.
bool Redirect(int stato) { return stato == 301 || stato == 302 || stato == 303 || stato == 307 || stato == 308; }

// The path (and query) of an absolute address, as sent in a multiget.
std::string PercorsoDi(const std::string& assoluto) {
  Parti p = Scomponi(assoluto);
  std::string s = p.Percorso.empty() ? "/" : p.Percorso;
  if (p.Query) s += "?" + *p.Query;
  return s;
}

// Lets a collection compare equal with and without its final slash.
std::string SenzaBarre(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace wcaldav_client

// ---------------------------------------------------------------------------------------------
// Addresses

std::optional<std::string> WCalDavClient::Assoluto(std::string_view base, std::string_view href) {
  using namespace wcaldav_client;
  // Resolves href against base as RFC 3986 describes. Whatever href gives first, in the order
  // scheme, authority, path, query, is taken from it together with all that follows, and the parts
  // before it come from base. An address that is not http or https, or has no usable host, gives
  // nothing.
  Parti b = Scomponi(base);
  Parti r = Scomponi(href);
  Parti t;
  if (r.Schema) {
    t = r;
    t.Percorso = TogliPunti(r.Percorso);
  } else {
    t.Schema = b.Schema;
    if (r.Autorita) {
      t.Autorita = r.Autorita;
      t.Percorso = TogliPunti(r.Percorso);
      t.Query = r.Query;
    } else {
      t.Autorita = b.Autorita;
      // An empty href stands for base itself, including its query unless href brings one. Etag
      // uses this to normalise the address of the collection.
      if (r.Percorso.empty()) {
        t.Percorso = b.Percorso;
        t.Query = r.Query ? r.Query : b.Query;
      } else {
        // The paths are joined before the dots are removed, since ".." has to act on the base's
        // segments: "/a/b/" with "../c.ics" becomes "/a/b/../c.ics" and then "/a/c.ics".
        t.Percorso = TogliPunti(r.Percorso[0] == '/' ? r.Percorso : Unisci(b, r.Percorso));
        t.Query = r.Query;
      }
    }
  }
  if (!t.Schema || (*t.Schema != "http" && *t.Schema != "https") || !t.Autorita) return std::nullopt;
  auto aut = Autorita(*t.Schema, *t.Autorita);
  if (!aut) return std::nullopt;
  std::string out = *t.Schema + "://" + *aut + (t.Percorso.empty() ? std::string("/") : Normalizza(t.Percorso, false));
  if (t.Query) out += "?" + Normalizza(*t.Query, true);
  return out;
}

// An address whose origin cannot be read matches nothing, not even itself, so in doubt credentials
// are held back and hrefs are dropped.
bool WCalDavClient::StessaOrigine(std::string_view a, std::string_view b) {
  auto oa = WUrl::OrigineDi(a);
  auto ob = WUrl::OrigineDi(b);
  return oa && ob && *oa == *ob;
}

bool WCalDavClient::IndirizzoSicuro(std::string_view url) { return WUrl::CredenzialiAmmesse(url); }

std::string WCalDavClient::Basic(std::string_view utente, std::string_view password) {
  std::string coppia(utente);
  coppia.push_back(':');
  coppia.append(password);
  return "Basic " + CodificaBase64(coppia);
}

// ---------------------------------------------------------------------------------------------
// Preconditions

std::optional<std::string> WCalDavClient::Condizione::Quotato(std::string_view etag) {
  // entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE ; etagc = %x21 / %x23-7E / obs-text
  auto buoni = [](std::string_view s) {
    // Refuses spaces, inner quotes, control characters and 0x7F; bytes from 0x80 up pass. A line
    // end inside the tag would otherwise break the request header.
    return std::all_of(s.begin(), s.end(), [](char c) {
      unsigned char u = static_cast<unsigned char>(c);
      return u == 0x21 || (u >= 0x23 && u != 0x7F);
    });
  };
  std::string_view corpo = etag;
  std::string_view debole;
  if (corpo.rfind("W/", 0) == 0) {
    debole = "W/";
    corpo.remove_prefix(2);
  }
  // A quoted tag is checked between its quotes and returned unchanged with its weak mark, so W/"5"
  // stays W/"5". A bare abc becomes "abc" further down, and a tag holding a space gives nothing.
  if (corpo.size() >= 2 && corpo.front() == '"' && corpo.back() == '"') {
    std::string_view dentro = corpo.substr(1, corpo.size() - 2);
    if (buoni(dentro)) return std::string(etag);
    return std::nullopt;
  }
  // Written bare by the server: the same tag in quotes.
  if (!etag.empty() && buoni(etag)) return "\"" + std::string(etag) + "\"";
  return std::nullopt;
}

void WCalDavClient::Condizione::PerScrivere(WHttpRichiesta& r) const {
  // Three cases: without a tag the resource must not exist yet, and "*" makes the server refuse to
  // overwrite one; an empty tag writes without a condition; another tag must still be the server's
  // current one.
  if (!Etag) {
    r.Intestazioni.emplace_back("If-None-Match", "*");
    return;
  }
  if (Etag->empty()) return;
  auto q = Quotato(*Etag);
  // Ends with the same 412 as a condition refused by the server. Sending the PUT without If-Match
  // could overwrite a newer version.
  if (!q) throw WCalDavException("PUT: ETag non utilizzabile come condizione, vince la versione del server", 412);
  r.Intestazioni.emplace_back("If-Match", *q);
}

void WCalDavClient::Condizione::PerEliminare(WHttpRichiesta& r) const {
  // Unlike in PerScrivere, an absent tag and an empty one mean the same here: delete without a
  // condition.
  if (!Etag || Etag->empty()) return;
  auto q = Quotato(*Etag);
  if (!q) throw WCalDavException("DELETE: ETag non utilizzabile come condizione, vince la versione del server", 412);
  r.Intestazioni.emplace_back("If-Match", *q);
}

// ---------------------------------------------------------------------------------------------
// Requests

WHttpRisposta WCalDavClient::InviaAsync(std::string_view metodo, const std::string& url,
                                        const std::optional<std::string>& corpo, std::optional<std::string_view> tipo,
                                        std::optional<int32_t> profondita,
                                        const std::function<void(WHttpRichiesta&)>& gancio, std::stop_token st,
                                        size_t maxCorpo) {
  using namespace wcaldav_client;
  // One complete attempt, which WCalConCredenziali may run a second time with a fresh credential.
  // Address, verb and body are copied inside the lambda because redirects change them, and the
  // second run must start again from url.
  auto manda = [&](const std::optional<std::string>& credenziali) {
    std::string attuale = url;
    std::string verbo(metodo);
    std::optional<std::string> testo = corpo;
    for (int salti = 0;; ++salti) {
      // Tested at each hop before the request is built, so a redirect has to meet the same rule as
      // the first address.
      if (!IndirizzoSicuro(attuale))
        throw WCalDavException(
            WTranslate::Formatta(
                WTranslate::T("CalDavNonSicuro", "indirizzo del calendario non sicuro (serve https): {0}"), attuale),
            std::nullopt);
      WHttpRichiesta r;
      r.Metodo = verbo;
      r.Url = attuale;
      // The HTTP client must not follow redirects by itself: each hop needs its own address test
      // and its own decision about credentials.
      r.MaxRedirect = 0;
      r.MaxCorpo = maxCorpo;
      r.Protocolli = "http,https";
      if (testo) {
        r.Corpo = *testo;
        r.Intestazioni.emplace_back("Content-Type", std::string(tipo.value_or("application/xml")) + "; charset=utf-8");
      }
      if (profondita) r.Intestazioni.emplace_back("Depth", std::to_string(*profondita));
      // Credentials stay with the origin the caller asked for.
      if (credenziali && StessaOrigine(attuale, url)) r.Intestazioni.emplace_back("Authorization", *credenziali);
      // Runs for each hop, because r is built anew; otherwise the If-Match or If-None-Match
      // condition would be lost after a redirect.
      if (gancio) gancio(r);
      WHttpRisposta risposta = Http.Esegui(r, st);
      auto dove = risposta.Intestazione("Location");
      // When the hops are used up, or Location is absent or cannot be resolved, the redirect
      // answer itself is returned, and the status checks of the calling methods turn it into an
      // error.
      if (!Redirect(risposta.Stato) || !dove || salti >= MaxRedirect) return risposta;
      auto prossimo = Assoluto(attuale, *dove);
      if (!prossimo) return risposta;
      if (WAscii::IniziaCon(attuale, "https:") && WAscii::IniziaCon(*prossimo, "http:"))
        throw WCalDavException(
            WTranslate::Formatta(WTranslate::T("CalDavVersoHttp", "reindirizzamento da https a http rifiutato: {0}"),
                                 *prossimo),
            risposta.Stato);
      // 303 asks for a GET without a body; the other redirects repeat the same verb and body.
      if (risposta.Stato == 303) {
        verbo = "GET";
        testo.reset();
      }
      attuale = *prossimo;
    }
  };
  WHttpRisposta risposta = WCalConCredenziali(Autorizzazione, st, manda);
  // Reached when no credential was given, the hook had no different one to offer, or the second
  // one was refused too.
  if (risposta.Stato == 401)
    throw WCalDavException(WTranslate::T("CalDavAccessoNegato", "accesso negato dal server del calendario"), 401);
  return risposta;
}

std::unique_ptr<WXmlElemento> WCalDavClient::PropfindAsync(const std::string& url, int32_t profondita,
                                                           const std::vector<std::string_view>& proprieta,
                                                           std::stop_token st, size_t maxCorpo) {
  // The names in proprieta must use the prefixes bound here, as in "d:getetag" or "cs:getctag";
  // one with another prefix would be unbound.
  std::string corpo =
      "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
      "xmlns:cs=\"http://calendarserver.org/ns/\" xmlns:ic=\"http://apple.com/ns/ical/\"><d:prop>";
  for (auto p : proprieta) corpo += wcaldav_client::ElementoVuoto(p);
  corpo += "</d:prop></d:propfind>";
  WHttpRisposta r = InviaAsync("PROPFIND", url, corpo, "application/xml", profondita, {}, st, maxCorpo);
  // Even a 200 is refused, since the multistatus that Leggi has to parse comes with 207.
  if (r.Stato != 207) throw WCalDavException("PROPFIND " + url + ": " + std::to_string(r.Stato), r.Stato);
  return WCalDavMultistatus::Leggi(r.Corpo);
}

std::vector<WCalDavCalendario> WCalDavClient::CalendariAsync(const std::string& url, std::stop_token st,
                                                             std::string_view componente) {
  // Discovery takes three steps: the principal of the user, the home set it names, and the
  // calendars directly below that. A step that finds no href keeps the address it had, so url may
  // itself be a calendar home or a single calendar.
  std::optional<std::string> principale;
  std::vector<std::string> candidati{url};
  if (auto noto = Assoluto(url, "/.well-known/caldav")) candidati.push_back(*noto);
  for (const auto& candidato : candidati) {
    std::unique_ptr<WXmlElemento> doc;
    try {
      doc = PropfindAsync(candidato, 0, {"d:current-user-principal"}, st, Limite.Sonda);
    } catch (const WCalDavException& e) {
      // A refused login ends the search at once, so it is reported as such; other failures move on
      // to the next candidate.
      if (e.Stato() == 401) throw;
      continue;
    }
    principale = WCalDavMultistatus::HrefIn(*doc, NsDav, "current-user-principal", candidato);
    if (principale) break;
  }
  // From here on a failed request is not caught and ends the whole call.
  std::string p = principale.value_or(url);
  auto docHome = PropfindAsync(p, 0, {"c:calendar-home-set"}, st, Limite.Sonda);
  std::string home = WCalDavMultistatus::HrefIn(*docHome, NsCalDav, "calendar-home-set", p).value_or(p);
  auto elenco = PropfindAsync(home, 1,
                              {"d:resourcetype", "d:displayname", "ic:calendar-color", "cs:getctag",
                               "c:supported-calendar-component-set", "d:current-user-privilege-set"},
                              st, Limite.Elenco);
  return WCalDavMultistatus::Calendari(*elenco, home, componente);
}

std::optional<std::string> WCalDavClient::CTagAsync(const std::string& url, std::stop_token st) {
  auto doc = PropfindAsync(url, 0, {"cs:getctag"}, st, Limite.Sonda);
  return WCalDavMultistatus::CTag(*doc);
}

std::vector<WCalDavRisorsa> WCalDavClient::EtagAsync(const std::string& url, std::stop_token st) {
  // Depth 1 returns the collection along with its members, and resourcetype is requested so that
  // Etag can leave out subcollections.
  auto doc = PropfindAsync(url, 1, {"d:getetag", "d:resourcetype"}, st, Limite.Elenco);
  return WCalDavMultistatus::Etag(*doc, url);
}

std::map<std::string, std::pair<std::string, std::string>> WCalDavClient::ScaricaAsync(
    const std::string& url, const std::vector<std::string>& hrefs, std::stop_token st) {
  std::map<std::string, std::pair<std::string, std::string>> risultato;
  std::vector<std::string> percorsi;
  for (const auto& h : hrefs) {
    auto a = Assoluto(url, h);
    // Addresses that cannot be resolved or lie on another origin are left out without an error, so
    // the result can have fewer entries than hrefs.
    if (a && StessaOrigine(*a, url)) percorsi.push_back(wcaldav_client::PercorsoDi(*a));
  }
  // Splitting bounds the size of each request: if Gruppo were 50, 120 paths would take three. An
  // empty list sends nothing. A failing group throws, and the texts already fetched are lost with
  // it.
  for (size_t i = 0; i < percorsi.size(); i += Gruppo) {
    std::string corpo =
        "<c:calendar-multiget xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/>"
        "<c:calendar-data/></d:prop>";
    for (size_t j = i; j < std::min(percorsi.size(), i + Gruppo); ++j)
      corpo += "<d:href>" + wcaldav_client::Xml(percorsi[j]) + "</d:href>";
    corpo += "</c:calendar-multiget>";
    WHttpRisposta r = InviaAsync("REPORT", url, corpo, "application/xml", 1, {}, st, Limite.Multiget);
    if (r.Stato != 207) throw WCalDavException("REPORT: " + std::to_string(r.Stato), r.Stato);
    auto doc = WCalDavMultistatus::Leggi(r.Corpo);
    // The keys are the absolute addresses made by Assoluto, not the strings passed in hrefs, so a
    // lookup must use that spelling.
    for (auto& [k, v] : WCalDavMultistatus::Multiget(*doc, url)) risultato[k] = std::move(v);
  }
  return risultato;
}

std::optional<std::string> WCalDavClient::ScriviAsync(const std::string& url, const std::string& ics,
                                                      const std::optional<std::string>& etag, std::stop_token st) {
  Condizione c{etag};
  WHttpRisposta r = InviaAsync("PUT", url, ics, "text/calendar", std::nullopt,
                               [&c](WHttpRichiesta& q) { c.PerScrivere(q); }, st, Limite.Scrittura);
  if (r.Stato != 200 && r.Stato != 201 && r.Stato != 204)
    throw WCalDavException("PUT: " + std::to_string(r.Stato), r.Stato);
  // Nothing when the server sends no ETag. Passing that back on the next write would mean "create
  // only", which fails on an existing resource.
  return r.Intestazione("ETag");
}

void WCalDavClient::EliminaAsync(const std::string& url, const std::optional<std::string>& etag, std::stop_token st) {
  Condizione c{etag};
  WHttpRisposta r = InviaAsync("DELETE", url, std::nullopt, std::nullopt, std::nullopt,
                               [&c](WHttpRichiesta& q) { c.PerEliminare(q); }, st, Limite.Scrittura);
  // 404 counts as done, because the resource is gone either way.
  if (r.Stato != 200 && r.Stato != 204 && r.Stato != 404)
    throw WCalDavException("DELETE: " + std::to_string(r.Stato), r.Stato);
}

// ---------------------------------------------------------------------------------------------
// Multistatus answers

std::unique_ptr<WXmlElemento> WCalDavMultistatus::Leggi(std::string_view testo) {
  // Never returns null: unreadable XML throws, so callers may dereference the result at once.
  auto doc = WXml::Leggi(testo);
  if (!doc) throw WDatiNonValidi("risposta del server del calendario non leggibile (XML non valido)");
  return doc;
}

std::string WCalDavMultistatus::Testo(const WXmlElemento& e) {
  // Text of white space alone, as left by indented XML, becomes empty, so callers need only test
  // empty(). Other text keeps its outer spaces.
  std::string out = e.TestoCompleto();
  if (std::all_of(out.begin(), out.end(), [](char c) { return WAscii::Spazio(c); })) return {};
  return out;
}

const WXmlElemento* WCalDavMultistatus::Cerca(const WXmlElemento& e, std::string_view ns, std::string_view nome) {
  // CercaNs takes the name before the namespace, the reverse of this method. Both are string
  // views, so a mix-up would compile and simply find nothing.
  return e.CercaNs(nome, ns);
}

const WXmlElemento* WCalDavMultistatus::Figlio(const WXmlElemento& e, std::string_view ns, std::string_view nome) {
  return e.FiglioNs(nome, ns);
}

std::optional<std::string> WCalDavMultistatus::HrefIn(const WXmlElemento& radice, std::string_view ns,
                                                      std::string_view nome, std::string_view base) {
  // The first such element that holds an href.
  std::vector<const WXmlElemento*> pila{&radice};
  // Walks the tree with an explicit stack, so the depth of the answer does not add to the call
  // stack.
  while (!pila.empty()) {
    const WXmlElemento* x = pila.back();
    pila.pop_back();
    if (x->Nome == nome && x->Namespace == ns) {
      if (const WXmlElemento* h = Figlio(*x, WCalDavClient::NsDav, "href")) {
        auto a = WCalDavClient::Assoluto(base, Testo(*h));
        // An unusable href ends the search with nothing; later elements of the same name are not
        // tried.
        if (!a || !WCalDavClient::StessaOrigine(*a, base)) return std::nullopt;
        return a;
      }
      continue;
    }
    // Pushed in reverse so that the first child is popped first, which gives document order.
    for (auto it = x->Figli.rbegin(); it != x->Figli.rend(); ++it) pila.push_back(it->get());
  }
  return std::nullopt;
}

std::vector<WCalDavCalendario> WCalDavMultistatus::Calendari(const WXmlElemento& radice, std::string_view home,
                                                             std::string_view componente) {
  constexpr auto D = WCalDavClient::NsDav;
  constexpr auto C = WCalDavClient::NsCalDav;
  std::vector<WCalDavCalendario> out;
  // A response that does not qualify is skipped without an error: no properties with status 200,
  // not a calendar, the wanted component not listed, or an href missing or on another origin.
  for (const auto& risp : radice.Figli) {
    if (risp->Nome != "response" || risp->Namespace != D) continue;
    const WXmlElemento* prop = nullptr;
    for (const auto& ps : risp->Figli) {
      if (ps->Nome != "propstat" || ps->Namespace != D) continue;
      const WXmlElemento* stato = Figlio(*ps, D, "status");
      std::string s = stato ? Testo(*stato) : std::string();
      const WXmlElemento* p = Figlio(*ps, D, "prop");
      // A response can hold one propstat for each status, and the properties that were found are
      // in the 200 one. The leading space fits a status line such as "HTTP/1.1 200 OK".
      if (s.find(" 200") != std::string::npos && p) {
        prop = p;
        break;
      }
    }
    if (!prop) continue;
    const WXmlElemento* tipo = Figlio(*prop, D, "resourcetype");
    if (!tipo || !Figlio(*tipo, C, "calendar")) continue;
    // Without a component list, or with an empty one, the calendar is taken to accept the wanted
    // component.
    if (const WXmlElemento* set = Figlio(*prop, C, "supported-calendar-component-set")) {
      std::vector<std::string> comp;
      for (const auto& c : set->Figli)
        if (c->Nome == "comp" && c->Namespace == C) comp.push_back(c->Attributo("name").value_or(""));
      if (!comp.empty() && std::find(comp.begin(), comp.end(), componente) == comp.end()) continue;
    }
    WCalDavCalendario cal;
    if (const WXmlElemento* priv = Figlio(*prop, D, "current-user-privilege-set")) {
      std::set<std::string> nomi;
      std::vector<const WXmlElemento*> pila{priv};
      while (!pila.empty()) {
        const WXmlElemento* x = pila.back();
        pila.pop_back();
        if (x->Nome == "privilege" && x->Namespace == D)
          for (const auto& f : x->Figli) nomi.insert(f->Nome);
        for (const auto& f : x->Figli) pila.push_back(f.get());
      }
      // An empty privilege set counts as writable; only a set with names but none of these three
      // makes the calendar read-only. If the property is absent, the default of Scrivibile stands.
      cal.Scrivibile = nomi.empty() || nomi.count("write") || nomi.count("write-content") || nomi.count("all");
    }
    const WXmlElemento* h = Figlio(*risp, D, "href");
    if (!h) continue;
    auto href = WCalDavClient::Assoluto(home, Testo(*h));
    if (!href || !WCalDavClient::StessaOrigine(*href, home)) continue;
    cal.Href = *href;
    // Keeps the first seven characters, which cuts off an alpha part: "#FF8800FF" gives "#FF8800".
    if (const WXmlElemento* col = Figlio(*prop, WCalDavClient::NsIcal, "calendar-color")) {
      std::string t = Testo(*col);
      // Seven characters in UTF-16 units; anything below that is no colour.
      if (t.size() >= 7 && std::all_of(t.begin(), t.begin() + 7, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        cal.Colore = t.substr(0, 7);
    }
    const WXmlElemento* nome = Figlio(*prop, D, "displayname");
    std::string n = nome ? Testo(*nome) : std::string();
    // Falls back to the last path segment: "/cal/lavoro/" gives "lavoro". The outer slashes go
    // first, or the segment would be empty, and decoding follows the cut, so an escaped slash does
    // not split the name.
    if (n.empty()) {
      std::string s = wcaldav_client::SenzaBarre(wcaldav_client::Scomponi(cal.Href).Percorso);
      auto taglio = s.rfind('/');
      n = WUrl::Decodifica(taglio == std::string::npos ? s : s.substr(taglio + 1));
      if (n.empty()) n = cal.Href;
    }
    cal.Nome = n;
    if (const WXmlElemento* ct = Figlio(*prop, WCalDavClient::NsCalendarServer, "getctag")) cal.CTag = Testo(*ct);
    out.push_back(std::move(cal));
  }
  return out;
}

std::optional<std::string> WCalDavMultistatus::CTag(const WXmlElemento& radice) {
  // Nothing means the answer holds no getctag; an empty string means it was there but blank.
  if (const WXmlElemento* e = Cerca(radice, WCalDavClient::NsCalendarServer, "getctag")) return Testo(*e);
  return std::nullopt;
}

namespace wcaldav_client {

// The href of a DAV response resolved against the collection; nothing for another element, a
// response without href, or an href on another origin.
std::optional<std::string> HrefDellaRisposta(const WXmlElemento& risp, std::string_view collezione) {
  if (risp.Nome != "response" || risp.Namespace != WCalDavClient::NsDav) return std::nullopt;
  const WXmlElemento* h = WCalDavMultistatus::Figlio(risp, WCalDavClient::NsDav, "href");
  if (!h) return std::nullopt;
  auto href = WCalDavClient::Assoluto(collezione, WCalDavMultistatus::Testo(*h));
  if (!href || !WCalDavClient::StessaOrigine(*href, collezione)) return std::nullopt;
  return href;
}

}  // namespace wcaldav_client

std::vector<WCalDavRisorsa> WCalDavMultistatus::Etag(const WXmlElemento& radice, std::string_view collezione) {
  constexpr auto D = WCalDavClient::NsDav;
  std::vector<WCalDavRisorsa> out;
  // Resolving an empty href gives the collection the same spelling as the response addresses.
  // Without it the comparison below could miss, and the collection would be handled like one of
  // its resources.
  auto propria = WCalDavClient::Assoluto(collezione, "");
  std::string se = wcaldav_client::SenzaBarre(propria.value_or(std::string(collezione)));
  for (const auto& risp : radice.Figli) {
    auto href = wcaldav_client::HrefDellaRisposta(*risp, collezione);
    if (!href) continue;
    if (wcaldav_client::SenzaBarre(*href) == se) continue;
    const WXmlElemento* prop = Cerca(*risp, D, "prop");
    if (!prop) continue;
    // A resourcetype with children, such as a collection, marks something other than a plain
    // calendar resource.
    if (const WXmlElemento* tipo = Figlio(*prop, D, "resourcetype"); tipo && !tipo->Figli.empty()) continue;
    const WXmlElemento* et = Figlio(*prop, D, "getetag");
    std::string etag = et ? Testo(*et) : std::string();
    // Each listed resource has a non-empty tag; an empty one passed to ScriviAsync would mean a
    // write without a condition.
    if (etag.empty()) continue;
    out.push_back({*href, etag});
  }
  return out;
}

std::map<std::string, std::pair<std::string, std::string>> WCalDavMultistatus::Multiget(const WXmlElemento& radice,
                                                                                       std::string_view collezione) {
  constexpr auto D = WCalDavClient::NsDav;
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& risp : radice.Figli) {
    auto href = wcaldav_client::HrefDellaRisposta(*risp, collezione);
    if (!href) continue;
    const WXmlElemento* et = Cerca(*risp, D, "getetag");
    const WXmlElemento* dati = Cerca(*risp, WCalDavClient::NsCalDav, "calendar-data");
    // Both parts are required, so a resource that the server answers with only an error status is
    // absent from the map.
    if (!et || !dati) continue;
    // The pair holds the tag first and the text second; if an address is repeated, the last
    // response wins.
    out[*href] = {Testo(*et), Testo(*dati)};
  }
  return out;
}
