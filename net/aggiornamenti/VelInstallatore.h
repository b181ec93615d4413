#pragma once
// Installer mode: the second life of the program's executable. Started from the update cache with
// "--installa <pid> <program folder> <new folder>", it waits for the old process to end, puts the new
// tree in place of the program folder (keeping the old one aside), starts the new version with a
// confirmation file and puts the old version back when the new one does not confirm that it runs.
// Every step goes to "aggiornamento.log" in the data folder's "log", since the application's log
// is not open in this mode.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VelInstallatore {
  // Starts an executable with its arguments; the process, or nothing when it could not start.
  using Avviatore = std::function<std::optional<pid_t>(const std::string&, const std::vector<std::string>&)>;
  // The executable inside a program folder.
  using Ricerca = std::function<std::string(const std::string&)>;

  // Runs the installation for the process's arguments (without the program name); the exit code:
  // 0 installed and confirmed, 1 invalid arguments or failed copy (old version restarted), 2 the new
  // version did not start (old version put back and restarted).
  static int Esegui(const std::vector<std::string>& argomenti, Avviatore avvia = {}, Ricerca eseguibile = {});
  // Waits up to LimiteChiusura for the process to end.
  static void AspettaChiusura(int pid);
  // True when the confirmation file appears, or the process is still running after LimiteConferma.
  static bool AspettaConferma(std::optional<pid_t> processo, const std::string& file);
  // Starts an executable directly, without a shell, in its own folder. A failure is logged.
  [[nodiscard]] static std::optional<pid_t> Avvia(const std::string& eseguibile, const std::vector<std::string>& argomenti);
  // As Avvia, throwing WErroreAvvio when the program cannot be started.
  static pid_t AvviaOLancia(const std::string& eseguibile, const std::vector<std::string>& argomenti);
  // Appends one line to the installer's log; a failure to write is ignored.
  static void Racconta(std::string_view testo);
  // Run by the new version at start: writes "ok" into the confirmation file named after
  // "--dopo-aggiornamento". True when this start was such a confirmation run.
  [[nodiscard]] static bool ConfermaAvvio(const std::vector<std::string>& argomenti);

  // "<data folder>/aggiornamenti", where the new trees come from.
  static std::string CartellaCache();
  // "<data folder>/log/aggiornamento.log".
  static std::string FileLog();

  static inline std::chrono::milliseconds LimiteChiusura{60000};
  static inline std::chrono::milliseconds LimiteConferma{90000};
  static inline std::chrono::milliseconds Intervallo{250};
};
