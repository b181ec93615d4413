/*
 * Implements a one-slot gate from a flag, a mutex and a condition variable, with a hook run after
 * release.
 */
#include "engine/posta/VelCancello.h"

#include "foundation/base/WErrore.h"

bool VelCancello::Prova() {
  std::lock_guard lk(m_);
  if (preso_) return false;
  preso_ = true;
  return true;
}

void VelCancello::Attendi(std::stop_token st) {
  std::unique_lock lk(m_);
  // The wait returns the predicate, so a free gate is taken even with stop already requested.
  if (!cv_.wait(lk, st, [this] { return !preso_; })) throw WAnnullato("operazione annullata");
  preso_ = true;
}

void VelCancello::Rilascia(bool seguito) {
  {
    std::lock_guard lk(m_);
    preso_ = false;
  }
  cv_.notify_one();
  if (seguito && DopoRilascio) DopoRilascio();
}

bool VelCancello::Libero() const {
  std::lock_guard lk(m_);
  return !preso_;
}
