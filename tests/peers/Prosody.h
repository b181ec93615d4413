#pragma once
// A Prosody XMPP server started by the test on 127.0.0.1: STARTTLS on one port and TLS from the
// first byte on another (the test CA's certificate), plain-text passwords stored so that every
// mechanism can be offered, and these hosts:
//   example.test        SCRAM-SHA-256, SCRAM-SHA-1 and PLAIN offered
//   sha1.example.test   SCRAM-SHA-256 withheld
//   plain.example.test  PLAIN only
//   muc.example.test    multi-user chat rooms
// Carbons and ping are on. Users are added with Registra.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/peers/Peer.h"

namespace velpeer {

class ProsodyProva {
 public:
  static std::optional<std::filesystem::path> Programma();

  // Starts the server and waits until both ports accept connections; throws when it does not.
  ProsodyProva();
  ~ProsodyProva();

  int Porta() const { return porta_; }        // STARTTLS
  int PortaTls() const { return portaTls_; }  // TLS from the first byte
  // Adds a user; throws when prosodyctl fails.
  void Registra(const std::string& utente, const std::string& host, const std::string& password) const;
  std::string Registro() const;

 private:
  std::filesystem::path cartella_;
  int porta_ = 0;
  int portaTls_ = 0;
  std::unique_ptr<Processo> processo_;
};

}  // namespace velpeer
