/*
 * Checks page previews from end to end: small PDF files are built as text, drawn by WPdfAnteprima,
 * and the PNG is decoded again so that sizes and single pixels can be compared. Pixels read as
 * 0xAARRGGBB with row 0 at the top, while PDF coordinates grow upwards, so a low y on the page is
 * a high row in the picture. Further tests drive the drawer directly with a deadline, draw from
 * several threads at once, and run the separate helper process when the build names one.
 */
#include "render/pdf/WPdfAnteprima.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "render/pdf/WPdfCairo.h"
#include "render/pdf/WPdfLDisegno.h"
#include "render/pdf/WPdfLDocumento.h"
#include "tests/render/pdf/DisegnoProva.h"

namespace wpdf_anteprima_test {

using disegnoprova::Bitmap;
using disegnoprova::LeggiPng;
using disegnoprova::Pagina;

// Empty both when no preview was made and when the PNG cannot be decoded, so tests that expect a
// refusal call WPdfAnteprima::Png themselves.
std::optional<Bitmap> Png(const std::string& file, int w, int h) {
  auto png = WPdfAnteprima::Png(pdfprova::Byte(file), w, h);
  if (!png) return std::nullopt;
  return LeggiPng(*png);
}

TEST(WPdfAnteprima, PictureSizes) {
  struct Caso {
    std::string pagina;
    // The box w x h, then the expected size: the page keeps its proportions and fills the tighter
    // side. 595 x 842 in 720 x 1022 scales by 720/595 = 1.21, and 842 becomes 1018.9, hence 1019.
    // A quarter turn swaps the page's sides first, and an empty box still gives one pixel.
    int w, h, attesaW, attesaH;
  } casi[] = {
      {"/MediaBox [0 0 595 842]", 720, 1022, 720, 1019},
      {"/MediaBox [0 0 595 842]", 300, 300, 212, 300},
      {"/MediaBox [0 0 595 842] /Rotate 90", 300, 300, 300, 212},
      {"/MediaBox [0 0 595 842] /Rotate 270", 720, 1022, 720, 509},
      {"/MediaBox [0 0 612 792]", 300, 300, 232, 300},
      {"/MediaBox [0 0 612 792]", 720, 1022, 720, 932},
      {"/MediaBox [0 0 100 100]", 300, 300, 300, 300},
      {"/MediaBox [0 0 595 842]", 0, 0, 1, 1},
      {"/MediaBox [0 0 612 792] /CropBox [100 100 400 400]", 300, 300, 300, 300},
  };
  for (const auto& c : casi) {
    auto b = Png(Pagina("", "", c.pagina), c.w, c.h);
    ASSERT_TRUE(b.has_value()) << c.pagina;
    EXPECT_EQ(b->Larghezza, c.attesaW) << c.pagina << " in " << c.w << "x" << c.h;
    EXPECT_EQ(b->Altezza, c.attesaH) << c.pagina << " in " << c.w << "x" << c.h;
  }
}

TEST(WPdfAnteprima, EmptyPageIsWhite) {
  auto b = Png(Pagina(""), 50, 50);
  ASSERT_TRUE(b.has_value());
  // ASSERT rather than EXPECT, so that a wrong background reports one failure and not 2500.
  for (uint32_t p : b->Pixel) ASSERT_EQ(p, 0xFFFFFFFFu);
}

TEST(WPdfAnteprima, NoPictureForWhatCannotBeShown) {
  EXPECT_FALSE(WPdfAnteprima::Png(pdfprova::Byte("not a pdf at all"), 100, 100));
  // The page is square, so the picture would really reach 100000 pixels on each side: 40 GB at
  // four bytes a pixel.
  EXPECT_FALSE(WPdfAnteprima::Png(pdfprova::Byte(Pagina("", "", "/MediaBox [0 0 10 10]")), 100000, 100000));
  // A truncated inline image is no image; what came before it stays.
  auto b = Png(Pagina("1 0 0 rg 0 0 200 200 re f BI /W 2 /H 2 /CS /G"), 50, 50);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->At(25, 25), 0xFFFF0000u);
}

// A page whose work multiplies: twelve levels of forms, each drawing the next one eight times, the
// innermost filling the page. Drawn to the end it would run up to the operator cap, far beyond any
// deadline; the deadline is injected, so nothing here waits on the clock.
std::string PaginaLenta() {
  std::vector<std::string> altri;
  const int livelli = WPdfLDisegno::kFormeAnnidate;
  for (int i = 0; i < livelli; ++i) {
    // Pagina numbers the extra objects from 5 in list order, so level i is object 5 + i and its
    // child the one after. Changing either numbering breaks the chain.
    const int oggetto = 5 + i;
    std::string contenuto;
    std::string risorse;
    if (i + 1 < livelli) {
      for (int k = 0; k < 8; ++k) contenuto += "q /F Do Q\n";
      // Each form has its own /F in its own resources, so the same name leads one level deeper
      // every time.
      risorse = " /Resources << /XObject << /F " + std::to_string(oggetto + 1) + " 0 R >> >>";
    } else {
      // Only the innermost level paints. With twelve levels that would be 8^11 forms of 64 fills
      // each, about 5.5e11 fills.
      for (int k = 0; k < 64; ++k) contenuto += "0.5 g 0 0 200 200 re f\n";
    }
    altri.push_back(disegnoprova::Flusso("/Type /XObject /Subtype /Form /BBox [0 0 200 200]" + risorse, contenuto));
  }
  return Pagina("/F Do", "/XObject << /F 5 0 R >>", "/MediaBox [0 0 200 200]", altri);
}

TEST(WPdfAnteprima, DrawingInThisProcessStopsAtItsDeadline) {
  const auto lenta = pdfprova::Byte(PaginaLenta());
  const auto adesso = std::chrono::steady_clock::now();
  // A deadline already passed: no picture, and the call returns instead of drawing 8^11 forms.
  EXPECT_FALSE(WPdfAnteprima::Png(lenta, 200, 200, adesso - std::chrono::seconds(1)));
  // Even a page with a single small fill gives nothing once the time is over, so the refusal does
  // not depend on how much work there is.
  EXPECT_FALSE(WPdfAnteprima::Png(pdfprova::Byte(Pagina("0 0 1 rg 0 0 10 10 re f")), 50, 50,
                                  adesso - std::chrono::seconds(1)));
  // A deadline far off changes nothing for an ordinary page.
  auto b = WPdfAnteprima::Png(pdfprova::Byte(Pagina("1 0 0 rg 0 0 200 200 re f")), 50, 50,
                              std::chrono::steady_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(b);
  auto bitmap = LeggiPng(*b);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->At(25, 25), 0xFFFF0000u);
  // The drawer itself stops inside the nesting, not only before it starts.
  WPdfLDocumento documento(lenta);
  auto pagina = documento.PrimaPagina();
  ASSERT_TRUE(pagina);
  disegnoprova::TelaProva tela;
  WPdfLDisegno disegno(documento, tela);
  // Taken at the start of the test, so it has already passed by now. The drawer reports this by
  // throwing, where the preview call above returns no picture.
  disegno.ImpostaScadenza(adesso);
  EXPECT_THROW(disegno.Pagina(*pagina), WTempoScaduto);
  // Fills exist only in the innermost forms, so none recorded means that the drawing stopped
  // before its first arrival there.
  EXPECT_TRUE(tela.DiTipo("Riempi").empty());
}

// The pixel of the page's top-left corner marked by a red square, for each rotation.
TEST(WPdfAnteprima, RotationAndCropBoxPlaceTheTopLeftCorner) {
  struct Caso {
    std::string pagina;
    // Where the red square should be found. At scale 1 a 200 x 100 page turned by 90 degrees is
    // 100 wide and 200 high, and its top-left corner lands at the top right: the square covers x
    // 90 to 99, and 97 lies inside it.
    int x, y;
  } casi[] = {
      {"/MediaBox [0 0 200 100]", 2, 2},
      {"/MediaBox [0 0 200 100] /Rotate 90", 97, 2},
      {"/MediaBox [0 0 200 100] /Rotate 180", 197, 97},
      {"/MediaBox [0 0 200 100] /Rotate 270", 2, 197},
      {"/MediaBox [0 0 400 400] /CropBox [100 200 300 300]", 2, 2},
  };
  for (const auto& c : casi) {
    const bool crop = c.pagina.find("CropBox") != std::string::npos;
    // The square touches the top-left corner of the visible area: that corner is (0, 100) for the
    // plain page and (100, 300) for the crop box.
    const std::string quadrato = crop ? "1 0 0 rg 100 290 10 10 re f" : "1 0 0 rg 0 90 10 10 re f";
    auto b = Png(Pagina(quadrato, "", c.pagina), 200, 200);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->At(c.x, c.y), 0xFFFF0000u) << c.pagina;
    // The opposite corner stays white.
    EXPECT_EQ(b->At(b->Larghezza - 1 - c.x, b->Altezza - 1 - c.y), 0xFFFFFFFFu) << c.pagina;
  }
}

TEST(WPdfAnteprima, HairlinesAreOnePixelAtAnyScale) {
  for (int lato : {50, 200}) {
    auto b = Png(Pagina("0 w 0 50.3 m 100 50.3 l S", "", "/MediaBox [0 0 100 100]"), lato, lato);
    ASSERT_TRUE(b.has_value());
    int scuri = 0;
    // Counts the rows touched by the line in the middle column. An antialiased line one pixel wide
    // may straddle two rows, so 250 also catches partly covered pixels and the limits below allow
    // one or two.
    for (int y = 0; y < b->Altezza; ++y) scuri += b->Canale(lato / 2, y, 0) < 250 ? 1 : 0;
    EXPECT_GE(scuri, 1) << lato;
    EXPECT_LE(scuri, 2) << lato;
  }
}

TEST(WPdfAnteprima, ColoursTruncateToEightBits) {
  EXPECT_EQ(WPdfCairo::Canale(1.0), 255);
  // 0.999 * 255 is 254.7 and gives 254, where rounding would give 255; likewise 0.5 gives 127, the
  // 7F in the pixel below.
  EXPECT_EQ(WPdfCairo::Canale(0.999), 254);
  EXPECT_EQ(WPdfCairo::Canale(0.5), 127);
  auto b = Png(Pagina("1 0.5 0 rg 0 0 10 10 re f", "", "/MediaBox [0 0 10 10]"), 10, 10);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->At(5, 5), 0xFFFF7F00u);
}

TEST(WPdfAnteprima, HostileNumbersDoNotBlankThePage) {
  // Zero and huge matrices, coordinates and font sizes, then an ordinary red square. A Cairo
  // context that has met an invalid matrix stays in error and ignores later drawing, so one bad
  // operator let through would lose the square too.
  const std::string c =
      "q 0 0 0 0 0 0 cm 0 0 10 10 re f Q "
      "q 1e30 0 0 1e30 0 0 cm 0 0 1 1 re f Q "
      "1e38 -1e38 m 1e38 1e38 l -1e38 0 l f "
      "BT /F1 0 Tf (A) Tj /F1 1e30 Tf (B) Tj ET "
      "q 0 0 0 0 0 0 cm /Im Do Q "
      "1 0 0 rg 0 0 5 5 re f";
  auto b = Png(Pagina(c, "/Font << /F1 5 0 R >> /XObject << /Im 6 0 R >>", "/MediaBox [0 0 10 10]",
                      {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                       disegnoprova::Flusso("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", "\x80")}),
               10, 10);
  ASSERT_TRUE(b.has_value());
  // Row 7 from the top is y 2 to 3 on the page, inside the square's lower-left quarter.
  EXPECT_EQ(b->At(2, 7), 0xFFFF0000u);
}

TEST(WPdfAnteprima, JpegOverThePixelCapIsRefusedBeforeDecoding) {
  // A baseline JPEG header that declares 65500 x 65500 pixels and has no data after it.
  std::string jpeg("\xFF\xD8"
                   "\xFF\xC0\x00\x0B\x08\xFF\xDC\xFF\xDC\x01\x01\x11\x00"
                   "\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00",
                   25);
  // The image dictionary claims a harmless 10 x 10, so the refusal has to come from the size in
  // the JPEG header. The image would cover the whole page; red in the middle shows that it was
  // skipped and the page kept.
  auto b = Png(Pagina("1 0 0 rg 0 0 10 10 re f 10 0 0 10 0 0 cm /Im Do", "/XObject << /Im 5 0 R >>",
                      "/MediaBox [0 0 10 10]",
                      {disegnoprova::Flusso("/Subtype /Image /Width 10 /Height 10 /Filter /DCTDecode", jpeg)}),
               10, 10);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->At(5, 5), 0xFFFF0000u);
}

// A file that cannot be opened gives an empty string, which the font tests take as the sign to
// skip.
std::string LeggiFile(const char* percorso) {
  std::ifstream in(percorso, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Columns holding ink (any pixel darker than mid-gray).
int ColonneInchiostrate(const Bitmap& b) {
  int n = 0;
  for (int x = 0; x < b.Larghezza; ++x)
    for (int y = 0; y < b.Altezza; ++y)
      if (b.Canale(x, y, 0) < 128) {
        // One dark pixel is enough for a column, so the count measures the width of the ink
        // whatever its height.
        ++n;
        break;
      }
  return n;
}

// One "M" of an embedded monospaced program (advance 0.6) with the width the file gives it.
std::optional<Bitmap> Emme(const std::string& ttf, int larghezza) {
  // At scale 1 a point is a pixel, and widths are in thousandths of the font size: 600 at size 100
  // is an advance of 60 pixels. Code 77 is the letter M.
  return Png(Pagina("BT /F 100 Tf 10 20 Td (M) Tj ET", "/Font << /F 5 0 R >>", "/MediaBox [0 0 300 150]",
                    {"<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Mono /FirstChar 77 /LastChar 77 /Widths [" +
                         std::to_string(larghezza) + "] /FontDescriptor << /Flags 33 /FontFile2 6 0 R >> >>",
                     disegnoprova::Flusso("", ttf)}),
             300, 150);
}

TEST(WPdfAnteprima, EmbeddedGlyphsStretchTowardsTheirWidthWithinLimits) {
  const std::string ttf = LeggiFile("/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf");
  if (ttf.empty()) GTEST_SKIP() << "fonts-liberation2 missing";
  // Against the program's own 600 these ask for a stretch of 1, 2, 5 and 1/6; the last two go past
  // the limits.
  auto normale = Emme(ttf, 600), doppia = Emme(ttf, 1200), oltre = Emme(ttf, 3000), stretta = Emme(ttf, 100);
  ASSERT_TRUE(normale && doppia && oltre && stretta);
  const int n = ColonneInchiostrate(*normale);
  // Without this, four blank pictures would satisfy every comparison below.
  ASSERT_GT(n, 20);
  EXPECT_NEAR(ColonneInchiostrate(*doppia), 2 * n, 3);
  EXPECT_NEAR(ColonneInchiostrate(*oltre), 2 * n, 3);       // limited to 2
  EXPECT_NEAR(ColonneInchiostrate(*stretta), n / 2.0, 3);   // limited to 0.5
}

TEST(WPdfAnteprima, CidsBeyondTheProgramUseTheSubstituteAndTheText) {
  const std::string ttf = LeggiFile("/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf");
  if (ttf.empty()) GTEST_SKIP() << "fonts-liberation2 missing";
  // The two files differ only in the /ToUnicode map, which says that code FFF0 is the letter A.
  auto pagina = [&](bool conTesto) {
    return Png(Pagina("BT /F 100 Tf 10 20 Td <FFF0> Tj ET", "/Font << /F 5 0 R >>", "/MediaBox [0 0 300 150]",
                      {"<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+Mono /Encoding /Identity-H /DescendantFonts "
                       "[<< /Subtype /CIDFontType2 /FontDescriptor << /FontFile2 6 0 R >> >>]" +
                           std::string(conTesto ? " /ToUnicode 7 0 R" : "") + " >>",
                       disegnoprova::Flusso("", ttf), disegnoprova::Flusso("", "1 beginbfchar <FFF0> <0041> endbfchar")}),
               300, 150);
  };
  auto conTesto = pagina(true), senza = pagina(false);
  ASSERT_TRUE(conTesto && senza);
  EXPECT_GT(ColonneInchiostrate(*conTesto), 20);
  // With no glyph and no text there is nothing to substitute, and not even a placeholder box may
  // appear.
  EXPECT_EQ(ColonneInchiostrate(*senza), 0);
}

// Previews run at once on several threads, each with its own document and surface, sharing the
// substitute typefaces; every picture is the one drawn alone. The dense page makes many glyph
// look-ups, advances and glyph sizes per picture, so that threads meet on the shared faces and
// on the font caches.
TEST(WPdfAnteprima, ConcurrentPreviewsAgree) {
  // No parentheses or backslash, which would need escaping inside a PDF string.
  constexpr std::string_view kSegni = "ABCDEFGHIJKLMNOPQRSTUVWXYZ[|]^_`abcdefghijklmnopqrstuvwxyz";
  std::string denso = "BT 2 290 Td ";
  for (int riga = 0; riga < 30; ++riga) {
    denso += "/F" + std::to_string(1 + riga % 2) + " 7 Tf 0 -9 Td (";
    // 13 has no common factor with the 58 characters, so a line of 60 uses all of them, and riga *
    // 7 makes each line start elsewhere. Thirty lines, 9 points apart, go from 290 down to 20 and
    // stay on the page.
    for (int c = 0; c < 60; ++c) denso += kSegni[(riga * 7 + c * 13) % kSegni.size()];
    denso += ") Tj ";
  }
  denso += "ET";
  const std::vector<std::string> fonti = {"<< /Type /Font /Subtype /Type1 /BaseFont /Times-BoldItalic >>",
                                          "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"};
  struct Caso {
    std::string contenuto, box;
    int lato, volte;
  };
  const Caso casi[] = {
      {"BT /F1 14 Tf 5 150 Td (Quel ramo) Tj /F2 12 Tf 0 -30 Td (del lago \\223) Tj ET", "/MediaBox [0 0 200 200]",
       120, 20},
      {denso, "/MediaBox [0 0 300 300]", 300, 10},
  };
  for (const auto& c : casi) {
    const auto file = pdfprova::Byte(Pagina(c.contenuto, "/Font << /F1 5 0 R /F2 6 0 R >>", c.box, fonti));
    // The reference is drawn before any thread starts, so nothing can disturb it.
    const auto solo = WPdfAnteprima::Png(file, c.lato, c.lato);
    ASSERT_TRUE(solo.has_value());
    // One counter per thread, all made in advance: the threads hold references to them, so the
    // vector must not grow while they run.
    std::vector<int> diversi(8, 0);
    std::vector<std::thread> fili;
    for (auto& d : diversi)
      fili.emplace_back([&d, &file, &solo, &c] {
        // The comparison is on the PNG bytes, and a preview that fails counts as a difference too.
        for (int i = 0; i < c.volte; ++i)
          if (WPdfAnteprima::Png(file, c.lato, c.lato) != solo) ++d;
      });
    for (auto& f : fili) f.join();
    for (size_t i = 0; i < diversi.size(); ++i) EXPECT_EQ(diversi[i], 0) << c.box << ", thread " << i;
  }
}

#ifdef VEL_PDF_AIUTANTE
TEST(WPdfAnteprima, HelperProcessGivesThePictureOrNothing) {
  const auto file = pdfprova::Byte(Pagina("0 0 1 rg 0 0 100 100 re f", "", "/MediaBox [0 0 100 100]"));
  WPdfAnteprimaLimiti limiti;
  limiti.Eseguibile = VEL_PDF_AIUTANTE;
  // The helper picks its behaviour from this variable, so a value left in the environment would
  // spoil the normal run.
  unsetenv("VEL_PROVA_AIUTANTE");
  auto png = WPdfAnteprima::PngIsolato(file, 40, 40, limiti);
  ASSERT_TRUE(png.has_value());
  auto b = LeggiPng(*png);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Larghezza, 40);
  EXPECT_EQ(b->At(20, 20), 0xFF0000FFu);
  EXPECT_FALSE(WPdfAnteprima::PngIsolato(pdfprova::Byte("not a pdf"), 40, 40, limiti));

  // A crash, a runaway loop and memory exhaustion each give no picture; the caller carries on.
  limiti.Tempo = std::chrono::milliseconds(1500);
  // 256 MiB, against a helper that takes and fills blocks of 64 MiB until it is stopped. The
  // endless loop never returns by itself, so only the time limit can end that run.
  limiti.Memoria = 256ull << 20;
  for (const char* modo : {"crash", "ciclo", "memoria"}) {
    setenv("VEL_PROVA_AIUTANTE", modo, 1);
    EXPECT_FALSE(WPdfAnteprima::PngIsolato(file, 40, 40, limiti)) << modo;
  }
  // Cleared so that the next refusal comes from the missing program alone and later tests find the
  // helper in its normal mode.
  unsetenv("VEL_PROVA_AIUTANTE");
  limiti.Eseguibile = "/nonexistent/helper";
  EXPECT_FALSE(WPdfAnteprima::PngIsolato(file, 40, 40, limiti));
}
#endif

}  // namespace wpdf_anteprima_test
