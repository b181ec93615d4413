/*
 * Draws tiny one-page PDFs built from strings and checks the colours and pixels that reach a
 * recording surface. Tests of image XObjects go through a helper that wraps the data as object 5
 * and hands back the first image drawn; the others write their own page content and pick the
 * recorded commands by name. Expected values are worked out by hand and compared as RGBA bytes for
 * images and as fractions for fills. Objects are numbered by their place in the list, so moving
 * one means changing the references to it.
 */
#include <gtest/gtest.h>

#include <string>

#include "render/pdf/WPdfLDisegno.h"
#include "render/pdf/WPdfLDocumento.h"
#include "tests/render/pdf/DisegnoProva.h"

namespace wpdfl_colori_test {

using disegnoprova::Flusso;
using disegnoprova::TelaProva;

// The first object in altri becomes number 5, the next 6 and so on, which is what the "5 0 R" in
// the resources rely on.
TelaProva Disegna(const std::string& contenuto, const std::string& risorse,
                  const std::vector<std::string>& altri = {}) {
  return disegnoprova::Registra(disegnoprova::Pagina(contenuto, risorse, "/MediaBox [0 0 10 10]", altri));
}

// The pixels of an image XObject (object 5) drawn with "Do", or none.
std::optional<WPdfLImmagine> Immagine(const std::string& diz, const std::string& esa,
                                      const std::string& prima = "1 0 0 rg",
                                      const std::vector<std::string>& altri = {}) {
  // The closing > ends the hex data, so callers pass bare digits, and diz must not bring a /Filter
  // of its own.
  std::vector<std::string> oggetti{Flusso("/Subtype /Image /Filter /ASCIIHexDecode " + diz, esa + ">")};
  // The image stays first, so the caller's extra objects start at 6, where /SMask and the colour
  // spaces look for them.
  oggetti.insert(oggetti.end(), altri.begin(), altri.end());
  auto t = Disegna(prima + " /Im Do", "/XObject << /Im 5 0 R >>", oggetti);
  auto i = t.DiTipo("Immagine");
  if (i.empty()) return std::nullopt;
  return i[0].Immagine;
}

// Widens the bytes to int so that they compare with plain number lists and a failure prints
// numbers, not characters.
std::vector<int> Canali(const WPdfLImmagine& i) { return {i.Pixel.begin(), i.Pixel.end()}; }

TEST(WPdfLColori, SizeCapsAndUnappliedFilters) {
  EXPECT_FALSE(Immagine("/Width 8001 /Height 5000 /ColorSpace /DeviceGray /BitsPerComponent 8", "00"));
  EXPECT_FALSE(Immagine("/Width 0 /Height 5 /ColorSpace /DeviceGray", "00"));
  EXPECT_FALSE(Immagine("/Width 4 /Height 1 /ColorSpace /DeviceGray", "0000"));  // shorter than a row
  // The filter leaves the data encoded, so nothing may be drawn; taking the four raw bytes for
  // samples would paint noise.
  auto i = Disegna("/Im Do", "/XObject << /Im 5 0 R >>",
                   {Flusso("/Subtype /Image /Width 2 /Height 2 /Filter /JBIG2Decode", "xxxx")});
  EXPECT_TRUE(i.DiTipo("Immagine").empty());
}

TEST(WPdfLColori, SampleDepthsDecodeArraysAndShortData) {
  // Four numbers per pixel, alpha last. At two bits, 1B is 00 01 10 11, and steps of 85 give 0,
  // 85, 170 and 255. At sixteen bits the high byte is kept, so 1234 gives 12. Index 07 in a
  // two-entry palette gives black, not the last entry.
  struct Caso {
    std::string diz, esa;
    std::vector<int> pixel;
  } casi[] = {
      {"/Width 2 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Decode [1 0]", "00FF",
       {255, 255, 255, 255, 0, 0, 0, 255}},
      {"/Width 1 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Decode [1 0 0 1 0 1]", "0A141E",
       {245, 235, 225, 255}},
      {"/Width 1 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 16", "123456789ABC", {0x12, 0x56, 0x9A, 255}},
      {"/Width 2 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 4", "0F", {0, 0, 0, 255, 255, 255, 255, 255}},
      {"/Width 4 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 2", "1B",
       {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
      {"/Width 2 /Height 1 /ColorSpace /DeviceCMYK /BitsPerComponent 8", "000000FFFF000000",
       {0, 0, 0, 255, 0, 255, 255, 255}},
      {"/Width 1 /Height 1 /ColorSpace [/ICCBased 6 0 R] /BitsPerComponent 8", "80", {128, 128, 128, 255}},
      {"/Width 2 /Height 1 /ColorSpace [/Indexed /DeviceRGB 1 <FF000000FF00>] /BitsPerComponent 8", "0107",
       {0, 255, 0, 255, 0, 0, 0, 255}},
      {"/Width 2 /Height 1 /ColorSpace [/Indexed /DeviceGray 3 <0040A0FF>] /BitsPerComponent 1", "40",
       {0, 0, 0, 255, 64, 64, 64, 255}},
      {"/W 1 /H 1 /CS /DeviceGray /BPC 8", "7F", {127, 127, 127, 255}},
  };
  for (const auto& c : casi) {
    // Object 6 is an empty stream without /N, so the ICCBased case has no component count to read
    // and 80 must still come out as gray 128.
    auto i = Immagine(c.diz, c.esa, "1 0 0 rg", {Flusso("", "")});
    ASSERT_TRUE(i.has_value()) << c.diz;
    EXPECT_EQ(Canali(*i), c.pixel) << c.diz;
  }
  // Ten rows announced, seven and a half present: seven are drawn.
  auto corta = Immagine("/Width 2 /Height 10 /ColorSpace /DeviceGray /BitsPerComponent 8",
                        std::string(30, 'A'));
  // Thirty hex digits are 15 bytes, and a row takes two. The height shrinks to the whole rows
  // found instead of being padded to ten.
  ASSERT_TRUE(corta.has_value());
  EXPECT_EQ(corta->Altezza, 7);
  EXPECT_EQ(corta->Pixel.size(), 2u * 7 * 4);
}

TEST(WPdfLColori, ImageMasksPaintTheFillColour) {
  // F0 is 11110000, and a 0 bit paints by default: the first four pixels stay transparent and the
  // last four take the blue fill. Index 4 * 7 + 3 is the alpha of the eighth pixel.
  auto senza = Immagine("/Width 8 /Height 1 /ImageMask true", "F0", "0 0 1 rg");
  ASSERT_TRUE(senza.has_value());
  EXPECT_EQ(senza->Pixel[3], 0);
  EXPECT_EQ(senza->Pixel[4 * 7 + 3], 255);
  EXPECT_EQ(senza->Pixel[4 * 7 + 2], 255);
  EXPECT_EQ(senza->Pixel[4 * 7 + 0], 0);
  auto con = Immagine("/Width 8 /Height 1 /ImageMask true /Decode [1 0]", "F0", "0 0 1 rg");
  ASSERT_TRUE(con.has_value());
  EXPECT_EQ(con->Pixel[3], 255);
  EXPECT_EQ(con->Pixel[4 * 7 + 3], 0);
}

TEST(WPdfLColori, SoftMasksApplyOnlyWhenTheyFit) {
  // Mask bytes 00 and 80 become the alpha of the two pixels, 0 and 128.
  auto buona = Immagine("/Width 2 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /SMask 6 0 R", "1020",
                        "", {Flusso("/Width 2 /Height 1 /BitsPerComponent 8 /Filter /ASCIIHexDecode", "0080>")});
  ASSERT_TRUE(buona.has_value());
  EXPECT_EQ(buona->Pixel[3], 0);
  EXPECT_EQ(buona->Pixel[7], 128);
  // The mask is three pixels wide over an image of two, so it is dropped whole. Its raw bytes are
  // the character 0, value 48, so a mask used in spite of that would show in the alpha.
  auto storta = Immagine("/Width 2 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /SMask 6 0 R", "1020",
                         "", {Flusso("/Width 3 /Height 1 /BitsPerComponent 8", "000")});
  ASSERT_TRUE(storta.has_value());
  EXPECT_EQ(storta->Pixel[3], 255);
  // JPEG data goes to the surface still encoded; its soft mask is not read.
  auto jpeg = Disegna("/Im Do", "/XObject << /Im 5 0 R >>",
                      {Flusso("/Subtype /Image /Width 3 /Height 2 /Filter /DCTDecode /SMask 6 0 R", "JPEGDATA"),
                       Flusso("/Width 3 /Height 2 /BitsPerComponent 8", "000000")});
  auto j = jpeg.DiTipo("Immagine");
  ASSERT_EQ(j.size(), 1u);
  ASSERT_NE(j[0].Immagine.Jpeg, nullptr);
  EXPECT_EQ(pdfprova::Testo(*j[0].Immagine.Jpeg), "JPEGDATA");
  // The size has to come from the dictionary, since this data has no JPEG header to read it from.
  EXPECT_EQ(j[0].Immagine.Larghezza, 3);
  EXPECT_TRUE(j[0].Immagine.Pixel.empty());
}

TEST(WPdfLColori, ColourOperatorsInEachSpace) {
  // Object 5 is a profile with four components, 6 one that gives no count, and 7 a tint function
  // with an empty program.
  const std::string spazi =
      "/ColorSpace << /Sep [/Separation /Spot /DeviceCMYK 7 0 R] /Ix [/Indexed /DeviceRGB 3 <FF0000 00FF00 0000FF>] "
      "/Icc4 [/ICCBased 5 0 R] /Icc [/ICCBased 6 0 R] /Lab [/Lab << /WhitePoint [1 1 1] >>] "
      "/P [/Pattern /DeviceRGB] /N [/DeviceN [/a /b] /DeviceGray 7 0 R] >>";
  // Tints come out as gray 1 - t, so 0.25 gives 0.75. A space set without operands starts at its
  // initial colour: index 0, or full tint. Index 3 is within the declared limit, but the table has
  // nine bytes, three entries, so it gives black. An unknown space goes by the operand count,
  // three being RGB, and 2 -1 0.5 is clamped to 1 0 0.5.
  struct Caso {
    std::string contenuto;
    WPdfLColore colore;
  } casi[] = {
      {"/Sep cs 0.5 scn", {0.5, 0.5, 0.5, 1}},
      {"/Sep cs 1 scn", {0, 0, 0, 1}},
      {"/Sep cs", {0, 0, 0, 1}},
      {"/Ix cs", {1, 0, 0, 1}},
      {"/Ix cs 2 sc", {0, 0, 1, 1}},
      {"/Ix cs 3 sc", {0, 0, 0, 1}},
      {"/Icc4 cs 0 0 0 0.5 sc", {0.5, 0.5, 0.5, 1}},
      {"/Icc cs 0.25 sc", {0.25, 0.25, 0.25, 1}},
      {"/Icc4 cs", {0, 0, 0, 1}},
      {"/Pattern cs /P1 scn", {0.85, 0.85, 0.85, 1}},
      {"/P cs 1 0 0 /P1 scn", {0.85, 0.85, 0.85, 1}},
      {"/Lab cs 50 0 0 sc", {0.5, 0.5, 0.5, 1}},
      {"/N cs 0.25 0 0 scn", {0.75, 0.75, 0.75, 1}},
      {"/DeviceCMYK cs 1 0 0 0 sc", {0, 1, 1, 1}},
      {"/Missing cs 0.1 0.2 0.3 sc", {0.1, 0.2, 0.3, 1}},
      {"0 0 1 0.5 k", {0.5, 0.5, 0, 1}},
      {"2 -1 0.5 rg", {1, 0, 0.5, 1}},
  };
  for (const auto& c : casi) {
    // Setting a colour records nothing to compare, so a small rectangle is filled and the colour
    // is read from that fill.
    auto t = Disegna(c.contenuto + " 0 0 1 1 re f", spazi,
                     {Flusso("/N 4", ""), Flusso("", ""), Flusso("/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1 0 1]", "{}")});
    auto f = t.DiTipo("Riempi");
    ASSERT_EQ(f.size(), 1u) << c.contenuto;
    EXPECT_NEAR(f[0].Colore.R, c.colore.R, 1e-9) << c.contenuto;
    EXPECT_NEAR(f[0].Colore.G, c.colore.G, 1e-9) << c.contenuto;
    EXPECT_NEAR(f[0].Colore.B, c.colore.B, 1e-9) << c.contenuto;
  }
}

TEST(WPdfLColori, DeviceNWithAbsurdComponentCountsStaysBounded) {
  std::string nomi;
  for (int i = 0; i < 100'000; ++i) nomi += "/c ";
  // One pixel of 100,000 components would need as many bytes, and 32 are given. Data shorter than
  // a row is not drawn, so a picture appears only if the component count is cut down.
  auto i = Immagine("/Width 1 /Height 1 /ColorSpace [/DeviceN [" + nomi + "] /DeviceGray 6 0 R] /BitsPerComponent 8",
                    std::string(64, '4'), "", {Flusso("", "{}")});
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(Canali(*i), (std::vector<int>{0x44, 0x44, 0x44, 255}));
}

TEST(WPdfLColori, InlineImages) {
  // The samples are raw bytes right after ID and its one space. The rectangle after EI must be
  // filled too, which shows that reading resumed at the right place.
  auto grigio = Disegna("BI /W 2 /H 1 /CS /G /BPC 8 ID \x10\x30 EI 0 0 1 1 re f", "");
  auto i = grigio.DiTipo("Immagine");
  ASSERT_EQ(i.size(), 1u);
  EXPECT_EQ(Canali(i[0].Immagine), (std::vector<int>{16, 16, 16, 255, 48, 48, 48, 255}));
  EXPECT_EQ(grigio.DiTipo("Riempi").size(), 1u);
  // /Ix is looked up in the page's resources, where /I is the short form of Indexed; sample 01
  // picks the second entry, 0A0B0C.
  auto risorsa = Disegna("BI /W 1 /H 1 /CS /Ix /BPC 8 /F /AHx ID 01> EI", "/ColorSpace << /Ix [/I /DeviceRGB 1 <0000000A0B0C>] >>");
  i = risorsa.DiTipo("Immagine");
  ASSERT_EQ(i.size(), 1u);
  EXPECT_EQ(Canali(i[0].Immagine), (std::vector<int>{10, 11, 12, 255}));
}

}  // namespace wpdfl_colori_test
