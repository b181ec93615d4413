/*
 * Loads and saves the four chat account lists as JSON. Each call only picks the record type;
 * VelFileJson does the file work, and the header's VelDescrizione tables supply the keys. The
 * readers pass Registra, so after a damaged file the caller holds an empty list, and saving that
 * list replaces the damaged content.
 */
#include "foundation/schema/VelRecordChat.h"

#include "foundation/schema/VelFileJson.h"

// ChiaveSegreto is derived from Id: "0a1b2c3d4e" gives "irc-0a1b2c3d4e". Changing the Id of a
// saved account therefore makes its secret be looked up under another key.
VelServerIrc::VelServerIrc() : Id(VelNuovoId(10)) {}
VelAccountXmpp::VelAccountXmpp() : Id(VelNuovoId(10)) {}
VelAccountMatrix::VelAccountMatrix() : Id(VelNuovoId(10)) {}
VelAccountTeams::VelAccountTeams() : Id(VelNuovoId(10)) {}

std::vector<VelServerIrc> VelFileChat::LeggiIrc(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<VelServerIrc>>(percorso, VelSeIlleggibile::Registra);
}
std::vector<VelAccountXmpp> VelFileChat::LeggiXmpp(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<VelAccountXmpp>>(percorso, VelSeIlleggibile::Registra);
}
std::vector<VelAccountMatrix> VelFileChat::LeggiMatrix(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<VelAccountMatrix>>(percorso, VelSeIlleggibile::Registra);
}
std::vector<VelAccountTeams> VelFileChat::LeggiTeams(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<VelAccountTeams>>(percorso, VelSeIlleggibile::Registra);
}
void VelFileChat::Scrivi(const std::filesystem::path& percorso, const std::vector<VelServerIrc>& lista) {
  VelFileJson::Salva(percorso, lista);
}
void VelFileChat::Scrivi(const std::filesystem::path& percorso, const std::vector<VelAccountXmpp>& lista) {
  VelFileJson::Salva(percorso, lista);
}
void VelFileChat::Scrivi(const std::filesystem::path& percorso, const std::vector<VelAccountMatrix>& lista) {
  VelFileJson::Salva(percorso, lista);
}
void VelFileChat::Scrivi(const std::filesystem::path& percorso, const std::vector<VelAccountTeams>& lista) {
  VelFileJson::Salva(percorso, lista);
}
