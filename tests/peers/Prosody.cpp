/*
 * Runs a Prosody server out of a folder of its own, which holds the configuration, certificate,
 * user data and logs. The constructor fills the folder, picks two ports, starts the server and
 * returns once both ports accept, so a constructed object is ready for use. Registra then adds
 * users by running prosodyctl on the same configuration file, which leads it to the same data
 * folder. The destructor stops the server and then deletes the folder.
 */
#include "tests/peers/Prosody.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/peers/CaProva.h"

namespace velpeer {

std::optional<std::filesystem::path> ProsodyProva::Programma() {
  auto p = TrovaProgramma("prosody");
  // Both programs are required, because Registra uses the path of prosodyctl without checking it.
  if (!p || !TrovaProgramma("prosodyctl")) return std::nullopt;
  return p;
}

ProsodyProva::ProsodyProva() {
  auto programma = Programma();
  if (!programma) throw std::runtime_error("prosody missing");
  const auto& ca = CaProva::Condivisa();
  const char* tmp = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X in this string,
  // which then names the new folder.
  std::string modello = std::string(tmp && *tmp ? tmp : "/tmp") + "/velprosody-XXXXXX";
  if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp");
  cartella_ = modello;
  std::filesystem::create_directories(cartella_ / "data");
  std::filesystem::create_directories(cartella_ / "certs");
  std::filesystem::copy_file(ca.Certificato, cartella_ / "cert.pem");
  std::filesystem::copy_file(ca.Chiave, cartella_ / "key.pem");
  porta_ = PortaLibera();
  // Two listeners on one address cannot share a port, so an equal number is drawn again.
  do portaTls_ = PortaLibera();
  while (portaTls_ == porta_);
  auto c = [&](const char* nome) { return (cartella_ / nome).string(); };
  std::ofstream conf(cartella_ / "prosody.cfg.lua");
  // The empty port lists leave the two client ports as the listeners. run_as_root is there because
  // Prosody otherwise refuses to start as root, and muc_room_locking = false makes a new room
  // usable before its owner has configured it.
  conf << "pidfile = \"" << c("prosody.pid") << "\"\n"
       << "data_path = \"" << c("data") << "\"\n"
       << "certificates = \"" << c("certs") << "\"\n"
       << "run_as_root = true\n"
       << "log = { info = \"" << c("prosody.log") << "\" }\n"
       << "interfaces = { \"127.0.0.1\" }\n"
       << "c2s_ports = { " << porta_ << " }\n"
       << "c2s_direct_tls_ports = { " << portaTls_ << " }\n"
       << "s2s_ports = { }\nhttp_ports = { }\nhttps_ports = { }\ncomponent_ports = { }\nlegacy_ssl_ports = { }\n"
       << "modules_enabled = { \"roster\", \"saslauth\", \"tls\", \"disco\", \"carbons\", \"ping\", \"posix\" }\n"
       << "modules_disabled = { \"s2s\" }\n"
       << "c2s_require_encryption = true\n"
       << "authentication = \"internal_plain\"\n"
       << "ssl = { certificate = \"" << c("cert.pem") << "\", key = \"" << c("key.pem") << "\" }\n"
       << "VirtualHost \"example.test\"\n"
       << "VirtualHost \"sha1.example.test\"\n  disable_sasl_mechanisms = { \"SCRAM-SHA-256\" }\n"
       << "VirtualHost \"plain.example.test\"\n  disable_sasl_mechanisms = { \"SCRAM-SHA-256\", \"SCRAM-SHA-1\" }\n"
       << "Component \"muc.example.test\" \"muc\"\n  muc_room_locking = false\n";
  // The stream lives until the constructor ends, so it is closed here: the server could otherwise
  // read a file whose end is still in the buffer.
  conf.close();
  // -F keeps Prosody in the foreground, so the child that Processo stops is the server itself.
  processo_ = std::make_unique<Processo>(
      std::vector<std::string>{programma->string(), "-F", "--config", c("prosody.cfg.lua")},
      std::map<std::string, std::string>{}, cartella_ / "prosody.out");
  if (!AttendiPorta(porta_) || !AttendiPorta(portaTls_))
    throw std::runtime_error("prosody did not start: " + Registro());
}

ProsodyProva::~ProsodyProva() {
  // The server must be gone before its folder is removed, or it could still write there.
  processo_.reset();
  std::error_code ec;
  std::filesystem::remove_all(cartella_, ec);
}

void ProsodyProva::Registra(const std::string& utente, const std::string& host, const std::string& password) const {
  std::string uscita;
  int rc = Esegui({TrovaProgramma("prosodyctl")->string(), "--config", (cartella_ / "prosody.cfg.lua").string(),
                   "register", utente, host, password},
                  &uscita);
  // Esegui gives -1 when the command could not start, which throws here too.
  if (rc != 0) throw std::runtime_error("prosodyctl register failed: " + uscita);
}

std::string ProsodyProva::Registro() const {
  // A log that does not exist yet gives an empty string.
  std::ifstream f(cartella_ / "prosody.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace velpeer
