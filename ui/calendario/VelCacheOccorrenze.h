#pragma once
// The occurrences of the visible calendars for the last few periods the calendar tab read or read
// ahead, each kept with the change count of the calendar service at the time of its read. Any change
// the service announces makes every kept period stale, so a period is served from here only when no
// change came since it was read; the rows are exactly those the service gave. Used from the job
// runner's threads and the interface thread alike.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "groupware/calservizio/VelCalendario.h"

class VelCacheOccorrenze {
 public:
  // Follows the service's change event until destroyed; the service must outlive it.
  explicit VelCacheOccorrenze(VelCalendario& servizio, size_t periodi = 8);
  ~VelCacheOccorrenze();
  VelCacheOccorrenze(const VelCacheOccorrenze&) = delete;
  VelCacheOccorrenze& operator=(const VelCacheOccorrenze&) = delete;

  // VelCalendario::Occorrenze(da, a, true), from here when nothing changed since the same period
  // was read.
  std::vector<VelOccorrenza> Leggi(int64_t da, int64_t a);
  // True when the period is kept and current (a read ahead need not run).
  bool Presente(int64_t da, int64_t a) const;
  // Counts of the reads served from here and of those that went to the service.
  uint64_t Servite() const noexcept { return servite_; }
  uint64_t Lette() const noexcept { return lette_; }

 private:
  struct Periodo {
    int64_t Da = 0, A = 0;
    uint64_t Timbro = 0;
    std::shared_ptr<const std::vector<VelOccorrenza>> Righe;
  };

  VelCalendario& servizio_;
  const size_t periodi_;
  // Shared with the change handler, which may still be running on another thread after Cancella.
  std::shared_ptr<std::atomic<uint64_t>> timbro_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> servite_{0}, lette_{0};
  uint64_t iscrizione_ = 0;
  mutable std::mutex m_;
  std::deque<Periodo> tenuti_;
};
