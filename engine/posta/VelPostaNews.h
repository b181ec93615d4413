#pragma once
// Engine family: newsgroups.
// Owns the news servers with their subscribed groups ("<archive>/.wmail/news.json", read on first
// use): the test and save of a server (its password in the secret store), the group search,
// subscriptions, the refresh that stores new articles in "News/<group>", replies to a group and the
// posting of an article (never through the outbox).
// Lock: newsM_ guards the list alone; it is never held across the network, the archive or an
// event. A refresh works on copies taken under the lock and merges what it learnt (marks, problems,
// the time of the check) back into the live records under the lock, so a server edited or a group
// unsubscribed meanwhile is never overwritten or brought back. The refresh gate lets one refresh
// run at a time (a forced one waits for it).
// Core parts used: the archive, the secret store, the engine's clock, the protocol-log setting, the
// PostaCambiata event (raised outside the lock); its neighbours through IVelViciniNews.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/posta/VelCancello.h"
#include "engine/posta/VelInvio.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordListe.h"
#include "net/conn/WConnessione.h"

class IVelSegreti;
class IVelViciniNews;
class WMailStore;
class WMimeHeaders;
class WNntpClient;
class WOrologio;
struct WNntpGruppo;

class VelPostaNews {
 public:
  // `registroProtocolli`: the user's protocol-log setting, read at every connection.
  VelPostaNews(WMailStore& archivio, IVelSegreti& segreti, const WOrologio& orologio,
               const std::atomic<bool>& registroProtocolli, WEvento<>& postaCambiata, IVelViciniNews& vicini);
  VelPostaNews(const VelPostaNews&) = delete;
  VelPostaNews& operator=(const VelPostaNews&) = delete;

  // "<archive>/.wmail/news.json".
  std::filesystem::path FileNews() const;
  // A copy of the news servers with their subscriptions, read from the file on first use.
  std::vector<VelServerNews> ServerDiNews();
  // The folder of a group ("News/<group>"), created when missing. A name that is no valid group
  // name is refused with WArgomentoNonValido.
  std::string CartellaGruppo(const std::string& gruppo);
  // The server Id and the group name of the subscription that owns a folder.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> GruppoDi(const std::string& cartella);
  // A connected client, signed in when the server has a user (the stored password, "" without one).
  std::unique_ptr<WNntpClient> ConnettiNewsAsync(const VelServerNews& server, std::stop_token st);
  // The protocol log of a news server ("NNTP <host> <line>"), or nothing when the log is off.
  WRegistro RegistroNews(const VelServerNews& server) const;
  // Tests the server (with `password` when given, else the stored one) and, when it answers, stores
  // it (taking over the groups of a stored server with the same Id) and the password. Nothing on
  // success, else the text to show; a failed test leaves no password behind.
  std::optional<std::string> SalvaServerNewsAsync(VelServerNews server, const std::optional<std::string>& password,
                                                  std::stop_token st);
  // Removes a server with its password and the folders of its groups.
  void TogliServerNews(const std::string& id);
  // The server's groups matching the filter ("*filter*" when it holds no wildmat), by name.
  std::vector<WNntpGruppo> CercaGruppiAsync(const std::string& serverId, const std::string& filtro, std::stop_token st);
  static int PerNome(const WNntpGruppo& a, const WNntpGruppo& b);
  // Subscribes and runs a forced refresh: its new articles; 0 when the group was subscribed.
  int32_t IscrivitiAsync(const std::string& serverId, const std::string& gruppo, std::stop_token st);
  // Unsubscribes the group on every server and deletes its folder: the messages deleted.
  int32_t Disiscriviti(const std::string& gruppo);
  // New articles of every server (unforced: servers refreshed in the last 15 minutes are skipped,
  // and 0 when a refresh is running).
  int32_t AggiornaNewsAsync(bool forza, std::stop_token st);
  // New articles of one group into its folder; `gruppo` gets the new mark and problem.
  int32_t ScaricaGruppoAsync(WNntpClient& client, VelGruppoNews& gruppo, std::stop_token st);
  // The groups a reply to the message goes to; nothing outside "News/".
  [[nodiscard]] std::optional<std::string> GruppiDi(int32_t id);
  [[nodiscard]] std::optional<std::string> GruppiDi(const WMimeHeaders& intestazioni, const std::string& cartella);
  // Empties every server's group list (the "News" archive was removed).
  void DimenticaGruppi();
  // A reply to the groups of a stored article.
  VelBozza RispondiAlGruppo(int32_t id);
  // The server that posts to these groups: the one subscribed to the first, else the first server.
  [[nodiscard]] std::optional<VelServerNews> ServerPer(const std::string& newsgroups);
  [[nodiscard]] std::optional<std::string> ControllaNews(const VelBozza& bozza);
  // Posts the draft (never through the outbox).
  VelRisultatoInvio ScriviNelGruppoAsync(VelBozza& bozza, std::stop_token st);

  static constexpr std::chrono::minutes IntervalloNews{15};

 private:
  std::vector<VelServerNews>& ServerNews();  // caller holds newsM_
  void SalvaNews();                          // caller holds newsM_
  void UnisciNews(const VelServerNews& copia);
  std::unique_ptr<WNntpClient> ConnettiNews(const VelServerNews& server, const std::string& password,
                                            std::stop_token st);

  WMailStore& archivio_;
  IVelSegreti& segreti_;
  const WOrologio& orologio_;
  const std::atomic<bool>& registroProtocolli_;
  WEvento<>& postaCambiata_;
  IVelViciniNews& vicini_;

  std::mutex newsM_;
  std::optional<std::vector<VelServerNews>> news_;
  VelCancello cancelloNews_;
};
