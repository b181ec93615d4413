/*
 * Reads address books over HTTP and turns the answers into WContattoRemoto lists: vCards from
 * CardDAV, JSON pages from Google and Microsoft. Requests go through Invia, which attaches the
 * authorization value and follows redirects; XmlAsync and JsonAsync add the status check and the
 * parsing on top of it. CardDAV discovery chains PROPFIND requests, each using an address found by
 * the one before, and the book itself is parsed while it is still arriving. The two JSON listings
 * loop over pages until no new page is named. Errors are thrown, so a list under construction is
 * dropped when a later step fails.
 */
#include "groupware/rubriche/WRubricheRemote.h"

#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

#include "foundation/base/WAscii.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WUtf16.h"
#include "foundation/base/WXml.h"
#include "groupware/rubriche/WVCard.h"
#include "net/http/WUrl.h"

namespace wrubricheremote {

// Answers are matched on these namespace names, because a server is free to choose its own
// prefixes.
constexpr std::string_view kDav = "DAV:";
constexpr std::string_view kCardDav = "urn:ietf:params:xml:ns:carddav";
// Declares the prefixes d and c, so the property elements inserted before kFinePropfind must use
// exactly these two.
constexpr std::string_view kInizioPropfind =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\" "
    "xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:prop>";
constexpr std::string_view kFinePropfind = "</d:prop></d:propfind>";
// Asks for the card data inside the listing itself, so one request brings the whole book instead
// of one per contact.
constexpr std::string_view kReport =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:addressbook-query xmlns:d=\"DAV:\" "
    "xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:prop><d:getetag/><c:address-data/></d:prop>"
    "</c:addressbook-query>";
// Names the fields that ContattiGoogleAsync reads; a new field there must be added here too. The
// query is already open, so the page token is appended with "&".
constexpr std::string_view kPercorsoGoogle =
    "/people/me/connections?personFields=names,emailAddresses,phoneNumbers,organizations,nicknames&pageSize=1000";
// Used for the first page alone: later pages take the server's next link whole, with whatever
// query it holds.
constexpr std::string_view kPercorsoGraph =
    "/me/contacts?$top=500&$select=id,displayName,emailAddresses,mobilePhone,businessPhones,homePhones,"
    "companyName,nickName";

// Used before a request goes out, so an unusable address ends the operation without any traffic.
WUrl::Origine OrigineOFallisci(std::string_view url) {
  auto o = WUrl::OrigineDi(url);
  if (!o) throw WRubricaException("indirizzo non valido: " + std::string(url));
  return *o;
}

// The absolute path of an absolute address: from the first "/" after the authority up to the
// query or fragment; "/" when there is none.
std::string Percorso(std::string_view url) {
  size_t schema = url.find("://");
  size_t inizio = schema == std::string_view::npos ? 0 : schema + 3;
  // Looking for all three characters at once matters: in "host?q=/a" the "?" comes first, so the
  // result is "/" and not the "/a" inside the query.
  size_t barra = url.find_first_of("/?#", inizio);
  if (barra == std::string_view::npos || url[barra] != '/') return "/";
  size_t fine = url.find_first_of("?#", barra);
  return std::string(url.substr(barra, fine == std::string_view::npos ? std::string_view::npos : fine - barra));
}

// Both parts must match: the same local name in another namespace is a different element.
bool E(const WXmlElemento& e, std::string_view ns, std::string_view nome) { return e.Namespace == ns && e.Nome == nome; }

// Every element of the subtree (the root included) in document order, without recursion.
template <class F>
void Visita(const WXmlElemento& radice, F&& f) {
  std::vector<const WXmlElemento*> pila{&radice};
  while (!pila.empty()) {
    const WXmlElemento* e = pila.back();
    pila.pop_back();
    f(*e);
    // Children are pushed last to first so that the first is popped next. With children A (holding
    // A1) and B, the stack gives A, then A1, then B, which is document order. The stack holds
    // plain pointers, so `f` must not change the tree.
    for (auto it = e->Figli.rbegin(); it != e->Figli.rend(); ++it) pila.push_back(it->get());
  }
}

// The first element of that name below `e` (e itself excluded), in document order.
const WXmlElemento* Sotto(const WXmlElemento& e, std::string_view ns, std::string_view nome) {
  const WXmlElemento* trovato = nullptr;
  for (const auto& figlio : e.Figli) {
    Visita(*figlio, [&](const WXmlElemento& x) {
      // Visita has no early exit, so this guard keeps the first match while the rest of the
      // subtree is still walked. The break below then skips the remaining children.
      if (!trovato && E(x, ns, nome)) trovato = &x;
    });
    if (trovato) break;
  }
  // Points into the tree of `e` and is valid only as long as that tree; null when nothing matches.
  return trovato;
}

// The text of the direct DAV: href child, or none.
std::optional<std::string> Href(const WXmlElemento& e) {
  // Direct children only: in a response this is the address of the resource itself, while hrefs
  // deeper down belong to property values. An empty href comes back as an empty string, not as
  // none.
  for (const auto& figlio : e.Figli)
    if (E(*figlio, kDav, "href")) return std::string(WAscii::Rifila(figlio->Testo));
  return std::nullopt;
}

// A reference given by the server, resolved against `base`, accepted only on the origin `origine`.
std::optional<std::string> Stessa(const std::string& base, std::string_view riferimento, const WUrl::Origine& origine) {
  // The comparison is made on the resolved address, so relative references and absolute ones are
  // held to the same rule. None covers both an unresolvable reference and a foreign origin.
  auto assoluto = WUrl::Risolvi(base, riferimento);
  if (!assoluto) return std::nullopt;
  auto o = WUrl::OrigineDi(*assoluto);
  if (!o || !(*o == origine)) return std::nullopt;
  return assoluto;
}

// The strict form of Stessa, for addresses the discovery cannot go on without; entries of a
// listing use Stessa and are simply skipped.
std::string Risolto(const std::string& base, std::string_view riferimento, const WUrl::Origine& origine) {
  auto r = Stessa(base, riferimento, origine);
  if (!r)
    throw WRubricaException("il server indica un indirizzo fuori dalla sua origine: " + std::string(riferimento));
  return *r;
}

}  // namespace wrubricheremote

WRubricheRemote::WRubricheRemote(WHttp& http) : http_(http) {}

// The receiver splits the pair at the first colon, so a user name cannot contain one, while a
// password can. For example "a" and "b" are joined to "a:b" and give "Basic YTpi".
std::string WRubricheRemote::Basic(std::string_view utente, std::string_view password) {
  std::string credenziali;
  credenziali.reserve(utente.size() + password.size() + 1);
  credenziali.append(utente).push_back(':');
  credenziali.append(password);
  return "Basic " + CodificaBase64(credenziali);
}

// Sends one request and follows its redirects in a loop, repeating the same method and body at
// each hop, for 303 as well. The answer is returned whatever its status; checking for success is
// left to the callers.
WHttpRisposta WRubricheRemote::Invia(std::string_view metodo, const std::string& url,
                                     std::vector<std::pair<std::string, std::string>> intestazioni,
                                     std::optional<std::string> corpo, size_t maxCorpo, std::stop_token st,
                                     std::function<bool(std::string_view)> ricevi) {
  using namespace wrubricheremote;
  // The origin of the first address is the one entitled to the authorization value for the whole
  // chain. A caller passing on an address received from a server must therefore check its origin
  // beforehand.
  const WUrl::Origine origine = OrigineOFallisci(url);
  std::optional<std::string> autorizzazione;
  // Asked once per call; hops that go back to the first origin reuse the same value.
  if (Autorizzazione) autorizzazione = Autorizzazione(st);
  // Checking the first address is enough: later hops get the value only with the same scheme, host
  // and port. The request fails here rather than going out without credentials.
  if (autorizzazione && !WUrl::CredenzialiAmmesse(url))
    throw WRubricaException("le credenziali vanno inviate solo con https: " + origine.Host);

  WHttpRichiesta r;
  r.Metodo = std::string(metodo);
  r.Corpo = std::move(corpo);
  r.MaxCorpo = maxCorpo;
  r.MaxRedirect = 0;  // followed below, so that credentials never leave their origin
  r.Protocolli = "http,https";
  if (ricevi) {
    r.Ricevi = std::move(ricevi);
    // Lets only a 2xx body reach `ricevi`, so the page that comes with a redirect or an error is
    // not fed to the caller's parser.
    r.PrimaDelCorpo = [](int stato, const WHttpIntestazioni&) { return stato >= 200 && stato <= 299; };
  }
  std::string corrente = url;
  for (int salti = 0;; ++salti) {
    r.Url = corrente;
    // Starts again from the caller's headers at each hop; otherwise an Authorization added for the
    // previous address would travel on to the next one.
    r.Intestazioni = intestazioni;
    auto o = WUrl::OrigineDi(corrente);
    if (autorizzazione && o && *o == origine) r.Intestazioni.emplace_back("Authorization", *autorizzazione);
    WHttpRisposta risposta = http_.Esegui(r, st);
    bool rinvio = risposta.Stato == 301 || risposta.Stato == 302 || risposta.Stato == 303 ||
                  risposta.Stato == 307 || risposta.Stato == 308;
    auto dove = rinvio ? risposta.Intestazione("Location") : std::nullopt;
    // With MaxRedirect at 5 there are at most six requests; if the sixth is answered with another
    // redirect, that answer is returned and the caller sees its 3xx status as a failure.
    if (!dove || salti >= MaxRedirect) return risposta;
    auto prossimo = WUrl::Risolvi(corrente, *dove);
    // A Location that cannot be resolved to an address with an origin ends the chain in the same
    // way, with the redirect as the result.
    if (!prossimo || !WUrl::OrigineDi(*prossimo)) return risposta;
    corrente = *prossimo;
  }
}

std::unique_ptr<WXmlElemento> WRubricheRemote::XmlAsync(std::string_view metodo, const std::string& url,
                                                        std::string_view profondita, std::string_view corpo,
                                                        std::stop_token st) {
  using namespace wrubricheremote;
  // A REPORT can carry a whole address book, so it gets the large limit; other methods get the
  // discovery limit.
  size_t cap = metodo == "REPORT" ? MaxCorpoRubrica : MaxCorpoScoperta;
  auto risposta = Invia(metodo, url,
                        {{"Content-Type", "application/xml; charset=utf-8"}, {"Depth", std::string(profondita)}},
                        std::string(corpo), cap, st);
  // The status goes into the exception as well as the text, because ProprietaAsync decides on it.
  // The message gives the path without host or query.
  if (!risposta.Successo())
    throw WRubricaException(std::string(metodo) + " " + Percorso(url) + ": " + std::to_string(risposta.Stato),
                            risposta.Stato);
  auto doc = WXml::Leggi(risposta.Corpo);
  if (!doc)
    throw WRubricaException("risposta del server non valida: documento XML non ben formato, con una dichiarazione "
                            "DOCTYPE o troppo annidato");
  return doc;
}

// `proprieta` is inserted as raw XML without escaping, so it must be well-formed markup. Depth "0"
// asks about the resource alone, "1" adds its direct members.
std::unique_ptr<WXmlElemento> WRubricheRemote::PropfindAsync(const std::string& url, std::string_view profondita,
                                                             std::string_view proprieta, std::stop_token st) {
  using namespace wrubricheremote;
  std::string corpo;
  corpo.append(kInizioPropfind).append(proprieta).append(kFinePropfind);
  return XmlAsync("PROPFIND", url, profondita, corpo, st);
}

std::optional<std::string> WRubricheRemote::ProprietaAsync(const std::string& url, std::string_view proprieta,
                                                           std::string_view nomeLocale, std::stop_token st) {
  using namespace wrubricheremote;
  std::unique_ptr<WXmlElemento> doc;
  try {
    doc = PropfindAsync(url, "0", proprieta, st);
  } catch (const WRubricaException& e) {
    // These two mean that the property is not to be had at this address, and discovery can try
    // elsewhere. Other statuses, such as 401, would fail elsewhere too and are passed on.
    if (e.Stato() == 404 || e.Stato() == 405) return std::nullopt;
    throw;
  }
  std::optional<std::string> trovato;
  Visita(*doc, [&](const WXmlElemento& e) {
    // Matches on the local name in any namespace and takes the first element with a non-empty
    // href. A property the server lists as not found is an empty element, so it counts as absent.
    // The href is returned as received; resolving it is up to the caller.
    if (trovato || e.Nome != nomeLocale) return;
    if (auto h = Href(e); h && !h->empty()) trovato = std::move(h);
  });
  return trovato;
}

// Goes from the server address to the user's principal, from there to the address book home, and
// lists that home. Both addresses must stay on the origin of `server`.
std::vector<WCardDavRubrica> WRubricheRemote::RubricheAsync(const std::string& server, std::stop_token st) {
  using namespace wrubricheremote;
  const std::string base = server;
  const WUrl::Origine origine = OrigineOFallisci(base);
  auto principale = ProprietaAsync(base, "<d:current-user-principal/>", "current-user-principal", st);
  if (!principale) {
    // The well-known path of CardDAV discovery, tried only when the given address names no
    // principal. It replaces the whole path of `base`; servers usually answer it with a redirect,
    // which Invia follows.
    auto noto = WUrl::Risolvi(base, "/.well-known/carddav");
    if (!noto) throw WRubricaException("indirizzo non valido: " + base);
    principale = ProprietaAsync(*noto, "<d:current-user-principal/>", "current-user-principal", st);
  }
  // Without a principal or a home set the given address itself is listed, so a user can also enter
  // the address of a home or of a single book.
  std::string casa = base;
  if (principale) {
    std::string p = Risolto(base, *principale, origine);
    if (auto h = ProprietaAsync(p, "<c:addressbook-home-set/>", "addressbook-home-set", st))
      casa = Risolto(base, *h, origine);
  }
  // Depth 1 returns the home and its direct members, and the home counts too if it is itself an
  // address book.
  auto doc = PropfindAsync(casa, "1", "<d:resourcetype/><d:displayname/>", st);
  std::vector<WCardDavRubrica> rubriche;
  Visita(*doc, [&](const WXmlElemento& r) {
    if (!E(r, kDav, "response")) return;
    auto href = Href(r);
    // Drops plain collections and other resources: only an address book has this element in its
    // resource type.
    if (!href || !Sotto(r, kCardDav, "addressbook")) return;
    auto assoluto = Stessa(casa, *href, origine);
    if (!assoluto) return;  // another origin: never followed with this account's credentials
    std::string nome;
    if (const WXmlElemento* dn = Sotto(r, kDav, "displayname")) nome = dn->Testo;
    if (nome.empty()) {
      // Without a display name the last path segment serves: "/dav/u/lavoro/" loses its final
      // slash and gives "lavoro". Without the trimming, the part after the last slash would be
      // empty.
      std::string_view h = *href;
      while (!h.empty() && h.back() == '/') h.remove_suffix(1);
      nome = std::string(h.substr(h.rfind('/') == std::string_view::npos ? 0 : h.rfind('/') + 1));
    }
    rubriche.push_back({*assoluto, WUrl::Decodifica(nome)});
  });
  return rubriche;
}

// Invia hands the body in pieces to `ricevi`, which feeds `flusso`, which in turn calls `risposta`
// for each completed element. Limits and exceptions met inside are noted in local variables and
// turned into throws once the transfer has ended.
std::vector<WContattoRemoto> WRubricheRemote::ContattiCardDavAsync(const std::string& rubrica, std::stop_token st) {
  using namespace wrubricheremote;
  std::vector<WContattoRemoto> contatti;
  std::unordered_set<std::string> visti;
  size_t schede = 0;  // every card the server sent, repeats included: the limit is on what comes
  // The multistatus is read as it arrives, one response at a time: memory follows the largest
  // contact, not the address book.
  std::optional<std::string> limite;
  auto risposta = [&](std::unique_ptr<WXmlElemento> e) {
    const WXmlElemento& r = *e;
    if (!E(r, kDav, "response")) return;
    const WXmlElemento* dati = Sotto(r, kCardDav, "address-data");
    // Members without card data, such as the collection itself, give no contact.
    if (!dati) return;
    std::string href = Href(r).value_or(std::string());
    // Tells apart cards without a UID in one resource: two such cards get the keys "h0 " and "h1 "
    // plus the href, so both are kept, and the same resource sent again repeats those keys and is
    // dropped. The "u" and "h" prefixes keep a UID from matching an href.
    size_t posto = 0;
    for (WVCard& v : WVCard::Analizza(dati->Testo)) {
      // One contact once: a server that answers a resource twice, or keeps two resources of one
      // UID, does not double it in the address book.
      const std::string chiave = v.Uid && !v.Uid->empty() ? "u" + *v.Uid
                                 : href.empty()             ? std::string()
                                                            : "h" + std::to_string(posto) + " " + href;
      // Both counters advance before the duplicate test, so a skipped card still takes its
      // position and still counts toward the limit.
      ++posto;
      ++schede;
      // A card with neither UID nor href has an empty key; it cannot be compared and is kept.
      if (!chiave.empty() && !visti.insert(chiave).second) continue;
      WContattoRemoto c;
      c.Id = v.Uid ? std::move(*v.Uid) : href;
      c.Nome = v.NomeDaMostrare();
      c.Email = std::move(v.Email);
      c.Telefoni = std::move(v.Telefoni);
      c.Organizzazione = std::move(v.Organizzazione);
      c.Soprannome = std::move(v.Soprannome);
      contatti.push_back(std::move(c));
    }
    // Exactly MaxContatti cards are accepted, one more fails the reading. Nothing is thrown here;
    // `ricevi` sees `limite` and stops the transfer.
    if (schede > MaxContatti && !limite)
      limite = "rubrica oltre il limite di " + std::to_string(MaxContatti) + " contatti";
  };
  WXmlFlusso flusso(2, MaxVoceRubrica, risposta);
  size_t letti = 0;
  std::exception_ptr eccezione;
  // Called from inside the HTTP transfer: nothing may be thrown through it.
  auto ricevi = [&](std::string_view dati) noexcept {
    try {
      // The size is counted here because the HTTP client's own limit is lifted for this request;
      // this way the failure is reported as an address book limit.
      letti += dati.size();
      if (letti > MaxCorpoRubrica) {
        limite = "risposta della rubrica oltre " + std::to_string(MaxCorpoRubrica) + " byte";
        return false;
      }
      // The order matters: Aggiungi may run `risposta`, which can set `limite`, so the limit is
      // tested after it.
      return flusso.Aggiungi(dati) && !limite;
    } catch (...) {
      eccezione = std::current_exception();
      return false;
    }
  };
  // Picks the most specific cause first. The first two are marked through Limite, so a caller can
  // tell an oversized book from a broken answer with OltreIlLimite.
  auto fallito = [&]() -> WRubricaException {
    if (limite) return WRubricaException::Limite(*limite);
    if (flusso.TroppoGrande())
      return WRubricaException::Limite("un contatto della rubrica oltre " + std::to_string(MaxVoceRubrica) +
                                       " byte (" + flusso.Errore() + ")");
    return WRubricaException("risposta del server non valida: documento XML non ben formato, con una dichiarazione "
                             "DOCTYPE o troppo annidato (" + flusso.Errore() + ")");
  };
  WHttpRisposta h;
  try {
    h = Invia("REPORT", rubrica,
              {{"Content-Type", "application/xml; charset=utf-8"}, {"Depth", "1"}}, std::string(kReport),
              std::numeric_limits<size_t>::max(), st, ricevi);
  } catch (const WAnnullato&) {
    // A false from `ricevi` surfaces as WAnnullato, just like a stop asked for by the caller. The
    // real stop is tested first; then the stored exception is rethrown with its own type, then a
    // limit or parser error is reported.
    if (st.stop_requested()) throw;
    if (eccezione) std::rethrow_exception(eccezione);
    if (limite || !flusso.Errore().empty()) throw fallito();
    throw;
  }
  // Must come before the check of the parser: on a refused request the parser received nothing,
  // and its complaint would hide the HTTP status.
  if (!h.Successo())
    throw WRubricaException("REPORT " + Percorso(rubrica) + ": " + std::to_string(h.Stato), h.Stato);
  // Fine has to follow the last piece: an answer cut short can have had all its pieces accepted
  // and still be incomplete.
  if (!flusso.Fine() || limite) throw fallito();
  return contatti;
}

VelJsonValore WRubricheRemote::JsonAsync(const std::string& url, std::stop_token st) {
  using namespace wrubricheremote;
  auto risposta = Invia("GET", url, {{"Accept", "application/json"}}, std::nullopt, MaxCorpoPagina, st);
  if (!risposta.Successo()) {
    // The start of the error body goes into the message, cleaned and cut with a limit of 300, so
    // that a long error page does not fill it.
    std::string corpo(WUtf16::Taglia(WUtf16::Ripulisci(risposta.Corpo), 300));
    throw WRubricaException(OrigineOFallisci(url).Host + ": " + std::to_string(risposta.Stato) + " " + corpo,
                            risposta.Stato);
  }
  return VelJsonValore::Leggi(risposta.Corpo);
}

namespace wrubricheremote {

// The array member `nome` of an object when it is present: it must be an array.
const VelJsonValore* ArrayObbligatorio(const VelJsonValore& doc, std::string_view nome) {
  const VelJsonValore* v = doc.Tipo == VelJsonLettore::Tipo::Oggetto ? doc.Membro(nome) : nullptr;
  // An absent member is a page without contacts and gives null; a member of another type fails,
  // rather than passing for an empty list.
  if (v && v->Tipo != VelJsonLettore::Tipo::Array)
    throw WDatiNonValidi("il membro \"" + std::string(nome) + "\" della risposta non è un array");
  return v;
}

void ControllaPagine(int pagine, int massimo) {
  // Called before the page is requested: with a limit of 10000, page 10000 is read and the next
  // one throws without being asked for.
  if (pagine > massimo)
    throw WRubricaException("troppe pagine di contatti: oltre " + std::to_string(massimo));
}

}  // namespace wrubricheremote

std::vector<WContattoRemoto> WRubricheRemote::ContattiGoogleAsync(std::stop_token st) {
  using namespace wrubricheremote;
  std::vector<WContattoRemoto> contatti;
  std::optional<std::string> gettone;
  std::unordered_set<std::string> visti;
  for (int pagine = 1;; ++pagine) {
    ControllaPagine(pagine, MaxPagine);
    std::string url = RadiceGoogle + std::string(kPercorsoGoogle);
    // The token is opaque text and may hold characters with a meaning in a query, hence the
    // encoding.
    if (gettone) url += "&pageToken=" + WUrl::CodificaDato(*gettone);
    VelJsonValore doc = JsonAsync(url, st);
    if (const VelJsonValore* persone = ArrayObbligatorio(doc, "connections")) {
      for (const VelJsonValore& p : persone->Elementi) {
        WContattoRemoto c;
        c.Nome = Primo(p, "names", "displayName");
        c.Email = Tutti(p, "emailAddresses", "value");
        // An entry with neither name nor e-mail address is left out, even when it has a phone
        // number.
        if (c.Email.empty() && c.Nome.empty()) continue;
        c.Id = Testo(p, "resourceName").value_or(std::string());
        c.Telefoni = Tutti(p, "phoneNumbers", "value");
        c.Organizzazione = Primo(p, "organizations", "name");
        c.Soprannome = Primo(p, "nicknames", "value");
        contatti.push_back(std::move(c));
      }
    }
    gettone = Testo(doc, "nextPageToken");
    // An empty or repeated token would ask for a page already read, for ever.
    if (!gettone || gettone->empty() || !visti.insert(*gettone).second) break;
  }
  return contatti;
}

std::vector<WContattoRemoto> WRubricheRemote::ContattiMicrosoftAsync(std::stop_token st) {
  using namespace wrubricheremote;
  std::vector<WContattoRemoto> contatti;
  std::string url = RadiceGraph + std::string(kPercorsoGraph);
  const WUrl::Origine origine = OrigineOFallisci(url);
  // Starts with the first address, so a link back to page one ends the loop as well.
  std::unordered_set<std::string> visti{url};
  for (int pagine = 1;; ++pagine) {
    ControllaPagine(pagine, MaxPagine);
    VelJsonValore doc = JsonAsync(url, st);
    if (const VelJsonValore* valori = ArrayObbligatorio(doc, "value")) {
      for (const VelJsonValore& v : valori->Elementi) {
        WContattoRemoto c;
        // The mobile number is a single string while the other two members are arrays of strings,
        // hence Testo here and Elenco below. Mobile comes first, then business, then home; a
        // number listed under two kinds appears twice.
        if (auto cellulare = Testo(v, "mobilePhone"); cellulare && !cellulare->empty()) c.Telefoni.push_back(*cellulare);
        for (auto& t : Elenco(v, "businessPhones")) c.Telefoni.push_back(std::move(t));
        for (auto& t : Elenco(v, "homePhones")) c.Telefoni.push_back(std::move(t));
        c.Id = Testo(v, "id").value_or(std::string());
        c.Nome = Testo(v, "displayName").value_or(std::string());
        c.Organizzazione = Testo(v, "companyName").value_or(std::string());
        c.Soprannome = Testo(v, "nickName").value_or(std::string());
        c.Email = Tutti(v, "emailAddresses", "address");
        contatti.push_back(std::move(c));
      }
    }
    auto prossimo = Testo(doc, "@odata.nextLink");
    // An empty or repeated link would read pages already read, for ever.
    if (!prossimo || prossimo->empty() || !visti.insert(*prossimo).second) break;
    // The link carries the bearer token along: only on the Graph root's origin.
    auto o = WUrl::OrigineDi(*prossimo);
    // Must be tested before `url` changes: Invia would take the new address as the first of its
    // chain and send the authorization value there.
    if (!o || !(*o == origine))
      throw WRubricaException("collegamento alla pagina successiva fuori da " + origine.Host + ": " + *prossimo);
    url = *prossimo;
  }
  return contatti;
}

std::optional<std::string> WRubricheRemote::Testo(const VelJsonValore& elemento, std::string_view nome) {
  if (elemento.Tipo != VelJsonLettore::Tipo::Oggetto) return std::nullopt;
  const VelJsonValore* v = elemento.Membro(nome);
  // A null or a number counts as no value, but an empty string is returned as it is, so callers
  // that need text test for it.
  if (!v || v->Tipo != VelJsonLettore::Tipo::Stringa) return std::nullopt;
  return v->Testo;
}

std::string WRubricheRemote::Primo(const VelJsonValore& elemento, std::string_view array, std::string_view campo) {
  const VelJsonValore* a = elemento.Tipo == VelJsonLettore::Tipo::Oggetto ? elemento.Membro(array) : nullptr;
  if (!a || a->Tipo != VelJsonLettore::Tipo::Array) return {};
  // Goes by array order and skips unusable items: with the values "" and "X" the result is "X".
  for (const auto& voce : a->Elementi)
    if (auto t = Testo(voce, campo); t && !t->empty()) return *t;
  return {};
}

std::vector<std::string> WRubricheRemote::Tutti(const VelJsonValore& elemento, std::string_view array,
                                                std::string_view campo) {
  std::vector<std::string> r;
  const VelJsonValore* a = elemento.Tipo == VelJsonLettore::Tipo::Oggetto ? elemento.Membro(array) : nullptr;
  if (!a || a->Tipo != VelJsonLettore::Tipo::Array) return r;
  std::unordered_set<std::string> visti;
  // The set receives a copy before the text is moved into the result. The comparison is exact, so
  // two spellings differing in case are both kept.
  for (const auto& voce : a->Elementi)
    if (auto t = Testo(voce, campo); t && !t->empty() && visti.insert(*t).second) r.push_back(std::move(*t));
  return r;
}

// For arrays that hold the strings directly, where Tutti expects objects with a field; items of
// other types are skipped.
std::vector<std::string> WRubricheRemote::Elenco(const VelJsonValore& elemento, std::string_view array) {
  std::vector<std::string> r;
  const VelJsonValore* a = elemento.Tipo == VelJsonLettore::Tipo::Oggetto ? elemento.Membro(array) : nullptr;
  if (!a || a->Tipo != VelJsonLettore::Tipo::Array) return r;
  for (const auto& voce : a->Elementi)
    if (voce.Tipo == VelJsonLettore::Tipo::Stringa && !voce.Testo.empty()) r.push_back(voce.Testo);
  return r;
}
