#pragma once
// The secret store: passwords, tokens and private keys kept under short key names, outside the JSON
// files. Two implementations: the desktop keyring (VelSegretiSecretTool) and encrypted files
// (VelSegretiFile); VelSegreti::PerSistema picks one at start-up. Every call blocks its thread
// (the keyring runs an outside program per call): callers use background jobs.

#include <optional>
#include <string>

class IVelSegreti {
 public:
  virtual ~IVelSegreti() = default;
  // Stores `segreto` under `chiave`, replacing what was there.
  virtual void Salva(const std::string& chiave, const std::string& segreto) = 0;
  // The secret under `chiave`, or nullopt when there is none or it cannot be read.
  [[nodiscard]] virtual std::optional<std::string> Leggi(const std::string& chiave) = 0;
  // Removes the secret; nothing happens when there is none.
  virtual void Elimina(const std::string& chiave) = 0;
};
