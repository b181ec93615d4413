#pragma once
// Shared by the main window's tests: a profile folder with in-memory secrets, the reset of the
// application's process-wide state, and waiting on the interface thread for a condition.

#include <QApplication>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/posta/VelPosta.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WTempo.h"
#include "groupware/calservizio/VelCalendario.h"
#include "groupware/chat/VelIrc.h"
#include "groupware/chat/VelMatrix.h"
#include "groupware/chat/VelTeams.h"
#include "groupware/chat/VelXmpp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"

namespace velprincipaleprova {

using SegretiMemoria = velpostaprova::SegretiProva;

// Runs the interface loop until `condizione` holds (a generous limit only guards against a hang).
inline bool Attendi(const std::function<bool()>& condizione, std::chrono::seconds limite = std::chrono::seconds(120)) {
  const auto fine = std::chrono::steady_clock::now() + limite;
  while (!condizione()) {
    if (std::chrono::steady_clock::now() > fine) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Empties the process-wide state a main window fills.
inline void Azzera() {
  App::FermaFili();
  if (App::Posta) App::Posta->Dispose();
  for (auto* s : App::FontiChat) (void)s;
  App::FontiChat.clear();
  if (App::Irc) App::Irc->Dispose();
  if (App::Xmpp) App::Xmpp->Dispose();
  if (App::Matrix) App::Matrix->Dispose();
  if (App::Teams) App::Teams->Dispose();
  App::Irc.reset();
  App::Xmpp.reset();
  App::Matrix.reset();
  App::Teams.reset();
  App::Posta.reset();
  App::Calendario.reset();
  App::Segreti.reset();
  App::Settings() = VelSettings::Predefinite();
  App::StatoUi = VelStatoUi{};
  App::Ripristinato.reset();
  App::ErroreSpostamento.reset();
  MainWindow::Finestre = {};
}

// A profile folder for one test: VELASTRO_PROFILO points at it; secrets stay in memory.
struct Profilo {
  veltest::CartellaTemporanea dir;
  veltest::VariabileAmbiente profilo{"VELASTRO_PROFILO", dir.Percorso().string()};
  veltest::VariabileAmbiente xdg{"XDG_CONFIG_HOME", (dir.Percorso() / "xdg").string()};
  Profilo() {
    VelUiApp();
    Azzera();
    App::Segreti = std::make_shared<SegretiMemoria>();
  }
  ~Profilo() { Azzera(); }
  std::filesystem::path Config() const { return dir.Percorso() / "config"; }
  std::filesystem::path Archivio() const { return dir.Percorso() / "dati" / "posta"; }
};

// Writes the profile's accounts file with one IMAP account on 127.0.0.1:`porta` without TLS.
inline void ScriviAccountImap(const Profilo& profilo, int porta, const std::string& utente, const std::string& password) {
  VelPosta posta(profilo.Config() / "accounts.json", profilo.Archivio(), *App::Segreti);
  VelAccount a;
  a.Id = "prova";
  a.Nome = "Prova";
  a.Indirizzo = "utente@esempio.test";
  a.ServerImap = "127.0.0.1";
  a.PortaImap = porta;
  a.Sicurezza = WImapSicurezza::Nessuna;
  a.Utente = utente;
  posta.Salva(a, password);
  posta.Dispose();
}

// Moves the clock on by `dopo`, runs one reminder check of the window and waits for its end: how
// many entries the check added to `finestre` (the reminder windows the test's seam records).
inline size_t ControllaPromemoria(MainWindow& w, WOrologioFinto& orologio, const std::vector<std::string>& finestre,
                                  std::chrono::seconds dopo) {
  orologio.Avanza(dopo);
  const size_t prima = finestre.size();
  bool fatto = false;
  w.ControllaPromemoriaOra([&] { fatto = true; });
  if (!Attendi([&] { return fatto; })) return 0;
  return finestre.size() - prima;
}

// A main window shown and started; `prima` runs before it is shown (seams).
inline std::unique_ptr<MainWindow> Avviata(const std::function<void(MainWindow&)>& prima = {}) {
  auto w = std::make_unique<MainWindow>();
  if (prima) prima(*w);
  auto finito = std::make_shared<bool>(false);
  w->AvvioFinito.Iscrivi([finito](const std::string&) { *finito = true; });
  w->show();
  Attendi([finito] { return *finito; });
  return w;
}

}  // namespace velprincipaleprova
