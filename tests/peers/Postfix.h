#pragma once
// A Postfix MTA started by the test on 127.0.0.1 with its own configuration, queue and log folder:
// STARTTLS with the test CA's server certificate, recipient restrictions from a table of the test's
// (REJECT gives 5xx, DEFER 4xx), and every accepted message relayed to a next hop on loopback (for
// example an aiosmtpd that counts what arrives). Postfix's master runs in the foreground and is
// stopped with its daemons at the end. Starting it needs root (its daemons drop to "postfix").

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velpeer {

class PostfixProva {
 public:
  // True when postfix is installed (with its "postfix" user).
  static bool Presente();
  // True when this process may start it (root).
  static bool Avviabile();

  struct Opzioni {
    int PortaInoltro = 0;  // the next hop on 127.0.0.1
    // Recipient address → action ("REJECT testo", "DEFER testo", ...).
    std::vector<std::pair<std::string, std::string>> Accessi;
    // Most recipients taken in one transaction (smtpd_recipient_limit); 0: Postfix's own.
    int LimiteDestinatari = 0;
  };
  explicit PostfixProva(const Opzioni& opzioni);
  ~PostfixProva();

  int Porta() const { return porta_; }
  bool Pronto() const { return pronto_; }
  std::string Registro() const;

 private:
  veltest::CartellaTemporanea dir_;
  int porta_ = 0;
  bool pronto_ = false;
  std::unique_ptr<Processo> p_;
};

}  // namespace velpeer
