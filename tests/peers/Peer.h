#pragma once
// Start-up code shared by every test that talks to a real server or tool started on loopback.
//
// A peer test first checks that its program exists with VEL_RICHIEDI_PEER. When it is missing the
// test is skipped, unless VELASTRO_PEERS_REQUIRED=1 (as in CI), where it fails: CI can never go
// green by skipping.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace velpeer {

// True when VELASTRO_PEERS_REQUIRED is "1".
bool PeerObbligatori();

// Full path of an executable found on PATH or in the system folders (/usr/sbin, /sbin,
// /usr/lib/dovecot, ...), or nullopt.
std::optional<std::filesystem::path> TrovaProgramma(const std::string& nome);
// The display of an Xvfb started with "-displayfd 1" (":N"), from its combined log: the first line of
// digits only (the server's complaints, such as another server on a lower display, may come first).
std::optional<std::string> DisplayXvfb(std::string_view log);

// A TCP port on 127.0.0.1 that was free a moment ago, below the system's ephemeral range, and held
// for this process until it ends: no other test process of the machine gets it meanwhile.
int PortaLibera();
// Waits until something accepts connections on 127.0.0.1:porta. True when it does in time; the limit
// only ends a wait for a server that never comes up (a loaded machine can take long to start one).
bool AttendiPorta(int porta, std::chrono::milliseconds limite = std::chrono::seconds(120));

// A child process in its own process group; stdout and stderr go to `registro` when given.
// The destructor stops it (SIGTERM, then SIGKILL to the whole group after 3 s). The group goes the
// same way when the test process ends without the destructor (a crash, a runner's time limit): a
// guard process watches for that, so no server of a killed test stays behind.
class Processo {
 public:
  Processo(std::vector<std::string> argv, std::map<std::string, std::string> ambiente = {},
           std::optional<std::filesystem::path> registro = std::nullopt,
           std::optional<std::filesystem::path> cartella = std::nullopt);
  ~Processo();
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  pid_t Pid() const { return pid_; }
  bool Vivo();
  // Stops the process group and reaps the child; returns its wait status (or -1).
  int Termina();
  // Waits for the process to end by itself; nullopt when it is still running after `limite`.
  std::optional<int> Attendi(std::chrono::milliseconds limite);

 private:
  void RilasciaGuardia();

  pid_t pid_ = -1;
  std::optional<int> stato_;
  pid_t guardia_ = -1;
  int guardiaFd_ = -1;
};

// This test program again, as a process of its own that runs only the test `prova` ("Suite.Name",
// most often a DISABLED_ test that does its work only when its environment says so), with
// `ambiente` added to the environment and its output in `registro`. A child of fork() without exec
// would not do: another thread of the test (a server's, the engine's, the sanitiser's) may hold a
// lock at the fork, and the child would wait on it for ever.
std::unique_ptr<Processo> QuestoProgramma(const std::string& prova, std::map<std::string, std::string> ambiente = {},
                                          std::optional<std::filesystem::path> registro = std::nullopt);

// Runs a command to the end and returns its exit code (-1 when it could not start); stdout+stderr
// are appended to `uscita` when given. The command is killed if the test process ends meanwhile.
int Esegui(const std::vector<std::string>& argv, std::string* uscita = nullptr,
           const std::map<std::string, std::string>& ambiente = {});

}  // namespace velpeer

// Use at the top of a peer test: VEL_RICHIEDI_PEER(programma.has_value(), "dovecot");
#define VEL_RICHIEDI_PEER(condizione, descrizione)                                         \
  do {                                                                                     \
    if (!(condizione)) {                                                                   \
      if (::velpeer::PeerObbligatori()) {                                                  \
        FAIL() << "peer missing: " << (descrizione) << " (VELASTRO_PEERS_REQUIRED=1)";    \
      } else {                                                                             \
        GTEST_SKIP() << "peer missing: " << (descrizione);                                 \
      }                                                                                    \
    }                                                                                      \
  } while (0)
