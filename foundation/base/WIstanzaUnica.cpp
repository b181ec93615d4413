/*
 * Keeps one process per folder with a lock file, and passes a later start's message to the process
 * that holds it. Prendi either wins the lock and starts a detached listener thread, or sends its
 * message through Avvisa and returns null. The listener accepts one connection at a time, reads
 * its message and raises the event. Guard and listener share one state object, whose mutex covers
 * the closed flag, the endpoint and the current connection. Dispose uses these to wake the
 * listener, then removes the file and drops the lock.
 */
#include "foundation/base/WIstanzaUnica.h"
#include "foundation/base/WScritturaAtomica.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stop_token>
#include <thread>

#include "foundation/base/WAttesa.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFd.h"
#include "foundation/base/WPuntoLocale.h"
#include "foundation/base/WUtf16.h"

// Owned jointly by the guard and the listener thread, so it outlives a guard destroyed while the
// listener is still finishing.
struct WIstanzaUnica::Stato {
  std::string canale;
  std::filesystem::path file;
  // The descriptor of the lock file; the lock lasts until it is closed.
  int fd = -1;
  std::mutex m;
  bool chiuso = false;
  std::stop_source stop;
  std::shared_ptr<WAscoltoLocale> ascolto;  // the current endpoint, under m
  int conn = -1;                            // the connection being read, under m
  WEvento<const std::string&> richiesta;
};

namespace {

std::string Sha256Esa(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* cifre = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += cifre[md[i] >> 4];
    out += cifre[md[i] & 15];
  }
  return out;
}

bool ScriviTutto(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that would
    // end the process. send may take only part of the text, hence the loop.
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one message: until the end of the stream, or once the threshold is reached.
std::string LeggiMessaggio(int fd) {
  std::string buf;
  char blocco[WIstanzaUnica::kBlocco];
  // The size is tested before each read, so with 65,535 bytes held one more block of 4,096 may
  // still arrive: 69,631 at most.
  while (buf.size() < WIstanzaUnica::kSogliaMessaggio) {
    ssize_t n = read(fd, blocco, sizeof blocco);
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, "lettura del messaggio");
    }
    if (n == 0) break;
    buf.append(blocco, static_cast<size_t>(n));
  }
  return buf;
}

// Runs on its own thread until the guard is closed. After a passing failure the endpoint is
// dropped, and the next turn makes a new one.
void Ascolta(std::shared_ptr<WIstanzaUnica::Stato> s) {
  std::stop_token st = s->stop.get_token();
  while (!st.stop_requested()) {
    try {
      std::shared_ptr<WAscoltoLocale> a;
      {
        std::lock_guard lk(s->m);
        // Checked under the same lock that Dispose takes, so no endpoint can be made after
        // closing.
        if (s->chiuso) return;
        if (!s->ascolto) s->ascolto = std::make_shared<WAscoltoLocale>(s->canale, true);
        a = s->ascolto;
      }
      // Waits without holding m, or Dispose could not get in to stop it; the copy in a keeps the
      // endpoint alive meanwhile.
      int c = a->Accetta(st);
      if (c < 0) return;
      WFd conn(c);
      {
        std::lock_guard lk(s->m);
        if (s->chiuso) return;
        // From here Dispose can shut this connection down and so end a read that is blocked.
        s->conn = c;
      }
      std::string msg;
      try {
        msg = LeggiMessaggio(c);
      } catch (...) {
        std::lock_guard lk(s->m);
        s->conn = -1;
        throw;
      }
      {
        std::lock_guard lk(s->m);
        // Cleared before conn closes the descriptor; otherwise Dispose could shut down an
        // unrelated socket that had been given the same number.
        s->conn = -1;
      }
      // Dispose may have cut the message short, so it is dropped.
      if (st.stop_requested()) return;
      // m is not held here, so a handler may call Dispose.
      if (s->richiesta.Numero() > 0) s->richiesta.Solleva(WUtf16::Ripulisci(msg));
    } catch (const WAnnullato&) {
      return;
    } catch (const WErrore& e) {
      if (e.Tipo() != WTipoErrore::IO && e.Tipo() != WTipoErrore::AccessoNegato &&
          e.Tipo() != WTipoErrore::NonTrovato && e.Tipo() != WTipoErrore::Rete)
        return;
      {
        std::lock_guard lk(s->m);
        if (s->ascolto) s->ascolto->Chiudi();
        s->ascolto.reset();
      }
      if (!WDormi(st, std::chrono::milliseconds(200))) return;
    } catch (...) {
      // Anything else ends the listener; the lock stays held.
      return;
    }
  }
}

}  // namespace

std::string WIstanzaUnica::NomeCanale(std::string_view applicazione,
                                      const std::filesystem::path& cartella) {
  // Differently written paths must agree, or a second start would miss the holder: "/srv/a",
  // "/srv/a/" and "/srv/b/../a" give the same channel.
  std::string pieno = std::filesystem::absolute(cartella).lexically_normal().native();
  while (!pieno.empty() && pieno.back() == '/') pieno.pop_back();
  return std::string(applicazione) + "-" + Sha256Esa(pieno).substr(0, 16);
}

std::filesystem::path WIstanzaUnica::FileBlocco(std::string_view applicazione,
                                                const std::filesystem::path& cartella) {
  std::string nome = ".";
  // Only ASCII letters change, whatever the locale: "Prova" gives ".prova.lock".
  for (char c : applicazione) nome += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  nome += ".lock";
  return cartella / nome;
}

bool WIstanzaUnica::Avvisa(std::string_view canale, std::string_view messaggio,
                           std::chrono::milliseconds attesa) {
  int fd = WPuntoLocale::Connetti(canale, attesa);
  if (fd < 0) return false;
  WFd c(fd);
  if (!ScriviTutto(fd, messaggio)) return false;
  // Ends the stream for the reader, which reads until then. No answer is awaited: true means that
  // the socket took all the bytes.
  shutdown(fd, SHUT_WR);
  return true;
}

std::unique_ptr<WIstanzaUnica> WIstanzaUnica::Prendi(std::string_view applicazione,
                                                     const std::filesystem::path& cartella,
                                                     std::string_view messaggio) {
  return Prendi(applicazione, cartella, messaggio, Tempi{});
}

std::unique_ptr<WIstanzaUnica> WIstanzaUnica::Prendi(std::string_view applicazione,
                                                     const std::filesystem::path& cartella,
                                                     std::string_view messaggio,
                                                     const Tempi& tempi) {
  // The lock file names the user's session: the folders made for it are private like the rest.
  WCreaCartelle(cartella, 0700);
  std::string canale = NomeCanale(applicazione, cartella);
  std::filesystem::path file = FileBlocco(applicazione, cartella);
  int fd = -1;
  // With the default times, three rounds of connecting (1.5 s) and pausing (0.3 s) take up to
  // about 5.4 s.
  for (int tentativo = 0; tentativo < tempi.tentativi && fd < 0; ++tentativo) {
    // The holder removes the file when it lets go; a lock taken on a file that was removed (or
    // replaced) meanwhile guards nothing, so the open starts over on the file now at the path.
    for (int giro = 0; giro < 100; ++giro) {
      // O_CLOEXEC matters for the lock: a program started from this process would otherwise
      // inherit the descriptor and keep the lock held after Dispose.
      int f = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (f < 0) LanciaErrno(errno, file.native());
      if (tempi.dopoApertura) tempi.dopoApertura();
      if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since close may change errno.
        int e = errno;
        close(f);
        if (e != EWOULDBLOCK && e != EINTR) LanciaErrno(e, file.native());
        break;
      }
      struct stat a {}, b {};
      if (fstat(f, &a) == 0 && stat(file.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
          a.st_ino == b.st_ino) {
        fd = f;
        break;
      }
      close(f);
    }
    if (fd >= 0) break;
    if (Avvisa(canale, messaggio, tempi.attesaConnessione)) return nullptr;
    std::this_thread::sleep_for(tempi.pausa);
  }
  // Null therefore does not tell whether the message reached the holder.
  if (fd < 0) return nullptr;
  std::string pid = std::to_string(getpid());
  // Emptied first, or a shorter number would leave old digits behind: 678 written over 12345 would
  // read 67845.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int e = errno;
    // Removed while the lock is still held, so it cannot be a later holder's file.
    unlink(file.c_str());
    close(fd);
    LanciaErrno(e, file.native());
  }
  auto s = std::make_shared<Stato>();
  s->canale = std::move(canale);
  s->file = std::move(file);
  s->fd = fd;
  std::thread(Ascolta, s).detach();
  return std::unique_ptr<WIstanzaUnica>(new WIstanzaUnica(std::move(s)));
}

WIstanzaUnica::WIstanzaUnica(std::shared_ptr<Stato> stato) : stato_(std::move(stato)) {}

WIstanzaUnica::~WIstanzaUnica() { Dispose(); }

void WIstanzaUnica::Dispose() {
  std::lock_guard lk(stato_->m);
  if (stato_->chiuso) return;
  // Set before the endpoint is closed, so a listener woken by that finds the flag once it gets m
  // and does not open a new one.
  stato_->chiuso = true;
  stato_->stop.request_stop();
  if (stato_->ascolto) stato_->ascolto->Chiudi();
  // Dropping it closes the socket once the listener lets go, so that clients still queued see the end.
  stato_->ascolto.reset();
  // A client that never closes must not keep the listener reading.
  if (stato_->conn >= 0) shutdown(stato_->conn, SHUT_RDWR);
  // Remove the file while still holding the lock, and only when it is still ours.
  struct stat a {}, b {};
  if (fstat(stato_->fd, &a) == 0 && stat(stato_->file.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    unlink(stato_->file.c_str());
  // Releases the lock, after the unlink: a start that had already opened the old file may now lock
  // it, but its inode check fails and it opens the path again.
  close(stato_->fd);
  stato_->fd = -1;
}

const std::string& WIstanzaUnica::Canale() const { return stato_->canale; }

WEvento<const std::string&>& WIstanzaUnica::Richiesta() { return stato_->richiesta; }
