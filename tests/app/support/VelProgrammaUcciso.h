#pragma once
// What the tests that start the real velastro binary (and kill it) share: the program's path in the
// build and a secret store that keeps nothing, for engines the tests open beside it.

#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/app/IVelSegreti.h"

namespace velprogrammaucciso {

class SegretiVuoti final : public IVelSegreti {
 public:
  void Salva(const std::string&, const std::string&) override {}
  std::optional<std::string> Leggi(const std::string&) override { return std::nullopt; }
  void Elimina(const std::string&) override {}
};

// The velastro binary of this build (VELASTRO_BUILD_DIR, else the working folder).
inline std::string Programma() {
  const char* b = std::getenv("VELASTRO_BUILD_DIR");
  return std::string(b ? b : ".") + "/app/velastro";
}

}  // namespace velprogrammaucciso
