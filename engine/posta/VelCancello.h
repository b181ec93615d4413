#pragma once
// Gates of the mail engine: a semaphore with one slot, and the holder that gives it back. Part of
// the engine's shared core; the engine object and its families use them for the synchronisation
// pass, the outbox and the refreshes that run one at a time.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

// A gate: a semaphore with one slot. `Prova` takes it only when free; `Attendi` waits for it
// (throwing WAnnullato when the token stops first); `Rilascia` frees it.
class VelCancello {
 public:
  [[nodiscard]] bool Prova();
  void Attendi(std::stop_token st);
  // With `seguito` false (a pass the user interrupted) what was asked for meanwhile waits for the
  // next holder's release.
  void Rilascia(bool seguito = true);
  bool Libero() const;
  // Runs after every Rilascia with `seguito`, on the releasing thread, with the gate already free:
  // what was asked for while the gate was taken. Set once by the owner, before the gate is first used.
  std::function<void()> DopoRilascio;

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  bool preso_ = false;
};

// Holds the synchronisation gate while it lives; Rilascia (or the destructor) frees it once.
class VelSospensione {
 public:
  explicit VelSospensione(VelCancello& cancello) : cancello_(&cancello) {}
  // `dopo` runs once, right after the gate is given back.
  VelSospensione(VelCancello& cancello, std::function<void()> dopo) : cancello_(&cancello), dopo_(std::move(dopo)) {}
  ~VelSospensione() { Rilascia(); }
  VelSospensione(const VelSospensione&) = delete;
  VelSospensione& operator=(const VelSospensione&) = delete;
  void Rilascia() {
    if (auto* c = std::exchange(cancello_, nullptr)) {
      c->Rilascia();
      if (dopo_) dopo_();
    }
  }

 private:
  VelCancello* cancello_;
  std::function<void()> dopo_;
};
