#include "ui/calendario/VelCacheOccorrenze.h"

#include <algorithm>

VelCacheOccorrenze::VelCacheOccorrenze(VelCalendario& servizio, size_t periodi)
    : servizio_(servizio), periodi_(std::max<size_t>(1, periodi)) {
  // Raised after the change is written: a read that saw the old state is never kept past it.
  iscrizione_ = servizio_.Cambiato.Iscrivi([timbro = timbro_] { ++*timbro; });
}

VelCacheOccorrenze::~VelCacheOccorrenze() { servizio_.Cambiato.Cancella(iscrizione_); }

bool VelCacheOccorrenze::Presente(int64_t da, int64_t a) const {
  const uint64_t timbro = timbro_->load();
  std::lock_guard lk(m_);
  for (const auto& p : tenuti_)
    if (p.Da == da && p.A == a && p.Timbro == timbro) return true;
  return false;
}

std::vector<VelOccorrenza> VelCacheOccorrenze::Leggi(int64_t da, int64_t a) {
  const uint64_t timbro = timbro_->load();
  {
    std::lock_guard lk(m_);
    for (auto it = tenuti_.begin(); it != tenuti_.end(); ++it)
      if (it->Da == da && it->A == a && it->Timbro == timbro) {
        ++servite_;
        return *it->Righe;
      }
  }
  ++lette_;
  auto righe = std::make_shared<const std::vector<VelOccorrenza>>(servizio_.Occorrenze(da, a, true));
  std::lock_guard lk(m_);
  // Kept only when no change was announced during the read; stale periods go first.
  if (timbro_->load() == timbro) {
    std::erase_if(tenuti_, [&](const Periodo& p) { return p.Timbro != timbro || (p.Da == da && p.A == a); });
    tenuti_.push_back({da, a, timbro, righe});
    while (tenuti_.size() > periodi_) tenuti_.pop_front();
  }
  return *righe;
}
