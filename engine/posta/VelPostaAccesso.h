#pragma once
// Engine family: sign-in with Google and Microsoft.
// Owns the browser sign-in, the add of an account that signs in that way, and the access tokens:
// the cache of access tokens by account Id (used while more than 5 minutes of one are left, else
// renewed with the refresh token) and the refresh tokens a provider rotated for an account not (yet)
// in the list, kept for the add under way.
// Lock: accessiM_ guards both maps; it is never held across the network, a neighbour's call or an
// event, nor together with another engine lock.
// Core parts used: the sign-in providers read at construction, the HTTP client of the token
// requests, the engine's clock, the browser opener and the PaginaAccesso event; its neighbours
// (the accounts family's check and save) through IVelViciniAccesso.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordAccount.h"
#include "net/oauth2/WOAuth2.h"

class IVelViciniAccesso;
class WHttp;
class WOrologio;

class VelPostaAccesso {
 public:
  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    const std::optional<WOAuth2Fornitore>& Google;
    const std::optional<WOAuth2Fornitore>& Microsoft;
    WHttp& Http;
    const WOrologio& Orologio;
    // Opens the sign-in page (null: the system browser).
    const std::function<bool(const std::string&)>& ApriBrowser;
    WEvento<const std::string&>& PaginaAccesso;
  };
  VelPostaAccesso(Nucleo nucleo, IVelViciniAccesso& vicini);
  VelPostaAccesso(const VelPostaAccesso&) = delete;
  VelPostaAccesso& operator=(const VelPostaAccesso&) = delete;

  // The sign-in provider of a kind: Google, Microsoft (with the Microsoft Graph permissions when
  // `perGraph`), nothing for password accounts or a sign-in that is not active.
  [[nodiscard]] std::optional<WOAuth2Fornitore> FornitoreOAuth(VelAutenticazione tipo, bool perGraph) const;
  // The Microsoft provider asking for the Graph mail permissions and offline access, or nothing.
  [[nodiscard]] std::optional<WOAuth2Fornitore> MicrosoftGraph() const;
  // "Microsoft" for Microsoft, "Google" for anything else.
  static std::string NomeFornitore(VelAutenticazione tipo);
  // A Microsoft sign-in refusal explained (conditional access, admin consent), else the message.
  static std::string SpiegaOAuth(const std::string& messaggio);
  // One browser sign-in with `indirizzo` as the login hint; PaginaAccesso is raised with the page's
  // address just before the browser is asked to open it.
  WOAuth2Token AccediAsync(VelAutenticazione tipo, const std::string& indirizzo, std::stop_token st, bool perGraph);
  // Browser sign-in, account check with the new tokens, then the account and its refresh token are
  // stored. Nothing on success, else the user's text; cancellation throws.
  std::optional<std::string> AggiungiConOAuthAsync(VelAccount account, VelAutenticazione tipo, std::stop_token st);
  // A valid access token for an OAuth account: the cached one while more than 5 minutes of it are
  // left, else renewed with the refresh token `rinnovo`. A refresh token the provider rotated is
  // stored for an account in the list, else kept for the add under way.
  std::string TokenAccessoAsync(const VelAccount& account, const std::string& rinnovo, std::stop_token st);
  // Forgets the account's cached access token (a server refused it).
  void DimenticaAccesso(const VelAccount& account);

 private:
  struct Accesso {
    std::string Token;
    WDataOraOffset Scadenza;
  };

  Nucleo n_;
  IVelViciniAccesso& vicini_;

  mutable std::mutex accessiM_;
  std::map<std::string, Accesso> accessi_;
  std::map<std::string, std::string> rinnoviInAttesa_;
};
