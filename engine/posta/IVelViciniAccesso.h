#pragma once
// What the sign-in family asks of the rest of the mail engine: the accounts family's duplicate
// check, account check and save of a new account, and the keeping of a refresh token the provider
// rotated for an account in the list. The engine object fills it; a test may hand in its own.

#include <optional>
#include <stop_token>
#include <string>

#include "foundation/schema/VelRecordAccount.h"

class IVelViciniAccesso {
 public:
  virtual ~IVelViciniAccesso() = default;
  // The user's text when another account has the address of `account`, ignoring case.
  virtual std::optional<std::string> IndirizzoGiaConfigurato(const VelAccount& account) = 0;
  // Connects and signs in (nothing on success, else the user's text). Cancellation throws.
  virtual std::optional<std::string> VerificaAsync(const VelAccount& account, const std::string& segreto,
                                                   std::stop_token st) = 0;
  // Stores the secret, then the account.
  virtual void Salva(const VelAccount& account, const std::string& segreto) = 0;
  // Stores `rinnovo` as the secret of the account with that Id, atomically with the account list
  // (an account removed meanwhile gets no secret back); false when no such account is listed.
  virtual bool SalvaRinnovo(const std::string& idAccount, const std::string& rinnovo) = 0;
};
