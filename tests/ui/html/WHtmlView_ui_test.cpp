#include "ui/html/WHtmlView.h"

#include <QBuffer>
#include <QClipboard>
#include <QKeyEvent>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/base/WBase64.h"
#include "tests/ui/support/VelUiTestApp.h"

namespace WHtmlViewUiTest {

struct Vista {
  bool pronta = (VelUiApp(), true);
  WHtmlView v;
  explicit Vista(const std::optional<std::string>& html, int larghezza = 600) {
    v.resize(larghezza, 400);
    if (html) v.ImpostaHtml(*html);
  }
};

std::string Png(int l, int a, QColor c) {
  QImage img(l, a, QImage::Format_ARGB32);
  img.fill(c);
  QByteArray b;
  QBuffer buf(&b);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return b.toStdString();
}

// A PNG whose header claims 30000 × 30000 pixels (3.6 GB decoded) over a few bytes of data.
std::string PngEnorme() {
  std::string png = Png(1, 1, Qt::red);
  // IHDR's width and height are the big-endian words at offsets 16 and 20; its CRC follows at 29.
  auto scrivi = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[o + static_cast<size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  scrivi(16, 30000);
  scrivi(20, 30000);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  scrivi(29, crc ^ 0xFFFFFFFFu);
  return png;
}

const WImmagineDisegno* PrimaImmagine(const WHtmlView& v) {
  for (const auto& d : v.Impaginato()->Disegni)
    if (d->Tipo == WTipoDisegno::Immagine) return static_cast<const WImmagineDisegno*>(d.get());
  return nullptr;
}

TEST(WHtmlView, EmptyStatesNeverFail) {
  Vista senza(std::nullopt);
  EXPECT_EQ(senza.v.sizeHint(), QSize(0, 0));
  EXPECT_EQ(VelUiPixel(&senza.v, 5, 5), QColor(Qt::white));
  Vista vuota{std::string()};
  ASSERT_TRUE(vuota.v.Impaginato());
  EXPECT_TRUE(vuota.v.Pezzi().empty());
  EXPECT_FALSE(vuota.v.HaSelezione());
  vuota.v.SelezionaTutto();
  EXPECT_EQ(vuota.v.TestoSelezionato(), "");
}

TEST(WHtmlView, RelayoutOnlyFromHalfAPixelAndItClearsTheSelection) {
  Vista x{std::string("<p>Uno due tre</p>")};
  x.v.Impagina(600);
  const WHtmlImpaginato* prima = x.v.Impaginato();
  x.v.SelezionaTutto();
  x.v.Impagina(600.4);
  EXPECT_EQ(x.v.Impaginato(), prima);
  EXPECT_TRUE(x.v.HaSelezione());
  x.v.Impagina(600.9);
  EXPECT_NE(x.v.Impaginato(), prima);
  EXPECT_FALSE(x.v.HaSelezione());
}

TEST(WHtmlView, SelectionAcrossBlocksCopiesTheText) {
  Vista x{std::string("<h1>Offerte</h1><p>Solo <b>oggi</b> per te</p><ul><li>Prima</li></ul>")};
  x.v.SelezionaTutto();
  EXPECT_EQ(x.v.TestoSelezionato(), "Offerte\nSolo oggi per te\nPrima");
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(&x.v, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Offerte\nSolo oggi per te\nPrima");

  // Ctrl+C without a selection is left to others; Meta+A selects all.
  Vista y{std::string("<p>Testo</p>")};
  QKeyEvent c(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
  QApplication::sendEvent(&y.v, &c);
  EXPECT_FALSE(c.isAccepted());
  QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::MetaModifier);
  QApplication::sendEvent(&y.v, &a);
  EXPECT_TRUE(a.isAccepted());
  EXPECT_EQ(y.v.TestoSelezionato(), "Testo");
}

TEST(WHtmlView, DragSelectsAndDoubleClickTakesAWord) {
  Vista x{std::string("<p>Buongiorno a tutti</p>")};
  ASSERT_EQ(x.v.Pezzi().size(), 1u);
  const auto* p = x.v.Pezzi()[0];
  const QPoint inizio(static_cast<int>(p->X + 1), static_cast<int>(p->Y + p->A / 2));
  const QPoint fine(static_cast<int>(p->X + p->L - 1), inizio.y());
  QTest::mousePress(&x.v, Qt::LeftButton, {}, inizio);
  QTest::mouseMove(&x.v, fine);
  QTest::mouseRelease(&x.v, Qt::LeftButton, {}, fine);
  EXPECT_EQ(x.v.TestoSelezionato(), "Buongiorno a tutti");

  const double meta = x.v.Misure().Larghezza("Buongiorno a tu", *p->Stile);
  QTest::mouseDClick(&x.v, Qt::LeftButton, {}, QPoint(static_cast<int>(p->X + meta), inizio.y()));
  EXPECT_EQ(x.v.TestoSelezionato(), "tutti");
}

TEST(WHtmlView, AClickOnALinkIsReportedAndNothingIsOpened) {
  Vista x{std::string("<p><a href=\"https://example.org/offerta\">Vai all'offerta</a></p>")};
  ASSERT_EQ(x.v.Impaginato()->Aree.size(), 1u);
  const WLinkArea a = x.v.Impaginato()->Aree[0];
  std::vector<std::string> cliccati;
  x.v.LinkCliccato.Iscrivi([&](std::string href, std::string testo, double, double) {
    cliccati.push_back(href + "|" + testo);
  });
  const QPoint p(static_cast<int>(a.X + 3), static_cast<int>(a.Y + a.A / 2));
  QTest::mousePress(&x.v, Qt::LeftButton, {}, p);
  QTest::mouseRelease(&x.v, Qt::LeftButton, {}, p + QPoint(3, 3));
  ASSERT_EQ(cliccati.size(), 1u);
  EXPECT_EQ(cliccati[0], "https://example.org/offerta|Vai all'offerta");
  EXPECT_FALSE(x.v.HaSelezione());
  // 4 pixels apart: a selection, no click.
  QTest::mousePress(&x.v, Qt::LeftButton, {}, p);
  QTest::mouseMove(&x.v, p + QPoint(40, 0));
  QTest::mouseRelease(&x.v, Qt::LeftButton, {}, p + QPoint(4, 0));
  EXPECT_EQ(cliccati.size(), 1u);
  EXPECT_TRUE(x.v.HaSelezione());
  EXPECT_EQ(x.v.LinkIn(a.X, a.Y), &x.v.Impaginato()->Aree[0]);  // edges included
  EXPECT_EQ(x.v.LinkIn(a.X + a.L + 1, a.Y), nullptr);
}

TEST(WHtmlView, ImagesComeFromTheDocumentAndRemoteOnesOnlyWhenAllowed) {
  const std::string rosso = Png(40, 20, Qt::red);
  int chiamate = 0;
  std::vector<std::string> chieste;
  Vista x(std::nullopt);
  x.v.DatiImmagine = [&](std::string_view s) -> std::optional<std::string> {
    ++chiamate;
    chieste.emplace_back(s);
    return rosso;
  };
  x.v.ImpostaHtml("<p><img src=\"cid:logo@x\"></p><p><img src=\"http://127.0.0.1:9/f.png\" width=40 height=20></p>");
  const auto* cid = PrimaImmagine(x.v);
  ASSERT_TRUE(cid);
  EXPECT_EQ(cid->L, 40);
  EXPECT_EQ(chieste, (std::vector<std::string>{"cid:logo@x"}));
  EXPECT_EQ(x.v.SorgentiRemote(), (std::vector<std::string>{"http://127.0.0.1:9/f.png"}));
  EXPECT_EQ(VelUiPixel(&x.v, static_cast<int>(cid->X + 5), static_cast<int>(cid->Y + 5)), QColor(Qt::red));
  const WImmagineDisegno* remota = nullptr;
  for (const auto& d : x.v.Impaginato()->Disegni)
    if (d->Tipo == WTipoDisegno::Immagine) remota = static_cast<const WImmagineDisegno*>(d.get());
  const QPoint pr(static_cast<int>(remota->X + 5), static_cast<int>(remota->Y + 5));
  EXPECT_EQ(VelUiPixel(&x.v, pr.x(), pr.y()), QColor(0xF0, 0xF1, 0xF3));  // the placeholder
  x.v.RemoteConsentite = true;
  EXPECT_EQ(VelUiPixel(&x.v, pr.x(), pr.y()), QColor(0xF0, 0xF1, 0xF3));  // refused until Ricarica
  x.v.Ricarica();
  EXPECT_EQ(VelUiPixel(&x.v, pr.x(), pr.y()), QColor(Qt::red));
  EXPECT_EQ(chieste.back(), "http://127.0.0.1:9/f.png");
}

TEST(WHtmlView, DataAddresses) {
  const std::string verde = CodificaBase64(Png(10, 10, Qt::green));
  struct Caso {
    std::string src;
    bool mostrata;
  } casi[] = {
      {"data:image/png;base64," + verde, true},
      {"data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>", false},
      {"data:text/html;base64," + verde, false},
      {"data:image/png;base64,%%%", false},
      {"data:image/png;base64," + CodificaBase64("non un'immagine"), false},
      {"data:image/png;base64," + CodificaBase64(PngEnorme()), false},  // claims 30000 × 30000 pixels
  };
  for (const auto& c : casi) {
    Vista x{"<img src=\"" + c.src + "\" alt=\"\">"};
    // The sanitiser may drop a source; what stays is decoded by the rule alone.
    const auto* im = PrimaImmagine(x.v);
    EXPECT_EQ(im && x.v.Misure().Bitmap(im->Sorgente) != nullptr, c.mostrata) << c.src;
    EXPECT_EQ(x.v.Misure().Bitmap(c.src) != nullptr, c.mostrata) << c.src;
  }
}

// The images of a layout, in document order.
std::vector<const WImmagineDisegno*> Immagini(const WHtmlView& v) {
  std::vector<const WImmagineDisegno*> r;
  if (v.Impaginato())
    for (const auto& d : v.Impaginato()->Disegni)
      if (d->Tipo == WTipoDisegno::Immagine) r.push_back(static_cast<const WImmagineDisegno*>(d.get()));
  return r;
}

// Waits for the background decodes of the view, painting it so that they are asked for.
bool DecodificheFinite(WHtmlView& v) {
  for (int i = 0; i < 200000; ++i) {
    (void)v.grab();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (v.Misure().DecodificheInCorso() == 0) return true;
  }
  return false;
}

TEST(WHtmlView, ImagesPastTheDocumentsBudgetArePlaceholders) {
  // The budget of the document, lowered so that a few small pictures exhaust it: by pixels (three
  // 20 × 20 images fit in 1,200 pixels) and then by bytes.
  const QColor colori[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan};
  std::vector<std::string> png;
  for (const QColor& c : colori) png.push_back(Png(20, 20, c));
  struct Caso {
    const char* nome;
    int64_t pixel, byte;
    int mostrate;
  } casi[] = {
      {"per pixel", 1200, WBudgetImmagini::ByteDocumento, 3},
      {"per byte", WBudgetImmagini::PixelDocumento, static_cast<int64_t>(png[0].size() + png[1].size()), 2},
      {"nel budget", WBudgetImmagini::PixelDocumento, WBudgetImmagini::ByteDocumento, 5},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    Vista x{std::nullopt};
    x.v.Misure().Budget.Pixel = c.pixel;
    x.v.Misure().Budget.Byte = c.byte;
    std::string html;
    for (const auto& p : png) html += "<img src=\"data:image/png;base64," + CodificaBase64(p) + "\">";
    x.v.ImpostaHtml(html);
    const auto immagini = Immagini(x.v);
    ASSERT_EQ(immagini.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      const auto* im = immagini[static_cast<size_t>(i)];
      // Past the budget an image keeps its place and size, as a placeholder.
      EXPECT_EQ(im->L, 20) << i;
      EXPECT_EQ(x.v.Misure().Bitmap(im->Sorgente) != nullptr, i < c.mostrate) << i;
      const QColor atteso = i < c.mostrate ? colori[i] : QColor(0xF0, 0xF1, 0xF3);
      EXPECT_EQ(VelUiPixel(&x.v, static_cast<int>(im->X + 10), static_cast<int>(im->Y + 10)), atteso) << i;
    }
  }
  // The budget's own accounting: a claim past the single-image cap is no image, not a booking.
  WBudgetImmagini b;
  EXPECT_EQ(b.Ammetti(30000, 30000, 10), WBudgetImmagini::Esito::Enorme);
  EXPECT_EQ(b.Ammetti(1 << 30, 1 << 30, 10), WBudgetImmagini::Esito::Enorme);
  EXPECT_EQ(b.Ammetti(0, 10, 10), WBudgetImmagini::Esito::Enorme);
  EXPECT_EQ(b.PixelUsati(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.Ammetti(5000, 5000, 1000), WBudgetImmagini::Esito::Ammessa) << i;
  EXPECT_EQ(b.Ammetti(5000, 5000, 1000), WBudgetImmagini::Esito::OltreBudget);
  EXPECT_EQ(b.Ammetti(1, 1, 1), WBudgetImmagini::Esito::OltreBudget);  // the pixels are used up
  EXPECT_EQ(b.PixelUsati(), WBudgetImmagini::PixelDocumento);
  b.Azzera();
  EXPECT_EQ(b.Ammetti(1, 1, WBudgetImmagini::ByteDocumento), WBudgetImmagini::Esito::Ammessa);
  EXPECT_EQ(b.Ammetti(1, 1, 1), WBudgetImmagini::Esito::OltreBudget);  // and now the bytes
}

TEST(WHtmlView, LargeImagesAreDecodedInTheBackgroundAtTheSizeShown) {
  // 1600 × 800 pixels shown in a 160 × 80 box.
  const std::string src = "data:image/png;base64," + CodificaBase64(Png(1600, 800, Qt::blue));
  Vista x{"<p>testo</p><img src=\"" + src + "\" width=160 height=80>"};
  const auto* im = PrimaImmagine(x.v);
  ASSERT_TRUE(im);
  EXPECT_EQ(im->L, 160);
  // The first paint shows the placeholder and leaves the decoding to the background thread.
  EXPECT_EQ(VelUiPixel(&x.v, static_cast<int>(im->X + 80), static_cast<int>(im->Y + 40)), QColor(0xF0, 0xF1, 0xF3));
  EXPECT_EQ(x.v.Misure().DecodificheInCorso(), 1);
  ASSERT_TRUE(DecodificheFinite(x.v));
  EXPECT_EQ(VelUiPixel(&x.v, static_cast<int>(im->X + 80), static_cast<int>(im->Y + 40)), QColor(Qt::blue));
  const qreal dpr = x.v.devicePixelRatioF();
  const QImage* b = x.v.Misure().Bitmap(src, QSize(static_cast<int>(std::ceil(160 * dpr)), static_cast<int>(std::ceil(80 * dpr))));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), QSize(static_cast<int>(std::ceil(160 * dpr)), static_cast<int>(std::ceil(80 * dpr))));
  // A view gone before its decode arrives is left alone.
  {
    WHtmlView via;
    via.resize(600, 400);
    via.ImpostaHtml("<img src=\"" + src + "\" width=50 height=25>");
    (void)via.grab();
    EXPECT_EQ(via.Misure().DecodificheInCorso(), 1);
  }
  // A new document drops what was under way for the old one.
  x.v.ImpostaHtml("<img src=\"" + src + "\" width=100 height=50>");
  (void)x.v.grab();
  x.v.ImpostaHtml("<p>altro</p>");
  EXPECT_EQ(x.v.Misure().DecodificheInCorso(), 0);
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(x.v.Misure().DecodificheInCorso(), 0);
}

// Whether any pixel of the box has the placeholder's text colour family (darker than its fill).
bool TestoNelRiquadro(WHtmlView& v, const WImmagineDisegno& im) {
  const QImage img = v.grab().toImage();
  for (int y = static_cast<int>(im.Y) + 1; y < static_cast<int>(im.Y + im.A) - 1; ++y)
    for (int x = static_cast<int>(im.X) + 1; x < static_cast<int>(im.X + im.L) - 1; ++x)
      if (img.pixelColor(x, y).lightness() < 200) return true;
  return false;
}

TEST(WHtmlView, BrokenImagesShowTheirAlternativeTextOnlyWhereItFits) {
  Vista piccola{std::string("<img src=\"cid:manca\" alt=\"Logo\" width=20 height=20>")};
  EXPECT_FALSE(TestoNelRiquadro(piccola.v, *PrimaImmagine(piccola.v)));
  Vista grande{std::string("<img src=\"cid:manca\" alt=\"Logo\" width=100 height=40>")};
  EXPECT_TRUE(TestoNelRiquadro(grande.v, *PrimaImmagine(grande.v)));
}

std::string Leggi(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(WHtmlView, AdversarialDocumentsRenderWithoutANetworkRequest) {
  VelUiApp();
  // A loopback port that every remote address of the documents points at.
  const int ascolto = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(ascolto, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ascolto, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ascolto, 16), 0);
  socklen_t n = sizeof a;
  getsockname(ascolto, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  std::vector<std::string> documenti{
      "<img src=\"" + base + "/a.png\"><img src=\"//127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/b.png\">"
      "<div style=\"background:url(" + base + "/c.png)\">x</div><link rel=stylesheet href=\"" + base + "/d.css\">"
      "<style>@import url(" + base + "/e.css); p{background-image:url(" + base + "/f.png)}</style>"
      "<iframe src=\"" + base + "/g\"></iframe><video src=\"" + base + "/h\"></video><p>fine</p>"};
  const auto radice = std::filesystem::path(getenv("VELASTRO_SOURCE_DIR")) / "tests/fuzz/corpus";
  for (const char* cartella : {"html_parser", "html_layout"})
    for (const auto& f : std::filesystem::directory_iterator(radice / cartella))
      if (f.is_regular_file()) documenti.push_back(Leggi(f.path()));
  ASSERT_GT(documenti.size(), 3u);

  int richieste = 0;
  for (const auto& d : documenti) {
    for (int larghezza : {320, 1000}) {
      WHtmlView v;
      v.RemoteConsentite = false;
      v.DatiImmagine = [&](std::string_view s) -> std::optional<std::string> {
        if (s.rfind("cid:", 0) != 0) ++richieste;  // remote sources must not even be asked for
        return std::nullopt;
      };
      v.resize(larghezza, 300);
      v.ImpostaHtml(d);
      (void)v.grab();
      v.SelezionaTutto();
      (void)v.TestoSelezionato();
    }
  }
  EXPECT_EQ(richieste, 0);
  const int c = accept(ascolto, nullptr, nullptr);
  EXPECT_LT(c, 0);  // nobody connected
  if (c >= 0) close(c);
  close(ascolto);
}

// A view filling a shown window of 500 × 400.
struct InFinestra {
  bool pronta = (VelUiApp(), true);
  QWidget finestra;
  WHtmlView* v = new WHtmlView(&finestra);
  InFinestra() {
    finestra.resize(500, 400);
    v->setGeometry(0, 0, 500, 400);
    finestra.show();
  }
};

// Every draw item's kind and rectangle, one a line.
std::string Forme(const WHtmlImpaginato& r) {
  std::string out;
  for (const auto& d : r.Disegni)
    out += std::to_string(static_cast<int>(d->Tipo)) + " " + std::to_string(d->X) + "," + std::to_string(d->Y) + " " +
           std::to_string(d->L) + "x" + std::to_string(d->A) + "\n";
  return out;
}

// A large new document is painted from its first screen and laid out whole right after the first
// paint, with the result of one whole layout; a selection made meanwhile stays.
TEST(WHtmlView, ALargeDocumentPaintsItsFirstScreenThenLaysOutTheRest) {
  std::string html = "<table>";
  for (int i = 0; i < 6000; ++i) html += "<tr><td><b>Riga " + std::to_string(i) + "</b></td><td>testo</td></tr>";
  html += "<tr><td>l'ultima riga, la più larga di tutte le righe</td><td>fine</td></tr></table>";
  InFinestra f;
  WHtmlView* v = f.v;
  v->ImpostaHtml(html);
  ASSERT_TRUE(v->Impaginato());
  EXPECT_FALSE(v->Impaginato()->Completo);
  // One whole layout of the same document, for comparison.
  WHtmlView intera;
  intera.resize(500, 400);
  intera.ImpostaHtml(html);
  ASSERT_TRUE(intera.Impaginato() && intera.Impaginato()->Completo) << "a hidden view lays out whole at once";
  EXPECT_LT(v->Impaginato()->Altezza, intera.Impaginato()->Altezza / 10);
  const std::string tutte = Forme(*intera.Impaginato()), prime = Forme(*v->Impaginato());
  EXPECT_EQ(tutte.substr(0, 2000), prime.substr(0, 2000)) << "the first screen is the head of the whole";
  v->SelezionaTutto();
  const std::string selezione = v->TestoSelezionato();
  EXPECT_EQ(selezione.rfind("Riga 0", 0), 0u) << selezione.substr(0, 40);
  (void)v->grab();
  for (int i = 0; i < 1000 && !v->Impaginato()->Completo; ++i) QTest::qWait(5);
  ASSERT_TRUE(v->Impaginato()->Completo);
  EXPECT_EQ(Forme(*v->Impaginato()), tutte);
  EXPECT_EQ(v->minimumHeight(), static_cast<int>(std::ceil(intera.Impaginato()->Altezza)));
  EXPECT_EQ(v->TestoSelezionato(), selezione);
  // A new width before the rest came lays out whole at once.
  v->ImpostaHtml(html);
  EXPECT_FALSE(v->Impaginato()->Completo);
  v->Impagina(420);
  EXPECT_TRUE(v->Impaginato()->Completo);
}

// A view its owner hid lays out only once shown, at the width it then has; a small document is laid
// out whole.
TEST(WHtmlView, AHiddenViewWaitsUntilShown) {
  InFinestra f;
  WHtmlView* v = f.v;
  v->hide();
  v->ImpostaHtml(std::string("<p>Uno due tre</p>"));
  EXPECT_EQ(v->Impaginato(), nullptr);
  v->setGeometry(0, 0, 300, 400);
  v->show();
  ASSERT_TRUE(v->Impaginato());
  EXPECT_TRUE(v->Impaginato()->Completo);
  EXPECT_LE(v->Impaginato()->Larghezza, 300);
}

}  // namespace WHtmlViewUiTest

// A mail's serif and monospaced faces keep the interface's fallback fonts after their own, so the
// scripts they lack (Japanese, Chinese, Arabic) are drawn in the order the interface prefers.
TEST(WHtmlView, MailFacesKeepTheInterfaceFallbacks) {
  VelUiApp();
  const QFont prima = QApplication::font();
  QFont f = prima;
  f.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans Arabic")});
  QApplication::setFont(f);
  struct Caso {
    const char* famiglia;
    bool mono;
    const char* prima;
  } casi[] = {{"serif", false, "Georgia"}, {"mono", false, "Cascadia Mono"}, {nullptr, true, "Cascadia Mono"},
                 {nullptr, false, "DejaVu Sans"}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.prima);
    WStile s;
    if (c.famiglia) s.Famiglia = c.famiglia;
    s.Monospazio = c.mono;
    const QStringList famiglie = WHtmlView::Misuratore::Carattere(s, false).families();
    ASSERT_GE(famiglie.size(), 3);
    EXPECT_EQ(famiglie.front(), QString::fromLatin1(c.prima));
    EXPECT_EQ(famiglie.mid(famiglie.size() - 2), (QStringList{"Noto Sans CJK JP", "Noto Sans Arabic"}));
  }
  QApplication::setFont(prima);
}
