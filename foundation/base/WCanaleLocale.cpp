/*
 * Carries text lines over a shared descriptor, for a client that can bridge two pairs of line ends
 * and for a server that runs a handler per connection. Readers, writers and stream buffers hold
 * the same WDescrittore, so it closes only after the last of them is gone. On the server, an
 * accept thread and one thread per client share Stato, whose mutex guards the closed flag, the
 * list of open connections and the pending endpoint. Closing marks the state first and then shuts
 * the sockets down, which makes blocked threads return by themselves, since they are detached and
 * nobody joins them.
 */
#include "foundation/base/WCanaleLocale.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <list>
#include <stop_token>
#include <thread>

#include "foundation/base/WAttesa.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WIstanzaUnica.h"
#include "foundation/base/WPuntoLocale.h"

// ---- descriptor and line ends ----

WDescrittore::WDescrittore(int fd, bool proprio) : fd_(fd), proprio_(proprio) {
  // The kind of descriptor is settled once here: sockets get send and shutdown, while pipes, files
  // and terminals get plain write and cannot be interrupted.
  struct stat st {};
  socket_ = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

WDescrittore::~WDescrittore() {
  if (proprio_ && fd_ >= 0) close(fd_);
}

void WDescrittore::Interrompi() {
  // shutdown ends the traffic but leaves the descriptor open, so its number stays taken until the
  // destructor runs.
  if (socket_) shutdown(fd_, SHUT_RDWR);
}

WLettoreRigheLocali::WLettoreRigheLocali(std::shared_ptr<WDescrittore> d)
    : d_(std::move(d)),
      core_(
          [this](std::span<uint8_t> buf, std::stop_token) -> size_t {
            // The closed flag is tested again before each read, also after a signal cut one short.
            // A read of 0 bytes is passed on as the end of the stream.
            for (;;) {
              if (chiuso_) throw WGiaChiuso("lettore chiuso");
              ssize_t n = read(d_->Fd(), buf.data(), buf.size());
              if (n >= 0) return static_cast<size_t>(n);
              if (errno != EINTR) LanciaErrno(errno, "lettura dal canale");
            }
          },
          4096, WRegoleRighe{WFineRiga::CrLf, kRigaMassima, false}) {}

std::optional<std::string> WLettoreRigheLocali::LeggiRiga() {
  if (chiuso_) throw WGiaChiuso("lettore chiuso");
  std::string riga;
  switch (core_.LeggiRiga(riga)) {
    case WLettoreBuffer::Esito::Riga:
      return riga;
    case WLettoreBuffer::Esito::TroppoLunga:
      throw WErroreIO("riga troppo lunga sul canale");
    case WLettoreBuffer::Esito::Fine:
      break;
  }
  // A last line without a line end still counts.
  if (!riga.empty()) return riga;
  return std::nullopt;
}

// Only sets the flag: a read that is already blocked stays blocked until data arrives or the
// descriptor is interrupted.
void WLettoreRigheLocali::Chiudi() { chiuso_ = true; }

WScrittoreRigheLocali::WScrittoreRigheLocali(std::shared_ptr<WDescrittore> d) : d_(std::move(d)) {}

void WScrittoreRigheLocali::ScriviRiga(std::string_view riga) {
  // Held over the whole loop, because send and write may take only part of the line and another
  // thread's line could otherwise land in the middle.
  std::lock_guard lk(m_);
  if (chiuso_) throw WGiaChiuso("scrittore chiuso");
  std::string s;
  s.reserve(riga.size() + 1);
  s.append(riga);
  s += '\n';
  std::string_view resto = s;
  while (!resto.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, which by
    // default would end the process.
    ssize_t n = d_->Socket() ? send(d_->Fd(), resto.data(), resto.size(), MSG_NOSIGNAL)
                             : write(d_->Fd(), resto.data(), resto.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, "scrittura sul canale");
    }
    resto.remove_prefix(static_cast<size_t>(n));
  }
}

void WScrittoreRigheLocali::Chiudi() {
  std::lock_guard lk(m_);
  chiuso_ = true;
}

WBufferCanale::WBufferCanale(std::shared_ptr<WDescrittore> d) : d_(std::move(d)) {
  // The empty read area sends the first read to underflow; the write area starts with the whole
  // buffer free.
  setg(in_, in_, in_);
  setp(out_, out_ + sizeof out_);
}

WBufferCanale::~WBufferCanale() {
  // An exception leaving a destructor would end the program, so a failed last flush is dropped
  // here. Callers that need to know about it must flush beforehand.
  try {
    Svuota();
  } catch (...) {
  }
}

WBufferCanale::int_type WBufferCanale::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    ssize_t n = read(d_->Fd(), in_, sizeof in_);
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, "lettura dal canale");
    }
    if (n == 0) return traits_type::eof();
    setg(in_, in_, in_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

bool WBufferCanale::Svuota() {
  std::string_view resto(pbase(), static_cast<size_t>(pptr() - pbase()));
  while (!resto.empty()) {
    ssize_t n = d_->Socket() ? send(d_->Fd(), resto.data(), resto.size(), MSG_NOSIGNAL)
                             : write(d_->Fd(), resto.data(), resto.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Drops the pending bytes before throwing, so that a later flush, such as the destructor's,
      // does not send them again.
      setp(out_, out_ + sizeof out_);
      LanciaErrno(errno, "scrittura sul canale");
    }
    resto.remove_prefix(static_cast<size_t>(n));
  }
  setp(out_, out_ + sizeof out_);
  return true;
}

WBufferCanale::int_type WBufferCanale::overflow(int_type c) {
  // Svuota leaves the buffer empty or throws, so there is room for c afterwards. With eof there is
  // no character to store and the call is just a flush.
  Svuota();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int WBufferCanale::sync() {
  Svuota();
  return 0;
}

// ---- client ----

namespace {

// Errors expected when a peer leaves or a channel fails. Servi does not record them, while
// AscoltaServer records them and tries again; other kinds end the accept loop.
bool ErroreQuieto(const WErrore& e) {
  switch (e.Tipo()) {
    case WTipoErrore::IO:
    case WTipoErrore::Rete:
    case WTipoErrore::GiaChiuso:
    case WTipoErrore::AccessoNegato:
    case WTipoErrore::NonTrovato:
      return true;
    default:
      return false;
  }
}

// One direction of a bridge. Ends at the end of its source or quietly on an I/O error.
void Copia(const std::shared_ptr<WLettoreRigheLocali>& da, const std::shared_ptr<WScrittoreRigheLocali>& a) {
  try {
    while (auto riga = da->LeggiRiga()) a->ScriviRiga(*riga);
  } catch (...) {
  }
}

// Held through a shared_ptr by both copy threads, because either of them may finish after Ponte
// has returned.
struct FinePonte {
  std::mutex m;
  std::condition_variable cv;
  bool ingressoFinito = false;
  bool canaleFinito = false;
};

}  // namespace

std::string WCanaleLocale::NomeCanale(std::string_view applicazione,
                                      const std::filesystem::path& cartella) {
  return WIstanzaUnica::NomeCanale(applicazione, cartella) + "-dr";
}

std::unique_ptr<WCanaleLocale> WCanaleLocale::Connetti(std::string_view canale, int tempoMs) {
  int fd = WPuntoLocale::Connetti(canale, std::chrono::milliseconds(tempoMs));
  if (fd < 0) return nullptr;
  return std::make_unique<WCanaleLocale>(fd);
}

WCanaleLocale::WCanaleLocale(int fd)
    : d_(std::make_shared<WDescrittore>(fd, true)),
      lettore_(std::make_shared<WLettoreRigheLocali>(d_)),
      scrittore_(std::make_shared<WScrittoreRigheLocali>(d_)) {}

WCanaleLocale::~WCanaleLocale() { Dispose(); }

void WCanaleLocale::Dispose() {
  // The exchange lets just one caller through, even when several threads close at the same time.
  if (chiuso_.exchange(true)) return;
  // The flags are set before the shutdown, so a reader woken by it finds the end closed if it
  // tries to read again. Chiudi on the writer takes its mutex and therefore waits for a line being
  // written.
  scrittore_->Chiudi();
  lettore_->Chiudi();
  d_->Interrompi();
}

void WCanaleLocale::Ponte(std::shared_ptr<WLettoreRigheLocali> ingresso,
                          std::shared_ptr<WScrittoreRigheLocali> uscita, int attesaMs) {
  auto fine = std::make_shared<FinePonte>();
  // The threads capture the line ends and not this, so they stay valid after the WCanaleLocale is
  // destroyed.
  std::thread([fine, ingresso, s = scrittore_] {
    Copia(ingresso, s);
    std::lock_guard lk(fine->m);
    fine->ingressoFinito = true;
    fine->cv.notify_all();
  }).detach();
  std::thread([fine, l = lettore_, uscita] {
    Copia(l, uscita);
    std::lock_guard lk(fine->m);
    fine->canaleFinito = true;
    fine->cv.notify_all();
  }).detach();
  std::unique_lock lk(fine->m);
  fine->cv.wait(lk, [&] { return fine->ingressoFinito || fine->canaleFinito; });
  // With the channel finished no reply can come any more. Otherwise only the input has ended, and
  // the other thread gets up to attesaMs to pass on the remaining replies.
  if (fine->canaleFinito) return;
  fine->cv.wait_for(lk, std::chrono::milliseconds(attesaMs), [&] { return fine->canaleFinito; });
}

// ---- server ----

struct WCanaleLocaleServer::Stato {
  std::string canale;
  std::function<void(const std::shared_ptr<WDescrittore>&)> servi;
  std::stop_source stop;
  mutable std::mutex m;
  std::list<std::shared_ptr<WDescrittore>> aperte;
  std::shared_ptr<WAscoltoLocale> attesa;  // the pending endpoint
  std::optional<std::string> ultimoErrore;
  bool chiuso = false;

  void Errore(std::string testo) {
    std::lock_guard lk(m);
    ultimoErrore = std::move(testo);
  }
};

namespace {

void Servi(std::shared_ptr<WCanaleLocaleServer::Stato> s, std::shared_ptr<WDescrittore> d) {
  try {
    s->servi(d);
  } catch (...) {
    // Handler exceptions stop here, since one leaving a detached thread would end the process. A
    // cancellation is an ordinary end and is not recorded.
    auto e = WErrore::Da(std::current_exception());
    if (e && !ErroreQuieto(*e) && e->Tipo() != WTipoErrore::Annullato)
      s->Errore(std::string(e->NomeTipo()) + ": " + e->Messaggio());
  }
  // Runs after success and failure alike, so Aperte stops counting the connection and the peer
  // sees its end even if the handler kept a holder of the descriptor.
  std::lock_guard lk(s->m);
  s->aperte.remove(d);
  d->Interrompi();
}

// Each round takes the pending endpoint, or opens a new one after a failure, accepts one client
// and hands it to its own thread. The shared_ptr parameter keeps Stato alive after the server
// object is gone.
void AscoltaServer(std::shared_ptr<WCanaleLocaleServer::Stato> s) {
  std::stop_token st = s->stop.get_token();
  auto rifiutato = [&s](uid_t uid) {
    s->Errore("connessione rifiutata: utente " + std::to_string(uid) + " diverso da questo");
  };
  while (!st.stop_requested()) {
    std::shared_ptr<WAscoltoLocale> a;
    try {
      {
        std::lock_guard lk(s->m);
        if (s->chiuso) return;
        a = s->attesa;
      }
      if (!a) {
        a = std::make_shared<WAscoltoLocale>(s->canale, false);
        // The endpoint is built outside the lock, so Dispose may have run meanwhile; without this
        // second look a closed server would go on listening.
        std::lock_guard lk(s->m);
        if (s->chiuso) {
          a->Chiudi();
          return;
        }
        s->attesa = a;
      }
      int c = a->Accetta(st, rifiutato);
      if (c < 0) return;
      auto d = std::make_shared<WDescrittore>(c, true);
      {
        // Checking and adding under one lock leaves no gap: either Dispose finds the connection in
        // aperte and interrupts it, or this thread sees chiuso and does it itself.
        std::lock_guard lk(s->m);
        if (s->chiuso) {
          d->Interrompi();
          return;
        }
        s->aperte.push_back(d);
      }
      std::thread(Servi, s, d).detach();
    } catch (const WErrore& e) {
      if (!ErroreQuieto(e)) return;
      s->Errore(e.Messaggio());
      {
        // Dropping the failed endpoint makes the next round open a fresh one. The pause that
        // follows keeps a lasting error from spinning the loop, and a stop cuts it short.
        std::lock_guard lk(s->m);
        if (s->attesa) s->attesa->Chiudi();
        s->attesa.reset();
      }
      if (!WDormi(st, std::chrono::milliseconds(200))) return;
    } catch (...) {
      return;
    }
  }
}

}  // namespace

WCanaleLocaleServer::WCanaleLocaleServer(std::string_view canale, Gestore gestore)
    : stato_(std::make_shared<Stato>()) {
  stato_->canale = std::string(canale);
  stato_->servi = [g = std::move(gestore)](const std::shared_ptr<WDescrittore>& d) {
    WLettoreRigheLocali lettore(d);
    WScrittoreRigheLocali scrittore(d);
    g(lettore, scrittore);
    scrittore.Svuota();
    scrittore.Chiudi();
    lettore.Chiudi();
  };
  // Opened here and not in the thread, so that a failure reaches whoever constructs the server,
  // before any thread exists.
  stato_->attesa = std::make_shared<WAscoltoLocale>(canale, false);
  std::thread(AscoltaServer, stato_).detach();
}

WCanaleLocaleServer::WCanaleLocaleServer(std::string_view canale, GestoreFlussi gestore)
    : stato_(std::make_shared<Stato>()) {
  stato_->canale = std::string(canale);
  stato_->servi = [g = std::move(gestore)](const std::shared_ptr<WDescrittore>& d) {
    WBufferCanale bIn(d), bOut(d);
    std::istream in(&bIn);
    std::ostream out(&bOut);
    in.exceptions(std::ios::badbit);
    out.exceptions(std::ios::badbit);
    g(in, out);
    // Flushed while exceptions are on: left to the destructor of bOut, a write error would be
    // swallowed.
    out.flush();
  };
  stato_->attesa = std::make_shared<WAscoltoLocale>(canale, false);
  std::thread(AscoltaServer, stato_).detach();
}

WCanaleLocaleServer::~WCanaleLocaleServer() { Dispose(); }

void WCanaleLocaleServer::Dispose() {
  // The lock spans the whole shutdown, so the accept thread cannot add a connection or an endpoint
  // between the flag and the loop over aperte.
  std::lock_guard lk(stato_->m);
  if (stato_->chiuso) return;
  stato_->chiuso = true;
  stato_->stop.request_stop();
  for (auto& d : stato_->aperte) d->Interrompi();
  if (stato_->attesa) stato_->attesa->Chiudi();
  stato_->attesa.reset();
}

std::optional<std::string> WCanaleLocaleServer::UltimoErrore() const {
  std::lock_guard lk(stato_->m);
  return stato_->ultimoErrore;
}

size_t WCanaleLocaleServer::Aperte() const {
  std::lock_guard lk(stato_->m);
  return stato_->aperte.size();
}
