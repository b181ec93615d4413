#pragma once
// What the POP3 family asks of the rest of the mail engine: the connections' new client and
// sign-in (the sign-in family renews an OAuth access), the wording of a failure, the account's
// problem text and the status line. The engine object fills it; a test may hand in its own.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/schema/VelRecordAccount.h"

class WErrore;
class WPop3Client;

class IVelViciniPop {
 public:
  virtual ~IVelViciniPop() = default;
  // A new unconnected client with the command time limit and the account's certificate decision.
  virtual std::unique_ptr<WPop3Client> NuovoClientPop(const VelAccount& account) = 0;
  // Signs a connected client in (never a password in clear unless the account allows it).
  virtual void AutenticaPopAsync(WPop3Client& client, const VelAccount& account, const std::string& segreto,
                                 std::stop_token st) = 0;
  // Whether a failure is the server's or the network's (an account check turns it into text).
  virtual bool ErroreDiRete(const WErrore& errore) = 0;
  // The user's text for a connection or sign-in failure on the account.
  virtual std::string Spiega(const WErrore& errore, const VelAccount& account) = 0;
  // Records (or with nothing clears) the account's problem text.
  virtual void SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo) = 0;
  // Logs the text and shows it as the status line.
  virtual void Notifica(const std::string& testo) = 0;
};
