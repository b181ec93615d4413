#include "engine/core/VelLatest.h"

#include <utility>

std::stop_source VelLatest::Nuova() {
  std::stop_source nuova;
  std::optional<std::stop_source> precedente;
  {
    std::lock_guard g(m_);
    precedente = std::exchange(attuale_, nuova);
  }
  // Stop callbacks of the old load run here: outside the lock, so they may start a new load.
  if (precedente) precedente->request_stop();
  return nuova;
}

bool VelLatest::Attuale(const std::stop_source& sorgente) const {
  std::lock_guard g(m_);
  return attuale_ && *attuale_ == sorgente && !sorgente.stop_requested();
}
