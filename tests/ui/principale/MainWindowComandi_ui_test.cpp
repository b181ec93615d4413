// The main window's list menu, label submenu, move targets, drag gesture and search box on the
// offscreen platform, over synthetic tree and list rows (the engine runs over an empty archive).

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace mainwindowcomandi_ui_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Avviata;
using velprincipaleprova::Profilo;

VelCartellaVista Cartella(std::string nome, std::string percorso, std::string mostrato = {}) {
  VelCartellaVista n;
  n.Nome = std::move(nome);
  n.Percorso = std::move(percorso);
  n.NomeCompleto = mostrato.empty() ? n.Nome : std::move(mostrato);
  return n;
}

// Two accounts: "acc" (INBOX, Archivio with Archivio/2025, Lavoro) and "altro" (INBOX, Varie).
std::vector<VelCartellaVista> DueAccount() {
  VelCartellaVista a = Cartella("Prova", "acc");
  a.Radice = true;
  a.IdAccount = "acc";
  VelCartellaVista archivio = Cartella("Archivio", "acc/Archivio");
  archivio.Figli = {Cartella("2025", "acc/Archivio/2025", "Archivio/2025")};
  a.Figli = {Cartella("INBOX", "acc/INBOX"), archivio, Cartella("Lavoro", "acc/Lavoro")};
  VelCartellaVista b = Cartella("Altro", "altro");
  b.Radice = true;
  b.IdAccount = "altro";
  b.Figli = {Cartella("INBOX", "altro/INBOX"), Cartella("Varie", "altro/Varie")};
  return {a, b};
}

RigaMessaggio Riga(int32_t id, bool letto, std::vector<std::string> etichette = {}) {
  RigaMessaggio r;
  r.Id = id;
  r.Data = WDataOra::Locale(WTempo::Ticks(WDataCivile{2026, 3, 10 - id % 9, 10, 0, 0, 0}));
  r.Da = "mittente " + std::to_string(id);
  r.Oggetto = "oggetto " + std::to_string(id);
  r.Letto = letto;
  r.Etichette = std::move(etichette);
  return r;
}

struct Finestra {
  Profilo profilo;
  std::vector<RigaMessaggio> righe = {Riga(1, true, {"$label1"}), Riga(2, false, {"$LABEL1", "$label2"}),
                                      Riga(3, true)};
  std::vector<QByteArray> trascinati;
  std::unique_ptr<MainWindow> w;
  Finestra() {
    w = Avviata([this](MainWindow& m) {
      m.Prova.Albero = [](std::stop_token) { return DueAccount(); };
      m.Prova.Elenco = [this](const std::string&, bool) { return righe; };
      m.Prova.Trascina = [this](QMimeData* d) { trascinati.push_back(d->data("velastro-mail")); };
    });
    EXPECT_TRUE(Attendi([&] { return w->Mostrate().size() == righe.size(); }));
  }
  // Selects the rows at the positions given (the first one current).
  void Seleziona(const std::vector<int>& posizioni) {
    auto* sm = w->Elenco()->selectionModel();
    sm->clearSelection();
    bool primo = true;
    for (int p : posizioni) {
      const QModelIndex i = w->ModelloMessaggi()->index(p);
      if (primo) sm->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
      else sm->select(i, QItemSelectionModel::Select);
      primo = false;
    }
  }
  std::map<QString, QAction*> Voci(QMenu* menu) {
    std::map<QString, QAction*> r;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) r[a->text().section(QLatin1Char('\t'), 0, 0)] = a;
    return r;
  }
};

TEST(MainWindowComandi, IlMenuDellElencoAbilitaSecondoLaSelezione) {
  Finestra f;
  QMenu* menu = f.w->MenuElencoWidget();
  ASSERT_NE(menu, nullptr);
  EXPECT_GE(menu->minimumWidth(), 240);
  // The entries in order, with their gestures.
  QStringList testi;
  for (QAction* a : menu->actions()) testi << (a->isSeparator() ? QStringLiteral("-") : a->text());
  EXPECT_EQ(testi, (QStringList{"Apri\tInvio", "-", "Rispondi\tCtrl+R", "Rispondi a tutti\tCtrl+Maiusc+R", "Inoltra\tCtrl+L",
                                "Metti in agenda", "-", "Segna come letto\tM", "Segna come non letto", "Etichetta", "-",
                                "Sposta in", "Salva come .eml…", "-", "Elimina\tCanc", "-", "Annulla\tCtrl+Z"}));
  struct Caso {
    std::vector<int> selezione;
    bool letto, nonLetto, rispondi, sposta;
  };
  // Rows newest first: id 1, 2, 3 at positions 0, 1, 2; id 2 is the unread one.
  const Caso casi[] = {{{}, false, false, false, false},
                       {{0}, false, true, true, true},
                       {{1}, true, false, true, true},
                       {{0, 1}, true, true, false, true}};
  for (const auto& c : casi) {
    f.Seleziona(c.selezione);
    f.w->PreparaMenuElenco();
    auto v = f.Voci(menu);
    const bool una = c.selezione.size() == 1;
    const bool qualcuna = !c.selezione.empty();
    SCOPED_TRACE(::testing::PrintToString(c.selezione));
    EXPECT_EQ(v["Segna come letto"]->isEnabled(), c.letto);
    EXPECT_EQ(v["Segna come non letto"]->isEnabled(), c.nonLetto);
    for (const char* r : {"Rispondi", "Rispondi a tutti", "Inoltra"}) EXPECT_EQ(v[r]->isEnabled(), c.rispondi) << r;
    // The calendar service is running in these windows.
    EXPECT_EQ(v["Metti in agenda"]->isEnabled(), una && App::Calendario != nullptr);
    EXPECT_EQ(v["Apri"]->isEnabled(), una);
    EXPECT_EQ(v["Elimina"]->isEnabled(), qualcuna);
    EXPECT_EQ(v["Salva come .eml…"]->isEnabled(), qualcuna);
    EXPECT_EQ(v["Etichetta"]->isEnabled(), qualcuna);
    EXPECT_EQ(v["Sposta in"]->isEnabled(), c.sposta);
    EXPECT_FALSE(v["Annulla"]->isEnabled()) << "nothing to undo";
  }
  // The move targets: the open account's folders under their display paths, the open one left out.
  QStringList destinazioni;
  for (QAction* a : f.Voci(menu)["Sposta in"]->menu()->actions()) destinazioni << a->text();
  EXPECT_EQ(destinazioni, (QStringList{"Archivio", "Archivio/2025", "Lavoro"}));
}

TEST(MainWindowComandi, ILEtichetteSpuntateConLeCifreDelleprimeNove) {
  Finestra f;
  std::vector<VelEtichetta> undici;
  for (int i = 1; i <= 11; ++i) undici.push_back({"$label" + std::to_string(i), "E" + std::to_string(i), "#3366CC"});
  App::Settings().ImpostaEtichette(undici);
  QMenu menu;
  f.Seleziona({0, 1});  // both carry $label1, in either letter case; only one carries $label2
  f.w->RiempiMenuEtichette(&menu, f.w->Selezionate());
  const auto azioni = menu.actions();
  ASSERT_EQ(azioni.size(), 14);  // eleven labels, a divider, "Nessuna etichetta", "Gestisci le etichette…"
  for (int i = 0; i < 11; ++i) {
    const QString atteso = QStringLiteral("E%1").arg(i + 1) + (i < 9 ? QStringLiteral("\t%1").arg(i + 1) : QString());
    EXPECT_EQ(azioni[i]->text(), atteso);
    EXPECT_TRUE(azioni[i]->isCheckable());
    EXPECT_FALSE(azioni[i]->icon().isNull());
    EXPECT_EQ(azioni[i]->isChecked(), i == 0) << i;
  }
  EXPECT_TRUE(azioni[11]->isSeparator());
  EXPECT_EQ(azioni[12]->text(), QStringLiteral("Nessuna etichetta\t0"));
  EXPECT_TRUE(azioni[12]->isEnabled());
  EXPECT_EQ(azioni[13]->text(), QStringLiteral("Gestisci le etichette…"));
  // A row without labels: nothing ticked, "Nessuna etichetta" disabled; so without rows.
  f.Seleziona({2});
  f.w->RiempiMenuEtichette(&menu, f.w->Selezionate());
  EXPECT_FALSE(menu.actions()[0]->isChecked());
  EXPECT_FALSE(menu.actions()[12]->isEnabled());
  f.w->RiempiMenuEtichette(&menu, {});
  EXPECT_FALSE(menu.actions()[0]->isChecked());
}

TEST(MainWindowComandi, IlTrascinamentoParteDaOttoPixelSuUnaRiga) {
  Finestra f;
  f.w->resize(1280, 800);
  auto* vp = f.w->Elenco()->viewport();
  f.Seleziona({2, 0});
  // A press on a row of the selection keeps the selection for the drag.
  const QPoint riga = f.w->Elenco()->visualRect(f.w->ModelloMessaggi()->index(0)).center() + QPoint(120, 0);
  auto premi = [&](QPoint p) {
    QMouseEvent e(QEvent::MouseButtonPress, p, vp->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &e);
  };
  auto muovi = [&](QPoint p) {
    QMouseEvent e(QEvent::MouseMove, p, vp->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &e);
  };
  auto rilascia = [&](QPoint p) {
    QMouseEvent e(QEvent::MouseButtonRelease, p, vp->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &e);
  };
  premi(riga);
  muovi(riga + QPoint(7, 7));
  EXPECT_TRUE(f.trascinati.empty()) << "7 pixels on both axes";
  muovi(riga + QPoint(8, 0));
  ASSERT_EQ(f.trascinati.size(), 1u);
  // The selected ids, the current row first.
  EXPECT_EQ(f.trascinati[0], QByteArray("1,3"));
  muovi(riga + QPoint(40, 0));
  EXPECT_EQ(f.trascinati.size(), 1u) << "one drag per press";
  rilascia(riga + QPoint(40, 0));

  // A press below the rows, then a long move: no drag.
  const QPoint vuoto(200, vp->height() - 5);
  ASSERT_FALSE(f.w->SuUnaRiga(vuoto));
  premi(vuoto);
  muovi(vuoto + QPoint(0, -60));
  EXPECT_EQ(f.trascinati.size(), 1u);
  // A release forgets the press.
  premi(riga);
  rilascia(riga);
  muovi(riga + QPoint(30, 0));
  EXPECT_EQ(f.trascinati.size(), 1u);
  premi(riga);
  f.Seleziona({});
  muovi(riga + QPoint(30, 0));
  EXPECT_EQ(f.trascinati.size(), 1u) << "no drag without a selection";
}

TEST(MainWindowComandi, IRilasciSulAlberoAccettanoSoloLeCartelleDellAccountAperto) {
  Finestra f;
  ASSERT_EQ(f.w->CartellaAperta(), std::optional<std::string>("acc/INBOX"));
  struct Caso {
    const char* cartella;
    bool accetta;
  };
  const Caso casi[] = {{"acc/Lavoro", true},   {"acc/Archivio/2025", true}, {"acc/INBOX", false},
                       {"acc", false},         {"altro/Varie", false},      {"\x01ricerche/x", false},
                       {"acc/Manca", false}};
  for (const auto& c : casi) EXPECT_EQ(f.w->AccettaRilascio(c.cartella), c.accetta) << c.cartella;

  // A drop on "Lavoro" whose data is not a plain list of ids is ignored, as is one on the open folder.
  for (const char* dati : {"1,x", "", "1,,2", "-1", "99999999999", " 1", "0"}) {
    QMimeData m;
    m.setData("velastro-mail", QByteArray(dati));
    EXPECT_FALSE(f.w->RilascioMail(&m, "acc/Lavoro")) << dati;
  }
  QMimeData buoni;
  buoni.setData("velastro-mail", QByteArray("1,3"));
  EXPECT_FALSE(f.w->RilascioMail(&buoni, "acc/INBOX"));
  EXPECT_FALSE(f.w->RilascioMail(&buoni, "altro/Varie"));
  EXPECT_FALSE(f.w->RilascioMail(nullptr, "acc/Lavoro"));
  EXPECT_TRUE(f.w->RilascioMail(&buoni, "acc/Lavoro"));
}

TEST(MainWindowComandi, LaCasellaCercaUnaVoltaPerPausaEdEscRiportaLaCartella) {
  Finestra f;
  auto* casella = f.w->CasellaRicerca();
  // The pause is held open while typing, then let go: one search for the whole word.
  f.w->TimerRicerca().setInterval(3'600'000);
  casella->setFocus();
  QTest::keyClicks(casella, "fattura");
  EXPECT_EQ(f.w->RicercheFatte(), 0);
  EXPECT_TRUE(f.w->TimerRicerca().isActive());
  f.w->TimerRicerca().setInterval(0);
  f.w->TimerRicerca().start();
  ASSERT_TRUE(Attendi([&] { return f.w->TestoStato().contains(QStringLiteral("risultati in")); }));
  EXPECT_EQ(f.w->RicercheFatte(), 1);
  EXPECT_TRUE(f.w->TestoStato().startsWith(QStringLiteral("0 risultati in "))) << f.w->TestoStato().toStdString();
  EXPECT_EQ(f.w->TitoloElenco()->text(), QStringLiteral("risultati della ricerca"));
  EXPECT_TRUE(f.w->Mostrate().empty());
  EXPECT_TRUE(f.w->PulsanteSalvaRicerca()->isVisibleTo(f.w.get()));
  // Ctrl+Z in the box undoes the typing there.
  QTest::keyClick(casella, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_NE(casella->text(), QStringLiteral("fattura")) << "the box's own undo";
  casella->setText(QStringLiteral("fattura"));
  // Escape empties the box; the folder's rows come back with its name.
  QTest::keyClick(casella, Qt::Key_Escape);
  EXPECT_TRUE(casella->text().isEmpty());
  ASSERT_TRUE(Attendi([&] { return f.w->Mostrate().size() == 3u; }));
  EXPECT_EQ(f.w->TitoloElenco()->text(), QStringLiteral("INBOX"));
  EXPECT_FALSE(f.w->PulsanteSalvaRicerca()->isVisibleTo(f.w.get()));
  // Escape in an empty box changes nothing.
  QTest::keyClick(casella, Qt::Key_Escape);
  EXPECT_EQ(f.w->Mostrate().size(), 3u);
}

// The save-search button keeps the buttons' gap from the title beside it, in both directions.
TEST(MainWindowComandi, SalvaRicercaStaccatoDalTitolo) {
  Finestra f;
  f.w->CasellaRicerca()->setText(QStringLiteral("fattura"));
  ASSERT_TRUE(Attendi([&] { return f.w->PulsanteSalvaRicerca()->isVisibleTo(f.w.get()); }));
  QPushButton* salva = f.w->PulsanteSalvaRicerca();
  QLabel* titolo = f.w->TitoloElenco();
  for (const Qt::LayoutDirection dir : {Qt::LeftToRight, Qt::RightToLeft}) {
    SCOPED_TRACE(dir == Qt::RightToLeft ? "rtl" : "ltr");
    f.w->setLayoutDirection(dir);
    auto spazio = [&] {
      const QRect b = salva->geometry(), t = titolo->geometry();
      return dir == Qt::LeftToRight ? t.left() - b.right() - 1 : b.left() - t.right() - 1;
    };
    ASSERT_TRUE(Attendi([&] {
      titolo->parentWidget()->layout()->activate();
      return (dir == Qt::LeftToRight) == (salva->x() < titolo->x());
    }));
    EXPECT_GE(spazio(), 10);
  }
  f.w->setLayoutDirection(Qt::LeftToRight);
}

// The dialog open now, its text box, and its primary button.
struct DialogoAperto {
  VelDialogo* d = nullptr;
  QLineEdit* casella = nullptr;
  QPushButton* conferma = nullptr;
  static DialogoAperto Trova() {
    DialogoAperto r;
    for (QWidget* t : QApplication::topLevelWidgets())
      if (auto* d = dynamic_cast<VelDialogo*>(t); d && d->isVisible()) r.d = d;
    if (!r.d) return r;
    r.casella = r.d->findChild<QLineEdit*>("velCasella");
    auto pulsanti = r.d->findChild<QWidget*>("velPulsanti")->findChildren<QPushButton*>();
    if (!pulsanti.isEmpty()) r.conferma = pulsanti.back();
    return r;
  }
  QString Errore() const {
    auto* l = d->findChild<QLabel*>("velErrore");
    return l && l->isVisibleTo(d) ? l->text() : QString();
  }
};

TEST(MainWindowComandi, RicercheSalvateSalvaRinominaModificaElimina) {
  Finestra f;
  App::Settings().ImpostaRicerche({{"Fatture", "da:anna"}});
  auto* casella = f.w->CasellaRicerca();
  casella->setText(QStringLiteral("fattura"));
  f.w->TimerRicerca().stop();
  f.w->Cerca();
  ASSERT_TRUE(f.w->PulsanteSalvaRicerca()->isVisibleTo(f.w.get()));
  f.w->PulsanteSalvaRicerca()->click();
  auto d = DialogoAperto::Trova();
  ASSERT_NE(d.d, nullptr);
  EXPECT_EQ(d.casella->text(), QStringLiteral("fattura")) << "the query as the first name";
  // A name another search has, in other letter case: refused inside the dialog, which stays open.
  d.casella->setText(QStringLiteral("  FATTURE "));
  d.conferma->click();
  ASSERT_TRUE(Attendi([&] { return !d.Errore().isEmpty(); }));
  EXPECT_EQ(d.Errore(), QStringLiteral("C'è già una ricerca salvata con questo nome."));
  EXPECT_TRUE(d.d->isVisible());
  // A blank name is not taken: the dialog stays open and nothing is stored.
  d.casella->setText(QStringLiteral(" "));
  d.conferma->click();
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_TRUE(d.d->isVisible());
  EXPECT_EQ(App::Settings().RicercheSalvate().size(), 1u);
  d.casella->setText(QStringLiteral(" Mie fatture "));
  d.conferma->click();
  ASSERT_TRUE(Attendi([&] { return DialogoAperto::Trova().d == nullptr; }));
  EXPECT_EQ(App::Settings().RicercheSalvate(),
            (std::vector<VelRicercaSalvata>{{"Fatture", "da:anna"}, {"Mie fatture", "fattura"}}));
  ASSERT_TRUE(f.w->RicercaAperta());
  EXPECT_EQ(f.w->RicercaAperta()->Nome, "Mie fatture");
  EXPECT_EQ(f.w->CartellaAperta(), std::optional<std::string>("\x01ricerche/Mie fatture"));
  EXPECT_EQ(f.w->TitoloElenco()->text(), QStringLiteral("Mie fatture"));
  EXPECT_FALSE(f.w->PulsanteSalvaRicerca()->isVisibleTo(f.w.get()));

  // Renaming to its own name in other letter case is accepted; the open search follows.
  f.w->RinominaRicerca({"Mie fatture", "fattura"});
  d = DialogoAperto::Trova();
  ASSERT_NE(d.d, nullptr);
  d.casella->setText(QStringLiteral("MIE FATTURE"));
  d.conferma->click();
  ASSERT_TRUE(Attendi([&] { return DialogoAperto::Trova().d == nullptr; }));
  EXPECT_EQ(App::Settings().RicercheSalvate()[1], (VelRicercaSalvata{"MIE FATTURE", "fattura"}));
  EXPECT_EQ(f.w->CartellaAperta(), std::optional<std::string>("\x01ricerche/MIE FATTURE"));
  EXPECT_EQ(f.w->TitoloElenco()->text(), QStringLiteral("MIE FATTURE"));

  // Editing the open search's query puts the new query into the box; an empty query is refused.
  f.w->ModificaRicerca({"MIE FATTURE", "fattura"});
  d = DialogoAperto::Trova();
  ASSERT_NE(d.d, nullptr);
  d.casella->setText(QString());
  d.conferma->click();
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_TRUE(d.d->isVisible());
  d.casella->setText(QStringLiteral("fattura marzo"));
  d.conferma->click();
  ASSERT_TRUE(Attendi([&] { return DialogoAperto::Trova().d == nullptr; }));
  EXPECT_EQ(App::Settings().RicercheSalvate()[1].Testo, "fattura marzo");
  EXPECT_EQ(casella->text(), QStringLiteral("fattura marzo"));

  // Deleting the open search: the title says "risultati della ricerca"; the mail stays.
  f.w->EliminaRicerca({"MIE FATTURE", "fattura marzo"});
  d = DialogoAperto::Trova();
  ASSERT_NE(d.d, nullptr);
  d.conferma->click();
  ASSERT_TRUE(Attendi([&] { return App::Settings().RicercheSalvate().size() == 1; }));
  EXPECT_FALSE(f.w->RicercaAperta());
  EXPECT_EQ(f.w->TitoloElenco()->text(), QStringLiteral("risultati della ricerca"));
  // The box still holds a query no saved search has: the save button may come back.
  ASSERT_TRUE(Attendi([&] { return f.w->PulsanteSalvaRicerca()->isVisibleTo(f.w.get()); }));
}

}  // namespace mainwindowcomandi_ui_test
