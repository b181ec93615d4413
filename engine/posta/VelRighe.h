#pragma once
// The rows of the message list made from stored records, and their newest-first order. The
// folders, the search, snooze and the new-mail notices share them (VelRighe.cpp).

#include "foundation/schema/VelRecordStato.h"
#include "mail/archive/WMailRecord.h"

// The row of the message list for a record.
RigaMessaggio VelRigaDi(const WMailRecord& record);
// The texts of that row (Da, Oggetto, A, Etichette) into `riga`.
void VelTestiDi(const WMailRecord& record, RigaMessaggio& riga);
// Newest first: later date first, a missing date last, equal dates by higher id first.
inline bool VelPiuRecentePrima(const WMailRecord& a, const WMailRecord& b) {
  if (a.Data.has_value() != b.Data.has_value()) return a.Data.has_value();
  if (a.Data && *a.Data != *b.Data) return *a.Data > *b.Data;
  return a.Id > b.Id;
}
