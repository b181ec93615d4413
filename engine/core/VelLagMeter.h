#pragma once
// Records how late the user-interface thread answers the watchdog's probes. The watchdog thread owns
// one meter (threshold 50 ms) and calls Registra with each measured delay; readers on other threads
// see consistent values, and concurrent samples never lower the maximum.

#include <atomic>
#include <cstdint>

#include "foundation/base/WEvento.h"

class VelLagMeter {
 public:
  explicit VelLagMeter(double sogliaMs) : soglia_(sogliaMs) {}

  // Threshold in milliseconds.
  double Soglia() const { return soglia_; }
  // Largest sample so far, in 100-nanosecond ticks (milliseconds × 10,000, truncated); 0 at first.
  int64_t Massimo() const { return massimo_.load(std::memory_order_relaxed); }
  // Number of samples at or above the threshold.
  int32_t Superamenti() const { return superamenti_.load(std::memory_order_relaxed); }

  // Raised on the recording thread with each sample (in milliseconds) at or above the threshold.
  WEvento<double> Lento;

  // Records one sample: raises the maximum when larger; at or above the threshold, counts it and
  // raises Lento.
  void Registra(double ms);

 private:
  const double soglia_;
  std::atomic<int64_t> massimo_{0};
  std::atomic<int32_t> superamenti_{0};
};
