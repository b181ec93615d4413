// The columns of search hits: what ordering the hits newest first and counting the unread ones
// need of each, read from the record table's columns. A search lists only its newest rows, so only
// those are ordered and only their records read.

#include <algorithm>

#include "engine/posta/IVelViciniRicerca.h"
#include "engine/posta/VelPostaRicerca.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"

std::vector<VelPostaRicerca::ColonnaTrovata> VelPostaRicerca::ColonneTrovate(const WMailQuery& query,
                                                                             std::stop_token st) {
  std::vector<int32_t> ids = IdTrovati(query, st);
  // The hits in ascending ids, walked beside the columns (which ascend too): one pass, no lookup.
  std::sort(ids.begin(), ids.end());
  std::vector<ColonnaTrovata> colonne;
  colonne.reserve(ids.size());
  size_t k = 0;  // the next hit, across the stretches the columns may come in
  archivio_.Tabella().ConColonne([&](std::span<const WColonnaRecord> tutte, std::span<const std::string>) {
    auto c = tutte.begin();
    for (; k < ids.size(); ++k) {
      const int32_t id = ids[k];
      while (c != tutte.end() && c->Id < id) ++c;
      if (c == tutte.end()) break;  // in the next stretch, if any
      if (c->Id == id && c->Cartella != WMailTable::ColonnaTolta)
        colonne.push_back({c->ConData, c->DataUtc, c->Id, HaFlag(c->Flag, WMailFlags::Letto)});
    }
  });
  // Outside the table's lock: the snooze list has a lock of its own.
  std::erase_if(colonne, [this](const ColonnaTrovata& c) { return vicini_.Posticipata(c.Id); });
  return colonne;
}

bool VelPostaRicerca::ColonnaPiuRecente(const ColonnaTrovata& a, const ColonnaTrovata& b) {
  if (a.ConData != b.ConData) return a.ConData;
  if (a.ConData && a.Utc != b.Utc) return a.Utc > b.Utc;
  return a.Id > b.Id;
}
