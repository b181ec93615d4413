/*
 * Passes account lists to and from the shared JSON file code.
 */
#include "foundation/schema/VelRecordAccount.h"

#include "foundation/schema/VelFileJson.h"

VelAccount::VelAccount() : Id(VelNuovoId(32)) {}

std::vector<VelAccount> VelAccounts::Carica(const std::filesystem::path& percorso) {
  // A later Salva replaces the file, so the copy preserves its unreadable content.
  return VelFileJson::Carica<std::vector<VelAccount>>(percorso, VelSeIlleggibile::CopiaBak);
}

void VelAccounts::Salva(const std::filesystem::path& percorso, const std::vector<VelAccount>& accounts) {
  VelFileJson::Salva(percorso, accounts);
}
