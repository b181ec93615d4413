/*
 * Runs a private Radicale process out of a temporary folder that holds its configuration, password
 * file, storage and log. The constructor writes everything the server reads before starting it,
 * then waits for the port. Users are added later by rewriting the password file under a mutex,
 * while the server keeps running.
 */
#include "tests/peers/Radicale.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/peers/CaProva.h"

namespace velpeer {

std::optional<std::filesystem::path> RadicaleProva::Programma() { return TrovaProgramma("radicale"); }

RadicaleProva& RadicaleProva::Condivisa() {
  // If the constructor throws, the static stays unset and the next call tries again.
  static RadicaleProva server;
  return server;
}

RadicaleProva::RadicaleProva(bool tls) : tls_(tls) {
  auto programma = Programma();
  if (!programma) throw std::runtime_error("radicale missing");
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's inside this string, so afterwards it
  // holds the real folder name.
  std::string modello = std::string(tmp && *tmp ? tmp : "/tmp") + "/velradicale-XXXXXX";
  if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp");
  cartella_ = modello;
  std::filesystem::create_directories(Archivio());
  { std::ofstream utenti(cartella_ / "htpasswd"); }
  porta_ = PortaLibera();
  auto c = [&](const char* nome) { return (cartella_ / nome).string(); };
  std::ofstream conf(cartella_ / "config");
  conf << "[server]\nhosts = 127.0.0.1:" << porta_ << "\nmax_connections = 20\ntimeout = 60\n";
  if (tls_) {
    const auto& ca = CaProva::Condivisa();
    std::filesystem::copy_file(ca.Certificato, cartella_ / "cert.pem");
    std::filesystem::copy_file(ca.Chiave, cartella_ / "key.pem");
    conf << "ssl = True\ncertificate = " << c("cert.pem") << "\nkey = " << c("key.pem") << "\n";
  } else {
    conf << "ssl = False\n";
  }
  conf << "[auth]\ntype = htpasswd\nhtpasswd_filename = " << c("htpasswd")
       << "\nhtpasswd_encryption = plain\ndelay = 0\n"
       << "[rights]\ntype = owner_only\n"
       << "[storage]\nfilesystem_folder = " << Archivio().string() << "\n"
       << "[web]\ntype = none\n"
       << "[logging]\nlevel = warning\nmask_passwords = True\n";
  // Flushes the configuration to disk before the server starts and reads it.
  conf.close();
  processo_ = std::make_unique<Processo>(
      std::vector<std::string>{programma->string(), "--config", c("config")},
      std::map<std::string, std::string>{{"PYTHONDONTWRITEBYTECODE", "1"}}, cartella_ / "radicale.log");
  if (!AttendiPorta(porta_)) throw std::runtime_error("radicale did not start: " + Registro());
}

RadicaleProva::~RadicaleProva() {
  // The server must stop before its folder is removed, or it could still be writing there.
  processo_.reset();
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(cartella_, ec);
}

std::string RadicaleProva::Base() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(porta_);
}

void RadicaleProva::AggiungiUtente(const std::string& utente, const std::string& password) {
  // A colon ends the name in an htpasswd line and a line break would start another entry, so
  // neither may appear in a name. A password may contain colons.
  if (utente.empty() || utente.find_first_of(":\r\n/") != std::string::npos || password.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("user name or password not usable in htpasswd");
  // Covers reading, changing and replacing the file, so two calls at once cannot lose each other's
  // user.
  std::lock_guard<std::mutex> blocco(mutex_);
  std::vector<std::string> righe;
  {
    std::ifstream f(cartella_ / "htpasswd");
    std::string riga;
    // Drops the user's old entry by comparing the name with its colon: for "ann" the first four
    // characters of "anna:x" are "anna", not "ann:", so that line is kept.
    while (std::getline(f, riga))
      if (!riga.empty() && riga.compare(0, utente.size() + 1, utente + ":") != 0) righe.push_back(riga);
  }
  righe.push_back(utente + ":" + password);
  // Written aside and renamed, so that a login running at the same time never reads half a file.
  auto nuovo = cartella_ / "htpasswd.nuovo";
  {
    std::ofstream f(nuovo, std::ios::trunc);
    for (const auto& r : righe) f << r << "\n";
  }
  std::filesystem::rename(nuovo, cartella_ / "htpasswd");
}

std::string RadicaleProva::NuovoUtente(const std::string& password, const std::string& prefisso) {
  std::string nome;
  {
    // Released before AggiungiUtente, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> blocco(mutex_);
    nome = prefisso + std::to_string(++contatore_);
  }
  AggiungiUtente(nome, password);
  return nome;
}

std::string RadicaleProva::Registro() const {
  std::ifstream f(cartella_ / "radicale.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace velpeer
