// The rows of the message list made from stored records.

#include "engine/posta/VelRighe.h"

#include "mail/model/WMailAddress.h"

// A record without a date leaves the row's Data at its default; otherwise the UTC ticks are turned
// into local time for display.
RigaMessaggio VelRigaDi(const WMailRecord& record) {
  RigaMessaggio r;
  r.Id = record.Id;
  if (record.Data) r.Data = WDataOra::Locale(WTempo::LocaleDaUtc(record.Data->UtcTicks()));
  VelTestiDi(record, r);
  r.Letto = HaFlag(record.Flag, WMailFlags::Letto);
  r.Allegati = HaFlag(record.Flag, WMailFlags::Allegati);
  r.Contrassegnata = HaFlag(record.Flag, WMailFlags::Contrassegnato);
  return r;
}

// Sender and recipients show the name, or the address when the name is empty; a Da that does not
// parse is shown as stored. A is cleared first, so refilling a used row does not append to its old
// recipients.
void VelTestiDi(const WMailRecord& record, RigaMessaggio& r) {
  if (auto a = WMailAddress::Uno(record.Da))
    r.Da = a->Nome.empty() ? a->Indirizzo : a->Nome;
  else
    r.Da = record.Da;
  r.Oggetto = record.Oggetto;
  r.A.clear();
  if (record.A) {
    for (const auto& a : WMailAddress::Elenco(*record.A)) {
      if (!r.A.empty()) r.A += ", ";
      r.A += a.Nome.empty() ? a.Indirizzo : a.Nome;
    }
  }
  r.Etichette = record.Etichette;
  r.SoloColonne = false;
}
