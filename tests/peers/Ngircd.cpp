/*
 * Runs a private ngIRCd in a temporary folder for as long as the object lives. The constructor
 * copies the test certificate, writes a configuration with a plain and a TLS port, starts the
 * program and returns once both ports answer. The destructor stops it and deletes the folder, and
 * the log serves to explain a failed start.
 */
#include "tests/peers/Ngircd.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/peers/CaProva.h"

namespace velpeer {

std::optional<std::filesystem::path> NgircdProva::Programma() { return TrovaProgramma("ngircd"); }

NgircdProva::NgircdProva(std::optional<std::string> password) {
  auto programma = Programma();
  if (!programma) throw std::runtime_error("ngircd missing");
  const auto& ca = CaProva::Condivisa();
  const char* tmp = getenv("TMPDIR");
  std::string modello = std::string(tmp && *tmp ? tmp : "/tmp") + "/velngircd-XXXXXX";
  if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp");
  cartella_ = modello;
  chmod(cartella_.c_str(), 0755);
  // A server started as root drops to "nobody": give it copies it can read.
  std::filesystem::copy_file(ca.Certificato, cartella_ / "cert.pem");
  std::filesystem::copy_file(ca.Chiave, cartella_ / "key.pem");
  chmod((cartella_ / "key.pem").c_str(), 0644);
  porta_ = PortaLibera();
  // PortaLibera's fallback could repeat a number, and the two listeners need different ports.
  do portaTls_ = PortaLibera();
  while (portaTls_ == porta_);
  std::ofstream conf(cartella_ / "ngircd.conf");
  conf << "[Global]\n\tName = irc.example.test\n\tInfo = prova\n\tListen = 127.0.0.1\n"
       << "\tPorts = " << porta_ << "\n\tMotdPhrase = benvenuti\n\tPidFile = " << (cartella_ / "pid").string() << "\n"
       << "\tAdminInfo1 = prova\n\tAdminInfo2 = prova\n\tAdminEMail = prova@example.test\n";
  // Still inside the [Global] section, so it must be written before [Limits] begins.
  if (password) conf << "\tPassword = " << *password << "\n";
  conf << "[Limits]\n\tMaxNickLength = 12\n\tMaxConnectionsIP = 0\n\tPingTimeout = 120\n\tPongTimeout = 60\n"
       << "[Options]\n\tPAM = no\n\tIdent = no\n\tDNS = no\n"
       << "[SSL]\n\tCertFile = " << (cartella_ / "cert.pem").string() << "\n\tKeyFile = "
       << (cartella_ / "key.pem").string() << "\n\tPorts = " << portaTls_ << "\n";
  // Closing flushes the text; the server started next must find the file complete.
  conf.close();
  // With -n the server stays in the foreground, so Processo holds the real server.
  processo_ = std::make_unique<Processo>(
      std::vector<std::string>{programma->string(), "-n", "-f", (cartella_ / "ngircd.conf").string()},
      std::map<std::string, std::string>{}, cartella_ / "ngircd.log");
  if (!AttendiPorta(porta_) || !AttendiPorta(portaTls_))
    throw std::runtime_error("ngircd did not start: " + Registro());
}

NgircdProva::~NgircdProva() {
  // The server goes first, while its folder still exists.
  processo_.reset();
  std::error_code ec;
  std::filesystem::remove_all(cartella_, ec);
}

std::string NgircdProva::Registro() const {
  std::ifstream f(cartella_ / "ngircd.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace velpeer
