/*
 * Picks where secrets are kept and maps key names to file names. The keyring is probed first; only
 * when it is unavailable is the file store built, after a log line naming its folder.
 */
#include "foundation/app/VelSegreti.h"

#include "foundation/app/VelLog.h"
#include "foundation/app/VelSegretiFile.h"
#include "foundation/base/WErrore.h"

std::shared_ptr<IVelSegreti> VelSegreti::PerSistema(const std::filesystem::path& cartella) {
  return PerSistema(cartella, VelSegretiSecretTool::Opzioni{}, {});
}

std::shared_ptr<IVelSegreti> VelSegreti::PerSistema(const std::filesystem::path& cartella,
                                                    const VelSegretiSecretTool::Opzioni& opzioni,
                                                    std::function<void(std::string_view)> registro) {
  auto portachiavi = std::make_shared<VelSegretiSecretTool>(opzioni);
  if (portachiavi->Disponibile()) return portachiavi;
  std::string riga = "nessun portachiavi di sistema: segreti in file cifrati con una chiave locale (" +
                     cartella.native() + ")";
  if (registro)
    registro(riga);
  else
    VelLog::Info(riga);
  // With no `registro`, the file store receives an empty function and reports its errors through
  // VelLog::Errore; otherwise the same function gets those too.
  return std::make_shared<VelSegretiFile>(cartella, registro ? registro : nullptr);
}

std::string VelSegreti::NomeFile(std::string_view chiave) {
  for (char c : chiave) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_';
    // Refusing "/" and "." keeps the file inside its folder: "../x" throws here.
    if (!ok) throw WArgomentoNonValido("chiave non valida: " + std::string(chiave));
  }
  return std::string(chiave) + ".bin";
}
