#pragma once
// What the tests that start the real velastro binary (and kill it) share: the program's path in the
// build, a whole start that closes itself, and a secret store that keeps nothing, for engines the
// tests open beside it.

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "foundation/app/IVelSegreti.h"
#include "tests/peers/Peer.h"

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

// A whole start in `ambiente` that closes itself once started: true when it ended by itself, with
// status 0, within `limite`.
inline bool AvvioIntero(std::map<std::string, std::string> ambiente, std::chrono::minutes limite) {
  ambiente["VELASTRO_CHIUDI_DOPO_AVVIO"] = "1";
  velpeer::Processo p({Programma()}, std::move(ambiente));
  const auto esito = p.Attendi(limite);
  return esito && WIFEXITED(*esito) && WEXITSTATUS(*esito) == 0;
}

}  // namespace velprogrammaucciso
