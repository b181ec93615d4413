#pragma once
// An ngIRCd server started by the test on 127.0.0.1: a plain port and a TLS port (the test CA's
// certificate for localhost), an optional server password, nicks of at most 12 characters.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/peers/Peer.h"

namespace velpeer {

class NgircdProva {
 public:
  static std::optional<std::filesystem::path> Programma();

  // Starts the server and waits until both ports accept connections; throws when it does not.
  explicit NgircdProva(std::optional<std::string> password = std::nullopt);
  ~NgircdProva();

  int Porta() const { return porta_; }
  int PortaTls() const { return portaTls_; }
  std::string Registro() const;

 private:
  std::filesystem::path cartella_;
  int porta_ = 0;
  int portaTls_ = 0;
  std::unique_ptr<Processo> processo_;
};

}  // namespace velpeer
