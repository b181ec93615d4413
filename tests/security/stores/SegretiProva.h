#pragma once
// An in-memory secret store for the stores' tests: what was saved, readable by the test.

#include <map>
#include <optional>
#include <string>

#include "foundation/app/IVelSegreti.h"

namespace storeprova {

class SegretiInMemoria : public IVelSegreti {
 public:
  void Salva(const std::string& k, const std::string& s) override { m[k] = s; }
  std::optional<std::string> Leggi(const std::string& k) override {
    auto i = m.find(k);
    if (i == m.end()) return std::nullopt;
    return i->second;
  }
  void Elimina(const std::string& k) override { m.erase(k); }
  std::map<std::string, std::string> m;
};

}  // namespace storeprova
