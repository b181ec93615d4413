#pragma once
// The engine's side of the S/MIME certificate store and the OpenPGP key ring: what the engine needs
// of each (a change event and disposal), the factory that creates them over their folders, and the
// small stand-ins used until the real stores are wired in. The real stores plug in through
// VelFabbricaSicurezza without changing the engine.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"

// A server TLS certificate that was refused and awaits the user's decision.
struct VelCertificato {
  std::string Host;       // the name the connection used
  std::string Impronta;   // SHA-256 of the certificate, 64 upper-case hexadecimal digits
  std::string Soggetto;   // subject, one line
  std::string Emittente;  // issuer, one line
  WDataOra Scadenza;      // end of validity
  std::string Problema;   // why it was refused, for the user

  // The fingerprint as pairs of digits joined by ":" (an odd last digit dropped).
  std::string ImprontaLeggibile() const;
  bool operator==(const VelCertificato&) const = default;
};

// The certificate store as the engine holds it. Cambiati is raised after every change.
class IVelCertificati {
 public:
  virtual ~IVelCertificati() = default;
  virtual WEvento<>& Cambiati() = 0;
  // The folder the store keeps its files in.
  virtual const std::filesystem::path& Cartella() const = 0;
  // Idempotent.
  virtual void Dispose() = 0;
};

// The OpenPGP key ring as the engine holds it. Cambiate is raised after every change.
class IVelChiaviPgp {
 public:
  virtual ~IVelChiaviPgp() = default;
  virtual WEvento<>& Cambiate() = 0;
  virtual const std::filesystem::path& Cartella() const = 0;
};

// Creates the two stores over their folders ("<base>/certificati", "<base>/openpgp") with the
// secret store. A failure propagates out of the engine's constructor.
struct VelFabbricaSicurezza {
  std::function<std::shared_ptr<IVelCertificati>(const std::filesystem::path&, IVelSegreti&)> Certificati;
  std::function<std::shared_ptr<IVelChiaviPgp>(const std::filesystem::path&, IVelSegreti&)> ChiaviPgp;

  // The stand-ins: stores with no content that only remember their folder (nothing is created on
  // disk until a real store writes there).
  static VelFabbricaSicurezza Provvisoria();
};

// Stand-in certificate store: empty, raises Cambiati when told to (tests).
class VelCertificatiProvvisori : public IVelCertificati {
 public:
  explicit VelCertificatiProvvisori(std::filesystem::path cartella) : cartella_(std::move(cartella)) {}
  WEvento<>& Cambiati() override { return cambiati_; }
  const std::filesystem::path& Cartella() const override { return cartella_; }
  void Dispose() override { ++disposizioni_; }
  int Disposizioni() const { return disposizioni_; }

 private:
  std::filesystem::path cartella_;
  WEvento<> cambiati_;
  int disposizioni_ = 0;
};

// Stand-in key ring: empty, raises Cambiate when told to (tests).
class VelChiaviPgpProvvisorie : public IVelChiaviPgp {
 public:
  explicit VelChiaviPgpProvvisorie(std::filesystem::path cartella) : cartella_(std::move(cartella)) {}
  WEvento<>& Cambiate() override { return cambiate_; }
  const std::filesystem::path& Cartella() const override { return cartella_; }

 private:
  std::filesystem::path cartella_;
  WEvento<> cambiate_;
};
