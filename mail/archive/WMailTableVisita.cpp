// Reading the record table in place: the passes that need a few fields of many records (the
// storage counts, the order of search hits) visit them under the lock instead of copying them.

#include "mail/archive/WMailTable.h"

void WMailTable::PerOgni(const std::function<void(const WMailRecord&)>& visita) const {
  std::lock_guard lock(m_);
  // As Tutti(): the snapshot's records are decoded into the map once, then read where they lie.
  Materializza();
  OgniRecord(visita);
}

void WMailTable::PerOgni(std::span<const int32_t> ids, const std::function<void(const WMailRecord&)>& visita) const {
  std::lock_guard lock(m_);
  // Ascending ids (a folder's records in the columns' order) are found in the snapshot's directory
  // by stepping on from the last one found, not by halving each time: every piece is checked first.
  (void)DirectoryIntera();
  size_t cursore = 0;
  // The directory's and the payloads' bytes read since the pages were last let go: a folder's pass
  // reads many records once, and keeps no more than ByteTraRilasci of the file in the process.
  uint64_t letti = 0;
  uint64_t finePrima = 0;  // where the payload read last ends
  for (const int32_t id : ids) {
    if (const auto it = record_.find(id); it != record_.end()) {
      visita(it->second);
      continue;
    }
    if (const auto posto = nelLog_.Posto(id)) {
      if (const auto r = DalLog(id, *posto)) {
        visita(*r);
        continue;
      }
      RicaricaDalLog();
      if (const auto it = record_.find(id); it != record_.end()) visita(it->second);
      continue;
    }
    size_t i = fotoVoci_.size();
    const size_t da = cursore;
    for (size_t passi = 0; cursore < fotoVoci_.size() && passi < 8; ++passi, ++cursore)
      if (fotoVoci_.IdA(cursore) >= id) break;
    if (cursore < fotoVoci_.size() && fotoVoci_.IdA(cursore) == id) {
      i = cursore;
      letti += (cursore - da + 1) * 32;
    } else {
      i = fotoVoci_.Posizione(id).value_or(fotoVoci_.size());
      letti += 4096;  // (a page or so of the directory's, halving)
    }
    if (i < fotoVoci_.size()) cursore = i;
    if (i == fotoVoci_.size() || fotoVoci_[i].Tolta) continue;
    const std::optional<WVoceFotoTabella> v = fotoVoci_[i];
    if (Integra(*v)) {
      visita(DallaFoto(*v));
      // What a walk up the payloads passes over is mapped too (a page read brings its neighbours).
      const uint64_t fine = v->Inizio + v->Lunghezza;
      letti += v->Inizio >= finePrima && v->Inizio - finePrima < ByteTraRilasci ? fine - finePrima : v->Lunghezza + 4096;
      finePrima = fine;
      if (letti >= ByteTraRilasci) {
        foto_.Rilascia();
        letti = 0;
      }
      continue;
    }
    // A damaged payload: every record comes back from the log (as in Trova) and the map answers.
    RicaricaDalLog();
    if (const auto it = record_.find(id); it != record_.end()) visita(it->second);
  }
}
