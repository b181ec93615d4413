#pragma once
// What the family of mailbox changes asks of the rest of the mail engine: the account snapshots,
// the special-folder family's Trash of an account root and Gmail label translation, the
// connections (a new IMAP client, its sign-in, whether a failure is the network's, its user text),
// the JMAP and Graph replay of queued actions, and the log line of an action a server refused. The
// engine object fills it; a test may hand in its own.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordAccount.h"

class WErrore;
class WImapClient;
class WImapSync;

class IVelViciniModifiche {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;
  virtual ~IVelViciniModifiche() = default;
  virtual std::vector<AccountPtr> Account() = 0;
  // The folder of a special use ("\\Trash", ...) under an account root, or nothing.
  virtual std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) = 0;
  // A new unconnected IMAP client with the command time limit, the certificate decision and the log.
  virtual std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) = 0;
  // Signs a connected IMAP client in.
  virtual void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                              std::stop_token st) = 0;
  // Whether a failure is the server's or the network's, and its user text.
  virtual bool ErroreDiRete(const WErrore& errore) = 0;
  virtual std::string Spiega(const WErrore& errore, const VelAccount& account) = 0;
  // Sets the Gmail label translation of a synchronisation.
  virtual void EtichetteGmail(WImapSync& sync) = 0;
  // Replays the queued actions of a JMAP or Graph account (nothing when that replay is not set).
  virtual void MandaAzioniRemote(const VelAccount& account, const std::string& segreto, std::stop_token st) = 0;
  // Logs an offline action the account's server refused.
  virtual void AzioneScartata(const std::string& indirizzo, const std::string& testo) = 0;
  // Tells the user which folders' changes the account's last replay gave up (none: clears it).
  virtual void SegnaScartate(const VelAccount& account, const std::vector<std::string>& cartelle) = 0;
};
