#pragma once
// What the account-change family asks of the rest of the mail engine: the connections' new IMAP
// client, sign-in and kind of failure and the wording of a failure (for the check of an IMAP
// account), the checks of POP3, Microsoft Graph and JMAP accounts, and the suspension of the
// synchronisation pass while an account's archive is removed. The engine object fills it; a test
// may hand in its own.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/posta/VelCancello.h"
#include "foundation/schema/VelRecordAccount.h"

class WErrore;
class WImapClient;

class IVelViciniAccount {
 public:
  virtual ~IVelViciniAccount() = default;
  // A new unconnected IMAP client with the command time limit, the certificate decision and the log.
  virtual std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) = 0;
  // Signs a connected client in (never a password in clear unless the account allows it).
  virtual void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                              std::stop_token st) = 0;
  // Whether a failure is the server's or the network's (the check then gives its text).
  virtual bool ErroreDiRete(const WErrore& errore) = 0;
  // The user's text for a connection or sign-in failure on the account.
  virtual std::string Spiega(const WErrore& errore, const VelAccount& account) = 0;
  // The checks of the other kinds of account (nothing on success, else the user's text).
  virtual std::optional<std::string> VerificaPopAsync(const VelAccount& account, const std::string& segreto,
                                                      std::stop_token st) = 0;
  virtual std::optional<std::string> VerificaGraphAsync(const VelAccount& account, const std::string& segreto,
                                                        std::stop_token st) = 0;
  virtual std::optional<std::string> VerificaJmapAsync(const VelAccount& account, const std::string& segreto,
                                                       std::stop_token st) = 0;
  // Interrupts the running pass and holds the synchronisation gate until the result is released.
  virtual std::unique_ptr<VelSospensione> SospendiSincronizzazione() = 0;
};
