/*
 * Keeps each secret in the desktop keyring by running an external tool once per operation through
 * Esegui. The "service" and "account" arguments must stay identical in Salva, Leggi and Elimina,
 * because together they are how a stored secret is found again. A run that cannot start or does
 * not end in time throws from every operation, while a non-zero exit code throws only in Salva.
 */
#include "foundation/app/VelSegretiSecretTool.h"

#include "foundation/base/WCasuale.h"
#include "foundation/base/WErrore.h"

WEsitoProcesso VelSegretiSecretTool::Esegui(std::string_view ingresso,
                                            const std::vector<std::string>& argomenti) {
  return WLancio::Esegui(opzioni_.programma, argomenti, ingresso, opzioni_.tempoLimite,
                         "secret-tool non risponde");
}

void VelSegretiSecretTool::Salva(const std::string& chiave, const std::string& segreto) {
  auto r = Esegui(segreto, {"store", "--label=Velastro: " + chiave, "service", "Velastro", "account", chiave});
  if (r.codice != 0)
    throw WErroreIO("secret-tool: salvataggio non riuscito (" + std::to_string(r.codice) + ")");
}

std::optional<std::string> VelSegretiSecretTool::Leggi(const std::string& chiave) {
  auto r = Esegui("", {"lookup", "service", "Velastro", "account", chiave});
  if (r.codice != 0) return std::nullopt;
  while (!r.uscita.empty() && r.uscita.back() == '\n') r.uscita.pop_back();
  return std::move(r.uscita);
}

void VelSegretiSecretTool::Elimina(const std::string& chiave) {
  Esegui("", {"clear", "service", "Velastro", "account", chiave});
}

bool VelSegretiSecretTool::Disponibile() {
  // The random suffix keeps the probe from overwriting a real account's secret.
  const std::string prova = "velastro-prova-" + WCasuale::Esadecimale(4);
  try {
    Salva(prova, "ok");
    bool ok = Leggi(prova) == std::optional<std::string>("ok");
    Elimina(prova);
    return ok;
  } catch (const WErrore& e) {
    // These kinds mean the keyring is unusable; other errors go on to the caller.
    switch (e.Tipo()) {
      case WTipoErrore::IO:
      case WTipoErrore::TempoScaduto:
      case WTipoErrore::OperazioneNonValida:
        return false;
      default:
        throw;
    }
  }
}
