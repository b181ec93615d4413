#pragma once
// An SMTP submission server on 127.0.0.1: python3-aiosmtpd running tests/peers/server_smtp.py with
// its own folder for the messages it accepts (see that script for the options, the accepted
// credentials and the scripted recipients).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velpeer {

class Aiosmtpd {
 public:
  // True when Debian's python3 can import aiosmtpd (use with VEL_RICHIEDI_PEER).
  static bool Presente();

  // Starts the server with the script's options ("--auth", "--tls CERT KEY", "--implicit", ...).
  explicit Aiosmtpd(std::vector<std::string> opzioni = {});
  int Porta() const { return porta_; }
  bool Pronto() const { return pronto_; }
  // The n-th accepted message (from 1) as received, and its envelope.
  std::string Messaggio(int n) const;
  std::string Busta(int n) const;
  std::string Registro() const;
  // How many messages it accepted so far.
  int Ricevuti() const;
  // The recipients named in the envelopes of every message accepted so far, sorted.
  std::vector<std::string> Destinatari() const;

 private:
  veltest::CartellaTemporanea dir_;
  int porta_;
  std::unique_ptr<Processo> p_;
  bool pronto_;
};

}  // namespace velpeer
