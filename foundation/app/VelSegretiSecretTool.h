#pragma once
// The desktop keyring through the command-line tool "secret-tool" (attributes service=Velastro,
// account=<key name>; label "Velastro: <key name>"). The secret travels on the tool's standard
// input, never on its command line.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WLancio.h"

class VelSegretiSecretTool : public IVelSegreti {
 public:
  struct Opzioni {
    std::string programma = "secret-tool";      // looked up on PATH
    std::chrono::milliseconds tempoLimite{60000};  // per run of the tool
  };

  VelSegretiSecretTool() = default;
  explicit VelSegretiSecretTool(Opzioni opzioni) : opzioni_(std::move(opzioni)) {}

  // True when the keyring can store, return and clear a probe secret. A tool that is missing,
  // fails, hangs (killed after the time limit) or returns something else answers false.
  bool Disponibile();

  // Runs the tool once with `argomenti`, `ingresso` on its standard input (no line end added).
  // Throws WErroreAvvio when it cannot start, WTempoScaduto "secret-tool non risponde" when it
  // does not end in time (it is killed with everything it started).
  WEsitoProcesso Esegui(std::string_view ingresso, const std::vector<std::string>& argomenti);

  // Throws WErroreIO "secret-tool: salvataggio non riuscito (<code>)" on a non-zero exit.
  void Salva(const std::string& chiave, const std::string& segreto) override;
  // Any non-zero exit reads as nullopt; trailing line feeds of the output are removed.
  std::optional<std::string> Leggi(const std::string& chiave) override;
  // The tool's exit code is ignored.
  void Elimina(const std::string& chiave) override;

 private:
  Opzioni opzioni_;
};
