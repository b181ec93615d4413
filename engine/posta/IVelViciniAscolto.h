#pragma once
// What the IDLE listening family asks of the rest of the mail engine: the account snapshots, the
// connection family's new client, sign-in and kind of failure, and the synchronisation pass a
// listener starts on news. The engine object fills it; a test may hand in its own.

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordAccount.h"

class WErrore;
class WImapClient;

class IVelViciniAscolto {
 public:
  virtual ~IVelViciniAscolto() = default;
  // The account list as it is now (immutable snapshots).
  virtual std::vector<std::shared_ptr<const VelAccount>> Account() = 0;
  // A new unconnected IMAP client with the command time limit, the certificate decision and the log.
  virtual std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) = 0;
  // Signs a connected client in (never a password in clear unless the account allows it).
  virtual void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                              std::stop_token st) = 0;
  // Whether a failure is the server's or the network's (the listener then reconnects).
  virtual bool ErroreDiRete(const WErrore& errore) = 0;
  // The synchronisation pass started on news, on a thread of the family's own, with the again flag
  // set; `st` stops only when the engine is disposed.
  virtual void GiroAsync(std::stop_token st) = 0;
};
