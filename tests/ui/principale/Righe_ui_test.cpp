// The message row and the folder row as painted, and the label tints.

#include <QImage>
#include <QListView>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

#include "foundation/app/WTranslate.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace righe_ui_test {

using velprincipaleprova::Attendi;
using velprincipaleprova::Avviata;
using velprincipaleprova::Profilo;

// Checks message rows and folder rows at three levels: text and tint helpers compared as values,
// delegates painted into an image and probed by pixel, and mouse clicks sent to a running main
// window. The painting tests start from a white image, so a pixel or the extent of a colour tells
// what was drawn. Painted and clicked points of a message row are both taken from
// VelColonneRiga::Cella, which keeps them in step with the column layout. The language is set for
// the whole process, so the test that changes it puts Italian back at its end.
TEST(RigaVista, TintaDellaPrimaEtichettaDefinita) {
  VelUiApp();
  const std::vector<VelEtichetta> def = {{"$label1", "Importante", "#E03131"},
                                         {"lavoro", "Lavoro", "#1971C2"},
                                         {"rotta", "Rotta", "non un colore"}};
  struct Caso {
    const char* nome;
    std::vector<std::string> etichette;
    bool selezionata;
    std::optional<QColor> atteso;
  };
  // The second message lists LAVORO before $label1, yet red is expected because $label1 comes
  // first in def. A label without a definition and one whose colour can't be parsed both give the
  // same grey. Alpha is 26 on a plain row and 72 on a selected one.
  const Caso casi[] = {
      {"nessuna etichetta", {}, false, std::nullopt},
      {"l'ordine delle definizioni vince", {"LAVORO", "$label1"}, false, QColor(0xE0, 0x31, 0x31, 26)},
      {"selezionata", {"lavoro"}, true, QColor(0x19, 0x71, 0xC2, 72)},
      {"senza definizione: grigio", {"sconosciuta"}, false, QColor(0x86, 0x8E, 0x96, 26)},
      {"colore illeggibile: grigio", {"rotta"}, true, QColor(0x86, 0x8E, 0x96, 72)},
  };
  for (auto& c : casi) {
    auto t = VelTintaRiga(c.etichette, def, c.selezionata);
    // Must stop the test on a mismatch: a tint where none was expected would otherwise lead to
    // dereferencing an empty atteso below.
    ASSERT_EQ(t.has_value(), c.atteso.has_value()) << c.nome;
    if (t) {
      EXPECT_EQ(t->color(), *c.atteso) << c.nome;
    }
  }
}

TEST(RigaVista, OggettoConIlConteggioDelFilo) {
  VelUiApp();
  struct Caso {
    std::string oggetto;
    int32_t filo;
    QString atteso;
  };
  // The count appears from two messages up, so 1 and 0 leave the subject bare. An empty subject is
  // first replaced by the placeholder, and the count then follows that.
  const Caso casi[] = {{"Riunione", 5, QStringLiteral("Riunione   (5)")},
                       {"Riunione", 1, QStringLiteral("Riunione")},
                       {"Riunione", 0, QStringLiteral("Riunione")},
                       {"", 2, QStringLiteral("(senza oggetto)   (2)")}};
  for (auto& c : casi) {
    RigaMessaggio r;
    r.Oggetto = c.oggetto;
    r.NelFilo = c.filo;
    EXPECT_EQ(VelDelegatoRiga::TestoOggetto(r), c.atteso) << c.oggetto << " " << c.filo;
  }
  // A message whose date was never set shows no text, not a formatted zero date.
  RigaMessaggio senzaData;
  EXPECT_TRUE(VelDelegatoRiga::TestoData(senzaData).isEmpty());
  // A mail of 2099 must not read as one of 1999, in any culture's short form.
  RigaMessaggio futura;
  futura.Data = WDataOra::Locale(WTempo::Ticks(WDataCivile{2099, 1, 1, 10, 0, 0, 0}));
  for (const char* lingua : {"en", "it", "de", "ja"}) {
    WTranslate::Imposta(lingua, [](std::string_view) { return std::optional<std::string>(); });
    VelUi::ApplicaDirezione();
    EXPECT_TRUE(VelDelegatoRiga::TestoData(futura).contains(QStringLiteral("2099")))
        << lingua << " " << VelDelegatoRiga::TestoData(futura).toStdString();
  }
  // Without this, Japanese, the last language of the loop, would stay in force for later tests in
  // the same process. The checks above are EXPECT, so this is reached even when one fails.
  WTranslate::Imposta("it", [](std::string_view) { return std::optional<std::string>(); });
  VelUi::ApplicaDirezione();
}

// Paints one row 800 wide and returns the picture.
QImage Dipingi(const RigaMessaggio& r, bool selezionata = false) {
  VelModelloMessaggi modello;
  modello.Imposta({RigaColonne::Di(r)}, std::span(&r, 1));
  // No label is defined here, and the callers' messages carry none, so no tint mixes with the
  // colours being probed.
  VelDelegatoRiga d(&modello, [] { return std::vector<VelEtichetta>{}; });
  QImage img(800, VelColonneRiga::Altezza, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, and the read dot is later compared with pure white.
  img.fill(Qt::white);
  QPainter p(&img);
  QStyleOptionViewItem o;
  o.rect = QRect(0, 0, 800, VelColonneRiga::Altezza);
  o.direction = Qt::LeftToRight;
  if (selezionata) o.state |= QStyle::State_Selected;
  d.paint(&p, o, modello.index(0));
  p.end();
  return img;
}

// The folder row as a right-to-left window paints it: the name and its count at the right edge,
// the unread badge at the left; left to right the other way round.
TEST(RigaVista, CartellaDaDestraASinistra) {
  VelUiApp();
  QStandardItemModel m;
  auto* voce = new QStandardItem(QStringLiteral("INBOX"));
  voce->setData(9, VelModelloCartelle::RuoloTotale);
  voce->setData(3, VelModelloCartelle::RuoloNonLette);
  // The model takes ownership of voce, so it isn't deleted here.
  m.appendRow(voce);
  VelDelegatoCartella d;
  const int L = 400, H = 26;
  for (const Qt::LayoutDirection dir : {Qt::LeftToRight, Qt::RightToLeft}) {
    SCOPED_TRACE(dir == Qt::RightToLeft ? "rtl" : "ltr");
    QImage img(L, H, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    // As on a widget of that direction.
    p.setLayoutDirection(dir);
    QStyleOptionViewItem o;
    o.rect = QRect(0, 0, L, H);
    o.direction = dir;
    d.paint(&p, o, m.index(0, 0));
    p.end();
    // Ink of the name (dark, outside the badge) and of the badge (the accent colour).
    int testoMin = L, testoMax = -1, badgeMin = L, badgeMax = -1;
    // The badge is measured first because the text pass needs its limits. Only exact accent pixels
    // count, which leaves out blended edges.
    for (int x = 0; x < L; ++x)
      for (int y = 0; y < H; ++y) {
        const QColor c = img.pixelColor(x, y);
        if (c.rgb() == VelTheme::Accento.rgb()) {
          badgeMin = std::min(badgeMin, x);
          badgeMax = std::max(badgeMax, x);
        }
      }
    for (int x = 0; x < L; ++x)
      for (int y = 0; y < H; ++y)
        if (img.pixelColor(x, y).lightness() < 160 && (x < badgeMin - 1 || x > badgeMax + 1)) {
          testoMin = std::min(testoMin, x);
          testoMax = std::max(testoMax, x);
        }
    ASSERT_GE(testoMax, 0);
    // With no badge, badgeMax stays -1 and would pass the right-to-left check below, so its
    // presence is required first.
    ASSERT_GE(badgeMax, 0);
    if (dir == Qt::RightToLeft) {
      // With L at 400 the text must reach at least x 388 and stay right of 200, while the badge
      // ends before 100.
      EXPECT_GE(testoMax, L - 4 - 8) << testoMin << ".." << testoMax;
      EXPECT_GT(testoMin, L / 2);
      EXPECT_LT(badgeMax, L / 4) << badgeMin << ".." << badgeMax;
    } else {
      EXPECT_LE(testoMin, 4 + 8) << testoMin << ".." << testoMax;
      EXPECT_LT(testoMax, L / 2);
      EXPECT_GT(badgeMin, 3 * L / 4) << badgeMin << ".." << badgeMax;
    }
  }
}

TEST(RigaVista, PallinoPienoDaLeggereAnelloDopo) {
  VelUiApp();
  RigaMessaggio r;
  r.Id = 1;
  r.Oggetto = "x";
  // The dot sits in the third column (x 34..53), centred vertically.
  const QRect cella = VelColonneRiga::Cella(2, QRect(0, 0, 800, VelColonneRiga::Altezza));
  const QPoint centro(cella.left() + 4, VelColonneRiga::Altezza / 2);
  r.Letto = false;
  EXPECT_EQ(Dipingi(r).pixelColor(centro).rgb(), VelTheme::Accento.rgb());
  r.Letto = true;
  // The centre alone tells the two states apart: a filled dot covers it, a ring leaves the
  // background showing.
  EXPECT_EQ(Dipingi(r).pixelColor(centro).rgb(), QColor(Qt::white).rgb());
  // A star only when flagged: the star's colour at the middle of its cell.
  const QRect stella = VelColonneRiga::Cella(1, QRect(0, 0, 800, VelColonneRiga::Altezza));
  const QPoint mezzo(stella.left() + 7, VelColonneRiga::Altezza / 2 + 1);
  r.Contrassegnata = true;
  EXPECT_EQ(Dipingi(r).pixelColor(mezzo).rgb(), QColor(0xF5, 0xA5, 0x24).rgb());
}

TEST(RigaVista, LaStellaSiPremeSenzaSelezionareLaRiga) {
  // Declared before the window, so it is destroyed after it.
  Profilo profilo;
  std::vector<RigaMessaggio> righe(3);
  for (int i = 0; i < 3; ++i) {
    righe[static_cast<size_t>(i)].Id = i + 1;
    // Days run 3, 2, 1, so the rows are already newest first and Ids 1 to 3 follow that order.
    righe[static_cast<size_t>(i)].Data = WDataOra::Locale(WTempo::Ticks(WDataCivile{2026, 1, 3 - i, 9, 0, 0, 0}));
  }
  auto w = Avviata([&](MainWindow& m) {
    m.Prova.Albero = [](std::stop_token) {
      VelCartellaVista radice;
      radice.Nome = "a";
      radice.Percorso = "a";
      radice.Radice = true;
      VelCartellaVista inbox;
      inbox.Nome = "INBOX";
      inbox.Percorso = "a/INBOX";
      radice.Figli = {inbox};
      return std::vector<VelCartellaVista>{radice};
    };
    m.Prova.Elenco = [righe](const std::string&, bool) { return righe; };
  });
  ASSERT_EQ(w->Mostrate().size(), 3u);
  auto* elenco = w->Elenco();
  // Row 0 is selected and row 2 gets the clicks, so a click that moved the selection would show
  // up.
  elenco->selectionModel()->setCurrentIndex(w->ModelloMessaggi()->index(0), QItemSelectionModel::ClearAndSelect);
  const QRect riga = elenco->visualRect(w->ModelloMessaggi()->index(2));
  const QRect stella = VelColonneRiga::Cella(1, riga);
  // visualRect gives viewport coordinates, so the click goes to the viewport, not to the list
  // itself.
  QTest::mouseClick(elenco->viewport(), Qt::LeftButton, {}, stella.center());
  EXPECT_TRUE(w->Mostrate()[2].Contrassegnata);
  ASSERT_EQ(w->Selezionate().size(), 1u);
  EXPECT_EQ(w->Selezionate()[0].Id, w->Mostrate()[0].Id);
  // The read dot the same way.
  const QRect punto = VelColonneRiga::Cella(2, riga);
  // Read just before the click, so the check is that the state flips, whatever it was.
  const bool letto = w->Mostrate()[2].Letto;
  QTest::mouseClick(elenco->viewport(), Qt::LeftButton, {}, punto.center());
  EXPECT_EQ(w->Mostrate()[2].Letto, !letto);
  EXPECT_EQ(w->Selezionate()[0].Id, w->Mostrate()[0].Id);
}

TEST(AlberoCartelle, TrovaSaltaLeRadiciEPrimaInbox) {
  VelCartellaVista radice;
  radice.Percorso = "x";
  radice.Radice = true;
  VelCartellaVista figlia;
  figlia.Percorso = "x";  // a child with the root's path is still found
  figlia.Nome = "altro";
  VelCartellaVista inbox;
  inbox.Percorso = "x/in";
  inbox.Nome = "iNbOx";
  // The list copies both folders, so their fields must be filled in before this.
  radice.Figli = {figlia, inbox};
  std::vector<VelCartellaVista> righe{radice};
  // The root has path "x" too and comes first; getting "altro" proves it was passed over.
  const VelCartellaVista* t = VelModelloCartelle::Trova(righe, "x");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Nome, "altro");
  // The match is on the name, ignoring case: "iNbOx" is found although its path is "x/in".
  EXPECT_EQ(VelModelloCartelle::PrimaInbox(righe), std::optional<std::string>("x/in"));
  EXPECT_EQ(VelModelloCartelle::Trova(righe, "y"), nullptr);
}

}  // namespace righe_ui_test
