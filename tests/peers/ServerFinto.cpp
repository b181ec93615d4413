/*
 * Runs a scripted TCP peer on a loopback port. The constructor binds, listens and starts one
 * thread, which waits on the listening socket and an eventfd and hands each accepted connection to
 * the script as a Canale. The script runs on that same thread, so a second client waits in the
 * listen queue until the first script returns. Reads in a Canale share one buffer, so line and
 * byte reads can be mixed freely. The destructor wakes the thread and joins it.
 */
#include "tests/peers/ServerFinto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velpeer {

namespace {
// The remaining time is worked out again on each pass, so a poll interrupted by a signal does not
// extend the deadline. A true result can also mean hang-up or error; the recv that follows tells
// which.
bool AttendiFd(int fd, std::chrono::steady_clock::time_point fine) {
  for (;;) {
    auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(fine - std::chrono::steady_clock::now());
    if (resto.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(resto.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}
}  // namespace

bool Canale::Invia(std::string_view dati) {
  size_t fatto = 0;
  while (fatto < dati.size()) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the process.
    ssize_t n = send(fd_, dati.data() + fatto, dati.size() - fatto, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    fatto += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Canale::LeggiRiga(std::chrono::milliseconds limite) {
  auto fine = std::chrono::steady_clock::now() + limite;
  for (;;) {
    auto p = buffer_.find('\n');
    if (p != std::string::npos) {
      std::string riga = buffer_.substr(0, p);
      // Bytes after the line feed stay buffered for the next LeggiRiga or LeggiByte.
      buffer_.erase(0, p + 1);
      if (!riga.empty() && riga.back() == '\r') riga.pop_back();
      if (server_) server_->Registra(riga);
      return riga;
    }
    if (!AttendiFd(fd_, fine)) return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> Canale::LeggiByte(size_t quanti, std::chrono::milliseconds limite) {
  auto fine = std::chrono::steady_clock::now() + limite;
  // Bytes already buffered count first, and a time-out leaves the partial data in the buffer.
  while (buffer_.size() < quanti) {
    if (!AttendiFd(fd_, fine)) return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  std::string r = buffer_.substr(0, quanti);
  buffer_.erase(0, quanti);
  return r;
}

bool Canale::AttendiChiusura(std::chrono::milliseconds limite) {
  auto fine = std::chrono::steady_clock::now() + limite;
  for (;;) {
    if (!AttendiFd(fd_, fine)) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

void Canale::Chiudi() {
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    // Makes a second call harmless: the server thread calls Chiudi after the script, which may
    // have closed already.
    fd_ = -1;
  }
}

ServerFinto::ServerFinto(std::function<void(Canale&)> copione) : copione_(std::move(copione)) {
  ascolto_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int uno = 1;
  setsockopt(ascolto_, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ascolto_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ascolto_, 8) != 0)
    throw std::runtime_error("fake server: bind/listen");
  // The port was left at zero for the kernel to choose, so it has to be read back here.
  socklen_t len = sizeof a;
  getsockname(ascolto_, reinterpret_cast<sockaddr*>(&a), &len);
  porta_ = ntohs(a.sin_port);
  sveglia_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{ascolto_, POLLIN, 0}, {sveglia_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal is checked before accepting, so it wins over a waiting client.
      if (p[1].revents) return;
      int fd = accept4(ascolto_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connessioni_;
      Canale c(fd, this);
      copione_(c);
      c.Chiudi();
    }
  });
}

ServerFinto::~ServerFinto() {
  uint64_t uno = 1;
  (void)!write(sveglia_, &uno, sizeof uno);
  // The thread polls both descriptors, so they may be closed only after it has ended.
  thread_.join();
  close(ascolto_);
  close(sveglia_);
}

std::vector<std::string> ServerFinto::Ricevute() const {
  std::lock_guard l(m_);
  return ricevute_;
}

void ServerFinto::Registra(const std::string& riga) {
  std::lock_guard l(m_);
  ricevute_.push_back(riga);
}

}  // namespace velpeer
