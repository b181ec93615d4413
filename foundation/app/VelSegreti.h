#pragma once
// Chooses the secret store once per run: the desktop keyring when a probe proves that it works,
// encrypted files in `cartella` otherwise.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/app/IVelSegreti.h"
#include "foundation/app/VelSegretiSecretTool.h"

struct VelSegreti {
  // The keyring store when VelSegretiSecretTool::Disponibile, else the file store of `cartella`,
  // after the one log line "nessun portachiavi di sistema: segreti in file cifrati con una chiave
  // locale (<cartella>)". `registro` receives that line (default: the log's plain line).
  static std::shared_ptr<IVelSegreti> PerSistema(const std::filesystem::path& cartella);
  static std::shared_ptr<IVelSegreti> PerSistema(const std::filesystem::path& cartella,
                                                 const VelSegretiSecretTool::Opzioni& opzioni,
                                                 std::function<void(std::string_view)> registro);

  // The file name of a key name: the name followed by ".bin". Only ASCII letters, digits, '-' and
  // '_' are allowed; anything else throws WArgomentoNonValido "chiave non valida: <name>".
  static std::string NomeFile(std::string_view chiave);
};
