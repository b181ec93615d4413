// Page drawing against poppler: each fixture page is rendered by us and by pdftoppm at the same
// pixel size and the pictures must agree within a tolerance (mean per-channel difference after
// 2x2 downsampling); the text drawn per code is compared with pdftotext, the fonts' kinds with
// pdffonts and the images' sizes with pdfimages -list. JPEG fixtures are made by img2pdf.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <optional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "render/pdf/WPdfAnteprima.h"
#include "render/pdf/WPdfLDisegno.h"
#include "render/pdf/WPdfLDocumento.h"
#include "tests/peers/Peer.h"
#include "tests/render/pdf/DisegnoProva.h"
#include "tests/support/VelTest.h"

namespace wpdfl_disegno_peer_test {

using disegnoprova::Flusso;
using disegnoprova::Pagina;

// A file that can't be opened gives an empty string and no error; the font fixtures use that to
// tell that a font is not installed.
std::string Leggi(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The unnamed stream is closed at the end of the statement, so the whole file is on disk before an
// outside program is started on it.
void Scrivi(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Mean absolute difference per channel (0..255) after averaging 2x2 blocks.
double Differenza(const disegnoprova::Bitmap& a, const disegnoprova::Bitmap& b) {
  double somma = 0;
  long n = 0;
  // Steps over whole 2x2 blocks, so the last row or column of an odd size is not compared.
  for (int y = 0; y + 1 < a.Altezza; y += 2) {
    for (int x = 0; x + 1 < a.Larghezza; x += 2) {
      for (int c = 0; c < 3; ++c) {
        const int sa = a.Canale(x, y, c) + a.Canale(x + 1, y, c) + a.Canale(x, y + 1, c) + a.Canale(x + 1, y + 1, c);
        const int sb = b.Canale(x, y, c) + b.Canale(x + 1, y, c) + b.Canale(x, y + 1, c) + b.Canale(x + 1, y + 1, c);
        // Dividing the difference of the sums by 4 gives the difference of the averages. An edge
        // drawn as one pixel of 255 here and spread as 64, 64, 64, 63 there sums to 255 both times
        // and counts as equal.
        somma += std::abs(sa - sb) / 4.0;
        ++n;
      }
    }
  }
  // A picture less than two pixels wide or high has no block, and gives 0 instead of a division by
  // zero.
  return n ? somma / n : 0;
}

// PNG "up" predicted rows, deflated.
std::string Predetti(const std::string& grezzi, int rigaByte) {
  std::string out;
  const int righe = static_cast<int>(grezzi.size()) / rigaByte;
  for (int r = 0; r < righe; ++r) {
    // Each row starts with its own filter type, 2 for "up", so the output has one byte per row
    // more than the samples.
    out += '\x02';
    for (int i = 0; i < rigaByte; ++i) {
      // The first row has nothing above it and is predicted from zeros, as the decoder does.
      const unsigned char su = r ? grezzi[(r - 1) * rigaByte + i] : 0;
      // The difference wraps modulo 256: 5 under 250 is stored as 11, and 250 + 11 gives 5 again
      // when the byte is cut.
      out += static_cast<char>(static_cast<unsigned char>(grezzi[r * rigaByte + i]) - su);
    }
  }
  return pdfprova::Deflate(out);
}

std::string Gradiente(int w, int h, int componenti, int bit) {
  std::string dati;
  // Rows are padded to a whole byte, as PDF samples require: five 2-bit samples take 10 bits and
  // so two bytes.
  const int rigaByte = (w * componenti * bit + 7) / 8;
  for (int y = 0; y < h; ++y) {
    std::string riga(static_cast<size_t>(rigaByte), '\0');
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < componenti; ++c) {
        const int max = bit == 16 ? 65535 : (1 << bit) - 1;
        // Each component slopes its own way, so swapped channels show. The remainder keeps v
        // within the depth: with w and h 16, three components and 8 bits, x 15, y 0 and c 2 give
        // 45 * 255 / 32 = 358, stored as 102.
        const int v = ((x * (c + 1) + y * (componenti - c)) * max / (w + h)) % (max + 1);
        const int i = x * componenti + c;
        if (bit == 16) {
          // Sixteen-bit samples are stored high byte first.
          riga[2 * i] = static_cast<char>(v >> 8);
          riga[2 * i + 1] = static_cast<char>(v & 255);
        } else if (bit == 8) {
          riga[i] = static_cast<char>(v);
        } else {
          const int pos = i * bit;
          // Samples fill a byte from its high bits: at 4 bits, sample 0 is shifted by 4 and sample
          // 1 by 0. The OR relies on the row having started as zeros.
          riga[pos / 8] = static_cast<char>(riga[pos / 8] | (v << (8 - pos % 8 - bit)));
        }
      }
    }
    dati += riga;
  }
  return dati;
}

// One page to compare. Nome also names the files written for it, so it must be unique within a
// test; File holds the bytes of the whole PDF, and Tolleranza is the largest mean difference
// accepted, on the 0..255 scale.
struct Fissaggio {
  std::string Nome;
  std::string File;
  double Tolleranza;
};

std::vector<Fissaggio> Vettoriali() {
  // The star crosses itself, so its centre is filled by "f" and left open by "f*"; a mix-up of the
  // two winding rules changes the picture.
  const std::string stella = "100 10 m 40 190 l 190 70 l 10 70 l 160 190 l h ";
  std::vector<Fissaggio> f;
  // The two nested rectangles run the same way round, so the even-odd clip "W*" leaves a hole from
  // 35 to 65 in the green, where a nonzero clip would leave none.
  f.push_back({"riempimenti_e_ritagli",
               Pagina("1 0 0 rg " + stella + "f q 1 0 0 1 0 0 cm 0 0 1 rg 0.5 0 0 0.5 100 100 cm " + stella +
                          "f* Q q 20 20 60 60 re 35 35 30 30 re W* n 0 0.6 0 rg 0 0 100 100 re f Q",
                      "", "/MediaBox [0 0 200 200]"),
               1.0});
  // Width 0 asks for the thinnest line the device can draw, so its exact look is up to the
  // renderer.
  f.push_back({"linee", Pagina("0 w 10 10 m 190 30 l S 0 w 10 20 m 190 190 l S 5 w 0 0 1 RG 20 180 m 180 180 l S "
                               "0.3 w 1 0 0 RG 10 100 m 60 150 100 50 190 100 c S",
                               "", "/MediaBox [0 0 200 200]"),
               2.0});
  // Red sits at the top left and blue at the bottom right, so a turn in the wrong direction swaps
  // them. The page is twice as wide as high, and 90 and 270 exchange its sides.
  for (int r : {90, 180, 270})
    f.push_back({"rotazione_" + std::to_string(r),
                 Pagina("1 0 0 rg 0 70 30 30 re f 0 0 1 rg 170 0 30 30 re f 0 g 50 20 m 150 80 l S", "",
                        "/MediaBox [0 0 200 100] /Rotate " + std::to_string(r)),
                 1.0});
  // The crop box starts at 90, 90, so the red square must land 10 units from the corner; a page
  // drawn from the media box's origin would shift it.
  f.push_back({"cropbox_spostato",
               Pagina("1 0 0 rg 100 100 50 50 re f 0 0 1 rg 250 250 50 50 re f", "",
                      "/MediaBox [0 0 400 400] /CropBox [90 90 310 310]"),
               1.0});
  // Both forms fill more than their /BBox, so a missing clip shows. X2 is named in the resources
  // of X1 and not in those of the page, and its matrix applies on top of the one of X1.
  f.push_back({"forme_annidate",
               Pagina("/X1 Do", "/XObject << /X1 5 0 R >>", "/MediaBox [0 0 200 200]",
                      {Flusso("/Subtype /Form /BBox [0 0 150 150] /Matrix [1 0 0 1 20 20] /Resources << /XObject << /X2 6 0 R >> >>",
                              "1 0 0 rg 0 0 200 200 re f /X2 Do"),
                       Flusso("/Subtype /Form /BBox [0 0 50 50] /Matrix [0.7 0.7 -0.7 0.7 60 10]",
                              "0 0 1 rg -10 -10 100 100 re f")}),
               1.0});
  // /ca governs fills and /CA strokes. The red square comes before "gs" and stays opaque, so the
  // overlap shows the blending.
  f.push_back({"trasparenza",
               Pagina("1 0 0 rg 20 20 100 100 re f /G gs 0 0 1 rg 80 80 100 100 re f 0 1 0 RG 10 w 20 180 m 180 20 l S",
                      "/ExtGState << /G << /ca 0.5 /CA 0.3 >> >>", "/MediaBox [0 0 200 200]"),
               1.0});
  return f;
}

// "/FirstChar 32 /LastChar 126 /Widths [...]" from a TrueType program's own advances.
std::string Larghezze(const std::string& ttf) {
  // Both start as null so that a failed step leaves nothing to release by mistake; the result is
  // then an empty /Widths array.
  FT_Library lib = nullptr;
  FT_Face faccia = nullptr;
  std::string w = "/FirstChar 32 /LastChar 126 /Widths [";
  if (FT_Init_FreeType(&lib) == 0 &&
      FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(ttf.data()), static_cast<FT_Long>(ttf.size()), 0,
                         &faccia) == 0) {
    for (FT_ULong c = 32; c <= 126; ++c) {
      FT_Fixed a = 0;
      // FT_LOAD_NO_SCALE gives the advance in font units, and /Widths wants thousandths of an em:
      // 1229 units of 2048 become 600. Codes 32 to 126 are the same in Unicode and WinAnsi, so c
      // serves for both.
      FT_Get_Advance(faccia, FT_Get_Char_Index(faccia, c), FT_LOAD_NO_SCALE, &a);
      w += std::to_string(a * 1000 / faccia->units_per_EM) + " ";
    }
    FT_Done_Face(faccia);
  }
  if (lib) FT_Done_FreeType(lib);
  return w + "]";
}

// A composite font (Identity-H, CIDs equal to glyph indices) over an embedded TrueType program,
// with a ToUnicode map and widths taken from the program itself. The program is a monospaced face
// under a sans-serif name, so that drawing with the substitute instead would show.
std::optional<std::string> PaginaCid() {
  const char* percorso = "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf";
  const std::string ttf = Leggi(percorso);
  // Without the font there is no fixture, and the list of text pages goes on without it.
  if (ttf.empty()) return std::nullopt;
  FT_Library lib = nullptr;
  FT_Face faccia = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return std::nullopt;
  // FreeType reads the font from this memory without copying it, so ttf must outlive the face.
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(ttf.data()), static_cast<FT_Long>(ttf.size()), 0,
                         &faccia) != 0) {
    FT_Done_FreeType(lib);
    return std::nullopt;
  }
  // The letter U+0141 is not in WinAnsi, so this text can't be written with that simple encoding
  // and needs codes that are glyph indices.
  const std::u32string testo = U"Promessi sposi \u00C0\u00E9\u20AC \u0141\u00F8";
  std::string esa, w, bfchar;
  char buf[64];
  for (char32_t c : testo) {
    const FT_UInt g = FT_Get_Char_Index(faccia, c);
    FT_Fixed a = 0;
    FT_Get_Advance(faccia, g, FT_LOAD_NO_SCALE, &a);
    // Identity-H reads two bytes per code, hence four hex digits: glyph 51 is written 0033. Its
    // width goes in /W as "51 [600]", a start index and a list of one.
    std::snprintf(buf, sizeof buf, "%04X", g);
    esa += buf;
    w += std::to_string(g) + " [" + std::to_string(a * 1000 / faccia->units_per_EM) + "] ";
    if (c != U' ') {
      // Four digits are enough because no character here is above FFFF; one that was would need a
      // surrogate pair.
      std::snprintf(buf, sizeof buf, "<%04X> <%04X>\n", g, static_cast<unsigned>(c));
      bfchar += buf;
    }
  }
  // The face goes before the library that owns it.
  FT_Done_Face(faccia);
  FT_Done_FreeType(lib);
  // The count announced before "beginbfchar" must match the entries. Each entry ends with exactly
  // one newline, so counting newlines gives it; a repeated letter counts again, as it is written
  // again.
  const int voci = static_cast<int>(std::count(bfchar.begin(), bfchar.end(), '\n'));
  const std::string cmap = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                           "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
                           std::to_string(voci) + " beginbfchar\n" + bfchar +
                           "endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end";
  // The list gives the numbers the objects use for each other: 5 the composite font, 6 its
  // descendant, 7 the descriptor, 8 the ToUnicode map, 9 the font program. If /W were ignored,
  // letters would be spaced by /DW 1000.
  return Pagina("BT /F 20 Tf 10 100 Td <" + esa + "> Tj ET", "/Font << /F 5 0 R >>", "/MediaBox [0 0 300 150]",
                {"<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+Arial /Encoding /Identity-H "
                 "/DescendantFonts [6 0 R] /ToUnicode 8 0 R >>",
                 "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ABCDEF+Arial /CIDSystemInfo << "
                 "/Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 7 0 R "
                 "/CIDToGIDMap /Identity /DW 1000 /W [" + w + "] >>",
                 "<< /Type /FontDescriptor /FontName /ABCDEF+Arial /Flags 32 /FontBBox [-200 -300 1200 1000] "
                 "/ItalicAngle 0 /Ascent 905 /Descent -212 /CapHeight 700 /StemV 80 /FontFile2 9 0 R >>",
                 Flusso("", cmap), Flusso("/Length1 " + std::to_string(ttf.size()), ttf)});
}

std::vector<Fissaggio> Testi() {
  std::vector<Fissaggio> f;
  const std::string font =
      "/Font << /H 5 0 R /T 6 0 R /C 7 0 R /HB 8 0 R >>";
  // None of these fonts is embedded, so both programs draw with substitutes of their own choice;
  // the page made from them gets the widest tolerance, 5.0. They take numbers 5 to 8, in the order
  // of the names in the resources.
  const std::vector<std::string> oggetti = {
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier-Bold >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-BoldOblique >>"};
  // A number in TJ is subtracted from the position in thousandths of the font size, so -300 at
  // size 16 moves right by 4.8 units.
  f.push_back({"standard14",
               Pagina("BT /H 16 Tf 10 170 Td (Quel ramo del lago) Tj 0 -30 Td /T 16 Tf (di Como, che volge) Tj "
                      "0 -30 Td /C 14 Tf (a mezzogiorno) Tj 0 -30 Td /HB 16 Tf [(tra due ) -300 (catene)] TJ ET",
                      font, "/MediaBox [0 0 250 200]", oggetti),
               5.0});
  const std::string ttf = Leggi("/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf");
  // The name says Arial but the program is a serif face, so a substitute chosen by name would
  // stand out. With the same outlines on both sides the tolerance can be 1.5.
  if (!ttf.empty())
    f.push_back({"truetype_incorporato",
                 Pagina("BT /F 18 Tf 10 150 Td (Addio, monti sorgenti) Tj 0 -40 Td (dall'acque) Tj ET",
                        "/Font << /F 5 0 R >>", "/MediaBox [0 0 250 200]",
                        {"<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Arial /Encoding /WinAnsiEncoding " + Larghezze(ttf) +
                         " /FontDescriptor 6 0 R >>",
                         "<< /Type /FontDescriptor /FontName /ABCDEF+Arial /Flags 32 /FontBBox [0 -200 1000 900] "
                         "/ItalicAngle 0 /Ascent 891 /Descent -216 /CapHeight 700 /StemV 80 /FontFile2 7 0 R >>",
                         Flusso("/Length1 " + std::to_string(ttf.size()), ttf)}),
                 1.5});
  if (auto cid = PaginaCid()) f.push_back({"cid_truetype", *cid, 1.5});
  return f;
}

std::vector<Fissaggio> Immagini() {
  std::vector<Fissaggio> f;
  const std::string rgb = Gradiente(40, 30, 3, 8);
  // Predictor 15 leaves the choice of filter to the byte in front of each row. The 120 given to
  // Predetti is 40 columns of 3 components, and must agree with /Colors and /Columns.
  f.push_back({"flate_predittore",
               Pagina("q 180 0 0 140 10 30 cm /Im Do Q", "/XObject << /Im 5 0 R >>", "/MediaBox [0 0 200 200]",
                      {Flusso("/Subtype /Image /Width 40 /Height 30 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                              "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 3 /Columns 40 >>",
                              Predetti(rgb, 120))}),
               2.0});
  std::string c;
  std::string xo;
  std::vector<std::string> oggetti;
  // The first extra object is number 5; n has to advance once for each stream added, or a name
  // would point at the wrong depth.
  int n = 5;
  int x = 0;
  for (int bit : {1, 2, 4, 8, 16}) {
    c += "q 36 0 0 100 " + std::to_string(4 + x) + " 50 cm /I" + std::to_string(bit) + " Do Q ";
    xo += "/I" + std::to_string(bit) + " " + std::to_string(n++) + " 0 R ";
    oggetti.push_back(Flusso("/Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceGray /BitsPerComponent " +
                                 std::to_string(bit) + " /Filter /FlateDecode",
                             pdfprova::Deflate(Gradiente(16, 16, 1, bit))));
    // Each picture is 36 units wide and the step is 40, so the five fill x from 4 to 200 without
    // touching.
    x += 40;
  }
  f.push_back({"profondita", Pagina(c, "/XObject << " + xo + ">>", "/MediaBox [0 0 200 200]", oggetti), 3.0});
  std::string tavolozza;
  // Sixteen RGB entries, 48 bytes, matching the limit of 15 in the colour space: entry 0 is 0,
  // 255, 0 and entry 15 is 240, 15, 120.
  for (int i = 0; i < 16; ++i) tavolozza += std::string{static_cast<char>(i * 16), static_cast<char>(255 - i * 16), static_cast<char>(i * 8)};
  // The order of the content matters: blue is set before the stencil mask, which paints with it,
  // and the yellow is laid down before the soft-masked image, so that its transparent parts show
  // yellow. The inline image has 4 x 4 pixels of 3 bytes, 96 hex digits.
  f.push_back({"indicizzata_maschere",
               Pagina("q 90 0 0 90 5 105 cm /Ix Do Q 0 0 1 rg q 90 0 0 90 105 105 cm /Mk Do Q "
                      "1 1 0 rg 0 0 200 100 re f q 90 0 0 90 5 5 cm /Sm Do Q "
                      "q 90 0 0 90 105 5 cm BI /W 4 /H 4 /CS /RGB /BPC 8 /F /AHx ID "
                      "ff000000ff000000ffffffff 00000080808080808080ffff 123456654321abcdefedcba9 0f0f0ff0f0f0aaaaaa555555> EI Q",
                      "/XObject << /Ix 5 0 R /Mk 6 0 R /Sm 7 0 R >>", "/MediaBox [0 0 200 200]",
                      {Flusso("/Subtype /Image /Width 16 /Height 16 /ColorSpace [/Indexed /DeviceRGB 15 9 0 R] "
                              "/BitsPerComponent 4 /Filter /FlateDecode",
                              pdfprova::Deflate(Gradiente(16, 16, 1, 4))),
                       Flusso("/Subtype /Image /Width 16 /Height 16 /ImageMask true /Filter /FlateDecode",
                              pdfprova::Deflate(Gradiente(16, 16, 1, 1))),
                       Flusso("/Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                              "/SMask 8 0 R /Filter /FlateDecode",
                              pdfprova::Deflate(Gradiente(16, 16, 3, 8))),
                       Flusso("/Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                              pdfprova::Deflate(Gradiente(16, 16, 1, 8))),
                       Flusso("", tavolozza)}),
               3.0});
  return f;
}

class Poppler : public ::testing::Test {
 protected:
  void SetUp() override {
    // These four are looked for before each test; img2pdf and qpdf serve one test each and are
    // looked for there.
    for (const char* p : {"pdftoppm", "pdftotext", "pdffonts", "pdfimages"}) {
      auto t = velpeer::TrovaProgramma(p);
      VEL_RICHIEDI_PEER(t.has_value(), p);
    }
  }

  // Our picture against pdftoppm's at the same size.
  // pdftoppm's picture of the crop box at a pixel size (given before the page's rotation).
  std::optional<disegnoprova::Bitmap> Loro(const std::filesystem::path& file, int w, int h, std::string& png) {
    // Has no extension because pdftoppm adds ".png" itself, and with -singlefile it adds no page
    // number, so the name read back below is known.
    const auto radice = cartella_ / (file.stem().string() + "_loro");
    std::string uscita;
    if (velpeer::Esegui({"pdftoppm", "-f", "1", "-l", "1", "-cropbox", "-singlefile", "-png", "-scale-to-x",
                         std::to_string(w), "-scale-to-y", std::to_string(h), file.string(), radice.string()},
                        &uscita) != 0) {
      // Fails the test with the program's own output, then returns nothing, which stops the caller
      // at its ASSERT.
      ADD_FAILURE() << uscita;
      return std::nullopt;
    }
    png = Leggi(radice.string() + ".png");
    return disegnoprova::LeggiPng(std::vector<uint8_t>(png.begin(), png.end()));
  }

  // `riferimento`: the file pdftoppm draws, when not the fixture itself.
  void Confronta(const Fissaggio& f, int lato = 300, std::string riferimento = {}) {
    SCOPED_TRACE(f.Nome);
    const auto file = cartella_ / (f.Nome + ".pdf");
    Scrivi(file, f.File);
    if (riferimento.empty()) riferimento = f.File;
    const auto fileRif = cartella_ / (f.Nome + "_rif.pdf");
    Scrivi(fileRif, riferimento);
    // Ours is drawn first because its real size, which need not be the full square, is what
    // pdftoppm is then asked for.
    auto nostro = WPdfAnteprima::Png(pdfprova::Byte(f.File), lato, lato);
    ASSERT_TRUE(nostro.has_value());
    auto noi = disegnoprova::LeggiPng(*nostro);
    ASSERT_TRUE(noi.has_value());
    std::string png;
    auto loro = Loro(fileRif, noi->Larghezza, noi->Altezza, png);
    ASSERT_TRUE(loro.has_value());
    // On a page turned by 90 or 270 the requested sides come back exchanged. If ours is 150 by
    // 300, the first request gives 300 by 150; asking for 300 by 150 then gives a picture that can
    // be compared.
    if (loro->Larghezza != noi->Larghezza && loro->Larghezza == noi->Altezza) {
      loro = Loro(fileRif, noi->Altezza, noi->Larghezza, png);
      ASSERT_TRUE(loro.has_value());
    }
    // Differenza goes by the size of its first picture and reads the second at the same points, so
    // unequal sizes have to stop here.
    ASSERT_EQ(loro->Larghezza, noi->Larghezza);
    ASSERT_EQ(loro->Altezza, noi->Altezza);
    const double d = Differenza(*noi, *loro);
    // Puts the measured value in the test report even when it is within the tolerance, so that a
    // slow drift can be seen.
    RecordProperty(f.Nome, std::to_string(d));
    EXPECT_LE(d, f.Tolleranza) << "mean difference per channel";
  }

  // GoogleTest builds a new fixture object for each test, so each has its own folder object and
  // file names can be reused between tests.
  veltest::CartellaTemporanea cartella_;
};

TEST_F(Poppler, VectorPagesMatchPdftoppm) {
  // A failed ASSERT leaves Confronta but not this loop, so the remaining pages are still compared.
  for (const auto& f : Vettoriali()) Confronta(f);
}

TEST_F(Poppler, TextPagesMatchPdftoppm) {
  for (const auto& f : Testi()) Confronta(f);
}

TEST_F(Poppler, ImagePagesMatchPdftoppm) {
  for (const auto& f : Immagini()) Confronta(f);
}

// The text drawn per code, joined, against pdftotext (spaces are not drawn, so none is compared).
TEST_F(Poppler, TextPerCodeMatchesPdftotext) {
  for (const auto& f : Testi()) {
    SCOPED_TRACE(f.Nome);
    const auto file = cartella_ / (f.Nome + ".pdf");
    Scrivi(file, f.File);
    std::string loro;
    // With -raw the text keeps the order of the content stream, which is the order our glyphs are
    // recorded in; the final "-" sends it to standard output.
    ASSERT_EQ(velpeer::Esegui({"pdftotext", "-f", "1", "-l", "1", "-raw", "-enc", "UTF-8", file.string(), "-"}, &loro), 0);
    const auto tela = disegnoprova::Registra(f.File);
    std::string noi;
    for (const auto& g : tela.DiTipo("Glifo")) noi += g.Testo;
    std::string senzaSpazi;
    // Dropping single bytes does not damage UTF-8, since these ASCII values do not occur inside a
    // longer sequence. The form feed is the one pdftotext puts at the end of a page.
    for (char c : loro)
      if (c != ' ' && c != '\n' && c != '\f') senzaSpazi += c;
    EXPECT_EQ(noi, senzaSpazi);
  }
}

// Embedded or not, simple or composite, as pdffonts lists them.
TEST_F(Poppler, FontKindsMatchPdffonts) {
  for (const auto& f : Testi()) {
    SCOPED_TRACE(f.Nome);
    const auto file = cartella_ / (f.Nome + ".pdf");
    Scrivi(file, f.File);
    std::string uscita;
    ASSERT_EQ(velpeer::Esegui({"pdffonts", file.string()}, &uscita), 0);
    const auto byte = pdfprova::Byte(f.File);
    WPdfLDocumento doc(byte);
    auto pagina = doc.PrimaPagina();
    auto font = doc.Diz(*pagina->Risorse, "Font");
    ASSERT_NE(font, nullptr);
    std::istringstream righe(uscita);
    std::string riga;
    int lette = 0;
    while (std::getline(righe, riga)) {
      // Skips the two heading lines of the table.
      if (riga.rfind("name", 0) == 0 || riga.rfind("---", 0) == 0) continue;
      std::istringstream campi(riga);
      std::string nome;
      campi >> nome;
      // The word "yes" can stand in several columns, so the type is asked for too; in these
      // fixtures the TrueType fonts are the embedded ones and the Type 1 fonts are not.
      const bool incorporato = riga.find(" yes ") != std::string::npos &&
                               riga.find("TrueType") != std::string::npos;
      for (const auto& [chiave, valore] : *font) {
        auto diz = doc.Risolvi(valore).ComeDiz();
        // The name printed by pdffonts keeps its subset prefix, so it can be matched with
        // /BaseFont as it is.
        if (!diz || !diz->Valore("BaseFont").ENome(nome)) continue;
        WPdfLCarattere c(doc, *diz);
        EXPECT_EQ(c.Programma() != nullptr, incorporato) << riga;
        // A type with "CID" in it is a composite font, whose codes take two bytes in these
        // fixtures.
        EXPECT_EQ(c.DueByte(), riga.find("CID") != std::string::npos) << riga;
        ++lette;
      }
    }
    // Without this, a table in which no line matched a font would pass with nothing checked.
    EXPECT_GT(lette, 0);
  }
}

// The size of every image drawn against pdfimages -list, in order.
TEST_F(Poppler, ImageParametersMatchPdfimages) {
  for (const auto& f : Immagini()) {
    SCOPED_TRACE(f.Nome);
    const auto file = cartella_ / (f.Nome + ".pdf");
    Scrivi(file, f.File);
    std::string uscita;
    ASSERT_EQ(velpeer::Esegui({"pdfimages", "-list", file.string()}, &uscita), 0);
    const auto tela = disegnoprova::Registra(f.File);
    auto immagini = tela.DiTipo("Immagine");
    std::vector<std::pair<int, int>> loro;
    std::istringstream righe(uscita);
    std::string riga;
    while (std::getline(righe, riga)) {
      std::istringstream campi(riga);
      std::string pag, num, tipo;
      int w = 0, h = 0;
      // The heading has words where the width and height go, and the rule is one long run of
      // dashes, so both fail to parse and are skipped.
      if (!(campi >> pag >> num >> tipo >> w >> h) || pag != "1") continue;
      // A soft mask has a line of its own in the list, but with us it becomes the alpha of its
      // image and is not drawn apart.
      if (tipo == "smask") continue;
      loro.emplace_back(w, h);
    }
    // Must hold before the loop, which reads both lists with the same index.
    ASSERT_EQ(immagini.size(), loro.size()) << uscita;
    for (size_t i = 0; i < loro.size(); ++i) {
      EXPECT_EQ(immagini[i].Immagine.Larghezza, loro[i].first);
      EXPECT_EQ(immagini[i].Immagine.Altezza, loro[i].second);
    }
  }
}

// JPEG pages made by img2pdf from pictures in RGB, gray and CMYK (with the Adobe marker).
TEST_F(Poppler, Img2pdfJpegPagesMatchPdftoppm) {
  auto img2pdf = velpeer::TrovaProgramma("img2pdf");
  VEL_RICHIEDI_PEER(img2pdf.has_value(), "img2pdf");
  // Red grows to the right, green downwards and blue along the diagonal, so mirrored pictures and
  // swapped channels differ; x 159 gives 159 * 255 / 159 = 255. The same picture is saved in three
  // modes.
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "d = sys.argv[1]\n"
      "for modo in ('RGB', 'L', 'CMYK'):\n"
      "    im = Image.new('RGB', (160, 120))\n"
      "    px = im.load()\n"
      "    for y in range(120):\n"
      "        for x in range(160):\n"
      "            px[x, y] = (x * 255 // 159, y * 255 // 119, (x + y) % 256)\n"
      "    im.convert(modo).save(d + '/' + modo + '.jpg', quality=90)\n";
  Scrivi(cartella_ / "fa.py", script);
  std::string uscita;
  // The folder is passed as the script's first argument, and the three JPEG files are written
  // there.
  ASSERT_EQ(velpeer::Esegui({"/usr/bin/python3", (cartella_ / "fa.py").string(), cartella_.Percorso().string()}, &uscita), 0)
      << uscita;
  // RGB has to come first: the CMYK turn reads the RGB.pdf that this loop has made by then.
  for (const char* modo : {"RGB", "L", "CMYK"}) {
    const auto pdf = cartella_ / (std::string(modo) + ".pdf");
    ASSERT_EQ(velpeer::Esegui({img2pdf->string(), (cartella_ / (std::string(modo) + ".jpg")).string(), "-o", pdf.string()}, &uscita), 0)
        << uscita;
    // Poppler applies an ink model of its own to CMYK; the plain conversion gives back the
    // colours of the picture the CMYK one was made from, so that is what we are compared with.
    const std::string riferimento = std::string(modo) == "CMYK" ? Leggi(cartella_ / "RGB.pdf") : std::string();
    // An empty reference makes Confronta give pdftoppm the same file that we draw.
    Confronta({std::string("img2pdf_") + modo, Leggi(pdf), 2.0}, 300, riferimento);
  }
}

}  // namespace wpdfl_disegno_peer_test

namespace wpdfl_disegno_peer_test {

// qpdf encrypts a page: with an empty user password the preview is the plain file's; with a user
// password there is none.
TEST_F(Poppler, EncryptedPagesByQpdf) {
  auto qpdf = velpeer::TrovaProgramma("qpdf");
  VEL_RICHIEDI_PEER(qpdf.has_value(), "qpdf");
  const std::string chiaro = Pagina("0 0 1 rg 20 20 100 60 re f BT /F 12 Tf 20 150 Td (Riservato) Tj ET",
                                    "/Font << /F 5 0 R >>", "/MediaBox [0 0 200 200]",
                                    {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  Scrivi(cartella_ / "chiaro.pdf", chiaro);
  const auto atteso = WPdfAnteprima::Png(pdfprova::Byte(chiaro), 100, 100);
  ASSERT_TRUE(atteso.has_value());
  struct Caso {
    const char* utente;
    const char* bit;
    bool immagine;
  } casi[] = {{"", "128", true}, {"", "256", true}, {"segreto", "256", false}};
  for (const auto& c : casi) {
    const auto uscita = cartella_ / "cifrato.pdf";
    std::string log;
    std::vector<std::string> argv{qpdf->string()};
    // qpdf does not write 128-bit RC4 without this option. The value is made a string first
    // because comparing the two char pointers would compare addresses.
    if (std::string(c.bit) == "128") argv.push_back("--allow-weak-crypto");
    // The values go by position: user password, owner password, key length. The "--" ends the
    // encryption options, and the input and output files follow.
    argv.insert(argv.end(), {"--encrypt", c.utente, "proprietario", c.bit, "--", (cartella_ / "chiaro.pdf").string(),
                             uscita.string()});
    ASSERT_EQ(velpeer::Esegui(argv, &log), 0)
        << log;
    // The same output name is used in each turn, so the file is read before the next turn writes
    // over it.
    const auto png = WPdfAnteprima::Png(pdfprova::Byte(Leggi(uscita)), 100, 100);
    EXPECT_EQ(png.has_value(), c.immagine) << c.utente << " " << c.bit;
    if (png && c.immagine) {
      // Both pictures come from our own renderer, so they must be equal byte for byte, with no
      // tolerance.
      EXPECT_EQ(*png, *atteso) << c.bit;
    }
  }
}

}  // namespace wpdfl_disegno_peer_test
