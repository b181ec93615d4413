// The attachment strip and the thumbnails as laid out and used: one row that wraps inside the
// pane's width, thumbnails two to a row in a pane of ordinary width and one in a narrow one, both
// mirrored right to left; the strip walked with Tab and the arrows, Enter opening and the menu key
// giving the menu; a PDF's first page drawn as pdftoppm draws it.

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WBase64.h"
#include "mail/store/WMailStore.h"
#include "render/pdf/WPdfAnteprima.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"
#include "tests/ui/lettore/VelBancoLettore.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/lettore/VelLettore.h"

namespace fs = std::filesystem;

namespace vellettorestriscia_test {

// Builds a multipart/mixed message with one text part, then one base64 part per entry of
// `allegati`, in that order. The subject doubles as the left half of the Message-ID, so pass a
// single word without spaces. Attachment names go between quotes unescaped. The boundary "--XX"
// cannot turn up inside the data because '-' is not in the base64 alphabet.
std::string Mime(const std::string& oggetto, const std::vector<std::pair<std::string, std::string>>& allegati) {
  std::string m = "From: Anna Rossi <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: " + oggetto +
                  "\r\nDate: Thu, 17 Dec 2026 09:15:00 +0100\r\nMessage-ID: <" + oggetto +
                  "@esempio.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
                  "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\necco\r\n";
  for (const auto& [nome, dati] : allegati) {
    const std::string b64 = CodificaBase64(dati);
    std::string righe;
    // MIME limits an encoded line to 76 characters. 1000 bytes become 1336 characters, that is 17
    // full lines and one of 44; empty data gives no line at all.
    for (size_t i = 0; i < b64.size(); i += 76) righe += b64.substr(i, 76) + "\r\n";
    m += "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + nome + "\"\r\n\r\n" + righe + "\r\n";
  }
  return m + "--XX--\r\n";
}

// A two-page PDF of plain shapes, 300 × 200 points: the first page white with a red band on the
// left, a blue square low on the right and a black bar across the top; the second page all green
// (a thumbnail drawn from it would show at once).
std::string PdfDiProva() {
  // PDF measures from the bottom left corner, so the bar at y 160 to 180 lies near the top of the
  // 200-point page. Shapes paint over what came before, so the white background has to be first.
  const std::string pagina1 =
      "1 1 1 rg 0 0 300 200 re f\n1 0 0 rg 0 0 90 200 re f\n0 0 1 rg 180 20 80 80 re f\n0 0 0 rg 100 160 190 20 re f\n";
  const std::string pagina2 = "0 0.6 0 rg 0 0 300 200 re f\n";
  // An object's number is its position here plus one, and the references ("2 0 R", "4 0 R") are
  // written by hand to match: inserting or moving an entry means renumbering them. /Length counts
  // the newline that ends each content string.
  std::vector<std::string> oggetti = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << >> >>",
      "<< /Length " + std::to_string(pagina1.size()) + " >>\nstream\n" + pagina1 + "endstream",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 6 0 R /Resources << >> >>",
      "<< /Length " + std::to_string(pagina2.size()) + " >>\nstream\n" + pagina2 + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> posti;
  for (size_t i = 0; i < oggetti.size(); ++i) {
    // The offset is taken before the object is appended, because the cross-reference table must
    // point at the first byte of "N 0 obj".
    posti.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + oggetti[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The table counts one entry more than the objects, 7 for these 6: entry 0 is the head of the
  // free list, with generation 65535.
  pdf += "xref\n0 " + std::to_string(oggetti.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t p : posti) {
    char riga[24];
    // A cross-reference entry is exactly 20 bytes, the space before the newline included. With the
    // terminator that is 21, which fits the buffer of 24.
    std::snprintf(riga, sizeof riga, "%010zu 00000 n \n", p);
    pdf += riga;
  }
  pdf += "trailer\n<< /Size " + std::to_string(oggetti.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Mean and share of clearly different pixels between two pictures of the same size.
struct Scarto {
  // Mean over the pixels of the largest channel difference, from 0 to 255.
  double Medio = 0;
  // Fraction of the pixels, from 0 to 1, whose difference is above 64.
  double Diversi = 0;
};
// Both pictures must have the same size and at least one pixel: the loops follow the first one's
// size and the sums are divided by its area. The callers assert the sizes first. Converting both
// to RGB32 leaves alpha out of the comparison.
Scarto Confronta(const QImage& a0, const QImage& b0) {
  const QImage a = a0.convertToFormat(QImage::Format_RGB32), b = b0.convertToFormat(QImage::Format_RGB32);
  double somma = 0;
  int64_t diversi = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      // The worst channel counts, not the average, so a change of hue weighs in full. (200, 100,
      // 50) against (190, 180, 50) gives 80 and counts as different, though the average over the
      // channels is only 30.
      const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
      somma += d;
      if (d > 64) ++diversi;
    }
  const double n = static_cast<double>(a.width()) * a.height();
  return {somma / n, static_cast<double>(diversi) / n};
}

// Fixture with a mail store and a reader whose environment is replaced: files to open are recorded
// instead of launched, PDFs are drawn by the real engine and log lines are dropped. The store is
// opened before the reader is mounted, and tests save a message first, then show it by its id.
class Striscia : public VelBancoLettore<> {
 protected:
  void SetUp() override {
    VelUiApp();
    ApriPosta();
    VelAmbienteLettore a;
    // Returning true tells the reader that the file was opened. `aperti_` is touched only under
    // `m_`, here and in the tests, so the recording does not depend on the thread that calls back.
    a.ApriFile = [this](const std::string& f) {
      std::lock_guard lk(m_);
      aperti_.push_back(f);
      return true;
    };
    a.AnteprimaPdf = [](std::span<const uint8_t> d, int l, int h) { return WPdfAnteprima::Png(d, l, h); };
    a.Registro = [](const std::string&) {};
    MontaLettore(std::move(a), false);
  }
  void TearDown() override { SmontaLettore(); }
  int32_t Salva(const std::string& byte) {
    return posta_->Archivio().Salva("io@esempio.test", {"INBOX"}, byte, 0, WMailFlags::Nessuno, false).Id;
  }
  // A resize reaches the nested layouts through posted events, so the event loop runs for about 50
  // ms before geometries are read. Nothing here checks that the width was taken; a test that
  // relies on it must assert it.
  void Larghezza(int l) {
    finestra_->resize(l, 700);
    for (int i = 0; i < 5; ++i) QTest::qWait(10);
  }
  // The strip's buttons in the order of the message, "Scarica tutti gli allegati" last.
  std::vector<QPushButton*> BottoniStriscia() const {
    std::vector<QPushButton*> r;
    for (auto* b : lettore_->Allegati()->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
      if (b->isVisible() && (b->objectName() == "allegato" || b->objectName() == "scaricaTutti")) r.push_back(b);
    // findChildren follows the order of the children, not that of the layout, so the buttons are
    // sorted by their index in the layout.
    std::sort(r.begin(), r.end(), [&](QPushButton* x, QPushButton* y) {
      return lettore_->Allegati()->layout()->indexOf(x) < lettore_->Allegati()->layout()->indexOf(y);
    });
    return r;
  }
  std::vector<QPushButton*> Miniature() const {
    std::vector<QPushButton*> r;
    for (auto* b : lettore_->Miniature()->findChildren<QPushButton*>(QStringLiteral("miniatura"))) r.push_back(b);
    std::sort(r.begin(), r.end(), [&](QPushButton* x, QPushButton* y) {
      return lettore_->Miniature()->layout()->indexOf(x) < lettore_->Miniature()->layout()->indexOf(y);
    });
    return r;
  }

  std::vector<std::string> aperti_;
  veltest::CartellaTemporanea tmp_;
};

// How the buttons sit: rows from the top, and inside a row in reading order, none outside the
// panel's width.
struct Disposizione {
  // These starting values are also the result for an empty list: no rows and every flag true. A
  // caller must therefore check the number of buttons or rows too, or the flags prove nothing.
  int Righe = 0;
  bool InOrdine = true;
  bool DentroLaLarghezza = true;
  bool PrimoAlBordo = true;
};
template <class B>
Disposizione Leggi(const std::vector<B*>& bottoni, QWidget* pannello, bool destraSinistra) {
  Disposizione d;
  // No button inside the panel has a top of -1, so the first one opens a row and the look at
  // `bottoni[i - 1]` further down is not reached with i = 0.
  int yRiga = -1;
  const QMargins m = pannello->layout()->contentsMargins();
  const int sinistra = m.left(), destra = pannello->width() - m.right();
  for (size_t i = 0; i < bottoni.size(); ++i) {
    const QRect g = bottoni[i]->geometry();
    // QRect::right() is left + width - 1, the last column inside. In a panel 100 wide, a button at
    // x 60 and 40 wide has right() 99 and still fits. The same rule explains the + 1 in the edge
    // check below.
    if (g.left() < 0 || g.right() >= pannello->width()) d.DentroLaLarghezza = false;
    // Buttons share a row only when their tops are exactly equal. A new top above the current row
    // means that the layout went back up, which breaks the order.
    if (g.top() != yRiga) {
      if (g.top() < yRiga) d.InOrdine = false;
      yRiga = g.top();
      ++d.Righe;
      // Each row starts at the reading edge.
      if (destraSinistra ? g.right() + 1 != destra : g.left() != sinistra) d.PrimoAlBordo = false;
      continue;
    }
    const QRect prima = bottoni[i - 1]->geometry();
    // Within a row each button must lie wholly beyond the one before it, to its right or,
    // mirrored, to its left. An overlap therefore fails as well as a swap.
    if (destraSinistra ? g.right() >= prima.left() : g.left() <= prima.right()) d.InOrdine = false;
  }
  return d;
}

}  // namespace vellettorestriscia_test

using Striscia = vellettorestriscia_test::Striscia;

// One message is shown once, and the same pane is then resized and mirrored through all the cases,
// so the strip must lay itself out again while live, both narrowing and widening. The names differ
// much in length to make the rows break unevenly.
TEST_F(Striscia, TheStripWrapsInsideThePaneAndMirrorsRightToLeft) {
  namespace t = vellettorestriscia_test;
  std::vector<std::pair<std::string, std::string>> allegati;
  for (const char* nome : {"preventivo-cucina-definitivo.txt", "a.txt", "relazione trimestrale del gruppo.txt",
                           "note.txt", "fotografia del cantiere numero quattro.txt", "b.txt", "elenco.txt",
                           "verbale della riunione di dicembre.txt"})
    allegati.emplace_back(nome, std::string(1000, 'x'));
  const int32_t id = Salva(t::Mime("Striscia", allegati));
  lettore_->Mostra(posta_->Leggi(id));

  struct Caso {
    int larghezza;
    Qt::LayoutDirection verso;
  };
  int righeLarga = 0, righeStretta = 0;
  for (const Caso c : {Caso{900, Qt::LeftToRight}, Caso{420, Qt::LeftToRight}, Caso{900, Qt::RightToLeft},
                       Caso{420, Qt::RightToLeft}}) {
    SCOPED_TRACE(std::to_string(c.larghezza) + (c.verso == Qt::RightToLeft ? " rtl" : " ltr"));
    lettore_->setLayoutDirection(c.verso);
    Larghezza(c.larghezza);
    // The pane takes the width it is given: its rows wrap rather than widen it.
    ASSERT_EQ(lettore_->width(), c.larghezza);
    const auto bottoni = BottoniStriscia();
    // The eight attachments plus the button that saves them all.
    ASSERT_EQ(bottoni.size(), allegati.size() + 1);
    EXPECT_EQ(bottoni.back()->objectName(), QStringLiteral("scaricaTutti"));
    const auto d = t::Leggi(bottoni, lettore_->Allegati(), c.verso == Qt::RightToLeft);
    EXPECT_TRUE(d.InOrdine);
    EXPECT_TRUE(d.DentroLaLarghezza);
    EXPECT_TRUE(d.PrimoAlBordo);
    EXPECT_GT(d.Righe, 1);
    // The strip is as tall as its rows: the last one is not cut.
    EXPECT_GE(lettore_->Allegati()->height(), bottoni.back()->geometry().bottom());
    (c.larghezza == 900 ? righeLarga : righeStretta) = d.Righe;
  }
  // Each right-to-left case overwrites the count of the left-to-right case of the same width, so
  // this compares the two mirrored layouts.
  EXPECT_GT(righeStretta, righeLarga);
}

// Five pictures take 3 rows two by two (2 + 2 + 1) and 5 rows one by one. The last case returns
// from one column to two while also changing direction.
TEST_F(Striscia, ThumbnailsTwoToARowThenOneAndMirrored) {
  namespace t = vellettorestriscia_test;
  std::vector<std::pair<std::string, std::string>> foto;
  for (int i = 0; i < 5; ++i) foto.emplace_back("foto" + std::to_string(i) + ".png", VelPngProva(800, 600, QColor(40 * i, 90, 200)));
  lettore_->Mostra(posta_->Leggi(Salva(t::Mime("Foto", foto))));
  // Thumbnails arrive asynchronously. Waiting for both conditions means that no job is pending and
  // that each picture did give a button.
  ASSERT_TRUE(Attendi([&] { return lettore_->MiniatureInCorso() == 0 && Miniature().size() == 5; }));
  struct Caso {
    int larghezza;
    Qt::LayoutDirection verso;
    int righe;
  };
  for (const Caso c : {Caso{900, Qt::LeftToRight, 3}, Caso{520, Qt::LeftToRight, 5}, Caso{900, Qt::RightToLeft, 3}}) {
    SCOPED_TRACE(std::to_string(c.larghezza) + (c.verso == Qt::RightToLeft ? " rtl" : " ltr"));
    lettore_->setLayoutDirection(c.verso);
    Larghezza(c.larghezza);
    const auto d = t::Leggi(Miniature(), lettore_->Miniature(), c.verso == Qt::RightToLeft);
    EXPECT_EQ(d.Righe, c.righe);
    EXPECT_TRUE(d.InOrdine);
    EXPECT_TRUE(d.DentroLaLarghezza);
    EXPECT_TRUE(d.PrimoAlBordo);
    EXPECT_GE(lettore_->Miniature()->height(), Miniature().back()->geometry().bottom());
  }
}

TEST_F(Striscia, TheKeyboardWalksOpensAndGivesTheMenu) {
  namespace t = vellettorestriscia_test;
  const int32_t id = Salva(t::Mime("Tasti", {{"uno.txt", "1"}, {"due.txt", "2"}, {"tre.txt", "3"}}));
  lettore_->Mostra(posta_->Leggi(id));
  // Keyboard focus exists only in the active window; without it QApplication::focusWidget() would
  // be null and the key clicks below would have no target.
  finestra_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(finestra_.get()));
  const auto bottoni = BottoniStriscia();
  ASSERT_EQ(bottoni.size(), 4u);

  // Tab and the arrows walk the strip in reading order; right to left the arrows are mirrored.
  struct Caso {
    Qt::LayoutDirection verso;
    Qt::Key avanti, indietro;
  };
  // The focus goes 0, 1 by arrow, 2 by Tab, 3 by arrow, then back twice to 1. Keys are sent to
  // whatever widget holds the focus, so each step also depends on the one before having moved it.
  for (const Caso c : {Caso{Qt::LeftToRight, Qt::Key_Right, Qt::Key_Left}, Caso{Qt::RightToLeft, Qt::Key_Left, Qt::Key_Right}}) {
    SCOPED_TRACE(c.verso == Qt::RightToLeft ? "rtl" : "ltr");
    lettore_->setLayoutDirection(c.verso);
    bottoni[0]->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(Attendi([&] { return bottoni[0]->hasFocus(); }));
    QTest::keyClick(QApplication::focusWidget(), c.avanti);
    EXPECT_TRUE(bottoni[1]->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(bottoni[2]->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), c.avanti);
    EXPECT_TRUE(bottoni[3]->hasFocus()) << "«Scarica tutti gli allegati» ends the walk";
    QTest::keyClick(QApplication::focusWidget(), c.indietro);
    QTest::keyClick(QApplication::focusWidget(), c.indietro);
    EXPECT_TRUE(bottoni[1]->hasFocus());
  }

  // Enter opens the focused attachment (its private copy); Space as well.
  struct Tasto {
    Qt::Key tasto;
    size_t bottone;
    const char* copia;
  };
  for (const Tasto k : {Tasto{Qt::Key_Return, 1, "due.txt"}, Tasto{Qt::Key_Enter, 2, "tre.txt"}, Tasto{Qt::Key_Space, 0, "uno.txt"}}) {
    SCOPED_TRACE(k.copia);
    bottoni[k.bottone]->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(Attendi([&] { return bottoni[k.bottone]->hasFocus(); }));
    size_t prima;
    {
      // The lock ends with this block, before the key is sent: the callback that records the
      // opening takes the same mutex, and holding it here would block it.
      std::lock_guard lk(m_);
      prima = aperti_.size();
    }
    QTest::keyClick(bottoni[k.bottone], k.tasto);
    // The lock is taken anew at each poll, leaving the callback room to add its entry between two
    // of them. Exactly one more entry is expected, so opening twice fails.
    ASSERT_TRUE(Attendi([&] { std::lock_guard lk(m_); return aperti_.size() == prima + 1; }));
    std::lock_guard lk(m_);
    EXPECT_EQ(fs::path(aperti_.back()).filename(), k.copia);
    // Each attachment holds one digit, its index plus one: button 1 must give "2". This shows that
    // the copy has the right contents and not just the right name.
    EXPECT_EQ(veltest::LeggiFile(aperti_.back()), std::string(1, "123"[k.bottone]));
  }

  // The menu key (a keyboard context-menu event for the focused button) and Shift+F10 give the
  // attachment's menu with its three entries.
  for (const bool shiftF10 : {false, true}) {
    SCOPED_TRACE(shiftF10 ? "Shift+F10" : "menu key");
    bottoni[0]->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(Attendi([&] { return bottoni[0]->hasFocus(); }));
    if (shiftF10) {
      QTest::keyClick(bottoni[0], Qt::Key_F10, Qt::ShiftModifier);
    } else {
      // The event is built by hand with the Keyboard reason, and carries the same point in the
      // button's coordinates and in those of the screen.
      QContextMenuEvent tasto(QContextMenuEvent::Keyboard, QPoint(4, 4), bottoni[0]->mapToGlobal(QPoint(4, 4)));
      QApplication::sendEvent(bottoni[0], &tasto);
    }
    // A QPointer, because the menu may be deleted once closed; the last wait accepts a menu that
    // is gone as well as one that is hidden.
    QPointer<QMenu> menu;
    ASSERT_TRUE(Attendi([&] {
      for (auto* w : QApplication::topLevelWidgets())
        if (auto* m = dynamic_cast<QMenu*>(w); m && m->isVisible()) menu = m;
      return menu != nullptr;
    }));
    QStringList voci;
    for (auto* a : menu->actions())
      if (a->isVisible()) voci << a->text();
    EXPECT_EQ(voci, (QStringList{"Apri", "Salva con nome…", "Salva tutti gli allegati…"}));
    // The menu must be gone before the next round, whose search of the top-level widgets would
    // otherwise find this one and pass without a new menu.
    menu->close();
    ASSERT_TRUE(Attendi([&] { return !menu || !menu->isVisible(); }));
  }
}

TEST_F(Striscia, APdfThumbnailMatchesPdftoppm) {
  namespace t = vellettorestriscia_test;
  VEL_RICHIEDI_PEER(velpeer::TrovaProgramma("pdftoppm").has_value(), "pdftoppm (poppler-utils)");
  const std::string pdf = t::PdfDiProva();
  const fs::path file = tmp_.Percorso() / "forme.pdf";
  veltest::ScriviFile(file, pdf);
  // pdftoppm draws the first page within the same 720 × 1022 box.
  const fs::path radice = tmp_.Percorso() / "poppler";
  // With -singlefile the output is the given root plus ".png", without a page number. A height of
  // -1 keeps the proportions: 300 × 200 points at 720 wide give 720 × 480.
  ASSERT_EQ(std::system(("pdftoppm -png -singlefile -f 1 -l 1 -scale-to-x 720 -scale-to-y -1 '" + file.string() + "' '" +
                         radice.string() + "'")
                            .c_str()),
            0);
  const QImage poppler(QString::fromStdString(radice.string() + ".png"));
  ASSERT_FALSE(poppler.isNull());
  ASSERT_EQ(poppler.size(), QSize(720, 480));

  // The engine's drawing at full size.
  const std::span<const uint8_t> byte(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size());
  // The width decides the scale: 720 / 300 = 2.4 is less than 1022 / 200 = 5.11, so the result is
  // 720 × 480, like the reference.
  const auto png = WPdfAnteprima::Png(byte, 720, 1022);
  ASSERT_TRUE(png);
  const QImage nostra = QImage::fromData(png->data(), static_cast<int>(png->size()));
  ASSERT_EQ(nostra.size(), poppler.size()) << "same aspect ratio and size";
  const auto s = t::Confronta(nostra, poppler);
  // The limits leave room for edges smoothed differently by the two renderers: 1% of 720 × 480 is
  // 3456 pixels. The green second page would go far beyond them, since green against white alone
  // differs by 255.
  EXPECT_LT(s.Medio, 4.0);
  EXPECT_LT(s.Diversi, 0.01);

  // The pane's thumbnail and the strip's mini preview show that same page.
  lettore_->Mostra(posta_->Leggi(Salva(t::Mime("Forme", {{"forme.pdf", pdf}}))));
  ASSERT_TRUE(Attendi([&] { return lettore_->MiniatureInCorso() == 0 && Miniature().size() == 1; }));
  const QIcon icona = Miniature()[0]->icon();
  const QImage miniatura = icona.pixmap(Miniature()[0]->iconSize()).toImage();
  ASSERT_EQ(miniatura.size(), QSize(360, 240));
  // The reference is halved to the thumbnail's 360 × 240 before comparing. The two pictures reach
  // that size by different routes, hence limits wider than those at full size.
  const auto sm = t::Confronta(miniatura, poppler.scaled(360, 240, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  EXPECT_LT(sm.Medio, 6.0);
  EXPECT_LT(sm.Diversi, 0.02);
}
