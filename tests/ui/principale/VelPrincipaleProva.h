#pragma once
// Shared by the main window's tests: a profile folder with in-memory secrets, the reset of the
// application's process-wide state, and waiting on the interface thread for a condition.

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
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
#include "foundation/schema/VelFileMessiDaParte.h"
#include "groupware/calservizio/VelCalendario.h"
#include "groupware/chat/VelIrc.h"
#include "groupware/chat/VelMatrix.h"
#include "groupware/chat/VelTeams.h"
#include "groupware/chat/VelXmpp.h"
#include "mail/protocols/imap/WImapClient.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/principale/App.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/principale/MainWindow.h"
#include "ui/principale/VelModelloMessaggi.h"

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

// Empties the process-wide state a main window fills. The services are shut down as the program
// closes them, after the job runner, and nothing a job of the closed runner may still use is
// released before that job has ended.
inline void Azzera() {
  App::ChiudiWorker();
  App::ChiudiServizi();
  const std::weak_ptr<const void> lavori = App::RiapriWorker();
  if (!Attendi([&] { return lavori.expired(); })) ADD_FAILURE() << "a job of the closed runner never ended";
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
  (void)VelFileMessiDaParte::Prendi();  // what an earlier test's damaged files left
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

// ---- The main window's legs against Dovecot: the server's side and the list's rows ----

// A message of the Dovecot legs: "Corpo di <oggetto> fattura" on day `giorno` of March 2026, in
// reply to the message whose subject is `rispostaA` when given.
inline std::string MessaggioDovecot(const std::string& oggetto, int giorno, const std::string& rispostaA = {}) {
  std::string m = "From: Anna <anna@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: " + oggetto + "\r\nDate: " +
                  std::to_string(giorno) + " Mar 2026 10:00:00 +0000\r\nMessage-ID: <" + oggetto + "@esempio.test>\r\n";
  if (!rispostaA.empty())
    m += "In-Reply-To: <" + rispostaA + "@esempio.test>\r\nReferences: <" + rispostaA + "@esempio.test>\r\n";
  return m + "\r\nCorpo di " + oggetto + " fattura\r\n";
}

// The test user logged in on the server at `porta`, without TLS.
inline std::unique_ptr<WImapClient> ClientDovecot(int porta) {
  auto c = std::make_unique<WImapClient>();
  c->ConnettiAsync("127.0.0.1", porta, WImapSicurezza::Nessuna, {});
  c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
  return c;
}

// Subject → flags and labels of the messages of a server folder.
inline std::map<std::string, WImapStatoMessaggio> SulServerDovecot(int porta, const std::string& cartella) {
  auto c = ClientDovecot(porta);
  std::map<std::string, WImapStatoMessaggio> out;
  (void)c->SelezionaAsync(cartella, true, {});
  auto uid = c->CercaUidAsync("ALL", {});
  if (uid.empty()) return out;
  auto stati = c->StatoMessaggiAsync(WImapClient::InsiemeUid(uid), {});
  for (const auto& m : c->ScaricaAsync(uid, true, {})) {
    if (!m.Byte) continue;
    std::string testo(m.Byte->begin(), m.Byte->end());
    const size_t i = testo.find("Subject: ");
    out[testo.substr(i + 9, testo.find('\r', i) - i - 9)] = stati[m.Uid];
  }
  return out;
}

// Selects the list's rows at `posizioni`; the first becomes the current row.
inline void SelezionaRighe(MainWindow& w, const std::vector<int>& posizioni) {
  auto* sm = w.Elenco()->selectionModel();
  sm->clearSelection();
  bool primo = true;
  for (int p : posizioni) {
    const QModelIndex i = w.ModelloMessaggi()->index(p);
    if (primo) sm->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
    else sm->select(i, QItemSelectionModel::Select);
    primo = false;
  }
}

// The subjects of the rows shown, in the list's order.
inline std::vector<std::string> OggettiMostrati(const MainWindow& w) {
  std::vector<std::string> r;
  for (auto& x : w.Mostrate()) r.push_back(x.Oggetto);
  return r;
}

// The dialog shown now, or null; its labels' texts are added to `testi` when given.
inline VelDialogo* DialogoAperto(QString* testi = nullptr) {
  for (QWidget* t : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<VelDialogo*>(t); d && d->isVisible()) {
      if (testi)
        for (auto* l : d->findChildren<QLabel*>()) *testi += l->text() + QStringLiteral("\n");
      return d;
    }
  return nullptr;
}

}  // namespace velprincipaleprova
