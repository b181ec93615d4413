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

void VelCasellaLocale::ImpostaEtichette(const WMailRecord& record, const std::vector<std::string>& etichette) {
  archivio_.ImpostaEtichette(record.Id, etichette);
}
