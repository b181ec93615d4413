#include "engine/core/VelLagMeter.h"

#include <cmath>
#include <limits>

namespace {

// ms × 10,000 truncated toward zero, kept inside int64 (a NaN sample counts as 0: converting it
// directly would be undefined).
int64_t Ticks(double ms) {
  double t = std::trunc(ms * 10000.0);
  if (std::isnan(t)) return 0;
  if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

}  // namespace

void VelLagMeter::Registra(double ms) {
  const int64_t t = Ticks(ms);
  int64_t attuale = massimo_.load(std::memory_order_relaxed);
  while (t > attuale && !massimo_.compare_exchange_weak(attuale, t, std::memory_order_relaxed)) {
  }
  if (ms < soglia_) return;
  superamenti_.fetch_add(1, std::memory_order_relaxed);
  Lento.Solleva(ms);
}
