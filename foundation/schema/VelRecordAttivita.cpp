/*
 * Moves task data through the shared JSON file code; loading also adds a missing local list, in
 * memory only until a caller saves.
 */
#include "foundation/schema/VelRecordAttivita.h"

#include <algorithm>

#include "foundation/schema/VelFileJson.h"

VelElencoAttivita::VelElencoAttivita() : Id(VelNuovoId(12)) {}

VelAttivita::VelAttivita() : Uid(VelNuovoId(32) + "@velastro"), Modificata(WDataOraOffset::AdessoUtc()) {}

bool VelAttivitaFile::AssicuraLocale(VelDatiAttivita& dati, std::string_view nomeLocale) {
  // Tipo decides, not Id or Nome: an existing Locale list keeps its own name and nomeLocale is
  // ignored.
  if (std::any_of(dati.Elenchi.begin(), dati.Elenchi.end(),
                  [](const VelElencoAttivita& e) { return e.Tipo == VelTipoElencoAttivita::Locale; }))
    return false;
  VelElencoAttivita locale;
  // Overwrites the constructor's fresh Id, so a local list added on separate loads gets the same
  // Id.
  locale.Id = std::string(IdLocale);
  locale.Nome = std::string(nomeLocale);
  locale.Tipo = VelTipoElencoAttivita::Locale;
  dati.Elenchi.insert(dati.Elenchi.begin(), std::move(locale));
  return true;
}

VelDatiAttivita VelAttivitaFile::Carica(const std::filesystem::path& percorso, std::string_view nomeLocale) {
  VelDatiAttivita dati = VelFileJson::Carica<VelDatiAttivita>(percorso, VelSeIlleggibile::Registra);
  AssicuraLocale(dati, nomeLocale);
  return dati;
}

void VelAttivitaFile::Salva(const std::filesystem::path& percorso, const VelDatiAttivita& dati) {
  VelFileJson::Salva(percorso, dati);
}
