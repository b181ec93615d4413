#pragma once
// The CalDAV client of the calendar and task synchronisation: finds the calendar collections of an
// account, reads a collection's change tag and the ETags of its members, downloads members with
// calendar-multiget in groups of 50, and writes and deletes single resources with ETag
// preconditions. It moves iCalendar texts and hrefs only; it knows nothing of the calendar store.
//
// Safety rules that hold for every request:
//  - only https addresses are used, except plain http to the loopback interface;
//  - the Authorization value goes only to the origin (scheme, host, port) of the address asked:
//    redirects are followed by the client itself, a redirect to another origin goes without
//    credentials, and one from https to http is refused;
//  - hrefs from answers are taken only when they resolve to the origin of the address asked;
//  - every answer body has a size cap for its kind of request;
//  - answers are read as XML without document type declarations (no entities at all).
// The client holds no mutable state: operations may run at once on one client.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/WErrore.h"
#include "groupware/calremoto/WCalAutorizzazione.h"

class WHttp;
struct WHttpRichiesta;
struct WHttpRisposta;
struct WXmlElemento;

class WCalDavException : public WErrore {
 public:
  WCalDavException(std::string messaggio, std::optional<int32_t> stato)
      : WErrore(std::move(messaggio)), stato_(stato) {}
  VEL_ERRORE("WCalDavException", WCalDavException)
  // The HTTP status of the refused answer; nothing for a request refused before it was sent.
  std::optional<int32_t> Stato() const noexcept { return stato_; }
  // The server holds another version of the resource (412): its version wins.
  bool Conflitto() const noexcept { return stato_ == 412; }

 private:
  std::optional<int32_t> stato_;
};

struct WCalDavCalendario {
  std::string Href;                    // absolute URL of the collection
  std::string Nome;                    // never empty
  std::optional<std::string> Colore;   // "#RRGGBB" or nothing
  std::optional<std::string> CTag;     // as the server wrote it
  bool Scrivibile = true;
  bool operator==(const WCalDavCalendario&) const = default;
};

struct WCalDavRisorsa {
  std::string Href;  // absolute URL of the member
  std::string Etag;  // never empty, as the server wrote it (quotes included)
  bool operator==(const WCalDavRisorsa&) const = default;
};

// Readers of the multistatus answers (outside data: bounded, never throwing on odd content).
struct WCalDavMultistatus {
  // The document, or WDatiNonValidi when it is not well-formed XML or declares a document type.
  static std::unique_ptr<WXmlElemento> Leggi(std::string_view testo);
  // The text of an element: all text inside it, concatenated in document order, untrimmed (text
  // made only of white space counts as none).
  static std::string Testo(const WXmlElemento& e);
  // First element with this namespace and local name in the subtree (the element included).
  static const WXmlElemento* Cerca(const WXmlElemento& e, std::string_view ns, std::string_view nome);
  static const WXmlElemento* Figlio(const WXmlElemento& e, std::string_view ns, std::string_view nome);
  // The first DAV href inside the first `ns`:`nome` element, resolved against `base`; nothing when
  // missing or on another origin.
  static std::optional<std::string> HrefIn(const WXmlElemento& radice, std::string_view ns, std::string_view nome,
                                           std::string_view base);
  // The calendar collections of a Depth-1 listing of `home` that hold `componente`.
  static std::vector<WCalDavCalendario> Calendari(const WXmlElemento& radice, std::string_view home,
                                                  std::string_view componente);
  static std::optional<std::string> CTag(const WXmlElemento& radice);
  // The members of a collection with their ETags (the collection itself, sub-collections and
  // members without an ETag left out).
  static std::vector<WCalDavRisorsa> Etag(const WXmlElemento& radice, std::string_view collezione);
  // href → (ETag, iCalendar text) of a calendar-multiget answer.
  static std::map<std::string, std::pair<std::string, std::string>> Multiget(const WXmlElemento& radice,
                                                                            std::string_view collezione);
};

class WCalDavClient {
 public:
  static constexpr std::string_view NsDav = "DAV:";
  static constexpr std::string_view NsCalDav = "urn:ietf:params:xml:ns:caldav";
  static constexpr std::string_view NsCalendarServer = "http://calendarserver.org/ns/";
  static constexpr std::string_view NsIcal = "http://apple.com/ns/ical/";

  // Largest answer bodies read, by kind of request.
  struct Limiti {
    size_t Sonda = 1u << 20;             // principal, home and change-tag probes
    size_t Elenco = 16u << 20;           // calendar listing and ETag listing
    size_t Multiget = 64u << 20;         // one multiget group of at most 50 resources
    size_t Scrittura = 1u << 20;         // answers to PUT and DELETE
  };
  static constexpr size_t Gruppo = 50;   // hrefs per multiget
  static constexpr int MaxRedirect = 10;

  // The ETag precondition of a write or a deletion.
  struct Condizione {
    std::optional<std::string> Etag;
    // PUT: no ETag → If-None-Match "*" (create only); an empty text → no precondition (the caller
    // chose to overwrite); any other text → If-Match with the ETag, quoted when the server wrote it
    // bare. An ETag that cannot be written as an entity tag fails as a conflict (the server wins).
    void PerScrivere(WHttpRichiesta& r) const;
    // DELETE: If-Match as for PUT; no ETag or an empty one → no precondition.
    void PerEliminare(WHttpRichiesta& r) const;
    // The entity tag to send for a known ETag, or nothing when it cannot be one.
    static std::optional<std::string> Quotato(std::string_view etag);
  };

  explicit WCalDavClient(WHttp& http) : Http(http) {}

  WHttp& Http;
  WCalAutorizzazione Autorizzazione;
  Limiti Limite;

  // "Basic " and the base64 of the UTF-8 bytes of "user:password".
  static std::string Basic(std::string_view utente, std::string_view password);

  // Discovery from the address the user typed (or the one built for a Google account): principal
  // (the address, then "/.well-known/caldav" on its server), calendar home, then the calendars of
  // the home that hold `componente` ("VEVENT" or "VTODO"), in answer order.
  std::vector<WCalDavCalendario> CalendariAsync(const std::string& url, std::stop_token st,
                                                std::string_view componente);
  std::optional<std::string> CTagAsync(const std::string& url, std::stop_token st);
  std::vector<WCalDavRisorsa> EtagAsync(const std::string& url, std::stop_token st);
  // Downloads the given members in groups of at most 50 (hrefs on another origin are not asked).
  // Resources the server does not return are simply missing from the map.
  std::map<std::string, std::pair<std::string, std::string>> ScaricaAsync(const std::string& url,
                                                                         const std::vector<std::string>& hrefs,
                                                                         std::stop_token st);
  // Writes a resource; gives the new ETag header or nothing. 412 fails with Conflitto().
  std::optional<std::string> ScriviAsync(const std::string& url, const std::string& ics,
                                         const std::optional<std::string>& etag, std::stop_token st);
  // Deletes a resource; one already gone (404) counts as deleted.
  void EliminaAsync(const std::string& url, const std::optional<std::string>& etag, std::stop_token st);

  // PROPFIND with the given property elements (each "prefix:name", prefixes d, c, cs, ic); the 207
  // answer parsed.
  std::unique_ptr<WXmlElemento> PropfindAsync(const std::string& url, int32_t profondita,
                                              const std::vector<std::string_view>& proprieta, std::stop_token st,
                                              size_t maxCorpo);
  // One request with redirects, credentials and the 401 rule; gives the final answer.
  WHttpRisposta InviaAsync(std::string_view metodo, const std::string& url, const std::optional<std::string>& corpo,
                           std::optional<std::string_view> tipo, std::optional<int32_t> profondita,
                           const std::function<void(WHttpRichiesta&)>& gancio, std::stop_token st, size_t maxCorpo);

  // `href` resolved against `base` (RFC 3986) in one canonical text form: lower-case scheme and
  // host, no default port, dot segments removed, percent escapes normalised, no fragment. Nothing
  // when the result is not an absolute http(s) address.
  static std::optional<std::string> Assoluto(std::string_view base, std::string_view href);
  // Whether both addresses have the same scheme, host and port.
  static bool StessaOrigine(std::string_view a, std::string_view b);
  // Whether credentials may be sent to the address: https, or http to the loopback interface.
  static bool IndirizzoSicuro(std::string_view url);
};
