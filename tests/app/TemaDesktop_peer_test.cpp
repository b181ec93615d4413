// The automatic appearance of the program as velastro composes it, on a session bus of the test's
// own (dbus-daemon) where a stand-in for the desktop's settings portal answers the appearance
// setting and signals its changes: the running program turns dark and light with it, falls back to
// the GTK theme's name when the desktop has no preference, and leaves a theme chosen by hand alone.

#include <QApplication>
#include <QPalette>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "foundation/app/VelSettings.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"
#include "ui/kit/VelTemaDesktop.h"
#include "ui/kit/VelTheme.h"
#include "ui/logica/VelTemaDati.h"

namespace temadesktop_peer_test {

namespace fs = std::filesystem;
using velprogramma::Attendi;

class TemaDesktop : public velprogramma::ProvaProgramma {
 protected:
  void SetUp() override {
    velprogramma::ProvaProgramma::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* p : {"dbus-daemon", "gdbus"}) VEL_RICHIEDI_PEER(velpeer::TrovaProgramma(p).has_value(), p);
    std::string uscita;
    VEL_RICHIEDI_PEER(velpeer::Esegui({"/usr/bin/python3", "-c", "from gi.repository import Gio"}, &uscita) == 0,
                      "python3-gi");
    bus_ = "unix:path=" + (dir_ / "bus").string();
    dbus_ = std::make_unique<velpeer::Processo>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus_},
        std::map<std::string, std::string>{}, dir_ / "dbus.log");
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return fs::exists(dir_ / "bus"); })) << veltest::LeggiFile(dir_ / "dbus.log");
  }

  // Starts the stand-in portal with the value it answers first.
  void Portale(int valore, bool soloRead = false) {
    std::vector<std::string> argv{"/usr/bin/python3", (veltest::Sorgenti() / "tests/app/support/portale_aspetto.py").string(),
                                  std::to_string(valore)};
    if (soloRead) argv.push_back("solo-read");
    portale_ = std::make_unique<velpeer::Processo>(argv, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_}},
                                                   dir_ / "portale.log");
    ASSERT_TRUE(veltest::AttendiCondizione([&] {
      return veltest::LeggiFile(dir_ / "portale.log").find("pronto") != std::string::npos;
    })) << veltest::LeggiFile(dir_ / "portale.log");
  }

  // What the desktop's portal now says, signalled as the portal signals it.
  void Imposta(int valore) {
    std::string uscita;
    ASSERT_EQ(velpeer::Esegui({"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                               "/org/freedesktop/portal/desktop", "--method", "org.velastro.ProvaPortale.Imposta",
                               "uint32 " + std::to_string(valore)},
                              &uscita, {{"DBUS_SESSION_BUS_ADDRESS", bus_}}),
              0)
        << uscita;
  }

  // The program's bus and GTK settings for `p`, before it starts.
  void Ambiente(velprogramma::Programma& p, std::optional<std::string> temaGtk) {
    busProgramma_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_);
    if (!temaGtk) return;
    fs::create_directories(p.Cartella() / "xdg" / "gtk-3.0");
    std::ofstream(p.Cartella() / "xdg" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-theme-name=" << *temaGtk << "\n";
  }

  void TearDown() override {
    busProgramma_.reset();
    portale_.reset();
    dbus_.reset();
    velprogramma::ProvaProgramma::TearDown();
  }

  veltest::CartellaTemporanea dir_;
  std::string bus_;
  std::unique_ptr<velpeer::Processo> dbus_, portale_;
  std::optional<veltest::VariabileAmbiente> busProgramma_;
};

// The main window shows the appearance: its window colour is the theme's background.
bool Scura(velprogramma::Programma& p) {
  const QColor c = p.Finestra().palette().color(QPalette::Window);
  if (c == QColor(QString::fromStdString(*VelTemaDati::Colore("VelSfondo", true)))) return true;
  if (c == QColor(QString::fromStdString(*VelTemaDati::Colore("VelSfondo", false)))) return false;
  ADD_FAILURE() << "the main window has the colour of no appearance: " << c.name().toStdString();
  return VelTheme::Scuro();
}

bool Diventa(velprogramma::Programma& p, bool scura) {
  return Attendi([&] {
    const QColor atteso(QString::fromStdString(*VelTemaDati::Colore("VelSfondo", scura)));
    return VelTheme::Scuro() == scura && p.Finestra().palette().color(QPalette::Window) == atteso;
  });
}

TEST_F(TemaDesktop, AutomaticTurnsWithTheDesktopWhileRunning) {
  velprogramma::Programma p(*this);
  ASSERT_EQ(App::Settings().Tema(), VelTema::Automatico);
  // The GTK theme is dark, the portal has no preference yet: the GTK theme decides.
  Ambiente(p, "Adwaita-dark");
  Portale(0);
  ASSERT_TRUE(p.Avvia());
  ASSERT_TRUE(Attendi([] { return VelTemaDesktop::Schema() == 0u; }));
  EXPECT_TRUE(Diventa(p, true));
  // The desktop's preference beats the GTK theme, both ways, as it changes.
  Imposta(2);
  EXPECT_TRUE(Diventa(p, false));
  Imposta(1);
  EXPECT_TRUE(Diventa(p, true));
  Imposta(2);
  EXPECT_TRUE(Diventa(p, false));
  EXPECT_FALSE(Scura(p));
  // No preference again: back to the GTK theme.
  Imposta(0);
  EXPECT_TRUE(Diventa(p, true));

  // A theme chosen by hand stays whatever the desktop says.
  App::Settings().ImpostaTema(VelTema::Chiaro);
  EXPECT_TRUE(Diventa(p, false));
  Imposta(1);
  ASSERT_TRUE(Attendi([] { return VelTemaDesktop::Schema() == 1u; }));
  QApplication::processEvents();
  EXPECT_FALSE(Scura(p));
  // And the automatic appearance, chosen again, takes the desktop's present preference.
  App::Settings().ImpostaTema(VelTema::Automatico);
  EXPECT_TRUE(Diventa(p, true));
}

TEST_F(TemaDesktop, APortalOfTheFirstVersionIsReadAndALightGtkThemeIsLight) {
  velprogramma::Programma p(*this);
  Ambiente(p, "Adwaita");
  Portale(1, true);
  ASSERT_TRUE(p.Avvia());
  EXPECT_TRUE(Diventa(p, true));
  Imposta(0);
  EXPECT_TRUE(Diventa(p, false));
}

}  // namespace temadesktop_peer_test
