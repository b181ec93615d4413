#pragma once
// What the synchronisation tests share: an in-memory secret store and a calendar service whose
// remote clients trust the test CA.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/app/IVelSegreti.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calservizio/VelCalendario.h"
#include "tests/peers/CaProva.h"

namespace velcalsinc {

class SegretiMemoria : public IVelSegreti {
 public:
  void Salva(const std::string& chiave, const std::string& segreto) override {
    std::lock_guard g(m_);
    dati_[chiave] = segreto;
  }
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
  std::map<std::string, std::string> Tutti() {
    std::lock_guard g(m_);
    return dati_;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> dati_;
};

inline WCalRemoto::Opzioni OpzioniRemote(const WOrologio* orologio = nullptr, std::string baseGraph = {}) {
  WCalRemoto::Opzioni o;
  o.Http.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  if (orologio) o.Orologio = orologio;
  if (!baseGraph.empty()) o.BaseGraph = std::move(baseGraph);
  return o;
}

}  // namespace velcalsinc
