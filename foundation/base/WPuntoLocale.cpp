/*
 * Turns a channel name into a socket path inside a private folder, then connects to it or listens
 * on it. Client and listener both go through Percorso, which prepares the folder on each call, so
 * the two sides arrive at the same path without other coordination. StessoUtente then checks the
 * peer on both sides before a socket is handed to the caller. On the listening side, Accetta
 * sleeps in poll on the listening socket and an eventfd; Chiudi and a stop request write to that
 * eventfd to end the wait.
 */
#include "foundation/base/WPuntoLocale.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "foundation/base/WAttesa.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"

namespace {

// The copy has no length check of its own: the path must already have passed Percorso, which
// leaves room for the closing NUL. With the 108-byte sun_path of Linux, the longest path is 107
// bytes.
sockaddr_un Indirizzo(const std::filesystem::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& s = p.native();
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

// Makes `p` a folder of the current user with mode 0700, or refuses it.
void PreparaCartella(const std::filesystem::path& p) {
  if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) LanciaErrno(errno, p.native());
  // Owner and mode are tested on this descriptor rather than on the path, so the folder checked
  // and the folder changed by fchmod are the same one even if the name is swapped meanwhile.
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved first because close and the building of the message may overwrite it.
    int e = errno;
    if (e == ELOOP || e == ENOTDIR)
      throw WAccessoNegato("cartella dei canali non sicura: " + p.native());
    LanciaErrno(e, p.native());
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    LanciaErrno(e, p.native());
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    throw WAccessoNegato("cartella dei canali di un altro utente: " + p.native());
  }
  // Covers an older folder with other permissions and also a fresh one, since the umask can take
  // bits away from the mode given to mkdir.
  if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    int e = errno;
    close(fd);
    LanciaErrno(e, p.native());
  }
  close(fd);
}

// How many numbered names after the first one the channels' folder may take in the shared
// temporary folder when others already hold the earlier ones.
constexpr int kNomiDiRiserva = 16;

// A socket file that nobody answers on is a leftover of a process that ended.
bool QualcunoAscolta(const std::filesystem::path& p) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a = Indirizzo(p);
  bool vivo = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return vivo;
}

}  // namespace

std::filesystem::path WPuntoLocale::Cartella() {
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (run && run[0] == '/') {
    std::filesystem::path cartella = std::filesystem::path(run) / "velastro-canali";
    PreparaCartella(cartella);
    return cartella;
  }
  return CartellaCondivisa("/tmp/velastro-canali-" + std::to_string(geteuid()));
}

std::filesystem::path WPuntoLocale::CartellaCondivisa(const std::string& base) {
  // Anyone may take a name in a shared folder first. The same list of names is tried by every
  // process of the user, so all of them meet in the first one the user owns.
  std::string rifiutate;
  // Seventeen names at most: for base "/tmp/x" these are "/tmp/x", "/tmp/x-1" and so on to
  // "/tmp/x-16". Only WAccessoNegato moves on to the next name; any other exception leaves the
  // loop at once.
  for (int n = 0; n <= kNomiDiRiserva; ++n) {
    std::filesystem::path cartella = n == 0 ? base : base + "-" + std::to_string(n);
    try {
      PreparaCartella(cartella);
      if (!rifiutate.empty())
        WLog::Log("Canali locali in " + cartella.native() + ": " + rifiutate + " non sono dell'utente");
      return cartella;
    } catch (const WAccessoNegato&) {
      rifiutate += (rifiutate.empty() ? "" : ", ") + cartella.native();
    }
  }
  throw WAccessoNegato("cartelle dei canali occupate da altri utenti: " + rifiutate);
}

std::filesystem::path WPuntoLocale::Percorso(std::string_view nome) {
  // The name is tested before Cartella runs, so a bad one touches nothing on disk.
  if (nome.empty() || nome.find('/') != std::string_view::npos ||
      nome.find('\0') != std::string_view::npos || nome == "." || nome == "..")
    throw WArgomentoNonValido("nome di canale non valido: " + std::string(nome));
  std::filesystem::path p = Cartella() / std::string(nome);
  if (p.native().size() >= sizeof(sockaddr_un{}.sun_path))
    throw WArgomentoNonValido("percorso del canale troppo lungo: " + p.native());
  return p;
}

bool WPuntoLocale::StessoUtente(int fd, uid_t* altro) {
  ucred c{};
  socklen_t n = sizeof c;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) return false;
  if (altro) *altro = c.uid;
  return c.uid == geteuid();
}

int WPuntoLocale::Connetti(std::string_view nome, std::chrono::milliseconds limite,
                           std::stop_token st) {
  std::filesystem::path p;
  try {
    p = Percorso(nome);
  } catch (const WArgomentoNonValido&) {
    throw;
  } catch (const WErrore&) {
    // A folder that can't be prepared is reported like a refused peer, through errno; only a bad
    // name reaches the caller as an exception.
    errno = EACCES;
    return -1;
  }
  const auto fine = std::chrono::steady_clock::now() + limite;
  sockaddr_un a = Indirizzo(p);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Non-blocking, so a full listener queue gives EAGAIN here instead of a wait that would ignore
    // both the limit and the stop.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int fl = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      if (!StessoUtente(fd)) {
        close(fd);
        errno = EACCES;
        return -1;
      }
      return fd;
    }
    int e = errno;
    close(fd);
    // No listener yet (no file, a leftover file, or a full queue): wait and try again.
    if (e != ENOENT && e != ECONNREFUSED && e != EAGAIN && e != EINTR) {
      errno = e;
      return -1;
    }
    auto ora = std::chrono::steady_clock::now();
    // Tested after an attempt, so even a zero limit tries once. With 50 ms the pauses are about
    // 20, 20 and at most 10 ms, followed by one last attempt.
    if (ora >= fine || st.stop_requested()) {
      errno = st.stop_requested() ? ECANCELED : ETIMEDOUT;
      return -1;
    }
    auto pausa = std::min<std::chrono::nanoseconds>(fine - ora, std::chrono::milliseconds(20));
    if (!WDormi(st, pausa)) {
      errno = ECANCELED;
      return -1;
    }
  }
}

WAscoltoLocale::WAscoltoLocale(std::string_view nome, bool sostituisci)
    : percorso_(WPuntoLocale::Percorso(nome)) {
  struct stat st {};
  // lstat doesn't follow links, so a link under this name is refused as a non-socket instead of
  // leading to a file elsewhere.
  if (lstat(percorso_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      throw WErroreIO("il nome del canale e' occupato da un file: " + percorso_.native());
    if (!sostituisci && QualcunoAscolta(percorso_))
      throw WErroreIO("canale gia' in ascolto: " + std::string(nome));
    unlink(percorso_.c_str());
  }
  fd_ = WFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_) LanciaErrno(errno, "socket");
  sockaddr_un a = Indirizzo(percorso_);
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_.get(), 64) != 0)
    LanciaErrno(errno, percorso_.native());
  // Device and inode identify the file bind has just made; Chiudi compares them before removing
  // anything.
  if (lstat(percorso_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  sveglia_ = WFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!sveglia_) {
    int e = errno;
    // The destructor doesn't run when a constructor throws, so the socket file must be removed
    // here.
    unlink(percorso_.c_str());
    LanciaErrno(e, "eventfd");
  }
}

WAscoltoLocale::~WAscoltoLocale() { Chiudi(); }

void WAscoltoLocale::Chiudi() {
  std::lock_guard lk(m_);
  // The flag is set before the eventfd is written, so a woken Accetta already sees it. The
  // descriptors stay open until the object is destroyed, which must wait until Accetta has
  // returned.
  if (chiuso_.exchange(true)) return;
  uint64_t uno = 1;
  [[maybe_unused]] auto n = write(sveglia_.get(), &uno, sizeof uno);
  // Another listener may have taken the name over meanwhile: remove only our own file.
  struct stat st {};
  if (lstat(percorso_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    unlink(percorso_.c_str());
}

int WAscoltoLocale::Accetta(std::stop_token st, const std::function<void(uid_t)>& rifiutato) {
  // Runs at once if the stop was already requested. Nothing reads the eventfd back, so it stays
  // readable: after one stop, later Accetta calls return -1 too, whatever token they get.
  std::stop_callback cb(st, [this] {
    uint64_t uno = 1;
    [[maybe_unused]] auto n = write(sveglia_.get(), &uno, sizeof uno);
  });
  for (;;) {
    if (chiuso_ || st.stop_requested()) return -1;
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {sveglia_.get(), POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, "poll");
    }
    if (chiuso_ || st.stop_requested() || (p[1].revents & POLLIN)) return -1;
    int c = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The client may have gone, or another thread may have taken it, between poll and accept4;
      // the listening socket is non-blocking, so this loops back to poll instead of hanging.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      LanciaErrno(errno, "accept");
    }
    uid_t altro = 0;
    if (!WPuntoLocale::StessoUtente(c, &altro)) {
      close(c);
      if (rifiutato) rifiutato(altro);
      continue;
    }
    return c;
  }
}
