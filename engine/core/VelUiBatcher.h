#pragma once
// Coalesces user-interface updates by key. However often a background thread reports a status line,
// a progress value or a mail change, the user-interface thread runs only the latest action per key,
// all of them in one posted flush. The engine's events reach the interface through here under the
// keys "stato", "avanzamento" and "posta".
//
// The batcher knows nothing of the toolkit: it is given a poster, a function that queues a callable
// for the user-interface thread (the main window passes one over its dispatcher; tests pass a queue
// they drain by hand).

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class VelUiBatcher {
 public:
  using Azione = std::function<void()>;
  using Poster = std::function<void(std::function<void()>)>;
  // Receives the log line and the failure of an action that threw during a flush.
  using RegistroErrori = std::function<void(std::string_view, std::exception_ptr)>;

  // `registro` empty means VelLog::Errore.
  explicit VelUiBatcher(Poster poster, RegistroErrori registro = {});
  ~VelUiBatcher();
  VelUiBatcher(const VelUiBatcher&) = delete;
  VelUiBatcher& operator=(const VelUiBatcher&) = delete;

  // From any thread: makes `azione` the latest action for `chiave` (keys compare byte for byte) and
  // makes sure one flush is posted. Exactly one flush is outstanding at any time, however many
  // calls are made; the poster is called outside the batcher's lock. A flush posted before the
  // batcher is destroyed does nothing when it runs afterwards.
  void Imposta(std::string chiave, Azione azione);

  // The flush, on the user-interface thread only: runs the latest action of every key set since the
  // last flush, in the order the keys were first set. An action that throws is logged and the
  // others still run. Updates made while it runs post a new flush.
  void Applica();

  struct Stato;

 private:
  std::shared_ptr<Stato> stato_;
};
