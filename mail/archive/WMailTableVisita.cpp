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
  // The bytes of the directory and of the payloads that a walk up the file passed over since the
  // pages were last let go: a folder's pass reads many records once, in ascending ids, and keeps no
  // more than ByteTraRilasci of the file in the process. Records asked for out of order (a search's
  // newest hits) count nothing: what they read is read again by the next search.
  uint64_t letti = 0;
  size_t vocePrima = 0;    // the directory's entry read last
  uint64_t finePrima = 0;  // where the payload read last ends
  auto avanti = [](uint64_t da, uint64_t a) { return a > da && a - da < ByteTraRilasci ? a - da : 0; };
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
    for (size_t passi = 0; cursore < fotoVoci_.size() && passi < 8; ++passi, ++cursore)
      if (fotoVoci_.IdA(cursore) >= id) break;
    if (cursore < fotoVoci_.size() && fotoVoci_.IdA(cursore) == id)
      i = cursore;
    else
      i = fotoVoci_.Posizione(id).value_or(fotoVoci_.size());
    if (i < fotoVoci_.size()) {
      cursore = i;
      letti += avanti(uint64_t{vocePrima} * 32, uint64_t{i} * 32);
      vocePrima = i;
    }
    if (i == fotoVoci_.size() || fotoVoci_[i].Tolta) continue;
    const std::optional<WVoceFotoTabella> v = fotoVoci_[i];
    if (Integra(*v)) {
      visita(DallaFoto(*v));
      // What a walk up the payloads passes over is mapped too (a page read brings its neighbours).
      const uint64_t fine = v->Inizio + v->Lunghezza;
      letti += avanti(finePrima, fine);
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
