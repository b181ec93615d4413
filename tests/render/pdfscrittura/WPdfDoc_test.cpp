// The document layer: object order, pages, shared resources, information, dates, the output
// fixed by the first ToBytes, and our own reader opening what the writer wrote.
#include <gtest/gtest.h>

#include <string>

#include "render/pdf/WPdfLDocumento.h"
#include "render/pdfscrittura/WPdfDoc.h"
#include "tests/render/pdfscrittura/ImmaginiProva.h"

namespace wpdfdoc_test {

using immaginiprova::Byte;

// Copies the whole range, zero bytes included, so binary streams can be searched like text.
std::string Testo(const WPdfByte& b) { return {b.begin(), b.end()}; }

// The text between "n 0 obj\n" and the next "\nendobj" (or the stream keyword).
std::string Oggetto(const std::string& f, int n) {
  // The leading line break keeps a search for object 1 from matching the end of "11 0 obj".
  const std::string inizio = "\n" + std::to_string(n) + " 0 obj\n";
  const size_t a = f.find(inizio);
  // An object that is not found gives an empty string, which then fails the caller's comparison.
  if (a == std::string::npos) return {};
  const size_t da = a + inizio.size();
  // Whichever comes first ends the text, so a stream object yields just its dictionary. A stream
  // belonging to a later object lies beyond this endobj and is ignored; with no stream at all,
  // npos is larger than any position and `fine` stays.
  size_t fine = f.find("\nendobj", da);
  const size_t flusso = f.find("\nstream\n", da);
  if (flusso < fine) fine = flusso;
  return f.substr(da, fine - da);
}

// With no image the numbering starts at the shared resources: 1 resources, 2 page tree, 3 content,
// 4 page, 5 catalog, 6 information.
TEST(WPdfDoc, EmptyDocumentHasOneEmptyPage) {
  WPdfDoc doc;
  const std::string f = Testo(doc.ToBytes());
  // Checked after ToBytes, with no AddPage in the test: the page was supplied by the document
  // itself.
  ASSERT_EQ(doc.Pages().size(), 1u);
  EXPECT_EQ(Oggetto(f, 1), "<</ProcSet [/PDF /Text /ImageB /ImageC /ImageI]>>");
  EXPECT_EQ(Oggetto(f, 2), "<</Type /Pages /Kids [4 0 R] /Count 1>>");
  EXPECT_EQ(Oggetto(f, 3), "<</Length 0>>");
  EXPECT_EQ(Oggetto(f, 4),
            "<</Type /Page /Parent 2 0 R /MediaBox [0 0 595.2756 841.8898] /Resources 1 0 R /Contents 3 0 R>>");
  EXPECT_EQ(Oggetto(f, 5), "<</Type /Catalog /Pages 2 0 R>>");
  const std::string info = Oggetto(f, 6);
  const std::string testa =
      "<</Author (Orvesi Ingegneria) /Creator (WLIB_PDFN_NET_10) /Producer (WLIB_PDFN_NET_10 - Orvesi Ingegneria) "
      "/CreationDate ";
  ASSERT_EQ(info.substr(0, testa.size()), testa) << info;
  // The date comes from the real clock, so only its form is checked. "(D:" takes 3 characters, the
  // digits 14, the offset hours with their sign 3 and "'00')" 5, 25 in all.
  const std::string data = info.substr(testa.size(), 25);
  EXPECT_EQ(data.substr(0, 3), "(D:");
  EXPECT_EQ(data.substr(20), "'00')");
  EXPECT_EQ(info.substr(testa.size() + 25), " /ModDate " + data + ">>");
  // /Size counts object 0 as well: six objects give 7.
  EXPECT_NE(f.find("trailer\n<< /Size 7 /Root 5 0 R /Info 6 0 R /ID"), std::string::npos);
}

TEST(WPdfDoc, PagesImagesAndSharedResources) {
  WPdfDoc doc;
  doc.Title = "Fattura n. 12";
  // An empty author removes the entry: further down, /Creator directly follows /Subject.
  doc.Author = "";
  doc.Subject = "Caff\xC3\xA8";
  WPdfPage& p1 = doc.AddPage();
  // Colour type 6 has alpha, so this image takes two objects in the file, mask and colours.
  auto im1 = doc.AddImage(immaginiprova::Motivo(6, 3, 2).File());
  p1.DrawImage(im1, 15, 15, 180, 270);
  p1.SetLineWidth(1);
  p1.SetDrawColor({255, 0, 0});
  p1.SetFillColor({0, 128, 255});
  // Millimetres become points, and y turns from the top edge to PDF's bottom one: 841.8898 - (15 +
  // 270) × 72 / 25.4 = 34.0157. The line width of 1 mm becomes 2.8346, and the colour 128 / 255
  // becomes 0.502.
  EXPECT_EQ(p1.GetContent(),
            "q\n510.2362 0 0 765.3543 42.5197 34.0157 cm\n/Im1 Do\nQ\n2.8346 w\n1 0 0 RG\n0 0.502 1 rg\n");
  WPdfPage& p2 = doc.AddPage(100, 50);
  EXPECT_EQ(p2.Number, 2);
  // PDF resets the graphics state at each page, so the new page opens by repeating the width and
  // colours set on the first.
  EXPECT_EQ(p2.GetContent(), "2.8346 w\n1 0 0 RG\n0 0.502 1 rg\n");
  auto im2 = WPdfImage::FromBytes(immaginiprova::JpegIntestazione(20, 10, 3));
  // im2 was never passed to AddImage; drawing it registers it as Im2. Drawing im1 again on the
  // next line adds no third image.
  p2.DrawImage(im2, 0, 0, 100, 50);
  p2.DrawImage(im1, 10, 10, 5, 5);
  EXPECT_EQ(doc.GetImageResName(*im2), "Im2");
  EXPECT_EQ(doc.Images().size(), 2u);
  try {
    p2.DrawImage(nullptr, 0, 0, 1, 1);
    FAIL() << "null image drawn";
  } catch (const WPdfErrore& e) {
    EXPECT_EQ(e.GenereErrore(), WPdfErrore::Genere::ArgomentoNullo);
    EXPECT_NE(e.Messaggio().find("img"), std::string::npos);
  }
  // A refused image leaves the document as it was.
  EXPECT_THROW((void)doc.AddImage(Byte{'G', 'I', 'F', '8', '9', 'a', 0, 0}), WPdfErrore);
  EXPECT_EQ(doc.Images().size(), 2u);

  // Leaves the page streams as plain text, so the operators can be searched for in the file.
  doc.CompressPageContents = false;
  const std::string f = Testo(doc.ToBytes());
  // Soft mask and image of Im1, image of Im2, resources, page tree, then content and page of each
  // page, catalog, information.
  EXPECT_NE(Oggetto(f, 1).find("/ColorSpace /DeviceGray"), std::string::npos);
  EXPECT_NE(Oggetto(f, 2).find("/SMask 1 0 R"), std::string::npos);
  EXPECT_NE(Oggetto(f, 3).find("/Filter /DCTDecode"), std::string::npos);
  // Both pages share one resource dictionary, so it lists both images although the first page
  // draws only Im1.
  EXPECT_EQ(Oggetto(f, 4), "<</ProcSet [/PDF /Text /ImageB /ImageC /ImageI] /XObject <</Im1 2 0 R /Im2 3 0 R>>>>");
  EXPECT_EQ(Oggetto(f, 5), "<</Type /Pages /Kids [7 0 R 9 0 R] /Count 2>>");
  EXPECT_EQ(Oggetto(f, 7),
            "<</Type /Page /Parent 5 0 R /MediaBox [0 0 595.2756 841.8898] /Resources 4 0 R /Contents 6 0 R>>");
  EXPECT_EQ(Oggetto(f, 9),
            "<</Type /Page /Parent 5 0 R /MediaBox [0 0 283.4646 141.7323] /Resources 4 0 R /Contents 8 0 R>>");
  const std::string c2 = p2.GetContent();
  // /Length is the content's own size; the line break before endstream is not counted.
  EXPECT_NE(f.find("8 0 obj\n<</Length " + std::to_string(c2.size()) + ">>\nstream\n" + c2 + "\nendstream"),
            std::string::npos);
  EXPECT_EQ(Oggetto(f, 10), "<</Type /Catalog /Pages 5 0 R>>");
  // Text outside ASCII is written as hexadecimal UTF-16 with a byte order mark: "Caffè" becomes
  // FEFF, then 0043 0061 0066 0066 00E8. Plain ASCII stays a literal string.
  EXPECT_EQ(Oggetto(f, 11).substr(0, 75),
            "<</Title (Fattura n. 12) /Subject <FEFF004300610066006600E8> /Creator (WLIB");

  // The first ToBytes fixed the output.
  doc.AddPage();
  doc.Title = "altro";
  EXPECT_EQ(Testo(doc.ToBytes()), f);
}

TEST(WPdfDoc, DatesWithTheirOffsets) {
  WDataCivile c{2026, 3, 7, 9, 5, 3};
  // The ticks are already local time. The second value is the offset in minutes and is only
  // appended, which is why all three results show 09:05:03; -210 minutes reads -03'30'.
  const int64_t t = WTempo::Ticks(c);
  EXPECT_EQ(WPdfDoc::FormatPdfDate({t, 60}), "(D:20260307090503+01'00')");
  EXPECT_EQ(WPdfDoc::FormatPdfDate({t, -210}), "(D:20260307090503-03'30')");
  EXPECT_EQ(WPdfDoc::FormatPdfDate({t, 0}), "(D:20260307090503+00'00')");

  // The document reads the local time of its clock (TZ is Europe/Rome in the tests).
  WOrologioFinto orologio(WTempo::Ticks({2026, 7, 1, 10, 0, 0}));
  WPdfDoc doc;
  // The document keeps a pointer, so the clock is declared first and outlives it. It has to be set
  // before the first ToBytes, which fixes the output.
  doc.Orologio = &orologio;
  const std::string f = Testo(doc.ToBytes());
  // 10:00 UTC on 1 July is 12:00 in Rome, with the summer offset of two hours.
  EXPECT_NE(f.find("/CreationDate (D:20260701120000+02'00') /ModDate (D:20260701120000+02'00')>>"),
            std::string::npos);
}

// A clock whose first reading fails, as a failing step in the middle of ToBytes.
class OrologioGuasto : public WOrologio {
 public:
  int64_t UtcTicks() const override {
    // The count goes up before the throw, so the second reading succeeds.
    if (letture_++ == 0) throw WErrore("orologio guasto");
    return WTempo::Ticks({2026, 1, 2, 3, 4, 5});
  }
  std::chrono::steady_clock::time_point Monotono() const override { return {}; }

 private:
  // Mutable because UtcTicks is const and still has to count its calls.
  mutable int letture_ = 0;
};

TEST(WPdfDoc, FailedToBytesCanBeRepeated) {
  OrologioGuasto orologio;
  WPdfDoc doc;
  doc.Orologio = &orologio;
  doc.AddPage().DrawImage(doc.AddImage(immaginiprova::Motivo(6, 5, 4).File()), 0, 0, 50, 40);
  // The clock fails while the file is being built. Nothing from the broken attempt may remain in
  // the document, or the second call would number its objects differently.
  EXPECT_THROW((void)doc.ToBytes(), WErrore);
  const WPdfByte b = doc.ToBytes();
  const std::string f = Testo(b);
  // The same numbering as a first attempt: soft mask, image, resources, ...
  EXPECT_NE(Oggetto(f, 1).find("/ColorSpace /DeviceGray"), std::string::npos);
  EXPECT_NE(Oggetto(f, 2).find("/SMask 1 0 R"), std::string::npos);
  EXPECT_EQ(Oggetto(f, 3), "<</ProcSet [/PDF /Text /ImageB /ImageC /ImageI] /XObject <</Im1 2 0 R>>>>");
  // Mask, image, resources, page tree, content, page, catalog and information are eight objects,
  // plus object 0. Leftovers of the failed attempt would raise the number.
  EXPECT_NE(f.find("trailer\n<< /Size 9 "), std::string::npos);
  WPdfLDocumento letto(b);
  ASSERT_TRUE(letto.Oggetto(1).ComeFlusso());
  ASSERT_TRUE(letto.Oggetto(2).ComeFlusso());
}

TEST(WPdfDoc, OurReaderOpensTheOutput) {
  WPdfDoc doc;
  doc.AddPage().DrawImage(doc.AddImage(immaginiprova::Motivo(2, 30, 20).File()), 15, 15, 180, 120);
  doc.AddPage(148, 210);
  const WPdfByte& b = doc.ToBytes();
  WPdfLDocumento letto(b);
  // An RGB image needs no mask: image, resources, page tree, two contents, two pages, catalog and
  // information make nine.
  EXPECT_EQ(letto.NumeriOggetti().size(), 9u);
  auto pagina = letto.PrimaPagina();
  ASSERT_TRUE(pagina.has_value());
  EXPECT_NEAR(pagina->Box[2], 595.2756, 1e-9);
  EXPECT_NEAR(pagina->Box[3], 841.8898, 1e-9);
  const std::string contenuto(pagina->Contenuto.begin(), pagina->Contenuto.end());
  EXPECT_EQ(contenuto, doc.Pages()[0]->GetContent());
  auto radice = letto.Radice();
  ASSERT_TRUE(radice);
  auto albero = letto.Diz(*radice, "Pages");
  ASSERT_TRUE(albero);
  EXPECT_EQ(WPdfLDocumento::Intero(albero->Valore("Count")), 2);
}

}  // namespace wpdfdoc_test
