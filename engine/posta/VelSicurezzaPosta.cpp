#include "engine/posta/VelSicurezzaPosta.h"

std::string VelCertificato::ImprontaLeggibile() const {
  std::string r;
  for (size_t i = 0; i + 1 < Impronta.size(); i += 2) {
    if (!r.empty()) r += ':';
    r.append(Impronta, i, 2);
  }
  return r;
}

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
