// The page writer that streams raw pixels: what our reader finds in its output (pages, geometry,
// image streams that decode to the pixels given, lengths), the document information, the empty
// document, and refusals: bad pictures, a second Chiudi, an output that fails midway.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "render/pdf/WPdfLDocumento.h"
#include "render/pdfscrittura/WPdfDoc.h"
#include "render/pdfscrittura/WPdfFlussoPagine.h"
#include "tests/render/pdfscrittura/PixelProva.h"

namespace wpdfflussopagine_test {

using pixelprova::Immagine;
using pixelprova::Letti;

// A stream buffer that takes `limite` bytes and then refuses.
class UscitaCorta : public std::streambuf {
 public:
  explicit UscitaCorta(size_t limite) : limite_(limite) {}
  size_t scritti = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    const size_t presi = std::min(static_cast<size_t>(n), limite_ - scritti);
    scritti += presi;
    return static_cast<std::streamsize>(presi);
  }
  int_type overflow(int_type c) override {
    if (scritti >= limite_) return traits_type::eof();
    ++scritti;
    return c;
  }

 private:
  size_t limite_;
};

TEST(WPdfFlussoPagine, PagesDecodeToThePixelsGiven) {
  // A Qt-like picture (32-bit words, rows padded), a packed RGB one, and noise that zlib cannot
  // shrink, larger than the writer's output block, at two levels, compressed whole and in bands
  // side by side.
  const Immagine parole = Immagine::Blocchi(70, 90, WPdfFlussoPagine::Pixel::Xrgb32, 24);
  const Immagine tabella = Immagine::Blocchi(33, 17, WPdfFlussoPagine::Pixel::Rgb, 3);
  const Immagine rumore = Immagine::Rumore(180, 160);
  for (const auto& [livello, fili] : {std::pair{1, 1}, {9, 1}, {1, 3}, {6, 4}}) {
    SCOPED_TRACE("level " + std::to_string(livello) + ", threads " + std::to_string(fili));
    std::ostringstream out;
    WPdfFlussoPagine pdf(out);
    pdf.Livello = livello;
    pdf.Fili = fili;
    pdf.AggiungiPagina(parole.Vista(), 15, 15, 180, 270);
    pdf.AggiungiPagina(tabella.Vista(), 15, 15, 180, 92.7);
    pdf.AggiungiPagina(rumore.Vista(), 0, 0, 210, 297);
    EXPECT_EQ(pdf.Pagine(), 3);
    pdf.Chiudi();
    const std::string f = out.str();
    EXPECT_EQ(pdf.Scritti(), static_cast<int64_t>(f.size()));
    EXPECT_EQ(f.rfind("%PDF-1.4\n", 0), 0u);

    const Letti l(f);
    ASSERT_EQ(l.pagine, 3);
    ASSERT_EQ(l.immagini.size(), 3u);
    EXPECT_EQ(l.immagini[0].rgb, parole.Rgb());
    EXPECT_EQ(l.immagini[1].rgb, tabella.Rgb());
    EXPECT_EQ(l.immagini[2].rgb, rumore.Rgb());
    const int lati[][2] = {{70, 90}, {33, 17}, {180, 160}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(l.immagini[i].larghezza, lati[i][0]);
      EXPECT_EQ(l.immagini[i].altezza, lati[i][1]);
      EXPECT_EQ(l.immagini[i].colore, "DeviceRGB");
      EXPECT_EQ(l.immagini[i].bit, 8);
      // The indirect length is the stored data's exact size.
      EXPECT_EQ(l.immagini[i].lunghezza, l.immagini[i].memorizzati) << i;
      EXPECT_TRUE(l.immagini[i].zlibIntegro) << i;
    }
    // Each page draws its own picture where it was asked, y measured from the top.
    EXPECT_EQ(l.contenuti[0], "q\n510.2362 0 0 765.3543 42.5197 34.0157 cm\n/Im1 Do\nQ\n");
    EXPECT_EQ(l.contenuti[1], "q\n510.2362 0 0 262.7717 42.5197 536.5984 cm\n/Im2 Do\nQ\n");
    EXPECT_EQ(l.contenuti[2], "q\n595.2756 0 0 841.8898 0 0 cm\n/Im3 Do\nQ\n");
    EXPECT_NEAR(l.box[2], 595.2756, 1e-9);
    EXPECT_NEAR(l.box[3], 841.8898, 1e-9);
  }
}

TEST(WPdfFlussoPagine, InformationAsTheDocumentWritesIt) {
  WOrologioFinto orologio(TicksEpocaUnix + int64_t{1'700'000'000} * 10'000'000);
  std::ostringstream out;
  WPdfFlussoPagine pdf(out);
  pdf.Orologio = &orologio;
  pdf.Title = "Re: prova (è)";
  pdf.Creator = "Velastro 1";
  pdf.Chiudi();
  WPdfBuffer b;
  WPdfDoc::Informazioni("Re: prova (è)", "", "", "", "Velastro 1", orologio)->Emit(b);
  const std::string f = out.str();
  EXPECT_NE(f.find(std::string(b.Dati().begin(), b.Dati().end())), std::string::npos) << f;
  EXPECT_EQ(f.find("/Author"), std::string::npos);
  // No page: one empty page.
  const Letti l(f);
  EXPECT_EQ(l.pagine, 1);
  EXPECT_TRUE(l.immagini.empty());
  EXPECT_THROW(pdf.Chiudi(), WPdfErrore);
  EXPECT_THROW(pdf.AggiungiPagina(Immagine::Rumore(2, 2).Vista(), 0, 0, 1, 1), WPdfErrore);
}

TEST(WPdfFlussoPagine, RefusesPicturesWithoutPixelsAndStopsOnAFailedOutput) {
  const Immagine buona = Immagine::Rumore(8, 4);
  auto corta = buona.Vista();
  corta.Passo = 8 * 3 - 1;
  auto vuota = buona.Vista();
  vuota.Altezza = 0;
  auto nulla = buona.Vista();
  nulla.Dati = nullptr;
  auto parole = buona.Vista();
  parole.Formato = WPdfFlussoPagine::Pixel::Xrgb32;  // rows of 24 bytes hold 6 such pixels, not 8
  std::ostringstream out;
  WPdfFlussoPagine pdf(out);
  for (const auto& v : {corta, vuota, nulla, parole}) {
    try {
      pdf.AggiungiPagina(v, 0, 0, 10, 10);
      ADD_FAILURE() << "accepted";
    } catch (const WPdfErrore& e) {
      EXPECT_EQ(e.GenereErrore(), WPdfErrore::Genere::Argomento);
    }
  }
  EXPECT_TRUE(out.str().empty());
  pdf.AggiungiPagina(buona.Vista(), 0, 0, 10, 10);
  pdf.Chiudi();
  EXPECT_EQ(Letti(out.str()).pagine, 1);

  // An output that stops taking bytes halfway through a picture: the failure comes out, and the
  // writer takes nothing more.
  UscitaCorta buffer(3'000);
  std::ostream rotta(&buffer);
  WPdfFlussoPagine mezzo(rotta);
  EXPECT_THROW(mezzo.AggiungiPagina(Immagine::Rumore(100, 100).Vista(), 0, 0, 10, 10), WPdfErrore);
  EXPECT_THROW(mezzo.AggiungiPagina(buona.Vista(), 0, 0, 10, 10), WPdfErrore);
  EXPECT_THROW(mezzo.Chiudi(), WPdfErrore);
}

}  // namespace wpdfflussopagine_test
