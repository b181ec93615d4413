/*
 * Carries a byte stream over TCP, in clear or under TLS, with waits that a deadline, a stop token
 * or a Chiudi from another thread can end. Connetti resolves the name and tries its addresses,
 * AvviaTls may then move the same socket to TLS, and Leggi and Scrivi use whichever is active. The
 * socket is non-blocking: an operation that would block goes to Attendi, which polls the socket
 * together with the eventfd sveglia_ and runs Verifica again after each wake-up. Certificate
 * errors are collected in certificato_ during the handshake and judged once at its end.
 */
#include "net/conn/WConnessione.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/app/VelFormatoData.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WFd.h"

namespace {

SSL_CTX* Ctx(void* p) { return static_cast<SSL_CTX*>(p); }
SSL* Ssl(void* p) { return static_cast<SSL*>(p); }

std::string ErroreOpenSsl() {
  // ERR_get_error takes the oldest entry of this thread's queue, the one nearest the cause; the
  // rest is cleared below so that a later failure does not report it.
  unsigned long e = ERR_get_error();
  if (e == 0) return "errore TLS";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string Riga(X509_NAME* nome) {
  if (!nome) return {};
  char buf[512];
  X509_NAME_oneline(nome, buf, sizeof buf);
  return buf;
}

std::vector<uint8_t> Der(X509* c) {
  // The first call only measures the encoding. The second writes it and moves its pointer past the
  // end, which is why p is a separate variable.
  int n = i2d_X509(c, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> v(static_cast<size_t>(n));
  unsigned char* p = v.data();
  i2d_X509(c, &p);
  return v;
}

bool IndirizzoIp(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Groups OpenSSL's codes into the reasons SpiegaCertificato has words for. A self-signed server
// certificate is kept apart from a chain that ends in an untrusted self-signed root, which counts
// as an unknown issuer.
WMotiviCatena MotivoDi(int err) {
  switch (err) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return WMotiviCatena::Autofirmato;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return WMotiviCatena::EmittenteSconosciuto;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return WMotiviCatena::Scaduto;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return WMotiviCatena::NonAncoraValido;
    case X509_V_ERR_CERT_REVOKED:
      return WMotiviCatena::Revocato;
    default:
      return WMotiviCatena::Altro;
  }
}

bool ErroreDiNome(long err) { return err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH; }

// Adds one verification result to what the decision will see.
void Annota(WCertificatoServer& info, int err) {
  // The same code can come back for several certificates of one chain; CodiciVerifica keeps it
  // once, in order of first appearance.
  bool nuovo = true;
  for (int c : info.CodiciVerifica) nuovo = nuovo && c != err;
  if (nuovo) info.CodiciVerifica.push_back(err);
  if (ErroreDiNome(err)) {
    info.Errori = info.Errori | WErroriCertificato::NomeNonCorrispondente;
  } else {
    info.Errori = info.Errori | WErroriCertificato::CatenaNonValida;
    info.Motivi = info.Motivi | MotivoDi(err);
    // The first chain error keeps its text; later ones add only their code and reason.
    if (info.DettaglioErrori.empty()) info.DettaglioErrori = X509_verify_cert_error_string(err);
  }
}

// What the client trust store is read from (OpenSSL's file and folders, from its variables or its
// defaults) and the identity of each: its path, then device, inode, size and change time.
std::string ImprontaFiducia() {
  std::string impronta;
  auto aggiungi = [&](const std::string& percorso) {
    impronta += percorso;
    impronta += '\0';
    // A path that stat cannot reach contributes its name alone, so a store that appears later
    // still changes the result.
    struct stat s {};
    if (stat(percorso.c_str(), &s) == 0)
      impronta += std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino) + ":" + std::to_string(s.st_size) + ":" +
                  std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec) + ":" +
                  std::to_string(s.st_ctim.tv_sec) + "." + std::to_string(s.st_ctim.tv_nsec);
    impronta += '\n';
  };
  const char* file = std::getenv(X509_get_default_cert_file_env());
  aggiungi(file ? file : X509_get_default_cert_file());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  const std::string cartelle = dir ? dir : X509_get_default_cert_dir();
  // Splits the folders at ':' and skips empty pieces. For "/a:/b" the first turn takes positions 0
  // to 2, i becomes 3, the second takes "/b" up to the size 5, and i = 6 ends the loop.
  for (size_t i = 0; i <= cartelle.size();) {
    const size_t fine = std::min(cartelle.find(':', i), cartelle.size());
    if (fine > i) aggiungi(cartelle.substr(i, fine - i));
    i = fine + 1;
  }
  return impronta;
}

int RegistraVerifica(int ok, X509_STORE_CTX* ctx);

// The client context every TLS connection of the process shares, with one reference for each: the
// trust store (on a desktop, the system's whole bundle of authorities) is read and held once, not
// once per connection. A connection after the store's file or folders changed gets a new context;
// the connections holding the old one keep it until they end.
SSL_CTX* ContestoClient() {
  static std::mutex m;
  static std::string impronta;
  static SSL_CTX* condiviso = nullptr;
  // Computed before the lock is taken, so the file system calls do not hold up other threads.
  std::string attuale = ImprontaFiducia();
  std::lock_guard lk(m);
  if (!condiviso || attuale != impronta) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, RegistraVerifica);
    // The protocols frame their own data; a peer that drops TCP without close_notify is an ordinary
    // end of stream, not a failure.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A connection's read and write buffers (about 17 KiB each) are let go whenever they hold
    // nothing: a connection that waits (IDLE, an account's extra connections between batches)
    // holds no buffer, and one that downloads holds no write buffer between its commands.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    if (condiviso) SSL_CTX_free(condiviso);
    condiviso = ctx;
    impronta = std::move(attuale);
  }
  // One reference stays with the static pointer and one goes to the caller, whose destructor gives
  // it back through ctx_. Taking it under the lock keeps another thread from replacing and freeing
  // the context in between.
  SSL_CTX_up_ref(condiviso);
  return condiviso;
}

// Records chain and name errors instead of stopping the handshake: the decision is taken afterwards
// on the whole picture (the hook may accept a certificate the user has already trusted).
int RegistraVerifica(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  // Leads from the store context to its SSL and from there to the certificato_ that AvviaTls
  // attached. Without that record the error could not be kept for the later decision, so the 0
  // below makes the verification fail at once.
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* info = ssl ? static_cast<WCertificatoServer*>(SSL_get_app_data(ssl)) : nullptr;
  if (!info) return 0;
  Annota(*info, X509_STORE_CTX_get_error(ctx));
  return 1;
}

// Returns 0 for a missing or unreadable date, which SpiegaCertificato treats as unknown.
// ASN1_TIME_to_tm gives the fields in UTC, hence timegm and not mktime.
int64_t Secondi(const ASN1_TIME* t) {
  tm quando{};
  if (!t || ASN1_TIME_to_tm(t, &quando) != 1) return 0;
  return static_cast<int64_t>(timegm(&quando));
}

// The day of `secondi` (Unix time) as the interface culture writes a short date, the year in full.
std::string Data(int64_t secondi) {
  // UDate counts milliseconds, hence the factor 1000. If the formatter returns nothing, the date
  // is written as day/month/year in UTC: 86400 gives 02/01/1970.
  const std::string testo =
      velformatodata::Testo(velformatodata::DataBreve(false).get(), static_cast<UDate>(secondi) * 1000.0);
  if (!testo.empty()) return testo;
  time_t t = static_cast<time_t>(secondi);
  tm quando{};
  gmtime_r(&t, &quando);
  char buf[32];
  strftime(buf, sizeof buf, "%d/%m/%Y", &quando);
  return buf;
}

// The name resolution in use: nullptr means the system's.
std::atomic<WConnessione::Risolutore> gRisolutore{nullptr};
// Counts from just before a resolution thread starts until it has let go of its Risoluzione, so it
// includes look-ups whose caller stopped waiting.
std::atomic<size_t> gRisoluzioniInCorso{0};

// One name resolution, shared by the caller and the thread that runs it: whichever lets go last
// frees it, so a caller that stopped waiting leaves nothing behind.
struct Risoluzione {
  // Guards the result fields below. The eventfd only wakes the caller; whether there is an answer
  // is decided by finita, read under this lock.
  std::mutex m;
  bool finita = false;
  int esito = 0;
  int erroreSistema = 0;
  addrinfo* lista = nullptr;
  WFd evento;
  ~Risoluzione() {
    if (lista) freeaddrinfo(lista);
  }
};

}  // namespace

std::string ChiusaDallAltraParte() {
  return WTranslate::T("ChiusaDallAltraParte", "connessione chiusa dall'altra parte");
}

static std::string NomeNonRisolto() {
  return WTranslate::T("NomeNonRisolto", "impossibile risolvere il nome {0}: {1}");
}

std::string SpiegaCertificato(const WCertificatoServer& c) {
  std::string s;
  auto agg = [&](const std::string& t) {
    if (!s.empty()) s += "; ";
    s += t;
  };
  if (HaErrore(c.Errori, WErroriCertificato::NonDisponibile))
    agg(WTranslate::T("CertMancante", "il server non ha presentato un certificato"));
  if (HaErrore(c.Errori, WErroriCertificato::NomeNonCorrispondente))
    agg(WTranslate::T("CertNomeDiverso", "il certificato è intestato a un altro nome"));
  const WMotiviCatena m = c.Motivi;
  if (HaMotivo(m, WMotiviCatena::Scaduto)) {
    // The expiry flag may come from any certificate of the chain. The date is named only when the
    // server's own certificate is past its end; otherwise the message speaks of the chain.
    if (c.ValidoFino != 0 && c.ValidoFino < static_cast<int64_t>(time(nullptr)))
      agg(WTranslate::Formatta(WTranslate::T("CertScaduto", "il certificato è scaduto il {0}"), Data(c.ValidoFino)));
    else
      agg(WTranslate::T("CertCatenaScaduta", "un certificato della catena è scaduto"));
  }
  if (HaMotivo(m, WMotiviCatena::NonAncoraValido))
    agg(WTranslate::T("CertNonAncoraValido", "il certificato non è ancora valido"));
  if (HaMotivo(m, WMotiviCatena::Autofirmato)) agg(WTranslate::T("CertAutofirmato", "il certificato è autofirmato"));
  if (HaMotivo(m, WMotiviCatena::EmittenteSconosciuto))
    agg(WTranslate::T("CertNonRiconosciuto", "il certificato non è emesso da un'autorità riconosciuta"));
  if (HaMotivo(m, WMotiviCatena::Revocato)) agg(WTranslate::T("CertRevocato", "il certificato è stato revocato"));
  // Also covers a chain error recorded without a reason, so that an invalid chain does not end in
  // an empty explanation.
  if (HaMotivo(m, WMotiviCatena::Altro) ||
      (HaErrore(c.Errori, WErroriCertificato::CatenaNonValida) && m == WMotiviCatena::Nessuno))
    agg(WTranslate::T("CertCatenaNonAttendibile", "catena non attendibile") +
        (c.DettaglioErrori.empty() ? std::string() : " (" + c.DettaglioErrori + ")"));
  return s;
}

// Risolvi reads the pointer once when it starts, so a change does not touch a look-up under way.
// The replacement must follow getaddrinfo's contract and return a list that freeaddrinfo can
// release.
void WConnessione::ImpostaRisolutore(Risolutore r) noexcept { gRisolutore.store(r); }

size_t WConnessione::RisoluzioniInCorso() noexcept { return gRisoluzioniInCorso.load(); }

// Hands over the address list, which the caller must release with freeaddrinfo. A failed look-up
// raises WErroreRete; a deadline, stop request or Chiudi ends the wait by exception while the
// thread finishes on its own.
addrinfo* WConnessione::Risolvi(const std::string& host, const std::string& servizio, std::stop_token st) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  Risolutore risolutore = gRisolutore.load();
  if (!risolutore) risolutore = &getaddrinfo;

  // getaddrinfo cannot be interrupted: it runs on a thread of its own, and the caller waits for
  // its answer, the deadline, the token or Chiudi, whichever comes first.
  auto r = std::make_shared<Risoluzione>();
  r->evento = WFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (r->evento.get() < 0) LanciaErrno(errno, "eventfd");
  gRisoluzioniInCorso.fetch_add(1);
  try {
    // Everything is captured by value and no member is touched, because both the caller and the
    // connection may be gone when the resolver returns.
    std::thread([r, host, servizio, hints, risolutore]() mutable {
      addrinfo* lista = nullptr;
      int esito = risolutore(host.c_str(), servizio.c_str(), &hints, &lista);
      // Read at once, before the lock or the write can change it; it explains the failure when the
      // result is EAI_SYSTEM.
      int erroreSistema = errno;
      {
        std::lock_guard l(r->m);
        r->esito = esito;
        r->erroreSistema = erroreSistema;
        r->lista = lista;
        r->finita = true;
      }
      // Signalled only after finita is set, so a caller woken by this event finds the answer.
      uint64_t uno = 1;
      (void)!write(r->evento.get(), &uno, sizeof uno);
      // The reference is dropped before the count goes down, so a count of zero means that no
      // resolution thread still holds a result.
      r.reset();
      gRisoluzioniInCorso.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    gRisoluzioniInCorso.fetch_sub(1);
    throw WErroreRete(Testi::F(NomeNonRisolto(), host, e.what()));
  }

  // The callback only wakes poll; Verifica then raises the exception on the waiting thread. With a
  // token already stopped it runs right here, during construction.
  std::stop_callback sveglia(st, [this] {
    uint64_t uno = 1;
    (void)!write(sveglia_, &uno, sizeof uno);
  });
  for (;;) {
    Verifica(st);
    {
      std::lock_guard l(r->m);
      if (r->finita) {
        if (r->esito != 0) {
          std::string motivo = r->esito == EAI_SYSTEM ? TestoErrno(r->erroreSistema) : gai_strerror(r->esito);
          throw WErroreRete(Testi::F(NomeNonRisolto(), host, motivo));
        }
        // Emptying the pointer passes ownership to the caller; otherwise ~Risoluzione would free
        // the list while it is in use.
        return std::exchange(r->lista, nullptr);
      }
    }
    int ms = -1;
    if (scadenza_) {
      auto ora = WOrologioRete::now();
      if (ora >= *scadenza_) throw WTempoScaduto(WTranslate::T("ErrnoETIMEDOUT", "tempo scaduto"));
      auto resto = std::chrono::ceil<std::chrono::milliseconds>(*scadenza_ - ora).count();
      ms = resto > INT_MAX ? INT_MAX : static_cast<int>(resto);
    }
    pollfd p[2] = {{r->evento.get(), POLLIN, 0}, {sveglia_, POLLIN, 0}};
    int n = poll(p, 2, ms);
    if (n < 0 && errno != EINTR) LanciaErrno(errno, "poll");
    uint64_t v;
    // Drained so that the next poll can block again. The reason for the wake-up is not in the
    // counter: Verifica finds it at the top of the loop.
    if (n > 0 && p[1].revents) (void)!read(sveglia_, &v, sizeof v);
  }
}

// A given hook has the last word in both directions: it may accept a certificate with errors or
// refuse one without. Without a hook, a single recorded error is enough to refuse.
bool DecisioneCertificato(const WCertificatoServer& certificato, const WConvalidaCertificato& convalida) {
  return convalida ? convalida(certificato) : certificato.Errori == WErroriCertificato::Nessuno;
}

WConnessione::WConnessione() {
  // Non-blocking, so that draining it after a wake-up cannot hang when the counter is already
  // empty.
  sveglia_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sveglia_ < 0) LanciaErrno(errno, "eventfd");
}

WConnessione::~WConnessione() {
  // SSL_free does not close the socket, because SSL_set_fd leaves the descriptor with its owner;
  // it is closed separately below.
  if (ssl_) SSL_free(Ssl(ssl_));
  if (ctx_) SSL_CTX_free(Ctx(ctx_));
  if (fd_ >= 0) close(fd_);
  if (sveglia_ >= 0) close(sveglia_);
}

void WConnessione::Chiudi() noexcept {
  // Set before the shutdown and the wake-up, so that a thread leaving poll already sees it in
  // Verifica. The eventfd stays readable until drained, so a wait that begins just after this call
  // wakes too.
  chiusa_.store(true);
  // shutdown, not close: another thread may be inside poll() on this descriptor; the descriptor is
  // released by the destructor once nobody uses the connection any more.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  uint64_t uno = 1;
  if (sveglia_ >= 0) (void)!write(sveglia_, &uno, sizeof uno);
}

void WConnessione::Verifica(std::stop_token st) const {
  if (st.stop_requested()) throw WAnnullato("operazione annullata");
  if (chiusa_.load()) throw WErroreIO(WTranslate::T("ConnessioneChiusa", "connessione chiusa"));
  // Checked before every read and write, not only when one would block: a peer that never lets a
  // read block (a reply streamed without end) must not outlive the deadline either.
  if (scadenza_ && WOrologioRete::now() >= *scadenza_)
    throw WTempoScaduto(WTranslate::T("ErrnoETIMEDOUT", "tempo scaduto"));
}

// Returns when the socket shows one of the events, or an error or hang-up, which the caller's next
// operation on it then reports. Cancellation, closure and the deadline leave as exceptions from
// Verifica.
void WConnessione::Attendi(short eventi, std::stop_token st) {
  std::stop_callback sveglia(st, [this] {
    uint64_t uno = 1;
    (void)!write(sveglia_, &uno, sizeof uno);
  });
  for (;;) {
    Verifica(st);
    int ms = -1;
    if (scadenza_) {
      auto ora = WOrologioRete::now();
      if (ora >= *scadenza_) throw WTempoScaduto(WTranslate::T("ErrnoETIMEDOUT", "tempo scaduto"));
      // Rounded up: with 0.4 ms left poll waits 1 ms, while rounding down would give 0 and spin
      // until the deadline. A wait cut to INT_MAX only sends the loop round once more.
      auto resto = std::chrono::ceil<std::chrono::milliseconds>(*scadenza_ - ora).count();
      ms = resto > INT_MAX ? INT_MAX : static_cast<int>(resto);
    }
    pollfd p[2] = {{fd_, eventi, 0}, {sveglia_, POLLIN, 0}};
    int r = poll(p, 2, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, "poll");
    }
    // Looked at before the socket, so that a stop or a Chiudi arriving together with data goes
    // through Verifica first. A leftover wake-up from an earlier wait costs one extra turn.
    if (p[1].revents) {
      uint64_t v;
      (void)!read(sveglia_, &v, sizeof v);
      continue;
    }
    if (p[0].revents) return;
  }
}

// Tries the addresses one after the other in the resolver's order and keeps the first that
// connects. They share one deadline, and if all fail the error names the last cause.
void WConnessione::Connetti(const std::string& host, int porta, std::stop_token st) {
  if (fd_ >= 0) throw WOperazioneNonValida("connessione gia' aperta");
  Verifica(st);
  std::string servizio = std::to_string(porta);
  addrinfo* lista = Risolvi(host, servizio, st);
  int ultimo = ECONNREFUSED;
  for (addrinfo* a = lista; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      ultimo = errno;
      continue;
    }
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      ultimo = errno;
      close(fd);
      continue;
    }
    // Stored before the wait because Attendi polls fd_, and Chiudi needs it to shut the socket
    // down.
    fd_ = fd;
    if (r != 0) {
      try {
        // An exception here is a deadline, a stop request, a closure or a poll failure, none of
        // which another address would cure, so the whole attempt ends instead of moving on.
        Attendi(POLLOUT, st);
      } catch (...) {
        close(fd_);
        fd_ = -1;
        freeaddrinfo(lista);
        throw;
      }
      // A writable socket only says that the connection attempt is over; SO_ERROR tells whether it
      // succeeded, and a refusal leads to the next address.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ultimo = err;
        close(fd_);
        fd_ = -1;
        continue;
      }
    }
    int uno = 1;
    // Without this, Nagle's algorithm could hold a small command back until earlier data is
    // acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
    freeaddrinfo(lista);
    return;
  }
  freeaddrinfo(lista);
  throw WErroreRete(Testi::F(WTranslate::T("ConnessioneImpossibile", "impossibile connettersi a {0}: {1}"),
                             host + ":" + servizio, TestoErrno(ultimo)));
}

// Looks without waiting and without consuming: first at bytes OpenSSL has already decrypted, then
// at the socket with MSG_PEEK. A stream that has ended is readable to poll, but recv returns 0 and
// the answer is false.
bool WConnessione::DatiInAttesa() {
  if (ssl_ && SSL_pending(Ssl(ssl_)) > 0) return true;
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Waits until `fino` without consuming data; false means time ran out or the token stopped. True
// can also mean end of stream or a failure, which the next Leggi reports. Data already decrypted
// is checked first, because it no longer makes the socket readable.
bool WConnessione::AttendiLeggibile(std::stop_token st, WIstante fino) {
  if (ssl_ && SSL_pending(Ssl(ssl_)) > 0) return true;
  auto prima = scadenza_;
  // Attendi knows only scadenza_, so the caller's limit takes its place for this wait, and each
  // way out below must put the previous one back.
  scadenza_ = fino;
  try {
    for (;;) {
      Attendi(POLLIN, st);
      if (!ssl_) break;
      // Readable socket is not readable data under TLS: a record may carry only a session ticket
      // or a key update. Peek lets OpenSSL process such records without blocking.
      ERR_clear_error();
      char c;
      int r = SSL_peek(Ssl(ssl_), &c, 1);
      // Only WANT_READ means that the records held no data yet and the wait goes on; data, an end
      // or an error leaves the loop.
      if (r > 0 || SSL_get_error(Ssl(ssl_), r) != SSL_ERROR_WANT_READ) break;
    }
  } catch (const WTempoScaduto&) {
    scadenza_ = prima;
    return false;
  } catch (const WAnnullato&) {
    scadenza_ = prima;
    return false;
  } catch (...) {
    scadenza_ = prima;
    throw;
  }
  scadenza_ = prima;
  return true;
}

// Runs the handshake on the connected socket and then decides on the certificate. After a failure
// past SSL_new, ssl_ stays set: a second call is refused and the destructor frees the object.
void WConnessione::AvviaTls(const std::string& host, const WConvalidaCertificato& convalida,
                            std::stop_token st) {
  if (fd_ < 0) throw WOperazioneNonValida("non connesso");
  if (ssl_) throw WOperazioneNonValida("TLS gia' attivo");
  Verifica(st);
  // Plain bytes that arrived before the handshake must not be taken for part of the protected
  // stream. They are only peeked at, and the connection stops here.
  if (DatiInAttesa())
    throw WErroreIO("dati inattesi prima di TLS: connessione non sicura, interrotta");

  SSL_CTX* ctx = ContestoClient();
  if (!ctx) throw WErroreIO(ErroreOpenSsl());
  // Stored before anything below can throw, so that the destructor gives the reference back.
  ctx_ = ctx;

  SSL* ssl = SSL_new(ctx);
  if (!ssl) throw WErroreIO(ErroreOpenSsl());
  ssl_ = ssl;
  certificato_ = WCertificatoServer{};
  certificato_.Host = host;
  // Must come before SSL_connect: RegistraVerifica writes into this record while the handshake
  // runs. It points at the member, which lives as long as ssl_.
  SSL_set_app_data(ssl, &certificato_);
  if (SSL_set_fd(ssl, fd_) != 1) throw WErroreIO("negoziazione TLS con " + host + " impossibile: " + ErroreOpenSsl());
  // Without the name to check, any valid certificate for any name would pass: refuse instead.
  bool nomeImpostato;
  if (IndirizzoIp(host)) {
    // No SNI for address literals (RFC 6066); the certificate must carry the address.
    nomeImpostato = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    nomeImpostato = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!nomeImpostato)
    throw WErroreIO("negoziazione TLS con " + host + " impossibile: nome del server non utilizzabile (" +
                    ErroreOpenSsl() + ")");
  for (;;) {
    Verifica(st);
    ERR_clear_error();
    // On a non-blocking socket the handshake takes several calls: each one goes as far as it can
    // and names the direction to wait for.
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      Attendi(POLLIN, st);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      Attendi(POLLOUT, st);
    } else {
      if (chiusa_.load()) throw WErroreIO(WTranslate::T("ConnessioneChiusa", "connessione chiusa"));
      // errno means something only for SSL_ERROR_SYSCALL; otherwise the cause is in OpenSSL's
      // queue.
      std::string dettaglio = e == SSL_ERROR_SYSCALL && errno != 0 ? TestoErrno(errno) : ErroreOpenSsl();
      throw WErroreTls(Testi::F(WTranslate::T("TlsFallita", "negoziazione TLS con {0} fallita: {1}"), host, dettaglio));
    }
  }

  // This call adds a reference, released by X509_free below once the fields are copied.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) {
    certificato_.Errori = certificato_.Errori | WErroriCertificato::NonDisponibile;
  } else {
    certificato_.Soggetto = Riga(X509_get_subject_name(cert));
    certificato_.Emittente = Riga(X509_get_issuer_name(cert));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      // High half first, then low half: the byte 0xA7 becomes "a7", and the 32 bytes give 64
      // digits.
      certificato_.ImprontaSha256 += hex[md[i] >> 4];
      certificato_.ImprontaSha256 += hex[md[i] & 15];
    }
    certificato_.Der = Der(cert);
    certificato_.ValidoDal = Secondi(X509_get0_notBefore(cert));
    certificato_.ValidoFino = Secondi(X509_get0_notAfter(cert));
    X509_free(cert);
    // The chain still belongs to the SSL object, so it is copied as DER and not freed. On the
    // client side it includes the server's own certificate.
    if (STACK_OF(X509)* catena = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(catena); ++i) certificato_.Catena.push_back(Der(sk_X509_value(catena, i)));
    }
    long v = SSL_get_verify_result(ssl);
    // RegistraVerifica has normally recorded the errors already; this catches a failed result that
    // left no trace, so that it cannot pass for a certificate without errors.
    if (v != X509_V_OK && certificato_.Errori == WErroriCertificato::Nessuno) Annota(certificato_, static_cast<int>(v));
  }
  // Taken before AvviaTls returns, so no data of the caller's protocol has gone through the TLS
  // layer yet.
  if (!DecisioneCertificato(certificato_, convalida)) {
    std::string perche = SpiegaCertificato(certificato_);
    throw WErroreCertificato(
        Testi::F(WTranslate::T("CertificatoNonAccettato", "certificato del server {0} non accettato: {1}"), host,
                 perche.empty() ? WTranslate::T("CertificatoRifiutatoSoltanto", "rifiutato") : perche),
        certificato_.Errori);
  }
}

// Returns as soon as some bytes are there, possibly fewer than asked. 0 means that the peer ended
// the stream, but an empty buffer also gives 0, so callers should pass room for at least one byte.
size_t WConnessione::Leggi(std::span<uint8_t> buf, std::stop_token st) {
  if (fd_ < 0) throw WOperazioneNonValida("non connesso");
  if (buf.empty()) return 0;
  int quanti = buf.size() > INT_MAX ? INT_MAX : static_cast<int>(buf.size());
  for (;;) {
    Verifica(st);
    if (ackImmediati_) {
      // The kernel leaves quick-ACK mode by itself: set it again before every read.
      int uno = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &uno, sizeof uno);
    }
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_read(Ssl(ssl_), buf.data(), quanti);
      if (n > 0) return static_cast<size_t>(n);
      int e = SSL_get_error(Ssl(ssl_), n);
      if (e == SSL_ERROR_WANT_READ) {
        Attendi(POLLIN, st);
      } else if (e == SSL_ERROR_WANT_WRITE) {
        Attendi(POLLOUT, st);
      } else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
        if (chiusa_.load()) throw WErroreIO(WTranslate::T("ConnessioneChiusa", "connessione chiusa"));
        return 0;
      } else {
        if (chiusa_.load()) throw WErroreIO(WTranslate::T("ConnessioneChiusa", "connessione chiusa"));
        throw WErroreIO("lettura TLS fallita: " + (e == SSL_ERROR_SYSCALL ? TestoErrno(errno) : ErroreOpenSsl()));
      }
    } else {
      ssize_t n = recv(fd_, buf.data(), static_cast<size_t>(quanti), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        // The shutdown made by Chiudi also makes recv return 0; the flag keeps a local closure
        // from looking like a normal end sent by the peer.
        if (chiusa_.load()) throw WErroreIO(WTranslate::T("ConnessioneChiusa", "connessione chiusa"));
        return 0;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Attendi(POLLIN, st);
      } else if (errno != EINTR) {
        if (chiusa_.load()) throw WErroreIO(WTranslate::T("ConnessioneChiusa", "connessione chiusa"));
        LanciaErrno(errno, "lettura dalla connessione");
      }
    }
  }
}

// Returns only when everything is handed to the socket or the TLS layer. After an exception part
// of the data may already be sent, so the call cannot simply be repeated on the same stream.
void WConnessione::Scrivi(std::span<const uint8_t> dati, std::stop_token st) {
  if (fd_ < 0) throw WOperazioneNonValida("non connesso");
  size_t fatto = 0;
  while (fatto < dati.size()) {
    Verifica(st);
    size_t resto = dati.size() - fatto;
    int quanti = resto > INT_MAX ? INT_MAX : static_cast<int>(resto);
    if (ssl_) {
      ERR_clear_error();
      // With partial writes enabled, n may cover only some of the data. After a WANT result
      // `fatto` is unchanged, so the retry passes the same bytes and length, as OpenSSL requires.
      int n = SSL_write(Ssl(ssl_), dati.data() + fatto, quanti);
      if (n > 0) {
        fatto += static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(Ssl(ssl_), n);
      if (e == SSL_ERROR_WANT_WRITE) {
        Attendi(POLLOUT, st);
      } else if (e == SSL_ERROR_WANT_READ) {
        Attendi(POLLIN, st);
      } else {
        if (chiusa_.load()) throw WErroreIO(WTranslate::T("ConnessioneChiusa", "connessione chiusa"));
        throw WErroreIO("scrittura TLS fallita: " + (e == SSL_ERROR_SYSCALL ? TestoErrno(errno) : ErroreOpenSsl()));
      }
    } else {
      // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE and an exception below,
      // instead of a SIGPIPE that would end the process by default.
      ssize_t n = send(fd_, dati.data() + fatto, static_cast<size_t>(quanti), MSG_NOSIGNAL);
      if (n >= 0) {
        fatto += static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Attendi(POLLOUT, st);
      } else if (errno != EINTR) {
        if (chiusa_.load()) throw WErroreIO(WTranslate::T("ConnessioneChiusa", "connessione chiusa"));
        LanciaErrno(errno, "scrittura sulla connessione");
      }
    }
  }
}
