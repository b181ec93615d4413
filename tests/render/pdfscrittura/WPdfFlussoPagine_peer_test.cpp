// Files of the streaming page writer checked by qpdf and poppler: structure and lengths, page
// count and size, the image list, and pages rasterised by pdftoppm showing the pixels given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "render/pdfscrittura/WPdfFlussoPagine.h"
#include "tests/render/pdfscrittura/PdfControlli.h"
#include "tests/render/pdfscrittura/PixelProva.h"

namespace wpdfflussopagine_peer_test {

TEST(WPdfFlussoPaginePeer, PagesCheckOutAndShowTheirPixels) {
  pdfcontrolli::Strumenti s;
  VEL_RICHIEDI_PEER(s.Presenti(), "qpdf and poppler-utils");
  veltest::CartellaTemporanea tmp;
  constexpr int kLato = 16;
  // One picture per pixel layout, each covering its whole A4 page, so that pdftoppm at the
  // picture's own size gives one pixel per pixel.
  const pixelprova::Immagine immagini[] = {
      pixelprova::Immagine::Blocchi(120, 170, WPdfFlussoPagine::Pixel::Xrgb32, kLato),
      pixelprova::Immagine::Blocchi(120, 170, WPdfFlussoPagine::Pixel::Rgb, kLato),
  };
  const auto file = tmp.Percorso() / "pagine.pdf";
  {
    std::ofstream out(file, std::ios::binary);
    WPdfFlussoPagine pdf(out);
    pdf.Title = "Pagine \xC3\xA8";
    pdf.Creator = "prova";
    for (const auto& i : immagini) pdf.AggiungiPagina(i.Vista(), 0, 0, 210, 297);
    pdf.Chiudi();
  }
  pdfcontrolli::ControllaQpdf(s, file);
  auto info = pdfcontrolli::Pdfinfo(s, file);
  EXPECT_EQ(info["Pages"], "2");
  EXPECT_EQ(info["Title"], "Pagine \xC3\xA8");
  EXPECT_EQ(info["Page size"], "595.276 x 841.89 pts (A4)");
  const auto lista = pdfcontrolli::Pdfimages(s, file);
  ASSERT_EQ(lista.size(), 2u);
  for (size_t i = 0; i < lista.size(); ++i) {
    EXPECT_EQ(lista[i].pagina, static_cast<int>(i) + 1);
    EXPECT_EQ(lista[i].tipo, "image");
    EXPECT_EQ(lista[i].larghezza, 120);
    EXPECT_EQ(lista[i].altezza, 170);
    EXPECT_EQ(lista[i].colore, "rgb");
    EXPECT_EQ(lista[i].componenti, 3);
    EXPECT_EQ(lista[i].bpc, 8);
  }
  for (int p = 1; p <= 2; ++p) {
    const auto r = pdfcontrolli::Rasterizza(s, file, p, 120, 170, tmp.Percorso());
    ASSERT_EQ(r.rgb.size(), size_t{120} * 170 * 3);
    int errori = 0;
    // The centre of every block, away from the resampled edges.
    for (int y = kLato / 2; y < 170; y += kLato)
      for (int x = kLato / 2; x < 120; x += kLato) {
        const auto atteso = immagini[p - 1].Colore(x, y);
        for (int k = 0; k < 3; ++k)
          if (std::abs(r.Pixel(x, y)[k] - atteso[k]) > 2 && ++errori <= 5)
            ADD_FAILURE() << "page " << p << " at " << x << "," << y << " channel " << k << ": "
                          << int(r.Pixel(x, y)[k]) << " instead of " << int(atteso[k]);
      }
    EXPECT_EQ(errori, 0) << p;
  }
}

}  // namespace wpdfflussopagine_peer_test
