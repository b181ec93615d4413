#pragma once
// Engine family: JMAP and Graph accounts.
// Owns what the engine does with JMAP and Microsoft Graph accounts: their clients and account
// checks, how their failures are told apart and worded, the alignment of the local folder tree
// with the server's folders, one synchronisation of each kind (the queued actions first, then the
// folders and the messages), sending and drafts through them, and the replay of queued offline
// actions and folder commands on their servers (a change queued while a move waits follows the
// moved message, whose uid stays).
// Lock: none of its own. A synchronisation, a replay and a folder command hold the account's
// folder-id map writer lock (the id-map family's) from reading the map to saving it; the message-id
// maps guard themselves. PostaCambiata and the status line are raised with only that lock held.
// Core parts used: the archive, the HTTP client, the secret store, the PostaCambiata event, the
// Graph service root and the throttling wait of the Graph clients; its neighbours (the sign-in
// family's tokens and texts, the id-map family, the status line, the problem texts and the special
// folders of an account root) through IVelViciniRemoto.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/posta/VelMappaRemota.h"
#include "engine/posta/VelPostaRemota.h"
#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordAccount.h"
#include "mail/archive/WMailRecord.h"

class IVelSegreti;
class IVelViciniRemoto;
class WErrore;
class WGraphPosta;
class WHttp;
class WJmapClient;
class WMailStore;
struct WJmapEmail;
struct WMailAzione;

class VelPostaRemoto {
 public:
  using PerUid = std::map<uint32_t, WMailRecord>;
  // Removal candidates of a Graph synchronisation: (remote message id, folder that reported it).
  using Candidati = std::vector<std::pair<std::string, std::string>>;

  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    WMailStore& Archivio;
    WHttp& Http;
    IVelSegreti& Segreti;
    WEvento<>& PostaCambiata;
    // The Graph service root, and the throttling wait of the Graph clients (empty keeps the client's).
    const std::string& RadiceGraph;
    const std::function<void(std::chrono::seconds, std::stop_token)>& DormiGraph;
    // The clock of the retry waits of the queued changes.
    const WOrologio* Orologio = &WOrologio::Sistema();
  };
  VelPostaRemoto(Nucleo nucleo, IVelViciniRemoto& vicini);
  VelPostaRemoto(const VelPostaRemoto&) = delete;
  VelPostaRemoto& operator=(const VelPostaRemoto&) = delete;

  // --- Clients, account checks, failures ---
  // A JMAP client connected to the account's server (a host name, or a whole session address
  // beginning with "http://" or "https://") with its user and the secret; failures propagate.
  std::unique_ptr<WJmapClient> NuovoJmapAsync(const VelAccount& account, const std::string& segreto,
                                              std::stop_token st);
  // A Graph mail client at RadiceGraph whose every request carries a bearer token obtained for the
  // account from the secret (its refresh token).
  std::unique_ptr<WGraphPosta> NuovoGraph(const VelAccount& account, const std::string& segreto);
  // Whether a failure on a JMAP or Graph account is the server's or the network's (a cancellation
  // is only when `st`, the caller's token, did not ask for it).
  static bool ErroreRemoto(const WErrore& errore, std::stop_token st);
  // The user's text of such a failure.
  std::string SpiegaRemoto(const WErrore& errore, const VelAccount& account) const;
  // Asks a Microsoft Graph account for its mailbox address (nothing on success, else the user's
  // text). Cancellation and failures that are not the server's or the network's propagate.
  std::optional<std::string> VerificaGraphAsync(const VelAccount& account, const std::string& segreto,
                                                std::stop_token st);
  // Connects to a JMAP account's server and lists its mailboxes (nothing on success, else the
  // user's text). Cancellation and failures that are not the server's or the network's propagate.
  std::optional<std::string> VerificaJmapAsync(const VelAccount& account, const std::string& segreto,
                                               std::stop_token st);

  // --- Folder alignment and known messages ---
  // Aligns the local tree with the server's folders (creating, rebuilding, deleting local folders);
  // the folder-id map is updated, not saved. Sorted with OrdineCartelle.
  std::vector<VelCartellaLocale> AllineaCartelle(const VelAccount& account, const std::vector<VelCartellaRemota>& remote,
                                                 VelCartelleRemote& cartelle);
  // The folder's names from the root down (at most 50; "INBOX" for the inbox).
  static std::vector<std::string> Livelli(const VelCartellaRemota& cartella,
                                          const std::map<std::string, VelCartellaRemota>& perId);
  static bool OrdineCartelle(const VelCartellaLocale& a, const VelCartellaLocale& b);
  // The account's stored messages that carry a uid, by uid.
  PerUid MailPerUid(const VelAccount& account);
  // Brings the local copy of a known message in line with the server's folder, flags (inside
  // `maschera`) and labels (when given); false when the message is not known locally. A flag or the
  // labels changed here since `perUid` was read (a change not sent yet) keep their local state; the
  // write is made over the record as read, which is read again when another writer changed it.
  bool AggiornaNota(VelMappaRemota& mappa, PerUid& perUid, const std::string& id, const std::string& cartella,
                    WMailFlags flag, WMailFlags maschera, const std::optional<std::vector<std::string>>& etichette);
  // The uids of the account's messages with a change not on the server yet: an action waiting in the
  // log (queued while the replay ran, or kept by a replay that could not send it), or a change under
  // way whose actions are not queued yet. A listing leaves them alone until the replay has sent it,
  // so that it neither puts the mail back, nor stores the server's message a second time, nor writes
  // the server's old flags and labels over the user's. Read after the pass has read the messages.
  std::set<uint32_t> UidInAttesa(const VelAccount& account);
  // After an interruption (a killed process, a lost power) the archive may hold messages stored
  // after the map's last save, under uids the map no longer knows: they are removed (the listing
  // brings them again) and the counter moves past them, so no uid is issued twice. Gives how many.
  int32_t RiparaMappa(const VelAccount& account, VelMappaRemota& mappa, PerUid& perUid);
  // The end of a JMAP or Graph synchronisation: its status line, no problem, PostaCambiata.
  void ConcludiRemoto(const VelAccount& account, int32_t nuovi);
  // An orderly stop on a server or network failure: the status line and the account's problem text.
  void FermaRemoto(const VelAccount& account, const WErrore& errore, int32_t nuovi);

  // --- Microsoft Graph accounts (VelPostaGraph.cpp) ---
  static std::optional<std::string> UsoGraph(const std::optional<std::string>& nomeNoto);
  void SincronizzaGraphAsync(const VelAccount& account, const std::string& segreto, std::stop_token st);
  int32_t CartellaGraphAsync(const VelAccount& account, WGraphPosta& client, VelMappaRemota& mappa,
                             VelCartelleRemote& cartelle, const VelCartellaLocale& cartella, PerUid& perUid,
                             const std::set<uint32_t>& inAttesa, std::set<std::string>& visti, Candidati& candidati,
                             std::stop_token st);
  void SpedisciGraphAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                          std::stop_token st, const std::function<void()>& primaDellInvio = {});
  uint32_t BozzaGraphAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                           std::stop_token st);

  // --- JMAP accounts (VelPostaJmap.cpp) ---
  static std::optional<std::string> UsoJmap(const std::optional<std::string>& ruolo);
  std::filesystem::path FileStatoJmap(const VelAccount& account) const;
  void SincronizzaJmapAsync(const VelAccount& account, const std::string& segreto, std::stop_token st);
  static std::optional<VelCartellaLocale> Destinazione(const WJmapEmail& email, const VelMappaRemota& mappa,
                                                       const PerUid& perUid,
                                                       const std::map<std::string, VelCartellaLocale>& perId,
                                                       const std::vector<VelCartellaLocale>& ordinate);
  // (labels, flags) of an email's keywords.
  static std::pair<std::vector<std::string>, WMailFlags> DaParoleChiave(const std::vector<std::string>& parole);
  std::optional<std::string> CasellaJmapAsync(const VelAccount& account, WJmapClient& client, const std::string& uso,
                                              std::stop_token st);
  void SpedisciJmapAsync(const VelAccount& account, const std::string& segreto, const std::string& mittente,
                         const std::vector<std::string>& destinatari, const std::string& dati, std::stop_token st,
                         const std::function<void()>& primaDellInvio = {});
  uint32_t BozzaJmapAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                          std::stop_token st);

  // --- Remote actions and folder commands (VelPostaRemotoAzioni.cpp) ---
  std::unique_ptr<IVelPostaRemota> RemotaAsync(const VelAccount& account, const std::string& segreto,
                                               std::stop_token st);
  void MandaAzioniRemoteAsync(const VelAccount& account, const std::string& segreto, std::stop_token st);
  int32_t AzioniRemoteAsync(const VelAccount& account, IVelPostaRemota& remota, VelMappaRemota& mappa,
                            VelCartelleRemote& cartelle, std::stop_token st);
  void AzioneRemotaAsync(IVelPostaRemota& remota, VelMappaRemota& mappa, VelCartelleRemote& cartelle,
                         const WMailAzione& azione, const std::string& idRemoto, std::stop_token st);
  std::string CartellaSulServerAsync(IVelPostaRemota& remota, VelCartelleRemote& cartelle, const std::string& percorso,
                                     std::stop_token st);
  std::optional<std::string> CartellaRemotaAsync(const VelAccount& account, const std::optional<std::string>& padre,
                                                 const std::optional<std::string>& cartella,
                                                 const std::optional<std::string>& nome, std::stop_token st);

 private:
  Nucleo n_;
  IVelViciniRemoto& vicini_;
};
