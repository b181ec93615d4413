#pragma once
// The offline actions of one mailbox change, gathered while the archive is written and appended to
// the action log a block at a time (one write and one sync per block instead of per message). The
// archive is always written before the actions that follow it; what is still gathered goes to the
// log when the change ends, also when it ends with a failure.

#include <cstddef>
#include <vector>

#include "mail/archive/WMailAzioni.h"

class VelCodaAzioni {
 public:
  // Messages whose archive changes may precede their actions at most (a block).
  static constexpr size_t Blocco = 256;

  explicit VelCodaAzioni(WMailAzioni& log) : log_(log) {}
  ~VelCodaAzioni() noexcept;
  VelCodaAzioni(const VelCodaAzioni&) = delete;
  VelCodaAzioni& operator=(const VelCodaAzioni&) = delete;

  void Metti(WMailAzione azione) { azioni_.push_back(std::move(azione)); }
  // One message's changes are done: the gathered actions go to the log every Blocco messages.
  void FineMessaggio() {
    if (++messaggi_ >= Blocco) Scarica();
  }
  // Appends what is gathered now.
  void Scarica();

 private:
  WMailAzioni& log_;
  std::vector<WMailAzione> azioni_;
  size_t messaggi_ = 0;
};
