#pragma once
// OAuth2 (RFC 6749) for the Google and Microsoft sign-ins: the provider description, the token set,
// the token endpoint request (refresh grant, authorisation-code exchange), the signed-in identity
// read from an OpenID Connect id_token, and the browser sign-in with PKCE S256 (RFC 7636) and a
// redirect to a listener on the loopback interface (RFC 8252).
//
// Every endpoint address comes from the provider, so tests point them at loopback fakes. Tokens,
// codes and the PKCE verifier never reach the log.

#include <chrono>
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
#include "foundation/base/WTempo.h"

class WHttp;

class WOAuth2Exception : public WErrore {
 public:
  explicit WOAuth2Exception(std::string messaggio) : WErrore(std::move(messaggio)) {}
  VEL_ERRORE("WOAuth2Exception", WOAuth2Exception)
};

struct WOAuth2Fornitore {
  std::string UrlAutorizzazione;
  std::string UrlToken;
  std::string Ambito;  // scope names separated by single spaces
  std::string IdClient;
  std::optional<std::string> SegretoClient;  // sent only when non-empty
  // Extra query parameters of the authorisation request, in this order.
  std::vector<std::pair<std::string, std::string>> Parametri;
  std::string HostRitorno = "127.0.0.1";  // host of the loopback redirect address

  static WOAuth2Fornitore Google(std::string idClient, std::string segretoClient);
  static WOAuth2Fornitore Microsoft(std::string idClient, std::string tenant);
};

struct WOAuth2Token {
  std::string Accesso;
  std::optional<std::string> Rinnovo;
  std::optional<std::string> Identita;
  WDataOraOffset Scadenza;
};

class WOAuth2 {
 public:
  // With no client, the object makes its own (released with it); token requests run under
  // TempoLimiteRichiesta either way.
  explicit WOAuth2(WOAuth2Fornitore fornitore, WHttp* http = nullptr);
  ~WOAuth2();
  WOAuth2(const WOAuth2&) = delete;
  WOAuth2& operator=(const WOAuth2&) = delete;

  WOAuth2Fornitore Fornitore;
  // Opens the authorisation page; true when the address was handed over.
  std::function<bool(const std::string&)> ApriBrowser = &WOAuth2::ApriBrowserDiSistema;
  std::string TestoPagina = "Accesso completato. Puoi chiudere questa finestra e tornare al programma.";
  std::chrono::milliseconds AttesaMassima{std::chrono::seconds(300)};
  // How long one connection to the redirect listener may take to send its request line.
  std::chrono::milliseconds AttesaRichiesta{std::chrono::seconds(10)};
  std::chrono::milliseconds TempoLimiteRichiesta{std::chrono::seconds(30)};
  // The clock that dates token expiry (tests set their own).
  const WOrologio* Orologio = &WOrologio::Sistema();

  // The refresh-token grant. The refresh token given stays in the result when the server issues none.
  WOAuth2Token RinnovaAsync(const std::string& tokenRinnovo, std::stop_token st = {});
  // The browser sign-in: returns the tokens, or throws WOAuth2Exception, WAnnullato or a network failure.
  WOAuth2Token AutorizzaAsync(const std::optional<std::string>& suggerimento, std::stop_token st = {});

  // The SASL XOAUTH2 initial response (standard base64 with padding).
  static std::string XOAuth2(std::string_view utente, std::string_view tokenAccesso);
  // Hands the address to the desktop's URL opener (no shell); false when it cannot be started.
  [[nodiscard]] static bool ApriBrowserDiSistema(const std::string& indirizzo);

  // One token request with the form fields in order ("client_secret" appended when the provider has
  // one). `rinnovoAttuale` is the refresh token already held.
  WOAuth2Token RichiediTokenAsync(std::vector<std::pair<std::string, std::string>> campi,
                                  const std::optional<std::string>& rinnovoAttuale, std::stop_token st);
  // "email", else "preferred_username", else "upn" of the id_token's payload (non-empty strings only).
  static std::optional<std::string> IdentitaDa(const std::optional<std::string>& idToken);
  // The query parameters of an HTTP request line ("GET /?code=...&state=... HTTP/1.1").
  static std::map<std::string, std::string> ParametriQuery(std::string_view rigaRichiesta);
  static std::string Base64Url(std::string_view byte);
  // "accesso non completato entro <minutes> minuti", the minutes in the interface's culture.
  static std::string TestoAttesaScaduta(std::chrono::milliseconds attesa);
  // The page sent to the browser with the answer.
  std::string Pagina() const;

 private:
  struct Ascolto;
  std::map<std::string, std::string> AttendiRitornoAsync(Ascolto& ascolto, std::stop_token st,
                                                         std::chrono::steady_clock::time_point scadenza);
  std::optional<std::string> LeggiRichiestaAsync(int fd, Ascolto& ascolto, std::stop_token st,
                                                 std::chrono::steady_clock::time_point scadenza);

  WHttp* http_;
  std::unique_ptr<WHttp> proprio_;
};
