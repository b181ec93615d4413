// The reader pane in narrow places: the row with the HTML/text switch, the remote-image note and
// its buttons wraps instead of holding the pane wide, so the pane narrows to 360 pixels with
// nothing cut or overlapping; the invitation card keeps its accent on the reading edge.

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/ui/support/VelUiTestApp.h"
#include "ui/html/WHtmlView.h"
#include "ui/lettore/VelLettore.h"

namespace vellettoreriga_test {

// A newsletter from a known sender, with two remote images: the note and both image buttons show.
std::shared_ptr<VelMessaggioVista> Notiziario() {
  auto m = std::make_shared<VelMessaggioVista>();
  m->Oggetto = "Le novità di dicembre";
  m->Da = "Notizie <notizie@esempio.test>";
  m->DaIndirizzo = "notizie@esempio.test";
  m->A = "io@esempio.test";
  m->Testo = "Le novità";
  m->Html = "<table width=\"100%\"><tr><td><img src=\"https://esempio.test/testata.png\" alt=\"Testata\">"
            "<p>Le novità del mese, con molte parole per riempire più di una riga del riquadro.</p>"
            "<img src=\"https://esempio.test/piede.png\"></td></tr></table>";
  return m;
}

class Riga : public ::testing::Test {
 protected:
  void SetUp() override {
    VelUiApp();
    VelLettore::Ambiente = {};
    VelLettore::ModoHtml = true;
    finestra_ = std::make_unique<QWidget>();
    auto* l = new QVBoxLayout(finestra_.get());
    l->setContentsMargins(0, 0, 0, 0);
    lettore_ = new VelLettore;
    l->addWidget(lettore_);
    finestra_->resize(900, 700);
    finestra_->show();
  }
  void TearDown() override { finestra_.reset(); }
  // Lets the layouts settle at a width: waits until the pane has it and the row stopped moving.
  void Larghezza(int l) {
    finestra_->resize(l, 700);
    QRect prima;
    for (int i = 0; i < 200; ++i) {
      QTest::qWait(5);
      QApplication::processEvents();
      const QRect ora = lettore_->RigaModo()->geometry();
      if (lettore_->width() == l && ora == prima && i > 3) break;
      prima = ora;
    }
  }
  std::unique_ptr<QWidget> finestra_;
  VelLettore* lettore_ = nullptr;
};

// The visible widgets of the view-mode row.
std::vector<QWidget*> Voci(VelLettore& l) {
  std::vector<QWidget*> r;
  for (QWidget* w : {static_cast<QWidget*>(l.PulsanteHtml()), static_cast<QWidget*>(l.PulsanteTesto()),
                     static_cast<QWidget*>(l.NotaTesto()), static_cast<QWidget*>(l.PulsanteImmagini()),
                     static_cast<QWidget*>(l.PulsanteFiducia())})
    if (w->isVisible()) r.push_back(w);
  return r;
}

}  // namespace vellettoreriga_test

using vellettoreriga_test::Riga;

TEST_F(Riga, TheViewModeRowWrapsSoThePaneNarrowsWithNothingCutOrOverlapping) {
  namespace t = vellettoreriga_test;
  lettore_->Mostra(t::Notiziario());
  ASSERT_EQ(t::Voci(*lettore_).size(), 5u) << "switch, note and both image buttons";
  EXPECT_LE(lettore_->minimumSizeHint().width(), 360);

  struct Caso {
    int larghezza;
    Qt::LayoutDirection verso;
    int righe;  // rows of the view-mode row; 0: more than one
  };
  for (const Caso c : {Caso{900, Qt::LeftToRight, 1}, Caso{480, Qt::LeftToRight, 0}, Caso{360, Qt::LeftToRight, 0},
                       Caso{360, Qt::RightToLeft, 0}}) {
    SCOPED_TRACE(std::to_string(c.larghezza) + (c.verso == Qt::RightToLeft ? " rtl" : " ltr"));
    lettore_->setLayoutDirection(c.verso);
    Larghezza(c.larghezza);
    ASSERT_EQ(lettore_->width(), c.larghezza) << "the pane takes the width it is given";
    QWidget* riga = lettore_->RigaModo();
    const auto voci = t::Voci(*lettore_);
    std::vector<int> cime;
    for (size_t i = 0; i < voci.size(); ++i) {
      const QRect g = voci[i]->geometry();
      SCOPED_TRACE(voci[i]->objectName().toStdString() + " " + std::to_string(g.x()) + "," + std::to_string(g.y()) +
                   " " + std::to_string(g.width()) + "×" + std::to_string(g.height()));
      EXPECT_GE(g.left(), 0);
      EXPECT_LT(g.right(), riga->width());
      EXPECT_LE(g.bottom(), riga->height());
      EXPECT_GE(g.width(), voci[i]->minimumSizeHint().width()) << "squeezed";
      for (size_t k = 0; k < i; ++k) EXPECT_FALSE(g.intersects(voci[k]->geometry())) << voci[k]->objectName().toStdString();
      if (std::find(cime.begin(), cime.end(), g.top()) == cime.end() && voci[i] != lettore_->NotaTesto()) cime.push_back(g.top());
    }
    // The note has the height its lines need at the width it got.
    QLabel* nota = lettore_->NotaTesto();
    EXPECT_GE(nota->height(), nota->heightForWidth(nota->width()));
    EXPECT_FALSE(nota->text().isEmpty());
    if (c.larghezza == 900) {
      EXPECT_EQ(cime.size(), 1u) << "a wide pane keeps one row";
    } else {
      EXPECT_GT(cime.size(), 1u);
    }
    // Right to left, the switch starts at the right edge.
    const QRect html = lettore_->PulsanteHtml()->geometry();
    if (c.verso == Qt::RightToLeft) EXPECT_EQ(html.right() + 1, riga->width());
    else EXPECT_EQ(html.left(), 0);
    // The rows above and the body stay inside the pane and under one another.
    for (QWidget* w : {static_cast<QWidget*>(lettore_->Oggetto()), riga, static_cast<QWidget*>(lettore_->VistaHtml())}) {
      const QRect g(w->mapTo(lettore_, QPoint(0, 0)), w->size());
      EXPECT_GE(g.left(), 0) << w->objectName().toStdString();
      EXPECT_LE(g.right(), lettore_->width()) << w->objectName().toStdString();
    }
    EXPECT_GE(riga->mapTo(lettore_, QPoint(0, 0)).y(), lettore_->Oggetto()->geometry().bottom());
    // The newsletter is laid out at the width of the pane, not cut at its side.
    ASSERT_TRUE(lettore_->VistaHtml()->Impaginato());
    EXPECT_LE(lettore_->VistaHtml()->Impaginato()->Larghezza, lettore_->width());
  }
}

TEST_F(Riga, TheInvitationAccentIsOnTheReadingEdge) {
  auto m = std::make_shared<VelMessaggioVista>();
  m->Oggetto = "Riunione di reparto";
  m->Da = "Capo <capo@esempio.test>";
  m->Testo = "Ci vediamo giovedì.";
  m->Invito = VelInvito{};
  m->Invito->Metodo = "REQUEST";
  m->Invito->Titolo = "Riunione di reparto";
  m->Invito->Luogo = "Sala 2";
  const QColor accento(0x30, 0xC0, 0xE0);
  auto vicino = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 40;
  };
  struct Caso {
    Qt::LayoutDirection verso;
    bool primaDelMessaggio;  // the direction set before the card is made, or changed after
  };
  for (const Caso c : {Caso{Qt::LeftToRight, true}, Caso{Qt::RightToLeft, true}, Caso{Qt::LeftToRight, false},
                       Caso{Qt::RightToLeft, false}}) {
    SCOPED_TRACE(std::string(c.verso == Qt::RightToLeft ? "rtl" : "ltr") + (c.primaDelMessaggio ? " before" : " after"));
    lettore_->setLayoutDirection(c.primaDelMessaggio ? c.verso : (c.verso == Qt::RightToLeft ? Qt::LeftToRight : Qt::RightToLeft));
    lettore_->Mostra(m);
    if (!c.primaDelMessaggio) lettore_->setLayoutDirection(c.verso);
    QApplication::processEvents();
    auto* carta = lettore_->OspiteInvito()->findChild<QFrame*>(QStringLiteral("velInvito"));
    ASSERT_TRUE(carta);
    const QImage img = carta->grab().toImage();
    const int y = img.height() / 2;
    const QColor sinistra = img.pixelColor(1, y), destra = img.pixelColor(img.width() - 2, y);
    const bool rtl = c.verso == Qt::RightToLeft;
    EXPECT_EQ(vicino(sinistra, accento), !rtl) << sinistra.name().toStdString();
    EXPECT_EQ(vicino(destra, accento), rtl) << destra.name().toStdString();
  }
}
