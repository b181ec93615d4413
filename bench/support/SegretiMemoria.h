#pragma once
// An in-memory secret store for the benchmark programs that open a mail engine.

#include <map>
#include <optional>
#include <string>

#include "foundation/app/IVelSegreti.h"

namespace velbench {

class SegretiMemoria : public IVelSegreti {
 public:
  void Salva(const std::string& k, const std::string& v) override { m_[k] = v; }
  std::optional<std::string> Leggi(const std::string& k) override {
    auto it = m_.find(k);
    return it == m_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void Elimina(const std::string& k) override { m_.erase(k); }

 private:
  std::map<std::string, std::string> m_;
};

}  // namespace velbench
