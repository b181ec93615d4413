/*
 * Forwards TCP connections from a loopback port to a destination server and disturbs them on
 * request: it cuts, freezes, holds or refuses them, or replaces text. One thread runs Ciclo, a
 * poll loop that pairs an accepted client with its own server connection. Leggi moves bytes from
 * one socket into the queue for the other side, and Scrivi empties that queue. The public methods
 * change state under m_, and those that need the loop to act at once also write to the sveglia_
 * pipe. Threads waiting for a number of open or held pairs are woken through cambiato_.
 */
#include "tests/peers/ProxyGuasti.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace velpeer {

namespace {

constexpr size_t kProxyBlocco = 64 * 1024;
// A side is not read while this much waits for the other one, so a fast sender cannot fill memory.
constexpr size_t kProxyCodaMassima = 1024 * 1024;

void ProxyNonBloccante(int fd) {
  int f = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, f | O_NONBLOCK);
}

// Returns a connected, non-blocking socket, or -1 on any failure. inet_pton takes dotted IPv4
// addresses, so a name such as "localhost" gives -1. The socket turns non-blocking after connect,
// so that connect's return already tells the outcome.
int ProxyConnetti(const std::string& host, int porta) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(porta));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Small writes leave at once instead of waiting for earlier ones to be acknowledged.
  int uno = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  ProxyNonBloccante(fd);
  return fd;
}

}  // namespace

ProxyGuasti::ProxyGuasti(std::string host, int porta) : host_(std::move(host)), portaDestinazione_(porta) {
  ascolto_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ascolto_ < 0) throw std::runtime_error("proxy: socket");
  int uno = 1;
  ::setsockopt(ascolto_, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads back the number for porta_.
  a.sin_port = 0;
  if (::bind(ascolto_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ascolto_, 64) != 0) {
    ::close(ascolto_);
    throw std::runtime_error("proxy: bind/listen");
  }
  socklen_t l = sizeof a;
  ::getsockname(ascolto_, reinterpret_cast<sockaddr*>(&a), &l);
  porta_ = ntohs(a.sin_port);
  ProxyNonBloccante(ascolto_);
  // Neither end may block: the loop reads until the pipe is empty, and Sveglia may find it full. A
  // throwing constructor runs no destructor, so the failure path closes the listener itself.
  if (::pipe2(sveglia_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(ascolto_);
    throw std::runtime_error("proxy: pipe");
  }
  // Started last, because Ciclo uses the listener and the pipe straight away.
  filo_ = std::thread([this] { Ciclo(); });
}

ProxyGuasti::~ProxyGuasti() {
  {
    std::lock_guard<std::mutex> l(m_);
    fine_ = true;
  }
  Sveglia();
  filo_.join();
  // The thread has ended, so the pairs need no lock and no poll can still be using these
  // descriptors.
  for (auto& c : coppie_) ChiudiCoppia(c, false);
  ::close(ascolto_);
  ::close(sveglia_[0]);
  ::close(sveglia_[1]);
}

void ProxyGuasti::Sveglia() {
  char b = 1;
  // A failed write on a full pipe can be ignored: the unread bytes already wake poll.
  [[maybe_unused]] auto n = ::write(sveglia_[1], &b, 1);
}

int ProxyGuasti::Accettate() const {
  std::lock_guard<std::mutex> l(m_);
  return accettate_;
}

int ProxyGuasti::Aperte() const {
  std::lock_guard<std::mutex> l(m_);
  return static_cast<int>(coppie_.size());
}

int ProxyGuasti::MassimoAperte() const {
  std::lock_guard<std::mutex> l(m_);
  return static_cast<int>(massimoAperte_);
}

void ProxyGuasti::SostituisciDalClient(std::string testo, std::string con) {
  std::lock_guard<std::mutex> l(m_);
  daSostituire_ = std::move(testo);
  sostituto_ = std::move(con);
}

int ProxyGuasti::Tagli() const {
  std::lock_guard<std::mutex> l(m_);
  return tagli_;
}

bool ProxyGuasti::AttendiAperte(int n, std::chrono::milliseconds limite) const {
  std::unique_lock<std::mutex> l(m_);
  return cambiato_.wait_for(l, limite, [&] { return static_cast<int>(coppie_.size()) >= n; });
}

void ProxyGuasti::TagliaTutte() {
  {
    std::lock_guard<std::mutex> l(m_);
    // Marks a limit instead of closing here, since the loop's thread does the socket work. With 5
    // connections accepted, pairs 1 to 5 are cut and number 6 survives.
    tagliaFino_ = accettate_;
  }
  Sveglia();
}

void ProxyGuasti::Taglia(int numero) {
  {
    std::lock_guard<std::mutex> l(m_);
    // Numbers follow the order of acceptance, from 1. The loop clears the list every round, so a
    // number with no open pair is forgotten, not kept for a later connection.
    daTagliare_.push_back(numero);
  }
  Sveglia();
}

void ProxyGuasti::TagliaQuandoIlServerInvia(std::string testo, int volte) {
  std::lock_guard<std::mutex> l(m_);
  testoTaglio_ = std::move(testo);
  // An empty text would be found in whatever arrives, so it turns the cut off. The count is shared
  // by all pairs.
  taglirimasti_ = testoTaglio_.empty() ? 0 : volte;
}

void ProxyGuasti::Blocca() {
  {
    std::lock_guard<std::mutex> l(m_);
    // Bytes then stay in the queues and in the system's socket buffers. New connections are still
    // accepted, and cuts still apply.
    bloccato_ = true;
  }
  Sveglia();
}

void ProxyGuasti::Riprendi() {
  {
    std::lock_guard<std::mutex> l(m_);
    bloccato_ = false;
    // Also frees pairs held by TrattieniQuandoIlServerInvia. trattenute_ is not lowered: it counts
    // the holds so far. The wake-up below matters because poll is not watching the sockets of held
    // pairs.
    for (auto& c : coppie_) c.trattenuta = false;
  }
  Sveglia();
}

void ProxyGuasti::TrattieniQuandoIlServerInvia(std::string testo) {
  std::lock_guard<std::mutex> l(m_);
  // Works once: the first pair whose server sends the text is held, and Leggi then clears it.
  // Another call arms it again.
  testoTrattieni_ = std::move(testo);
}

int ProxyGuasti::Trattenute() const {
  std::lock_guard<std::mutex> l(m_);
  return trattenute_;
}

bool ProxyGuasti::AttendiTrattenute(int n, std::chrono::milliseconds limite) const {
  std::unique_lock<std::mutex> l(m_);
  return cambiato_.wait_for(l, limite, [&] { return trattenute_ >= n; });
}

void ProxyGuasti::RifiutaNuove(bool rifiuta) {
  std::lock_guard<std::mutex> l(m_);
  rifiuta_ = rifiuta;
}

void ProxyGuasti::Resetta(int fd) {
  if (fd < 0) return;
  // Linger on with a time of zero makes close drop unsent data and send a reset instead of a
  // normal end of stream.
  linger z{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &z, sizeof z);
  ::close(fd);
}

void ProxyGuasti::ChiudiCoppia(Coppia& c, bool reset) {
  if (reset) {
    Resetta(c.client);
    Resetta(c.server);
  } else {
    if (c.client >= 0) ::close(c.client);
    if (c.server >= 0) ::close(c.server);
  }
  // -1 marks the pair as finished. Ciclo erases it later, so indexes into coppie_ stay valid while
  // a round is running.
  c.client = c.server = -1;
}

// Called with m_ held. The listener is non-blocking, so the loop ends when no connection is
// waiting.
void ProxyGuasti::Accetta() {
  for (;;) {
    int fd = ::accept4(ascolto_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Counted before any refusal, so numbers can have gaps: if the second connection is refused,
    // the open pairs are 1 and 3.
    ++accettate_;
    if (rifiuta_) {
      ::close(fd);
      continue;
    }
    int uno = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
    int server = ProxyConnetti(host_, portaDestinazione_);
    if (server < 0) {
      // The client's connect has already succeeded, so an unreachable server shows up as a reset.
      Resetta(fd);
      continue;
    }
    ProxyNonBloccante(fd);
    Coppia c;
    c.numero = accettate_;
    c.client = fd;
    c.server = server;
    coppie_.push_back(std::move(c));
    massimoAperte_ = std::max(massimoAperte_, coppie_.size());
  }
}

// Called with m_ held. False tells Ciclo to reset the pair; true also covers a read that found
// nothing.
bool ProxyGuasti::Leggi(Coppia& c, bool dalServer) {
  char buf[kProxyBlocco];
  int da = dalServer ? c.server : c.client;
  ssize_t n = ::read(da, buf, sizeof buf);
  if (n < 0) return errno == EAGAIN || errno == EINTR;  // anything else: the pair is finished
  if (n == 0) {
    (dalServer ? c.chiusaServer : c.chiusaClient) = true;
    // An unfinished last line will get no newline now, so it is passed on as it is, without
    // replacement.
    if (!dalServer) c.versoServer += std::exchange(c.rigaClient, {});
    return true;
  }
  std::string_view pezzo(buf, static_cast<size_t>(n));
  if (dalServer) {
    if (taglirimasti_ > 0) {
      // The end of the previous data is put in front, so a text split between two reads is found.
      // For "250 OK", a read of "xx250 " leaves those 6 bytes in codaServer, and a following "OK"
      // completes the match.
      std::string finestra = c.codaServer;
      finestra.append(pezzo);
      if (finestra.find(testoTaglio_) != std::string::npos) {
        --taglirimasti_;
        ++tagli_;
        // Returning before the append below keeps this chunk from the client, though the start of
        // a split text may already have been sent.
        return false;
      }
      size_t tieni = std::min(finestra.size(), testoTaglio_.size());
      c.codaServer = finestra.substr(finestra.size() - tieni);
    }
    if (!testoTrattieni_.empty()) {
      std::string finestra = c.codaTrattieni;
      finestra.append(pezzo);
      if (finestra.find(testoTrattieni_) != std::string::npos) {
        // The chunk waits in the queue, unsent, with the pair.
        testoTrattieni_.clear();
        c.trattenuta = true;
        ++trattenute_;
        cambiato_.notify_all();
      } else {
        size_t tieni = std::min(finestra.size(), testoTrattieni_.size());
        c.codaTrattieni = finestra.substr(finestra.size() - tieni);
      }
    }
    c.versoClient.append(pezzo);
  } else if (!daSostituire_.empty()) {
    c.rigaClient.append(pezzo);
    // Only whole lines go on; the rest waits in rigaClient. To replace "AB", a read of "xA"
    // forwards nothing, and "B\n" then completes "xAB\n" for the search.
    const size_t fine = c.rigaClient.rfind('\n');
    if (fine == std::string::npos) return true;
    std::string righe = c.rigaClient.substr(0, fine + 1);
    c.rigaClient.erase(0, fine + 1);
    // The search resumes after the inserted text, so replacing "a" with "aa" turns "a\n" into
    // "aa\n" and stops.
    for (size_t p = righe.find(daSostituire_); p != std::string::npos; p = righe.find(daSostituire_, p + sostituto_.size()))
      righe.replace(p, daSostituire_.size(), sostituto_);
    c.versoServer += righe;
  } else {
    c.versoServer.append(pezzo);
  }
  return true;
}

bool ProxyGuasti::Scrivi(Coppia& c, bool versoServer) {
  std::string& coda = versoServer ? c.versoServer : c.versoClient;
  int a = versoServer ? c.server : c.client;
  while (!coda.empty()) {
    ssize_t n = ::send(a, coda.data(), coda.size(), MSG_NOSIGNAL);
    // A full socket buffer is no failure: the rest stays queued and the next round asks for
    // POLLOUT.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    coda.erase(0, static_cast<size_t>(n));
  }
  // Pass an end of stream on once everything before it is through.
  bool chiusaSorgente = versoServer ? c.chiusaClient : c.chiusaServer;
  // Closes one direction only, so replies can still come back after the client has finished
  // sending.
  if (chiusaSorgente) ::shutdown(a, SHUT_WR);
  return true;
}

// Each round applies the cuts and builds the poll list under m_, waits without the lock so other
// threads can change the state, then takes it again to move data.
void ProxyGuasti::Ciclo() {
  std::vector<pollfd> pfd;
  for (;;) {
    pfd.clear();
    {
      std::lock_guard<std::mutex> l(m_);
      if (fine_) return;
      size_t prima = coppie_.size();
      for (auto& c : coppie_) {
        bool taglia = c.numero <= tagliaFino_ ||
                      std::find(daTagliare_.begin(), daTagliare_.end(), c.numero) != daTagliare_.end();
        if (taglia) {
          ChiudiCoppia(c, true);
          ++tagli_;
        }
      }
      daTagliare_.clear();
      coppie_.erase(std::remove_if(coppie_.begin(), coppie_.end(), [](const Coppia& c) { return c.client < 0; }),
                    coppie_.end());
      if (coppie_.size() != prima) cambiato_.notify_all();
      pfd.push_back({sveglia_[0], POLLIN, 0});
      pfd.push_back({ascolto_, POLLIN, 0});
      for (auto& c : coppie_) {
        short ec = 0, es = 0;
        // The limit is tested before reading, so a queue one byte short of 1 MiB can still take a
        // whole block.
        if (!c.chiusaClient && c.versoServer.size() < kProxyCodaMassima) ec |= POLLIN;
        if (!c.chiusaServer && c.versoClient.size() < kProxyCodaMassima) es |= POLLIN;
        if (!c.versoClient.empty()) ec |= POLLOUT;
        if (!c.versoServer.empty()) es |= POLLOUT;
        // A side with nothing to wait for is left out: a hung-up socket would wake poll at once,
        // forever. While held, no side is watched at all.
        const bool ferma = bloccato_ || c.trattenuta;
        // Both entries are added even when ignored as -1, because pair i is looked up at 2 + 2i
        // and 3 + 2i: pair 1 has entries 4 and 5.
        pfd.push_back({ferma || ec == 0 ? -1 : c.client, ec, 0});
        pfd.push_back({ferma || es == 0 ? -1 : c.server, es, 0});
      }
    }
    int r = ::poll(pfd.data(), pfd.size(), -1);
    // An interrupted wait leaves no valid results, so the list is built afresh.
    if (r < 0) continue;
    std::lock_guard<std::mutex> l(m_);
    if (pfd[0].revents & POLLIN) {
      char b[64];
      while (::read(sveglia_[0], b, sizeof b) > 0) {
      }
    }
    // Taken before Accetta, so the loop below stops at the pairs that were polled and new ones
    // count as a change of size.
    size_t prima = coppie_.size();
    if (pfd[1].revents & POLLIN) Accetta();
    // Pairs accepted just now have no entry in pfd: they are polled from the next round.
    for (size_t i = 0; i < prima; ++i) {
      Coppia& c = coppie_[i];
      const pollfd& pc = pfd[2 + 2 * i];
      const pollfd& ps = pfd[3 + 2 * i];
      // Tested again because the state may have changed while poll waited without the lock.
      if (bloccato_ || c.trattenuta) continue;
      bool bene = true;
      // POLLHUP and POLLERR also lead to a read, which is how the end of stream or the error is
      // noticed.
      if (bene && !c.chiusaServer && (ps.revents & (POLLIN | POLLHUP | POLLERR))) bene = Leggi(c, true);
      if (bene && !c.chiusaClient && (pc.revents & (POLLIN | POLLHUP | POLLERR))) bene = Leggi(c, false);
      if (bene && c.trattenuta) continue;  // held just now: the chunk stays queued
      if (bene && ((ps.revents | pc.revents) & POLLERR)) bene = false;
      // Tried without waiting for POLLOUT, so bytes just read go out in the same round.
      if (bene) bene = Scrivi(c, false);
      if (bene) bene = Scrivi(c, true);
      if (!bene) {
        // A failure on one side reaches both as a reset. It adds nothing to tagli_; a cut on a
        // text was already counted in Leggi.
        ChiudiCoppia(c, true);
      } else if (c.chiusaClient && c.chiusaServer && c.versoClient.empty() && c.versoServer.empty()) {
        ChiudiCoppia(c, false);
      }
    }
    coppie_.erase(std::remove_if(coppie_.begin(), coppie_.end(), [](const Coppia& c) { return c.client < 0; }),
                  coppie_.end());
    // Waiters on open pairs look at the size alone, so one pair gained and one lost in a round
    // needs no notice.
    if (coppie_.size() != prima) cambiato_.notify_all();
  }
}

}  // namespace velpeer
