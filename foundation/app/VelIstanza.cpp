/*
 * Wraps the single-instance guard of the archive folder and passes the messages it receives on to
 * the subscribers of Mostra.
 */
#include "foundation/app/VelIstanza.h"

std::unique_ptr<VelIstanza> VelIstanza::Prendi(const std::filesystem::path& cartellaArchivio) {
  return Prendi(cartellaArchivio, WIstanzaUnica::Tempi{});
}

std::unique_ptr<VelIstanza> VelIstanza::Prendi(const std::filesystem::path& cartellaArchivio,
                                               const WIstanzaUnica::Tempi& tempi) {
  auto g = WIstanzaUnica::Prendi("Velastro", cartellaArchivio, "mostra", tempi);
  if (!g) return nullptr;
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<VelIstanza>(new VelIstanza(std::move(g)));
}

VelIstanza::VelIstanza(std::unique_ptr<WIstanzaUnica> guardia) : guardia_(std::move(guardia)) {
  // Default member initialisers run before this body, so mostra_ already exists; the lambda copies
  // that pointer and does not capture `this`.
  guardia_->Richiesta().Iscrivi([m = mostra_](const std::string&) { m->Solleva(); });
}

VelIstanza::~VelIstanza() { Dispose(); }

void VelIstanza::Dispose() { guardia_->Dispose(); }
