// The fax decoder against libtiff: bilevel images written here as uncompressed TIFF are encoded by
// tiffcp as Group 3 (one- and two-dimensional) and Group 4; our decoded rows must equal the bitmap
// that libtiff itself decodes from the same file, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "render/pdf/WPdfLCcitt.h"
#include "render/pdf/WPdfLDocumento.h"
#include "tests/peers/Peer.h"
#include "tests/render/pdf/PdfProva.h"
#include "tests/support/VelTest.h"

namespace {

struct Bitmap {
  int larghezza = 0, altezza = 0;
  std::vector<uint8_t> righe;  // (larghezza + 7) / 8 bytes a row, 1 = black
};

void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// An uncompressed little-endian bilevel TIFF, one strip, 0 = white.
std::string ScriviTiff(const Bitmap& b) {
  std::string s = "II";
  Put16(s, 42);
  Put32(s, 8);
  const uint32_t dati = 8 + 2 + 9 * 12 + 4;
  struct Voce {
    uint16_t tag, tipo;
    uint32_t valore;
  };
  const Voce voci[] = {
      {256, 4, static_cast<uint32_t>(b.larghezza)}, {257, 4, static_cast<uint32_t>(b.altezza)},
      {258, 3, 1}, {259, 3, 1}, {262, 3, 0}, {273, 4, dati}, {277, 3, 1},
      {278, 4, static_cast<uint32_t>(b.altezza)}, {279, 4, static_cast<uint32_t>(b.righe.size())},
  };
  Put16(s, 9);
  for (const auto& v : voci) {
    Put16(s, v.tag);
    Put16(s, v.tipo);
    Put32(s, 1);
    if (v.tipo == 3) {
      Put16(s, static_cast<uint16_t>(v.valore));
      Put16(s, 0);
    } else {
      Put32(s, v.valore);
    }
  }
  Put32(s, 0);
  s.append(b.righe.begin(), b.righe.end());
  return s;
}

// The strips of the first image of a little-endian TIFF, concatenated, and its tags.
struct Tiff {
  std::string dati;
  std::map<uint16_t, std::vector<uint32_t>> tag;
};
Tiff LeggiTiff(const std::string& f) {
  Tiff t;
  EXPECT_EQ(f.substr(0, 2), "II");
  auto u16 = [&](size_t p) {
    return static_cast<uint32_t>(static_cast<uint8_t>(f[p]) | static_cast<uint8_t>(f[p + 1]) << 8);
  };
  auto u32 = [&](size_t p) { return u16(p) | u16(p + 2) << 16; };
  const size_t ifd = u32(4);
  const uint32_t n = u16(ifd);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint16_t tag = static_cast<uint16_t>(u16(e)), tipo = static_cast<uint16_t>(u16(e + 2));
    const uint32_t conteggio = u32(e + 4);
    const size_t dim = tipo == 3 ? 2 : 4;
    const size_t base = conteggio * dim <= 4 ? e + 8 : u32(e + 8);
    for (uint32_t k = 0; k < conteggio; ++k)
      t.tag[tag].push_back(tipo == 3 ? u16(base + k * 2) : u32(base + k * 4));
  }
  const auto& off = t.tag[273];
  const auto& len = t.tag[279];
  for (size_t i = 0; i < off.size() && i < len.size(); ++i) t.dati += f.substr(off[i], len[i]);
  return t;
}

Bitmap Immagine(int larghezza, int altezza, uint32_t seme) {
  Bitmap b;
  b.larghezza = larghezza;
  b.altezza = altezza;
  const int byte = (larghezza + 7) / 8;
  b.righe.assign(static_cast<size_t>(byte * altezza), 0);
  uint32_t x = seme;
  auto casuale = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  auto nero = [&](int r, int c) {
    b.righe[static_cast<size_t>(r * byte + c / 8)] |= static_cast<uint8_t>(0x80 >> (c % 8));
  };
  for (int r = 0; r < altezza; ++r) {
    // Bands of text-like strokes, long runs, solid rows and rows that repeat the row above.
    if (r % 17 == 5) {
      for (int c = 0; c < larghezza; ++c) nero(r, c);
      continue;
    }
    if (r % 5 == 2 && r > 0) {
      for (int c = 0; c < byte; ++c)
        b.righe[static_cast<size_t>(r * byte + c)] = b.righe[static_cast<size_t>((r - 1) * byte + c)];
      continue;
    }
    int c = static_cast<int>(casuale() % 40);
    while (c < larghezza) {
      const int lunghezza = 1 + static_cast<int>(casuale() % (r % 3 == 0 ? 3000 : 12));
      for (int k = c; k < std::min(larghezza, c + lunghezza); ++k) nero(r, k);
      c += lunghezza + 1 + static_cast<int>(casuale() % (r % 4 == 0 ? 2700 : 30));
    }
  }
  // Trailing bits of each row stay white, as libtiff leaves them.
  return b;
}

TEST(WPdfLCcitt, MatchesLibtiff) {
  const auto tiffcp = velpeer::TrovaProgramma("tiffcp");
  VEL_RICHIEDI_PEER(tiffcp.has_value(), "tiffcp (libtiff-tools)");
  veltest::CartellaTemporanea dir;
  struct Modo {
    const char* opzione;
    int32_t k;
  };
  const Modo modi[] = {{"g3", 0}, {"g3:1d", 0}, {"g3:2d", 1}, {"g4", -1}};
  const Bitmap immagini[] = {Immagine(1728, 120, 7), Immagine(301, 77, 99), Immagine(2900, 40, 3),
                             Immagine(9, 30, 5)};
  for (size_t i = 0; i < std::size(immagini); ++i) {
    const Bitmap& img = immagini[i];
    const auto sorgente = dir / ("s" + std::to_string(i) + ".tif");
    veltest::ScriviFile(sorgente, ScriviTiff(img));
    for (const auto& m : modi) {
      SCOPED_TRACE(std::to_string(img.larghezza) + "x" + std::to_string(img.altezza) + " " + m.opzione);
      const auto compresso = dir / "c.tif";
      const auto piano = dir / "p.tif";
      std::string log;
      ASSERT_EQ(velpeer::Esegui({tiffcp->string(), "-c", m.opzione, "-r",
                                 std::to_string(img.altezza), sorgente.string(), compresso.string()},
                                &log),
                0)
          << log;
      ASSERT_EQ(velpeer::Esegui({tiffcp->string(), "-c", "none", compresso.string(), piano.string()},
                                &log),
                0)
          << log;
      const Tiff c = LeggiTiff(veltest::LeggiFile(compresso));
      const Tiff p = LeggiTiff(veltest::LeggiFile(piano));
      ASSERT_EQ(c.tag.at(259).at(0), m.k < 0 ? 4u : 3u);  // CCITT T.6, T.4
      if (m.k > 0) {
        EXPECT_EQ(c.tag.at(292).at(0) & 1u, 1u);  // two-dimensional coding
      }
      ASSERT_EQ(p.dati.size(), img.righe.size());
      ASSERT_EQ(p.tag.at(262).at(0), 0u);  // still WhiteIsZero
      const std::vector<uint8_t> attesi(p.dati.begin(), p.dati.end());
      EXPECT_EQ(attesi, img.righe);  // libtiff's round trip keeps the image
      const std::vector<uint8_t> dati(c.dati.begin(), c.dati.end());
      const auto nostri =
          WPdfLCcitt::Decodifica(dati, m.k, img.larghezza, img.altezza, false, true);
      EXPECT_EQ(nostri, attesi);
      // Without a row count the decoder takes every row the data holds.
      const auto tutte = WPdfLCcitt::Decodifica(dati, m.k, img.larghezza, 0, false, true);
      EXPECT_EQ(std::vector<uint8_t>(tutte.begin(), tutte.begin() + std::min(tutte.size(), attesi.size())),
                attesi);

      // The same data wrapped into a PDF image stream, with BlackIs1 false (the PDF default).
      pdfprova::Pdf pdf;
      pdf.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
      pdf.Oggetto(2, "<< /Type /Page >>");
      pdf.Flusso(3, "/Type /XObject /Subtype /Image /Filter /CCITTFaxDecode /DecodeParms << /K " +
                        std::to_string(m.k) + " /Columns " + std::to_string(img.larghezza) +
                        " /Rows " + std::to_string(img.altezza) + " >>",
                 c.dati);
      auto b = pdfprova::Byte(pdf.Chiudi("/Root 1 0 R"));
      WPdfLDocumento d(b);
      const WPdfLByte invertiti = d.Decodifica(*d.Oggetto(3).ComeFlusso());
      ASSERT_EQ(invertiti.size(), attesi.size());
      const int byteRiga = (img.larghezza + 7) / 8;
      const int fill = byteRiga * 8 - img.larghezza;
      const uint8_t maschera = static_cast<uint8_t>(0xFF << fill);
      for (size_t k = 0; k < attesi.size(); ++k) {
        const bool ultimo = (k + 1) % static_cast<size_t>(byteRiga) == 0;
        // Fill bits read as white in either sense: 1 bits with BlackIs1 false.
        const uint8_t atteso = ultimo ? static_cast<uint8_t>((~attesi[k] & maschera) | ~maschera)
                                      : static_cast<uint8_t>(~attesi[k]);
        if (invertiti[k] != atteso) {
          ADD_FAILURE() << "byte " << k;
          break;
        }
      }
    }
  }
}

}  // namespace
