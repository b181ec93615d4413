#pragma once
// What the sending family asks of the rest of the mail engine: the account snapshots, the composing
// family's check and message, the newsgroup family's posting, the drafts family's removal of a sent
// draft, the mailbox changes (marks, the replay of queued actions), the special folders, the JMAP
// and Graph delivery, the connections and the sign-in, the status line and the send problem text.
// The engine object fills it; a test may hand in its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelInvio.h"
#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/WImapSicurezza.h"
#include "mail/model/WMailFlags.h"

class WErrore;
class WImapClient;
class WSmtpClient;

class IVelViciniInvio {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;
  virtual ~IVelViciniInvio() = default;
  virtual AccountPtr AccountDaId(const std::string& id) = 0;
  // The account list as it is now (immutable snapshots).
  virtual std::vector<AccountPtr> Account() = 0;
  // The pre-send check of a draft (nothing: it may go) and its message (`perCopia`: the stored copy).
  virtual std::optional<std::string> Controlla(const VelBozza& bozza) = 0;
  virtual VelMessaggioComposto Componi(const VelBozza& bozza, bool perCopia) = 0;
  // Posts a newsgroup article; nothing when posting is not available.
  virtual std::optional<VelRisultatoInvio> PubblicaNews(VelBozza& bozza, std::stop_token st) = 0;
  // A sent draft's stored copy goes (its BozzaId is cleared).
  virtual void TogliBozza(VelBozza& bozza) = 0;
  // Sets a flag on a stored message (archive first, then the server's offline action).
  virtual void Segna(int32_t id, WMailFlags flag) = 0;
  // Replays the queued offline actions now, unless a pass holds the gate.
  virtual void InviaAzioniAsync(std::stop_token st) = 0;
  // The folder of a special use ("\\Sent", ...) under an account root, or nothing.
  virtual std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) = 0;
  // Delivery through a JMAP or Microsoft Graph account; `primaDellInvio` runs right before the
  // submission.
  virtual void SpedisciJmapAsync(const VelAccount& account, const std::string& segreto, const std::string& mittente,
                                 const std::vector<std::string>& destinatari, const std::string& dati,
                                 std::stop_token st, const std::function<void()>& primaDellInvio) = 0;
  virtual void SpedisciGraphAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                                  std::stop_token st, const std::function<void()>& primaDellInvio) = 0;
  // Whether a failure on a JMAP or Graph account is the server's or the network's.
  virtual bool ErroreRemoto(const WErrore& errore, std::stop_token st) = 0;
  // New unconnected clients with the command time limit, the certificate decision and the log.
  virtual std::unique_ptr<WSmtpClient> NuovoClientSmtp(const VelAccount& account, const std::string& host) = 0;
  virtual std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) = 0;
  // Signs a connected IMAP client in.
  virtual void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                              std::stop_token st) = 0;
  // Throws when a password must not go to this server in clear.
  virtual void ControllaChiaro(const VelAccount& account, WImapSicurezza sicurezza, const std::string& host) = 0;
  // A valid OAuth access token, and forgetting one a server refused.
  virtual std::string TokenAccessoAsync(const VelAccount& account, const std::string& rinnovo, std::stop_token st) = 0;
  virtual void DimenticaAccesso(const VelAccount& account) = 0;
  // Logs the text and shows it as the status line.
  virtual void Notifica(const std::string& testo) = 0;
  // Why the last outbox pass could not deliver a message (nothing: it delivered).
  virtual void SegnaProblemaInvio(const std::optional<std::string>& testo) = 0;
};
