#include "engine/posta/VelSicurezzaPosta.h"

namespace velsicurezzaposta_detail {

class CertificatiReali : public IVelCertificati {
 public:
  // Members are initialised in declaration order, so cartella_ is copied from the parameter before
  // the parameter is moved into the store. Declaring negozio_ first would leave cartella_ copying
  // a moved-from path.
  CertificatiReali(std::filesystem::path cartella, IVelSegreti& segreti)
      : cartella_(cartella), negozio_(std::make_unique<VelCertificati>(std::move(cartella), segreti)) {}
  WEvento<>& Cambiati() override { return negozio_->Cambiati; }
  const std::filesystem::path& Cartella() const override { return cartella_; }
  void Dispose() override { negozio_->Dispose(); }
  VelCertificati* Negozio() override { return negozio_.get(); }

 private:
  std::filesystem::path cartella_;
  std::unique_ptr<VelCertificati> negozio_;
};

class ChiaviReali : public IVelChiaviPgp {
 public:
  // The same order matters here: cartella_ takes its copy before the move, so it must stay
  // declared ahead of negozio_.
  ChiaviReali(std::filesystem::path cartella, IVelSegreti& segreti)
      : cartella_(cartella), negozio_(std::make_unique<VelChiaviPgp>(std::move(cartella), segreti)) {}
  WEvento<>& Cambiate() override { return negozio_->Cambiate; }
  const std::filesystem::path& Cartella() const override { return cartella_; }
  VelChiaviPgp* Negozio() override { return negozio_.get(); }

 private:
  std::filesystem::path cartella_;
  std::unique_ptr<VelChiaviPgp> negozio_;
};

}  // namespace velsicurezzaposta_detail

VelFabbricaSicurezza VelFabbricaSicurezza::Reale() {
  VelFabbricaSicurezza f;
  f.Certificati = [](const std::filesystem::path& cartella, IVelSegreti& segreti) -> std::shared_ptr<IVelCertificati> {
    return std::make_shared<velsicurezzaposta_detail::CertificatiReali>(cartella, segreti);
  };
  f.ChiaviPgp = [](const std::filesystem::path& cartella, IVelSegreti& segreti) -> std::shared_ptr<IVelChiaviPgp> {
    return std::make_shared<velsicurezzaposta_detail::ChiaviReali>(cartella, segreti);
  };
  return f;
}

// Negozio() returns null for what these functions create, so code that uses the stores must allow
// for that.
VelFabbricaSicurezza VelFabbricaSicurezza::Provvisoria() {
  VelFabbricaSicurezza f;
  f.Certificati = [](const std::filesystem::path& cartella, IVelSegreti&) -> std::shared_ptr<IVelCertificati> {
    return std::make_shared<VelCertificatiProvvisori>(cartella);
  };
  f.ChiaviPgp = [](const std::filesystem::path& cartella, IVelSegreti&) -> std::shared_ptr<IVelChiaviPgp> {
    return std::make_shared<VelChiaviPgpProvvisorie>(cartella);
  };
  return f;
}
