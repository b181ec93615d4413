#include "tests/peers/SchermoX.h"

#include <cstdlib>
#include <utility>

#include "tests/support/VelTest.h"

namespace velpeer {

SchermoX::SchermoX(std::filesystem::path cartella) : cartella_(std::move(cartella)) {
  if (!TrovaProgramma("Xvfb") || !TrovaProgramma("openbox")) return;
  for (int n = 0; n < 3 && !pronto_; ++n) {
    const std::filesystem::path c = cartella_ / ("x" + std::to_string(n));
    std::error_code ec;
    std::filesystem::create_directories(c, ec);
    tentativi_.push_back(c);
    pronto_ = Prova(c);
  }
}

bool SchermoX::Prova(const std::filesystem::path& cartella) {
  auto xvfb = std::make_unique<Processo>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
      std::map<std::string, std::string>{}, cartella / "xvfb.log");
  Processo* server = xvfb.get();
  processi_.push_back(std::move(xvfb));
  std::string display;
  if (!veltest::AttendiCondizione(
          [&] {
            if (auto d = DisplayXvfb(veltest::LeggiFile(cartella / "xvfb.log"))) display = *d;
            return !display.empty() || !server->Vivo();
          },
          std::chrono::seconds(60)) ||
      display.empty())
    return false;
  display_ = display;
  home_ = cartella;
  // openbox names itself on the root window before it lists what it supports, reads its
  // configuration and takes the windows in: a program that connects in between sees no
  // _NET_ACTIVE_WINDOW support, and its activation requests lose against the manager's own first
  // focus. The start-up command runs once all of that is done; it leaves a file behind.
  const std::filesystem::path pronto = cartella / "openbox-pronto";
  auto openbox = std::make_unique<Processo>(
      std::vector<std::string>{"openbox", "--sm-disable", "--startup", "touch '" + pronto.string() + "'"},
      Ambiente(), cartella / "openbox.log");
  Processo* gestore = openbox.get();
  processi_.push_back(std::move(openbox));
  bool annunciato = false;
  veltest::AttendiCondizione(
      [&] {
        annunciato = std::filesystem::exists(pronto) &&
                     Esegui({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
        return annunciato || !gestore->Vivo();
      },
      std::chrono::seconds(60));
  return annunciato;
}

std::map<std::string, std::string> SchermoX::Ambiente() const {
  // No session bus, as on the program's other test screens: without an address libdbus would start
  // one itself, forking a process from the program's threads that, under the sanitizers, can wait
  // forever on a lock another thread held at the fork (the program's window then never comes).
  return {{"DISPLAY", display_},
          {"HOME", home_.string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "nessun-bus").string()},
          {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
}

std::string SchermoX::Registro() const {
  std::string r;
  for (const auto& c : tentativi_)
    r += c.filename().string() + ":\n" + veltest::LeggiFile(c / "xvfb.log") + veltest::LeggiFile(c / "openbox.log");
  return "display " + display_ + "\n" + r;
}

std::string SchermoX::Esegui(const std::vector<std::string>& argv) const {
  std::string uscita;
  velpeer::Esegui(argv, &uscita, Ambiente());
  return uscita;
}

void SchermoX::Ferma() {
  // The window managers first, then their servers.
  for (size_t i = processi_.size(); i-- > 0;) processi_[i].reset();
  processi_.clear();
  pronto_ = false;
}

}  // namespace velpeer
