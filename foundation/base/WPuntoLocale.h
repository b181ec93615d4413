#pragma once
// Named local endpoints of the current user: AF_UNIX stream sockets in a folder that only the user
// can enter. A name alone identifies the endpoint for every process of the same user; other users
// can neither connect nor listen in. Both ends also check the other's user id (SO_PEERCRED), so a
// folder opened up by mistake still lets no other user through.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/base/WFd.h"

struct WPuntoLocale {
  // The folder of the current user's endpoints: "velastro-canali" in XDG_RUNTIME_DIR when that is an
  // absolute path, else CartellaCondivisa("/tmp/velastro-canali-<uid>"). Created with mode 0700 when missing; an existing one must be a real folder (not a link) owned by
  // the user, and is set back to 0700. Throws WAccessoNegato when it belongs to someone else, and the
  // errno's kind on other failures.
  static std::filesystem::path Cartella();

  // The channels' folder under a name `base` in a folder every user may write to: `base` itself,
  // or when another user holds it (or a link stands there) "<base>-1", "<base>-2", ... up to 16,
  // the first the current user owns or can create, with a log line naming the names passed over.
  // Every process of the user walks the same names, so all of them meet in one folder. Throws
  // WAccessoNegato when every name belongs to someone else.
  static std::filesystem::path CartellaCondivisa(const std::string& base);

  // The socket path of an endpoint name. Throws WArgomentoNonValido for an empty name, a name with
  // "/" or a NUL, or one too long for a socket address.
  static std::filesystem::path Percorso(std::string_view nome);

  // Connects as a client to the endpoint `nome`, waiting up to `limite` for someone to listen there
  // (an endpoint that does not exist yet, or refuses, is tried again every 20 ms). Returns the
  // connected socket (blocking, close-on-exec; the caller owns it), or -1 when the time ran out, the
  // stop was requested, the listener belongs to another user, or any system error occurred (errno
  // then tells which). Nothing stays open when it returns -1.
  static int Connetti(std::string_view nome, std::chrono::milliseconds limite,
                      std::stop_token st = {});

  // True when the process at the other end of the connected socket runs as the current user.
  static bool StessoUtente(int fd, uid_t* altro = nullptr);
};

// A listening endpoint. Thread-safe: Chiudi may be called from any thread while Accetta waits.
class WAscoltoLocale {
 public:
  // Listens under `nome`. An existing socket file under the name is taken over only when
  // `sostituisci` is true or nobody answers on it; otherwise a WErroreIO reports the name busy.
  WAscoltoLocale(std::string_view nome, bool sostituisci);
  ~WAscoltoLocale();
  WAscoltoLocale(const WAscoltoLocale&) = delete;
  WAscoltoLocale& operator=(const WAscoltoLocale&) = delete;

  // Waits for the next client of the current user and returns its socket (blocking, close-on-exec;
  // the caller owns it). Clients of other users are closed at once and reported to `rifiutato`.
  // Returns -1 once Chiudi was called or the stop was requested; throws the errno's kind on a
  // system failure.
  int Accetta(std::stop_token st = {}, const std::function<void(uid_t)>& rifiutato = {});

  // Stops listening: wakes a waiting Accetta and removes the socket file (when it is still the one
  // this endpoint made). A second call does nothing.
  void Chiudi();

  const std::filesystem::path& Percorso() const { return percorso_; }

 private:
  std::filesystem::path percorso_;
  WFd fd_;
  WFd sveglia_;  // eventfd written by Chiudi
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::mutex m_;
  std::atomic<bool> chiuso_{false};
};
