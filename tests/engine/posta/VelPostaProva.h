/*
 * Gives each test a profile of its own under a temporary folder, with secrets held in memory, and
 * opens the engine on it. The engine uses the profile's own secret store, not a copy, so the
 * profile must outlive it. Opening the same profile again after the first engine is gone plays a
 * restart: files and secrets are still there.
 */
#pragma once
// Shared by the engine's tests: an in-memory secret store that counts its calls, and a profile
// folder (accounts file, archive) for one engine.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/posta/VelPosta.h"
#include "foundation/app/IVelSegreti.h"
#include "tests/support/VelTest.h"

namespace velpostaprova {

class SegretiProva : public IVelSegreti {
 public:
  void Salva(const std::string& chiave, const std::string& segreto) override {
    std::lock_guard lk(m_);
    valori_[chiave] = segreto;
  }
  std::optional<std::string> Leggi(const std::string& chiave) override {
    std::lock_guard lk(m_);
    auto it = valori_.find(chiave);
    if (it == valori_.end()) return std::nullopt;
    return it->second;
  }
  void Elimina(const std::string& chiave) override {
    std::lock_guard lk(m_);
    valori_.erase(chiave);
  }
  // Returns a copy taken under the lock, so a test can walk through it while another thread goes
  // on saving or erasing secrets.
  std::map<std::string, std::string> Tutti() const {
    std::lock_guard lk(m_);
    return valori_;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string> valori_;
};

// A profile: "<dir>/config/accounts.json" and the archive "<dir>/posta".
struct Profilo {
  veltest::CartellaTemporanea dir;
  SegretiProva segreti;
  std::filesystem::path FileAccount() const { return dir.Percorso() / "config" / "accounts.json"; }
  std::filesystem::path Archivio() const { return dir.Percorso() / "posta"; }
  std::unique_ptr<VelPosta> Apri(VelPosta::Opzioni opzioni = {}) {
    return std::make_unique<VelPosta>(FileAccount(), Archivio(), segreti, std::move(opzioni));
  }
  // Creates the folder first, since in a new profile nothing else here has made it; call it before
  // Apri to start from a given text.
  void ScriviAccount(const std::string& testo) const {
    std::filesystem::create_directories(FileAccount().parent_path());
    veltest::ScriviFile(FileAccount(), testo);
  }
};

inline VelAccount NuovoAccount(const std::string& indirizzo, const std::string& server = "imap.esempio.test") {
  VelAccount a;
  a.Indirizzo = indirizzo;
  a.Nome = "Prova";
  a.ServerImap = server;
  a.Utente = indirizzo;
  return a;
}

}  // namespace velpostaprova
