#pragma once
// A xandikos CalDAV/CardDAV server started by the test on 127.0.0.1 (plain HTTP: xandikos has no
// TLS and no sign-in of its own), serving a temporary folder with the default principal "/user/"
// and its calendar home "/user/calendars/". One server serves the whole test program.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/peers/Peer.h"

namespace velpeer {

class XandikosProva {
 public:
  static std::optional<std::filesystem::path> Programma();
  // Started on first use; throws when xandikos is missing or does not start.
  static XandikosProva& Condivisa();

  XandikosProva();
  ~XandikosProva();
  XandikosProva(const XandikosProva&) = delete;
  XandikosProva& operator=(const XandikosProva&) = delete;

  int Porta() const { return porta_; }
  // "http://127.0.0.1:PORT", without a final slash.
  std::string Base() const;
  std::string Registro() const;

 private:
  std::filesystem::path cartella_;
  int porta_ = 0;
  std::unique_ptr<Processo> processo_;
};

}  // namespace velpeer
