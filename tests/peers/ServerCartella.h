#pragma once
// Python's own static file server ("python3 -m http.server") serving one folder on 127.0.0.1.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/peers/Peer.h"

namespace velpeer {

class ServerCartella {
 public:
  explicit ServerCartella(std::filesystem::path cartella);
  ~ServerCartella();
  // False when Debian's python3 is missing or the server did not come up.
  bool Pronto() const { return porta_ > 0; }
  int Porta() const { return porta_; }
  // "http://127.0.0.1:<port><percorso>"
  std::string Url(const std::string& percorso) const;
  static bool Disponibile();

 private:
  std::filesystem::path log_;
  int porta_ = 0;
  std::unique_ptr<Processo> processo_;
};

}  // namespace velpeer
