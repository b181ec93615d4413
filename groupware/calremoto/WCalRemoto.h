#pragma once
// What every calendar and task pass, connect and subscription of the calendar service shares: the
// HTTP client of one pass, the user text of a failed request, the authenticated CalDAV and Graph
// clients of a connected account, and the in-memory cache of OAuth access tokens.
//
// Credentials live in the secret store under the key every calendar of the account holds:
// "user\npassword" (CalDAV), "google\n<refresh token>" (Google over CalDAV), "graph\n<refresh
// token>" (Microsoft 365). Access tokens are cached per key for min(lifetime − margin, 50 minutes);
// a server's 401 drops the cached token and the client retries once with a fresh one; a refresh
// token that the provider rotates is stored in place of the old one.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/base/WTempo.h"
#include "net/http/WHttp.h"
#include "net/oauth2/WOAuth2.h"

class IVelSegreti;
class WCalDavClient;
class WGraphCalendari;
class WGraphAttivita;

class WCalRemoto {
 public:
  // Host markers of the failure texts; they match the Google CalDAV root below and Graph's root.
  static constexpr std::string_view HostGoogle = "apidata.googleusercontent.com";
  static constexpr std::string_view RadiceGoogleCalDav = "https://apidata.googleusercontent.com/caldav/v2/";
  static constexpr std::string_view AmbitoGoogle = "https://www.googleapis.com/auth/calendar";
  static constexpr std::string_view AmbitoMicrosoft = "https://graph.microsoft.com/Calendars.ReadWrite offline_access";

  struct Opzioni {
    std::string BaseGraph = "https://graph.microsoft.com/v1.0";
    // Base of every pass's HTTP client (tests add their CA); the user agent and the 60-second
    // request limit are set over it.
    WHttp::Opzioni Http;
    std::chrono::milliseconds TempoRichiesta{std::chrono::seconds(60)};
    // Taken off the lifetime the token server announces, so that a token is never used at its end.
    std::chrono::seconds Margine{std::chrono::minutes(5)};
    std::chrono::seconds DurataMassima{std::chrono::minutes(50)};
    const WOrologio* Orologio = &WOrologio::Sistema();
    // Makes each pass's HTTP client from the options above (tests put a recording client).
    std::function<std::unique_ptr<WHttp>(WHttp::Opzioni)> Fabbrica;
  };

  // `google` and `microsoft` are the program's sign-in registrations (nothing when not
  // configured); the calendar service uses copies with the calendar scopes.
  WCalRemoto(IVelSegreti* segreti, const std::optional<WOAuth2Fornitore>& google,
             const std::optional<WOAuth2Fornitore>& microsoft);
  WCalRemoto(IVelSegreti* segreti, const std::optional<WOAuth2Fornitore>& google,
             const std::optional<WOAuth2Fornitore>& microsoft, Opzioni opzioni);
  ~WCalRemoto();
  WCalRemoto(const WCalRemoto&) = delete;
  WCalRemoto& operator=(const WCalRemoto&) = delete;

  const std::string BaseGraph;
  const std::optional<WOAuth2Fornitore> GoogleCalendario;
  const std::optional<WOAuth2Fornitore> MicrosoftCalendario;

  // A new HTTP client for one pass, owned by the caller.
  std::unique_ptr<WHttp> NuovoHttp() const;

  // The user text of a failed request to `url` (translated). Matches the exact exception class.
  static std::string SpiegaCalDav(const std::exception& e, const std::optional<std::string>& url,
                                  std::string_view hostGraph = "graph.microsoft.com");
  std::string Spiega(const std::exception& e, const std::optional<std::string>& url) const;
  // The user text of a request to `url` that never got an answer (no address, refused, a server
  // certificate not trusted, no reply in time), or nullopt for any other failure.
  static std::optional<std::string> SpiegaRete(const std::exception& e, std::string_view url);

  // The CalDAV client of an account over the pass's HTTP client (which must outlive it): a bearer
  // token for "google\n..." secrets (when Google sign-in is configured), Basic for "user\npassword",
  // no credentials otherwise.
  std::unique_ptr<WCalDavClient> Client(WHttp& http, const std::string& chiave);
  // The Graph calendars client of a Microsoft 365 account, rooted at BaseGraph.
  std::unique_ptr<WGraphCalendari> Graph(WHttp& http, const std::string& chiave);

  // The "Bearer ..." value of a Graph account: cached, else refreshed with the stored refresh token
  // (a rotated one is stored). Nothing when the account has no usable secret or Microsoft sign-in
  // is not configured. `rinnova` drops the cached token first.
  std::optional<std::string> IntestazioneGraph(WHttp* http, const std::string& chiave, std::stop_token st,
                                               bool rinnova);
  std::optional<std::string> IntestazioneGoogle(WHttp* http, const std::string& chiave, std::stop_token st,
                                                bool rinnova);

  // Caches a token (the connects hand over the token of their sign-in).
  void Memorizza(const std::string& chiave, const WOAuth2Token& token);
  // The cached access token while it is valid.
  std::optional<std::string> InCache(const std::string& chiave) const;
  void Dimentica(const std::string& chiave);

  // --- Microsoft To Do (WCalRemotoToDo.cpp) ---
  static constexpr std::string_view AmbitoToDo = "https://graph.microsoft.com/Tasks.ReadWrite offline_access";
  // The To Do sign-in: the Microsoft registration with the To Do scope; nothing when not configured.
  std::optional<WOAuth2Fornitore> MicrosoftToDo() const;
  // The To Do client of an account ("todo\n<refresh token>"), rooted at BaseGraph.
  std::unique_ptr<WGraphAttivita> ToDo(WHttp& http, const std::string& chiave);
  std::optional<std::string> IntestazioneToDo(WHttp* http, const std::string& chiave, std::stop_token st,
                                              bool rinnova);
  // --- end To Do ---

  // A copy of a provider with another scope.
  static WOAuth2Fornitore ConAmbito(const WOAuth2Fornitore& f, std::string_view ambito);

 private:
  struct Voce {
    std::string Token;
    int64_t Scadenza = 0;  // UTC ticks
  };
  std::optional<std::string> Rinnova(WHttp* http, const std::string& chiave, const WOAuth2Fornitore& fornitore,
                                     std::string_view prefisso, const std::string& rinnovo, std::stop_token st);

  IVelSegreti* segreti_;
  Opzioni opzioni_;
  mutable std::mutex m_;
  std::map<std::string, Voce> token_;
};
