/*
 * Exercises the calendar view in a real window: what each layout shows, how dates and requests
 * move on, and what dragging, clicking and the calendar list do to the stored events. Vista builds
 * the view and waits for its first draw; Chip, ChipPronto and Colonna then find widgets inside the
 * current content, and Trascina plays a whole drag. A redraw may replace that content, so widget
 * pointers should be fetched again after one. Changes are stored in the background, so tests wait
 * for the expected state and, where nothing should happen, let events run for a while before
 * checking.
 */
#include "ui/calendario/CalendarioVista.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "foundation/app/VelSettings.h"
#include "tests/ui/calendario/ProvaCalendarioUi.h"
#include "ui/calendario/EventoWindow.h"

namespace calendariovistauitest {

using velcaluiprova::Attendi;
using velcaluiprova::L;
using velcaluiprova::Mouse;

// The widgets of a class written without meta-object code (qobject_cast cannot tell them apart).
template <class T>
std::vector<T*> Tutti(QWidget* radice) {
  // The root itself is not among the results, only its descendants, and it must not be null. The
  // result keeps the order of findChildren, which the checks on the first chip of a cell depend
  // on.
  std::vector<T*> v;
  for (QWidget* w : radice->findChildren<QWidget*>())
    if (auto* t = dynamic_cast<T*>(w)) v.push_back(t);
  return v;
}
template <class T>
T* Primo(QWidget* radice) {
  auto v = Tutti<T>(radice);
  return v.empty() ? nullptr : v.front();
}

class CalendarioVistaUi : public velcaluiprova::ProvaCalendarioUi {
 protected:
  VelSettings impostazioni_;
  // Parent and owner of the view. It is declared after impostazioni_, so the view is destroyed
  // while the settings it points to still exist.
  QWidget finestra_;
  CalendarioVista* vista_ = nullptr;
  // One entry for each editor opened, in order. An entry turns null when its editor is deleted but
  // is not removed, so the size counts openings and back() is the latest.
  std::vector<QPointer<EventoWindow>> editor_;

  // The view in a window of its own (dialogs need one), drawn once.
  CalendarioVista* Vista(VelVistaCalendario v = VelVistaCalendario::Settimana) {
    // The starting layout is given through the stored setting, so it has to be written before the
    // view is constructed.
    impostazioni_.ImpostaVistaCalendario(VelCalendarioRegole::NomeVista(v));
    contesto_.Impostazioni = &impostazioni_;
    vista_ = new CalendarioVista(contesto_, &finestra_);
    vista_->EditorAperto = [this](EventoWindow* w) { editor_.emplace_back(w); };
    auto* l = new QVBoxLayout(&finestra_);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(vista_);
    finestra_.resize(1300, 900);
    finestra_.show();
    // EXPECT and not ASSERT, because GoogleTest's fatal checks cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(Disegnata());
    return vista_;
  }
  // Waits until the newest request has drawn.
  bool Disegnata() {
    // Counts from the moment of the call, so it has to be called after asking for a draw and
    // before the event loop runs. A draw that is already done would leave it waiting until the
    // timeout.
    const uint32_t prima = vista_->Disegnate();
    return Attendi([&] {
      return vista_->Disegnate() > prima && worker_.InCoda() == 0 && vista_->Contenuto() &&
             vista_->Contenuto()->isVisible();
    });
  }
  bool Ridisegna() {
    vista_->Aggiorna();
    return Disegnata();
  }
  std::vector<VelChipEvento*> Chip() { return Tutti<VelChipEvento>(vista_->Contenuto()); }
  // Looks once without waiting and returns the first match, or null; an event shown on two days
  // has two chips with the same title.
  VelChipEvento* Chip(const std::string& titolo) {
    for (auto* c : Chip())
      if (c->Occorrenza().Titolo == titolo) return c;
    return nullptr;
  }
  // The chip of that title once the grid holding it is laid out.
  VelChipEvento* ChipPronto(const std::string& titolo, int colonna = -1) {
    VelChipEvento* c = nullptr;
    // Searches again at each attempt. Naming a column matters after a move: until the redraw, a
    // chip with the same title may still stand in the old one.
    Attendi([&] {
      c = Chip(titolo);
      return c && c->isVisible() && c->width() >= 10 && c->parentWidget()->width() > 0 &&
             (colonna < 0 || c->parentWidget() == Colonna(colonna));
    });
    return c;
  }
  PannelloGiorno* Colonna(int i) {
    for (auto* p : Tutti<PannelloGiorno>(vista_->Contenuto()))
      if (p->property("velIndice").toInt() == i) return p;
    return nullptr;
  }
  // Presses the chip at a point of its own, moves to `arrivo` (global) and releases.
  void Trascina(VelChipEvento* c, QPoint presa, QPoint arrivo) {
    // The press point is fixed in global coordinates before the drag begins, so it does not depend
    // on where the chip is later. One move event covers the whole way, which is enough to pass the
    // threshold.
    const QPoint g = c->mapToGlobal(presa);
    Mouse(c, QEvent::MouseButtonPress, g, Qt::LeftButton, Qt::LeftButton);
    Mouse(c, QEvent::MouseMove, arrivo, Qt::NoButton, Qt::LeftButton);
    Mouse(c, QEvent::MouseButtonRelease, arrivo, Qt::LeftButton, Qt::NoButton);
  }
  // Waits for the question on which part of a series to change, and returns null if it never
  // becomes visible.
  QDialog* Ambito() {
    QDialog* d = nullptr;
    Attendi([&] {
      for (auto* x : finestra_.findChildren<QDialog*>("velChiediAmbito"))
        if (x->isVisible()) d = x;
      return d != nullptr;
    });
    return d;
  }
};

// The chip's coloured bar sits on the leading edge: on the left, and on the right in a
// right-to-left language, never on the side where the text ends.
TEST_F(CalendarioVistaUi, TheChipBarSitsOnTheLeadingEdge) {
  VelOccorrenza o;
  o.Titolo = "Dentista";
  o.Colore = "#E04040";
  for (const auto direzione : {Qt::LeftToRight, Qt::RightToLeft}) {
    QWidget contenitore;
    contenitore.setLayoutDirection(direzione);
    auto* chip = new VelChipEvento(o, "Dentista", 12, &contenitore);
    chip->setParent(&contenitore);  // as the view's layouts place it
    chip->resize(140, 30);
    ASSERT_EQ(chip->layoutDirection(), direzione);
    const QImage immagine = chip->grab().toImage();
    // Sizes are taken from the grabbed image, since on a scaled screen it can have more pixels
    // than the 140 by 30 of the widget.
    const int y = immagine.height() / 2;
    const QColor sinistra = immagine.pixelColor(1, y);
    const QColor destra = immagine.pixelColor(immagine.width() - 2, y);
    // The bar is recognised by its red exceeding its blue: #E04040 has 224 against 64, a
    // difference of 160, above the limit of 110. The opposite edge has to stay at or below that
    // limit, so a chip coloured all over would pass on neither side.
    const bool barraADestra = destra.red() > destra.blue() + 110 && sinistra.red() <= sinistra.blue() + 110;
    const bool barraASinistra = sinistra.red() > sinistra.blue() + 110 && destra.red() <= destra.blue() + 110;
    EXPECT_EQ(barraADestra, direzione == Qt::RightToLeft) << sinistra.name().toStdString() << " "
                                                          << destra.name().toStdString();
    EXPECT_EQ(barraASinistra, direzione == Qt::LeftToRight) << sinistra.name().toStdString() << " "
                                                            << destra.name().toStdString();
  }
}

TEST_F(CalendarioVistaUi, WeekShowsTimedEventsSideBySideAndLongOnesInTheAllDayRow) {
  Evento("A", L(2026, 3, 3, 10), L(2026, 3, 3, 11));
  Evento("B", L(2026, 3, 3, 10, 30), L(2026, 3, 3, 11, 30));
  Evento("Notte", L(2026, 3, 4, 22), L(2026, 3, 5, 2));
  Evento("Lungo", L(2026, 3, 5, 9), L(2026, 3, 6, 9));
  // The end of an all-day event is exclusive: up to 8 March means the 6th and the 7th, so
  // Saturday's row has it and Sunday's is empty.
  Evento("Ferie", L(2026, 3, 6), L(2026, 3, 8), true);
  Evento("Fuori", L(2026, 3, 10, 9), L(2026, 3, 10, 10));
  Vista();
  EXPECT_EQ(vista_->Titolo(), "2 marzo – 8 marzo 2026");
  auto* a = Chip("A");
  auto* b = Chip("B");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->parentWidget(), Colonna(1));
  const int w = Colonna(1)->width();
  // One minute is 0.8 pixels. 10:00 is minute 600, so 480, plus 1 of margin; an hour is 48 pixels
  // less 2, so 46. Two overlapping events share the width: in a column of 164, A starts at 2 and
  // is 78 wide, and B starts at 82.
  EXPECT_EQ(a->geometry(), QRectF(2, 481, (w - 4) / 2.0 - 2, 46).toRect());
  // Only x matters here. The rectangle is a way to round it exactly as the view's geometry is
  // rounded.
  EXPECT_EQ(b->geometry().x(), QRectF((w - 4) / 2.0 + 2, 0, 1, 1).toRect().x());
  EXPECT_TRUE(a->Testo().endsWith(" A"));
  // Past midnight: on both days.
  int notte = 0;
  for (auto* c : Chip())
    if (c->Occorrenza().Titolo == "Notte") ++notte;
  EXPECT_EQ(notte, 2);
  // 24 hours: in the all-day row of both days, with its time on the first only.
  auto* tutto3 = vista_->Contenuto()->findChild<QWidget*>("velTuttoIlGiorno3");
  auto* tutto4 = vista_->Contenuto()->findChild<QWidget*>("velTuttoIlGiorno4");
  ASSERT_TRUE(tutto3 && tutto4);
  ASSERT_EQ(Tutti<VelChipEvento>(tutto3).size(), 1u);
  // On its first day the text also carries the time, so it cannot equal the bare title.
  EXPECT_NE(Tutti<VelChipEvento>(tutto3)[0]->Testo(), "Lungo");
  ASSERT_EQ(Tutti<VelChipEvento>(tutto4).size(), 2u);
  EXPECT_EQ(Tutti<VelChipEvento>(tutto4)[0]->Testo(), "Lungo");
  EXPECT_EQ(Tutti<VelChipEvento>(vista_->Contenuto()->findChild<QWidget*>("velTuttoIlGiorno5")).size(), 1u);
  EXPECT_TRUE(Tutti<VelChipEvento>(vista_->Contenuto()->findChild<QWidget*>("velTuttoIlGiorno6")).empty());
  EXPECT_FALSE(Chip("Fuori"));
  // Today's column has the now line.
  EXPECT_TRUE(Colonna(0)->findChild<QWidget*>("velAdesso"));
  EXPECT_FALSE(Colonna(1)->findChild<QWidget*>("velAdesso"));
}

TEST_F(CalendarioVistaUi, RangesStepsKeysAndTheStoredViewChoice) {
  Vista(VelVistaCalendario::Mese);
  EXPECT_EQ(vista_->Vista(), VelVistaCalendario::Mese);
  EXPECT_EQ(vista_->Titolo(), "Marzo 2026");
  EXPECT_EQ(vista_->Contenuto()->objectName(), "velMese");
  vista_->ImpostaData(L(2026, 3, 31));
  vista_->Sposta(1);
  // April has no 31st, so a month after 31 March is its last day, the 30th. The date changes at
  // once; only the drawing has to be waited for.
  EXPECT_EQ(vista_->Data(), L(2026, 4, 30));
  ASSERT_TRUE(Disegnata());
  EXPECT_EQ(vista_->findChild<QCalendarWidget*>()->selectedDate(), QDate(2026, 4, 30));
  vista_->ScegliVista(VelVistaCalendario::Agenda);
  EXPECT_EQ(impostazioni_.VistaCalendario(), "Agenda");
  ASSERT_TRUE(Disegnata());
  EXPECT_EQ(vista_->Titolo(), "Agenda");
  // Keys: Left steps back 30 days in the agenda, T comes back to today.
  QTest::keyClick(vista_, Qt::Key_Left);
  // Counted from 30 April, which the change to the agenda left in place: 30 days earlier is 31
  // March.
  EXPECT_EQ(vista_->Data(), L(2026, 3, 31));
  QTest::keyClick(vista_, Qt::Key_T);
  EXPECT_EQ(vista_->Data(), L(2026, 3, 2));
  // A day header or "+N altri" opens the day view without storing it.
  vista_->MostraGiorno(L(2026, 3, 5, 13));
  EXPECT_EQ(vista_->Vista(), VelVistaCalendario::Giorno);
  EXPECT_EQ(impostazioni_.VistaCalendario(), "Agenda");
  // The keys and MostraGiorno asked for several draws without waiting in between; this waits for
  // the last one before the title is read.
  ASSERT_TRUE(Disegnata());
  EXPECT_EQ(vista_->Titolo(), "Giovedì 5 marzo 2026");
}

TEST_F(CalendarioVistaUi, OnlyTheNewestRequestDraws) {
  Evento("Dopo", L(2026, 3, 16, 9), L(2026, 3, 16, 10));
  Vista();
  const uint32_t prima = vista_->Disegnate();
  // Two steps from the week of 2 March lead to the week of the 16th, where the event is. The first
  // request is outdated as soon as the second is made.
  vista_->Sposta(1);
  vista_->Sposta(1);
  ASSERT_TRUE(Attendi([&] { return worker_.InCoda() == 0 && vista_->Disegnate() > prima; }));
  // Let any late result arrive: it must not draw.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Exactly one more: a result for the skipped week, even when it arrives late, has to be thrown
  // away.
  EXPECT_EQ(vista_->Disegnate(), prima + 1);
  EXPECT_TRUE(Chip("Dopo"));
  // A search started after a load is the one shown; a later load replaces it.
  vista_->Aggiorna();
  // The load started just before must not overwrite the results when it finishes. The search also
  // ignores case, since the event is called "Dopo".
  vista_->Cerca("dopo");
  ASSERT_TRUE(Attendi([&] { return vista_->Contenuto()->objectName() == "velRisultati" ||
                                   vista_->Contenuto()->findChild<QWidget*>("velRisultati"); }));
  EXPECT_EQ(vista_->Titolo(), "risultati della ricerca: 1");
  // A blank search counts as no search and brings the hour grid back.
  vista_->Cerca("   ");
  ASSERT_TRUE(Attendi([&] { return vista_->Contenuto()->objectName() == "velOre"; }));
}

TEST_F(CalendarioVistaUi, MonthCellsShowThreeChipsAndTheRest) {
  for (int i = 0; i < 5; ++i) Evento("E" + std::to_string(i), L(2026, 3, 11, 8 + i), L(2026, 3, 11, 9 + i));
  Evento("Tutto", L(2026, 3, 11), L(2026, 3, 12), true);
  Vista(VelVistaCalendario::Mese);
  // The grid starts on Monday 23 February: 11 March is cell 16.
  auto* cella = vista_->Contenuto()->findChild<QWidget*>("velCella16");
  ASSERT_TRUE(cella);
  auto chip = Tutti<VelChipEvento>(cella);
  // Six events fall on that day, five timed and one all-day. Three get a chip and the other three
  // are counted in the text below them.
  ASSERT_EQ(chip.size(), 3u);
  EXPECT_EQ(chip[0]->Testo(), "Tutto") << "all-day first";
  EXPECT_EQ(cella->findChild<QLabel*>("velAltriTesto")->text(), "+3 altri");
  // Days of February are pale; today is not.
  EXPECT_TRUE(vista_->Contenuto()->findChild<QWidget*>("velCella0")->findChild<QLabel*>("velNumero")->graphicsEffect());
  // Cells run from 23 February as 0, so cell 7 is 2 March. Paleness is an opacity effect on the
  // number, and its absence means full strength.
  EXPECT_FALSE(vista_->Contenuto()->findChild<QWidget*>("velCella7")->findChild<QLabel*>("velNumero")->graphicsEffect());
  QTest::mouseClick(cella->findChild<QWidget*>("velAltri"), Qt::LeftButton);
  EXPECT_EQ(vista_->Vista(), VelVistaCalendario::Giorno);
  EXPECT_EQ(vista_->Data(), L(2026, 3, 11));
}

TEST_F(CalendarioVistaUi, AgendaListsEachDayAndSaysWhenEmpty) {
  Vista(VelVistaCalendario::Agenda);
  auto* vuoto = vista_->Contenuto()->findChild<QLabel*>("velVuoto");
  ASSERT_TRUE(vuoto);
  EXPECT_EQ(vuoto->text(), "Nessun evento nei prossimi 60 giorni.");
  // Added while the view is open and without asking for a redraw: the view has to notice the
  // change by itself. The exclusive end on the 6th gives three days, so three headings and three
  // rows.
  Evento("Convegno", L(2026, 3, 3), L(2026, 3, 6), true);
  // Headings and rows of one list: each day of the event under its heading, as "Tutto il giorno".
  std::vector<std::pair<QString, QString>> voci;
  ASSERT_TRUE(Attendi([&] {
    // The content is a label while the agenda is empty and a list afterwards, so it is cast again
    // at each attempt. A null list leaves voci empty and the wait goes on.
    auto* l = qobject_cast<QListWidget*>(vista_->Contenuto());
    voci.clear();
    for (int i = 0; l && i < l->count(); ++i)
      voci.emplace_back(l->item(i)->text(), l->item(i)->data(Qt::UserRole + 2).toString());
    return voci.size() == 6u;
  }));
  EXPECT_EQ(voci, (std::vector<std::pair<QString, QString>>{{"Martedì 3 marzo", ""},
                                                            {"Convegno", "Tutto il giorno"},
                                                            {"Mercoledì 4 marzo", ""},
                                                            {"Convegno", "Tutto il giorno"},
                                                            {"Giovedì 5 marzo", ""},
                                                            {"Convegno", "Tutto il giorno"}}));
  // A press on a row opens its event.
  auto* l = qobject_cast<QListWidget*>(vista_->Contenuto());
  // Gives the list a definite size, so that the rectangle of the pressed row lies inside the
  // viewport. Row 0 is a heading; row 1 is the first event.
  l->resize(800, 600);
  QTest::mousePress(l->viewport(), Qt::LeftButton, Qt::NoModifier, l->visualItemRect(l->item(1)).center());
  ASSERT_TRUE(Attendi([&] { return !editor_.empty() && editor_.back(); }));
  EXPECT_EQ(editor_.back()->Modello().Titolo, "Convegno");
  editor_.back()->close();
}

TEST_F(CalendarioVistaUi, ChipOpensUnderSixPixelsAndMovesWhenDragged) {
  Evento("Riunione", L(2026, 3, 2, 10), L(2026, 3, 2, 11));
  Vista();
  auto* c = Chip("Riunione");
  ASSERT_TRUE(c && c->Trascinabile());
  // 5 pixels: opens the editor on release.
  const QPoint g = c->mapToGlobal(QPoint(5, 1));
  Mouse(c, QEvent::MouseButtonPress, g, Qt::LeftButton, Qt::LeftButton);
  // Five pixels on each axis are about 7 along the diagonal, yet this must not count as a drag:
  // the limit of 6 applies to each axis separately.
  Mouse(c, QEvent::MouseMove, g + QPoint(5, 5), Qt::NoButton, Qt::LeftButton);
  EXPECT_FALSE(c->Stato().Trascina());
  Mouse(c, QEvent::MouseButtonRelease, g + QPoint(5, 5), Qt::LeftButton, Qt::NoButton);
  ASSERT_TRUE(Attendi([&] { return !editor_.empty() && editor_.back(); }));
  EXPECT_EQ(editor_.back()->Modello().Titolo, "Riunione");
  editor_.back()->close();

  // Dragged onto Wednesday: the grip (2.5 minutes into the box) stays under the pointer and the
  // start snaps to a quarter hour.
  PannelloGiorno* mercoledi = Colonna(2);
  ASSERT_TRUE(mercoledi);
  Mouse(c, QEvent::MouseButtonPress, g, Qt::LeftButton, Qt::LeftButton);
  Mouse(c, QEvent::MouseMove, g + QPoint(0, 6), Qt::NoButton, Qt::LeftButton);
  EXPECT_TRUE(c->Stato().Trascina());
  EXPECT_TRUE(c->graphicsEffect());
  // The press was 2 pixels below the 10:00 line, so 2.5 minutes into the event. 443.75 - 2.5 =
  // 441.25, and the nearest quarter hour is minute 435, so 07:15.
  const QPoint arrivo = mercoledi->mapToGlobal(QPoint(10, 355));  // minute 443.75
  Mouse(c, QEvent::MouseMove, arrivo, Qt::NoButton, Qt::LeftButton);
  EXPECT_TRUE(c->Testo().startsWith("→ Mer 4 marzo")) << c->Testo().toStdString();
  Mouse(c, QEvent::MouseButtonRelease, arrivo, Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(c->graphicsEffect());
  ASSERT_TRUE(Attendi([&] { return Trova("Riunione", L(2026, 3, 4), L(2026, 3, 5)).has_value(); }));
  EXPECT_EQ(Trova("Riunione", L(2026, 3, 4), L(2026, 3, 5))->Inizio, L(2026, 3, 4, 7, 15));
  // A move keeps the duration: one hour before and one hour after.
  EXPECT_EQ(Trova("Riunione", L(2026, 3, 4), L(2026, 3, 5))->Fine, L(2026, 3, 4, 8, 15));

  // Near the bottom of the day it starts at 23:45 at the latest.
  c = ChipPronto("Riunione", 2);
  ASSERT_TRUE(c);
  // Height 1151 is minute 1438.75; less the grip it is 1436.25, which would round to 1440,
  // midnight of the next day. The start is therefore held at minute 1425.
  Trascina(c, QPoint(5, 1), Colonna(2)->mapToGlobal(QPoint(10, 1151)));
  ASSERT_TRUE(Attendi([&] {
    auto o = Trova("Riunione", L(2026, 3, 4), L(2026, 3, 5));
    return o && o->Inizio == L(2026, 3, 4, 23, 45);
  }));
}

TEST_F(CalendarioVistaUi, DropOnItsOwnPlaceOrLostCaptureMovesNothing) {
  Evento("Fermo", L(2026, 3, 3, 10), L(2026, 3, 3, 11));
  Vista();
  auto* c = Chip("Fermo");
  ASSERT_TRUE(c);
  // The number of the latest request. A move would reload the view, so an unchanged number shows
  // that none was started.
  const uint32_t richieste = vista_->Generazione();
  // The two vertical offsets cancel out, which leaves 7 pixels to the right: enough to start a
  // drag, but still in the same column at the same height.
  Trascina(c, QPoint(5, 1), c->mapToGlobal(QPoint(5, 1)) + QPoint(0, 6) - QPoint(0, 6) + QPoint(7, 0));
  EXPECT_EQ(vista_->Generazione(), richieste) << "same day and time: no move";
  const QPoint g = c->mapToGlobal(QPoint(5, 1));
  Mouse(c, QEvent::MouseButtonPress, g, Qt::LeftButton, Qt::LeftButton);
  Mouse(c, QEvent::MouseMove, Colonna(5)->mapToGlobal(QPoint(10, 200)), Qt::NoButton, Qt::LeftButton);
  EXPECT_TRUE(c->Testo().startsWith("→"));
  // Plays the loss of the mouse in mid-drag. The chip must disarm and get back its normal text and
  // opacity, and the release that arrives afterwards must neither move the event nor open an
  // editor.
  c->PerdiCattura();
  EXPECT_FALSE(c->Stato().Armata());
  EXPECT_FALSE(c->graphicsEffect());
  EXPECT_TRUE(c->Testo().endsWith("Fermo"));
  EXPECT_FALSE(c->Testo().startsWith("→"));
  Mouse(c, QEvent::MouseButtonRelease, Colonna(5)->mapToGlobal(QPoint(10, 200)), Qt::LeftButton, Qt::NoButton);
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(vista_->Generazione(), richieste);
  EXPECT_EQ(Trova("Fermo", L(2026, 3, 3), L(2026, 3, 4))->Inizio, L(2026, 3, 3, 10));
  EXPECT_TRUE(editor_.empty());
}

TEST_F(CalendarioVistaUi, SeriesAsksTheScopeWhenDraggedInTheMonth) {
  Evento("Serie", L(2026, 3, 2, 9), L(2026, 3, 2, 10), false, VelRipetizione::OgniGiorno);
  Vista(VelVistaCalendario::Mese);
  // The chip of Tuesday 3 March (cell 8) dropped on Friday 6 March (cell 11).
  VelChipEvento* c = Primo<VelChipEvento>(vista_->Contenuto()->findChild<QWidget*>("velCella8"));
  ASSERT_TRUE(c);
  QWidget* venerdi = vista_->Contenuto()->findChild<QWidget*>("velCella11");
  // In the month only the day is taken from the cell under the pointer. For a repeating event
  // nothing is stored until the question is answered.
  Trascina(c, QPoint(5, 3), venerdi->mapToGlobal(QPoint(20, 20)));
  QDialog* d = Ambito();
  ASSERT_TRUE(d);
  bool domanda = false;
  for (auto* l : d->findChildren<QLabel*>()) domanda = domanda || l->text() == "Spostare solo questo evento o tutta la serie?";
  EXPECT_TRUE(domanda);
  d->findChild<QPushButton*>("velAmbitoSolo")->click();
  // An empty Tuesday shows that the moved occurrence was taken out of the series there. Wednesday
  // keeps its own, so the rest of the series has not shifted.
  ASSERT_TRUE(Attendi([&] { return Righe(L(2026, 3, 3), L(2026, 3, 4)).empty(); }));
  const auto venerdiRighe = Righe(L(2026, 3, 6), L(2026, 3, 7));
  EXPECT_EQ(venerdiRighe.size(), 2u) << "the moved occurrence beside Friday's own";
  EXPECT_EQ(Righe(L(2026, 3, 4), L(2026, 3, 5)).size(), 1u);

  // Cancelling the question moves nothing.
  ASSERT_TRUE(Ridisegna());
  // Cells and chips are looked up anew after the redraw. Cell 9 is Wednesday 4 March and cell 12
  // is Saturday the 7th.
  c = Primo<VelChipEvento>(vista_->Contenuto()->findChild<QWidget*>("velCella9"));
  Trascina(c, QPoint(5, 3), vista_->Contenuto()->findChild<QWidget*>("velCella12")->mapToGlobal(QPoint(20, 20)));
  d = Ambito();
  ASSERT_TRUE(d);
  d->findChild<QPushButton*>("velAmbitoAnnulla")->click();
  // Leaves time for an unwanted move to be stored before the check that the occurrence is still in
  // place.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(Righe(L(2026, 3, 4), L(2026, 3, 5)).size(), 1u);
}

TEST_F(CalendarioVistaUi, ReadOnlyCalendarChipsOnlyOpen) {
  Evento("Sola", L(2026, 3, 3, 10), L(2026, 3, 3, 11));
  SoloLettura(personale_);
  Vista();
  auto* c = Chip("Sola");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Trascinabile());
  // The same gesture that would move a writable event; here it has to open the event read-only and
  // leave its start untouched.
  Trascina(c, QPoint(5, 1), Colonna(5)->mapToGlobal(QPoint(10, 200)));
  ASSERT_TRUE(Attendi([&] { return !editor_.empty() && editor_.back(); }));
  EXPECT_TRUE(editor_.back()->Modello().SoloLettura);
  editor_.back()->close();
  EXPECT_EQ(Trova("Sola", L(2026, 3, 3), L(2026, 3, 4))->Inizio, L(2026, 3, 3, 10));
}

TEST_F(CalendarioVistaUi, NewEventsAtTheClickedHalfHourAndFromTheButton) {
  Vista();
  PannelloGiorno* martedi = Colonna(1);
  // Height 500 is minute 625, so 10:25. A click on the grid goes down to the half hour that
  // contains it, 10:00.
  QTest::mouseDClick(martedi, Qt::LeftButton, Qt::NoModifier, QPoint(10, 500));
  ASSERT_TRUE(Attendi([&] { return editor_.size() == 1u && editor_.back(); }));
  EXPECT_EQ(editor_.back()->Modello().Inizio, L(2026, 3, 3, 10, 0));
  editor_.back()->close();
  // A right-button release over a chip belongs to the panel.
  Evento("Sopra", L(2026, 3, 3, 14), L(2026, 3, 3, 15));
  auto* c = ChipPronto("Sopra");
  ASSERT_TRUE(c);
  const QPoint g = c->mapToGlobal(QPoint(5, 5));
  QMouseEvent premi(QEvent::MouseButtonPress, QPointF(c->mapFromGlobal(g)), QPointF(g), Qt::RightButton, Qt::RightButton, Qt::NoModifier);
  QApplication::sendEvent(c, &premi);  // the chip leaves it to the panel
  Mouse(Colonna(1), QEvent::MouseButtonRelease, g, Qt::RightButton, Qt::NoButton);
  ASSERT_TRUE(Attendi([&] { return editor_.size() == 2u && editor_.back(); }));
  // An editor opened on an existing event would carry its Uid. The press point lies at about
  // 14:07, which gives the proposed 14:00.
  EXPECT_FALSE(editor_.back()->Modello().Uid) << "a new event, not the chip's";
  EXPECT_EQ(editor_.back()->Modello().Inizio, L(2026, 3, 3, 14, 0));
  editor_.back()->close();
  // The button: today at 10:00 proposes 10:00; at 10:01, 10:30.
  orologio_.Imposta(WTempo::UtcDaLocale(L(2026, 3, 2, 10, 1)));
  vista_->findChild<QPushButton*>("velNuovoEvento")->click();
  ASSERT_TRUE(Attendi([&] { return editor_.size() == 3u && editor_.back(); }));
  EXPECT_EQ(editor_.back()->Modello().Inizio, L(2026, 3, 2, 10, 30));
  EXPECT_EQ(editor_.back()->Modello().Calendario, personale_);
  editor_.back()->close();
}

// A series the view cannot show is named beside its calendar instead of vanishing.
TEST_F(CalendarioVistaUi, ASeriesThatCannotBeShownIsNamedBesideItsCalendar) {
  const auto personale = C().Calendari().at(0).Id;
  // Puts a whole calendar file in place of the stored one. Its series repeats for three days in a
  // zone of its own, 20 hours ahead of UTC, which is the case the view is expected to report.
  C().Store().Sostituisci(
      personale,
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Prova//IT\r\nBEGIN:VTIMEZONE\r\nTZID:Lontano\r\nBEGIN:STANDARD\r\n"
      "DTSTART:19700101T000000\r\nTZOFFSETFROM:+2000\r\nTZOFFSETTO:+2000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:lontana\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Lontano:20260303T090000\r\n"
      "RRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:Serie lontana\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  Vista();
  QWidget* riga = nullptr;
  ASSERT_TRUE(Attendi([&] {
    // The warning label is added to the row when the view finds the problem, so the rows are
    // searched again until the right calendar has one.
    for (QWidget* r : vista_->ElencoCalendari()->findChildren<QWidget*>("velCalendario"))
      if (r->property("velId").toString().toStdString() == personale && r->findChild<QLabel*>("velAvvisi")) riga = r;
    return riga != nullptr;
  }));
  EXPECT_TRUE(riga->findChild<QLabel*>("velNome")->parentWidget()->toolTip().contains(
      QStringLiteral("«Serie lontana» non si può mostrare")))
      << riga->findChild<QLabel*>("velNome")->parentWidget()->toolTip().toStdString();
}

TEST_F(CalendarioVistaUi, CalendarListShowsKindsProblemsAndTogglesVisibility) {
  auto abbonamento = C().Store().CreaCalendario("Festività", "#2EBD6B", WCalTipo::Abbonamento, std::string("https://x.test/f.ics"));
  C().SegnaProblema(abbonamento->Id, "401");
  Vista();
  const QList<QWidget*> righe = vista_->ElencoCalendari()->findChildren<QWidget*>("velCalendario");
  ASSERT_EQ(righe.size(), 2u);
  // The order of the two rows is not assumed; the subscription is recognised by the id kept on its
  // row.
  QWidget* sub = righe[0]->property("velId").toString().toStdString() == abbonamento->Id ? righe[0] : righe[1];
  EXPECT_TRUE(sub->findChild<QLabel*>("velNome")->text().endsWith("  (sola lettura)"));
  EXPECT_TRUE(sub->findChild<QLabel*>("velProblema"));
  EXPECT_EQ(sub->findChild<QLabel*>("velNome")->parentWidget()->toolTip(), "Problema di sincronizzazione: 401");
  QCheckBox* spunta = sub->findChild<QCheckBox*>("velVisibile");
  // Calendars start ticked, so one click hides it. The choice is stored in the background and has
  // to be read back from the service.
  spunta->click();
  ASSERT_TRUE(Attendi([&] {
    for (const auto& c : C().Calendari())
      if (c.Id == abbonamento->Id) return !c.Visibile;
    return false;
  }));
}

TEST_F(CalendarioVistaUi, NewCalendarsTakeThePaletteInTurnAndRenameAndDeleteAsk) {
  for (int i = 0; i < 7; ++i) (void)C().CreaCalendario("C" + std::to_string(i), "#000000");
  Vista();
  ASSERT_EQ(vista_->ElencoCalendari()->findChildren<QWidget*>("velCalendario").size(), 8u);
  // The prompt: type a name and confirm.
  auto rispondi = [&](const QString& testo, bool conferma) {
    QDialog* d = nullptr;
    EXPECT_TRUE(Attendi([&] {
      for (auto* x : finestra_.findChildren<QDialog*>())
        if (x->isVisible()) d = x;
      return d != nullptr;
    }));
    if (!d) return;
    if (auto* c = d->findChild<QLineEdit*>("velCasella")) c->setText(testo);
    QPushButton* ultimo = nullptr;
    for (auto* b : d->findChildren<QPushButton*>()) ultimo = b;  // the primary button is the last
    if (conferma) ultimo->click();
    else d->reject();
  };
  vista_->NuovoCalendario();
  rispondi("Nono", true);
  // Returns a copy of the calendar, so what is passed on to rename or delete does not depend on
  // the service's list staying unchanged.
  auto trova = [&](const std::string& nome) -> std::optional<VelCalendarioVista> {
    for (const auto& c : C().Calendari())
      if (c.Nome == nome) return c;
    return std::nullopt;
  };
  ASSERT_TRUE(Attendi([&] { return trova("Nono").has_value(); }));
  // Seven calendars made here and the personal one make eight, so the new one is the ninth.
  EXPECT_EQ(trova("Nono")->Colore, "#30C0E0") << "eight listed: the palette starts again";

  // The service knows the calendar before the list shows it; the rename waits until the view has
  // caught up.
  ASSERT_TRUE(Attendi([&] { return vista_->ElencoCalendari()->findChildren<QWidget*>("velCalendario").size() == 9u; }));
  vista_->RinominaCalendario(*trova("Nono"));
  rispondi("Decimo", true);
  ASSERT_TRUE(Attendi([&] { return trova("Decimo").has_value(); }));

  // A cancelled confirmation deletes nothing; a confirmed one deletes.
  vista_->EliminaCalendario(*trova("Decimo"));
  rispondi("", false);
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_TRUE(trova("Decimo").has_value());
  vista_->EliminaCalendario(*trova("Decimo"));
  rispondi("", true);
  ASSERT_TRUE(Attendi([&] { return !trova("Decimo").has_value(); }));
}

}  // namespace calendariovistauitest
