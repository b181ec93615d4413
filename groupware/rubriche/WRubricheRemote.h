#pragma once
// Reads the contacts of linked address books: CardDAV (discovery of a user's address books, then
// every vCard of a book), the user's Google contacts (People API connections) and the user's
// Microsoft contacts (Graph). Nothing is ever written to the servers.
//
// Credentials stay with the server they belong to:
//  - an Authorization value goes only over https, or over plain http to a loopback host;
//  - redirects are followed here, and the Authorization value only while the address keeps the
//    first request's origin (scheme, host and port);
//  - hrefs and next-page links from a server are used only on the origin they were given for
//    (the server address of a discovery, the Graph root of a contact listing).
// Answer bodies are capped per kind of request, and paging stops on an empty or repeated page token
// or link.
//
// All operations block the calling thread, honour the stop token and never retry; the time limit is
// the HTTP client's. Every failure ends the whole operation: no partial list is returned. Messages
// are plain Italian texts for the caller to show or log unchanged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WXml.h"
#include "foundation/schema/VelJson.h"
#include "net/http/WHttp.h"

// One contact as its source gives it.
struct WContattoRemoto {
  std::string Id;      // vCard UID or resource href, People resource name, Graph id; may be empty
  std::string Nome;    // display name; may be empty
  std::vector<std::string> Email;     // best first
  std::vector<std::string> Telefoni;
  std::string Organizzazione;
  std::string Soprannome;
  bool operator==(const WContattoRemoto&) const = default;
};

// One CardDAV address book: the absolute address of its collection and its display name.
struct WCardDavRubrica {
  std::string Href;
  std::string Nome;
  bool operator==(const WCardDavRubrica&) const = default;
};

// What a CardDAV reading tells beside the contacts: where each came from, and the members the
// server answered without their card (a 404, say, or a card with nothing readable in it).
struct WLetturaCardDav {
  std::vector<std::string> Risorse;  // the href of each contact returned, in the same order
  std::vector<std::string> NonDate;  // hrefs listed without their data, in answer order
};

// A failed address book request, with the HTTP status when there was one.
class WRubricaException : public WErrore {
 public:
  explicit WRubricaException(std::string messaggio, std::optional<int32_t> stato = std::nullopt)
      : WErrore(std::move(messaggio)), stato_(stato) {}
  VEL_ERRORE("WRubricaException", WRubricaException)
  std::optional<int32_t> Stato() const noexcept { return stato_; }
  // An address book past one of the reading limits (answer size, contact size, contact count).
  static WRubricaException Limite(std::string messaggio) {
    WRubricaException e(std::move(messaggio));
    e.limite_ = true;
    return e;
  }
  bool OltreIlLimite() const noexcept { return limite_; }

 private:
  std::optional<int32_t> stato_;
  bool limite_ = false;
};

class WRubricheRemote {
 public:
  // Yields the Authorization header value for the next request, or none to send it without.
  using Fornitore = std::function<std::optional<std::string>(std::stop_token)>;

  // The client is shared and must outlive this object.
  explicit WRubricheRemote(WHttp& http);

  // Called once before every request; unset: requests go without Authorization.
  Fornitore Autorizzazione;
  std::string RadiceGoogle = "https://people.googleapis.com/v1";
  std::string RadiceGraph = "https://graph.microsoft.com/v1.0";
  // Largest answer bodies: discovery answers, a whole address book, one page of a JSON listing.
  size_t MaxCorpoScoperta = size_t(16) << 20;
  static constexpr size_t kMaxCorpoRubrica = size_t(512) << 20;
  size_t MaxCorpoRubrica = kMaxCorpoRubrica;
  size_t MaxCorpoPagina = size_t(32) << 20;
  // An address book is read as it arrives: the largest single answer element (one contact) held
  // at a time, and the most contacts kept.
  static constexpr size_t kMaxVoceRubrica = size_t(4) << 20;
  static constexpr size_t kMaxContatti = 200000;
  size_t MaxVoceRubrica = kMaxVoceRubrica;
  size_t MaxContatti = kMaxContatti;
  // Most pages read from one listing; more fail the operation.
  int MaxPagine = 10000;
  // Most redirects followed by one request.
  int MaxRedirect = 5;

  // "Basic " and the base64 of the UTF-8 bytes of user name, ":" and password.
  static std::string Basic(std::string_view utente, std::string_view password);

  // The address books of the user at a server address (absolute), in answer order.
  std::vector<WCardDavRubrica> RubricheAsync(const std::string& server, std::stop_token st);
  // Every vCard of an address book collection; `lettura`, when given, gets where each came from
  // and the members left without their card.
  std::vector<WContattoRemoto> ContattiCardDavAsync(const std::string& rubrica, std::stop_token st,
                                                    WLetturaCardDav* lettura = nullptr);
  // The user's Google contacts, every page.
  std::vector<WContattoRemoto> ContattiGoogleAsync(std::stop_token st);
  // The user's Microsoft contacts, every page.
  std::vector<WContattoRemoto> ContattiMicrosoftAsync(std::stop_token st);

  // The href inside the property `nomeLocale` asked for with `proprieta` (depth 0); none when the
  // server has no such property or answers 404 or 405.
  std::optional<std::string> ProprietaAsync(const std::string& url, std::string_view proprieta,
                                            std::string_view nomeLocale, std::stop_token st);
  std::unique_ptr<WXmlElemento> PropfindAsync(const std::string& url, std::string_view profondita,
                                              std::string_view proprieta, std::stop_token st);
  // One WebDAV request whose answer must be a 2xx XML document.
  std::unique_ptr<WXmlElemento> XmlAsync(std::string_view metodo, const std::string& url, std::string_view profondita,
                                         std::string_view corpo, std::stop_token st);
  // One GET whose answer must be a 2xx JSON document.
  VelJsonValore JsonAsync(const std::string& url, std::stop_token st);

  // JSON accessors.
  // The string value of a member of an object, or none.
  static std::optional<std::string> Testo(const VelJsonValore& elemento, std::string_view nome);
  // The first non-empty Testo(item, campo) over the items of the array member `array`, or "".
  static std::string Primo(const VelJsonValore& elemento, std::string_view array, std::string_view campo);
  // The non-empty Testo(item, campo) values of the array member, in order, without repeats.
  static std::vector<std::string> Tutti(const VelJsonValore& elemento, std::string_view array, std::string_view campo);
  // The non-empty string items of the array member, in order, repeats kept.
  static std::vector<std::string> Elenco(const VelJsonValore& elemento, std::string_view array);

 private:
  // `ricevi`, when set, takes the body of a successful answer in pieces (WHttpRichiesta::Ricevi);
  // other answers come without a body.
  WHttpRisposta Invia(std::string_view metodo, const std::string& url, std::vector<std::pair<std::string, std::string>> intestazioni,
                 std::optional<std::string> corpo, size_t maxCorpo, std::stop_token st,
                 std::function<bool(std::string_view)> ricevi = {});
  WHttp& http_;
};
