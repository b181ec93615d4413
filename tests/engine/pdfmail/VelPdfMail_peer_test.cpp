// Composed mail PDFs opened by qpdf and poppler: structure, information and the rendered page.
#include <gtest/gtest.h>

#include <string>

#include "engine/pdfmail/VelPdfMail.h"
#include "foundation/app/VelInfo.h"
#include "tests/render/pdfscrittura/ImmaginiProva.h"
#include "tests/render/pdfscrittura/PdfControlli.h"

namespace velpdfmail_peer_test {

TEST(VelPdfMailPeer, ComposedFilesOpenInPoppler) {
  pdfcontrolli::Strumenti s;
  VEL_RICHIEDI_PEER(s.Presenti(), "qpdf and poppler-utils");
  veltest::CartellaTemporanea tmp;
  veltest::VariabileAmbiente ambiente("TMPDIR", tmp.Percorso().string());

  // A page image of one colour, as wide as the text column.
  immaginiprova::Png pagina;
  pagina.larghezza = 180;
  pagina.altezza = 120;
  pagina.pixel.resize(180 * 120 * 3);
  for (size_t i = 0; i < pagina.pixel.size(); i += 3) {
    pagina.pixel[i] = 200;
    pagina.pixel[i + 1] = 30;
    pagina.pixel[i + 2] = 60;
  }
  const std::vector<uint8_t> pdf = VelPdfMail::Componi({pagina.File(), pagina.File()}, "Re: riunione \xC3\xA8");
  const auto percorso = VelPdfMail::SalvaPerStampa(pdf, "Re: riunione \xC3\xA8");
  EXPECT_EQ(percorso.filename().string(), "Re_ riunione \xC3\xA8.pdf");
  pdfcontrolli::ControllaQpdf(s, percorso);
  auto info = pdfcontrolli::Pdfinfo(s, percorso);
  EXPECT_EQ(info["Pages"], "2");
  EXPECT_EQ(info["Title"], "Re: riunione \xC3\xA8");
  EXPECT_EQ(info["Creator"], "Velastro " + VelInfo::Versione());
  EXPECT_EQ(info.count("Author"), 0u);
  EXPECT_EQ(info["Page size"], "595.276 x 841.89 pts (A4)");

  // At 210 × 297 pixels one pixel is one millimetre: the image covers x 15..195, y 15..135.
  const auto r = pdfcontrolli::Rasterizza(s, percorso, 2, 210, 297, tmp.Percorso());
  ASSERT_EQ(r.rgb.size(), size_t{210} * 297 * 3);
  const uint8_t* dentro = r.Pixel(100, 70);
  EXPECT_NEAR(dentro[0], 200, 2);
  EXPECT_NEAR(dentro[1], 30, 2);
  EXPECT_NEAR(dentro[2], 60, 2);
  for (auto [x, y] : {std::pair{5, 5}, std::pair{100, 140}, std::pair{200, 70}}) {
    const uint8_t* fuori = r.Pixel(x, y);
    EXPECT_EQ(fuori[0] + fuori[1] + fuori[2], 3 * 255) << x << "," << y;
  }

  // No image: one empty page that poppler renders white.
  const auto vuoto = VelPdfMail::SalvaPerStampa(VelPdfMail::Componi({}, ""), "");
  pdfcontrolli::ControllaQpdf(s, vuoto);
  EXPECT_EQ(pdfcontrolli::Pdfinfo(s, vuoto)["Pages"], "1");
  const auto bianca = pdfcontrolli::Rasterizza(s, vuoto, 1, 21, 30, tmp.Percorso());
  ASSERT_EQ(bianca.rgb.size(), size_t{21} * 30 * 3);
  EXPECT_EQ(bianca.Pixel(10, 15)[0], 255);
  VelPdfMail::SvuotaStampa();
}

}  // namespace velpdfmail_peer_test
