/*
 * Drives the event editor through its widgets, found by object name, and checks the results both
 * in the window and in the calendar service behind it. The fixture opens an editor asynchronously
 * on a record that the service builds, and tests then type into the fields and call Raccogli,
 * Salva or Elimina. Raccogli answers at once, while saves, deletes and their dialogs finish later,
 * so those steps wait on a condition with Attendi. Tests that only need the collected model build
 * the window directly on the stack.
 */
#include "ui/calendario/EventoWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "tests/ui/calendario/ProvaCalendarioUi.h"

namespace eventowindowuitest {

using velcaluiprova::Attendi;
using velcaluiprova::L;

class EventoWindowUi : public velcaluiprova::ProvaCalendarioUi {
 protected:
  // Parent of the windows opened through Apri; as a fixture member it outlives the test body that
  // uses them.
  QWidget proprietario_;

  // Opens the editor on a record built by the service and waits for it.
  EventoWindow* Apri(EventoWindow::Costruttore costruttore, bool conProprietario = true) {
    // A QPointer turns null if the window is destroyed, so the wait below ends only for a window
    // that still exists.
    QPointer<EventoWindow> aperta;
    EventoWindow::ApriAsync(conProprietario ? &proprietario_ : nullptr, contesto_, std::move(costruttore),
                            [&](EventoWindow* w) { aperta = w; });
    // ASSERT macros need a void function, so a failed wait is only recorded here and null is
    // returned. Callers therefore check the result with ASSERT_TRUE before using it.
    EXPECT_TRUE(Attendi([&] { return !aperta.isNull(); }));
    return aperta;
  }
  EventoWindow* ApriNuovo(int64_t inizio, bool tuttoIlGiorno = false) {
    return Apri([inizio, tuttoIlGiorno](VelCalendario& s) -> std::optional<VelEventoModifica> {
      // With no writable calendar CalendarioPerNuovo gives nullopt, and the first calendar is used
      // so that the editor still opens. The test of the refused save depends on this. The calendar
      // list must not be empty.
      auto id = EventoWindow::CalendarioPerNuovo(s.Calendari()).value_or(s.Calendari().front().Id);
      auto m = s.Nuovo(id, inizio, false, 0, tuttoIlGiorno);
      // Starting from no reminders lets a test expect exactly the ones it adds.
      m.Avvisi.clear();
      return m;
    });
  }
  EventoWindow* ApriEsistente(const std::string& uid, std::optional<int64_t> occorrenza = std::nullopt) {
    // The uid is captured by copy because the builder is handed to an asynchronous open. A missing
    // occurrence is passed as a false flag with 0 as filler.
    return Apri([this, uid, occorrenza](VelCalendario& s) {
      return s.PerModifica(personale_, uid, occorrenza.has_value(), occorrenza.value_or(0));
    });
  }
  // Looks up a child by both type and object name. A miss is reported by name but still returns
  // null, so this is for widgets that must exist; tests of an absent widget call findChild
  // directly.
  template <class W>
  static W* F(EventoWindow* w, const char* nome) {
    auto* x = w->findChild<W*>(nome);
    EXPECT_TRUE(x) << nome;
    return x;
  }
  // Saves and waits for the window to close.
  static bool SalvaEChiudi(EventoWindow* w) {
    // Taken before saving, because the window may be destroyed while waiting. Destroyed and hidden
    // both count as closed; a save that leaves the editor open with an error makes this return
    // false.
    QPointer<EventoWindow> p(w);
    w->Salva();
    return Attendi([&] { return p.isNull() || !p->isVisible(); });
  }
};

TEST_F(EventoWindowUi, NewEventIsSavedWithTheTypedTimesAndReminder) {
  proprietario_.show();
  EventoWindow* w = ApriNuovo(L(2026, 3, 4, 9, 0));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->windowTitle(), "Nuovo evento · Velastro");
  EXPECT_EQ(w->windowModality(), Qt::WindowModal);
  // The second half accepts a run in which no widget of the application holds the focus, for
  // example when the window was never activated.
  EXPECT_TRUE(F<QLineEdit>(w, "velTitolo")->hasFocus() || !QApplication::focusWidget());
  EXPECT_EQ(F<QLineEdit>(w, "velOraInizio")->text(), "09:00");
  EXPECT_EQ(F<QLineEdit>(w, "velOraFine")->text(), "10:00");
  EXPECT_FALSE(w->findChild<QPushButton*>("velElimina")) << "no delete for a new event";
  F<QLineEdit>(w, "velTitolo")->setText("  Revisione  ");
  F<QLineEdit>(w, "velLuogo")->setText("Sala blu");
  // Two looser spellings of a time: a dot as separator gives 14:05, and four digits without a
  // separator give 15:30.
  F<QLineEdit>(w, "velOraInizio")->setText("14.05");
  F<QLineEdit>(w, "velOraFine")->setText("1530");
  QTest::mouseClick(F<QPushButton>(w, "velAggiungiPromemoria"), Qt::LeftButton);
  ASSERT_TRUE(SalvaEChiudi(w));
  auto o = Trova("Revisione", L(2026, 3, 4), L(2026, 3, 5));
  ASSERT_TRUE(o) << "saved with the title trimmed";
  EXPECT_EQ(o->Inizio, L(2026, 3, 4, 14, 5));
  EXPECT_EQ(o->Fine, L(2026, 3, 4, 15, 30));
  EXPECT_EQ(o->Luogo.value_or(""), "Sala blu");
  // Reminders are read back from the service through a fresh record, since the window has closed
  // by now. One click on the add button must have produced a single lead of 15 minutes.
  auto m = C().PerModifica(personale_, o->Uid, false, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Avvisi, (std::vector<VelAvviso>{{15, false}}));
}

TEST_F(EventoWindowUi, InvalidTimesAndDatesShowTheErrorAndChangeNothing) {
  EventoWindow* w = ApriNuovo(L(2026, 3, 4, 9, 0));
  ASSERT_TRUE(w);
  // 24:00 is past the last hour and 9:5 has a single minute digit, so neither parses. In the last
  // row both times parse, but the end falls one minute before the start.
  struct Caso {
    const char* inizio;
    const char* fine;
    const char* errore;
  } casi[] = {
      {"24:00", "10:00", "Data o ora non valida (es. 9:30)."},
      {"9:5", "10:00", "Data o ora non valida (es. 9:30)."},
      {"nove", "10:00", "Data o ora non valida (es. 9:30)."},
      {"", "10:00", "Data o ora non valida (es. 9:30)."},
      {"9:00", "", "Data o ora non valida (es. 9:30)."},
      {"11:00", "10:59", "La fine è prima dell'inizio."},
  };
  // A copy, not a reference, so that the start can be compared after each refused attempt. The
  // same window serves all the cases.
  const VelEventoModifica prima = w->Modello();
  for (const auto& c : casi) {
    F<QLineEdit>(w, "velOraInizio")->setText(c.inizio);
    F<QLineEdit>(w, "velOraFine")->setText(c.fine);
    EXPECT_FALSE(w->Raccogli()) << c.inizio << " " << c.fine;
    EXPECT_EQ(w->Errore().toStdString(), c.errore) << c.inizio << " " << c.fine;
    EXPECT_EQ(w->Modello().Inizio, prima.Inizio);
  }
  // An emptied date picker is invalid too.
  F<QLineEdit>(w, "velOraInizio")->setText("9");
  // A bare hour is valid and means 9:00, which leaves the date as the only reason for the refusal
  // below.
  F<QLineEdit>(w, "velOraFine")->setText("9");
  // This date counts as an empty picker, so Raccogli refuses it with the format error and not with
  // the one about the order of start and end.
  F<QDateEdit>(w, "velDataFine")->setDate(QDate(1900, 1, 1));
  EXPECT_FALSE(w->Raccogli());
  EXPECT_EQ(w->Errore().toStdString(), "Data o ora non valida (es. 9:30).");
  // Equal start and end are accepted.
  F<QDateEdit>(w, "velDataFine")->setDate(QDate(2026, 3, 4));
  EXPECT_TRUE(w->Raccogli());
  EXPECT_EQ(w->Modello().Inizio, L(2026, 3, 4, 9, 0));
  EXPECT_EQ(w->Modello().Fine, L(2026, 3, 4, 9, 0));
  w->close();
}

TEST_F(EventoWindowUi, AllDayEndIsTheLastDayShownAndTheNextMidnightStored) {
  // The stored end is exclusive: 3 March to midnight of 6 March covers the 3rd, 4th and 5th, so
  // the picker shows the 5th. Collecting adds the day back.
  const std::string uid = Evento("Fiera", L(2026, 3, 3), L(2026, 3, 6), true);
  EventoWindow* w = ApriEsistente(uid);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->windowTitle(), "Fiera · Velastro");
  EXPECT_EQ(F<QDateEdit>(w, "velDataFine")->date(), QDate(2026, 3, 5));
  EXPECT_TRUE(F<QCheckBox>(w, "velTuttoIlGiorno")->isChecked());
  EXPECT_TRUE(F<QLineEdit>(w, "velOraInizio")->isHidden());
  F<QLineEdit>(w, "velOraInizio")->setText("zz");  // not read while all day
  EXPECT_TRUE(w->Raccogli());
  EXPECT_EQ(w->Modello().Inizio, L(2026, 3, 3));
  EXPECT_EQ(w->Modello().Fine, L(2026, 3, 6));
  F<QCheckBox>(w, "velTuttoIlGiorno")->setChecked(false);
  EXPECT_FALSE(F<QLineEdit>(w, "velOraInizio")->isHidden());
  EXPECT_EQ(F<QLineEdit>(w, "velOraInizio")->text(), "zz") << "the earlier text comes back";
  // Moving the start date moves the end date by as many days.
  F<QCheckBox>(w, "velTuttoIlGiorno")->setChecked(true);
  F<QDateEdit>(w, "velDataInizio")->setDate(QDate(2026, 3, 10));
  // The start moved from the 3rd to the 10th, seven days, so the shown end goes from the 5th to
  // the 12th and the stored end becomes the 13th.
  EXPECT_EQ(F<QDateEdit>(w, "velDataFine")->date(), QDate(2026, 3, 12));
  ASSERT_TRUE(SalvaEChiudi(w));
  auto o = Trova("Fiera", L(2026, 3, 1), L(2026, 3, 20));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Inizio, L(2026, 3, 10));
  EXPECT_EQ(o->Fine, L(2026, 3, 13));
}

TEST_F(EventoWindowUi, ReminderRowsUpToFiveWithTheButtonAndForeignLeadsKept) {
  auto m = C().Nuovo(personale_, L(2026, 3, 5, 9), true, L(2026, 3, 5, 10), false);
  m.Titolo = "Sette";
  // Seven reminders exceed the five at which the add button disappears, and 45 is not among the
  // offered leads. Loading must keep them all, including the flags set on 5 and 45.
  m.Avvisi = {{0, false}, {5, true}, {10, false}, {15, false}, {30, false}, {45, true}, {10080, false}};
  const std::string uid = C().Salva(m, VelAmbito::Tutte);
  EventoWindow* w = ApriEsistente(uid);
  ASSERT_TRUE(w);
  // Searched again on each call, because rows come and go during the test.
  auto righe = [&] { return w->findChildren<QWidget*>("velAvviso"); };
  ASSERT_EQ(righe().size(), 7u);
  EXPECT_TRUE(F<QPushButton>(w, "velAggiungiPromemoria")->isHidden());
  // Rows follow the record's order; find them by their minutes.
  auto riga = [&](int minuti) -> QWidget* {
    for (QWidget* r : righe())
      if (r->findChild<QComboBox*>("velAnticipo")->currentData().toInt() == minuti) return r;
    return nullptr;
  };
  ASSERT_TRUE(riga(45));
  QComboBox* quarantacinque = riga(45)->findChild<QComboBox*>("velAnticipo");
  EXPECT_EQ(quarantacinque->currentText(), "45 minuti prima");
  EXPECT_EQ(quarantacinque->count(), 10) << "nine offered leads and the row's own";
  EXPECT_EQ(riga(10080)->findChild<QComboBox*>("velAnticipo")->currentText(), "1 settimana prima");
  auto togli = [&](int minuti) { QTest::mouseClick(riga(minuti)->findChild<QToolButton*>("velTogli"), Qt::LeftButton); };
  togli(0);
  togli(5);
  // Seven less two is five, still at the limit; removing one more brings the button back.
  EXPECT_TRUE(F<QPushButton>(w, "velAggiungiPromemoria")->isHidden()) << "five rows left";
  togli(10);
  EXPECT_EQ(righe().size(), 4u);
  EXPECT_FALSE(F<QPushButton>(w, "velAggiungiPromemoria")->isHidden());
  // Rows 15, 30, 45, 10080: nothing is above 10080, 0 is the first unused.
  EXPECT_EQ(w->ProssimoAnticipo(), 0);
  QTest::mouseClick(F<QPushButton>(w, "velAggiungiPromemoria"), Qt::LeftButton);
  EXPECT_TRUE(F<QPushButton>(w, "velAggiungiPromemoria")->isHidden());
  std::vector<VelAvviso> attesi;
  // The expected list keeps the model's order and flags, drops the three removed leads and puts
  // the new 0 last, where the added row stands.
  for (const auto& a : w->Modello().Avvisi)
    if (a.Minuti != 0 && a.Minuti != 5 && a.Minuti != 10) attesi.push_back(a);
  attesi.push_back({0, false});
  ASSERT_TRUE(w->Raccogli());
  EXPECT_EQ(w->Modello().Avvisi, attesi);
  // The expected list comes from the window's own model, so this separately checks that 45 kept
  // its flag; otherwise a flag lost on loading would go unnoticed.
  EXPECT_EQ(std::count(attesi.begin(), attesi.end(), VelAvviso{45, true}), 1);
  w->close();
}

TEST_F(EventoWindowUi, RepetitionChoicesAndTheLastDayPicker) {
  for (int r = 0; r <= 5; ++r) {
    auto m = C().Nuovo(personale_, L(2026, 3, 5, 9), true, L(2026, 3, 5, 10), false);
    // List index and enum value coincide. Value 5 is not normally offered, so a record that has it
    // gets a sixth entry; the last-day picker is enabled only for 1 to 4.
    m.Ripetizione = static_cast<VelRipetizione>(r);
    EventoWindow w(nullptr, contesto_, m, C().Calendari());
    auto* lista = w.findChild<QComboBox*>("velRipetizione");
    EXPECT_EQ(lista->count(), r == 5 ? 6 : 5) << r;
    EXPECT_EQ(lista->currentIndex(), r);
    EXPECT_EQ(w.findChild<QDateEdit*>("velFinoAl")->isEnabled(), r >= 1 && r <= 4) << r;
  }
  EventoWindow w(nullptr, contesto_, C().Nuovo(personale_, L(2026, 3, 5, 9), true, L(2026, 3, 5, 10), false),
                 C().Calendari());
  w.findChild<QComboBox*>("velRipetizione")->setCurrentIndex(2);
  w.findChild<QDateEdit*>("velFinoAl")->setDate(QDate(2026, 4, 30));
  ASSERT_TRUE(w.Raccogli());
  EXPECT_EQ(w.Modello().Ripetizione, VelRipetizione::OgniSettimana);
  EXPECT_TRUE(w.Modello().FinoAttivo);
  // The last day is stored as the midnight at which it begins, unlike the end of an all-day event,
  // which is the midnight after.
  EXPECT_EQ(w.Modello().FinoAl, L(2026, 4, 30));
  w.findChild<QComboBox*>("velRipetizione")->setCurrentIndex(0);
  ASSERT_TRUE(w.Raccogli());
  EXPECT_FALSE(w.Modello().FinoAttivo) << "the picker is off without repetition";
}

TEST_F(EventoWindowUi, ReadOnlyEventOpensDisabledAndCtrlEnterDoesNothing) {
  const std::string uid = Evento("Abbonato", L(2026, 3, 5, 9), L(2026, 3, 5, 10));
  // The event has to be stored first, since the service refuses changes once the calendar is
  // read-only.
  SoloLettura(personale_);
  EventoWindow* w = ApriEsistente(uid);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Modello().SoloLettura);
  for (const char* n : {"velTitolo", "velLuogo", "velOraInizio", "velDataFine", "velRipetizione", "velCalendario",
                        "velNote", "velTuttoIlGiorno", "velColori"})
    EXPECT_FALSE(w->findChild<QWidget*>(n)->isEnabled()) << n;
  EXPECT_FALSE(w->findChild<QPushButton*>("velSalva"));
  EXPECT_FALSE(w->findChild<QPushButton*>("velElimina"));
  // Sent by hand so that the accepted flag can be read afterwards; an ignored shortcut leaves it
  // cleared.
  QKeyEvent invio(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
  QApplication::sendEvent(w, &invio);
  EXPECT_FALSE(invio.isAccepted());
  EXPECT_FALSE(w->Occupato());
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_TRUE(Attendi([&] { return !w || !w->isVisible(); }));
}

TEST_F(EventoWindowUi, NewEventGoesToAWritableCalendarOrIsRefused) {
  auto cal = [](const char* id, bool visibile, bool soloLettura) {
    VelCalendarioVista v;
    v.Id = id;
    v.Visibile = visibile;
    v.SoloLettura = soloLettura;
    return v;
  };
  const auto a = cal("a", true, true), b = cal("b", false, false), c = cal("c", true, false);
  // A visible writable calendar wins even when listed last. Without one, a hidden writable
  // calendar is taken, and read-only ones are never chosen.
  EXPECT_EQ(EventoWindow::CalendarioPerNuovo({a, b, c}), "c");
  EXPECT_EQ(EventoWindow::CalendarioPerNuovo({a, b}), "b") << "a hidden writable one before a read-only one";
  EXPECT_EQ(EventoWindow::CalendarioPerNuovo({a}), std::nullopt);

  // With every calendar read-only the editor says so and nothing is stored.
  SoloLettura(personale_);
  EventoWindow* w = ApriNuovo(L(2026, 3, 4, 9, 0));
  ASSERT_TRUE(w);
  F<QLineEdit>(w, "velTitolo")->setText("Perso?");
  w->Salva();
  // Checked without waiting: this refusal happens inside Salva, before any job starts, so the
  // window is not busy either.
  EXPECT_EQ(w->Errore().toStdString(), "Nessun calendario può ricevere l'evento: tutti sono di sola lettura.");
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->Occupato());
  EXPECT_TRUE(Righe(L(2026, 3, 1), L(2026, 3, 31)).empty());
  w->close();
}

TEST_F(EventoWindowUi, ServiceFailureDuringSaveOrDeleteShowsOnTheErrorLine) {
  const std::string uid = Evento("Cambia", L(2026, 3, 5, 9), L(2026, 3, 5, 10));
  EventoWindow* w = ApriEsistente(uid);
  ASSERT_TRUE(w);
  // The calendar turns read-only while the editor is open (a server changed its rights).
  SoloLettura(personale_);
  F<QLineEdit>(w, "velTitolo")->setText("Cambiato");
  QPointer<EventoWindow> p(w);
  w->Salva();
  ASSERT_TRUE(Attendi([&] { return !w->Occupato(); }));
  ASSERT_TRUE(p);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->Errore().isEmpty());
  // Finding the old title shows that the stored event is untouched, although the editor still
  // holds the new one.
  EXPECT_TRUE(Trova("Cambia", L(2026, 3, 5), L(2026, 3, 6)));

  w->Elimina();
  auto* conferma = velcaluiprova::Finestra<QDialog>("");
  // The confirmation is recognised as a visible child dialog of the editor, since Elimina only
  // asks and the deletion starts from the dialog's button.
  ASSERT_TRUE(Attendi([&] {
    for (auto* d : w->findChildren<QDialog*>())
      if (d->isVisible()) return (conferma = d) != nullptr;
    return false;
  }));
  QPushButton* elimina = nullptr;
  for (auto* b : conferma->findChildren<QPushButton*>())
    if (b->text() == "Elimina") elimina = b;
  ASSERT_TRUE(elimina);
  elimina->click();
  ASSERT_TRUE(Attendi([&] { return !w->Occupato() && !w->Errore().isEmpty(); }));
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(Trova("Cambia", L(2026, 3, 5), L(2026, 3, 6)));
  w->close();
}

TEST_F(EventoWindowUi, DeleteAsksAndRemovesTheEvent) {
  const std::string uid = Evento("Via", L(2026, 3, 5, 9), L(2026, 3, 5, 10));
  EventoWindow* w = ApriEsistente(uid);
  ASSERT_TRUE(w);
  QPointer<EventoWindow> p(w);
  w->Elimina();
  QDialog* conferma = nullptr;
  ASSERT_TRUE(Attendi([&] {
    for (auto* d : w->findChildren<QDialog*>())
      if (d->isVisible()) conferma = d;
    return conferma != nullptr;
  }));
  bool testo = false;
  for (auto* l : conferma->findChildren<QLabel*>()) testo = testo || l->text() == "Eliminare l'evento «Via»?";
  EXPECT_TRUE(testo);
  for (auto* b : conferma->findChildren<QPushButton*>())
    if (b->text() == "Elimina") b->click();
  ASSERT_TRUE(Attendi([&] { return p.isNull() || !p->isVisible(); }));
  EXPECT_FALSE(Trova("Via", L(2026, 3, 5), L(2026, 3, 6)));
}

TEST_F(EventoWindowUi, OccurrenceOfASeriesAsksTheScopeForSaveAndDelete) {
  const std::string uid = Evento("Ogni giorno", L(2026, 3, 2, 9), L(2026, 3, 2, 10), false, VelRipetizione::OgniGiorno);
  EventoWindow* w = ApriEsistente(uid, L(2026, 3, 4, 9));
  ASSERT_TRUE(w);
  F<QLineEdit>(w, "velTitolo")->setText("Solo mercoledì");
  QPointer<EventoWindow> p(w);
  w->Salva();
  QDialog* ambito = nullptr;
  ASSERT_TRUE(Attendi([&] { return (ambito = w->findChild<QDialog*>("velChiediAmbito")) != nullptr; }));
  EXPECT_EQ(ambito->windowTitle(), "Evento che si ripete");
  ambito->findChild<QPushButton*>("velAmbitoSolo")->click();
  ASSERT_TRUE(Attendi([&] { return p.isNull() || !p->isVisible(); }));
  std::vector<std::string> titoli;
  for (const auto& o : Righe(L(2026, 3, 3), L(2026, 3, 6))) titoli.push_back(o.Titolo);
  // The range ends before 6 March, so it holds the 3rd, 4th and 5th. Only the opened occurrence,
  // on the 4th, takes the new title.
  EXPECT_EQ(titoli, (std::vector<std::string>{"Ogni giorno", "Solo mercoledì", "Ogni giorno"}));

  // Cancelling the question keeps the editor open and changes nothing.
  w = ApriEsistente(uid, L(2026, 3, 5, 9));
  ASSERT_TRUE(w);
  w->Elimina();
  ASSERT_TRUE(Attendi([&] { return (ambito = w->findChild<QDialog*>("velChiediAmbito")) != nullptr; }));
  ambito->findChild<QPushButton*>("velAmbitoAnnulla")->click();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(Righe(L(2026, 3, 5), L(2026, 3, 6)).size(), 1u);
  w->Elimina();
  ASSERT_TRUE(Attendi([&] {
    // The cancelled dialog may still be a child of the window under the same name, so the pointer
    // is reset and only a visible one is accepted.
    ambito = nullptr;
    for (auto* d : w->findChildren<QDialog*>("velChiediAmbito"))
      if (d->isVisible()) ambito = d;
    return ambito != nullptr;
  }));
  p = w;
  ambito->findChild<QPushButton*>("velAmbitoSeguenti")->click();
  ASSERT_TRUE(Attendi([&] { return p.isNull() || !p->isVisible(); }));
  EXPECT_TRUE(Righe(L(2026, 3, 5), L(2026, 3, 10)).empty()) << "this and the following ones are gone";
  // The 2nd, 3rd and 4th remain, the renamed occurrence among them: deleting from the 5th onwards
  // leaves earlier days alone.
  EXPECT_EQ(Righe(L(2026, 3, 2), L(2026, 3, 5)).size(), 3u);
}

TEST_F(EventoWindowUi, ClosingWhileTheSaveRunsStillStoresTheWholeEvent) {
  EventoWindow* w = ApriNuovo(L(2026, 3, 6, 9, 0));
  ASSERT_TRUE(w);
  F<QLineEdit>(w, "velTitolo")->setText("Chiuso in fretta");
  // Index 1 repeats daily, so the 6th, 7th and 8th must all appear below. A single row would mean
  // that the repetition was lost.
  F<QComboBox>(w, "velRipetizione")->setCurrentIndex(1);
  w->Salva();
  w->close();
  // Carries out pending deletions now, so that a window which deletes itself on closing is really
  // gone while the save may still be running.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The job holds its own copy of the record: the closed window does not stop it.
  ASSERT_TRUE(Attendi([&] { return Righe(L(2026, 3, 6), L(2026, 3, 9)).size() == 3u; }));
  auto righe = Righe(L(2026, 3, 6), L(2026, 3, 9));
  for (const auto& o : righe) EXPECT_EQ(o.Titolo, "Chiuso in fretta");
}

TEST_F(EventoWindowUi, ColourSwatchesMarkTheChoiceAndKeepAForeignColour) {
  auto m = C().Nuovo(personale_, L(2026, 3, 5, 9), true, L(2026, 3, 5, 10), false);
  m.Colore = "#123456";
  EventoWindow w(nullptr, contesto_, m, C().Calendari());
  // Reads each swatch as its colour and whether it is marked as chosen; buttons without a colour
  // property are left out.
  auto campioni = [&] {
    std::vector<std::pair<QString, bool>> v;
    for (auto* b : w.findChild<QWidget*>("velColori")->findChildren<QPushButton*>())
      if (!b->property("velColore").isNull()) v.emplace_back(b->property("velColore").toString(), b->property("velScelto").toBool());
    return v;
  };
  auto v = campioni();
  ASSERT_EQ(v.size(), 10u) << "calendar colour, eight palette colours, the event's own";
  EXPECT_EQ(v.front().first, "");
  EXPECT_EQ(v.back(), std::make_pair(QString("#123456"), true));
  for (auto* b : w.findChild<QWidget*>("velColori")->findChildren<QPushButton*>())
    if (b->property("velColore").toString() == "#E5484D") b->click();
  // Clears buttons whose deletion is still pending after the click, so that the second count sees
  // only the current swatches.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  v = campioni();
  EXPECT_EQ(v.size(), 9u) << "the foreign colour is no longer chosen";
  ASSERT_TRUE(w.Raccogli());
  EXPECT_EQ(w.Modello().Colore, "#E5484D");
}

}  // namespace eventowindowuitest
