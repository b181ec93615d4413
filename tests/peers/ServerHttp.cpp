/*
 * Runs a Python HTTP server as a child process in a temporary directory and learns its port from a
 * file the child writes there. The constructor returns early when a checked step fails, leaving
 * pronto_ false for the caller to test.
 */
#include "tests/peers/ServerHttp.h"

#include <stdlib.h>

#include "tests/peers/CaProva.h"
#include "tests/support/VelTest.h"

namespace velpeer {

// Importing the module in a real interpreter checks python3 and brotli with one exit code.
bool ServerHttp::Disponibile() { return Esegui({"/usr/bin/python3", "-c", "import brotli"}) == 0; }

ServerHttp::ServerHttp(bool tls) : tls_(tls) {
  const char* tmp = getenv("TMPDIR");
  std::string modello = std::string(tmp && *tmp ? tmp : "/tmp") + "/velhttp-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so the string itself becomes the directory's name.
  if (!mkdtemp(modello.data())) return;
  dir_ = modello;
  if (!Disponibile()) return;
  // The server picks its own free port and writes it to a file: no race with other tests for a port.
  const auto filePorta = dir_ / "porta";
  std::vector<std::string> argv{"/usr/bin/python3", veltest::Fixture("peers/server_http.py").string(),
                                filePorta.string()};
  if (tls) {
    const CaProva& ca = CaProva::Condivisa();
    argv.push_back(ca.Certificato.string());
    argv.push_back(ca.Chiave.string());
  }
  processo_ = std::make_unique<Processo>(argv, std::map<std::string, std::string>{}, dir_ / "server.log");
  if (!veltest::AttendiCondizione([&] { return std::filesystem::exists(filePorta); }, std::chrono::seconds(30)))
    return;
  porta_ = std::stoi(veltest::LeggiFile(filePorta));
  pronto_ = AttendiPorta(porta_);
}

ServerHttp::~ServerHttp() {
  processo_.reset();
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string ServerHttp::Url(const std::string& percorso) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(porta_) + percorso;
}

}  // namespace velpeer
