/*
 * Stores the outbox and snooze records as JSON through VelFileJson. An outbox record that cannot
 * be read is simply absent, while the snooze list loads with the logging option.
 */
#include "foundation/schema/VelRecordUscita.h"

#include <fmt/format.h>

#include "foundation/schema/VelFileJson.h"

std::string VelUscitaFile::NuovaRadice(int64_t utcTicks) {
  const WDataCivile c = WTempo::Civile(utcTicks);
  // Zero padding gives each field a fixed width, so text order is time order; unpadded, month 9
  // would sort after month 10.
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}-{}", c.Anno, c.Mese, c.Giorno, c.Ora, c.Minuto, c.Secondo,
                     c.Frazione / TicksPerMillisecondo, VelNuovoId(8));
}

std::optional<VelInUscita> VelUscitaFile::Leggi(const std::filesystem::path& percorso) {
  try {
    auto testo = VelFileJson::LeggiTesto(percorso);
    if (!testo) return std::nullopt;
    return VelJson::Leggi<VelInUscita>(*testo);
  } catch (...) {
    return std::nullopt;
  }
}

void VelUscitaFile::Scrivi(const std::filesystem::path& percorso, const VelInUscita& record) {
  VelFileJson::Salva(percorso, record);
}

VelMappa<VelPosticipata> VelPosticipateFile::Carica(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<VelMappa<VelPosticipata>>(percorso, VelSeIlleggibile::Registra);
}

void VelPosticipateFile::Salva(const std::filesystem::path& percorso, const VelMappa<VelPosticipata>& mappa) {
  VelFileJson::Salva(percorso, mappa);
}
