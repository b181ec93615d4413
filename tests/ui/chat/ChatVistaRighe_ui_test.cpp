// The chat tab's list of conversations: a selected row stays readable, in the light and the dark
// appearance and in both directions (its name, time and preview against the colour the list paints
// behind it).

#include <QGuiApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "engine/core/VelWorker.h"
#include "foundation/base/WTempo.h"
#include "groupware/chat/VelIrc.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/chat/ChatVista.h"
#include "ui/kit/VelTheme.h"

namespace chatvistarighe_ui_test {

// Relative luminance as WCAG defines it: each sRGB channel is made linear first, then the three
// are weighted. The weights add up to 1, so black gives 0 and white gives 1. Alpha is not taken
// into account.
double Luminanza(const QColor& c) {
  auto canale = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * canale(c.redF()) + 0.7152 * canale(c.greenF()) + 0.0722 * canale(c.blueF());
}

// The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
// give 1, and black on white gives (1 + 0.05) / (0 + 0.05) = 21, the highest value.
double Contrasto(const QColor& a, const QColor& b) {
  const double la = Luminanza(a), lb = Luminanza(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Caso {
  int tema;
  Qt::LayoutDirection verso;
};

class ChatVistaRighe : public ::testing::TestWithParam<Caso> {
 protected:
  // Theme and layout direction belong to the whole application, so a case left in place would leak
  // into later tests. TearDown also runs when an ASSERT ends the test early.
  void TearDown() override {
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    VelTheme::Applica(1);
  }
};

// Fills the history directly, with no server involved, selects one of the two rows, then compares
// the label colours with a background pixel taken from the painted list.
TEST_P(ChatVistaRighe, RigaSceltaLeggibile) {
  VelUiApp();
  VelTheme::Applica(GetParam().tema);
  QGuiApplication::setLayoutDirection(GetParam().verso);
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  VelServerIrc s;
  s.Host = "irc.example.test";
  s.Nick = "io";
  s.Attivo = false;
  // The server entry is on disk before the service is built over the same folder; its Id ties
  // together the history lines and the conversation key.
  VelFileChat::Scrivi(dir / "irc/irc.json", std::vector<VelServerIrc>{s});
  VelIrc irc(dir / "irc", segreti);
  irc.Cronologia().Aggiungi(s.Id, "anna", WTempo::Ticks({2025, 1, 1, 10, 0, 0, 0}), "anna", false, "ciao", false);
  irc.Cronologia().Aggiungi(s.Id, "bruno", WTempo::Ticks({2025, 1, 2, 10, 0, 0, 0}), "bruno", false, "salve", false);
  VelWorker worker{2};
  // Declared after the worker and the service it points to, so it is destroyed before them.
  ChatVista v({nullptr, &worker, {&irc}, {}, {}});
  v.resize(1000, 700);
  v.show();
  auto* elenco = v.findChild<QListWidget*>("velChatElenco");
  ASSERT_NE(elenco, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return elenco->count() == 2; }, 60000));
  ASSERT_TRUE(v.Scegli("irc|" + s.Id + "|anna"));
  QListWidgetItem* item = elenco->currentItem();
  ASSERT_NE(item, nullptr);
  QWidget* riga = elenco->itemWidget(item);
  ASSERT_NE(riga, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return riga->isVisible(); }, 60000));
  const QRect r = elenco->visualItemRect(item);
  // Behind the row, away from its texts: the row's own edge.
  const QImage immagine = elenco->viewport()->grab().toImage();
  // visualItemRect is in viewport coordinates, the same origin as the grabbed image.
  const QColor fondo = immagine.pixelColor(r.center().x(), r.top() + 1);
  // The list lets its panel show through a little: near the selection colour, not the focus colour.
  const QColor selezione = VelTheme::Colore("VelSelezione");
  // The three channel differences are added up: 4 off in each channel (12) passes, 5 in each (15)
  // fails.
  EXPECT_LE(std::abs(fondo.red() - selezione.red()) + std::abs(fondo.green() - selezione.green()) +
                std::abs(fondo.blue() - selezione.blue()),
            12)
      << fondo.name().toStdString() << " invece di " << selezione.name().toStdString();
  struct Attesa {
    const char* nome;
    double minimo;
  };
  // The name must reach the stricter ratio, the time and the preview the lower one, all against
  // the painted background rather than the theme's nominal colour.
  for (const Attesa& a : {Attesa{"velRigaNome", 4.5}, Attesa{"velRigaOra", 3.0}, Attesa{"velRigaAnteprima", 3.0}}) {
    auto* l = riga->findChild<QLabel*>(a.nome);
    ASSERT_NE(l, nullptr) << a.nome;
    const QColor testo = l->palette().color(l->foregroundRole());
    EXPECT_GE(Contrasto(testo, fondo), a.minimo)
        << a.nome << " " << testo.name().toStdString() << " su " << fondo.name().toStdString();
  }
}

// The unread count of a row is a whole pill in both directions: as tall as its font's line, its
// ends no rounder than half its height, inside its row, which is as tall as its content asks.
TEST_P(ChatVistaRighe, ConteggioDaLeggereIntero) {
  VelUiApp();
  VelTheme::Applica(GetParam().tema);
  QGuiApplication::setLayoutDirection(GetParam().verso);
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  VelServerIrc s;
  s.Host = "irc.example.test";
  s.Nick = "io";
  s.Attivo = false;
  VelFileChat::Scrivi(dir / "irc/irc.json", std::vector<VelServerIrc>{s});
  VelIrc irc(dir / "irc", segreti);
  // Twelve messages, from 10:00 to 10:11, against a single one in the other conversation, so the
  // pill is checked with a long and a short count.
  for (int i = 0; i < 12; ++i)
    irc.Cronologia().Aggiungi(s.Id, "anna", WTempo::Ticks({2025, 1, 1, 10, i, 0, 0}), "anna", false, "ciao", true);
  irc.Cronologia().Aggiungi(s.Id, "سلمى", WTempo::Ticks({2025, 1, 2, 10, 0, 0, 0}), "سلمى", false, "مرحبا", true);
  VelWorker worker{2};
  ChatVista v({nullptr, &worker, {&irc}, {}, {}});
  v.resize(1000, 700);
  v.show();
  auto* elenco = v.findChild<QListWidget*>("velChatElenco");
  ASSERT_NE(elenco, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return elenco->count() == 2; }, 60000));
  for (int i = 0; i < elenco->count(); ++i) {
    QWidget* riga = elenco->itemWidget(elenco->item(i));
    ASSERT_NE(riga, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return riga->isVisible(); }, 60000));
    auto* conteggio = riga->findChild<QLabel*>("velRigaBadge");
    ASSERT_NE(conteggio, nullptr) << i;
    SCOPED_TRACE(conteggio->text().toStdString());
    const int alto = conteggio->height();
    EXPECT_GE(alto, QFontMetrics(conteggio->font()).height());
    // Never narrower than tall, even with one digit.
    EXPECT_GE(conteggio->width(), alto);
    // The radius is read from the label's own style sheet; a different spelling, such as a space
    // after the colon, fails the hasMatch check below.
    const QRegularExpressionMatch raggio =
        QRegularExpression(QStringLiteral("border-radius:(\\d+)px")).match(conteggio->styleSheet());
    ASSERT_TRUE(raggio.hasMatch());
    // A pill 18 pixels tall may have a radius of 9, not 10.
    EXPECT_LE(2 * raggio.captured(1).toInt(), alto);
    const QRect r = elenco->visualItemRect(elenco->item(i));
    EXPECT_GE(r.height(), riga->minimumSizeHint().height());
    // The label's position is relative to its parent, so it is mapped to the viewport before being
    // compared with the row's rectangle.
    const QRect dentro(conteggio->mapTo(elenco->viewport(), QPoint(0, 0)), conteggio->size());
    EXPECT_TRUE(r.contains(dentro)) << "row " << r.top() << "-" << r.bottom() << ", count " << dentro.top() << "-"
                                    << dentro.bottom();
  }
}

// Both themes in both directions: each TEST_P above runs four times.
INSTANTIATE_TEST_SUITE_P(TemiEVersi, ChatVistaRighe,
                         ::testing::Values(Caso{1, Qt::LeftToRight}, Caso{1, Qt::RightToLeft}, Caso{2, Qt::LeftToRight},
                                           Caso{2, Qt::RightToLeft}));

}  // namespace chatvistarighe_ui_test
