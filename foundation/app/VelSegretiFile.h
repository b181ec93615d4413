#pragma once
// Secrets in encrypted files: one file "<key name>.bin" per secret, AES-256-GCM under a random
// 32-byte key kept in the file "chiave" of the same folder. Layout of a secret file: 12-byte nonce,
// 16-byte tag, ciphertext; the associated data is the key name, so a file moved under another
// name does not decrypt. The folder is 0700 and every file 0600 from the moment it is created.
//
// The key sits beside the secrets: what protects them is the folder's mode, not the cipher.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/app/IVelSegreti.h"

class VelSegretiFile : public IVelSegreti {
 public:
  // Prepares the folder (created with its parents when missing) and the key: a "chiave" file of
  // exactly 32 bytes is the key; a missing one is created. A key file of any other length is damaged:
  // it is moved aside as "chiave.guasta-<yyyyMMddHHmmss>" (never overwritten), the line goes to
  // `registroErrori` (default: the log's error line), and a new key is made; the secrets written
  // under the old key then read as null. File-system failures are thrown.
  explicit VelSegretiFile(std::filesystem::path cartella,
                          std::function<void(std::string_view)> registroErrori = {});

  // An invalid key name (see VelSegreti::NomeFile) throws WArgomentoNonValido in all three.
  void Salva(const std::string& chiave, const std::string& segreto) override;
  // Null when the file is missing, shorter than 28 bytes, or does not authenticate.
  std::optional<std::string> Leggi(const std::string& chiave) override;
  void Elimina(const std::string& chiave) override;

  const std::filesystem::path& Cartella() const { return cartella_; }

 private:
  std::filesystem::path cartella_;
  std::string chiave_;  // 32 bytes
};
