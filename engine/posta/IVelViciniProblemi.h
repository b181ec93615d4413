#pragma once
// What the family of certificates, problem and failure texts asks of the rest of the mail engine:
// the stored account of an Id, the save of an accepted certificate on the stored account, and the
// sign-in family's wording of a refused sign-in. The engine object fills it; a test may hand in
// its own.

#include <memory>
#include <string>

#include "foundation/schema/VelRecordAccount.h"

class IVelViciniProblemi {
 public:
  virtual ~IVelViciniProblemi() = default;
  // The stored account with that Id, or null.
  virtual std::shared_ptr<const VelAccount> AccountDaId(const std::string& id) = 0;
  // Puts the fingerprint under the host (lower case) into the accepted certificates of the stored
  // account with that Id and writes "accounts.json"; nothing when no such account is stored.
  virtual void SalvaCertificatoAccettato(const std::string& idAccount, const std::string& host,
                                         const std::string& impronta) = 0;
  // A Microsoft or Google sign-in refusal explained.
  virtual std::string SpiegaOAuth(const std::string& messaggio) = 0;
};
