/*
 * Loads and saves the mail engine's four list files through VelFileJson, with the element type
 * choosing the JSON table. Loaders need separate names because C++ cannot overload on return type
 * alone; Salva is overloaded on the list it receives.
 */
#include "foundation/schema/VelRecordListe.h"

#include "foundation/schema/VelFileJson.h"

// Contacts refer to a linked book by this Id in their Rubrica field, so it must stay the same once
// contacts have been stored.
VelRubricaCollegata::VelRubricaCollegata() : Id(VelNuovoId(12)) {}
VelServerNews::VelServerNews() : Id(VelNuovoId(12)) {}

std::vector<VelContattoRubrica> VelListeMotore::CaricaContatti(const std::filesystem::path& percorso) {
  // Unlike the other three loaders, this one keeps a copy of an unreadable file, since the next
  // Salva replaces the original.
  return VelFileJson::Carica<std::vector<VelContattoRubrica>>(percorso, VelSeIlleggibile::CopiaBak);
}
std::vector<VelRubricaCollegata> VelListeMotore::CaricaRubriche(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<VelRubricaCollegata>>(percorso, VelSeIlleggibile::Registra);
}
std::vector<VelFeed> VelListeMotore::CaricaFeed(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<VelFeed>>(percorso, VelSeIlleggibile::Registra);
}
std::vector<VelServerNews> VelListeMotore::CaricaNews(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<VelServerNews>>(percorso, VelSeIlleggibile::Registra);
}

void VelListeMotore::Salva(const std::filesystem::path& percorso, const std::vector<VelContattoRubrica>& lista) {
  VelFileJson::Salva(percorso, lista);
}
void VelListeMotore::Salva(const std::filesystem::path& percorso, const std::vector<VelRubricaCollegata>& lista) {
  VelFileJson::Salva(percorso, lista);
}
void VelListeMotore::Salva(const std::filesystem::path& percorso, const std::vector<VelFeed>& lista) {
  VelFileJson::Salva(percorso, lista);
}
void VelListeMotore::Salva(const std::filesystem::path& percorso, const std::vector<VelServerNews>& lista) {
  VelFileJson::Salva(percorso, lista);
}
