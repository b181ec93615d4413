// The main window on the offscreen platform: start-up, empty state, start-up failure, folder tree
// refreshes (menus, latest wins), list reloads keeping selection, scroll and focus, sorting and the
// list's shortcuts.

#include <QAbstractButton>
#include <QCalendarWidget>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>

#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelUi.h"
#include "ui/principale/VelCollegamenti.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace mainwindow_ui_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Avviata;
using velprincipaleprova::Profilo;

VelCartellaVista Nodo(std::string nome, std::string percorso, int totale = 0, int nonLette = 0) {
  VelCartellaVista n;
  n.Nome = std::move(nome);
  n.Percorso = std::move(percorso);
  n.Totale = totale;
  n.NonLette = nonLette;
  return n;
}

// One account root "acc" with INBOX and "Archivio"; the INBOX count tells trees apart.
std::vector<VelCartellaVista> Albero(int totaleInbox) {
  VelCartellaVista radice = Nodo("Prova", "acc");
  radice.Radice = true;
  radice.IdAccount = "acc";
  radice.Figli = {Nodo("INBOX", "acc/INBOX", totaleInbox, 1), Nodo("Archivio", "acc/Archivio", 2, 0)};
  return {radice};
}

RigaMessaggio Riga(int32_t id, int64_t giorno, std::string da, std::string oggetto, bool letto = true) {
  RigaMessaggio r;
  r.Id = id;
  r.Data = WDataOra::Locale(WTempo::Ticks(WDataCivile{2026, 3, static_cast<int>(giorno), 10, 0, 0, 0}));
  r.Da = std::move(da);
  r.Oggetto = std::move(oggetto);
  r.A = "io@esempio.test";
  r.Letto = letto;
  return r;
}

std::vector<int32_t> Ids(const std::vector<RigaMessaggio>& righe) {
  std::vector<int32_t> r;
  for (auto& x : righe) r.push_back(x.Id);
  return r;
}

// A window on synthetic rows: the engine loads over an empty archive, the tree and the list come
// from the test.
struct Finta {
  std::atomic<int> alberi{0};
  std::atomic<int> elenchi{0};
  std::function<std::vector<VelCartellaVista>(int)> albero = [](int) { return Albero(5); };
  std::vector<RigaMessaggio> righe;
  void Collega(MainWindow& w) {
    w.Prova.Albero = [this](std::stop_token) { return albero(++alberi); };
    w.Prova.Elenco = [this](const std::string&, bool) {
      ++elenchi;
      return righe;
    };
  }
};

TEST(MainWindow, LoStatoProntoScriveOgniNumeroConLeCifreDellaLingua) {
  const VelUiLinguaProva araba("ar");
  Profilo profilo;
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  const QString t = w->TestoStato();
  ASSERT_TRUE(t.contains(QChar(0x0660))) << t.toStdString();  // the count: Arabic-Indic zero
  for (QChar c : t) EXPECT_FALSE(c >= QLatin1Char('0') && c <= QLatin1Char('9')) << t.toStdString();
}

TEST(MainWindow, SenzaAccountMostraLoStatoVuotoEAggiungiAccountApreLEditor) {
  Profilo profilo;
  int editor = 0;
  MainWindow::Finestre.AggiungiAccount = [&](QWidget*) { ++editor; };
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  EXPECT_TRUE(w->TestoStato().startsWith(QStringLiteral("Pronto · 0 messaggi in "))) << w->TestoStato().toStdString();
  EXPECT_EQ(w->OspiteAlbero()->currentWidget(), w->StatoVuotoWidget());
  auto* pulsante = w->StatoVuotoWidget()->findChild<QPushButton*>("velAggiungiAccount");
  ASSERT_NE(pulsante, nullptr);
  EXPECT_EQ(pulsante->text(), QStringLiteral("Aggiungi account"));
  pulsante->click();
  EXPECT_EQ(editor, 1);
  // The calendar tab waits for the calendar service; it exists now, and the tab switches.
  w->MostraCalendario();
  EXPECT_EQ(w->SchedaAttiva(), 1);
  w->MostraPosta();
  EXPECT_EQ(w->SchedaAttiva(), 0);
}

TEST(MainWindow, UnAvvioFallitoVieneMostratoENonRestaInCaricamento) {
  Profilo profilo;
  // The archive folder is a file: the engine cannot open it.
  std::filesystem::create_directories(profilo.dir.Percorso() / "dati");
  veltest::ScriviFile(profilo.dir.Percorso() / "occupato", "non una cartella");
  App::Settings().ImpostaCartellaArchivio((profilo.dir.Percorso() / "occupato").string());
  auto w = Avviata();
  EXPECT_FALSE(w->AvvioRiuscito());
  EXPECT_TRUE(w->TestoStato().startsWith(QStringLiteral("Avvio non riuscito: "))) << w->TestoStato().toStdString();
  // The folder pane says so instead of "Caricamento dell'archivio…".
  auto* testo = qobject_cast<QLabel*>(w->OspiteAlbero()->currentWidget());
  ASSERT_NE(testo, nullptr);
  EXPECT_EQ(testo->text(), w->TestoStato());
  // And a message box tells the user.
  bool scatola = false;
  for (QWidget* t : QApplication::topLevelWidgets())
    if (dynamic_cast<VelDialogo*>(t) && t->isVisible()) {
      scatola = true;
      t->close();
    }
  EXPECT_TRUE(scatola);
  EXPECT_EQ(App::Posta, nullptr);
}

// State files the disk damaged (the account list cut short or zero-filled, the settings read at the
// program's start): the window opens, a dialog names them before anything else is asked, and their
// copies are beside them; an intact profile shows nothing.
TEST(MainWindow, IFileDanneggiatiAllAvvioVengonoDetti) {
  struct Caso {
    const char* nome;
    std::string account;   // the bytes of "accounts.json" (none: no file)
    bool impostazioni;     // "settings.json" zero-filled and read as the program's start reads it
    std::vector<std::string> detti;
  } casi[] = {
      {"elenco degli account tagliato", "[{\"Id\":\"a1\",\"Nome\":\"Lav", false, {"accounts.json"}},
      {"elenco degli account azzerato", std::string(2048, '\0'), false, {"accounts.json"}},
      {"anche le impostazioni azzerate", std::string(2048, '\0'), true, {"settings.json", "accounts.json"}},
      {"profilo intatto", "", false, {}},
  };
  for (const auto& k : casi) {
    SCOPED_TRACE(k.nome);
    Profilo profilo;
    std::filesystem::create_directories(profilo.Config());
    if (!k.account.empty()) veltest::ScriviFile(profilo.Config() / "accounts.json", k.account);
    if (k.impostazioni) {
      veltest::ScriviFile(App::FileSettings(), std::string(512, '\0'));
      App::Settings() = VelSettings::Carica(App::FileSettings());
    }
    int proposte = 0;
    MainWindow::Finestre.ProponiImportazione = [&](QWidget*) { ++proposte; };
    auto w = Avviata();
    ASSERT_TRUE(w->AvvioRiuscito());
    QString testi;
    VelDialogo* d = velprincipaleprova::DialogoAperto(&testi);
    if (k.detti.empty()) {
      EXPECT_EQ(d, nullptr) << testi.toStdString();
      EXPECT_EQ(proposte, 1);
      continue;
    }
    ASSERT_NE(d, nullptr);
    std::string elenco;
    for (const auto& n : k.detti) elenco += (elenco.empty() ? "" : ", ") + n;
    EXPECT_TRUE(testi.contains(QString::fromStdString("questi file di Velastro erano danneggiati: " + elenco + ".")))
        << testi.toStdString();
    for (const auto& n : k.detti) {
      const auto vicino = n == "settings.json" ? std::filesystem::path(App::FileSettings()).parent_path() : profilo.Config();
      EXPECT_TRUE(std::filesystem::exists(vicino / (n + ".bak"))) << n;
    }
    // The import is proposed only once the user has read it.
    EXPECT_EQ(proposte, 0);
    d->close();
    ASSERT_TRUE(Attendi([&] { return proposte == 1; }));
    EXPECT_EQ(velprincipaleprova::DialogoAperto(), nullptr);
  }
}

// Another program put something else in the place of one of the archive's files: the start never
// stays in loading, and an archive that would drop what it writes is not opened but reported.
TEST(MainWindow, UnFileDellArchivioCheNonEUnFileNonBloccaLAvvio) {
  struct Caso {
    const char* file;
    bool tubo;  // a pipe; else a link to /dev/zero
    bool riesce;
  };
  for (const Caso& c : {Caso{"next.id", true, true}, Caso{"next.id", false, true}, Caso{"tabella.log", true, false},
                        Caso{"tabella.log", false, false}}) {
    SCOPED_TRACE(std::string(c.file) + (c.tubo ? " pipe" : " /dev/zero"));
    Profilo profilo;
    const std::filesystem::path dati = profilo.Archivio() / ".wmail";
    std::filesystem::create_directories(dati);
    const std::filesystem::path file = dati / c.file;
    if (c.tubo)
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    else
      std::filesystem::create_symlink("/dev/zero", file);
    auto w = Avviata();
    if (c.riesce) {
      ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
      const WMailRecord r = App::Posta->Archivio().Salva(
          "Locale", {"Posta in arrivo"}, "From: a@esempio.test\r\nSubject: prova\r\n\r\ncorpo\r\n", 0,
          WMailFlags::Nessuno, false, {});
      EXPECT_GT(r.Id, 0);
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
      continue;
    }
    EXPECT_FALSE(w->AvvioRiuscito());
    EXPECT_TRUE(w->TestoStato().startsWith(QStringLiteral("Avvio non riuscito: "))) << w->TestoStato().toStdString();
    EXPECT_TRUE(w->TestoStato().contains(QStringLiteral("tabella.log non è un file regolare")))
        << w->TestoStato().toStdString();
    // The failure's own text, with its path, is isolated so that it keeps its order in an Arabic line.
    EXPECT_TRUE(w->TestoStato().contains(QChar(0x2068) + QString::fromStdString(file.string())))
        << w->TestoStato().toStdString();
    EXPECT_TRUE(w->TestoStato().endsWith(QChar(0x2069))) << w->TestoStato().toStdString();
    for (QWidget* t : QApplication::topLevelWidgets())
      if (dynamic_cast<VelDialogo*>(t) && t->isVisible()) t->close();
    EXPECT_EQ(App::Posta, nullptr);
  }
}

TEST(MainWindow, LAlberoApreLaPrimaInboxIgnorandoLeMaiuscole) {
  Profilo profilo;
  Finta f;
  f.albero = [](int) {
    auto a = Albero(3);
    a[0].Figli[0].Nome = "Inbox";
    VelCartellaVista seconda = a[0];
    seconda.Percorso = "b";
    seconda.IdAccount = "b";
    seconda.Figli = {Nodo("inbox", "b/inbox")};
    a.insert(a.begin(), Nodo("Locale", "loc"));  // a root without children comes first
    a.front().Radice = true;
    a.push_back(seconda);
    return a;
  };
  f.righe = {Riga(1, 1, "a", "uno")};
  auto w = Avviata([&](MainWindow& m) { f.Collega(m); });
  ASSERT_TRUE(w->AvvioRiuscito());
  ASSERT_TRUE(w->CartellaAperta());
  EXPECT_EQ(*w->CartellaAperta(), "acc/INBOX");
  EXPECT_EQ(w->TitoloElenco()->text(), QStringLiteral("Inbox"));
  EXPECT_EQ(w->Mostrate().size(), 1u);
  const VelCartellaVista* sel = w->ModelloCartelle()->Riga(w->Albero()->currentIndex());
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->Percorso, "acc/INBOX");
  // Every folder of one account, parents first; none for a root that is not there.
  std::vector<std::string> percorsi;
  for (auto* n : w->CartelleAccount("acc")) percorsi.push_back(n->Percorso);
  EXPECT_EQ(percorsi, (std::vector<std::string>{"acc/INBOX", "acc/Archivio"}));
  EXPECT_TRUE(w->CartelleAccount("nessuno").empty());
}

TEST(MainWindow, UnAggiornamentoConUnMenuApertoAspettaEGiraUnaVoltaSola) {
  Profilo profilo;
  Finta f;
  f.righe = {Riga(1, 1, "a", "uno"), Riga(2, 2, "b", "due")};
  auto w = Avviata([&](MainWindow& m) { f.Collega(m); });
  ASSERT_TRUE(w->AvvioRiuscito());
  const int alberi = f.alberi, elenchi = f.elenchi;

  auto* menu = w->Segui(new QMenu(w.get()));
  menu->addAction(QStringLiteral("voce"));
  menu->popup(QPoint(10, 10));
  ASSERT_TRUE(Attendi([&] { return w->MenuAperti() == 1; }));
  // Three mail changes under the open menu: nothing moves.
  w->AggiornaCartelle(false);
  w->AggiornaCartelle(true);
  w->AggiornaCartelle(false);
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(f.alberi, alberi);
  EXPECT_EQ(f.elenchi, elenchi);

  menu->hide();
  // One refresh afterwards, reopening the list because one of them asked to.
  ASSERT_TRUE(Attendi([&] { return f.elenchi == elenchi + 1; }));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(f.alberi, alberi + 1);
  EXPECT_EQ(f.elenchi, elenchi + 1);
  EXPECT_EQ(w->MenuAperti(), 0);
  // A close without an open never takes the count below zero.
  w->MenuChiuso();
  EXPECT_EQ(w->MenuAperti(), 0);
  delete menu;
}

TEST(MainWindow, UnAggiornamentoVecchioEPiuLentoNonSovrascriveQuelloNuovo) {
  Profilo profilo;
  Finta f;
  auto trattieni = std::make_shared<std::promise<void>>();
  std::shared_future<void> via = trattieni->get_future().share();
  std::atomic<int> vecchi{0};
  std::atomic<bool> bloccato{false};
  f.albero = [&](int n) {
    if (bloccato) {
      bloccato = false;
      via.wait();
      ++vecchi;
      return Albero(111);  // the stale rows
    }
    return Albero(n == 1 ? 5 : 222);
  };
  f.righe = {Riga(1, 1, "a", "uno")};
  auto w = Avviata([&](MainWindow& m) { f.Collega(m); });
  ASSERT_TRUE(w->AvvioRiuscito());

  bloccato = true;
  w->AggiornaCartelle(false);  // the old one, held on its worker loop
  ASSERT_TRUE(Attendi([&] { return !bloccato; }));
  bool nuovoFinito = false;
  w->AggiornaCartelle(false, [&] { nuovoFinito = true; });
  ASSERT_TRUE(Attendi([&] { return nuovoFinito; }));
  ASSERT_EQ(w->ModelloCartelle()->Righe()[0].Figli[0].Totale, 222);

  trattieni->set_value();
  ASSERT_TRUE(Attendi([&] { return vecchi == 1; }));
  for (int i = 0; i < 50; ++i) QApplication::processEvents();
  EXPECT_EQ(w->ModelloCartelle()->Righe()[0].Figli[0].Totale, 222);
}

TEST(MainWindow, RicaricareLaCartellaTieneSelezioneScorrimentoEFuoco) {
  Profilo profilo;
  Finta f;
  for (int i = 1; i <= 400; ++i) f.righe.push_back(Riga(i, 1 + i % 28, "mittente " + std::to_string(i), "oggetto"));
  auto w = Avviata([&](MainWindow& m) { f.Collega(m); });
  ASSERT_TRUE(w->AvvioRiuscito());
  ASSERT_EQ(w->Mostrate().size(), 400u);
  auto* elenco = w->Elenco();
  auto* sm = elenco->selectionModel();
  auto* m = w->ModelloMessaggi();
  sm->setCurrentIndex(m->index(200), QItemSelectionModel::ClearAndSelect);
  sm->select(m->index(202), QItemSelectionModel::Select);
  sm->select(m->index(205), QItemSelectionModel::Select);
  std::set<int32_t> prima;
  for (auto& r : w->Selezionate()) prima.insert(r.Id);
  ASSERT_EQ(prima.size(), 3u);
  elenco->verticalScrollBar()->setValue(elenco->verticalScrollBar()->maximum() / 2);
  const int scorrimento = elenco->verticalScrollBar()->value();
  ASSERT_GT(scorrimento, 0);
  w->activateWindow();
  elenco->setFocus();
  ASSERT_TRUE(Attendi([&] { return elenco->hasFocus(); }));
  const QString titolo = w->IntestazioneAnteprima()->text();

  // New mail: the engine's change reloads the tree and reopens the list.
  f.righe.push_back(Riga(401, 1, "nuovo", "nuovo", false));
  const int elenchi = f.elenchi;
  w->AggiornaCartelle(true);
  ASSERT_TRUE(Attendi([&] { return f.elenchi == elenchi + 1 && w->Mostrate().size() == 401u; }));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  std::set<int32_t> dopo;
  for (auto& r : w->Selezionate()) dopo.insert(r.Id);
  EXPECT_EQ(dopo, prima);
  EXPECT_EQ(elenco->verticalScrollBar()->value(), scorrimento);
  EXPECT_TRUE(elenco->hasFocus());
  EXPECT_EQ(w->IntestazioneAnteprima()->text(), titolo);
}

TEST(MainWindow, LeIntestazioniOrdinanoInEntrambiISensiInModoStabile) {
  Profilo profilo;
  Finta f;
  // Ties on the subject: the newer first, then the larger id.
  f.righe = {Riga(1, 3, "carla", "Fattura"), Riga(2, 5, "anna", "Re: fattura"), Riga(3, 1, "bruno", "Agenda"),
             Riga(4, 5, "anna", "fattura"), Riga(5, 2, "Dario", "zeta")};
  auto w = Avviata([&](MainWindow& m) { f.Collega(m); });
  ASSERT_TRUE(w->AvvioRiuscito());
  struct Caso {
    const char* nome;
    int chiave;  // -1: a right-button press on "Data"
    std::vector<int32_t> atteso;
  };
  const Caso casi[] = {
      {"all'apertura: data, le più recenti prima", -2, {4, 2, 1, 5, 3}},
      {"Data di nuovo: la più vecchia prima", 0, {3, 5, 1, 4, 2}},
      {"il tasto destro non cambia niente", -1, {3, 5, 1, 4, 2}},
      {"Oggetto: crescente, i prefissi non contano", 2, {3, 4, 2, 1, 5}},
      {"Oggetto di nuovo: decrescente", 2, {5, 4, 2, 1, 3}},
      {"Da: crescente, senza maiuscole", 1, {4, 2, 3, 1, 5}},
      {"Da di nuovo: decrescente", 1, {5, 1, 3, 4, 2}},
      {"Data dopo un'altra colonna: le più recenti prima", 0, {4, 2, 1, 5, 3}},
  };
  const auto etichette = w->findChildren<QLabel*>();
  QLabel* intestazioneData = nullptr;
  for (auto* l : etichette)
    if (l->property("velBase").toString() == QStringLiteral("Data")) intestazioneData = l;
  ASSERT_NE(intestazioneData, nullptr);
  for (const Caso& c : casi) {
    if (c.chiave == -1)
      QTest::mouseClick(intestazioneData, Qt::RightButton);
    else if (c.chiave >= 0)
      w->PremiIntestazione(c.chiave);
    EXPECT_EQ(Ids(w->Mostrate()), c.atteso) << c.nome;
  }
  // A left press on the header itself sorts too, and the mark follows.
  QTest::mouseClick(intestazioneData, Qt::LeftButton);
  EXPECT_EQ(Ids(w->Mostrate()), (std::vector<int32_t>{3, 5, 1, 4, 2}));
  EXPECT_TRUE(intestazioneData->text().endsWith(QStringLiteral("▲")));
}

TEST(MainWindow, IRiordinamentiTengonoLaSelezione) {
  Profilo profilo;
  Finta f;
  f.righe = {Riga(1, 3, "c", "b"), Riga(2, 2, "a", "c"), Riga(3, 1, "b", "a")};
  auto w = Avviata([&](MainWindow& m) { f.Collega(m); });
  ASSERT_TRUE(w->AvvioRiuscito());
  auto* m = w->ModelloMessaggi();
  w->Elenco()->selectionModel()->setCurrentIndex(m->index(m->Posizione(2)), QItemSelectionModel::ClearAndSelect);
  w->PremiIntestazione(2);
  ASSERT_EQ(w->Selezionate().size(), 1u);
  EXPECT_EQ(w->Selezionate()[0].Id, 2);
  EXPECT_EQ(Ids(w->Mostrate()), (std::vector<int32_t>{3, 1, 2}));
}

TEST(MainWindow, RispondiEInoltraSoloConUnaRigaSelezionata) {
  Profilo profilo;
  Finta f;
  f.righe = {Riga(1, 3, "a", "x"), Riga(2, 2, "b", "y")};
  std::vector<std::pair<int, std::optional<int32_t>>> aperte;
  MainWindow::Finestre.Scrivi = [&](QWidget*, int tipo, std::optional<int32_t> id, const std::string&) {
    aperte.push_back({tipo, id});
  };
  auto w = Avviata([&](MainWindow& mw) { f.Collega(mw); });
  ASSERT_TRUE(w->AvvioRiuscito());
  auto* m = w->ModelloMessaggi();
  auto* sm = w->Elenco()->selectionModel();
  sm->select(QItemSelection(m->index(0), m->index(1)), QItemSelectionModel::ClearAndSelect);
  QTest::keyClick(w->Elenco(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_TRUE(aperte.empty());
  sm->setCurrentIndex(m->index(1), QItemSelectionModel::ClearAndSelect);
  struct Caso {
    Qt::Key tasto;
    Qt::KeyboardModifiers mod;
    int tipo;
  };
  const Caso casi[] = {{Qt::Key_R, Qt::ControlModifier, 1},
                       {Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier, 2},
                       {Qt::Key_L, Qt::ControlModifier, 3}};
  for (auto& c : casi) {
    aperte.clear();
    QTest::keyClick(w->Elenco(), c.tasto, c.mod);
    ASSERT_EQ(aperte.size(), 1u) << c.tipo;
    EXPECT_EQ(aperte[0].first, c.tipo);
    EXPECT_EQ(aperte[0].second, std::optional<int32_t>(m->Riga(1)->Id));
  }
}

TEST(MainWindow, FiltroDaLeggereTieneLeLetteDuranteLaSessione) {
  Profilo profilo;
  Finta f;
  f.righe = {Riga(1, 3, "a", "x", false), Riga(2, 2, "b", "y", true), Riga(3, 1, "c", "z", false)};
  auto w = Avviata([&](MainWindow& mw) { f.Collega(mw); });
  ASSERT_TRUE(w->AvvioRiuscito());
  for (auto* b : w->findChildren<QAbstractButton*>())
    if (b->isCheckable() && b->text().contains(QStringLiteral("Da leggere"))) b->setChecked(true);
  EXPECT_EQ(Ids(w->Mostrate()), (std::vector<int32_t>{1, 3}));
  // Message 1 is read meanwhile: a reload keeps it listed.
  f.righe[0].Letto = true;
  const int elenchi = f.elenchi;
  w->AggiornaCartelle(true);
  ASSERT_TRUE(Attendi([&] { return f.elenchi == elenchi + 1; }));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(Ids(w->Mostrate()), (std::vector<int32_t>{1, 3}));
}

TEST(MainWindow, DueCartelleInFrettaMostranoSoloLaSeconda) {
  Profilo profilo;
  Finta f;
  f.righe = {Riga(1, 1, "a", "uno")};
  auto trattieni = std::make_shared<std::promise<void>>();
  std::shared_future<void> via = trattieni->get_future().share();
  std::atomic<bool> primaIniziata{false}, primaFinita{false};
  auto w = Avviata([&](MainWindow& m) { f.Collega(m); });
  ASSERT_TRUE(w->AvvioRiuscito());
  w->Prova.Elenco = [&](const std::string& cartella, bool) {
    if (cartella == "acc/Archivio") {
      primaIniziata = true;
      via.wait();
      primaFinita = true;
      return std::vector<RigaMessaggio>{Riga(7, 1, "x", "archivio")};
    }
    return std::vector<RigaMessaggio>{Riga(8, 1, "y", "inbox"), Riga(9, 2, "z", "inbox")};
  };
  const auto righe = w->ModelloCartelle()->Righe();
  const VelCartellaVista* archivio = VelModelloCartelle::Trova(righe, "acc/Archivio");
  const VelCartellaVista* inbox = VelModelloCartelle::Trova(righe, "acc/INBOX");
  ASSERT_TRUE(archivio && inbox);
  w->ApriCartella(*archivio);
  ASSERT_TRUE(Attendi([&] { return primaIniziata.load(); }));
  bool seconda = false;
  w->ApriCartella(*inbox, [&] { seconda = true; });
  ASSERT_TRUE(Attendi([&] { return seconda; }));
  EXPECT_EQ(Ids(w->Mostrate()), (std::vector<int32_t>{9, 8}));
  trattieni->set_value();
  ASSERT_TRUE(Attendi([&] { return primaFinita.load(); }));
  for (int i = 0; i < 50; ++i) QApplication::processEvents();
  EXPECT_EQ(Ids(w->Mostrate()), (std::vector<int32_t>{9, 8}));
  EXPECT_EQ(w->TitoloElenco()->text(), QStringLiteral("INBOX"));
}

TEST(MainWindow, AvanzamentoDeterminatoOIndeterminato) {
  Profilo profilo;
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  struct Caso {
    std::optional<VelAvanzamento> valore;
    bool visibile;
    int massimo;
    QString suggerimento;
  };
  const Caso casi[] = {
      {VelAvanzamento{"Scarico", 3, 10}, true, 10, QStringLiteral("Scarico · 3/10")},
      {VelAvanzamento{"Indice", 0, 0}, true, 0, QStringLiteral("Indice")},
      {VelAvanzamento{"Finito", 10, 10}, true, 0, QStringLiteral("Finito")},
      {std::nullopt, false, 0, QString()},
  };
  for (auto& c : casi) {
    App::Posta->Avanzamento.Solleva(c.valore);  // as from an engine thread: through the batcher
    ASSERT_TRUE(Attendi([&] { return w->PannelloProgresso()->isVisibleTo(w.get()) == c.visibile; }));
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    if (!c.visibile) continue;
    EXPECT_EQ(w->BarraProgresso()->maximum(), c.massimo) << c.suggerimento.toStdString();
    EXPECT_EQ(w->BarraProgresso()->toolTip(), c.suggerimento);
  }
}

// ---- reader pane ----
// The selected row reaches the reader pane with the rows to read ahead: i+1, i−1, i+2 in the
// order shown; nothing selected hands none.
TEST(MainWindow, LaRigaSceltaArrivaAlLettoreConIViciniDaLeggere) {
  Profilo profilo;
  Finta f;
  for (int i = 1; i <= 10; ++i) f.righe.push_back(Riga(i, i, "mittente", "oggetto " + std::to_string(i)));
  std::vector<std::pair<int32_t, std::vector<int32_t>>> chiesti;
  int vuote = 0;
  MainWindow::Finestre.Lettore = [](QWidget* padre) -> QWidget* { return new QWidget(padre); };
  MainWindow::Finestre.Anteprima = [&](QWidget*, const RigaMessaggio* r, std::vector<int32_t> vicini, std::function<void()>) {
    if (r) chiesti.emplace_back(r->Id, std::move(vicini));
    else ++vuote;
  };
  auto w = Avviata([&](MainWindow& m) { f.Collega(m); });
  ASSERT_TRUE(w->AvvioRiuscito());
  ASSERT_EQ(w->Mostrate().size(), 10u);
  const auto id = [&](int i) { return w->Mostrate()[static_cast<size_t>(i)].Id; };
  auto* sm = w->Elenco()->selectionModel();
  const struct {
    int riga;
    std::vector<int> vicini;
  } casi[] = {{4, {5, 3, 6}}, {0, {1, 2}}, {9, {8}}, {8, {9, 7}}};
  for (const auto& c : casi) {
    chiesti.clear();
    sm->setCurrentIndex(w->ModelloMessaggi()->index(c.riga), QItemSelectionModel::ClearAndSelect);
    ASSERT_FALSE(chiesti.empty()) << c.riga;
    std::vector<int32_t> attesi;
    for (int v : c.vicini) attesi.push_back(id(v));
    EXPECT_EQ(chiesti.back().first, id(c.riga));
    EXPECT_EQ(chiesti.back().second, attesi) << c.riga;
  }
  // The same row again is not read again; nothing selected hands none.
  chiesti.clear();
  sm->setCurrentIndex(w->ModelloMessaggi()->index(8), QItemSelectionModel::ClearAndSelect);
  EXPECT_TRUE(chiesti.empty());
  sm->clearSelection();
  EXPECT_GE(vuote, 1);
}

// The calendar's month picker shows all seven weekdays whole, Monday first, with the interface's
// font as the program sets it (its fallback families, whose height Qt takes for a column's least
// width) in a left-to-right and in the Arabic right-to-left interface, each weekday named whole.
TEST(MainWindow, IlCalendarioDelMeseMostraTuttiISetteGiorni) {
  VelUiApp();
  const QFont prima = QApplication::font();
  const Qt::LayoutDirection direzionePrima = QApplication::layoutDirection();
  for (const char* lingua : {"it", "ar"}) {
    SCOPED_TRACE(lingua);
    const bool rtl = std::string_view(lingua) == "ar";
    QApplication::setFont(App::Carattere(lingua));
    WTranslate::Imposta(lingua, [](std::string_view c) { return VelLingua::File(c); });
    VelUi::ApplicaDirezione();
    Profilo profilo;
    VelCollegaFinestre();
    auto w = Avviata();
    ASSERT_TRUE(App::Calendario);
    w->MostraCalendario();
    QCalendarWidget* mese = nullptr;
    ASSERT_TRUE(Attendi([&] { return (mese = w->findChild<QCalendarWidget*>("velMiniCalendario")) != nullptr; }));
    auto* giorni = mese->findChild<QTableView*>("qt_calendar_calendarview");
    ASSERT_NE(giorni, nullptr);
    ASSERT_TRUE(Attendi([&] { return giorni->isVisible() && giorni->viewport()->width() > 0; }));
    mese->setSelectedDate(QDate(2026, 12, 28));  // a Monday, in the first column
    QApplication::processEvents();
    EXPECT_EQ(giorni->horizontalScrollBar()->value(), giorni->horizontalScrollBar()->minimum());
    const int larghezza = giorni->viewport()->width();
    QHeaderView* testa = giorni->horizontalHeader();
    for (int c = 0; c < testa->count(); ++c) {
      if (testa->isSectionHidden(c)) continue;
      const int x = testa->sectionViewportPosition(c);
      EXPECT_GE(x, 0) << "column " << c;
      EXPECT_LE(x + testa->sectionSize(c), larghezza) << "column " << c;
    }
    // Each weekday's name is shown whole (the first row of the view holds them).
    for (int c = 0; c < testa->count(); ++c) {
      const QString nome = giorni->model()->index(0, c).data(Qt::DisplayRole).toString();
      EXPECT_FALSE(nome.isEmpty()) << "column " << c;
      EXPECT_LE(QFontMetrics(giorni->font()).horizontalAdvance(nome), testa->sectionSize(c)) << nome.toStdString();
    }
    // The first weekday sits at the reading start: the left edge, or the right one in Arabic.
    const QPoint inizio(rtl ? larghezza - larghezza / 14 : larghezza / 14,
                        giorni->visualRect(giorni->currentIndex()).center().y());
    const QModelIndex cella = giorni->indexAt(inizio);
    ASSERT_TRUE(cella.isValid());
    EXPECT_EQ(cella.data(Qt::DisplayRole).toString(), "28");
    w->close();
  }
  QApplication::setFont(prima);
  WTranslate::Imposta("it", [](std::string_view c) { return VelLingua::File(c); });
  VelUi::ApplicaDirezione();
  EXPECT_EQ(QApplication::layoutDirection(), direzionePrima);
}

// Mail stored after the last rules pass of a run (the program quit, or was killed, during a
// download) goes through the rules at the next start, and once only.
TEST(MainWindow, LaPostaSalvataDopoLUltimoPassaggioDelleRegolePassaAlRiavvio) {
  Profilo profilo;
  VelRegola regola;
  regola.Nome = "pubblicità";
  regola.Condizioni = {{VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, "promo"}};
  regola.Azioni = {{VelAzioneRegola::SegnaLetta, ""}};
  App::Settings().ImpostaRegole({regola});
  auto letta = [](int32_t id) { return HaFlag(App::Posta->Archivio().Tabella().Trova(id)->Flag, WMailFlags::Letto); };
  auto chiudi = [](std::unique_ptr<MainWindow>& w) {
    w.reset();
    App::Posta.reset();
    App::Calendario.reset();
  };
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  w.reset();
  // Stored as the download stores it, with no rules pass after it in that run.
  const std::string testo = "From: a@esempio.test\r\nTo: io@esempio.test\r\nSubject: promo\r\n\r\ncorpo\r\n";
  const std::vector<WMailDaSalvare> una{{testo, 1, WMailFlags::Nessuno, {}}};
  const int32_t id = App::Posta->Archivio().SalvaLotto("io@esempio.test", {"INBOX"}, una, false).at(0).Id;
  chiudi(w);
  w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  ASSERT_TRUE(Attendi([&] { return letta(id); }));
  App::Posta->Archivio().ImpostaFlag(id, WMailFlags::Nessuno);  // the user marks it unread again
  chiudi(w);
  w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  EXPECT_FALSE(letta(id));
}

}  // namespace mainwindow_ui_test

namespace mainwindow_ui_test_fine {

// The runner's loops end before the program does, so that their per-thread library state is freed.
class ChiudiWorker final : public ::testing::Environment {
 public:
  void TearDown() override { App::ChiudiWorker(); }
};
const auto* const kChiudiWorker = ::testing::AddGlobalTestEnvironment(new ChiudiWorker);

}  // namespace mainwindow_ui_test_fine
