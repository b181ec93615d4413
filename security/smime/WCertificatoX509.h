#pragma once
// One X.509 certificate, optionally with its private key held in memory only. Copies share the
// underlying OpenSSL objects, which are immutable once loaded, so a certificate handed out by a store
// stays usable after the store drops its cache.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

class WCertificatoX509 {
 public:
  WCertificatoX509() = default;
  // Takes one reference of each object (the caller keeps its own).
  WCertificatoX509(X509* certificato, EVP_PKEY* chiave);

  // A certificate in DER or PEM form, or nothing when the bytes are neither.
  [[nodiscard]] static std::optional<WCertificatoX509> Carica(std::span<const uint8_t> dati);

  bool Valido() const noexcept { return x509_ != nullptr; }
  X509* X() const noexcept { return x509_.get(); }
  // The private key, or null.
  EVP_PKEY* ChiavePrivata() const noexcept { return chiave_.get(); }
  bool HaChiavePrivata() const noexcept { return chiave_ != nullptr; }
  // The public key (owned by the certificate).
  EVP_PKEY* ChiavePubblica() const noexcept;

  std::vector<uint8_t> Der() const;
  // SHA-1 of the DER encoding as 40 upper-case hexadecimal digits.
  std::string Impronta() const;
  // The complete DER encoding of the issuer and subject names.
  std::vector<uint8_t> EmittenteDer() const;
  std::vector<uint8_t> SoggettoDer() const;
  // The serial number's magnitude, big endian, without leading zero octets.
  std::vector<uint8_t> Seriale() const;
  // The Subject Key Identifier extension's octets, or nothing.
  std::optional<std::vector<uint8_t>> Ski() const;
  // The DER values of the Subject Alternative Name extensions, in extension order.
  std::vector<std::vector<uint8_t>> ValoriSan() const;
  // The subject's e-mail attribute (PKCS#9 emailAddress), or the empty text.
  std::string EmailSoggetto() const;
  // The subject's e-mail attribute, else the first rfc822Name of the Subject Alternative Names, else
  // the empty text (the certificate's "e-mail name" in messages).
  std::string EmailNome() const;
  // The simple name of the subject or issuer: the common name, else the e-mail attribute, else the
  // first attribute's value, else the empty text.
  std::string NomeSemplice() const;
  std::string NomeSempliceEmittente() const;
  // The subject and issuer names as one line of text (for self-signed detection and messages).
  std::string SoggettoTesto() const;
  std::string EmittenteTesto() const;
  // End and start of validity, UTC ticks.
  int64_t FineValidita() const;
  int64_t InizioValidita() const;
  bool ChiaveRsa() const noexcept;
  bool ChiaveEc() const noexcept;

  // Same certificate (same DER encoding).
  bool operator==(const WCertificatoX509& o) const;

 private:
  std::shared_ptr<X509> x509_;
  std::shared_ptr<EVP_PKEY> chiave_;
};

using WCertificatiX509 = std::vector<WCertificatoX509>;
