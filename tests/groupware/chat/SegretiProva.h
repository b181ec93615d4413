/*
 * Keeps secrets in a map behind one mutex and gathers log lines behind another, so several threads
 * may use either. Readers get copies, not references into the guarded data.
 */
#pragma once
// An in-memory secret store for the chat service tests.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/app/IVelSegreti.h"

namespace velchatprova {

class SegretiProva : public IVelSegreti {
 public:
  void Salva(const std::string& chiave, const std::string& segreto) override {
    std::lock_guard g(m_);
    dati_[chiave] = segreto;
  }
  // A key not saved, or erased since, gives nullopt; a secret saved as empty text gives an empty
  // string.
  std::optional<std::string> Leggi(const std::string& chiave) override {
    std::lock_guard g(m_);
    auto it = dati_.find(chiave);
    if (it == dati_.end()) return std::nullopt;
    return it->second;
  }
  void Elimina(const std::string& chiave) override {
    std::lock_guard g(m_);
    dati_.erase(chiave);
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> dati_;
};

// Collects log lines from any thread.
struct RigheLog {
  std::mutex m;
  std::vector<std::string> righe;
  // The returned function captures this object's address, so the object must outlive it.
  std::function<void(const std::string&)> Funzione() {
    return [this](const std::string& r) {
      std::lock_guard g(m);
      righe.push_back(r);
    };
  }
  std::vector<std::string> Copia() {
    std::lock_guard g(m);
    return righe;
  }
};

}  // namespace velchatprova
