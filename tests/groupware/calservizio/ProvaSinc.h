#pragma once
// What the synchronisation tests share: an in-memory secret store and a calendar service whose
// remote clients trust the test CA.

#include <functional>
#include <set>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/groupware/chat/SegretiProva.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calservizio/VelCalendario.h"
#include "tests/peers/CaProva.h"

namespace velcalsinc {

// The chat tests' in-memory store, with the keys it holds.
class SegretiMemoria : public velchatprova::SegretiProva {
 public:
  void Salva(const std::string& chiave, const std::string& segreto) override {
    SegretiProva::Salva(chiave, segreto);
    std::lock_guard g(m_);
    chiavi_.insert(chiave);
  }
  void Elimina(const std::string& chiave) override {
    SegretiProva::Elimina(chiave);
    std::lock_guard g(m_);
    chiavi_.erase(chiave);
  }
  std::set<std::string> Chiavi() {
    std::lock_guard g(m_);
    return chiavi_;
  }

 private:
  std::mutex m_;
  std::set<std::string> chiavi_;
};

inline WCalRemoto::Opzioni OpzioniRemote(const WOrologio* orologio = nullptr, std::string baseGraph = {}) {
  WCalRemoto::Opzioni o;
  o.Http.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  if (orologio) o.Orologio = orologio;
  if (!baseGraph.empty()) o.BaseGraph = std::move(baseGraph);
  return o;
}

}  // namespace velcalsinc
