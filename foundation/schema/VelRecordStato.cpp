/*
 * Reads, writes and removes the file of the booked archive move, which exists only while a move is
 * pending.
 */
#include "foundation/schema/VelRecordStato.h"

#include "foundation/base/WContestoFile.h"
#include "foundation/schema/VelFileJson.h"

std::optional<VelSpostamento> VelSpostamentoFile::Leggi(const std::filesystem::path& percorso) {
  auto testo = VelFileJson::LeggiTesto(percorso);
  if (!testo) return std::nullopt;
  return VelJson::Leggi<VelSpostamento>(*testo);
}

void VelSpostamentoFile::Scrivi(const std::filesystem::path& percorso, const VelSpostamento& spostamento) {
  VelFileJson::Salva(percorso, spostamento);
}

bool VelSpostamentoFile::Elimina(const std::filesystem::path& percorso) {
  std::error_code ec;
  // An absent file returns false without setting ec, so only a real failure to remove it throws.
  const bool tolto = std::filesystem::remove(percorso, ec);
  if (ec) LanciaErrno(ec.value(), ContestoFile(WPassoFile::NonToglibile, percorso.string()));
  return tolto;
}
