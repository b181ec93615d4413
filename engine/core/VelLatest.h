#pragma once
// Latest-wins cancellation for loads where a newer request replaces the older one (opening a
// folder, searching, previewing a message). Typical use on the main window:
//
//   std::stop_source s = ultimo_.Nuova();
//   worker.Run(1, [..](std::stop_token st) { ... }, s.get_token(), "albero delle cartelle");
//   ... when the result is back on the interface thread:
//   if (!ultimo_.Attuale(s)) return;   // a newer load took over: drop the stale result
//
// Nuova and Attuale may be called from any thread.

#include <mutex>
#include <optional>
#include <stop_token>

class VelLatest {
 public:
  // Starts a new operation: its source becomes the current one, and the previous one (if any) is
  // asked to stop.
  std::stop_source Nuova();
  // True while `sorgente` is the current source and no stop was requested on it.
  bool Attuale(const std::stop_source& sorgente) const;

 private:
  mutable std::mutex m_;
  std::optional<std::stop_source> attuale_;
};
