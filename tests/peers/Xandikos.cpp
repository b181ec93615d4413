/*
 * Runs a xandikos process on a loopback port with its data and log in a temporary directory.
 * Unlike a server that reports readiness through a flag, the constructor throws when a step fails,
 * so an existing object has a port that answered.
 */
#include "tests/peers/Xandikos.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace velpeer {

std::optional<std::filesystem::path> XandikosProva::Programma() { return TrovaProgramma("xandikos"); }

XandikosProva& XandikosProva::Condivisa() {
  // Built on the first call, even with several threads calling, and destroyed at program exit. If
  // the constructor throws, the next call tries again.
  static XandikosProva server;
  return server;
}

XandikosProva::XandikosProva() {
  auto programma = Programma();
  if (!programma) throw std::runtime_error("xandikos missing");
  const char* tmp = getenv("TMPDIR");
  std::string modello = std::string(tmp && *tmp ? tmp : "/tmp") + "/velxandikos-XXXXXX";
  if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp");
  cartella_ = modello;
  // Chosen before the start, because xandikos receives the port on its command line.
  porta_ = PortaLibera();
  processo_ = std::make_unique<Processo>(
      std::vector<std::string>{programma->string(), "-d", (cartella_ / "dati").string(), "--defaults", "-l",
                               "127.0.0.1", "-p", std::to_string(porta_)},
      std::map<std::string, std::string>{{"PYTHONDONTWRITEBYTECODE", "1"}}, cartella_ / "xandikos.log");
  if (!AttendiPorta(porta_)) throw std::runtime_error("xandikos did not start: " + Registro());
}

XandikosProva::~XandikosProva() {
  processo_.reset();
  std::error_code ec;
  std::filesystem::remove_all(cartella_, ec);
}

std::string XandikosProva::Base() const { return "http://127.0.0.1:" + std::to_string(porta_); }

// Gives an empty string when the log cannot be opened.
std::string XandikosProva::Registro() const {
  std::ifstream f(cartella_ / "xandikos.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace velpeer
