/*
 * Starts child programs with posix_spawnp and collects their exit status. Both ways of starting go
 * through Attributi, which fixes the child's signal state and process group, and Lancia, which
 * turns a spawn error into an exception. Avvia leaves the pid to a detached thread that reaps it,
 * while Esegui stays in one poll loop that feeds the input, drains both outputs and watches for
 * exit, deadline and stop request. Fd owns the descriptors, so an exception on the way closes
 * them.
 */
#include "foundation/base/WLancio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Chiudi(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    Chiudi();
    fd_ = fd;
  }
  void Chiudi() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Attributi {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t azioni;
  Attributi(bool gruppo) {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&azioni);
    // A blocked signal mask and ignored signals survive exec, so both are reset; otherwise the
    // child could inherit deafness to SIGTERM or SIGINT from this process.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (gruppo) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 makes a new group whose id is the child's pid, which lets Esegui reach descendants
      // through kill(-pid).
      posix_spawnattr_setpgroup(&attr, 0);
    }
    sigset_t vuoto, predefiniti;
    sigemptyset(&vuoto);
    sigemptyset(&predefiniti);
    sigaddset(&predefiniti, SIGPIPE);
    sigaddset(&predefiniti, SIGINT);
    sigaddset(&predefiniti, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &vuoto);
    posix_spawnattr_setsigdefault(&attr, &predefiniti);
    posix_spawnattr_setflags(&attr, flags);
  }
  ~Attributi() {
    posix_spawn_file_actions_destroy(&azioni);
    posix_spawnattr_destroy(&attr);
  }
};

pid_t Lancia(const std::string& programma, const std::vector<std::string>& argomenti, Attributi& a) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programma.c_str()));
  for (const auto& s : argomenti) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, programma.c_str(), &a.azioni, &a.attr, argv.data(), environ);
  if (r != 0) throw WErroreAvvio("impossibile avviare " + programma + ": " + TestoErrno(r), r);
  return pid;
}

// A program ended by SIGKILL (9) gives 137; a status that is neither an exit nor a signal gives
// -1.
int Codice(int stato) {
  if (WIFEXITED(stato)) return WEXITSTATUS(stato);
  if (WIFSIGNALED(stato)) return 128 + WTERMSIG(stato);
  return -1;
}

}  // namespace

std::optional<std::string> WLancio::Trova(const std::string& programma) {
  if (programma.empty()) return std::nullopt;
  auto eseguibile = [](const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (programma.find('/') != std::string::npos)
    return eseguibile(programma) ? std::optional(programma) : std::nullopt;
  const char* path = getenv("PATH");
  std::string elenco = path ? path : "/bin:/usr/bin";
  size_t inizio = 0;
  for (;;) {
    size_t fine = elenco.find(':', inizio);
    std::string dir = elenco.substr(inizio, fine == std::string::npos ? std::string::npos : fine - inizio);
    // An empty PATH element means the current directory: "/bin::/usr/bin" tries /bin, then ., then
    // /usr/bin.
    if (dir.empty()) dir = ".";
    std::string p = dir + "/" + programma;
    if (eseguibile(p)) return p;
    if (fine == std::string::npos) return std::nullopt;
    inizio = fine + 1;
  }
}

void WLancio::Avvia(const std::string& programma, const std::vector<std::string>& argomenti) {
  Avvia(programma, argomenti, nullptr);
}

void WLancio::Avvia(const std::string& programma, const std::vector<std::string>& argomenti,
                    std::function<void(int codice)> uscito) {
  Attributi a(false);
  posix_spawn_file_actions_addopen(&a.azioni, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&a.azioni, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = Lancia(programma, argomenti, a);
  // The child stays a zombie until waitpid collects it, so a detached thread waits with its own
  // copies of pid and callback.
  std::thread([pid, uscito = std::move(uscito)] {
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (uscito) uscito(r == pid ? Codice(st) : -1);
  }).detach();
}

WEsitoProcesso WLancio::Esegui(const std::string& programma, const std::vector<std::string>& argomenti,
                               std::string_view ingresso, std::chrono::milliseconds limite,
                               const std::string& testoTempo, std::stop_token st) {
  int sp[2], po[2], pe[2];
  // Standard input is a socket so that a program that stops reading gives EPIPE (MSG_NOSIGNAL)
  // instead of SIGPIPE to this process.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) LanciaErrno(errno, "socketpair");
  Fd inNostro(sp[0]), inLoro(sp[1]);
  if (pipe2(po, O_CLOEXEC) != 0) LanciaErrno(errno, "pipe");
  Fd outNostro(po[0]), outLoro(po[1]);
  if (pipe2(pe, O_CLOEXEC) != 0) LanciaErrno(errno, "pipe");
  Fd errNostro(pe[0]), errLoro(pe[1]);

  Attributi a(true);
  // dup2 clears close-on-exec on the copies, so the child keeps these three and loses the
  // originals at exec.
  posix_spawn_file_actions_adddup2(&a.azioni, inLoro.get(), 0);
  posix_spawn_file_actions_adddup2(&a.azioni, outLoro.get(), 1);
  posix_spawn_file_actions_adddup2(&a.azioni, errLoro.get(), 2);
  pid_t pid = Lancia(programma, argomenti, a);
  // Our copies of the child's ends must go: while this process held a write end, read would never
  // report the end of the output.
  inLoro.Chiudi();
  outLoro.Chiudi();
  errLoro.Chiudi();
  // Non-blocking, because a send larger than the socket buffer would otherwise wait while the
  // child itself waits for its output to be read.
  for (int fd : {inNostro.get(), outNostro.get(), errNostro.get()})
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  Fd sveglia(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Declared after sveglia, so it is destroyed first and the callback cannot write to a closed
  // descriptor. The counter is never read back, so the wake-up stays pending until the loop sees
  // the stop.
  std::stop_callback cb(st, [&sveglia] {
    uint64_t uno = 1;
    [[maybe_unused]] auto n = write(sveglia.get(), &uno, sizeof uno);
  });

  WEsitoProcesso esito;
  std::string_view daScrivere = ingresso;
  if (daScrivere.empty()) inNostro.Chiudi();
  bool uscito = false;
  int stato = 0;
  auto controllaUscita = [&] {
    if (uscito) return;
    pid_t r = waitpid(pid, &stato, WNOHANG);
    if (r == pid) uscito = true;
  };
  auto uccidi = [&] {
    kill(-pid, SIGKILL);
    if (!uscito) {
      while (waitpid(pid, &stato, 0) < 0 && errno == EINTR) {
      }
      uscito = true;
    }
  };
  const auto fine = std::chrono::steady_clock::now() + limite;
  char buf[4096];
  for (;;) {
    controllaUscita();
    // Exit alone is not enough: output may still sit in the pipes, so both must reach their end
    // too.
    if (uscito && outNostro.get() < 0 && errNostro.get() < 0) break;
    auto ora = std::chrono::steady_clock::now();
    if (ora >= fine) {
      bool eraUscito = uscito;
      uccidi();
      if (!eraUscito) throw WTempoScaduto(testoTempo);
      break;  // exited, but something it left behind still holds its output: enough
    }
    if (st.stop_requested()) {
      uccidi();
      throw WAnnullato("annullato: " + programma);
    }
    pollfd p[5];
    int n = 0;
    int iIn = -1, iOut = -1, iErr = -1;
    if (inNostro.get() >= 0) p[iIn = n++] = {inNostro.get(), POLLOUT, 0};
    if (outNostro.get() >= 0) p[iOut = n++] = {outNostro.get(), POLLIN, 0};
    if (errNostro.get() >= 0) p[iErr = n++] = {errNostro.get(), POLLIN, 0};
    // A pidfd stays readable after the exit, so keeping it in the set would make poll return at
    // once on every turn.
    if (pidfd.get() >= 0 && !uscito) p[n++] = {pidfd.get(), POLLIN, 0};
    p[n++] = {sveglia.get(), POLLIN, 0};
    // The cast truncates: 0.4 ms left would give 0 and a busy loop, so one is added.
    auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(fine - ora).count() + 1;
    // Without a pidfd the exit is noticed by polling.
    int attesa = static_cast<int>(std::min<long long>(resto, pidfd.get() >= 0 ? 60000 : 20));
    int r = poll(p, static_cast<nfds_t>(n), attesa);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      uccidi();
      LanciaErrno(e, "poll");
    }
    // Any event counts, errors and hang-ups included: the send then fails and closes our end.
    if (iIn >= 0 && p[iIn].revents) {
      ssize_t w = send(inNostro.get(), daScrivere.data(), daScrivere.size(), MSG_NOSIGNAL);
      if (w > 0) daScrivere.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || daScrivere.empty()) inNostro.Chiudi();
    }
    if (iOut >= 0 && p[iOut].revents) {
      ssize_t l = read(outNostro.get(), buf, sizeof buf);
      if (l > 0)
        esito.uscita.append(buf, static_cast<size_t>(l));
      else if (l == 0 || (errno != EAGAIN && errno != EINTR))
        outNostro.Chiudi();
    }
    if (iErr >= 0 && p[iErr].revents) {
      // Discarded, yet it must be read, or a child that fills the pipe would block.
      ssize_t l = read(errNostro.get(), buf, sizeof buf);
      if (l == 0 || (l < 0 && errno != EAGAIN && errno != EINTR)) errNostro.Chiudi();
    }
  }
  esito.codice = Codice(stato);
  return esito;
}
