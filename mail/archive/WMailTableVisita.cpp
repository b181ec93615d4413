// Reading the record table in place: the passes that need a few fields of many records (the
// storage counts, the order of search hits) visit them under the lock instead of copying them.

#include "mail/archive/WMailTable.h"

void WMailTable::PerOgni(const std::function<void(const WMailRecord&)>& visita) const {
  std::lock_guard lock(m_);
  // As Tutti(): the snapshot's records are decoded into the map once, then read where they lie.
  Materializza();
  for (const auto& [id, r] : record_) visita(r);
}

void WMailTable::PerOgni(std::span<const int32_t> ids, const std::function<void(const WMailRecord&)>& visita) const {
  std::lock_guard lock(m_);
  for (const int32_t id : ids) {
    if (const auto it = record_.find(id); it != record_.end()) {
      visita(it->second);
      continue;
    }
    const std::optional<WVoceFotoTabella> v = InFoto(id);
    if (!v) continue;
    if (Integra(*v)) {
      visita(DallaFoto(*v));
      continue;
    }
    // A damaged payload: every record comes back from the log (as in Trova) and the map answers.
    RicaricaDalLog();
    if (const auto it = record_.find(id); it != record_.end()) visita(it->second);
  }
}
