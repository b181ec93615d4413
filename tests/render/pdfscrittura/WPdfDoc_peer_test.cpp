// Files written by the writer checked by qpdf and poppler: structure, information, the image list,
// and pages rasterised by pdftoppm compared with the source pixels.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "render/pdf/WPdfLDocumento.h"
#include "render/pdfscrittura/WPdfDoc.h"
#include "tests/render/pdfscrittura/ImmaginiProva.h"
#include "tests/render/pdfscrittura/PdfControlli.h"

namespace wpdfdoc_peer_test {

using immaginiprova::Byte;
using immaginiprova::Png;
using Rgb = std::array<int, 3>;

// At 16 pixels a block, 120 × 176 gives 8 columns by 11 rows. The last column is only 8 pixels
// wide (120 = 7 × 16 + 8), so ConfrontaBlocchi has to clamp its sampling point there.
constexpr int kL = 120;
constexpr int kA = 176;
constexpr int kBlocco = 16;

// The modulo keeps each channel within a byte: block (2, 3) gives (107, 109, 168), and block (7,
// 10) wraps to (113, 14, 232). The Python script in Jpeg repeats the formula, so the two must
// change together.
Rgb Colore(int bx, int by) { return {(bx * 37 + by * 11) % 256, (by * 23 + 40) % 256, (bx * by * 13 + 90) % 256}; }
// Block (0, 0) gives 0, a fully transparent block, and (7, 10) gives 373 % 256 = 117.
int Alfa(int bx, int by) { return (bx * 29 + by * 17) % 256; }

// An image of 16 × 16 blocks with `campione` giving the samples of block (bx, by).
Png Blocchi(int tipo, int profondita, const std::function<std::vector<int>(int, int)>& campione) {
  Png p;
  p.tipo = tipo;
  p.profondita = profondita;
  p.larghezza = kL;
  p.altezza = kA;
  // The list names each of the five PNG row filters, 0 to 4, at least once.
  p.filtri = {0, 1, 2, 3, 4, 4, 1};
  const size_t r = p.BytePerRiga();
  // The zero fill matters for 4-bit images, where two pixels are ORed into one byte.
  p.pixel.assign(r * kA, 0);
  for (int y = 0; y < kA; ++y) {
    for (int x = 0; x < kL; ++x) {
      const std::vector<int> s = campione(x / kBlocco, y / kBlocco);
      uint8_t* riga = &p.pixel[static_cast<size_t>(y) * r];
      if (profondita == 4) {
        // PNG puts the left pixel of a pair in the high nibble: x = 16 fills the high half of byte
        // 8, x = 17 the low half.
        riga[x / 2] = static_cast<uint8_t>(riga[x / 2] | (x % 2 ? s[0] : s[0] << 4));
      } else if (profondita == 16) {
        // Samples of 16 bits are stored high byte first, and only s[0] is written, so this branch
        // serves single-channel images. The low byte differs from the high one (0x6B is followed
        // by 0x31), so swapping the two would change the rendered grey.
        riga[2 * x] = static_cast<uint8_t>(s[0]);
        riga[2 * x + 1] = static_cast<uint8_t>(s[0] ^ 0x5A);
      } else {
        // The samples of a pixel lie side by side, so `campione` must return exactly as many
        // values as the colour type has channels.
        for (size_t k = 0; k < s.size(); ++k) riga[static_cast<size_t>(x) * s.size() + k] = static_cast<uint8_t>(s[k]);
      }
    }
  }
  return p;
}

// Compares the centre pixel of every block with the expected colour.
void ConfrontaBlocchi(const pdfcontrolli::Raster& r, const std::function<Rgb(int, int)>& atteso, int tolleranza,
                      const std::string& nome) {
  // A wrong size ends the comparison here, before Pixel is asked for a point outside the raster.
  // ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(r.larghezza, kL) << nome;
  ASSERT_EQ(r.altezza, kA) << nome;
  int errori = 0;
  for (int by = 0; by * kBlocco < kA; ++by) {
    for (int bx = 0; bx * kBlocco < kL; ++bx) {
      // Block 7 would be sampled at 7 × 16 + 8 = 120, one past the last column, and is clamped to
      // 119. Rows reach at most 168 and need no clamping.
      const int x = std::min(kL - 1, bx * kBlocco + kBlocco / 2);
      const int y = std::min(kA - 1, by * kBlocco + kBlocco / 2);
      const Rgb a = atteso(bx, by);
      const uint8_t* p = r.Pixel(x, y);
      for (int k = 0; k < 3; ++k) {
        // The counter grows only for channels out of tolerance, and all of them are counted, but
        // just the first five are printed so that a wholly wrong page does not flood the log.
        if (std::abs(p[k] - a[k]) > tolleranza && ++errori <= 5)
          ADD_FAILURE() << nome << ": block " << bx << "," << by << " channel " << k << ": " << int(p[k])
                        << " instead of " << a[k];
      }
    }
  }
  EXPECT_EQ(errori, 0) << nome;
}

class PdfScrittoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(strumenti_.Presenti(), "qpdf and poppler-utils");
    python_ = velpeer::TrovaProgramma("python3");
    std::string uscita;
    // The import is tried only if python3 was found. Exit code 0 means that PIL loads, which Jpeg
    // depends on.
    const bool pil = python_ && velpeer::Esegui({"/usr/bin/python3", "-c", "import PIL"}, &uscita) == 0;
    VEL_RICHIEDI_PEER(pil, "python3-pil (JPEG files for the tests)");
  }

  // JPEG files of the block pattern made by PIL: mode "RGB", "L" or "CMYK".
  Byte Jpeg(const std::string& modo) {
    // The mode is part of the name, so the three files made by one test do not overwrite each
    // other.
    const auto f = cartella_ / ("blocchi-" + modo + ".jpg");
    // Size, block side and colours repeat kL, kA, kBlocco and Colore as literals. Mode L takes the
    // red channel, and CMYK alternates no ink (bx + by even) with full black. High quality and no
    // chroma subsampling keep the block centres close to the source colours.
    const std::string script =
        "import sys\nfrom PIL import Image\n"
        "m=sys.argv[1]\nim=Image.new(m,(120,176))\npx=im.load()\n"
        "for y in range(176):\n"
        "  for x in range(120):\n"
        "    bx,by=x//16,y//16\n"
        "    c=((bx*37+by*11)%256,(by*23+40)%256,(bx*by*13+90)%256)\n"
        "    if m=='L': px[x,y]=c[0]\n"
        "    elif m=='RGB': px[x,y]=c\n"
        "    else: px[x,y]=(0,0,0,0) if (bx+by)%2==0 else (0,0,0,255)\n"
        "im.save(sys.argv[2],quality=95,subsampling=0)\n";
    std::string uscita;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(velpeer::Esegui({"/usr/bin/python3", "-c", script, modo, f.string()}, &uscita), 0) << uscita;
    const std::string b = veltest::LeggiFile(f);
    return Byte(b.begin(), b.end());
  }

  pdfcontrolli::Strumenti strumenti_;
  std::optional<std::filesystem::path> python_;
  veltest::CartellaTemporanea cartella_;
};

// Each source fills a page of its own, and a ninth page reuses the first image. One written file
// then goes through qpdf, pdfinfo, pdfimages, pdftoppm and finally the project's own reader.
TEST_F(PdfScrittoPeer, EveryImageKindChecksOutAndRendersItsPixels) {
  Png rgb = Blocchi(2, 8, [](int bx, int by) {
    const Rgb c = Colore(bx, by);
    return std::vector<int>{c[0], c[1], c[2]};
  });
  Png rgba = Blocchi(6, 8, [](int bx, int by) {
    const Rgb c = Colore(bx, by);
    return std::vector<int>{c[0], c[1], c[2], Alfa(bx, by)};
  });
  // The compressed data is split over four IDAT chunks, which have to be joined again.
  rgba.pezzi = 4;
  // The index runs over all 16 values, so every palette entry appears on the page. Entry 3, for
  // example, is Colore(3, 4) = (155, 132, 246).
  Png pal4 = Blocchi(3, 4, [](int bx, int by) { return std::vector<int>{(bx + by * 3) % 16}; });
  for (int i = 0; i < 16; ++i) {
    const Rgb c = Colore(i, i + 1);
    pal4.palette.insert(pal4.palette.end(), {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])});
  }
  Png palTrns = Blocchi(3, 8, [](int bx, int by) { return std::vector<int>{(bx + by) % 6}; });
  for (int i = 0; i < 6; ++i) {
    const Rgb c = Colore(i, 2 * i);
    palTrns.palette.insert(palTrns.palette.end(), {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])});
  }
  // Four alpha values for six colours: indices 4 and 5 lie past the end of the table and count as
  // opaque.
  palTrns.trasparenza = {255, 0, 128, 64};
  Png grigio16 = Blocchi(0, 16, [](int bx, int by) { return std::vector<int>{Colore(bx, by)[0]}; });

  WPdfDoc doc;
  // The title has a non-ASCII letter and the subject has parentheses, which delimit PDF strings;
  // both must come back from pdfinfo unchanged.
  doc.Title = "Prova di scrittura \xC3\xA8";
  doc.Subject = "Oggetto (prova)";
  // The order decides the page numbers used below: sorgenti[i] is on page i + 1.
  const std::vector<Byte> sorgenti{rgb.File(), rgba.File(), pal4.File(), palTrns.File(), grigio16.File(),
                                   Jpeg("RGB"), Jpeg("CMYK"), Jpeg("L")};
  // Covering the whole A4 page lets a raster of kL × kA show one output pixel for each source
  // pixel.
  for (const Byte& s : sorgenti) doc.AddPage().DrawImage(doc.AddImage(s), 0, 0, 210, 297);
  // The first image once more, small, on a page of another size.
  doc.AddPage(148, 105).DrawImage(doc.Images()[0], 10, 10, 30, 44);
  const WPdfByte& b = doc.ToBytes();
  const auto pdf = cartella_ / "prova.pdf";
  veltest::ScriviFile(pdf, std::string(b.begin(), b.end()));

  pdfcontrolli::ControllaQpdf(strumenti_, pdf);

  auto info = pdfcontrolli::Pdfinfo(strumenti_, pdf);
  EXPECT_EQ(info["Pages"], "9");
  // pdfinfo reports the first page here, so the smaller ninth page does not show. 210 mm × 72 /
  // 25.4 = 595.276 points.
  EXPECT_EQ(info["Page size"], "595.276 x 841.89 pts (A4)");
  EXPECT_EQ(info["Producer"], "WLIB_PDFN_NET_10 - Orvesi Ingegneria");
  EXPECT_EQ(info["Creator"], "WLIB_PDFN_NET_10");
  EXPECT_EQ(info["Author"], "Orvesi Ingegneria");
  EXPECT_EQ(info["Title"], "Prova di scrittura \xC3\xA8");
  EXPECT_EQ(info["Subject"], "Oggetto (prova)");
  // A 16-bit image needs PDF 1.5.
  EXPECT_EQ(info["PDF version"], "1.5");
  // "2026-12-17T20:12:16+01": read as a date with its offset (TZ is Europe/Rome in the tests).
  const std::string data = info["CreationDate"];
  // 19 characters of date and time plus 3 of offset make 22. Either offset is accepted because the
  // test may run in winter or in summer.
  EXPECT_TRUE(data.size() == 22 && data[10] == 'T' && (data.substr(19) == "+01" || data.substr(19) == "+02")) << data;
  EXPECT_EQ(info["CreationDate"], info["ModDate"]);

  struct Atteso {
    int pagina;
    const char* tipo;
    const char* colore;
    int componenti, bpc;
    const char* codifica;
  };
  // Nine pages give eleven rows, since the transparent images on pages 2 and 4 each add a soft
  // mask. The opaque palette of page 3 stays indexed, while the one with tRNS on page 4 is
  // expanded to RGB.
  const Atteso attesi[] = {{1, "image", "rgb", 3, 8, "image"},   {2, "image", "rgb", 3, 8, "image"},
                           {2, "smask", "gray", 1, 8, "image"},  {3, "image", "index", 1, 4, "image"},
                           {4, "image", "rgb", 3, 8, "image"},   {4, "smask", "gray", 1, 8, "image"},
                           {5, "image", "gray", 1, 16, "image"}, {6, "image", "rgb", 3, 8, "jpeg"},
                           {7, "image", "cmyk", 4, 8, "jpeg"},   {8, "image", "gray", 1, 8, "jpeg"},
                           {9, "image", "rgb", 3, 8, "image"}};
  const auto lista = pdfcontrolli::Pdfimages(strumenti_, pdf);
  // Stops the test on a different count, as the loop indexes `attesi` by the position in `lista`.
  ASSERT_EQ(lista.size(), std::size(attesi));
  for (size_t i = 0; i < lista.size(); ++i) {
    EXPECT_EQ(lista[i].pagina, attesi[i].pagina) << i;
    EXPECT_EQ(lista[i].tipo, attesi[i].tipo) << i;
    EXPECT_EQ(lista[i].colore, attesi[i].colore) << i;
    EXPECT_EQ(lista[i].componenti, attesi[i].componenti) << i;
    EXPECT_EQ(lista[i].bpc, attesi[i].bpc) << i;
    EXPECT_EQ(lista[i].codifica, attesi[i].codifica) << i;
    EXPECT_EQ(lista[i].larghezza, kL) << i;
    EXPECT_EQ(lista[i].altezza, kA) << i;
  }

  const auto& dir = cartella_.Percorso();
  // Blends a channel over the white page in integers, with 127 added to round: c = 107 and a = 128
  // give 46208 / 255 = 181, and a = 0 gives 255.
  auto sopraBianco = [](int c, int a) { return (c * a + 255 * (255 - a) + 127) / 255; };
  ConfrontaBlocchi(pdfcontrolli::Rasterizza(strumenti_, pdf, 1, kL, kA, dir), Colore, 2, "rgb");
  // One level more tolerance than for opaque images, since the renderer does its own rounding when
  // it applies the mask.
  ConfrontaBlocchi(
      pdfcontrolli::Rasterizza(strumenti_, pdf, 2, kL, kA, dir),
      [&](int bx, int by) {
        const Rgb c = Colore(bx, by);
        const int a = Alfa(bx, by);
        return Rgb{sopraBianco(c[0], a), sopraBianco(c[1], a), sopraBianco(c[2], a)};
      },
      3, "rgba");
  ConfrontaBlocchi(
      pdfcontrolli::Rasterizza(strumenti_, pdf, 3, kL, kA, dir),
      [](int bx, int by) {
        // Must stay the same index formula that filled pal4, as must the colour formula of its
        // palette.
        const int i = (bx + by * 3) % 16;
        return Colore(i, i + 1);
      },
      2, "palette a 4 bit");
  ConfrontaBlocchi(
      pdfcontrolli::Rasterizza(strumenti_, pdf, 4, kL, kA, dir),
      [&](int bx, int by) {
        const int i = (bx + by) % 6;
        const Rgb c = Colore(i, 2 * i);
        const int a = i < 4 ? std::array<int, 4>{255, 0, 128, 64}[static_cast<size_t>(i)] : 255;
        return Rgb{sopraBianco(c[0], a), sopraBianco(c[1], a), sopraBianco(c[2], a)};
      },
      3, "palette con tRNS");
  ConfrontaBlocchi(
      pdfcontrolli::Rasterizza(strumenti_, pdf, 5, kL, kA, dir),
      [](int bx, int by) {
        // The high byte alone is the expected grey; the low byte is worth less than one 8-bit
        // level and falls within the tolerance.
        const int g = Colore(bx, by)[0];
        return Rgb{g, g, g};
      },
      2, "grigio a 16 bit");
  // JPEG is lossy, hence 12 levels instead of 2.
  ConfrontaBlocchi(pdfcontrolli::Rasterizza(strumenti_, pdf, 6, kL, kA, dir), Colore, 12, "jpeg rgb");
  // CMYK from PIL carries the Adobe marker: white blocks must come out white, black ones dark.
  const auto cmyk = pdfcontrolli::Rasterizza(strumenti_, pdf, 7, kL, kA, dir);
  // This page does not go through ConfrontaBlocchi, so its size is checked here before Pixel is
  // used.
  ASSERT_EQ(cmyk.rgb.size(), size_t{kL} * kA * 3);
  // (8, 8) is the centre of block (0, 0), written without ink, and (24, 8) that of block (1, 0),
  // full black. Inks read the wrong way round would swap the two. The limits are loose because
  // CMYK conversion need not give pure white or black.
  EXPECT_GT(cmyk.Pixel(8, 8)[0], 240);
  EXPECT_LT(cmyk.Pixel(24, 8)[0], 80);
  ConfrontaBlocchi(
      pdfcontrolli::Rasterizza(strumenti_, pdf, 8, kL, kA, dir),
      [](int bx, int by) {
        const int g = Colore(bx, by)[0];
        return Rgb{g, g, g};
      },
      12, "jpeg grigio");

  // Our own reader opens the file too.
  WPdfLDocumento letto(b);
  auto pagina = letto.PrimaPagina();
  ASSERT_TRUE(pagina.has_value());
  // The matrix stretches the unit square of the image over the page, 210 × 297 mm in points.
  EXPECT_EQ(std::string(pagina->Contenuto.begin(), pagina->Contenuto.end()), "q\n595.2756 0 0 841.8898 0 0 cm\n/Im1 Do\nQ\n");
}

}  // namespace wpdfdoc_peer_test
