/*
 * Drives the tasks view through its own widgets and checks the result both on screen and in the
 * calendar service. A test saves tasks with Compito, opens the view with Vista, acts on a widget
 * found by its object name, then reads the rows through Titoli and Riga or the stored task through
 * Salvata. Edits reach the store and the screen later, by way of a worker queue and a redraw
 * timer, so a check on their outcome first waits with Attendi or Ridisegnata.
 */
#include "ui/calendario/AttivitaVista.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "tests/ui/calendario/ProvaCalendarioUi.h"

namespace attivitavistauitest {

using velcaluiprova::Attendi;
using velcaluiprova::L;

class AttivitaVistaUi : public velcaluiprova::ProvaCalendarioUi {
 protected:
  std::vector<std::string> mail_;
  // Owned here rather than by a parent widget, so that a test can destroy the view early with
  // reset(). As a member of the derived fixture it also goes before the base fixture's members.
  std::unique_ptr<AttivitaVista> vista_;

  // The mail hook is set before the view is built from the context. The wait for the first draw
  // means that tasks saved before this call are already listed when it returns.
  AttivitaVista* Vista() {
    contesto_.ApriMailDaMessageId = [this](const std::string& id) { mail_.push_back(id); };
    vista_ = std::make_unique<AttivitaVista>(contesto_);
    vista_->resize(1100, 700);
    vista_->show();
    EXPECT_TRUE(Attendi([&] { return vista_->Disegni() > 0; }));
    return vista_.get();
  }
  // Waits for the redraw that follows the service's change events.
  bool Ridisegnata() {
    // The count is taken on entry, so a redraw that has already happened does not satisfy the
    // wait. Call it while the redraw is still to come.
    const uint32_t prima = vista_->Disegni();
    return Attendi([&] { return vista_->Disegni() > prima && !vista_->Timer()->isActive() && worker_.InCoda() == 0; });
  }
  VelAttivita Compito(const std::string& titolo, std::optional<int64_t> scadenza = std::nullopt, bool fatta = false,
                      const std::string& note = "", int32_t priorita = 0) {
    VelAttivita a;
    a.Titolo = titolo;
    a.Elenco = std::string(VelAttivitaFile::IdLocale);
    if (scadenza) a.Scadenza = WDataOra::Locale(*scadenza);
    a.Fatta = fatta;
    a.Note = note;
    a.Priorita = priorita;
    C().SalvaAttivita(a);
    return a;
  }
  // Row texts as displayed, marks included: a priority 3 task reads "❗ Oggi" and one made from a
  // mail ends in "  ✉".
  std::vector<std::string> Titoli() {
    std::vector<std::string> v;
    for (int i = 0; i < vista_->Compiti()->count(); ++i) v.push_back(vista_->Compiti()->item(i)->text().toStdString());
    return v;
  }
  QListWidgetItem* Riga(int i) { return vista_->Compiti()->item(i); }
  // Reads the service, not the view, so it works after the view is gone. An unknown Uid gives
  // nullopt; the tests that dereference the result directly rely on the task still existing.
  std::optional<VelAttivita> Salvata(const std::string& uid) {
    for (const auto& a : C().Attivita(std::nullopt))
      if (a.Uid == uid) return a;
    return std::nullopt;
  }
};

TEST_F(AttivitaVistaUi, ListsCountOpenTasksAndRowsShowDueDatesAndMarks) {
  Compito("Ieri", L(2026, 3, 1));
  Compito("Oggi", L(2026, 3, 2), false, "", 3);
  Compito("Domani", L(2026, 3, 3));
  Compito("Lontano", L(2026, 3, 12));
  Compito("Fatta", L(2026, 3, 1), true);
  Vista();
  ASSERT_GE(vista_->Elenchi()->count(), 1);
  // Five tasks are saved but one is done, so the list counts 4.
  EXPECT_TRUE(vista_->Elenchi()->item(0)->text().endsWith("  (4)"));
  EXPECT_EQ(Titoli(), (std::vector<std::string>{"Ieri", "❗ Oggi", "Domani", "Lontano"}));
  std::vector<std::pair<QString, bool>> scadenze;
  for (int i = 0; i < 4; ++i) {
    scadenze.emplace_back(Riga(i)->data(AttivitaVista::RuoloScadenza).toString(),
                          Riga(i)->data(AttivitaVista::RuoloScaduta).toBool());
  }
  EXPECT_EQ(scadenze, (std::vector<std::pair<QString, bool>>{
                          {"dom 1 mar", true}, {"Oggi", false}, {"domani", false}, {"gio 12 mar", false}}));
  vista_->findChild<QCheckBox*>("velMostraFatte")->click();
  ASSERT_TRUE(Attendi([&] { return vista_->Compiti()->count() == 5; }));
  // The done task comes last although its due date ties with the earliest one: open tasks are
  // listed first.
  EXPECT_EQ(Riga(4)->data(AttivitaVista::RuoloScadenza).toString(), "dom 1 mar");
  EXPECT_FALSE(Riga(4)->data(AttivitaVista::RuoloScaduta).toBool()) << "done tasks are never shown overdue";
  EXPECT_TRUE(Riga(4)->font().strikeOut());
  EXPECT_EQ(Riga(4)->checkState(), Qt::Checked);
  EXPECT_EQ(Riga(0)->foreground().color(), VelTheme::Colore("VelTesto"));
  EXPECT_EQ(Riga(4)->foreground().color(), VelTheme::Colore("VelTestoTenue"));
}

TEST_F(AttivitaVistaUi, QuickAddSelectsTheNewTaskAndBlankAddsNothing) {
  Vista();
  auto* rapida = vista_->findChild<QLineEdit*>("velAggiuntaRapida");
  rapida->setText("   ");
  // The event is built by hand so that its accepted flag can be read afterwards: Enter on a blank
  // box must be consumed even though it adds nothing.
  QKeyEvent invio(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(rapida, &invio);
  EXPECT_TRUE(invio.isAccepted());
  EXPECT_TRUE(C().Attivita(std::nullopt).empty());
  rapida->setText("  Comprare il latte ");
  QTest::keyClick(rapida, Qt::Key_Return);
  EXPECT_TRUE(rapida->text().isEmpty());
  ASSERT_TRUE(Attendi([&] { return vista_->Scheda().has_value(); }));
  EXPECT_EQ(vista_->Scheda()->Titolo, "Comprare il latte");
  EXPECT_EQ(vista_->Compiti()->currentRow(), 0);
  EXPECT_EQ(vista_->findChild<QLineEdit*>("velTitoloScheda")->text(), "Comprare il latte");
  EXPECT_EQ(C().Attivita(std::nullopt).size(), 1u);
}

TEST_F(AttivitaVistaUi, TickingDoneHidesTheTaskUnlessDoneOnesAreShown) {
  const auto a = Compito("Spunta");
  Vista();
  ASSERT_EQ(vista_->Compiti()->count(), 1);
  Riga(0)->setCheckState(Qt::Checked);
  // The tick is saved and the row removed at different moments, so the wait covers both.
  // Dereferencing Salvata holds because ticking never removes the task from the store.
  ASSERT_TRUE(Attendi([&] { return Salvata(a.Uid)->Fatta && vista_->Compiti()->count() == 0; }));
  EXPECT_TRUE(Salvata(a.Uid)->FattaIl.has_value());
}

TEST_F(AttivitaVistaUi, SearchLooksInNotesAndLeavesTheCountsAlone) {
  Compito("Telefonare", std::nullopt, false, "chiedere del PREVENTIVO");
  Compito("Altro");
  Vista();
  const QString conteggio = vista_->Elenchi()->item(0)->text();
  // The surrounding blanks and the case must both be ignored for this to match "PREVENTIVO", which
  // stands only in the notes.
  vista_->Filtro("  preventivo ");
  ASSERT_TRUE(Attendi([&] { return vista_->Compiti()->count() == 1; }));
  EXPECT_EQ(Titoli(), (std::vector<std::string>{"Telefonare"}));
  EXPECT_EQ(vista_->Elenchi()->item(0)->text(), conteggio);
  vista_->Filtro("");
  ASSERT_TRUE(Attendi([&] { return vista_->Compiti()->count() == 2; }));
}

TEST_F(AttivitaVistaUi, CardKeepsAnEmptiedTitleAndAForeignPriority) {
  const auto a = Compito("Originale", std::nullopt, false, "note", 3);
  Vista();
  vista_->Compiti()->setCurrentRow(0);
  ASSERT_TRUE(vista_->Scheda());
  auto* priorita = vista_->findChild<QComboBox*>("velPriorita");
  EXPECT_EQ(priorita->currentText(), "Alta") << "3 is shown by its band";
  // Leaving the title box unchanged saves nothing.
  const auto prima = Salvata(a.Uid)->Modificata;
  vista_->SalvaScheda();
  // An empty queue right after the call shows that no save was even handed to the worker.
  EXPECT_EQ(worker_.InCoda(), 0u);
  EXPECT_EQ(Salvata(a.Uid)->Modificata, prima);
  // An emptied title keeps the old one; the notes change and the priority stays 3.
  vista_->findChild<QLineEdit*>("velTitoloScheda")->setText("   ");
  vista_->findChild<QPlainTextEdit*>("velNoteScheda")->setPlainText("altre note");
  vista_->SalvaScheda();
  ASSERT_TRUE(Attendi([&] { return Salvata(a.Uid)->Note == "altre note"; }));
  EXPECT_EQ(Salvata(a.Uid)->Titolo, "Originale");
  EXPECT_EQ(Salvata(a.Uid)->Priorita, 3);
  // The redraw caused by the saved notes has to finish first, so that the next choice is made on
  // the card as it stands afterwards. The combo box is looked up again for the same reason.
  ASSERT_TRUE(Ridisegnata());
  // Choosing another band writes it.
  vista_->findChild<QComboBox*>("velPriorita")->setCurrentIndex(3);
  ASSERT_TRUE(Attendi([&] { return Salvata(a.Uid)->Priorita == 9; }));
}

TEST_F(AttivitaVistaUi, DueDateClearsAndTheMailButtonCallsTheHook) {
  VelAttivita a = C().AttivitaDaMail("Rispondere", "<abc@x.test>", std::nullopt);
  a.Scadenza = WDataOra::Locale(L(2026, 3, 5));
  C().SalvaAttivita(a);
  Vista();
  vista_->Compiti()->setCurrentRow(0);
  ASSERT_TRUE(vista_->Scheda());
  EXPECT_TRUE(Titoli().at(0).ends_with("  ✉"));
  auto* mail = vista_->findChild<QPushButton*>("velApriMail");
  ASSERT_TRUE(mail);
  mail->click();
  // The hook runs inside click(), so no wait is needed, and it receives the message id with its
  // angle brackets.
  EXPECT_EQ(mail_, (std::vector<std::string>{"<abc@x.test>"}));
  EXPECT_EQ(vista_->findChild<QDateEdit*>("velDataScadenza")->date(), QDate(2026, 3, 5));
  vista_->findChild<QPushButton*>("velSenzaScadenza")->click();
  ASSERT_TRUE(Attendi([&] { return !Salvata(a.Uid)->Scadenza.has_value(); }));
}

TEST_F(AttivitaVistaUi, DeletingTheCardTaskLeavesTheEmptyCard) {
  const auto a = Compito("Da togliere");
  Vista();
  vista_->Compiti()->setCurrentRow(0);
  ASSERT_TRUE(vista_->Scheda());
  vista_->findChild<QPushButton*>("velEliminaAttivita")->click();
  ASSERT_TRUE(Attendi([&] { return !Salvata(a.Uid) && vista_->Compiti()->count() == 0; }));
  ASSERT_TRUE(Attendi([&] { return vista_->findChild<QLabel*>("velSceltaAttivita") != nullptr; }));
  EXPECT_EQ(vista_->findChild<QLabel*>("velSceltaAttivita")->text(), "Scegli un'attività per vederne la scheda.");
  EXPECT_FALSE(vista_->Scheda());
}

TEST_F(AttivitaVistaUi, ATitleBeingTypedIsSavedWhenTheViewGoes) {
  const auto a = Compito("Prima");
  Vista();
  vista_->Compiti()->setCurrentRow(0);
  vista_->findChild<QLineEdit*>("velTitoloScheda")->setText("Dopo");
  // Nothing has asked for a save yet: destroying the view must hand the typed title over itself.
  // The write may still be pending when reset() returns, hence the wait, which uses the service
  // alone because vista_ is now null.
  vista_.reset();
  ASSERT_TRUE(Attendi([&] { return Salvata(a.Uid)->Titolo == "Dopo"; }));
}

TEST_F(AttivitaVistaUi, ABurstOfChangesGivesOneRedraw) {
  Vista();
  const uint32_t prima = vista_->Disegni();
  for (int i = 0; i < 5; ++i) Compito("Lotto " + std::to_string(i));
  // Ridisegnata reads its starting count after all five saves, so it needs their redraw to be
  // pending still. A view that drew on each save would fail here or on the count below.
  ASSERT_TRUE(Ridisegnata());
  // Gives a second redraw the chance to arrive, since the count is only meaningful once late
  // events have run.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(vista_->Disegni(), prima + 1);
  EXPECT_EQ(vista_->Compiti()->count(), 5);
}

}  // namespace attivitavistauitest
