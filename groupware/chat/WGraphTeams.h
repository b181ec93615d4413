#pragma once
// Teams chats through Microsoft Graph: the signed-in user, the chats with their members (paged),
// the newest messages of a chat, sending a plain-text message and creating a one-on-one chat. Every
// request goes through the shared Graph HTTP layer (retries on throttling, error texts).
//
// Failures: those of WGraphHttp (WGraphException with the status, HTTP failures, time-outs) and
// whatever the header function raises.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/WTempo.h"
#include "net/graph/WGraphHttp.h"

struct WTeamsMembro {
  std::optional<std::string> Id;
  std::string Nome;  // never empty
  bool operator==(const WTeamsMembro&) const = default;
};

struct WTeamsChat {
  std::string Id;
  std::optional<std::string> Argomento;
  std::string Tipo;  // "group" when Graph gives none
  std::shared_ptr<const std::vector<WTeamsMembro>> Membri;  // compares by identity
  std::optional<WDataOraOffset> Aggiornata;
  bool operator==(const WTeamsChat&) const = default;
};

struct WTeamsMessaggio {
  std::string Id;
  std::string Autore;
  std::string AutoreId;
  std::string Testo;
  WDataOraOffset Ora;
  bool operator==(const WTeamsMessaggio&) const = default;
};

class WGraphTeams {
 public:
  static constexpr int kPagineMassime = 100;

  explicit WGraphTeams(WHttp& http) : http_(http) {}

  std::string Base = "https://graph.microsoft.com/v1.0";
  WGraphHttp::Autorizzatore Autorizzazione;
  // Bounds each request, as for the other Graph calls (a silent or dripping server included).
  std::chrono::milliseconds TempoLimite{WGraphHttp::kTempoRichiesta};
  // UTC ticks for messages without a readable time; unset: the system clock.
  std::function<int64_t()> Adesso;

  WGraphHttp Http() const {
    WGraphHttp g(http_, Base, Autorizzazione);
    g.TempoLimite = TempoLimite;
    return g;
  }

  // (identifier, address): "mail", else "userPrincipalName"; "" for what Graph does not give.
  std::pair<std::string, std::string> IoAsync(std::stop_token st);
  // The user's chats; pages are followed while fewer than `massimo` were read (a repeated or empty
  // link, or more than kPagineMassime pages, ends the reading).
  std::vector<WTeamsChat> ChatAsync(int32_t massimo, std::stop_token st);
  // The newest messages (count clamped to 1..50), oldest first; deleted and system messages left out.
  // With `dopoUtc`, older pages are followed while the oldest message read is still later than that
  // instant (at most kPagineMessaggi pages), so a busy chat is read back to what was already seen.
  std::vector<WTeamsMessaggio> MessaggiAsync(const std::string& chat, int32_t quanti, std::stop_token st,
                                             std::optional<int64_t> dopoUtc = std::nullopt);
  static constexpr int kPagineMessaggi = 25;
  std::optional<std::string> ScriviAsync(const std::string& chat, const std::string& testo, std::stop_token st);
  std::string ChatConAsync(const std::string& io, const std::string& indirizzo, std::stop_token st);

  // One element of a chats page or of a messages page; none when it is skipped.
  [[nodiscard]] static std::optional<WTeamsChat> LeggiChat(const VelJsonValore& e);
  [[nodiscard]] static std::optional<WTeamsMessaggio> LeggiMessaggio(const VelJsonValore& e, int64_t adessoUtc);

 private:
  int64_t Ora() const;
  WHttp& http_;
};
