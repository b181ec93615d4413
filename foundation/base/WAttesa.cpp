/*
 * Builds stop-aware waits on condition_variable_any, whose wait calls take the stop token
 * directly; setters and waiters of WSegnale share impostato_ under m_.
 */
#include "foundation/base/WAttesa.h"

bool WDormi(std::stop_token st, std::chrono::nanoseconds durata) {
  if (st.stop_requested()) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Wakes only on stop: the predicate is the stop itself.
  return !cv.wait_for(lk, st, durata, [] { return false; }) && !st.stop_requested();
}

void WSegnale::Imposta() {
  {
    std::lock_guard lk(m_);
    impostato_ = true;
  }
  cv_.notify_all();
}

void WSegnale::Reimposta() {
  std::lock_guard lk(m_);
  impostato_ = false;
}

bool WSegnale::Impostato() const {
  std::lock_guard lk(m_);
  return impostato_;
}

bool WSegnale::Attendi(std::stop_token st, std::chrono::nanoseconds limite) {
  std::unique_lock lk(m_);
  // The predicate has the last word, so a flag that is already set gives true even when a stop was
  // requested.
  return cv_.wait_for(lk, st, limite, [this] { return impostato_; });
}

bool WSegnale::Attendi(std::stop_token st) {
  std::unique_lock lk(m_);
  return cv_.wait(lk, st, [this] { return impostato_; });
}
