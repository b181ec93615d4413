#pragma once
// What the connection family asks of the rest of the mail engine: the certificate decision for an
// account's host (the family of certificates and problem texts), and the sign-in family's access
// token and forgetting of one a server refused. The engine object fills it; a test may hand in its
// own.

#include <stop_token>
#include <string>

#include "foundation/schema/VelRecordAccount.h"
#include "net/conn/WConnessione.h"

class IVelViciniConnessioni {
 public:
  virtual ~IVelViciniConnessioni() = default;
  // The certificate decision for the connections of `account` to `host`.
  virtual WConvalidaCertificato Convalida(const VelAccount& account, const std::string& host) = 0;
  // A valid OAuth access token renewed from the refresh token `rinnovo` when needed.
  virtual std::string TokenAccessoAsync(const VelAccount& account, const std::string& rinnovo, std::stop_token st) = 0;
  // Forgets the cached access token of the account (the server refused it).
  virtual void DimenticaAccesso(const VelAccount& account) = 0;
};
