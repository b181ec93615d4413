#include "engine/posta/VelCasella.h"

#include "foundation/base/WErrore.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"

bool VelCasellaLocale::CambiaFlag(int32_t id, WMailFlags flag, bool imposta) {
  // Read and written under the store's lock: a flag the window changes on it meanwhile stays.
  const int32_t uno[] = {id};
  return !archivio_.CambiaFlagTutti(uno, flag, imposta).empty();
}

bool VelCasellaLocale::SpostaSenzaRicordare(int32_t id, const std::string& destinazione) {
  auto r = archivio_.Tabella().Trova(id);
  if (!r || r->Cartella == destinazione) return false;
  // The old server UID belongs to the old folder's numbering: the moved copy has none yet.
  try {
    return archivio_.Sposta(id, destinazione, 0).Cartella == destinazione;
  } catch (const WNonTrovato&) {
    return false;  // removed meanwhile
  }
}

std::optional<VelEtichetteCambiate> VelCambiaEtichette(
    WMailStore& archivio, int32_t id,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& trasforma) {
  for (;;) {
    auto r = archivio.Tabella().Trova(id);
    if (!r) return std::nullopt;
    auto nuove = WMailStore::Etichette(trasforma(r->Etichette));
    if (WMailStore::UgualiEtichette(nuove, r->Etichette)) return std::nullopt;
    if (archivio.ImpostaSeInvariato(id, r->Flag, r->Etichette, std::nullopt, nuove))
      return VelEtichetteCambiate{std::move(*r), std::move(nuove)};
  }
}

std::vector<std::string> VelConEtichetta(const std::vector<std::string>& etichette, const std::string& chiave) {
  auto n = etichette;
  n.push_back(chiave);
  return n;
}

bool VelCasellaLocale::MettiEtichetta(int32_t id, const std::string& chiave) {
  return VelCambiaEtichette(archivio_, id,
                            [&](const std::vector<std::string>& v) { return VelConEtichetta(v, chiave); })
      .has_value();
}
