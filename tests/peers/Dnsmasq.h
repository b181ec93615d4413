#pragma once
// dnsmasq on 127.0.0.1 and a free port, answering only from the records given on its command line
// (no upstream servers, no hosts file). Clients reach it through an explicit server list.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velpeer {

class Dnsmasq {
 public:
  // The path of dnsmasq, or nullopt (use with VEL_RICHIEDI_PEER).
  static std::optional<std::filesystem::path> Programma();

  // `record`: dnsmasq options that define the zone ("--srv-host=...", "--mx-host=...", ...).
  // Waits until it answers; Pronto() tells whether it did.
  explicit Dnsmasq(const std::vector<std::string>& record);
  int Porta() const { return porta_; }
  bool Pronto() const { return pronto_; }
  std::string Registro() const;

 private:
  veltest::CartellaTemporanea dir_;
  int porta_ = 0;
  std::unique_ptr<Processo> p_;
  bool pronto_ = false;
};

}  // namespace velpeer
