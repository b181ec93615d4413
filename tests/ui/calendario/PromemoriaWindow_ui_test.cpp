/*
 * Checks reminder pop-ups from arithmetic to behaviour: first the pure placement function, then
 * real windows stacked on the primary screen, then the buttons and the postpone menu. The
 * reminders are built in memory and each window gets the fixture's fixed clock, so texts that
 * depend on the time are exact. Open pop-ups are counted in a list shared by the whole process, so
 * a test has to close what it opened or the counts and positions of the next one change.
 */
#include "ui/calendario/PromemoriaWindow.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>

#include "tests/ui/calendario/ProvaCalendarioUi.h"

namespace promemoriawindowuitest {

using velcaluiprova::Attendi;
using velcaluiprova::L;

class PromemoriaWindowUi : public velcaluiprova::ProvaCalendarioUi {
 protected:
  // Only the fields the tests need are set: the event lasts one hour from `inizio`, which is a
  // local reading such as `L` gives, and an empty `luogo` stands for an event without a place.
  VelPromemoria Promemoria(const std::string& titolo, int64_t inizio, std::string luogo = "") {
    VelPromemoria p;
    p.Occorrenza.Titolo = titolo;
    p.Occorrenza.Inizio = inizio;
    p.Occorrenza.Fine = inizio + TicksPerOra;
    p.Occorrenza.Luogo = luogo;
    p.Occorrenza.Colore = "#7F77DD";
    return p;
  }
};

TEST_F(PromemoriaWindowUi, PlacementStacksUpwardsAndStopsAtTheTop) {
  // Heights in `sopra` are those of the pop-ups already below the new one. Each takes its height
  // plus a gap of 8, so the second case gives y = 1040 - 150 - 158 - 16 = 716. The scale applies
  // to the window sizes but not to the gap or the margin of 16: at 1.5, 150 becomes 225 and the
  // step 233. Eight pop-ups need 8 * 158 = 1264, more than the area has, so y stops at 0.
  const QRect area(0, 0, 1920, 1040);
  struct Caso {
    const char* nome;
    double scala;
    QSize esterna;
    std::vector<int> sopra;
    QPoint atteso;
  } casi[] = {
      {"first", 1, {360, 150}, {}, {1920 - 360 - 16, 1040 - 150 - 16}},
      {"second, 8 above the first", 1, {360, 150}, {150}, {1544, 1040 - 150 - 158 - 16}},
      {"third", 1, {360, 150}, {150, 150}, {1544, 1040 - 150 - 316 - 16}},
      {"scaled 1.5", 1.5, {360, 150}, {150}, {1920 - 540 - 16, 1040 - 225 - 233 - 16}},
      {"too many stay at the top", 1, {360, 150}, std::vector<int>(8, 150), {1544, 0}},
  };
  for (const auto& c : casi) EXPECT_EQ(PromemoriaWindow::Posto(area, c.scala, c.esterna, c.sopra), c.atteso) << c.nome;
  // An area that does not start at the origin: its offset has to be added, which gives (524, 484).
  EXPECT_EQ(PromemoriaWindow::Posto(QRect(100, 50, 800, 600), 1, {360, 150}, {}), QPoint(100 + 800 - 376, 50 + 600 - 166));
}

TEST_F(PromemoriaWindowUi, ThreePopUpsStackAtTheBottomRight) {
  std::vector<QPointer<PromemoriaWindow>> finestre;
  for (int i = 0; i < 3; ++i) {
    auto* w = new PromemoriaWindow(Promemoria("Evento " + std::to_string(i), L(2026, 3, 2, 10, 15)), {}, {}, orologio_);
    w->show();
    finestre.emplace_back(w);
  }
  ASSERT_EQ(PromemoriaWindow::Aperti().size(), 3u);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  for (auto& w : finestre) {
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(w->isActiveWindow());
    EXPECT_EQ(w->width(), 360);
  }
  const QSize e0 = PromemoriaWindow::Esterna(finestre[0]);
  // `QRect::right()` and `bottom()` are the last pixel inside the area, hence the + 1 to get its
  // edge.
  EXPECT_EQ(finestre[0]->pos(), QPoint(area.right() + 1 - e0.width() - 16, area.bottom() + 1 - e0.height() - 16));
  EXPECT_EQ(finestre[1]->pos().y(), finestre[0]->pos().y() - 8 - PromemoriaWindow::Esterna(finestre[1]).height());
  EXPECT_EQ(finestre[2]->pos().y(), finestre[1]->pos().y() - 8 - PromemoriaWindow::Esterna(finestre[2]).height());
  // The offscreen platform activates every window it shows: the focus kept by the other window is
  // checked under a real window manager (CalendarioPeer_peer_test.cpp).
  // A pop-up that grows after the others were placed (its text wrapped anew, its frame came late)
  // moves the ones above it, and the gaps stay.
  finestre[0]->resize(finestre[0]->width(), finestre[0]->height() + 5);
  // The positions are read after a single pass over the pending events, so the restacking has to
  // be complete by then.
  QCoreApplication::processEvents();
  EXPECT_EQ(finestre[1]->pos().y(), finestre[0]->pos().y() - 8 - PromemoriaWindow::Esterna(finestre[1]).height());
  EXPECT_EQ(finestre[2]->pos().y(), finestre[1]->pos().y() - 8 - PromemoriaWindow::Esterna(finestre[2]).height());
  // Closing one moves no other.
  const QPoint terza = finestre[2]->pos();
  // The count drops as soon as `close()` returns, with no events handled in between. The free
  // place at the bottom stays empty.
  finestre[0]->close();
  EXPECT_EQ(PromemoriaWindow::Aperti().size(), 2u);
  EXPECT_EQ(finestre[2]->pos(), terza);
  // The pointers are guarded because a closed pop-up may already have been deleted.
  for (auto& w : finestre)
    if (w) w->close();
  EXPECT_TRUE(PromemoriaWindow::Aperti().empty());
}

TEST_F(PromemoriaWindowUi, AnswersCallTheMainWindowsActionsAndClose) {
  int aperte = 0;
  std::vector<int> rimandi;
  auto* w = new PromemoriaWindow(Promemoria("Dentista", L(2026, 3, 2, 10, 1), "Via Roma 1"), [&] { ++aperte; },
                                 [&](int m) { rimandi.push_back(m); }, orologio_);
  QPointer<PromemoriaWindow> p(w);
  w->show();
  EXPECT_EQ(w->windowTitle(), "Promemoria");
  EXPECT_EQ(w->findChild<QLabel*>("velTitolo")->text(), "Dentista");
  // The clock stands at 10:00 and the event starts at 10:01, hence one minute. The place is added
  // as the last part.
  EXPECT_EQ(w->findChild<QLabel*>("velQuando")->text(), "tra 1 minuto · 10:01 · Via Roma 1");
  QMenu* menu = w->findChild<QPushButton*>("velRimanda")->menu();
  ASSERT_TRUE(menu);
  std::vector<QString> voci;
  for (auto* a : menu->actions()) voci.push_back(a->text());
  EXPECT_EQ(voci, (std::vector<QString>{"5 minuti", "10 minuti", "15 minuti", "30 minuti", "1 ora"}));
  // Index 3 is "30 minuti", and the callback receives the minutes, not the index. Triggering the
  // action needs no open menu.
  menu->actions().at(3)->trigger();
  EXPECT_EQ(rimandi, (std::vector<int>{30}));
  // The pop-up deletes itself after an answer. `Attendi` also delivers deferred deletions, which
  // `processEvents` alone would leave pending here.
  ASSERT_TRUE(Attendi([&] { return p.isNull(); }));

  w = new PromemoriaWindow(Promemoria("Dentista", L(2026, 3, 2, 11)), [&] { ++aperte; }, {}, orologio_);
  p = w;
  w->show();
  w->findChild<QPushButton*>("velApri")->click();
  EXPECT_EQ(aperte, 1);
  ASSERT_TRUE(Attendi([&] { return p.isNull(); }));

  w = new PromemoriaWindow(Promemoria("Dentista", L(2026, 3, 2, 11)), [&] { ++aperte; }, {}, orologio_);
  p = w;
  w->show();
  w->findChild<QPushButton*>("velChiudi")->click();
  ASSERT_TRUE(Attendi([&] { return p.isNull(); }));
  // Closing is not an answer: neither opening nor postponing is counted again.
  EXPECT_EQ(aperte, 1);
  EXPECT_EQ(rimandi.size(), 1u);
}

}  // namespace promemoriawindowuitest
