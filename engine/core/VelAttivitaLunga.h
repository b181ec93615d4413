#pragma once
// A named task that blocks for long stretches and therefore gets a thread of its own, outside the
// job runner's loops: the timed mail pass, one IDLE listener per IMAP account, one connection loop
// per chat account. The runner has only max(processors − 1, 2) loops; a blocking socket read there
// would keep the user's own actions (priority 0) and visible loads (priority 1) waiting behind it.
//
//   VelAttivitaLunga idle("idle " + indirizzo, [&](std::stop_token st) { Ascolta(st); });
//   ...
//   idle.Ferma();   // or let the destructor do it
//
// The body runs at once on a new thread with a std::stop_token. It must honour that token in every
// blocking wait (a std::stop_callback that shuts the socket down or wakes the wait), because
// stopping joins the thread. A failure that escapes the body is written to the log, since nobody
// else receives it; a WAnnullato after a stop request is the normal way out and is not logged.

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

class VelAttivitaLunga {
 public:
  using Corpo = std::function<void(std::stop_token)>;
  // Receives the log line and the failure of a body that ended by throwing.
  using RegistroErrori = std::function<void(std::string_view, std::exception_ptr)>;

  // Starts `corpo` on a thread of its own named `nome` (a short Italian name, also given to the
  // system thread, cut to 15 bytes). `registro` empty means VelLog::Errore.
  VelAttivitaLunga(std::string nome, Corpo corpo, RegistroErrori registro = {});
  // Calls Ferma.
  ~VelAttivitaLunga();
  VelAttivitaLunga(const VelAttivitaLunga&) = delete;
  VelAttivitaLunga& operator=(const VelAttivitaLunga&) = delete;

  const std::string& Nome() const { return nome_; }
  // Asks the body to stop and returns at once.
  void RichiediArresto() { filo_.request_stop(); }
  // Asks the body to stop and waits until it has returned. Idempotent; call it from the owner's
  // thread, never from inside the body.
  void Ferma();
  // True once the body has returned (normally or by throwing).
  bool Finita() const { return finita_->load(std::memory_order_acquire); }

 private:
  std::string nome_;
  std::shared_ptr<std::atomic<bool>> finita_;
  std::jthread filo_;
};
