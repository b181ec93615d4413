/*
 * Runs the kit's widgets and helpers on a live QApplication and checks what they leave behind:
 * saved window placements, closures run on the interface loop, button texts, grid cells, dialog
 * layout, drop results and label colours. Events are either sent straight to a widget or waited
 * for with qWaitFor, which keeps the loop turning for up to a minute. Theme and language belong to
 * the whole process, so a test that changes them sets theme 1 or Italian again as its last step; a
 * new test that skips this would hand a dark or right-to-left interface to the next one.
 */
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "engine/core/VelUiBatcher.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "foundation/app/VelStatoUi.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "tests/ui/support/VelUiTestiInteri.h"
#include "ui/kit/VelIcone.h"
#include "ui/kit/VelModelloRiga.h"
#include "ui/kit/Rilasci.h"
#include "ui/kit/VelColoriEtichette.h"
#include "ui/kit/VelTastiQt.h"
#include "ui/kit/WAva.h"
#include "ui/logica/WUiWatchdog.h"

namespace VelKitUiTest {

// A window whose closing another handler may cancel (a compose window asking about its draft).
class Finestra : public QWidget {
 public:
  // While true, a close is refused: QWidget::close() returns false and the window stays on screen.
  bool rifiuta = false;

 protected:
  // QWidget::close() reports whether the event came back accepted, so ignoring it here is what the
  // cancelled-close test sees as a false return.
  void closeEvent(QCloseEvent* e) override {
    if (rifiuta) e->ignore();
    else e->accept();
  }
};

// The stored 400 × 300 lies under the window's minimum of 560 × 420, so both sides are raised to
// the minimum on restoring. The later resize to 700 × 500 has to reach the state through the close
// alone.
TEST(VelKit, PlacementRestoresAtLeastTheMinimumAndSavesOnClose) {
  VelUiApp();
  VelStatoUi stato;
  stato.Finestre.Imposta("scrittura", VelFinestra{100, 80, 400, 300, false});
  Finestra f;
  f.setMinimumSize(560, 420);
  VelUi::Ricorda(&f, "scrittura", stato);
  EXPECT_EQ(f.width(), 560);
  EXPECT_EQ(f.height(), 420);
  f.show();
  f.resize(700, 500);
  f.close();
  const VelFinestra* s = stato.Finestre.Trova("scrittura");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->L, 700);
  EXPECT_EQ(s->A, 500);
  EXPECT_FALSE(s->Massimizzata);
}

TEST(VelKit, ACancelledCloseSavesNothingAndMaximisedKeepsTheNormalSize) {
  VelUiApp();
  VelStatoUi stato;
  stato.Finestre.Imposta("principale", VelFinestra{10, 20, 900, 700, false});
  // A full copy, so that the comparison after the refused close covers the whole state and not
  // just this window's entry.
  const VelStatoUi prima = stato;
  Finestra f;
  VelUi::Ricorda(&f, "principale", stato);
  f.show();
  f.rifiuta = true;
  EXPECT_FALSE(f.close());
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(stato, prima);
  f.rifiuta = false;
  // Maximising changes the window's real size, yet the entry must keep 10, 20, 900 × 700 and turn
  // only the flag on; otherwise leaving the maximised state after a restart would have no normal
  // size to go back to.
  f.showMaximized();
  EXPECT_TRUE(f.close());
  EXPECT_EQ(*stato.Finestre.Trova("principale"), (VelFinestra{10, 20, 900, 700, true}));

  // Reopened: maximised again.
  Finestra g;
  VelUi::Ricorda(&g, "principale", stato);
  EXPECT_TRUE(g.windowState() & Qt::WindowMaximized);
  // Read before g is shown: the maximised state is already set while the width is still the normal
  // 900.
  EXPECT_EQ(g.width(), 900);
}

// The entry starts out marked maximised. Closing while minimised must keep position and size and
// clear that mark: {30, 40, 800, 600, true} becomes {30, 40, 800, 600, false}.
TEST(VelKit, AWindowClosedMinimisedReopensInItsNormalPlacement) {
  VelUiApp();
  VelStatoUi stato;
  stato.Finestre.Imposta("lettura", VelFinestra{30, 40, 800, 600, true});
  Finestra f;
  VelUi::Ricorda(&f, "lettura", stato);
  f.show();
  f.showMinimized();
  EXPECT_TRUE(f.close());
  EXPECT_EQ(*stato.Finestre.Trova("lettura"), (VelFinestra{30, 40, 800, 600, false}));
  // Never placed and closed maximised: its own position and size, marked maximised.
  VelStatoUi nuovo;
  Finestra g;
  // Sized before Ricorda, with no entry under this key, so 640 × 480 is the normal size the close
  // has to save even though the window is maximised by then.
  g.resize(640, 480);
  VelUi::Ricorda(&g, "principale", nuovo);
  g.showMaximized();
  EXPECT_TRUE(g.close());
  const VelFinestra* p = nuovo.Finestre.Trova("principale");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Massimizzata);
  EXPECT_EQ(p->L, 640);
  EXPECT_EQ(p->A, 480);
}

// A hundred closures arrive from another thread under one key, "stato". Each replaces the one
// still waiting, so when the loop turns a single closure runs, the one with i = 100, and it runs
// on this thread.
TEST(VelKit, BatcherFlushesOnTheInterfaceThread) {
  VelUiApp();
  VelUiBatcher batcher(VelPosterUi::Batcher());
  std::atomic<int> ultimo{0};
  std::atomic<int> esecuzioni{0};
  std::thread::id filo;
  std::thread t([&] {
    for (int i = 1; i <= 100; ++i)
      batcher.Imposta("stato", [&, i] {
        ultimo = i;
        ++esecuzioni;
        filo = std::this_thread::get_id();
      });
  });
  // Joining first makes the next check certain: the hundred calls are over while this thread has
  // not yet gone back to its event loop.
  t.join();
  EXPECT_EQ(esecuzioni, 0);  // nothing runs before the loop turns
  EXPECT_TRUE(QTest::qWaitFor([&] { return ultimo == 100; }, 60000));
  EXPECT_EQ(esecuzioni, 1);
  EXPECT_EQ(filo, std::this_thread::get_id());
}

// The work is posted first and the probe second, but the probe must run first. Qt delivers posted
// events by priority before posting order, so the probe has to be posted above normal priority;
// behind queued work it would arrive late.
TEST(VelKit, WatchdogProbeOvertakesQueuedWork) {
  VelUiApp();
  std::vector<std::string> ordine;
  VelPosterUi::Posta([&] { ordine.push_back("lavoro"); }, Qt::NormalEventPriority);
  VelPosterUi::Sonda()([&] { ordine.push_back("sonda"); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ordine.size() == 2; }, 60000));
  EXPECT_EQ(ordine, (std::vector<std::string>{"sonda", "lavoro"}));
}

// Meta+R counts as the reply shortcut. An extra Shift is not ignored: Ctrl+Shift+R must miss
// Rispondi and match RispondiTutti, so one key press cannot trigger both.
TEST(VelKit, KeyEventsAgainstTheShortcutTable) {
  VelUiApp();
  QKeyEvent metaR(QEvent::KeyPress, Qt::Key_R, Qt::MetaModifier);
  EXPECT_TRUE(VelTastiQt::Premuto(VelTasti::Rispondi, metaR));
  QKeyEvent ctrlShiftR(QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_FALSE(VelTastiQt::Premuto(VelTasti::Rispondi, ctrlShiftR));
  EXPECT_TRUE(VelTastiQt::Premuto(VelTasti::RispondiTutti, ctrlShiftR));
  // The keypad flag comes with the key and must not stop the match, whereas Ctrl+3 is a different
  // shortcut and gives no label number.
  QKeyEvent tastierino3(QEvent::KeyPress, Qt::Key_3, Qt::KeypadModifier);
  EXPECT_EQ(VelTastiQt::NumeroEtichetta(tastierino3), 3);
  QKeyEvent ctrl3(QEvent::KeyPress, Qt::Key_3, Qt::ControlModifier);
  EXPECT_EQ(VelTastiQt::NumeroEtichetta(ctrl3), std::nullopt);
}

TEST(VelKit, IconButtonsNameTheirActionAndShortcut) {
  VelUiApp();
  int clic = 0;
  const char* matita = "M3 17.25V21h3.75L17.81 9.94l-3.75-3.75L3 17.25z";
  std::unique_ptr<QPushButton> b(VelIcone::Principale(matita, "Scrivi", [&] { ++clic; }, QString("Ctrl+N")));
  // The tooltip joins label and shortcut with two spaces and brackets; the accessible name stays
  // the bare label. Without a shortcut, as for "Modifica" below, the tooltip is the label alone.
  EXPECT_EQ(b->toolTip(), "Scrivi  (Ctrl+N)");
  EXPECT_EQ(b->accessibleName(), "Scrivi");
  EXPECT_EQ(b->height(), 32);
  QTest::mouseClick(b.get(), Qt::LeftButton);
  EXPECT_EQ(clic, 1);
  std::unique_ptr<QPushButton> p(VelIcone::Pulsante(matita, "Modifica", {}));
  EXPECT_EQ(p->toolTip(), "Modifica");
  EXPECT_EQ(p->size(), QSize(34, 34));
  // The path is filled: the icon has the button's foreground where the pencil lies.
  const QImage img = VelIcone::Disegna("M0 0h24v24H0z", 18, QColor("#C9D6E3")).pixmap(18, 18).toImage();
  EXPECT_EQ(img.pixelColor(9, 9), QColor("#C9D6E3"));
}

// Column takes the column and an optional span, Row the row; they only mark the widget, and
// Children reads the marks when it fills the grid. Here b lands in row 1 across three columns, and
// a in column 2 with the default span of 1, for which no property is stored.
TEST(VelKit, GridChildrenTakeTheirCells) {
  VelUiApp();
  QWidget pannello;
  auto* g = new QGridLayout(&pannello);
  auto* a = WAva::Column(new QLabel("a"), 2);
  auto* b = WAva::Row(WAva::Column(new QLabel("b"), 0, 3), 1);
  EXPECT_FALSE(a->property("velSpanColonne").isValid());
  WAva::Children(&pannello, {a, b});
  int r, c, rs, cs;
  g->getItemPosition(g->indexOf(b), &r, &c, &rs, &cs);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(cs, 3);
  g->getItemPosition(g->indexOf(a), &r, &c, &rs, &cs);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(cs, 1);
}

}  // namespace VelKitUiTest

namespace VelKitUiTest {

TEST(VelKit, ArabicTurnsTheInterfaceRightToLeft) {
  VelUiApp();
  // Setting the language supplies the texts; the layout direction is checked only after
  // ApplicaDirezione, which has to follow each language change.
  WTranslate::Imposta("ar", [](std::string_view c) { return VelLingua::File(c); });
  VelUi::ApplicaDirezione();
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  QWidget p;
  std::optional<bool> esito;
  QPointer<VelDialogo> d = VelConferma::Mostra(&p, "عنوان", "نص", std::string("حذف"), [&](bool v) { esito = v; });
  auto* riga = d->findChild<QWidget*>("velPulsanti");
  auto pulsanti = riga->findChildren<QPushButton*>();
  ASSERT_EQ(pulsanti.size(), 2);
  // The order of findChildren is not relied on: the cancel button is recognised by its Arabic
  // text. If neither button has it, the next check fails.
  QPushButton* annulla = pulsanti[0]->text() == "إلغاء" ? pulsanti[0] : pulsanti[1];
  QPushButton* primario = annulla == pulsanti[0] ? pulsanti[1] : pulsanti[0];
  EXPECT_EQ(annulla->text(), "إلغاء");
  EXPECT_LT(primario->x(), annulla->x());  // mirrored: the primary button at the leading (right-to-left) end
  d->close();
  // A text block starts at the interface's reading side whatever its own script: a Latin address in
  // a right-to-left window, an Arabic name in a left-to-right one.
  const auto orizzontale = [](const QLabel* l) { return l->alignment() & (Qt::AlignHorizontal_Mask | Qt::AlignAbsolute); };
  std::unique_ptr<QLabel> latino(VelUi::Testo("anna@esempio.test", 12));
  EXPECT_EQ(orizzontale(latino.get()), Qt::AlignRight | Qt::AlignAbsolute);
  // The toolkit's own dialogs (the file dialog) show their buttons without icons, which Qt would draw
  // over the start of an Arabic label; also after the theme changes. Left to right they keep them.
  const QString senzaIcone = QStringLiteral("dialogbuttonbox-buttons-have-icons:0");
  EXPECT_TRUE(qApp->styleSheet().contains(senzaIcone));
  // Theme 2 and back to 1, because a theme change must not lose the rule that hides the icons.
  VelTheme::Applica(2);
  EXPECT_TRUE(qApp->styleSheet().contains(senzaIcone));
  VelTheme::Applica(1);
  // A lookup that answers nothing leaves the Italian texts as they stand in the code.
  WTranslate::Imposta("it", [](std::string_view) { return std::nullopt; });
  VelUi::ApplicaDirezione();
  EXPECT_EQ(QApplication::layoutDirection(), Qt::LeftToRight);
  EXPECT_FALSE(qApp->styleSheet().contains(senzaIcone));
  std::unique_ptr<QLabel> arabo(VelUi::Testo("ليلى حداد", 12));
  EXPECT_EQ(orizzontale(arabo.get()), Qt::AlignLeft | Qt::AlignAbsolute);
}

}  // namespace VelKitUiTest

namespace VelKitUiTest {

TEST(VelKit, AnUnknownThemeValueFollowsTheDesktop) {
  VelUiApp();
  // Starting from the dark theme makes the light result below the effect of the value 5 and not of
  // the state before it.
  VelTheme::Applica(2);
  EXPECT_TRUE(VelTheme::Scuro());
  VelTheme::Applica(5);  // as 0: the offscreen desktop is light
  EXPECT_FALSE(VelTheme::Scuro());
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor("#EEF1F4"));
  EXPECT_EQ(VelTheme::Nome(5), "Automatico");
  VelTheme::Applica(1);
}

// Right to left, every line of the kit's dialogs reads whole: a text of each length from one word
// to a whole paragraph, so that some line ends at the very edge of the dialog.
TEST(VelKit, ArabicDialogLinesReadWhole) {
  VelUiApp();
  WTranslate::Imposta("ar", [](std::string_view c) { return VelLingua::File(c); });
  VelUi::ApplicaDirezione();
  QWidget p;
  const std::string frase =
      "يريد المساعد إرسال هذه الرسالة من الحساب. تحقّق من المستلمين والنص: لا تُرسل إلا إذا ضغطت على الزر، "
      "ثم انتظر حتى تنتهي العملية وتظهر الرسالة في مجلد المرسل؛ إن فشل الإرسال تبقى الرسالة في صندوق الصادر.";
  // Byte offsets at which the sentence is cut: each space, then the end. A space is a single byte
  // in UTF-8, so a cut there cannot split an Arabic letter.
  std::vector<size_t> spazi;
  for (size_t i = 0; i < frase.size(); ++i)
    if (frase[i] == ' ') spazi.push_back(i);
  spazi.push_back(frase.size());
  for (size_t fine : spazi) {
    const std::string testo = frase.substr(0, fine);
    SCOPED_TRACE(testo);
    QPointer<VelDialogo> c = VelConferma::Mostra(&p, "عنوان", testo, std::string("حذف"), [](bool) {});
    // The lines have their final width only once the window is exposed; measuring earlier would
    // check a layout nobody sees.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.data()));
    VelUiTestiInteri(c.data());
    c->close();
    QPointer<VelDialogo> d = VelDomanda::Chiedi(&p, "عنوان", testo, "", "حفظ", {}, {});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.data()));
    // The error text is added to a dialog already on screen, so the check after it also covers the
    // layout growing while open.
    d->MostraErrore(VelQ(testo));
    VelUiTestiInteri(d.data());
    d->close();
  }
  WTranslate::Imposta("it", [](std::string_view) { return std::nullopt; });
  VelUi::ApplicaDirezione();
}

TEST(VelKit, PromptFocusOrderRunsFromTheBoxToTheButtons) {
  VelUiApp();
  QWidget p;
  p.show();
  QPointer<VelDialogo> d = VelDomanda::Chiedi(&p, "Nome", "Etichetta", "x", "OK", {}, {});
  auto* casella = d->findChild<QLineEdit*>("velCasella");
  auto pulsanti = d->findChild<QWidget*>("velPulsanti")->findChildren<QPushButton*>();
  ASSERT_EQ(pulsanti.size(), 2);
  // The next widget that Tab reaches.
  auto dopo = [](QWidget* w) {
    // The focus chain is a ring, so the walk stops when it is back at w and then gives null.
    // isVisibleTo the window also accepts widgets whose window is not on screen yet.
    for (QWidget* n = w->nextInFocusChain(); n && n != w; n = n->nextInFocusChain())
      if ((n->focusPolicy() & Qt::TabFocus) && n->isVisibleTo(n->window())) return n;
    return static_cast<QWidget*>(nullptr);
  };
  EXPECT_EQ(dopo(casella), pulsanti[0]);  // "Annulla"
  EXPECT_EQ(dopo(pulsanti[0]), pulsanti[1]);  // then the primary button
  d->close();
}

TEST(VelKit, WatchdogProbesTheRealInterfaceThread) {
  VelUiApp();
  VelPosterUi::AvviaSentinella();
  VelPosterUi::AvviaSentinella();  // a second start changes nothing
  // The probe reaches this thread's loop: the lag meter gets samples.
  EXPECT_TRUE(QTest::qWaitFor([] { return WUiWatchdog::Ritardi().Massimo() > 0; }, 60000));
}

}  // namespace VelKitUiTest

namespace VelKitUiTest {

struct RigaProva {
  std::string nome;
};

TEST(VelKit, RowTemplateBuildsItsTypeAndAnEmptyBlockForOthers) {
  VelUiApp();
  VelModelloRiga<RigaProva> modello([](const RigaProva& r) { return new QLabel(VelQ(r.nome)); });
  std::unique_ptr<QWidget> a(modello.Build(RigaProva{"fattura.pdf"}));
  EXPECT_EQ(static_cast<QLabel*>(a.get())->text(), "fattura.pdf");
  EXPECT_TRUE(modello.Match(RigaProva{}));
  EXPECT_FALSE(modello.Match(42));
  // A value of another type still gives a widget, an empty label, so whoever places the row has no
  // null to handle.
  std::unique_ptr<QWidget> b(modello.Build(42));
  auto* vuota = qobject_cast<QLabel*>(b.get());
  ASSERT_TRUE(vuota);
  EXPECT_TRUE(vuota->text().isEmpty());
}

}  // namespace VelKitUiTest

namespace VelKitUiTest {

TEST(VelKit, DropTargetMovesOnlyAcceptedMailDrops) {
  VelUiApp();
  bool accetta = true;
  std::vector<std::vector<int32_t>> spostati;
  QWidget nodo;
  // The acceptance test is asked again at each drag, so flipping `accetta` later changes the
  // answer without registering the target anew.
  Rilasci::Rilascio(&nodo, [&] { return accetta; }, [&](std::vector<int32_t> ids) { spostati.push_back(ids); });
  EXPECT_TRUE(nodo.acceptDrops());
  QMimeData posta;
  // The empty entry between the two commas is skipped and the order kept: "12,7,,40" gives 12, 7,
  // 40.
  posta.setData("velastro-mail", "12,7,,40");
  QMimeData testo;
  testo.setText("12,7");
  // Sends a drag entering the node and returns the action it chose, or IgnoreAction when it
  // refused. Copy and move are both offered, so getting MoveAction is the target's own choice.
  auto sopra = [&](QMimeData* m) {
    QDragEnterEvent e(QPoint(1, 1), Qt::CopyAction | Qt::MoveAction, m, Qt::LeftButton, {});
    QApplication::sendEvent(&nodo, &e);
    return e.isAccepted() ? e.dropAction() : Qt::IgnoreAction;
  };
  // A drop comes after the drag entered the target, as the toolkit delivers it.
  auto lascia = [&](QMimeData* m) {
    (void)sopra(m);
    QDropEvent e(QPointF(1, 1), Qt::CopyAction | Qt::MoveAction, m, Qt::LeftButton, {});
    QApplication::sendEvent(&nodo, &e);
  };
  EXPECT_EQ(sopra(&posta), Qt::MoveAction);
  EXPECT_EQ(sopra(&testo), Qt::IgnoreAction);  // without the mail format
  lascia(&testo);
  EXPECT_TRUE(spostati.empty());
  lascia(&posta);
  ASSERT_EQ(spostati.size(), 1u);
  EXPECT_EQ(spostati[0], (std::vector<int32_t>{12, 7, 40}));
  accetta = false;  // the folder the messages are already in
  EXPECT_EQ(sopra(&posta), Qt::IgnoreAction);
  lascia(&posta);
  EXPECT_EQ(spostati.size(), 1u);
}

}  // namespace VelKitUiTest

// Label brushes: the colour at full opacity and a chip of alpha 40, cached; unreadable colours and
// keywords without a definition in grey.
TEST(VelKit, LabelBrushes) {
  const VelPennelliEtichetta rosso = VelColoriEtichette::Pennelli("#E5484D");
  EXPECT_EQ(rosso.Pieno.color(), QColor(0xE5, 0x48, 0x4D, 255));
  EXPECT_EQ(rosso.Chip.color(), QColor(0xE5, 0x48, 0x4D, 40));
  EXPECT_EQ(VelColoriEtichette::Pennelli("#E5484D").Chip.color(), rosso.Chip.color());
  // Text that is no colour falls back to the grey 868E96 instead of an invalid brush.
  EXPECT_EQ(VelColoriEtichette::Pennelli("non un colore").Pieno.color(), QColor(0x86, 0x8E, 0x96, 255));
  std::vector<VelEtichetta> definizioni(2);
  definizioni[0].Chiave = "$label1";
  definizioni[0].Nome = "Importante";
  definizioni[0].Colore = "#E5484D";
  definizioni[1].Chiave = "lavoro";
  definizioni[1].Nome = "Lavoro";
  definizioni[1].Colore = "#2EBD6B";
  // Keys match whatever their case, and the result follows the definitions, not the message:
  // {"sconosciuta", "LAVORO", "$Label1"} comes out as Importante, Lavoro, and last the key without
  // a definition, under its own name and in grey.
  const auto d = VelColoriEtichette::Della({"sconosciuta", "LAVORO", "$Label1"}, definizioni);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].Nome, "Importante");
  EXPECT_EQ(d[1].Nome, "Lavoro");
  EXPECT_EQ(d[1].Pennelli.Chip.color(), QColor(0x2E, 0xBD, 0x6B, 40));
  EXPECT_EQ(d[2].Nome, "sconosciuta");
  EXPECT_EQ(d[2].Pennelli.Pieno.color(), QColor(0x86, 0x8E, 0x96, 255));
  EXPECT_TRUE(VelColoriEtichette::Della({}, definizioni).empty());
}
