#pragma once
// The engine's side of the S/MIME certificate store and the OpenPGP key ring: what the engine needs
// of each (a change event, disposal, and the store itself for opening and composing secured mail),
// the factory that creates them over their folders (the real stores by default), and small empty
// stand-ins for tests that do not need real stores.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "security/stores/VelCertificati.h"
#include "security/stores/VelChiaviPgp.h"
#include "security/stores/VelViste.h"

// The certificate store as the engine holds it. Cambiati is raised after every change.
class IVelCertificati {
 public:
  virtual ~IVelCertificati() = default;
  virtual WEvento<>& Cambiati() = 0;
  // The folder the store keeps its files in.
  virtual const std::filesystem::path& Cartella() const = 0;
  // Idempotent.
  virtual void Dispose() = 0;
  // The real store, or null for a stand-in.
  virtual VelCertificati* Negozio() { return nullptr; }
};

// The OpenPGP key ring as the engine holds it. Cambiate is raised after every change.
class IVelChiaviPgp {
 public:
  virtual ~IVelChiaviPgp() = default;
  virtual WEvento<>& Cambiate() = 0;
  virtual const std::filesystem::path& Cartella() const = 0;
  // The real key ring, or null for a stand-in.
  virtual VelChiaviPgp* Negozio() { return nullptr; }
};

// Creates the two stores over their folders ("<base>/certificati", "<base>/openpgp") with the
// secret store. A failure propagates out of the engine's constructor.
struct VelFabbricaSicurezza {
  std::function<std::shared_ptr<IVelCertificati>(const std::filesystem::path&, IVelSegreti&)> Certificati;
  std::function<std::shared_ptr<IVelChiaviPgp>(const std::filesystem::path&, IVelSegreti&)> ChiaviPgp;

  // The real stores (security/stores).
  static VelFabbricaSicurezza Reale();
  // The stand-ins: stores with no content that only remember their folder.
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
