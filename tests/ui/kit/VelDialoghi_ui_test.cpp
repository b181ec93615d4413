/*
 * Drives the kit's dialogs as a person would, with clicks and keys, and checks what they show and
 * what they answer. A test opens a dialog over the window of a Proprietario, which also starts the
 * application, and finds the widgets by object name, so renaming one in the kit breaks the tests.
 * Where the answer matters, a callback stores it in an optional that stays empty until the dialog
 * has answered. Buttons are picked by their position in the row, and the date picker runs on a
 * fake clock, so its results do not depend on the real time.
 */
#include "ui/kit/VelDialoghi.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <QDateEdit>

#include <gtest/gtest.h>

#include "tests/ui/support/VelUiTestApp.h"
#include "ui/logica/VelTemaDati.h"

namespace VelDialoghiUiTest {

// The buttons of a dialog's button row, left to right.
std::vector<QPushButton*> Pulsanti(QDialog* d) {
  // A dialog without the named row gives an empty list, which the size checks of the tests then
  // report.
  auto* riga = d->findChild<QWidget*>("velPulsanti");
  std::vector<QPushButton*> r;
  if (!riga) return r;
  for (auto* b : riga->findChildren<QPushButton*>()) r.push_back(b);
  // findChildren follows the order of the object tree, not the one on the screen, so the buttons
  // are sorted by their horizontal position.
  std::sort(r.begin(), r.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
  return r;
}

// The window the dialogs are opened over. Tests declare it first, so that the application exists
// before anything else needs it.
struct Proprietario {
  // Members are initialised in the order of declaration, so this one must stay above the widget:
  // it starts the application, without which a QWidget cannot be built. The comma expression only
  // turns that call into a value.
  bool pronta = (VelUiApp(), true);
  QWidget w;
  Proprietario() {
    w.resize(800, 600);
    w.show();
  }
};

TEST(VelDialoghi, MessageWithoutConfirmationHasOnlyClose) {
  Proprietario p;
  std::optional<bool> esito;
  // The empty label means there is nothing to confirm, which leaves the close button alone. The
  // QPointer becomes null by itself if the dialog is deleted.
  QPointer<VelDialogo> d = VelConferma::Mostra(&p.w, "Avviso", "Testo del messaggio", std::nullopt,
                                               [&](bool v) { esito = v; });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width(), 520);
  EXPECT_TRUE(d->isModal());
  auto b = Pulsanti(d);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]->text(), "Chiudi");
  QTest::mouseClick(b[0], Qt::LeftButton);
  // An empty optional is not equal to false, so this also proves that the callback was called.
  EXPECT_EQ(esito, false);
  auto* titolo = d->findChild<QLabel*>("velTitoloPannello");
  ASSERT_TRUE(titolo);
  // The title is given as "Avviso" and shown in capitals.
  EXPECT_EQ(titolo->text(), "AVVISO");
}

// Opens a new dialog for each way out: the primary button, the cancel button and the window's own
// close. Only the first may give true.
TEST(VelDialoghi, ConfirmationIsTrueOnlyFromThePrimaryButton) {
  Proprietario p;
  struct Caso {
    int pulsante;  // -1: the window's own close
    bool atteso;
  } casi[] = {{1, true}, {0, false}, {-1, false}};
  for (const auto& c : casi) {
    std::optional<bool> esito;
    QPointer<VelDialogo> d =
        VelConferma::Mostra(&p.w, "Elimina", "Eliminare?", std::string("Elimina"), [&](bool v) { esito = v; });
    auto b = Pulsanti(d);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0]->text(), "Annulla");
    EXPECT_EQ(b[1]->text(), "Elimina");
    if (c.pulsante < 0)
      d->close();
    else
      QTest::mouseClick(b[static_cast<size_t>(c.pulsante)], Qt::LeftButton);
    EXPECT_EQ(esito, c.atteso);
  }
}

// The first label, A, becomes the rightmost button and the primary one. The answer is the index of
// the label in the list given, so B answers 1.
TEST(VelDialoghi, ChoiceButtonsRunFromTheLastLabelToTheFirst) {
  Proprietario p;
  std::optional<int> esito;
  QPointer<VelDialogo> d = VelConferma::Scegli(&p.w, "Scegli", "Quale?", {"A", "B", "C"}, [&](int v) { esito = v; });
  EXPECT_EQ(d->width(), 540);
  auto b = Pulsanti(d);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]->text(), "C");
  EXPECT_EQ(b[1]->text(), "B");
  EXPECT_EQ(b[2]->text(), "A");
  EXPECT_EQ(b[2]->property("velRuolo").toString(), "principale");
  QTest::mouseClick(b[1], Qt::LeftButton);
  EXPECT_EQ(esito, 1);
  esito.reset();
  QPointer<VelDialogo> d2 = VelConferma::Scegli(&p.w, "Scegli", "Quale?", {"A", "B", "C"}, [&](int v) { esito = v; });
  QTest::keyClick(d2, Qt::Key_Escape);
  // Leaving without a choice gives -1, which cannot be mistaken for the index of a label.
  EXPECT_EQ(esito, -1);
}

TEST(VelDialoghi, PromptTrimsIgnoresBlanksAndCancels) {
  Proprietario p;
  // Two levels: the outer one is empty while the dialog has not answered, the inner one is empty
  // when it was cancelled. Blank input must leave the outer one empty.
  std::optional<std::optional<std::string>> esito;
  // Clears the last answer before opening, so an old one cannot pass for the answer of the new
  // dialog.
  auto apri = [&](const std::string& iniziale) {
    esito.reset();
    return QPointer<VelDialogo>(VelDomanda::Chiedi(&p.w, "Nuova cartella", "Nome", iniziale, "Crea", {},
                                                   [&](std::optional<std::string> t) { esito = t; }));
  };
  auto d = apri("   ");
  EXPECT_EQ(d->width(), 460);
  auto* casella = d->findChild<QLineEdit*>("velCasella");
  ASSERT_TRUE(casella);
  EXPECT_EQ(casella->selectedText(), "   ");  // the whole text is selected at opening
  QTest::keyClick(casella, Qt::Key_Return);
  EXPECT_FALSE(esito);  // blanks only: nothing happens
  QTest::mouseClick(Pulsanti(d)[1], Qt::LeftButton);
  EXPECT_FALSE(esito);
  EXPECT_TRUE(d->isVisible());
  casella->setText("  Fatture 2026  ");
  // Return was tried above; this is the Enter of the numeric keypad, which must confirm too.
  QTest::keyClick(casella, Qt::Key_Enter);
  ASSERT_TRUE(esito);
  // Only the blanks at the two ends go; the one between the words stays.
  EXPECT_EQ(*esito, "Fatture 2026");

  d = apri("x");
  QTest::keyClick(d->findChild<QLineEdit*>("velCasella"), Qt::Key_Escape);
  ASSERT_TRUE(esito);
  EXPECT_EQ(*esito, std::nullopt);
  d = apri("x");
  QTest::mouseClick(Pulsanti(d)[0], Qt::LeftButton);  // "Annulla"
  EXPECT_EQ(*esito, std::nullopt);
  d = apri("x");
  d->close();
  EXPECT_EQ(*esito, std::nullopt);
}

// A question longer than the dialog is wide goes on over lines and is shown whole.
TEST(VelDialoghi, PromptWrapsALongQuestion) {
  Proprietario p;
  const std::string domanda =
      "Address of the feed, of the site (the program looks for the feed in the page) or of a profile "
      "(@user@server) on a server of the federated network";
  QPointer<VelDialogo> d = VelDomanda::Chiedi(&p.w, "Add a feed", domanda, "", "Add", {}, {});
  ASSERT_TRUE(d);
  // Lets the pending layout work finish, so that the sizes measured below are final.
  QApplication::processEvents();
  // The label is looked up by its full text, which also shows that the question was not shortened.
  QLabel* etichetta = nullptr;
  for (auto* l : d->findChildren<QLabel*>())
    if (l->text() == QString::fromStdString(domanda)) etichetta = l;
  ASSERT_NE(etichetta, nullptr);
  // The position of a label is relative to its own parent, so it is mapped to the dialog before
  // the two rectangles are compared.
  const QRect dove(etichetta->mapTo(d.data(), QPoint(0, 0)), etichetta->size());
  EXPECT_TRUE(d->rect().contains(dove)) << dove.right() << " > " << d->width();
  // Works out the height the text needs at the label's present width; 10000 is just a height large
  // enough not to limit it.
  const QRect serve = etichetta->fontMetrics().boundingRect(QRect(0, 0, etichetta->width(), 10000), Qt::TextWordWrap,
                                                            etichetta->text());
  // Without this the next check would prove little: a question that fits on one line would pass it
  // with no wrapping at all.
  EXPECT_GT(serve.height(), etichetta->fontMetrics().height());  // more than one line is needed
  EXPECT_LE(serve.height(), etichetta->height());
  d->reject();
}

TEST(VelDialoghi, PromptValidatorKeepsTheButtonDisabledAndShowsItsError) {
  Proprietario p;
  std::optional<std::optional<std::string>> esito;
  std::vector<std::string> chiesti;
  // Keeps the reply function of the running check, so the test decides when the check ends and can
  // look at the dialog in the meantime.
  VelDomanda::Risposta inAttesa;
  QPointer<VelDialogo> d = VelDomanda::Chiedi(
      &p.w, "Rinomina", "Nome", "Posta", "Rinomina",
      [&](const std::string& t, VelDomanda::Risposta r) {
        chiesti.push_back(t);
        inAttesa = std::move(r);
      },
      [&](std::optional<std::string> t) { esito = t; });
  auto* casella = d->findChild<QLineEdit*>("velCasella");
  auto* ok = Pulsanti(d)[1];
  auto* errore = d->findChild<QLabel*>("velErrore");
  ASSERT_TRUE(errore);
  EXPECT_FALSE(errore->isVisibleTo(d));
  // Taken while the error line is still hidden, to be compared once it has appeared.
  const int altezza = d->height();
  QTest::keyClick(casella, Qt::Key_Return);
  ASSERT_EQ(chiesti.size(), 1u);
  EXPECT_FALSE(ok->isEnabled());  // while the check runs
  QTest::keyClick(casella, Qt::Key_Return);
  EXPECT_EQ(chiesti.size(), 1u);  // no second check meanwhile
  // Replying with a text refuses the name: the dialog stays open, shows that text and keeps what
  // was typed.
  inAttesa(std::string("Esiste già una cartella con questo nome."));
  EXPECT_TRUE(ok->isEnabled());
  EXPECT_TRUE(d->isVisible());
  EXPECT_TRUE(errore->isVisibleTo(d));
  EXPECT_EQ(errore->text(), "Esiste già una cartella con questo nome.");
  // The theme's error text, readable on the dialog.
  EXPECT_EQ(errore->palette().color(QPalette::WindowText), QColor(VelTemaDati::Kit(VelTheme::Scuro()).TestoErrore));
  EXPECT_GT(d->height(), altezza);  // the dialog grew to show the line
  EXPECT_EQ(casella->text(), "Posta");
  casella->setText("Posta 2");
  QTest::mouseClick(ok, Qt::LeftButton);
  ASSERT_EQ(chiesti.size(), 2u);
  EXPECT_EQ(chiesti[1], "Posta 2");
  // Replying with nothing accepts the name, and only then does the dialog give its answer.
  inAttesa(std::nullopt);
  ASSERT_TRUE(esito);
  EXPECT_EQ(*esito, "Posta 2");
}

// Ticks of a local date and time, with no change of time zone; the seconds are 0 unless given. It
// builds both the times proposed to the picker and the ones expected back.
int64_t Locale(int anno, int mese, int giorno, int ora, int minuto, int secondo = 0) {
  return WTempo::Ticks(WDataCivile{anno, mese, giorno, ora, minuto, secondo, 0});
}

TEST(VelDialoghi, PickerReadsTheTimeAndWantsTheFuture) {
  Proprietario p;
  // The clock is set in UTC from the local time 10:29:30, so the test gives the same result in
  // whatever time zone it runs.
  WOrologioFinto orologio(WTempo::UtcDaLocale(Locale(2026, 6, 10, 10, 29, 30)));
  std::optional<std::optional<int64_t>> esito;
  QPointer<VelDialogo> d = ScegliDataOra::Chiedi(&p.w, Locale(2026, 6, 10, 10, 30), [&](auto v) { esito = v; },
                                                 orologio);
  EXPECT_EQ(d->width(), 380);
  EXPECT_EQ(d->windowTitle(), "Scegli giorno e ora…");
  auto* ora = d->findChild<QLineEdit*>("velOra");
  auto* errore = d->findChild<QLabel*>("velErrore");
  ASSERT_TRUE(ora && errore);
  EXPECT_EQ(ora->text(), "10:30");
  QTest::keyClick(ora, Qt::Key_Return);  // 30 s ahead
  // The proposed 10:30 is later than the clock, yet 30 seconds are too few and it is refused. The
  // 10:32 typed below, two and a half minutes ahead, is accepted.
  EXPECT_FALSE(esito);
  EXPECT_EQ(errore->text(), "Scegli un'ora futura.");
  // A minute of one digit is refused for its form, with a different text from the one for a time
  // that is not in the future.
  ora->setText("8:3");
  QTest::keyClick(ora, Qt::Key_Return);
  EXPECT_EQ(errore->text(), "Scrivi l'ora come 08:30.");
  // Four digits without a colon are read as 10:32.
  ora->setText("1032");
  QTest::mouseClick(Pulsanti(d)[1], Qt::LeftButton);
  ASSERT_TRUE(esito);
  EXPECT_EQ(*esito, Locale(2026, 6, 10, 10, 32));

  // A date typed in the field counts like one chosen in the calendar, past days on the way included
  // (typing 05 before the month); a day in the past gets the check's text.
  esito.reset();
  d = ScegliDataOra::Chiedi(&p.w, Locale(2026, 6, 10, 10, 30), [&](auto v) { esito = v; }, orologio);
  auto* data = d->findChild<QDateEdit*>("velData");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text(), "10/06/2026");
  // With or without separators, with or without leading zeros.
  for (const char* scritto : {"05072026", "05/07/2026", "5/7/2026"}) {
    SCOPED_TRACE(scritto);
    // Each spelling starts again from 10 June, so it cannot pass thanks to the date left by the
    // one before.
    data->setDate(QDate(2026, 6, 10));
    data->setFocus();
    // Typing begins at the day, and the field moves on to the month and the year as the digits
    // arrive.
    data->setSelectedSection(QDateTimeEdit::DaySection);
    QTest::keyClicks(data, scritto);
    EXPECT_EQ(data->text().toStdString(), "05/07/2026");
    EXPECT_EQ(data->date(), QDate(2026, 7, 5));
  }
  QTest::mouseClick(Pulsanti(d)[1], Qt::LeftButton);
  ASSERT_TRUE(esito);
  // The day comes from the field and the hour from the 10:30 proposed at opening, which was not
  // touched.
  EXPECT_EQ(*esito, Locale(2026, 7, 5, 10, 30));
  esito.reset();
  d = ScegliDataOra::Chiedi(&p.w, Locale(2026, 6, 10, 10, 30), [&](auto v) { esito = v; }, orologio);
  data = d->findChild<QDateEdit*>("velData");
  data->setFocus();
  data->setSelectedSection(QDateTimeEdit::DaySection);
  // Only the day changes, giving 9 June at 10:30, the day before the one on the clock.
  QTest::keyClicks(data, "09");
  QTest::mouseClick(Pulsanti(d)[1], Qt::LeftButton);
  EXPECT_FALSE(esito);
  EXPECT_EQ(d->findChild<QLabel*>("velErrore")->text(), "Scegli un'ora futura.");
  d->reject();

  esito.reset();
  d = ScegliDataOra::Chiedi(&p.w, Locale(2026, 6, 12, 8, 0), [&](auto v) { esito = v; }, orologio);
  QTest::keyClick(d->findChild<QLineEdit*>("velOra"), Qt::Key_Escape);
  ASSERT_TRUE(esito);
  EXPECT_EQ(*esito, std::nullopt);
}

TEST(VelDialoghi, SwitchingTheThemeRecoloursAnOpenDialog) {
  Proprietario p;
  // Starts from the light theme, whichever one an earlier test left.
  VelTheme::Applica(1);
  QPointer<VelDialogo> d = VelConferma::Mostra(&p.w, "Tema", "Testo", std::nullopt, {});
  // This point lies in the margin around the panel, so it shows the window's background.
  EXPECT_EQ(VelUiPixel(d, 4, 4), QColor("#EEF1F4"));
  auto* titolo = d->findChild<QLabel*>("velTitoloPannello");
  EXPECT_EQ(titolo->palette().color(QPalette::WindowText), QColor("#1E2A36"));
  // Applied while the dialog is open: the same dialog and the same label must take the new colours
  // without being opened again.
  VelTheme::Applica(2);
  EXPECT_EQ(VelUiPixel(d, 4, 4), QColor("#1E1F22"));
  EXPECT_EQ(titolo->palette().color(QPalette::WindowText), QColor("#E8EAED"));
  // Inside the panel (past its 12-pixel margin and rounded corner): the panel's background.
  EXPECT_EQ(VelUiPixel(d, 40, d->height() - 20), QColor("#26282C"));
  // Checks the way back as well, and leaves the light theme for the tests that follow.
  VelTheme::Applica(1);
  EXPECT_EQ(VelUiPixel(d, 40, d->height() - 20), QColor("#FFFFFF"));
  d->close();
}

TEST(VelDialoghi, ATextTallerThanTheScreenScrollsAndTheDialogStaysOnIt) {
  Proprietario p;
  // The part of the screen left free by bars and docks, in global coordinates.
  const QRect area = p.w.screen()->availableGeometry();
  std::string lungo;
  // 120 lines: at 16 pixels each, for example, they would need 1920 pixels.
  for (int i = 0; i < 120; ++i) lungo += "Riga " + std::to_string(i) + " di un avviso molto lungo.\n";
  std::optional<bool> esito;
  QPointer<VelDialogo> d = VelConferma::Mostra(&p.w, "Avviso", lungo, std::nullopt, [&](bool v) { esito = v; });
  ASSERT_TRUE(d);
  EXPECT_LT(d->height(), area.height());
  // The frame is counted too, so the title bar must also be on the screen.
  EXPECT_TRUE(area.contains(d->frameGeometry())) << d->frameGeometry().y() << "+" << d->height();
  // The close button is at the end of the content: scrolled to, it is on the screen and works.
  auto b = Pulsanti(d);
  ASSERT_EQ(b.size(), 1u);
  auto* scorri = d->findChild<QScrollArea*>("velScorri");
  ASSERT_TRUE(scorri);
  scorri->ensureWidgetVisible(b[0]);
  // The button's corner is mapped to global coordinates, the ones in which the screen area is
  // given.
  EXPECT_TRUE(area.contains(QRect(b[0]->mapToGlobal(QPoint()), b[0]->size())));
  QTest::mouseClick(b[0], Qt::LeftButton);
  EXPECT_EQ(esito, false);
  // A short text keeps the dialog its own height, without a scroll bar.
  QPointer<VelDialogo> breve = VelConferma::Mostra(&p.w, "Avviso", "Breve.", std::nullopt, {});
  auto* s2 = breve->findChild<QScrollArea*>("velScorri");
  ASSERT_TRUE(s2);
  // Whether the scroll bar shows is settled by the layout, so pending events are handled before
  // looking at it.
  QCoreApplication::processEvents();
  EXPECT_FALSE(s2->verticalScrollBar()->isVisible());
  EXPECT_LT(breve->height(), 300);
  breve->close();
}

}  // namespace VelDialoghiUiTest
