// The main window's folder operations and pending changes against a real IMAP server on loopback:
// renaming and deleting folders around the open one (itself, its parent, a sibling), dialogs closed
// while being edited, and five quick changes reaching the server in one connection (counted through
// a relay in front of the server).

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/base/WErrore.h"
#include "foundation/schema/VelRecordImpostazioni.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/ProxyGuasti.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace mainwindowcartelledovecot_peer_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Avviata;
using velprincipaleprova::DialogoAperto;
using velprincipaleprova::MessaggioDovecot;
using velprincipaleprova::Profilo;
using velprincipaleprova::SelezionaRighe;

// The dialog open now, its text box and its primary button.
struct DialogoCartelle {
  VelDialogo* d = nullptr;
  QLineEdit* casella = nullptr;
  QPushButton* conferma = nullptr;
  QString testi;
  static DialogoCartelle Trova() {
    DialogoCartelle r;
    r.d = DialogoAperto(&r.testi);
    if (!r.d) return r;
    r.casella = r.d->findChild<QLineEdit*>("velCasella");
    auto pulsanti = r.d->findChild<QWidget*>("velPulsanti")->findChildren<QPushButton*>();
    if (!pulsanti.isEmpty()) r.conferma = pulsanti.back();
    return r;
  }
};

class MainWindowCartelleDovecot : public velpeer::ProvaConDovecot<> {
 protected:
  void SetUp() override {
    velpeer::ProvaConDovecot<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Each test starts from an empty mailbox (the server is shared by the suite): folders of its
    // own are deleted, children first; the INBOX and the special folders the server makes are emptied.
    auto c = Client();
    auto cartelle = c->ElencaAsync({});
    std::sort(cartelle.begin(), cartelle.end(),
              [](const WImapCartella& a, const WImapCartella& b) { return a.Nome.size() > b.Nome.size(); });
    for (const auto& f : cartelle) {
      if (f.Nome != "INBOX" && !f.UsoSpeciale()) {
        try {
          (void)c->EliminaCartellaAsync(f.Nome, {});
        } catch (const WErrore&) {
          // already gone with its parent
        }
        continue;
      }
      if (!f.Selezionabile()) continue;
      (void)c->SelezionaAsync(f.Nome, false, {});
      if (auto uid = c->CercaUidAsync("ALL", {}); !uid.empty()) c->CancellaDefinitivoAsync(uid, {});
    }
    c->LogoutAsync({});
  }

  std::unique_ptr<WImapClient> Client() { return velprincipaleprova::ClientDovecot(dovecot_->Porta()); }
  void CreaSulServer(const std::vector<std::string>& cartelle) {
    auto c = Client();
    for (const auto& n : cartelle) (void)c->CreaCartellaAsync(n, {});
    c->LogoutAsync({});
  }
  std::set<std::string> CartelleSulServer() {
    std::set<std::string> r;
    auto c = Client();
    for (const auto& f : c->ElencaAsync({})) r.insert(f.Nome);
    c->LogoutAsync({});
    return r;
  }
  std::map<std::string, WImapStatoMessaggio> SulServer(const std::string& cartella) {
    return velprincipaleprova::SulServerDovecot(dovecot_->Porta(), cartella);
  }
  void Account(const Profilo& profilo, int porta) {
    velprincipaleprova::ScriviAccountImap(profilo, porta, velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword);
  }
  static std::vector<std::string> Oggetti(const MainWindow& w) {
    auto r = velprincipaleprova::OggettiMostrati(w);
    std::sort(r.begin(), r.end());
    return r;
  }
  static std::string Radice(const MainWindow& w) { return w.ModelloCartelle()->Righe()[0].Percorso; }
  static const VelCartellaVista* Nodo(const MainWindow& w, const std::string& relativo) {
    return VelModelloCartelle::Trova(w.ModelloCartelle()->Righe(), Radice(w) + "/" + relativo);
  }
  static void Apri(MainWindow& w, const std::string& relativo) {
    const VelCartellaVista* n = Nodo(w, relativo);
    ASSERT_NE(n, nullptr) << relativo;
    w.Albero()->setCurrentIndex(w.ModelloCartelle()->IndiceDi(n));
    ASSERT_TRUE(Attendi([&] { return w.CartellaAperta() == Radice(w) + "/" + relativo; }));
  }
  // The action of the folder menu with that text (in a submenu when `sotto` is given).
  static QAction* Voce(MainWindow& w, const std::string& relativo, const QString& testo, const QString& sotto = {}) {
    const VelCartellaVista* n = Nodo(w, relativo);
    if (!n) return nullptr;
    QMenu* menu = w.MenuPerCartella(*n, QPoint(), false);
    if (!menu) return nullptr;
    for (QAction* a : menu->actions()) {
      if (sotto.isEmpty() && a->text() == testo) return a;
      if (!sotto.isEmpty() && a->menu() && a->text() == sotto)
        for (QAction* b : a->menu()->actions())
          if (b->text() == testo) return b;
    }
    return nullptr;
  }
  // Renames through the folder menu's dialog and waits for it to close.
  static void Rinomina(MainWindow& w, const std::string& relativo, const QString& nuovo) {
    QAction* a = Voce(w, relativo, QStringLiteral("Rinomina…"));
    ASSERT_NE(a, nullptr) << relativo;
    a->trigger();
    ASSERT_TRUE(Attendi([] { return DialogoCartelle::Trova().d != nullptr; }));
    auto d = DialogoCartelle::Trova();
    d.casella->setText(nuovo);
    d.conferma->click();
    ASSERT_TRUE(Attendi([] { return DialogoCartelle::Trova().d == nullptr; }));
  }
  static void Elimina(MainWindow& w, const std::string& relativo) {
    QAction* a = Voce(w, relativo, QStringLiteral("Elimina cartella…"));
    ASSERT_NE(a, nullptr) << relativo;
    a->trigger();
    ASSERT_TRUE(Attendi([] { return DialogoCartelle::Trova().d != nullptr; }));
    DialogoCartelle::Trova().conferma->click();
    ASSERT_TRUE(Attendi([] { return DialogoCartelle::Trova().d == nullptr; }));
  }
};

TEST_F(MainWindowCartelleDovecot, RinominaEdEliminaIntornoAllaCartellaAperta) {
  Profilo profilo;
  CreaSulServer({"Lavoro", "Lavoro/2024", "Lavoro/2025", "Casa"});
  ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot("posta-a", 1)), "");
  ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot("posta-b", 2)), "");
  ASSERT_EQ(dovecot_->Consegna("Lavoro/2024", MessaggioDovecot("vecchia-1", 3)), "");
  ASSERT_EQ(dovecot_->Consegna("Lavoro/2024", MessaggioDovecot("vecchia-2", 4)), "");
  ASSERT_EQ(dovecot_->Consegna("Lavoro/2025", MessaggioDovecot("nuova", 5)), "");
  ASSERT_EQ(dovecot_->Consegna("Casa", MessaggioDovecot("casa", 6)), "");
  Account(profilo, dovecot_->Porta());
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return Nodo(*w, "Lavoro/2024") && Nodo(*w, "Lavoro/2024")->Totale == 2; }))
      << dovecot_->Registro();
  Apri(*w, "Lavoro/2024");
  const std::vector<std::string> vecchie = {"vecchia-1", "vecchia-2"};
  ASSERT_TRUE(Attendi([&] { return Oggetti(*w) == vecchie; }));

  // Dialogs closed while being edited change nothing: no folder made, none renamed.
  QAction* nuova = Voce(*w, "Lavoro", QStringLiteral("Nuova cartella…"));
  ASSERT_NE(nuova, nullptr);
  nuova->trigger();
  ASSERT_TRUE(Attendi([] { return DialogoCartelle::Trova().d != nullptr; }));
  DialogoCartelle::Trova().casella->setText(QStringLiteral("Mezza"));
  DialogoCartelle::Trova().d->close();
  QAction* rinomina = Voce(*w, "Lavoro/2024", QStringLiteral("Rinomina…"));
  ASSERT_NE(rinomina, nullptr);
  rinomina->trigger();
  ASSERT_TRUE(Attendi([] { return DialogoCartelle::Trova().d != nullptr; }));
  {
    auto d = DialogoCartelle::Trova();
    EXPECT_EQ(d.casella->text(), QStringLiteral("2024")) << "the folder's name as the first text";
    d.casella->setText(QStringLiteral("A metà"));
    QTest::keyClick(d.casella, Qt::Key_Escape);
  }
  ASSERT_TRUE(Attendi([] { return DialogoCartelle::Trova().d == nullptr; }));
  for (int i = 0; i < 50; ++i) QApplication::processEvents();
  EXPECT_EQ(CartelleSulServer().count("Lavoro/Mezza"), 0u);
  EXPECT_EQ(CartelleSulServer().count("Lavoro/A metà"), 0u);
  EXPECT_EQ(CartelleSulServer().count("Lavoro/2024"), 1u);
  EXPECT_EQ(Nodo(*w, "Lavoro/Mezza"), nullptr);
  EXPECT_EQ(w->CartellaAperta(), Radice(*w) + "/Lavoro/2024");
  EXPECT_EQ(Oggetti(*w), vecchie);

  // A sibling renamed and deleted: the open folder and its rows stay.
  Rinomina(*w, "Lavoro/2025", QStringLiteral("Recenti"));
  ASSERT_TRUE(Attendi([&] { return Nodo(*w, "Lavoro/Recenti") != nullptr; }));
  EXPECT_EQ(w->CartellaAperta(), Radice(*w) + "/Lavoro/2024");
  EXPECT_EQ(Oggetti(*w), vecchie);
  EXPECT_EQ(w->TitoloElenco()->text(), QStringLiteral("2024"));

  // The parent renamed: the open folder follows it to its new path, with its rows.
  Rinomina(*w, "Lavoro", QStringLiteral("Progetti"));
  ASSERT_TRUE(Attendi([&] { return w->CartellaAperta() == Radice(*w) + "/Progetti/2024"; }))
      << w->CartellaAperta().value_or("(nessuna)");
  ASSERT_TRUE(Attendi([&] { return Oggetti(*w) == vecchie; }));
  // The tree catches up with the server after the open folder has moved.
  EXPECT_TRUE(Attendi([&] { return Nodo(*w, "Lavoro") == nullptr; }));
  ASSERT_TRUE(Attendi([&] { return Nodo(*w, "Progetti/2024") && Nodo(*w, "Progetti/2024")->Totale == 2; }));
  EXPECT_TRUE(w->Albero()->selectionModel()->isSelected(w->ModelloCartelle()->IndiceDi(Nodo(*w, "Progetti/2024"))));
  EXPECT_TRUE(CartelleSulServer().count("Progetti/2024"));

  // The open folder itself renamed: the list stays on it under the new name.
  Rinomina(*w, "Progetti/2024", QStringLiteral("Archiviate"));
  ASSERT_TRUE(Attendi([&] { return w->CartellaAperta() == Radice(*w) + "/Progetti/Archiviate"; }))
      << w->CartellaAperta().value_or("(nessuna)");
  ASSERT_TRUE(Attendi([&] { return Oggetti(*w) == vecchie; }));
  EXPECT_TRUE(Attendi([&] { return w->TitoloElenco()->text() == QStringLiteral("Archiviate"); }))
      << w->TitoloElenco()->text().toStdString();
  ASSERT_TRUE(Attendi([&] { return SulServer("Progetti/Archiviate").size() == 2; }));

  // The sibling deleted: the open folder stays.
  Elimina(*w, "Progetti/Recenti");
  ASSERT_TRUE(Attendi([&] { return Nodo(*w, "Progetti/Recenti") == nullptr; }));
  EXPECT_EQ(w->CartellaAperta(), Radice(*w) + "/Progetti/Archiviate");
  EXPECT_EQ(Oggetti(*w), vecchie);

  // The parent deleted with the open folder in it: the INBOX opens, nothing of the old rows stays.
  Elimina(*w, "Progetti");
  const std::vector<std::string> inbox = {"posta-a", "posta-b"};
  ASSERT_TRUE(Attendi([&] { return w->CartellaAperta() == Radice(*w) + "/INBOX" && Oggetti(*w) == inbox; }))
      << w->CartellaAperta().value_or("(nessuna)");
  EXPECT_TRUE(Attendi([&] { return Nodo(*w, "Progetti") == nullptr; }));
  EXPECT_FALSE(CartelleSulServer().count("Progetti/Archiviate"));

  // The open folder itself deleted: the INBOX again; the other folders keep their mail.
  Apri(*w, "Casa");
  ASSERT_TRUE(Attendi([&] { return Oggetti(*w) == std::vector<std::string>{"casa"}; }));
  Elimina(*w, "Casa");
  ASSERT_TRUE(Attendi([&] { return w->CartellaAperta() == Radice(*w) + "/INBOX" && Oggetti(*w) == inbox; }));
  EXPECT_TRUE(Attendi([&] { return Nodo(*w, "Casa") == nullptr; }));
  EXPECT_EQ(SulServer("INBOX").size(), 2u);
  EXPECT_EQ(Nodo(*w, "INBOX")->Totale, 2);
}

TEST_F(MainWindowCartelleDovecot, CinqueCambiVelociUnSoloInvio) {
  Profilo profilo;
  const std::vector<std::string> nomi = {"uno", "due", "tre", "quattro", "cinque"};
  for (size_t i = 0; i < nomi.size(); ++i)
    ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot(nomi[i], 10 + static_cast<int>(i))), "");
  velpeer::ProxyGuasti relay("127.0.0.1", dovecot_->Porta());
  Account(profilo, relay.Porta());
  // Without the listening connection, every connection after the start-up is a sending of changes.
  App::Settings().ImpostaUsaIdle(false);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 5; })) << dovecot_->Registro();
  ASSERT_TRUE(Attendi([&] { return w->TestoStato().startsWith(QStringLiteral("utente@esempio.test: ")); }))
      << w->TestoStato().toStdString();
  // The start-up's connections have ended: count from here.
  ASSERT_TRUE(Attendi([&] { return relay.Aperte() == 0; }));
  const int prima = relay.Accettate();
  w->activateWindow();
  w->Elenco()->setFocus();
  // Five changes one after the other on three messages: read, read, then two labels and read.
  SelezionaRighe(*w, {0});
  QTest::keyClick(w->Elenco(), Qt::Key_M);
  SelezionaRighe(*w, {1});
  QTest::keyClick(w->Elenco(), Qt::Key_M);
  SelezionaRighe(*w, {2});
  QTest::keyClick(w->Elenco(), Qt::Key_1);
  QTest::keyClick(w->Elenco(), Qt::Key_2);
  QTest::keyClick(w->Elenco(), Qt::Key_M);
  ASSERT_TRUE(Attendi([&] {
    auto s = SulServer("INBOX");
    return HaFlag(s["cinque"].Flag, WMailFlags::Letto) && HaFlag(s["quattro"].Flag, WMailFlags::Letto) &&
           HaFlag(s["tre"].Flag, WMailFlags::Letto) && s["tre"].Etichette.size() == 2;
  }));
  ASSERT_TRUE(Attendi([&] { return App::Posta->Archivio().Azioni().Tutte().empty(); }));
  EXPECT_EQ(relay.Accettate() - prima, 1) << "one connection carried all five changes";
  EXPECT_FALSE(w->TimerAzioni().isActive());
}

TEST_F(MainWindowCartelleDovecot, UsaComeEIndietroERegoleApplicate) {
  Profilo profilo;
  CreaSulServer({"Vecchia"});
  ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot("fattura-marzo", 1)), "");
  ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot("saluti", 2)), "");
  Account(profilo, dovecot_->Porta());
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 2 && Nodo(*w, "Vecchia"); })) << dovecot_->Registro();
  const std::string vecchia = Radice(*w) + "/Vecchia";

  // "Usa come" → Cestino: the menu ticks it, the engine takes the folder as the Trash; deleting a
  // mail moves it there. "Automatico" gives the server's choice back.
  EXPECT_FALSE(App::Posta->UsoSceltoAMano(vecchia));
  QAction* automatico = Voce(*w, "Vecchia", QStringLiteral("Automatico (come dice il server)"), QStringLiteral("Usa come"));
  ASSERT_NE(automatico, nullptr);
  EXPECT_TRUE(automatico->isChecked());
  QAction* cestino = Voce(*w, "Vecchia", QStringLiteral("Cestino"), QStringLiteral("Usa come"));
  ASSERT_NE(cestino, nullptr);
  EXPECT_FALSE(cestino->isChecked());
  cestino->trigger();
  ASSERT_TRUE(Attendi([&] { return App::Posta->UsoSceltoAMano(vecchia); }));
  EXPECT_EQ(App::Posta->UsoEffettivo(vecchia), std::optional<std::string>("\\Trash"));
  EXPECT_TRUE(Voce(*w, "Vecchia", QStringLiteral("Cestino"), QStringLiteral("Usa come"))->isChecked());
  EXPECT_FALSE(
      Voce(*w, "Vecchia", QStringLiteral("Automatico (come dice il server)"), QStringLiteral("Usa come"))->isChecked());
  SelezionaRighe(*w, {0});
  const std::string via = w->Selezionate().front().Oggetto;
  w->Elenco()->setFocus();
  QTest::keyClick(w->Elenco(), Qt::Key_Delete);
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 1; }));
  ASSERT_TRUE(Attendi([&] { return SulServer("Vecchia").count(via) == 1; }));
  // A changed account starts a fetch, which ends by writing its own status line: the rules' texts
  // below must come after it. A round of a pass begins by connecting, so the end of a round that
  // connected after the change is the end of that fetch (a pass that was ending meanwhile writes
  // its last line too, and another pass may follow the move just sent).
  struct Righe {
    std::mutex m;
    std::vector<std::string> v;
  };
  auto righe = std::make_shared<Righe>();
  const auto idStato = App::Posta->Stato.Iscrivi([righe](const std::string& riga) {
    std::lock_guard lk(righe->m);
    righe->v.push_back(riga);
  });
  auto fetchDelCambioFinito = [righe] {
    std::lock_guard lk(righe->m);
    const auto connesso = std::find(righe->v.begin(), righe->v.end(), "utente@esempio.test: connessione...");
    return std::find(connesso, righe->v.end(), "utente@esempio.test: nessun messaggio nuovo") != righe->v.end();
  };
  w->Stato(QString());
  Voce(*w, "Vecchia", QStringLiteral("Automatico (come dice il server)"), QStringLiteral("Usa come"))->trigger();
  ASSERT_TRUE(Attendi([&] { return !App::Posta->UsoSceltoAMano(vecchia); }));
  ASSERT_TRUE(Attendi([&] {
    return fetchDelCambioFinito() && App::Posta->SemaforoGiro.Libero() &&
           w->TestoStato() == QStringLiteral("utente@esempio.test: nessun messaggio nuovo");
  })) << w->TestoStato().toStdString();
  App::Posta->Stato.Cancella(idStato);
  EXPECT_NE(App::Posta->UsoEffettivo(vecchia), std::optional<std::string>("\\Trash"));
  EXPECT_TRUE(
      Voce(*w, "Vecchia", QStringLiteral("Automatico (come dice il server)"), QStringLiteral("Usa come"))->isChecked());

  // Applying the rules to the INBOX: a rule that matches nothing says 0, one that matches says 1.
  auto regola = [](const std::string& valore) {
    VelRegola r;
    r.Nome = "prova";
    r.Condizioni = {VelCondizioneRegola{VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, valore}};
    r.Azioni = {VelAzioneDiRegola{VelAzioneRegola::SegnaLetta, ""}};
    return r;
  };
  const std::string rimasta = w->Mostrate().front().Oggetto;
  const struct {
    std::string valore;
    QString stato;
  } casi[] = {{"nessuna-corrispondenza", QStringLiteral("Regole applicate: 0 mail")},
              {rimasta, QStringLiteral("Regole applicate: 1 mail")}};
  for (const auto& c : casi) {
    App::Settings().ImpostaRegole({regola(c.valore)});
    QAction* applica = Voce(*w, "INBOX", QStringLiteral("Applica le regole"));
    ASSERT_NE(applica, nullptr);
    ASSERT_TRUE(applica->isEnabled());
    applica->trigger();
    // Every text the status line showed meanwhile, for the failure's message.
    std::string storia;
    ASSERT_TRUE(Attendi([&] {
      if (!storia.ends_with(w->TestoStato().toStdString() + " | ")) storia += w->TestoStato().toStdString() + " | ";
      return w->TestoStato() == c.stato;
    })) << storia;
  }
  ASSERT_TRUE(Attendi([&] { return !w->Mostrate().empty() && w->Mostrate().front().Letto; }));
  // The rule's read mark reaches the server with the pending changes.
  ASSERT_TRUE(Attendi([&] { return HaFlag(SulServer("INBOX")[rimasta].Flag, WMailFlags::Letto); }));
  // Without an active rule the entry is off.
  App::Settings().ImpostaRegole({});
  EXPECT_FALSE(Voce(*w, "INBOX", QStringLiteral("Applica le regole"))->isEnabled());
}

TEST_F(MainWindowCartelleDovecot, UnTestoDelMotoreRiferitoPrimaNonCopreQuelloDellaFinestra) {
  Profilo profilo;
  Account(profilo, dovecot_->Porta());
  // Without the listening connection no pass starts on its own once the first has ended.
  App::Settings().ImpostaUsaIdle(false);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] {
    return w->TestoStato().startsWith(QStringLiteral("utente@esempio.test: ")) && App::Posta->SemaforoGiro.Libero();
  })) << w->TestoStato().toStdString();
  auto riferisci = [](const std::string& testo) { std::thread([testo] { App::Posta->Stato.Solleva(testo); }).join(); };
  // A fetch's line reported just before a command's result reaches the window after it (batched,
  // at low priority): the result stays.
  riferisci("utente@esempio.test: controllo INBOX");
  w->Stato(QStringLiteral("Regole applicate: 0 mail"));
  for (int i = 0; i < 50; ++i) QApplication::processEvents();
  EXPECT_EQ(w->TestoStato().toStdString(), "Regole applicate: 0 mail");
  // A line reported after it shows.
  riferisci("utente@esempio.test: nessun messaggio nuovo");
  EXPECT_TRUE(
      Attendi([&] { return w->TestoStato() == QStringLiteral("utente@esempio.test: nessun messaggio nuovo"); }))
      << w->TestoStato().toStdString();
}

TEST_F(MainWindowCartelleDovecot, ConversazioniEliminateEdEtichettateIntere) {
  Profilo profilo;
  ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot("filo", 1)), "");
  ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot("risposta", 2, "filo")), "");
  ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot("da-sola", 3)), "");
  Account(profilo, dovecot_->Porta());
  App::Settings().ImpostaPerConversazione(true);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 2; })) << [&] {
    std::string t = "rows:";
    for (const auto& r : w->Mostrate()) t += " " + r.Oggetto + "/" + std::to_string(r.NelFilo);
    return t + " open: " + w->CartellaAperta().value_or("(none)");
  }();
  int filo = -1;
  for (size_t i = 0; i < w->Mostrate().size(); ++i)
    if (w->Mostrate()[i].NelFilo == 2) filo = static_cast<int>(i);
  ASSERT_GE(filo, 0);
  w->activateWindow();
  w->Elenco()->setFocus();

  // Digit 1 on the conversation's row labels only the message the row stands for, on the server too.
  const std::string rappresentata = w->Mostrate()[static_cast<size_t>(filo)].Oggetto;
  const std::string altra = rappresentata == "filo" ? "risposta" : "filo";
  SelezionaRighe(*w, {filo});
  QTest::keyClick(w->Elenco(), Qt::Key_1);
  ASSERT_TRUE(Attendi([&] {
    auto s = SulServer("INBOX");
    return s[rappresentata].Etichette.size() == 1 && s[altra].Etichette.empty() && s["da-sola"].Etichette.empty();
  }));
  // M marks the whole conversation read.
  QTest::keyClick(w->Elenco(), Qt::Key_M);
  ASSERT_TRUE(Attendi([&] {
    auto s = SulServer("INBOX");
    return HaFlag(s["filo"].Flag, WMailFlags::Letto) && HaFlag(s["risposta"].Flag, WMailFlags::Letto) &&
           !HaFlag(s["da-sola"].Flag, WMailFlags::Letto);
  }));
  // Delete on the row: both messages go to the Trash; the other row stays and is selected.
  SelezionaRighe(*w, {filo});
  QTest::keyClick(w->Elenco(), Qt::Key_Delete);
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 1; }));
  EXPECT_EQ(w->Mostrate().front().Oggetto, "da-sola");
  ASSERT_EQ(w->Selezionate().size(), 1u);
  EXPECT_EQ(w->Selezionate().front().Oggetto, "da-sola");
  ASSERT_TRUE(Attendi([&] {
    auto cestino = SulServer("Trash");
    return cestino.count("filo") && cestino.count("risposta") && SulServer("INBOX").size() == 1;
  }));
}

}  // namespace mainwindowcartelledovecot_peer_test
