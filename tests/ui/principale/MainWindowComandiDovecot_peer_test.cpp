// The main window's mail commands against a real IMAP server on loopback: M on mixed selections,
// Ctrl+Z within the undo time, label digits, deleting to the Trash with the next row selected,
// deleting for good with its question, moving through the menu and back, the search box, and the
// server's flags and folders once the pending changes were sent.

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail/protocols/imap/WImapClient.h"
#include "tests/peers/Dovecot.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace mainwindowcomandidovecot_peer_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Avviata;
using velprincipaleprova::DialogoAperto;
using velprincipaleprova::MessaggioDovecot;
using velprincipaleprova::Profilo;
using velprincipaleprova::SelezionaRighe;

class MainWindowComandiDovecot : public velpeer::ProvaConDovecot<> {
 protected:
  std::unique_ptr<WImapClient> Client() { return velprincipaleprova::ClientDovecot(dovecot_->Porta()); }
  std::map<std::string, WImapStatoMessaggio> SulServer(const std::string& cartella) {
    return velprincipaleprova::SulServerDovecot(dovecot_->Porta(), cartella);
  }
  static std::vector<std::string> Oggetti(const MainWindow& w) { return velprincipaleprova::OggettiMostrati(w); }
  static bool Letti(const MainWindow& w, const std::vector<std::string>& oggetti, bool letti) {
    for (auto& r : w.Mostrate())
      if (std::find(oggetti.begin(), oggetti.end(), r.Oggetto) != oggetti.end() && r.Letto != letti) return false;
    return true;
  }
};

TEST_F(MainWindowComandiDovecot, ComandiSullaSelezioneAnnullaERicerca) {
  Profilo profilo;
  const std::vector<std::string> nomi = {"uno", "due", "tre", "quattro", "cinque"};
  for (size_t i = 0; i < nomi.size(); ++i) ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot(nomi[i], 10 + static_cast<int>(i))), "");
  {
    auto c = Client();
    (void)c->CreaCartellaAsync("Lavoro", {});
    c->LogoutAsync({});
  }
  ASSERT_EQ(dovecot_->Consegna("Lavoro", MessaggioDovecot("lavoro", 1)), "");
  velprincipaleprova::ScriviAccountImap(profilo, dovecot_->Porta(), velpeer::DovecotProva::kUtente,
                                       velpeer::DovecotProva::kPassword);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 5; })) << dovecot_->Registro();
  ASSERT_EQ(Oggetti(*w), (std::vector<std::string>{"cinque", "quattro", "tre", "due", "uno"}));
  // The first fetch ends by writing its own status line; the commands' texts follow it.
  ASSERT_TRUE(Attendi([&] { return w->TestoStato().startsWith(QStringLiteral("utente@esempio.test: ")); }))
      << w->TestoStato().toStdString();
  w->activateWindow();
  w->Elenco()->setFocus();

  // M with the first three selected, all unread: read; again: unread; Ctrl+Z: read again. The rows
  // follow the archive's change, which comes before the change is booked for undo: each undo text is
  // waited for before the next key.
  SelezionaRighe(*w, {0, 1, 2});
  QTest::keyClick(w->Elenco(), Qt::Key_M);
  ASSERT_TRUE(Attendi([&] { return Letti(*w, {"cinque", "quattro", "tre"}, true); }));
  EXPECT_TRUE(Attendi([&] { return App::Posta->DaAnnullare() == "3 mail segnate come lette"; })) << App::Posta->DaAnnullare().value_or("-");
  // The banner follows the change's completion.
  EXPECT_TRUE(Attendi([&] { return w->PulsanteAnnulla()->isVisibleTo(w.get()) && w->TimerAnnulla().isActive(); }));
  SelezionaRighe(*w, {0, 1, 2, 3});  // three read and one unread: all read
  QTest::keyClick(w->Elenco(), Qt::Key_M);
  ASSERT_TRUE(Attendi([&] { return Letti(*w, {"cinque", "quattro", "tre", "due"}, true); }));
  EXPECT_TRUE(Attendi([&] { return App::Posta->DaAnnullare() == "Mail segnata come letta"; })) << App::Posta->DaAnnullare().value_or("-");
  QTest::keyClick(w->Elenco(), Qt::Key_M);  // all read: all unread
  ASSERT_TRUE(Attendi([&] { return Letti(*w, {"cinque", "quattro", "tre", "due"}, false); }));
  EXPECT_TRUE(Attendi([&] { return App::Posta->DaAnnullare() == "4 mail segnate come non lette"; })) << App::Posta->DaAnnullare().value_or("-");
  QTest::keyClick(w->Elenco(), Qt::Key_Z, Qt::ControlModifier);
  ASSERT_TRUE(Attendi([&] { return Letti(*w, {"cinque", "quattro", "tre", "due"}, true); }));
  EXPECT_EQ(App::Posta->DaAnnullare(), std::nullopt);
  EXPECT_FALSE(w->PulsanteAnnulla()->isVisibleTo(w.get()));
  // Nothing left to undo: nothing changes.
  QTest::keyClick(w->Elenco(), Qt::Key_Z, Qt::ControlModifier);
  for (int i = 0; i < 50; ++i) QApplication::processEvents();
  EXPECT_TRUE(Letti(*w, {"cinque", "quattro", "tre", "due"}, true));

  // The pending changes reach the server after the pause.
  ASSERT_TRUE(Attendi([&] {
    auto s = SulServer("INBOX");
    return HaFlag(s["cinque"].Flag, WMailFlags::Letto) && HaFlag(s["due"].Flag, WMailFlags::Letto) &&
           !HaFlag(s["uno"].Flag, WMailFlags::Letto);
  }));

  // Digits: 1 toggles the first label, 0 removes all, 9 with six labels does nothing.
  SelezionaRighe(*w, {0});
  QTest::keyClick(w->Elenco(), Qt::Key_1);
  auto etichette = [&](const std::string& oggetto) {
    for (auto& r : w->Mostrate())
      if (r.Oggetto == oggetto) return r.Etichette;
    return std::vector<std::string>{};
  };
  ASSERT_TRUE(Attendi([&] { return etichette("cinque").size() == 1; }));
  QTest::keyClick(w->Elenco(), Qt::Key_9);
  QTest::keyClick(w->Elenco(), Qt::Key_0);
  ASSERT_TRUE(Attendi([&] { return etichette("cinque").empty(); }));

  // Deleting rows 2 and 3 of five goes to the Trash without a question and selects row 4.
  SelezionaRighe(*w, {1, 2});
  QTest::keyClick(w->Elenco(), Qt::Key_Delete);
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 3; }));
  EXPECT_EQ(DialogoAperto(), nullptr);
  ASSERT_EQ(w->Selezionate().size(), 1u);
  EXPECT_EQ(w->Selezionate().front().Oggetto, "due");
  ASSERT_TRUE(Attendi([&] {
    auto cestino = SulServer("Trash");
    return cestino.count("quattro") && cestino.count("tre") && !SulServer("INBOX").count("tre");
  }));

  // The list menu moves the selection to "Lavoro"; Ctrl+Z brings it back.
  SelezionaRighe(*w, {2});  // "uno", the last row: the one above is selected after
  w->PreparaMenuElenco();
  QAction* lavoro = nullptr;
  for (QAction* a : w->MenuElencoWidget()->actions())
    if (a->menu() && a->text() == QStringLiteral("Sposta in"))
      for (QAction* b : a->menu()->actions())
        if (b->text() == QStringLiteral("Lavoro")) lavoro = b;
  ASSERT_NE(lavoro, nullptr);
  lavoro->trigger();
  // The rows go first, the next row's selection follows them.
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 2 && !w->Selezionate().empty(); }));
  ASSERT_EQ(w->Selezionate().size(), 1u);
  EXPECT_EQ(w->Selezionate().front().Oggetto, "due");
  // A reload may show the rows without the moved one before the move is booked for undo, while the
  // banner still offers the deletion's undo: Ctrl+Z then would bring back the deleted mail. The
  // move's own undo text is waited for.
  ASSERT_TRUE(Attendi([&] { return App::Posta->DaAnnullare() == "Mail spostata"; }))
      << App::Posta->DaAnnullare().value_or("-");
  EXPECT_TRUE(Attendi([&] { return w->PulsanteAnnulla()->isVisibleTo(w.get()); }));
  QTest::keyClick(w->Elenco(), Qt::Key_Z, Qt::ControlModifier);
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 3; })) << testing::PrintToString(Oggetti(*w));
  EXPECT_EQ(App::Posta->DaAnnullare(), std::nullopt);

  // Deleting from the Trash asks first; refusing keeps the mail.
  const auto* cestino = [&]() -> const VelCartellaVista* {
    for (auto* n : w->CartelleAccount(w->ModelloCartelle()->Righe()[0].Percorso))
      if (n->Nome == "Trash" || n->Nome == "Cestino") return n;
    return nullptr;
  }();
  ASSERT_NE(cestino, nullptr);
  w->Albero()->setCurrentIndex(w->ModelloCartelle()->IndiceDi(cestino));
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 2; }));
  SelezionaRighe(*w, {0, 1});
  w->Elenco()->setFocus();
  QTest::keyClick(w->Elenco(), Qt::Key_Delete);
  QString testi;
  ASSERT_TRUE(Attendi([&] { return DialogoAperto(&testi) != nullptr; }));
  EXPECT_TRUE(testi.contains(QStringLiteral("2 messaggi verranno eliminati per sempre, anche dal server. Continuare?")))
      << testi.toStdString();
  DialogoAperto()->close();
  for (int i = 0; i < 50; ++i) QApplication::processEvents();
  EXPECT_EQ(w->Mostrate().size(), 2u);

  // The search box: "fattura" is in every body.
  w->CasellaRicerca()->setText(QStringLiteral("fattura"));
  ASSERT_TRUE(Attendi([&] { return w->TestoStato().contains(QStringLiteral("risultati in")); }));
  EXPECT_TRUE(w->TestoStato().startsWith(QStringLiteral("6 risultati in "))) << w->TestoStato().toStdString();
  EXPECT_EQ(w->Mostrate().size(), 6u);
  // A query the index cannot read: its problem in the status line.
  w->CasellaRicerca()->setText(QStringLiteral("fattura dopo:31/02/2026"));
  ASSERT_TRUE(Attendi([&] { return w->TestoStato().startsWith(QStringLiteral("Data non valida: ")); }))
      << w->TestoStato().toStdString();

  // The folder menus as the tree's rows give them.
  w->CasellaRicerca()->clear();
  auto voci = [&](const VelCartellaVista& n) {
    std::map<QString, QAction*> r;
    QMenu* menu = w->MenuPerCartella(n, QPoint(), false);
    if (!menu) return r;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) r[a->text()] = a;
    return r;
  };
  auto nodo = [&](const std::string& nome) -> const VelCartellaVista* {
    for (auto* n : w->CartelleAccount(w->ModelloCartelle()->Righe()[0].Percorso))
      if (n->Nome == nome) return n;
    return nullptr;
  };
  ASSERT_TRUE(Attendi([&] { return nodo("Trash") && nodo("Trash")->Totale == 2; }));
  auto cestinoMenu = voci(*nodo("Trash"));
  ASSERT_TRUE(cestinoMenu.count(QStringLiteral("Svuota cestino")));
  EXPECT_TRUE(cestinoMenu[QStringLiteral("Svuota cestino")]->isEnabled());
  EXPECT_FALSE(cestinoMenu[QStringLiteral("Rinomina…")]->isEnabled()) << "a special folder is protected";
  auto inbox = voci(*nodo("INBOX"));
  EXPECT_FALSE(inbox.count(QStringLiteral("Svuota cestino")));
  EXPECT_FALSE(inbox[QStringLiteral("Rinomina…")]->isEnabled());
  EXPECT_FALSE(inbox[QStringLiteral("Elimina cartella…")]->isEnabled());
  EXPECT_FALSE(inbox.count(QStringLiteral("Rimuovi l'archivio importato…")));
  EXPECT_TRUE(inbox[QStringLiteral("Segna tutte come lette")]->isEnabled());
  auto lavoroMenu = voci(*nodo("Lavoro"));
  EXPECT_TRUE(lavoroMenu[QStringLiteral("Rinomina…")]->isEnabled());
  EXPECT_TRUE(lavoroMenu[QStringLiteral("Usa come")]->isEnabled());
  // The one account: neither arrow.
  auto account = voci(w->ModelloCartelle()->Righe()[0]);
  EXPECT_FALSE(account[QStringLiteral("Sposta su")]->isEnabled());
  EXPECT_FALSE(account[QStringLiteral("Sposta giù")]->isEnabled());

  // A name the engine refuses keeps the dialog open with its text.
  lavoroMenu[QStringLiteral("Rinomina…")]->trigger();
  ASSERT_TRUE(Attendi([&] { return DialogoAperto() != nullptr; }));
  auto* casella = DialogoAperto()->findChild<QLineEdit*>("velCasella");
  ASSERT_NE(casella, nullptr);
  casella->setText(QStringLiteral("a/b"));
  auto pulsanti = DialogoAperto()->findChild<QWidget*>("velPulsanti")->findChildren<QPushButton*>();
  pulsanti.back()->click();
  auto* errore = DialogoAperto()->findChild<QLabel*>("velErrore");
  ASSERT_TRUE(Attendi([&] { return errore->isVisibleTo(DialogoAperto()) && !errore->text().isEmpty(); }));
  EXPECT_TRUE(errore->text().startsWith(QStringLiteral("Il nome non può contenere"))) << errore->text().toStdString();
  casella->setText(QStringLiteral("Progetti"));
  pulsanti.back()->click();
  ASSERT_TRUE(Attendi([&] { return DialogoAperto() == nullptr; }));
  ASSERT_TRUE(Attendi([&] {
    auto c = Client();
    bool trovata = false;
    for (const auto& f : c->ElencaAsync({})) trovata = trovata || f.Nome == "Progetti";
    return trovata;
  }));

  // Emptying the Trash asks with the count and the folder's name.
  cestinoMenu = voci(*nodo("Trash"));
  cestinoMenu[QStringLiteral("Svuota cestino")]->trigger();
  testi.clear();
  ASSERT_TRUE(Attendi([&] { return DialogoAperto(&testi) != nullptr; }));
  EXPECT_TRUE(testi.contains(QStringLiteral("Eliminare definitivamente le 2 mail di «Trash»? Non si può annullare.")))
      << testi.toStdString();
  pulsanti = DialogoAperto()->findChild<QWidget*>("velPulsanti")->findChildren<QPushButton*>();
  pulsanti.back()->click();
  ASSERT_TRUE(Attendi([&] { return SulServer("Trash").empty(); }));
}


// A change whose completion reaches the window after the user's Ctrl+Z: the job runner's loops are
// all held busy, so the undo waits its turn while the change's completion runs. The banner stays
// hidden (it would offer to undo what is being undone), and the undo still happens once a loop
// is free. A server of its own: the first suite leaves its mail behind.
class MainWindowComandiTardivi : public MainWindowComandiDovecot {};

TEST_F(MainWindowComandiTardivi, UnCambioCheFinisceDopoCtrlZNonRimetteIlBanner) {
  Profilo profilo;
  ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot("uno", 10)), "");
  velprincipaleprova::ScriviAccountImap(profilo, dovecot_->Porta(), velpeer::DovecotProva::kUtente,
                                        velpeer::DovecotProva::kPassword);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 1; })) << dovecot_->Registro();
  ASSERT_TRUE(Attendi([&] { return w->TestoStato().startsWith(QStringLiteral("utente@esempio.test: ")); }))
      << w->TestoStato().toStdString();
  // The preview would mark the row read on its own, racing M's change.
  App::Settings().ImpostaSegnaLettoAllApertura(false);
  SelezionaRighe(*w, {0});
  w->Elenco()->setFocus();

  QTest::keyClick(w->Elenco(), Qt::Key_M);
  // The engine made and booked the change; the interface thread has not run its completion yet.
  const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (App::Posta->DaAnnullare() != "Mail segnata come letta" && std::chrono::steady_clock::now() < fine)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(App::Posta->DaAnnullare(), "Mail segnata come letta")
      << "selezionate " << w->Selezionate().size() << ", in coda " << App::Worker().InCoda() << ", letta "
      << Letti(*w, {"uno"}, true) << ", stato " << w->TestoStato().toStdString();
  std::promise<void> libera;
  std::shared_future<void> liberate = libera.get_future().share();
  auto& worker = App::Worker();
  for (int i = 0; i < worker.Loops(); ++i) (void)worker.Run(0, [liberate] { liberate.wait(); });
  while (worker.InCoda() > 0 && std::chrono::steady_clock::now() < fine)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(worker.InCoda(), 0u);

  QTest::keyClick(w->Elenco(), Qt::Key_Z, Qt::ControlModifier);
  for (int i = 0; i < 50; ++i) QApplication::processEvents();
  EXPECT_FALSE(w->PulsanteAnnulla()->isVisibleTo(w.get()));
  libera.set_value();
  ASSERT_TRUE(Attendi([&] { return !App::Posta->DaAnnullare() && Letti(*w, {"uno"}, false); }));
  EXPECT_FALSE(w->PulsanteAnnulla()->isVisibleTo(w.get()));
}

// Ctrl+Z while the banner offers one change, and another change booked before the undo's job gets
// its turn (the runner's loops are held busy; the change comes from another thread, as a job on
// another loop may start first): the banner's change is undone and the other one stays, with its
// own undo. A server of its own, as above.
class MainWindowAnnullaTardivo : public MainWindowComandiDovecot {};

TEST_F(MainWindowAnnullaTardivo, CtrlZAnnullaCioCheIlBannerOffrivaAncheSeUnAltroCambioArrivaPrima) {
  Profilo profilo;
  for (const auto& [oggetto, giorno] : {std::pair{"uno", 10}, std::pair{"due", 11}})
    ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot(oggetto, giorno)), "");
  velprincipaleprova::ScriviAccountImap(profilo, dovecot_->Porta(), velpeer::DovecotProva::kUtente,
                                        velpeer::DovecotProva::kPassword);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 2; })) << dovecot_->Registro();
  ASSERT_TRUE(Attendi([&] { return w->TestoStato().startsWith(QStringLiteral("utente@esempio.test: ")); }))
      << w->TestoStato().toStdString();
  App::Settings().ImpostaSegnaLettoAllApertura(false);
  ASSERT_EQ(Oggetti(*w), (std::vector<std::string>{"due", "uno"}));
  const int32_t uno = w->Mostrate()[1].Id;
  auto contrassegnata = [&](const std::string& oggetto) {
    for (auto& r : w->Mostrate())
      if (r.Oggetto == oggetto) return r.Contrassegnata;
    return false;
  };
  SelezionaRighe(*w, {0});
  w->Elenco()->setFocus();
  QTest::keyClick(w->Elenco(), Qt::Key_M);
  ASSERT_TRUE(Attendi([&] { return Letti(*w, {"due"}, true); }));
  ASSERT_TRUE(Attendi([&] { return App::Posta->DaAnnullare() == "Mail segnata come letta"; }))
      << App::Posta->DaAnnullare().value_or("-");
  ASSERT_TRUE(Attendi([&] { return w->PulsanteAnnulla()->isVisibleTo(w.get()); }));

  std::promise<void> libera;
  std::shared_future<void> liberate = libera.get_future().share();
  auto& worker = App::Worker();
  for (int i = 0; i < worker.Loops(); ++i) (void)worker.Run(0, [liberate] { liberate.wait(); });
  const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (worker.InCoda() > 0 && std::chrono::steady_clock::now() < fine)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(worker.InCoda(), 0u);
  QTest::keyClick(w->Elenco(), Qt::Key_Z, Qt::ControlModifier);
  std::thread([uno] {
    App::Posta->CambiaFlag({uno}, WMailFlags::Contrassegnato, true, "Mail contrassegnata|{0} mail contrassegnate");
  }).join();
  libera.set_value();

  ASSERT_TRUE(Attendi([&] { return Letti(*w, {"due"}, false) && contrassegnata("uno"); }))
      << "due letta " << Letti(*w, {"due"}, true) << ", uno contrassegnata " << contrassegnata("uno") << ", "
      << App::Posta->DaAnnullare().value_or("-");
  EXPECT_EQ(App::Posta->DaAnnullare(), "Mail contrassegnata");
}

// An account whose server has no Trash: deleting is for good, and asks first with the count.
class MainWindowComandiSenzaCestino : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velpeer::DovecotProva::Programma().has_value()) return;
    fidata_ = new veltest::VariabileAmbiente("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
    velpeer::DovecotProva::Opzioni opzioni;
    opzioni.SenzaCestino = true;
    dovecot_ = new velpeer::DovecotProva(opzioni);
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
    delete fidata_;
    fidata_ = nullptr;
  }
  void SetUp() override { VEL_RICHIEDI_PEER(dovecot_ != nullptr, "dovecot (dovecot-imapd)"); }
  std::map<std::string, WImapStatoMessaggio> SulServer(const std::string& cartella) {
    return velprincipaleprova::SulServerDovecot(dovecot_->Porta(), cartella);
  }

  static inline velpeer::DovecotProva* dovecot_ = nullptr;
  static inline veltest::VariabileAmbiente* fidata_ = nullptr;
};

TEST_F(MainWindowComandiSenzaCestino, EliminareChiedePrimaEPoiEliminaSulServer) {
  Profilo profilo;
  const std::vector<std::string> nomi = {"uno", "due", "tre"};
  for (size_t i = 0; i < nomi.size(); ++i)
    ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioDovecot(nomi[i], 20 + static_cast<int>(i))), "");
  velprincipaleprova::ScriviAccountImap(profilo, dovecot_->Porta(), velpeer::DovecotProva::kUtente,
                                       velpeer::DovecotProva::kPassword);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 3; })) << dovecot_->Registro();
  ASSERT_TRUE(Attendi([&] { return w->TestoStato().startsWith(QStringLiteral("utente@esempio.test: ")); }))
      << w->TestoStato().toStdString();
  w->activateWindow();
  w->Elenco()->setFocus();

  // The question names the count ("EliminaDefinitivoTesto", or its one-message form); no keeps
  // everything, here and on the server; yes deletes, here and on the server.
  const struct {
    std::vector<int> righe;
    QString domanda;
    std::set<std::string> restano;
  } casi[] = {
      {{0, 1}, QStringLiteral("2 messaggi verranno eliminati per sempre, anche dal server. Continuare?"), {"uno"}},
      {{0}, QStringLiteral("Il messaggio verrà eliminato per sempre, anche dal server. Continuare?"), {}},
  };
  for (const auto& c : casi) {
    const size_t prima = w->Mostrate().size();
    for (const bool si : {false, true}) {
      SelezionaRighe(*w, c.righe);
      w->Elenco()->setFocus();
      QTest::keyClick(w->Elenco(), Qt::Key_Delete);
      QString testi;
      ASSERT_TRUE(Attendi([&] { return DialogoAperto(&testi) != nullptr; }));
      EXPECT_TRUE(testi.contains(c.domanda)) << testi.toStdString();
      if (!si) {
        DialogoAperto()->close();
        ASSERT_TRUE(Attendi([&] { return DialogoAperto() == nullptr; }));
        for (int i = 0; i < 50; ++i) QApplication::processEvents();
        EXPECT_EQ(w->Mostrate().size(), prima);
        EXPECT_TRUE(App::Posta->Archivio().Azioni().Tutte().empty()) << "nothing waits to be sent";
        EXPECT_EQ(SulServer("INBOX").size(), prima);
        continue;
      }
      DialogoAperto()->findChild<QWidget*>("velPulsanti")->findChildren<QPushButton*>().back()->click();
      ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == c.restano.size(); }));
      ASSERT_TRUE(Attendi([&] {
        std::set<std::string> sul;
        for (const auto& [oggetto, stato] : SulServer("INBOX")) sul.insert(oggetto);
        return sul == c.restano;
      }));
    }
  }
  // Nothing went anywhere else: the server still has no Trash.
  auto client = velprincipaleprova::ClientDovecot(dovecot_->Porta());
  for (const auto& f : client->ElencaAsync({})) EXPECT_NE(f.Nome, "Trash");
  client->LogoutAsync({});
}

}  // namespace mainwindowcomandidovecot_peer_test
