/*
 * Serves HTTP/1.1 over plain TCP or TLS from inside the process. One thread accepts connections
 * and starts a further thread for each, which reads requests, records them, calls the handler and
 * writes the answer until either side ends the connection. The mutex m_ guards the request record
 * and the list of open descriptors, while gestione_ lets one handler call run at a time. The
 * destructor depends on a strict order: stop accepting, shut down the open sockets, join the
 * connection threads, then free the shared resources.
 */
#include "tests/peers/ServerHttps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "tests/peers/CaProva.h"

namespace velpeer {

namespace {

// The size test must come first, because std::equal reads as many characters from b as a has. The
// casts matter because tolower is undefined for negative char values.
bool Uguali(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The phrase is only decoration for the status line; an unlisted code such as 304 goes out as "304
// Status".
const char* Frase(int stato) {
  switch (stato) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One connection, plain or TLS.
struct Flusso {
  // Borrowed: the destructor frees the SSL object but leaves the descriptor for Servi to close.
  int fd;
  SSL* ssl = nullptr;
  ~Flusso() {
    if (ssl) SSL_free(ssl);
  }
  // End of stream and errors both come back as 0, so callers have one test for "no more data".
  long Leggi(char* b, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, b, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    ssize_t r = recv(fd, b, n, 0);
    return r > 0 ? r : 0;
  }
  bool Scrivi(std::string_view s) {
    // A send may take only part of the data, so the view is advanced until nothing is left.
    while (!s.empty()) {
      long r = ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                   : static_cast<long>(send(fd, s.data(), s.size(), MSG_NOSIGNAL));
      if (r <= 0) return false;
      s.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }
};

int Esa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign without two hex digits after it is kept as it stands. For example "a%2Bb+c" gives
// "a+b c", and "50%" stays "50%".
std::string Decodifica(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && Esa(s[i + 1]) >= 0 && Esa(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Esa(s[i + 1]) * 16 + Esa(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> RichiestaHttp::Intestazione(std::string_view nome) const {
  for (const auto& [n, v] : Intestazioni)
    if (Uguali(n, nome)) return v;
  return std::nullopt;
}

// Splitting comes before decoding, so an escaped %26 or %3D stays inside its field. "a=1&b&c=x=y"
// gives a with "1", b with an empty value and c with "x=y". Repeated names are kept in order, and
// a trailing "&" adds no field.
std::vector<std::pair<std::string, std::string>> ServerHttps::Modulo(std::string_view testo) {
  std::vector<std::pair<std::string, std::string>> campi;
  while (!testo.empty()) {
    size_t e = testo.find('&');
    std::string_view pezzo = testo.substr(0, e);
    size_t u = pezzo.find('=');
    campi.emplace_back(Decodifica(pezzo.substr(0, u)),
                       u == std::string_view::npos ? "" : Decodifica(pezzo.substr(u + 1)));
    if (e == std::string_view::npos) break;
    testo.remove_prefix(e + 1);
  }
  return campi;
}

ServerHttps::ServerHttps(Gestore gestore, bool tls, bool ipv6) : gestore_(std::move(gestore)), tls_(tls), ipv6_(ipv6) {
  // OpenSSL writes with write(): a client that hangs up must not kill the test program.
  signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    const CaProva& ca = CaProva::Condivisa();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, ca.Certificato.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, ca.Chiave.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("ServerHttps: TLS set-up failed");
    ctx_ = ctx;
  }
  ascolto_ = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int uno = 1;
  setsockopt(ascolto_, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  // Large enough for either address family. The port stays zero, so the kernel picks a free one
  // that getsockname then reports.
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  if (bind(ascolto_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(ascolto_, 64) != 0 ||
      getsockname(ascolto_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    throw std::runtime_error("ServerHttps: cannot listen");
  porta_ =
      ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  sveglia_ = eventfd(0, EFD_CLOEXEC);
  // Started last, since the thread uses the socket, the eventfd and the TLS context set up above.
  accetta_ = std::thread([this] { Accetta(); });
}

ServerHttps::~ServerHttps() {
  // Set before the eventfd is written, so the woken accept loop finds the flag already true.
  fine_ = true;
  uint64_t uno = 1;
  (void)!write(sveglia_, &uno, sizeof uno);
  // Once this thread has ended no connection can be added, so connessioni_ can be walked below
  // without the lock.
  accetta_.join();
  {
    std::lock_guard l(m_);
    // Shutting down makes a blocked read in Servi return. The lock is released before the joins,
    // because each Servi needs it to finish.
    for (int fd : aperte_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connessioni_) t.join();
  close(ascolto_);
  close(sveglia_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string ServerHttps::Url(const std::string& percorso) const {
  return std::string(tls_ ? "https://" : "http://") + (ipv6_ ? "[::1]" : "127.0.0.1") + ":" + std::to_string(porta_) +
         percorso;
}

std::vector<RichiestaHttp> ServerHttps::Richieste() const {
  std::lock_guard l(m_);
  return richieste_;
}

void ServerHttps::Dimentica() {
  std::lock_guard l(m_);
  richieste_.clear();
}

void ServerHttps::Accetta() {
  for (;;) {
    pollfd p[2] = {{ascolto_, POLLIN, 0}, {sveglia_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (fine_) return;
    // Also covers an interrupted poll, which leaves revents at zero.
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(ascolto_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int uno = 1;  // answers go out whole at once: no wait for the client's delayed acknowledgement
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
    // Held until the descriptor is listed and its thread stored, so even a very short connection
    // cannot reach its own clean-up in Servi before that.
    std::lock_guard l(m_);
    aperte_.push_back(fd);
    connessioni_.emplace_back([this, fd] { Servi(fd); });
  }
}

void ServerHttps::Servi(int fd) {
  {
    // Lives in an inner block so that the SSL object is freed before the descriptor is closed
    // below.
    Flusso f{fd};
    bool pronto = true;
    if (tls_) {
      f.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(f.ssl, fd);
      pronto = SSL_accept(f.ssl) == 1;
    }
    // Kept across requests: bytes that arrive beyond one request are the start of the next.
    std::string buffer;
    char blocco[65536];
    while (pronto && !fine_) {
      size_t fineTesta;
      while ((fineTesta = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Stops collecting a head once more than 1 MiB has come in without a blank line; fineTesta
        // is then npos and the connection ends.
        if (buffer.size() > (1u << 20)) break;
        long n = f.Leggi(blocco, sizeof blocco);
        if (n <= 0) break;
        buffer.append(blocco, static_cast<size_t>(n));
      }
      if (fineTesta == std::string::npos) break;
      RichiestaHttp r;
      std::string_view testa(buffer.data(), fineTesta);
      size_t a = testa.find("\r\n");
      std::string_view prima = testa.substr(0, a);
      // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
      // and 6, which leaves "/a". A line with fewer than two spaces ends the connection.
      size_t s1 = prima.find(' '), s2 = prima.rfind(' ');
      if (s1 == std::string_view::npos || s2 == s1) break;
      r.Metodo = prima.substr(0, s1);
      r.Bersaglio = prima.substr(s1 + 1, s2 - s1 - 1);
      // Each pass drops the line just handled and its CR LF; the last header has no CR LF after
      // it, so a becomes npos and the loop ends. A line without a colon is skipped.
      while (a != std::string_view::npos) {
        testa.remove_prefix(a + 2);
        a = testa.find("\r\n");
        std::string_view riga = testa.substr(0, a);
        size_t due = riga.find(':');
        if (due == std::string_view::npos) continue;
        std::string_view v = riga.substr(due + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        r.Intestazioni.emplace_back(std::string(riga.substr(0, due)), std::string(v));
      }
      // The views in testa point into this buffer, so everything needed from the head is copied
      // before the erase.
      buffer.erase(0, fineTesta + 4);
      size_t lunghezza = 0;
      if (auto cl = r.Intestazione("Content-Length")) lunghezza = std::stoul(*cl);
      // A client that sent this header may hold its body back until the interim answer arrives.
      // None is sent when the body is already buffered.
      if (auto e = r.Intestazione("Expect"); e && Uguali(*e, "100-continue") && buffer.size() < lunghezza)
        f.Scrivi("HTTP/1.1 100 Continue\r\n\r\n");
      while (buffer.size() < lunghezza) {
        long n = f.Leggi(blocco, sizeof blocco);
        if (n <= 0) break;
        buffer.append(blocco, static_cast<size_t>(n));
      }
      // A request cut off in its body is neither recorded nor passed to the handler.
      if (buffer.size() < lunghezza) break;
      r.Corpo = buffer.substr(0, lunghezza);
      buffer.erase(0, lunghezza);
      RispostaHttp risposta;
      {
        std::lock_guard g(gestione_);
        {
          std::lock_guard l(m_);
          // Recorded before the handler runs, so a client that has its answer can count on the
          // request being in the record. The lock is released first, which lets the handler call
          // Richieste or Dimentica itself.
          richieste_.push_back(r);
        }
        risposta = gestore_(r);
      }
      std::string uscita = "HTTP/1.1 " + std::to_string(risposta.Stato) + " " + Frase(risposta.Stato) + "\r\n";
      for (const auto& [n, v] : risposta.Intestazioni) uscita += n + ": " + v + "\r\n";
      // These two statuses carry no body. Sending one would leave bytes that the client takes for
      // the start of the next answer.
      if (risposta.Stato != 204 && risposta.Stato != 304)
        uscita += "Content-Length: " + std::to_string(risposta.Corpo.size()) + "\r\n";
      uscita += "\r\n";
      if (risposta.Stato != 204 && risposta.Stato != 304) uscita += risposta.Corpo;
      if (!f.Scrivi(uscita)) break;
      // Only the request's header is looked at here; a Connection header set by the handler is
      // sent but does not end the loop.
      if (auto c = r.Intestazione("Connection"); c && Uguali(*c, "close")) break;
    }
    if (f.ssl) SSL_shutdown(f.ssl);
  }
  // Closing and unlisting under one lock keeps the destructor from shutting down a descriptor
  // number that has been closed and reused.
  std::lock_guard l(m_);
  shutdown(fd, SHUT_RDWR);
  close(fd);
  aperte_.erase(std::remove(aperte_.begin(), aperte_.end(), fd), aperte_.end());
}

}  // namespace velpeer
