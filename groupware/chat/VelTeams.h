#pragma once
// The Teams chat service: accounts in "teams.json" (folder "teams" of the data folder), the refresh
// token of each Microsoft sign-in in the secret store under "teams-<id>", access tokens in memory,
// one polling loop per active account that asks Graph for the chats and brings new messages into
// the histories, and one state file "<id>.stato" per account (what was already logged, across
// restarts). Chat keys "teams|<account id>|<chat id>".
//
// Threads as in the other chat services; the service lock is never held during a Graph or sign-in
// request. One HTTP client serves every Graph request of the service.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "groupware/chat/VelServizioChat.h"
#include "groupware/chat/WGraphTeams.h"
#include "net/oauth2/WOAuth2.h"

class WSegnale;

class VelTeams : public VelServizioChat<VelAccountTeams, WGraphTeams> {
 public:
  // What the service knows of one chat of one account.
  struct StatoChat {
    std::string Nome;
    bool Gruppo = false;
    int64_t Ultimo = 0;  // UTC ticks of the newest logged message; 0 when none
    std::optional<WDataOraOffset> Aggiornata;  // in memory only
    bool operator==(const StatoChat&) const = default;
  };
  // The chat states of one account, in the order the service came to know the chats.
  struct Stati {
    std::vector<std::string> Ordine;
    std::map<std::string, StatoChat> Per;
    StatoChat* Trova(const std::string& chat);
    void Metti(const std::string& chat, StatoChat stato);
  };

  // `fornitore`: the Microsoft sign-in, none when not configured. `http`: the HTTP client for Graph
  // (not owned); null makes one of the service's own. `radiceGraph`: scheme and host of Graph.
  VelTeams(std::filesystem::path cartella, IVelSegreti& segreti, std::optional<WOAuth2Fornitore> fornitore,
           WHttp* http = nullptr, std::string radiceGraph = "https://graph.microsoft.com");
  ~VelTeams() override;
  VelTeams(const VelTeams&) = delete;
  VelTeams& operator=(const VelTeams&) = delete;

  // The limit of each Graph request (tests shorten it).
  std::chrono::milliseconds TempoRichiesta{WGraphHttp::kTempoRichiesta};
  // The wait between two polls (a send or a one-on-one chat ends it early).
  std::chrono::milliseconds Intervallo{std::chrono::seconds(15)};
  // The token source: the browser sign-in (with the address as hint) and the refresh. Unset: the
  // OAuth2 client over the provider with the Teams scopes.
  std::function<WOAuth2Token(const std::string&, std::stop_token)> Autorizza;
  std::function<WOAuth2Token(const std::string&, std::stop_token)> Rinnova;

  std::vector<VelChat> ComeChat() override;
  std::optional<std::string> ScriviAsync(const std::string& chiave, const std::string& testo,
                                         std::stop_token st) override;

  // None when signed in, else the text to show.
  std::optional<std::string> AccediAsync(const std::string& indirizzo, std::stop_token st);
  void TogliAccount(const std::string& id);
  std::optional<std::string> ScriviAPersonaAsync(const std::string& id, const std::string& indirizzo,
                                                 std::stop_token st);
  std::optional<std::string> ScriviAsync(const std::string& id, const std::string& chat, const std::string& testo,
                                         std::stop_token st);
  // Ends the account's wait so that the next poll starts at once.
  void Sveglia(const std::string& id);

  // The provider with the Teams scopes; none without a provider.
  std::optional<WOAuth2Fornitore> Fornitore() const;
  std::string Spiega(const WErrore& e) const;
  std::filesystem::path FileStato(const std::string& id) const { return cartella_ / (id + ".stato"); }
  // The chat's shown name for the user `io`.
  static std::string Nome(const WTeamsChat& chat, const std::string& io);
  // The state file's text and its reading (bad lines skipped, a later line replacing an earlier one).
  static std::string RigheStati(const Stati& stati);
  static Stati LeggiStati(const std::string& testo);
  // A copy of the account's chat states (loaded from the state file on first use).
  Stati StatiDi(const std::string& id);

 protected:
  Collegamento::Passi Passi(const std::shared_ptr<VelAccountTeams>& account) override;

 private:
  std::string TokenAsync(const std::string& id, std::stop_token st);
  WGraphTeams Graph(const std::string& id);
  void ControllaAsync(const std::string& id, std::stop_token st);
  Stati& StatiBloccati(const std::string& id);  // lock held
  void SalvaStati(const std::string& id);
  std::shared_ptr<WSegnale> Segnale(const std::string& id);
  // Stops an account and forgets its secret, state file, states and token.
  void Dimentica(const std::string& id);

  std::unique_ptr<WHttp> proprio_;
  WHttp& http_;
  std::optional<WOAuth2Fornitore> fornitore_;
  std::string radice_;
  std::mutex salvataggio_;  // orders the writes of the state files
  std::map<std::string, Stati> stati_;
  std::map<std::string, std::pair<std::string, int64_t>> token_;  // id → (access token, expiry UTC ticks)
  std::map<std::string, std::shared_ptr<WSegnale>> sveglie_;
};
