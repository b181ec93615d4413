#pragma once
// Waits that honour cancellation: every blocking wait of the project takes a std::stop_token and
// returns as soon as a stop is requested.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

// Sleeps for `durata` unless a stop is requested first. True when the whole time passed, false when
// the wait ended because of the stop (also when the token was already stopped).
bool WDormi(std::stop_token st, std::chrono::nanoseconds durata);

// A flag that threads wait on: set once, it stays set until Reimposta (manual reset).
class WSegnale {
 public:
  void Imposta();
  void Reimposta();
  bool Impostato() const;
  // Waits until the flag is set, the time runs out or a stop is requested. True when set.
  bool Attendi(std::stop_token st, std::chrono::nanoseconds limite);
  // Waits without a time limit; true when set, false when stopped.
  bool Attendi(std::stop_token st);

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  bool impostato_ = false;
};
