#pragma once
// An HTTP/1.1 server inside the test program, on 127.0.0.1 (or ::1) and a free port, with TLS by
// the shared test CA's server certificate: the fake for services Debian has no server for (OAuth2
// providers, Microsoft Graph, one-click unsubscribe endpoints). The test answers each request with
// a function; connections are kept alive, each served on its own thread, and the function is called
// one request at a time. Every request is recorded for checks on what the client sent.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velpeer {

struct RichiestaHttp {
  std::string Metodo;
  std::string Bersaglio;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> Intestazioni;
  std::string Corpo;
  // First header of that name (ASCII case ignored).
  std::optional<std::string> Intestazione(std::string_view nome) const;
  std::string Percorso() const { return Bersaglio.substr(0, Bersaglio.find('?')); }
  std::string Query() const {
    auto q = Bersaglio.find('?');
    return q == std::string::npos ? std::string() : Bersaglio.substr(q + 1);
  }
};

struct RispostaHttp {
  int Stato = 200;
  std::vector<std::pair<std::string, std::string>> Intestazioni;
  std::string Corpo;
};

class ServerHttps {
 public:
  using Gestore = std::function<RispostaHttp(const RichiestaHttp&)>;
  explicit ServerHttps(Gestore gestore, bool tls = true, bool ipv6 = false);
  ~ServerHttps();
  ServerHttps(const ServerHttps&) = delete;
  ServerHttps& operator=(const ServerHttps&) = delete;

  int Porta() const { return porta_; }
  // "https://127.0.0.1:<port><percorso>" (or the http / [::1] form).
  std::string Url(const std::string& percorso) const;
  std::vector<RichiestaHttp> Richieste() const;
  void Dimentica();  // clears the record of requests

  // "key=value&..." decoded ("+" as space, %XX escapes).
  static std::vector<std::pair<std::string, std::string>> Modulo(std::string_view testo);

 private:
  void Accetta();
  void Servi(int fd);

  Gestore gestore_;
  bool tls_;
  bool ipv6_;
  int ascolto_ = -1;
  int sveglia_ = -1;
  int porta_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> fine_{false};
  mutable std::mutex m_;
  std::mutex gestione_;
  std::vector<RichiestaHttp> richieste_;
  std::vector<int> aperte_;
  std::vector<std::thread> connessioni_;
  std::thread accetta_;
};

}  // namespace velpeer
