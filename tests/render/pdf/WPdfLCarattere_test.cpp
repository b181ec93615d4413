/*
 * Checks what the font reader derives from a font dictionary: widths, character codes, glyph
 * indices, Unicode text, style and the embedded program. Nearly all tests go through Font, which
 * writes a small PDF around the given dictionary, opens it as a document and builds the reader
 * from the parsed object, so indirect references and streams resolve as in a real file. Only the
 * glyph name table calls the static conversion directly.
 */
#include "render/pdf/WPdfLCarattere.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "render/pdf/WPdfLAnalizzatore.h"
#include "render/pdf/WPdfLDocumento.h"
#include "tests/render/pdf/DisegnoProva.h"

namespace wpdfl_carattere_test {

// A document whose object 5 is the font and whose further objects follow; the font is built from
// object 5.
struct Font {
  // Members are destroyed in reverse order, so the font goes before its document, and the document
  // before the bytes it was built from. Keep this order.
  std::string File;
  std::vector<uint8_t> Byte;
  std::unique_ptr<WPdfLDocumento> Doc;
  std::unique_ptr<WPdfLCarattere> C;
  explicit Font(const std::string& diz, const std::vector<std::string>& altri = {}) {
    // The dictionary takes number 5, so the first entry of altri is reached as 6 0 R and the
    // second as 7 0 R.
    std::vector<std::string> oggetti{diz};
    oggetti.insert(oggetti.end(), altri.begin(), altri.end());
    File = disegnoprova::Pagina("", "/Font << /F 5 0 R >>", "/MediaBox [0 0 10 10]", oggetti);
    Byte = pdfprova::Byte(File);
    Doc = std::make_unique<WPdfLDocumento>(Byte);
    auto d = Doc->Oggetto(5).ComeDiz();
    C = std::make_unique<WPdfLCarattere>(*Doc, *d);
  }
};

TEST(WPdfLCarattere, StandardWidthsWhenWidthsAreMissing) {
  struct Caso {
    std::string diz;
    int codice;
    double larghezza;
  } casi[] = {
      {"<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Helvetica-Bold >>", 65, 722},
      {"<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Helvetica-Bold >>", 32, 278},
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>", 39, 180},
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>", 128, 500},
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Courier-Oblique >>", 200, 600},
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Foo >>", 20, 500},
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>", 65, 500},
      {"<< /Type /Font /Subtype /TrueType /FirstChar 65 /Widths [100 200] >>", 66, 200},
      {"<< /Type /Font /Subtype /TrueType /FirstChar 65 /Widths [100 200] /FontDescriptor << /MissingWidth 321 >> >>", 67, 321},
  };
  // The subset prefix ABCDEF+ does not hinder the lookup of the standard widths, and an unknown
  // name gives 500. With /FirstChar 65, code 66 is entry 1 of /Widths, 200; code 67 would be entry
  // 2, past the end, and takes /MissingWidth.
  for (const auto& c : casi) {
    Font f(c.diz);
    EXPECT_EQ(f.C->Larghezza(c.codice), c.larghezza) << c.diz << " " << c.codice;
  }
}

TEST(WPdfLCarattere, CompositeFontsCodesAndGlyphIndices) {
  // /W mixes both of its forms: 1 [100 200] gives CIDs 1 and 2 their own widths, and 10 20 333
  // gives one width to CIDs 10 to 20. Others take /DW.
  Font f("<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [6 0 R] >>",
         {"<< /Type /Font /Subtype /CIDFontType2 /DW 700 /W [1 [100 200] 10 20 333] /CIDToGIDMap 7 0 R >>",
          disegnoprova::Flusso("", std::string("\x00\x00\x00\x01\x00\x02\x01\x02", 8))});
  EXPECT_TRUE(f.C->DueByte());
  const uint8_t s[] = {0x00, 0x03, 0x01, 0x02, 0x05};
  // Codes are big-endian pairs: 01 02 is 258. The odd fifth byte forms no code and is dropped.
  EXPECT_EQ(f.C->Codici(s), (std::vector<int>{3, 258}));
  // The map holds two bytes per CID, so CID 3 reads bytes 6 and 7. CID 4 lies past its eight bytes
  // and gives glyph 0.
  EXPECT_EQ(f.C->GlifoCid(3), 0x0102);
  EXPECT_EQ(f.C->GlifoCid(4), 0);
  EXPECT_EQ(f.C->Larghezza(2), 200);
  EXPECT_EQ(f.C->Larghezza(15), 333);
  EXPECT_EQ(f.C->Larghezza(21), 700);
  EXPECT_EQ(f.C->Testo(65), "");

  Font senzaMappa("<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /Subtype /CIDFontType2 >>] >>");
  // Without a map the CID itself is the glyph index, and without /W and /DW the width is 1000.
  EXPECT_EQ(senzaMappa.C->GlifoCid(3), 3);
  EXPECT_EQ(senzaMappa.C->Larghezza(3), 1000);
  Font unByte("<< /Subtype /Type0 /Encoding /WinAnsi /DescendantFonts [<< /Subtype /CIDFontType2 >>] >>");
  EXPECT_FALSE(unByte.C->DueByte());
  EXPECT_EQ(unByte.C->GlifoCid(3), -1);
}

TEST(WPdfLCarattere, EncodingsAndDifferences) {
  // A number in /Differences sets the code, and each name takes the current code and moves it on
  // by one: /uni00410042 is code 10 and /A.swash code 14. The 300 lies outside the one-byte codes
  // and must do no harm.
  Font f("<< /Subtype /Type1 /BaseFont /Helvetica /Encoding << /BaseEncoding /MacRomanEncoding "
         "/Differences [65 /Aacute /B 300 /C 10 /uni00410042 /u1F600 /g123 /f_f.liga /A.swash] >> >>");
  EXPECT_EQ(f.C->Testo(65), "\u00C1");
  EXPECT_EQ(f.C->Testo(66), "B");
  EXPECT_EQ(f.C->Testo(10), "A");
  EXPECT_EQ(f.C->Testo(11), "\U0001F600");
  EXPECT_EQ(f.C->Testo(12), "");
  EXPECT_EQ(f.C->Testo(13), "");
  EXPECT_EQ(f.C->Testo(14), "A");
  // /Differences does not touch this code, so the base encoding answers.
  EXPECT_EQ(f.C->Testo(219), "\u20AC");  // MacRoman
  EXPECT_EQ(f.C->Testo(202), " ");
  Font simbolo("<< /Subtype /Type1 /BaseFont /Symbol >>");
  // With no /Encoding, code 39 is the curly quote for this Type1 font but the straight one for the
  // TrueType font below.
  EXPECT_EQ(simbolo.C->Testo(39), "\u2019");
  Font winansi("<< /Subtype /TrueType /BaseFont /Arial >>");
  EXPECT_EQ(winansi.C->Testo(39), "'");
  EXPECT_EQ(winansi.C->Testo(128), "\u20AC");
  EXPECT_EQ(winansi.C->Testo(129), "\u0081");
  EXPECT_EQ(winansi.C->Testo(127), "");
}

TEST(WPdfLCarattere, GlyphNames) {
  struct Caso {
    const char* nome;
    const char* testo;
  } casi[] = {{"uni00410042", "A"}, {"u1F600", "\U0001F600"}, {"g123", ""}, {"f_f.liga", ""},
              {"A.swash", "A"},     {"ffi", "ffi"},           {"Zcaron", "\u017D"},
              {"ccedilla", "\u00E7"}, {"Ydieresis", "\u0178"}, {"hyphen", "-"},
              {"uniD800", ""},      {"uD83D", ""},            {"x", "x"}};
  // Only the first four digits after uni count, a suffix after the dot is dropped, and a lone
  // surrogate gives no text. f_f.liga stays empty because f_f, left without its suffix, is not
  // split into its parts.
  for (const auto& c : casi) EXPECT_EQ(WPdfLCarattere::DaNomeGlifo(c.nome), c.testo) << c.nome;
}

TEST(WPdfLCarattere, SurrogateGlyphNameLeavesTheFontUsable) {
  Font f("<< /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 /uniD800 /B] >> >>");
  EXPECT_EQ(f.C->Testo(65), "");
  // The rejected name still uses up code 65, so B lands on 66.
  EXPECT_EQ(f.C->Testo(66), "B");
}

TEST(WPdfLCarattere, ToUnicodeCharsAndRanges) {
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "2 beginbfchar <01> <0041> <02> <D800> endbfchar\n"
      "3 beginbfrange <0041> <0043> <0061> <10> <12> <00FF> <20> <22> [<0058> <0059>] endbfrange\n"
      "1 beginbfchar <03> <D83DDE00> endbfchar\n"
      "1 beginbfrange <1000> <10FF> <0041> endbfrange\n"
      "endcmap end end";
  Font f("<< /Subtype /TrueType /BaseFont /Arial /ToUnicode 6 0 R >>", {disegnoprova::Flusso("", cmap)});
  EXPECT_EQ(f.C->Testo(1), "A");
  // A surrogate without its partner becomes the replacement character; the full pair in code 3 is
  // joined into one character.
  EXPECT_EQ(f.C->Testo(2), "\uFFFD");
  EXPECT_EQ(f.C->Testo(3), "\U0001F600");
  EXPECT_EQ(f.C->Testo(0x41), "a");
  EXPECT_EQ(f.C->Testo(0x43), "c");
  EXPECT_EQ(f.C->Testo(0x10), "\u00FF");
  // 0xFF plus 1 wraps to 0x00, which gives U+0000 and not U+0100. The explicit length is needed
  // because a plain literal would stop at the zero byte.
  EXPECT_EQ(f.C->Testo(0x11), std::string("\0", 1));
  EXPECT_EQ(f.C->Testo(0x21), "Y");
  EXPECT_EQ(f.C->Testo(0x22), "\"");  // beyond the array: the encoding's text
  // The destination's last byte wraps without carrying.
  EXPECT_EQ(f.C->Testo(0x1000), "A");
  // 0x41 + 0xFF is 0x140, of which the low byte 0x40 is kept.
  EXPECT_EQ(f.C->Testo(0x10FF), "@");
}

TEST(WPdfLCarattere, HostileWidthAndUnicodeTotalsAreCapped) {
  std::string w = "[";
  // Forty ranges of 65,536 CIDs ask for over 2.6 million entries.
  for (int i = 0; i < 40; ++i) w += "0 65535 500 ";
  w += "]";
  Font f("<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /Subtype /CIDFontType2 /W " + w +
         " >>] >>");
  EXPECT_EQ(f.C->Larghezza(100), 500);
  std::string cmap = "beginbfrange ";
  for (int i = 0; i < 40; ++i) {
    char r[64];
    std::snprintf(r, sizeof r, "<%02X0000> <%02XFFFF> <0041> ", i, i);
    cmap += r;
  }
  cmap += "endbfrange";
  Font g("<< /Subtype /TrueType /ToUnicode 6 0 R >>", {disegnoprova::Flusso("", cmap)});
  EXPECT_EQ(g.C->Testo(0), "A");
  // This code opens the last range, after 39 ranges of 65,536 codes, or 2,555,904 entries. The cap
  // has been reached by then, so it has no text, while code 0 from the first range keeps its own.
  EXPECT_EQ(g.C->Testo(0x270000), "");
}

TEST(WPdfLCarattere, Type3ScaleAndDescription) {
  Font t3("<< /Subtype /Type3 /FontMatrix [0.01 0 0 0.01 0 0] /FirstChar 65 /Widths [50] >>");
  EXPECT_TRUE(t3.C->Tipo3());
  // The matrix scales by 0.01, so a width of 50 becomes 0.5.
  EXPECT_DOUBLE_EQ(t3.C->Scala() * t3.C->Larghezza(65), 0.5);
  struct Caso {
    std::string diz;
    WPdfLFamiglia famiglia;
    bool grassetto, corsivo;
  } casi[] = {
      {"<< /BaseFont /XYZABC+TimesNewRoman-BoldItalic >>", WPdfLFamiglia::Serif, true, true},
      {"<< /BaseFont /CourierNew >>", WPdfLFamiglia::Mono, false, false},
      {"<< /BaseFont /DejaVuSans /FontDescriptor << /Flags 262144 /ItalicAngle -12 >> >>", WPdfLFamiglia::Sans, true, true},
      {"<< /BaseFont /NotoSerif /FontDescriptor << /FontWeight 700 >> >>", WPdfLFamiglia::Serif, true, false},
      {"<< /BaseFont /Foo /FontDescriptor << /Flags 1 >> >>", WPdfLFamiglia::Mono, false, false},
  };
  // The first two cases take their style from the name alone. In the later ones the descriptor
  // adds what the name lacks, such as bold from /FontWeight 700 or a fixed pitch for /Foo.
  for (const auto& c : casi) {
    Font f(c.diz);
    EXPECT_EQ(f.C->Famiglia(), c.famiglia) << c.diz;
    EXPECT_EQ(f.C->Grassetto(), c.grassetto) << c.diz;
    EXPECT_EQ(f.C->Corsivo(), c.corsivo) << c.diz;
  }
}

TEST(WPdfLCarattere, ShortOrBrokenProgramsAreDropped) {
  // Eleven bytes are too few for a program; the fifteen used next are enough.
  Font corto("<< /Subtype /TrueType /FontDescriptor << /FontFile2 6 0 R >> >>",
             {disegnoprova::Flusso("", "12345678901")});
  EXPECT_EQ(corto.C->Programma(), nullptr);
  Font rotto("<< /Subtype /TrueType /FontDescriptor << /FontFile2 6 0 R >> >>",
             {disegnoprova::Flusso("/Filter /Unknown", "123456789012345")});
  ASSERT_NE(rotto.C->Programma(), nullptr);  // an unknown filter leaves the bytes as they are
  // The length is the same as in the case before, so it is the /FontFile3 program that is refused
  // here, not its size.
  Font cff("<< /Subtype /Type1 /FontDescriptor << /FontFile3 6 0 R >> >>",
           {disegnoprova::Flusso("/Subtype /Type1C", "123456789012345")});
  EXPECT_EQ(cff.C->Programma(), nullptr);
}

}  // namespace wpdfl_carattere_test
