#pragma once
// Starting other programs directly, never through a shell: the program is looked up on PATH and
// each argument is passed as it is, so no text of ours or of the user's is ever re-read as a
// command line.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/base/WErrore.h"

// A program that could not be started (missing, not executable, out of processes).
class WErroreAvvio : public WErrore {
 public:
  explicit WErroreAvvio(std::string messaggio, int err = 0)
      : WErrore(std::move(messaggio), WTipoErrore::IO), errno_(err) {}
  VEL_ERRORE("WErroreAvvio", WErroreAvvio)
  int Errno() const noexcept { return errno_; }

 private:
  int errno_;
};

struct WEsitoProcesso {
  std::string uscita;  // everything the program wrote on standard output
  int codice = -1;     // exit code; 128 + signal number when a signal ended it
};

struct WLancio {
  // The full path that PATH lookup would run, or nullopt.
  [[nodiscard]] static std::optional<std::string> Trova(const std::string& programma);

  // Starts `programma` with `argomenti` and does not wait for it: standard input and output go to
  // /dev/null, standard error is inherited. The finished process is reaped in the background.
  // Throws WErroreAvvio when it cannot be started.
  static void Avvia(const std::string& programma, const std::vector<std::string>& argomenti);
  // The same; `uscito` gets the exit code (as WEsitoProcesso::codice) on the reaping thread.
  static void Avvia(const std::string& programma, const std::vector<std::string>& argomenti,
                    std::function<void(int codice)> uscito);

  // Runs `programma` in a process group of its own, writes `ingresso` to its standard input (then
  // closes it), reads standard output and standard error to their ends at the same time (standard
  // error is discarded), and waits for it to exit. When it has not exited within `limite`, the whole
  // group is killed and WTempoScaduto(`testoTempo`) is thrown. Throws WErroreAvvio when it cannot be
  // started; a stop request kills the group and throws WAnnullato.
  static WEsitoProcesso Esegui(const std::string& programma, const std::vector<std::string>& argomenti,
                               std::string_view ingresso, std::chrono::milliseconds limite,
                               const std::string& testoTempo, std::stop_token st = {});
};
