#pragma once
// Test certificates made in memory with OpenSSL: keys (RSA, P-256, P-384), self-signed roots,
// intermediates and end-entity certificates with an e-mail address, each with its private key.

#include <cstdint>
#include <optional>
#include <string>

#include "security/smime/WCertificatoX509.h"

namespace smimeprova {

struct Opzioni {
  std::string Nome = "Prova";
  std::string Email;                  // subjectAltName rfc822Name, when not empty
  std::string EmailSoggetto;          // emailAddress in the subject, when not empty
  std::string Chiave = "rsa2048";     // "rsa2048", "p256", "p384"
  const WCertificatoX509* Emittente = nullptr;  // null: self-signed
  bool Autorita = false;
  int64_t Inizio = 0;                 // Unix seconds; 0: one day ago
  int64_t Fine = 0;                   // Unix seconds; 0: in a year
  bool Ski = true;
  long Seriale = 0;                   // 0: random
};

// A new certificate carrying its private key.
WCertificatoX509 Crea(const Opzioni& o);

// The current time in Unix seconds.
int64_t Adesso();

}  // namespace smimeprova
