// The settings window against the real engine over a temporary profile: the frame, its reset and
// fit, each page's controls writing the settings, and the general section's flows.

#include "ui/impostazioni/SettingsWindow.h"

#include <QScrollArea>

#include <algorithm>

#include "foundation/base/WIsola.h"
#include "net/aggiornamenti/VelAggiornamenti.h"
#include "tests/peers/Peer.h"
#include "tests/ui/impostazioni/SettingsWindowProva.h"
#include "ui/logica/VelImpostazioniRegole.h"

namespace SettingsWindowUiTest {

using namespace settingswindowprova;
namespace fs = std::filesystem;

// Starts from a named section, then tries the two cases that fall back to the first one, walks the
// rows in code, and finally drives the list by keyboard. Rows are counted from zero and follow the
// order of Testi::Sezioni(), so inserting or moving a section shifts the fixed row numbers used
// here and in the later tests.
TEST(SettingsWindow, OpensOnTheNamedSectionAndMovesByListAndKeyboard) {
  Banco b;
  auto w = b.Apri("Etichette");
  EXPECT_EQ(w->windowTitle(), "Velastro · Impostazioni");
  ASSERT_EQ(w->Elenco()->count(), 14);
  EXPECT_EQ(w->Elenco()->currentRow(), 6);
  EXPECT_EQ(w->SezioneMostrata(), "Etichette");
  EXPECT_TRUE(w->PulsanteRipristina());  // labels have defaults
  // An unknown name and no name at all are different inputs: a filled optional that matches no
  // section, and an empty optional. Both must land on row 0.
  for (const std::optional<std::string>& nome : {std::optional<std::string>("Sconosciuta"), std::optional<std::string>()}) {
    auto w2 = b.Apri(nome);
    EXPECT_EQ(w2->SezioneMostrata(), "Generale");
    EXPECT_EQ(w2->Elenco()->currentRow(), 0);
  }
  // Every section builds its page; the page frame names it in capitals.
  const auto& sezioni = Testi::Sezioni();
  // Changing the current row is enough to switch the page. Exactly one velPagina after the events
  // have run means that the page of the previous row has gone, so lookups by name cannot find its
  // controls.
  for (int i = 0; i < 14; ++i) {
    w->Elenco()->setCurrentRow(i);
    Eventi();
    EXPECT_EQ(w->SezioneMostrata(), sezioni[static_cast<size_t>(i)]);
    EXPECT_EQ(w->findChildren<QWidget*>("velPagina").size(), 1u) << i;
    // This compares the presence of the button, not whether it is enabled: a section without
    // defaults has a null PulsanteRipristina().
    EXPECT_EQ(static_cast<bool>(w->PulsanteRipristina()), VelSettings::HaPredefiniti(sezioni[static_cast<size_t>(i)])) << i;
  }
  // Keyboard: the list has the focus and the arrows walk the sections.
  w->Elenco()->setCurrentRow(2);
  // From row 2, Down reaches row 3, "Aspetto", and Up returns to row 2, "Rubrica". The page
  // follows the current row here just as it does when the row is set by code.
  w->Elenco()->setFocus();
  QTest::keyClick(w->Elenco(), Qt::Key_Down);
  Eventi();
  EXPECT_EQ(w->SezioneMostrata(), "Aspetto");
  QTest::keyClick(w->Elenco(), Qt::Key_Up);
  Eventi();
  EXPECT_EQ(w->SezioneMostrata(), "Rubrica");
  // Tab leaves the list for the page's controls.
  w->Elenco()->setCurrentRow(4);
  Eventi();
  // Qt gives a widget the keyboard focus only inside the active window. Without the wait,
  // hasFocus() could be false and Tab would have no focus to move.
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  w->Elenco()->setFocus();
  ASSERT_TRUE(w->Elenco()->hasFocus());
  QTest::keyClick(w->Elenco(), Qt::Key_Tab);
  // Looked up after the row change, because the page belonging to the earlier section has been
  // replaced. The null check on the next line must come first, since the failure message
  // dereferences the focus widget.
  auto* pagina = w->findChild<QWidget*>("velPagina");
  ASSERT_TRUE(QApplication::focusWidget());
  EXPECT_TRUE(pagina->isAncestorOf(QApplication::focusWidget())) << QApplication::focusWidget()->metaObject()->className();
}

// Follows one reset button through changes made in the page, by another thread, through a
// cancelled question and through a confirmed one. The button's own lifetime is the evidence of
// whether the page was rebuilt.
TEST(SettingsWindow, ResetFollowsTheValuesWithoutRebuildAndHonoursTheQuestion) {
  Banco b;
  auto w = b.Apri("Aspetto");
  // QPointer becomes null when the button is destroyed. A plain pointer would dangle after a
  // rebuild and could not tell "same button, new state" from "new page".
  QPointer<QPushButton> reset = w->PulsanteRipristina();
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->isEnabled());
  Clic(Trova<QRadioButton>(w.get(), "velTema2"));
  Eventi();
  EXPECT_EQ(b.settings.Tema(), VelTema::Scuro);
  // The vector collects what the window reports about the theme, so comparing it whole checks both
  // the value and that it was reported a single time.
  EXPECT_EQ(b.temi, std::vector<int>{2});
  EXPECT_TRUE(VelTheme::Scuro());  // the whole application is dark at once
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->isEnabled());
  Clic(Trova<QRadioButton>(w.get(), "velTema0"));
  Eventi();
  ASSERT_TRUE(reset);  // same button: the page was not rebuilt
  EXPECT_FALSE(reset->isEnabled());
  // A change from elsewhere (another thread) re-enables it too.
  std::thread([&] { b.settings.ImpostaDisposizione(VelDisposizione::FinestraSeparata); }).join();
  // join() proves that the write is finished, not that the window has reacted: the button belongs
  // to the GUI thread, which has to process its events first. Hence the wait instead of a direct
  // check.
  ASSERT_TRUE(Finche([&] { return reset && reset->isEnabled(); }));
  // Cancelled: nothing changes, the page stays.
  QTest::mouseClick(reset, Qt::LeftButton);
  ASSERT_TRUE(Premi(w.get(), "Annulla"));
  EXPECT_EQ(b.settings.Disposizione(), VelDisposizione::FinestraSeparata);
  EXPECT_TRUE(reset);
  // Confirmed: defaults, a new page with a disabled button.
  b.settings.ImpostaMostraHtml(false);
  // Asked for by section name rather than by a click, and it still puts the question first.
  // MostraHtml was changed just before as a marker: it belongs to "Lettura", so resetting
  // "Aspetto" must leave it false.
  w->Ripristina("Aspetto");
  ASSERT_TRUE(Premi(w.get(), "Ripristina"));
  EXPECT_EQ(b.settings.Disposizione(), VelDisposizione::TrePannelli);
  EXPECT_FALSE(b.settings.MostraHtml());  // another section's key stays
  EXPECT_EQ(b.html, std::vector<bool>{false});  // the reader panes follow the setting
  EXPECT_FALSE(reset);
  // The old pointer is null by now, so the button has to be asked for again. It is disabled
  // because the section's values equal the defaults once more.
  ASSERT_TRUE(w->PulsanteRipristina());
  EXPECT_FALSE(w->PulsanteRipristina()->isEnabled());
  EXPECT_TRUE(Trova<QRadioButton>(w.get(), "velDisposizione0")->isChecked());
  // The theme is reached through static calls and belongs to the application, so it would outlive
  // this window and its Banco. Applying a fixed one keeps the dark choice from being carried
  // along.
  VelTheme::Applica(1);
  // A section without defaults shows no button and ignores changes.
  w->Elenco()->setCurrentRow(1);
  Eventi();
  EXPECT_FALSE(w->PulsanteRipristina());
  b.settings.ImpostaTema(VelTema::Scuro);
  Eventi();
  EXPECT_EQ(w->SezioneMostrata(), "Account");
}

// The limits are 980 by 760, each reduced when the screen's available area less 40 pixels is
// smaller. On an available area of 1024 by 700, the width limit stays 980, as 984 is larger, while
// the height limit becomes 660.
TEST(SettingsWindow, FitsTheScreenNeverGrowing) {
  Banco b;
  auto w = b.Apri("Generale");
  const QRect area = w->screen()->availableGeometry();
  EXPECT_LE(w->height(), std::min(760, area.height() - 40));
  EXPECT_LE(w->width(), std::min(980, area.width() - 40));
  // The exact size can be required only where both limits fit. On a smaller screen the upper
  // bounds above are the whole check.
  if (area.height() - 40 >= 760 && area.width() - 40 >= 980) {
    EXPECT_EQ(w->size(), QSize(980, 760));
  }
}

// Each control writes its key at once, and a window opened afterwards shows the stored value.
TEST(SettingsWindow, PageControlsWriteTheSettingsAndReadBack) {
  Banco b;
  // Ties a check box, found by section and object name, to the getter of the setting it should
  // write. One loop can then cover them all, and a new check box needs just one more row in the
  // table.
  struct Casella {
    const char* sezione;
    const char* nome;
    std::function<bool(const VelSettings&)> valore;
  };
  const std::vector<Casella> caselle = {
      {"Lettura", "velSegnaLetto", [](const VelSettings& s) { return s.SegnaLettoAllApertura(); }},
      {"Lettura", "velMostraHtml", [](const VelSettings& s) { return s.MostraHtml(); }},
      {"Lettura", "velAvvisaMittenti", [](const VelSettings& s) { return s.AvvisaMittentiSospetti(); }},
      {"Sincronizzazione", "velIdle", [](const VelSettings& s) { return s.UsaIdle(); }},
      {"Sincronizzazione", "velNotificaPosta", [](const VelSettings& s) { return s.NotificaPostaNuova(); }},
      {"Calendario", "velNotificheSistema", [](const VelSettings& s) { return s.NotificheSistema(); }},
      {"Assistenti AI", "velAiConsenti", [](const VelSettings& s) { return s.AssistentiAi(); }},
      {"Assistenti AI", "velAiConsentiInvio", [](const VelSettings& s) { return s.AssistentiAiInvio(); }},
      {"Avanzate", "velRegistroProtocolli", [](const VelSettings& s) { return s.RegistroProtocolli(); }},
      {"Avanzate", "velAggiornamentiAutomatici", [](const VelSettings& s) { return s.AggiornamentiAutomatici(); }},
  };
  for (const auto& c : caselle) {
    // The starting value is read rather than assumed, so the loop holds whatever the default is:
    // it expects the box to show this value, then its opposite once clicked.
    const bool prima = c.valore(b.settings);
    {
      auto w = b.Apri(c.sezione);
      auto* box = Trova<QCheckBox>(w.get(), c.nome);
      ASSERT_TRUE(box) << c.nome;
      EXPECT_EQ(box->isChecked(), prima) << c.nome;
      // The click goes near the left edge at mid height, where the indicator is. A check box
      // stretched to the page's width ignores clicks beyond its text, so the centre of the widget
      // could miss.
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
      EXPECT_EQ(c.valore(b.settings), !prima) << c.nome;
    }  // closed mid-edit: what was written stays
    // The first window was destroyed at the end of the inner block, so this one can get the
    // flipped value only from the settings.
    auto w = b.Apri(c.sezione);
    EXPECT_EQ(Trova<QCheckBox>(w.get(), c.nome)->isChecked(), !prima) << c.nome;
  }
  // A single entry, although two windows were opened for velMostraHtml: the click reported the
  // change, while building a page from a stored value reported nothing.
  EXPECT_EQ(b.html, std::vector<bool>{false});

  // The interval box: bad input stores nothing, out-of-range values are kept within 1 to 120.
  {
    auto w = b.Apri("Sincronizzazione");
    auto* box = Trova<QLineEdit>(w.get(), "velIntervallo");
    // The order of the rows matters, because rejected text leaves the value of the row before.
    // "500" is held to 120, and "abc" and the empty text keep that 120. "-4" gives 1 although 7
    // was stored before it, which shows that it is limited and not rejected.
    const std::vector<std::pair<QString, int>> casi = {{"0", 1}, {"500", 120}, {"abc", 120}, {"", 120}, {"7,5", 7}, {"-4", 1}, {"30", 30}};
    for (const auto& [testo, atteso] : casi) {
      box->selectAll();
      // Emptying the box passes through an empty text before each case. That step must store
      // nothing, or the row for "abc" would not find the earlier 120 still there.
      QTest::keyClick(box, Qt::Key_Backspace);
      QTest::keyClicks(box, testo);
      EXPECT_EQ(b.settings.IntervalloControlloMinuti(), atteso) << testo.toStdString();
    }
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(box->text(), "30");
  }
  // Combo boxes: a value not among the choices selects the first entry and stays until picked.
  b.settings.ImpostaPromemoriaPredefinitoMinuti(45);
  b.settings.ImpostaVistaCalendario("Nessuna");
  {
    auto w = b.Apri("Calendario");
    auto* promemoria = Trova<QComboBox>(w.get(), "velPromemoria");
    // Index 0 is merely what the box shows for the unlisted 45. Filling the box must not write
    // that choice back, otherwise opening the page would lose the stored value.
    EXPECT_EQ(promemoria->currentIndex(), 0);
    EXPECT_EQ(b.settings.PromemoriaPredefinitoMinuti(), 45);
    // Emitting activated() stands for a choice by the user: Qt sends it for user interaction and
    // not for setCurrentIndex(). Entry 5 stores 30 minutes, while entry 0 stores an empty
    // optional, which is different from zero minutes.
    promemoria->activated(5);
    EXPECT_EQ(b.settings.PromemoriaPredefinitoMinuti(), 30);
    promemoria->activated(0);
    EXPECT_EQ(b.settings.PromemoriaPredefinitoMinuti(), std::nullopt);
    auto* vista = Trova<QComboBox>(w.get(), "velVista");
    EXPECT_EQ(vista->currentIndex(), 0);
    vista->activated(2);
    EXPECT_EQ(b.settings.VistaCalendario(), "Mese");
    Trova<QComboBox>(w.get(), "velSuono")->activated(3);
    EXPECT_EQ(b.settings.SuonoPromemoria(), "Nessuno");
    Trova<QComboBox>(w.get(), "velSuono")->activated(-1);  // no selection: the first
    EXPECT_EQ(b.settings.SuonoPromemoria(), "Campanello");
  }
  {
    auto w = b.Apri("Calendario");
    // "Mese" was stored by entry 2 and is found there again. The reminder's empty optional maps
    // back to entry 0, the same entry that an unlisted value shows.
    EXPECT_EQ(Trova<QComboBox>(w.get(), "velVista")->currentIndex(), 2);
    EXPECT_EQ(Trova<QComboBox>(w.get(), "velPromemoria")->currentIndex(), 0);
  }
  // Word lists.
  {
    auto w = b.Apri("Ricerca e indice");
    QTest::keyClicks(Trova<QPlainTextEdit>(w.get(), "velParoleEscluse"), "saluti");
    QTest::keyClicks(Trova<QPlainTextEdit>(w.get(), "velParoleIncluse"), "via");
    EXPECT_EQ(b.settings.ParoleEscluse(), "saluti");
    EXPECT_EQ(b.settings.ParoleIncluse(), "via");
    // The notice of the change may reach the window at once or with later events, so the button is
    // tested directly first and then waited for.
    EXPECT_TRUE(w->PulsanteRipristina()->isEnabled() || Finche([&] { return w->PulsanteRipristina()->isEnabled(); }));
  }
  auto w = b.Apri("Ricerca e indice");
  EXPECT_EQ(Trova<QPlainTextEdit>(w.get(), "velParoleEscluse")->toPlainText(), "saluti");
}

TEST(SettingsWindow, RemovingTheLastTrustedSenderShowsTheEmptyNote) {
  Banco b;
  b.settings.ImpostaFidato("zeta@b.test", true);
  b.settings.ImpostaFidato("Alfa@B.test", true);
  auto w = b.Apri("Lettura");
  EXPECT_FALSE(Trova<QLabel>(w.get(), "velNessunFidato"));
  auto* primo = Trova<QWidget>(w.get(), "velFidato0");
  ASSERT_TRUE(primo);
  EXPECT_TRUE(primo->findChild<QLabel*>()->text() == "alfa@b.test");  // ascending order
  // Row 0 is used both times: after the first removal the remaining sender moves up to velFidato0.
  // It is looked up on each pass because the row from the pass before may no longer exist.
  for (int i = 0; i < 2; ++i) {
    QTest::mouseClick(Trova<QWidget>(w.get(), "velFidato0")->findChild<QPushButton*>("velRimuoviFidato"), Qt::LeftButton);
    Eventi();
  }
  EXPECT_TRUE(b.settings.MittentiFidati().empty());
  EXPECT_TRUE(Trova<QLabel>(w.get(), "velNessunFidato"));
}

// Stores three messages, keeps the rebuild from finishing by holding the gate on another thread,
// and then checks the button and the two labels before and after letting it go.
TEST(SettingsWindow, IndexRebuildKeepsItsButtonDisabledUntilItEnds) {
  Banco b;
  b.posta->Salva(velpostaprova::NuovoAccount("a@b.test"), "pw");
  for (int i = 0; i < 3; ++i) (void)b.posta->Archivio().Salva("a@b.test", {"INBOX"}, Eml(i), 10 + i, {}, false);
  // The rebuild waits for the synchronisation gate: held here, it cannot end before the check.
  std::promise<void> libera;
  // The task takes the gate and then blocks on the promise, so the moment of release is decided by
  // libera.set_value() below and not by a delay.
  auto presa = std::async(std::launch::async, [&] {
    b.posta->SemaforoGiro.Attendi({});
    VelSospensione s(b.posta->SemaforoGiro);
    libera.get_future().wait();
  });
  auto w = b.Apri("Ricerca e indice");
  auto* numeri = Trova<QLabel>(w.get(), "velStatisticheIndice");
  // The numbers arrive after the page is built, so they are waited for. This first check reads
  // just the archive count, as the index is yet to be rebuilt.
  ASSERT_TRUE(Finche([&] { return numeri->text().startsWith("3 messaggi in archivio"); })) << numeri->text().toStdString();
  auto* pulsante = Trova<QPushButton>(w.get(), "velRicostruisci");
  QTest::mouseClick(pulsante, Qt::LeftButton);
  EXPECT_FALSE(pulsante->isEnabled());
  EXPECT_EQ(Trova<QLabel>(w.get(), "velStatoIndice")->text(), "Ricostruzione in corso…");
  // Running the events repeatedly gives an early completion the chance to show itself. A single
  // check right after the click would also pass if the button came back a moment later.
  for (int i = 0; i < 20; ++i) Eventi();
  EXPECT_FALSE(pulsante->isEnabled());
  // The release must come before presa.get(), which waits for the task to end: the other way
  // round, both sides would wait for each other.
  libera.set_value();
  presa.get();
  ASSERT_TRUE(Finche([&] { return pulsante->isEnabled(); }));
  EXPECT_EQ(Trova<QLabel>(w.get(), "velStatoIndice")->text(), "Indice ricostruito: 3 messaggi.");
  // The statistics have to be refreshed as well when the rebuild ends: the label now counts three
  // messages in the index beside the three in the archive.
  ASSERT_TRUE(Finche([&] { return numeri->text().startsWith("3 messaggi in archivio, 3 nell'indice"); }))
      << numeri->text().toStdString();
}

// The state of an update check belongs to the window rather than to the page, so it must survive
// leaving "Avanzate" and coming back. The test first answers the check by hand, then uses the real
// updater, then a window that was given no check.
TEST(SettingsWindow, UpdateCheckLineOutlivesSectionChanges) {
  Banco b;
  std::function<void(std::optional<VelControlloAggiornamenti>)> risposta;
  int controlli = 0;
  auto c = b.Contesto();
  c.ControllaAggiornamenti = [&](bool forza, std::function<void(std::optional<VelControlloAggiornamenti>)> esito) {
    EXPECT_TRUE(forza);
    ++controlli;
    risposta = std::move(esito);
  };
  SettingsWindow w(c, "Avanzate");
  w.show();
  Eventi();
  QTest::mouseClick(Trova<QPushButton>(&w, "velControllaOra"), Qt::LeftButton);
  EXPECT_EQ(w.StatoAggiornamenti()->text(), "Controllo in corso…");
  VelControlloAggiornamenti r;
  r.Esito = VelEsitoAggiornamento::Errore;
  r.Messaggio = "rete assente";
  risposta(r);
  EXPECT_EQ(w.StatoAggiornamenti()->text(), "Controllo non riuscito: rete assente");
  w.Elenco()->setCurrentRow(0);
  Eventi();
  // Rows 0 and 13 are "Generale" and "Avanzate". The label is looked up again afterwards because
  // returning builds a new page, and the counter below shows that the return did not start a
  // second check.
  w.Elenco()->setCurrentRow(13);
  Eventi();
  auto* linea = Trova<QLabel>(&w, "velStatoAggiornamenti");
  ASSERT_TRUE(linea);
  // isVisibleTo() asks whether the label would show if the window did, so the result does not
  // depend on the state of the window itself.
  EXPECT_TRUE(linea->isVisibleTo(&w));
  EXPECT_EQ(linea->text(), "Controllo non riuscito: rete assente");
  EXPECT_EQ(controlli, 1);
  // The stand-in check: the updater itself, here against a list address nobody answers.
  {
    VelAggiornamenti servizio((b.profilo.dir / "cache").string(), "1.0.0",
                              "http://127.0.0.1:" + std::to_string(velpeer::PortaLibera()) + "/aggiornamenti.json", "");
    auto c2 = b.Contesto();
    // The check uses both the updater and the worker. The updater is declared before the window,
    // so it is destroyed after it and is still there while the window waits for the reply.
    c2.ControllaAggiornamenti = SettingsWindow::ControlloDiRiserva(servizio, b.worker);
    SettingsWindow w3(c2, "Avanzate");
    QTest::mouseClick(Trova<QPushButton>(&w3, "velControllaOra"), Qt::LeftButton);
    EXPECT_EQ(w3.StatoAggiornamenti()->text(), "Controllo in corso…");
    // The prefix is waited for and the full sentence compared afterwards, so a wrong reason fails
    // with both texts shown instead of as a plain timeout.
    ASSERT_TRUE(Finche([&] { return w3.StatoAggiornamenti()->text().startsWith("Controllo non riuscito: "); }))
        << w3.StatoAggiornamenti()->text().toStdString();
    // Nothing answers there: the user's words, not the HTTP library's.
    EXPECT_EQ(w3.StatoAggiornamenti()->text().toStdString(),
              "Controllo non riuscito: Non riesco a raggiungere 127.0.0.1: controlla la connessione e l'indirizzo.");
  }
  // Without the main window's check (opened from the compose window) the button does nothing.
  auto w2 = b.Apri("Avanzate");
  QTest::mouseClick(Trova<QPushButton>(w2.get(), "velControllaOra"), Qt::LeftButton);
  EXPECT_EQ(w2->StatoAggiornamenti()->text(), "");
}

TEST(SettingsWindow, CopyChangesOnlyThePressedButton) {
  Banco b;
  auto w = b.Apri("Assistenti AI");
  // The three buttons share one object name, as do the three text boxes. They are paired by
  // position: button 1 must copy text 1. Pressing the middle one leaves a neighbour on either side
  // to reveal a change applied too widely.
  auto pulsanti = w->findChildren<QPushButton*>("velCopia");
  ASSERT_EQ(pulsanti.size(), 3);
  auto testi = w->findChildren<QPlainTextEdit*>("velTestoDaCopiare");
  ASSERT_EQ(testi.size(), 3);
  EXPECT_TRUE(testi[0]->toPlainText().startsWith("{\n  \"mcpServers\": {"));
  EXPECT_TRUE(testi[1]->toPlainText().startsWith("claude mcp add --scope user velastro -- "));
  EXPECT_TRUE(testi[2]->toPlainText().endsWith(" --mcp"));
  QTest::mouseClick(pulsanti[1], Qt::LeftButton);
  // The result of the copy is checked only where the platform offers a clipboard. The two
  // untouched buttons are checked in either case.
  if (QGuiApplication::clipboard()) {
    EXPECT_EQ(pulsanti[1]->text(), "Copiato ✓");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), testi[1]->toPlainText());
  }
  EXPECT_EQ(pulsanti[0]->text(), "Copia");
  EXPECT_EQ(pulsanti[2]->text(), "Copia");
}

// The restart button depends on a choice made in the page on show. The test makes one, takes it
// back, and then makes another before leaving, to tell the stored language from the state of the
// page.
TEST(SettingsWindow, LanguageChoiceOffersTheRestart) {
  Banco b;
  auto w = b.Apri("Generale");
  auto* lingua = Trova<QComboBox>(w.get(), "velLingua");
  auto* riavvia = Trova<QPushButton>(w.get(), "velRiavviaLingua");
  EXPECT_EQ(lingua->itemText(0), "Come il sistema (Italiano)");
  EXPECT_EQ(lingua->itemText(2), "English");
  EXPECT_FALSE(riavvia->isVisibleTo(w.get()));
  // Unlike the calendar boxes above, this one is driven by setCurrentIndex(), so the page must
  // react to the index change itself. The restart is only counted by Banco, and the test process
  // goes on.
  lingua->setCurrentIndex(2);
  EXPECT_EQ(b.settings.Lingua(), "en");
  EXPECT_TRUE(riavvia->isVisibleTo(w.get()));
  QTest::mouseClick(riavvia, Qt::LeftButton);
  EXPECT_EQ(b.riavvii, 1);
  // Entry 0 follows the system and is stored as an empty string. It is also the choice the page
  // started with, so no restart is left to offer.
  lingua->setCurrentIndex(0);
  EXPECT_EQ(b.settings.Lingua(), "");
  EXPECT_FALSE(riavvia->isVisibleTo(w.get()));
  lingua->setCurrentIndex(9);
  // Leaving and coming back: the page starts with the button hidden.
  w->Elenco()->setCurrentRow(1);
  Eventi();
  w->Elenco()->setCurrentRow(0);
  Eventi();
  // The new page selects entry 9 from the stored setting. Doing so must not count as a fresh
  // choice, or the restart button would appear as soon as the page was built.
  EXPECT_EQ(Trova<QComboBox>(w.get(), "velLingua")->currentIndex(), 9);
  EXPECT_FALSE(Trova<QPushButton>(w.get(), "velRiavviaLingua")->isVisibleTo(w.get()));
}

// Makes the system refuse first and accept afterwards, with the same check box. On refusal both
// the box and the stored setting must go back, so the page cannot claim a start that was not
// registered.
TEST(SettingsWindow, RefusedLogInStartIsRolledBackWithTheReason) {
  Banco b;
  // The autostart folder cannot be made: a file stands in its place.
  fs::create_directories(fs::path(VelPaths::CartellaConfig()));
  veltest::ScriviFile(fs::path(VelPaths::CartellaConfig()) / "autostart", "x");
  auto w = b.Apri("Generale");
  auto* box = Trova<QCheckBox>(w.get(), "velAvvioAccesso");
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  Eventi();
  EXPECT_FALSE(box->isChecked());
  EXPECT_FALSE(b.settings.AvvioAccesso());
  const QString stato = Trova<QLabel>(w.get(), "velStatoAvvio")->text();
  EXPECT_TRUE(stato.startsWith("Il sistema non ha permesso di cambiare l'avvio: ")) << stato.toStdString();
  // The fixed opening is 48 characters long with its final space, so a size above 49 requires at
  // least two characters of reason after it.
  EXPECT_GT(stato.size(), 49);
  // Accepted: the setting follows and the line says so.
  ASSERT_TRUE(fs::remove(fs::path(VelPaths::CartellaConfig()) / "autostart"));
  // The refusal text is cleared so that whatever the label says next comes from the second click.
  Trova<QLabel>(w.get(), "velStatoAvvio")->clear();
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  EXPECT_TRUE(box->isChecked());
  // Without a known executable there is nothing to register at log-in, so the setting and the
  // success text are checked only when one is found.
  if (VelAvvioAccesso::Eseguibile()) {
    EXPECT_TRUE(b.settings.AvvioAccesso());
    EXPECT_EQ(Trova<QLabel>(w.get(), "velStatoAvvio")->text().toStdString(), "Velastro partirà al prossimo accesso.");
  }
}

// Runs five refused folders through one window, then one accepted folder. The chosen folder comes
// from b.scelte, which stands in for the folder picker.
TEST(SettingsWindow, MoveChecksShowTheirTextsAndBookNothing) {
  Banco b;
  const std::string attuale = b.profilo.Archivio().string();
  fs::create_directories(b.profilo.dir / "piena");
  veltest::ScriviFile(b.profilo.dir / "piena" / "f.txt", "x");
  // A link to the archive: the folder under it lies inside the archive, the link is the archive.
  fs::create_directories(b.profilo.Archivio() / "sotto");
  fs::create_directory_symlink(b.profilo.Archivio(), b.profilo.dir / "collegamento");
  // Two expected texts are taken from Controlla() itself, dereferenced because it returns a
  // message when it refuses. The link cases are written out: "collegamento/sotto" is really the
  // archive's "sotto", so comparing paths as plain text would miss that it lies inside.
  const std::vector<std::pair<std::string, std::string>> casi = {
      {attuale, "È già la cartella della posta."},
      {attuale + "/sotto", *VelSpostaArchivio::Controlla(attuale, attuale + "/sotto")},
      {(b.profilo.dir / "piena").string(), *VelSpostaArchivio::Controlla(attuale, (b.profilo.dir / "piena").string())},
      {(b.profilo.dir / "collegamento" / "sotto").string(), "La cartella nuova non può stare dentro quella attuale."},
      {(b.profilo.dir / "collegamento").string(), "È già la cartella della posta."},
  };
  auto w = b.Apri("Generale");
  for (const auto& [cartella, testo] : casi) {
    b.scelte = {cartella};
    QTest::mouseClick(Trova<QPushButton>(w.get(), "velCambiaCartella"), Qt::LeftButton);
    auto* stato = Trova<QLabel>(w.get(), "velStatoSpostamento");
    // The text is captured under a name of its own because testo is a structured binding, and
    // lambdas could not capture those before C++20.
    ASSERT_TRUE(Finche([&, &atteso = testo] { return stato->text().toStdString() == atteso; }))
        << stato->text().toStdString();
    // Checked after each refusal: a booking left behind would be carried out at the next start
    // even though the page had said no.
    EXPECT_FALSE(VelSpostaArchivio::InAttesa(VelPaths::CartellaDatiPredefinita()));
  }
  // A good folder: asked, booked, "Dopo" shows the two lines, and the rebuilt page reads the booking.
  const std::string nuova = (b.profilo.dir / "nuova").string();
  b.scelte = {nuova};
  QTest::mouseClick(Trova<QPushButton>(w.get(), "velCambiaCartella"), Qt::LeftButton);
  // Two questions come in this order: the first confirms the move and books it, the second offers
  // the restart. Answering "Dopo" puts off the restart, not the booking, as the check on
  // InAttesa() shows.
  ASSERT_TRUE(Premi(w.get(), "Sposta"));
  ASSERT_TRUE(Premi(w.get(), "Dopo"));
  const QString atteso = "La posta verrà spostata al prossimo avvio di Velastro.\n" + QString::fromStdString(nuova);
  EXPECT_EQ(Trova<QLabel>(w.get(), "velStatoSpostamento")->text(), atteso);
  ASSERT_TRUE(VelSpostaArchivio::InAttesa(VelPaths::CartellaDatiPredefinita()));
  // Rebuilding the page discards the label just read. The same text can then come only from the
  // booking on disk.
  w->Mostra("Generale");
  Eventi();
  EXPECT_EQ(Trova<QLabel>(w.get(), "velStatoSpostamento")->text(), atteso);
}

// Goes through backup, restore and configuration in one window. They share a running state,
// FlussoInCorso(), which blocks the others, so each part waits for its own final text before the
// next one begins.
TEST(SettingsWindow, BackupRestoreAndConfigurationFlows) {
  Banco b;
  b.posta->Salva(velpostaprova::NuovoAccount("a@b.test"), "pw");
  for (int i = 0; i < 3; ++i) (void)b.posta->Archivio().Salva("a@b.test", {"INBOX"}, Eml(i), 10 + i, {}, false);
  b.settings.Salva((fs::path(VelPaths::CartellaConfig()) / "settings.json").string());
  auto w = b.Apri("Generale");
  auto* esporta = Trova<QPushButton>(w.get(), "velBackupEsporta");
  auto* ripristina = Trova<QPushButton>(w.get(), "velBackupRipristina");
  auto* esportaConf = Trova<QPushButton>(w.get(), "velImpEsporta");
  auto* importaConf = Trova<QPushButton>(w.get(), "velImpImporta");
  auto* stato = Trova<QLabel>(w.get(), "velStatoBackup");

  // While a backup runs the other flows wait (no second backup into the same file).
  const fs::path zip = b.profilo.dir / "backup.zip";
  std::promise<void> via;
  // The real writer is kept and wrapped so that it waits for the promise, which holds the backup
  // in its running state for as long as the test needs. The wrapper serves one run: a second
  // get_future() on the same promise would throw, so the real writer is put back before the next
  // backup.
  auto scrittore = b.posta->EsportaBackup;
  b.posta->EsportaBackup = [&, scrittore](const fs::path& d, const VelPercorsiBackup& p, int32_t m, int32_t a,
                                          const std::function<void(int64_t)>& av, std::stop_token st) {
    via.get_future().wait();
    return scrittore(d, p, m, a, av, st);
  };
  b.scelte = {zip.string()};
  QTest::mouseClick(esporta, Qt::LeftButton);
  EXPECT_TRUE(w->FlussoInCorso());
  EXPECT_EQ(stato->text(), "Scrivo il backup… (la sincronizzazione aspetta che finisca)");
  EXPECT_TRUE(Trova<QProgressBar>(w.get(), "velBarraBackup")->isVisibleTo(w.get()));
  // All four buttons are disabled, not just the one pressed, since any of these flows could
  // otherwise start while the backup is being written.
  for (auto* p : {esporta, ripristina, esportaConf, importaConf}) EXPECT_FALSE(p->isEnabled());
  // A page built meanwhile starts with them disabled too.
  w->Mostra("Generale");
  Eventi();
  // Mostra() replaced the page, so the pointers taken before it are no longer valid. Just these
  // two are renewed here; the restore and configuration buttons are looked up again where they are
  // pressed.
  stato = Trova<QLabel>(w.get(), "velStatoBackup");
  esporta = Trova<QPushButton>(w.get(), "velBackupEsporta");
  EXPECT_FALSE(esporta->isEnabled());
  via.set_value();
  ASSERT_TRUE(Finche([&] { return !w->FlussoInCorso(); }));
  // The page built before the end is gone; the new one reports nothing but is usable again.
  EXPECT_TRUE(esporta->isEnabled());
  ASSERT_TRUE(fs::exists(zip));
  // The archive is also tested with an independent program, where installed: "unzip -tq" checks
  // the stored data and ends with 0 when it is intact.
  if (fs::exists("/usr/bin/unzip")) {
    EXPECT_EQ(std::system(("unzip -tq '" + zip.string() + "' >/dev/null").c_str()), 0);
  }

  // A backup that reports: the count grouped, the size, the path.
  b.posta->EsportaBackup = scrittore;
  const fs::path zip2 = b.profilo.dir / "backup2.zip";
  b.scelte = {zip2.string()};
  QTest::mouseClick(esporta, Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return stato->text().startsWith("Backup completato: "); })) << stato->text().toStdString();
  // The count matches the three messages stored at the top, and the path follows on a second line.
  // Between them stands the size, which is left out of the comparison.
  EXPECT_TRUE(stato->text().startsWith("Backup completato: 3 mail, "));
  EXPECT_TRUE(stato->text().endsWith("\n" + QString::fromStdString(zip2.string())));
  EXPECT_FALSE(Trova<QProgressBar>(w.get(), "velBarraBackup")->isVisibleTo(w.get()));
  // A backup into a folder that is not there fails with its reason.
  b.scelte = {(b.profilo.dir / "manca" / "b.zip").string()};
  QTest::mouseClick(esporta, Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return stato->text().startsWith("Backup non riuscito: "); })) << stato->text().toStdString();

  // Restore: question, staging, "Dopo".
  b.scelte = {zip2.string()};
  QTest::mouseClick(Trova<QPushButton>(w.get(), "velBackupRipristina"), Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
  EXPECT_TRUE(Dialogo(w.get())->findChild<QLabel*>("velTesto") == nullptr ||
              Dialogo(w.get())->findChild<QLabel*>("velTesto")->text().contains("3 mail, 1 account"));
  // The first answer accepts the restore and stages it; the second declines the restart. The
  // staged restore has to remain for the next start, as RipristinoInAttesa() confirms.
  ASSERT_TRUE(Premi(w.get(), "Ripristina"));
  ASSERT_TRUE(Premi(w.get(), "Dopo"));
  EXPECT_EQ(stato->text(), "Il ripristino si completerà al prossimo avvio di Velastro.");
  EXPECT_TRUE(VelBackup::RipristinoInAttesa(VelPaths::CartellaDatiPredefinita()));
  // A file that is not a backup: its reason, nothing staged anew.
  const fs::path falso = b.profilo.dir / "falso.zip";
  veltest::ScriviFile(falso, "non uno zip");
  b.scelte = {falso.string()};
  QTest::mouseClick(Trova<QPushButton>(w.get(), "velBackupRipristina"), Qt::LeftButton);
  // Both conditions are needed: the label still holds "Il ripristino…" from the restore before, so
  // the end of the flow alone would not prove that the text is new.
  ASSERT_TRUE(Finche([&] { return !w->FlussoInCorso() && !stato->text().startsWith("Il ripristino"); }));
  EXPECT_FALSE(stato->text().isEmpty());

  // Configuration: export, then import (its account is there already: 0 added, settings applied).
  auto* statoConf = Trova<QLabel>(w.get(), "velStatoConfigurazione");
  const fs::path conf = b.profilo.dir / "velastro-config.json";
  b.settings.ImpostaIntervalloControlloMinuti(42);
  b.scelte = {conf.string()};
  QTest::mouseClick(Trova<QPushButton>(w.get(), "velImpEsporta"), Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return statoConf->text() == "Configurazione esportata."; })) << statoConf->text().toStdString();
  // The exported value was 42. Changing it to 5 before the import makes the final 42 proof that
  // the file was applied, and not a value that had simply stayed.
  b.settings.ImpostaIntervalloControlloMinuti(5);
  b.scelte = {conf.string()};
  QTest::mouseClick(Trova<QPushButton>(w.get(), "velImpImporta"), Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return statoConf->text().startsWith("Configurazione importata: "); })) << statoConf->text().toStdString();
  EXPECT_EQ(statoConf->text(),
            "Configurazione importata: 0 account aggiunti (manca la password: aprili in Impostazioni → Account).");
  EXPECT_EQ(b.settings.IntervalloControlloMinuti(), 42);
  // Another program's file.
  const fs::path altro = b.profilo.dir / "altro.json";
  // The file is valid JSON, so it passes as a format and has to be refused for the program it
  // names.
  veltest::ScriviFile(altro, "{\"Programma\":\"Altro\"}");
  b.scelte = {altro.string()};
  QTest::mouseClick(Trova<QPushButton>(w.get(), "velImpImporta"), Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return statoConf->text() == "Il file non è una configurazione di Velastro."; }))
      << statoConf->text().toStdString();
  EXPECT_FALSE(w->FlussoInCorso());
}

// Traces the order of three accounts: uno, due, tre becomes due, uno, tre after the move, then
// uno, tre, and finally uno alone. Only "tre" has stored mail, which decides which of the two
// removal questions appears.
TEST(SettingsWindow, AccountsReorderSwitchAndRemove) {
  Banco b;
  std::vector<VelAccount> a;
  for (auto ind : {"uno@b.test", "due@b.test", "tre@b.test"}) {
    a.push_back(velpostaprova::NuovoAccount(ind));
    b.posta->Salva(a.back(), "pw");
  }
  for (int i = 0; i < 5; ++i) (void)b.posta->Archivio().Salva("tre@b.test", {"INBOX"}, Eml(i), 10 + i, {}, false);
  auto w = b.Apri("Account");
  // Finds the block afresh at each call. Moving or removing an account rebuilds the page, so a
  // block kept in a variable could point to a destroyed widget.
  auto blocco = [&](int i) { return Trova<QWidget>(w.get(), ("velAccount" + std::to_string(i)).c_str()); };
  ASSERT_TRUE(blocco(2));
  EXPECT_FALSE(blocco(0)->findChild<QPushButton*>("velSu")->isEnabled());
  EXPECT_TRUE(blocco(0)->findChild<QPushButton*>("velGiu")->isEnabled());
  EXPECT_FALSE(blocco(2)->findChild<QPushButton*>("velGiu")->isEnabled());
  QTest::mouseClick(blocco(1)->findChild<QPushButton*>("velSu"), Qt::LeftButton);
  Eventi();
  EXPECT_EQ(b.posta->Account()[0]->Indirizzo, "due@b.test");
  EXPECT_NE(veltest::LeggiFile(b.profilo.FileAccount()).find("due@b.test"), std::string::npos);
  // The expected text starts with U+200E, the left-to-right mark, and passes the name and the
  // address through Isola() separately. A comparison with the plain visible text would fail.
  EXPECT_EQ(blocco(0)->findChild<QLabel*>("velDescrizione")->text().toStdString(),
            "\u200E" + velisola::Isola("Prova") + " <" + velisola::Isola("due@b.test") + ">");
  // Switching off: stored at once, the block unchanged until the next build.
  auto* attivo = blocco(0)->findChild<QCheckBox*>("velAttivo");
  QTest::mouseClick(attivo, Qt::LeftButton, {}, QPoint(8, attivo->height() / 2));
  ASSERT_TRUE(Finche([&] { return !b.posta->Account()[0]->Attivo; }));
  EXPECT_EQ(blocco(0)->findChild<QLabel*>("velDettaglio")->text().toStdString(),
            "\u200E" + velisola::Isola("imap.esempio.test:993") + " · Password");
  w->Mostra("Account");
  Eventi();
  EXPECT_EQ(blocco(0)->findChild<QLabel*>("velDettaglio")->text().toStdString(),
            "\u200E" + velisola::Isola("imap.esempio.test:993") + " · Password · disattivato");

  // No stored mail: a yes/no question.
  QTest::mouseClick(blocco(0)->findChild<QPushButton*>("velRimuovi"), Qt::LeftButton);
  ASSERT_TRUE(Premi(w.get(), "Rimuovi"));
  ASSERT_TRUE(Finche([&] { return b.posta->Account().size() == 2; }));
  // Five stored: keep, delete, cancel; "Annulla" removes nothing.
  ASSERT_TRUE(Finche([&] {
    // The account list shrinks before the page is rebuilt, so the test waits until block 1 really
    // is "tre". The null check covers the moment when there is no such block.
    return blocco(1) && blocco(1)->findChild<QLabel*>("velDescrizione")->text().toStdString() ==
                            "\u200E" + velisola::Isola("Prova") + " <" + velisola::Isola("tre@b.test") + ">";
  }));
  QTest::mouseClick(blocco(1)->findChild<QPushButton*>("velRimuovi"), Qt::LeftButton);
  ASSERT_TRUE(Finche([&] { return Dialogo(w.get()) != nullptr; }));
  EXPECT_EQ(Dialogo(w.get())->findChildren<QPushButton*>().size(), 3);
  ASSERT_TRUE(Premi(w.get(), "Annulla"));
  Eventi();
  EXPECT_EQ(b.posta->Account().size(), 2u);
  QTest::mouseClick(blocco(1)->findChild<QPushButton*>("velRimuovi"), Qt::LeftButton);
  ASSERT_TRUE(Premi(w.get(), "Rimuovi e cancella le mail"));
  ASSERT_TRUE(Finche([&] { return b.posta->Account().size() == 1; }));
  // The Id was kept in the local vector because the account itself is gone. Zero messages shows
  // that the mail went with it, as the chosen button says.
  EXPECT_EQ(b.posta->MailInArchivio(a[2].Id), 0);
  // The editor opens through its hook on a copy, and the page is rebuilt when it closes.
  std::optional<VelAccount> aperto;
  auto c = b.Contesto();
  c.ApriAccount = [&](QWidget*, std::optional<VelAccount> acc, SettingsWindow::Chiuso chiuso) {
    aperto = acc;
    chiuso();
  };
  SettingsWindow w2(c, "Account");
  Eventi();
  QTest::mouseClick(w2.findChild<QWidget*>("velAccount0")->findChild<QPushButton*>("velModifica"), Qt::LeftButton);
  ASSERT_TRUE(aperto);
  EXPECT_EQ(aperto->Indirizzo, "uno@b.test");
}

// A context whose Posta returns null stands for an engine that is still loading. Each page must
// build without it and show a waiting text, an empty note or a disabled button.
TEST(SettingsWindow, PagesWaitForTheEngine) {
  Banco b;
  auto c = b.Contesto();
  c.Posta = [] { return static_cast<VelPosta*>(nullptr); };
  SettingsWindow w(c, "Account");
  Eventi();
  EXPECT_EQ(Trova<QLabel>(&w, "velCaricamento")->text(), "Caricamento dell'archivio…");
  w.Mostra("Rubrica");
  EXPECT_TRUE(Trova<QLabel>(&w, "velNessunaRubrica"));
  EXPECT_FALSE(Trova<QPushButton>(&w, "velAggiornaRubriche")->isEnabled());
  w.Mostra("Ricerca e indice");
  Eventi();
  EXPECT_EQ(Trova<QLabel>(&w, "velStatisticheIndice")->text(), "Caricamento dell'archivio…");
  w.Mostra("Generale");
  // A path is queued for the picker, although none should open. That it is still in the list at
  // the end shows the click stopped before asking for a file.
  b.scelte = {(b.profilo.dir / "x.zip").string()};
  QTest::mouseClick(Trova<QPushButton>(&w, "velBackupEsporta"), Qt::LeftButton);
  EXPECT_FALSE(w.FlussoInCorso());
  EXPECT_EQ(b.scelte.size(), 1u);  // no picker either
}

}  // namespace SettingsWindowUiTest

namespace SettingsWindowUiTest {

// On a window taller than the page, the page's controls sit one under the other from the top (no
// note floating mid-page, no list pushed to the bottom), and the section list has air between rows.
TEST(SettingsWindow, PagesStartAtTheTopAndSectionRowsBreathe) {
  Banco b;
  auto w = b.Apri("Regole");
  w->resize(980, 1500);
  for (const char* sezione : {"Regole", "Etichette", "Ricerca e indice"}) {
    SCOPED_TRACE(sezione);
    // The row is derived from the section's name, so this loop keeps working if the order of the
    // sections changes.
    w->Elenco()->setCurrentRow(VelImpostazioniRegole::IndiceSezione(sezione));
    Eventi();
    ASSERT_EQ(w->SezioneMostrata(), sezione);
    QScrollArea* area = nullptr;
    for (auto* a : w->findChild<QWidget*>("velPagina")->findChildren<QScrollArea*>())
      if (!area) area = a;
    ASSERT_TRUE(area && area->widget());
    QWidget* pagina = area->widget();
    // The gaps can show only when there is room to spare, so a viewport above 900 pixels is
    // required before any measuring.
    ASSERT_GT(area->viewport()->height(), 900);
    // Takes the page's direct children alone, since nested controls would overlap their
    // containers. Hidden and zero-height widgets are left out because they occupy no space on
    // screen.
    std::vector<QRect> pezzi;
    for (auto* f : pagina->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (f->isVisible() && f->height() > 0) pezzi.push_back(f->geometry());
    ASSERT_FALSE(pezzi.empty());
    // The children come in the order they were added to their parent, which need not be their
    // order on screen. Sorting by top makes each comparison one between neighbours.
    std::sort(pezzi.begin(), pezzi.end(), [](const QRect& x, const QRect& y) { return x.top() < y.top(); });
    EXPECT_LE(pezzi.front().top(), 30);
    // QRect::bottom() is the last row inside the rectangle, top + height - 1, so touching pieces
    // differ by 1 and a limit of 24 allows 23 empty pixels. A piece at top 10 with height 30 ends
    // at 39; the next one may start at 63 at the latest.
    for (size_t i = 1; i < pezzi.size(); ++i)
      EXPECT_LE(pezzi[i].top() - pezzi[i - 1].bottom(), 24) << i << " of " << pezzi.size();
    // Catches a last piece pushed to the bottom: with a viewport 1400 pixels high, it must end
    // above 1000.
    EXPECT_LT(pezzi.back().bottom(), area->viewport()->height() / 2 + 300);
  }
  auto* l = w->Elenco();
  const QRect primo = l->visualItemRect(l->item(0)), secondo = l->visualItemRect(l->item(1));
  // By the same counting, a difference of 2 means at least one clear pixel between the rows. The
  // height check then ties the row to the font in use, so a larger font needs a taller row.
  EXPECT_GE(secondo.top() - primo.bottom(), 2);
  EXPECT_GE(primo.height(), QFontMetrics(l->font()).height() + 8);
}

}  // namespace SettingsWindowUiTest
