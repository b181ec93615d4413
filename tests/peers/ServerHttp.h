#pragma once
// The scripted HTTP(S) server of tests/peers/server_http.py on 127.0.0.1, for the HTTP client and
// the services built on it. With TLS it presents the shared test CA's server certificate.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/peers/Peer.h"

namespace velpeer {

class ServerHttp {
 public:
  explicit ServerHttp(bool tls = false);
  ~ServerHttp();
  // False when python3 (with its brotli module) is missing or the server did not come up.
  bool Pronto() const { return pronto_; }
  int Porta() const { return porta_; }
  // "http(s)://127.0.0.1:<port><percorso>"
  std::string Url(const std::string& percorso) const;
  // True when Debian's python3 can run the server (python3-brotli installed).
  static bool Disponibile();

 private:
  std::filesystem::path dir_;
  int porta_ = 0;
  bool tls_ = false;
  std::unique_ptr<Processo> processo_;
  bool pronto_ = false;
};

}  // namespace velpeer
