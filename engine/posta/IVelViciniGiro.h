#pragma once
// What the synchronisation pass family asks of the rest of the mail engine: the account
// snapshots, the status line, the problem texts, the connection family's client and sign-in, the
// POP3 family's download, the outbox of the sending family and the stop of the search family's
// index alignment. The engine object fills it; a test may hand in its own.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordAccount.h"

class WErrore;
class WImapClient;

class IVelViciniGiro {
 public:
  virtual ~IVelViciniGiro() = default;
  // The account list as it is now (immutable snapshots).
  virtual std::vector<std::shared_ptr<const VelAccount>> Account() = 0;
  // Logs the text and shows it on the status line.
  virtual void Notifica(const std::string& testo) = 0;
  // Sets or clears the account's problem text.
  virtual void SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo) = 0;
  // Tells the user which folders' changes the account's last replay gave up (none: clears it).
  virtual void SegnaScartate(const VelAccount& account, const std::vector<std::string>& cartelle) = 0;
  // The user's text of a server or network failure on the account.
  virtual std::string Spiega(const WErrore& errore, const VelAccount& account) = 0;
  // A new unconnected IMAP client with the command time limit, the certificate decision and the log.
  virtual std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) = 0;
  // Signs a connected client in (never a password in clear unless the account allows it).
  virtual void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                              std::stop_token st) = 0;
  // Whether a failure is the server's or the network's (the account then gets its problem text and
  // the pass goes on with the others).
  virtual bool ErroreDiRete(const WErrore& errore) = 0;
  // The download of one POP3 account.
  virtual void SincronizzaPopAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) = 0;
  // The outbox after the accounts: every item, not only the scheduled ones.
  virtual void InviaInUscitaAsync(std::stop_token st) = 0;
  // Cancels the running index alignment, if any; returns at once.
  virtual void InterrompiIndicizzazione() = 0;
};
