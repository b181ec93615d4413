/*
 * Runs a Python SMTP server script as a child process and reads back what it stored. The
 * constructor picks a port, starts the script and waits for the port to answer. The accessors read
 * the posta folder afresh on each call, so their results grow as more mail is accepted.
 */
#include "tests/peers/Aiosmtpd.h"

#include <algorithm>
#include <sstream>

namespace velpeer {

bool Aiosmtpd::Presente() { return Esegui({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0; }

Aiosmtpd::Aiosmtpd(std::vector<std::string> opzioni) {
  porta_ = PortaLibera();
  std::filesystem::create_directories(dir_ / "posta");
  std::vector<std::string> argv{"/usr/bin/python3", veltest::Fixture("peers/server_smtp.py").string(),
                                std::to_string(porta_), (dir_ / "posta").string()};
  argv.insert(argv.end(), opzioni.begin(), opzioni.end());
  p_ = std::make_unique<Processo>(argv, std::map<std::string, std::string>{}, dir_ / "server.log");
  // A server that does not answer raises no exception here; the caller learns of it from Pronto().
  pronto_ = AttendiPorta(porta_);
}

std::string Aiosmtpd::Messaggio(int n) const {
  return veltest::LeggiFile(dir_ / "posta" / (std::to_string(n) + ".eml"));
}

std::string Aiosmtpd::Busta(int n) const { return veltest::LeggiFile(dir_ / "posta" / (std::to_string(n) + ".env")); }

int Aiosmtpd::Ricevuti() const {
  int n = 0;
  std::error_code ec;
  // An error while listing ends the loop and keeps the count so far, so an absent folder gives 0.
  for (std::filesystem::directory_iterator it(dir_ / "posta", ec), fine; !ec && it != fine; it.increment(ec))
    n += it->path().extension() == ".eml";
  return n;
}

std::vector<std::string> Aiosmtpd::Destinatari() const {
  std::vector<std::string> v;
  for (int n = 1; n <= Ricevuti(); ++n) {
    std::istringstream righe(Busta(n));
    for (std::string l; std::getline(righe, l);)
      if (l.starts_with("TO ")) v.push_back(l.substr(3));
  }
  std::sort(v.begin(), v.end());
  return v;
}

std::string Aiosmtpd::Registro() const { return veltest::LeggiFile(dir_ / "server.log"); }

}  // namespace velpeer
