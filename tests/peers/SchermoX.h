#pragma once
// An X server (Xvfb) under a real window manager (openbox), for the tests that need window
// activation, frames and synthetic input. The pair counts as up once openbox has run its start-up
// command (after it has taken the screen and read its configuration) and announced itself on the
// root window. A window manager that gives up at once (it could not open the display the
// server had just named, seen under load while other servers start beside it) is not waited on: a
// new pair is started while the old one still holds its display, at most three times.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/Peer.h"

namespace velpeer {

class SchermoX {
 public:
  // Logs and the window manager's home go under `cartella`.
  explicit SchermoX(std::filesystem::path cartella);
  SchermoX(const SchermoX&) = delete;
  SchermoX& operator=(const SchermoX&) = delete;

  bool Pronto() const { return pronto_; }
  const std::string& Display() const { return display_; }
  // DISPLAY, HOME, PATH and no session bus for the programs run on this screen.
  std::map<std::string, std::string> Ambiente() const;
  // Every attempt's display and logs.
  std::string Registro() const;
  // Runs a command on this screen to the end and returns its output.
  std::string Esegui(const std::vector<std::string>& argv) const;
  // Ends the servers: the programs on them go with them.
  void Ferma();

 private:
  bool Prova(const std::filesystem::path& cartella);

  std::filesystem::path cartella_, home_;
  std::vector<std::filesystem::path> tentativi_;
  std::vector<std::unique_ptr<Processo>> processi_;
  std::string display_;
  bool pronto_ = false;
};

}  // namespace velpeer
