#include <gtest/gtest.h>

#include <string>

#include "render/pdf/WPdfLAnalizzatore.h"
#include "render/pdf/WPdfLDocumento.h"
#include "tests/render/pdf/PdfProva.h"

namespace {

using pdfprova::Byte;
using pdfprova::Pdf;
using pdfprova::Testo;

// Opens a one-page file whose object 3 is a stream with this dictionary content and data, and
// decodes it.
struct Esito {
  std::string dati;
  std::string nonApplicato;
};
Esito Decodifica(const std::string& diz, const std::string& dati) {
  Pdf p;
  p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
  p.Oggetto(2, "<< /Type /Page >>");
  p.Flusso(3, diz, dati);
  p.Oggetto(4, "<< /Predictor 12 /Columns 4 >>");
  auto b = Byte(p.Chiudi("/Root 1 0 R"));
  WPdfLDocumento d(b);
  auto f = d.Oggetto(3).ComeFlusso();
  Esito e;
  e.dati = Testo(d.Decodifica(*f, &e.nonApplicato));
  return e;
}

WPdfLDiz Parametri(const std::string& testo) {
  auto b = Byte(testo);
  WPdfLAnalizzatore a(b);
  return *a.Leggi().ComeDiz();
}

TEST(WPdfLFiltri, Chain) {
  const std::string z = pdfprova::Deflate("ciao mondo");
  struct Caso {
    std::string diz, dati, atteso, nonApplicato;
  };
  const Caso casi[] = {
      {"", "grezzo", "grezzo", ""},
      {"/Filter /FlateDecode", z, "ciao mondo", ""},
      {"/F /Fl", z, "ciao mondo", ""},
      {"/Filter /FlateDecode", "\x00\x00" + z.substr(2), "ciao mondo", ""},  // bad header
      {"/Filter /FlateDecode", z.substr(2), "ciao mondo", ""},  // raw deflate, no header
      {"/Filter /DCTDecode", "\xFF\xD8jpeg", "\xFF\xD8jpeg", "DCTDecode"},
      {"/Filter [/FlateDecode /DCTDecode]", z, "ciao mondo", "DCTDecode"},
      {"/Filter [/Crypt /AHx]", "6869>", "hi", ""},
      {"/Filter [/ASCIIHexDecode /ASCII85Decode]", "3C7E7A7E3E", std::string(4, '\0'), ""},
      {"/Filter /RL", std::string("\x02xyz\xFFq\x80zz", 9), "xyzqq", ""},
      {"/Filter /Unknown", "abc", "abc", "Unknown"},
  };
  for (const auto& c : casi) {
    const Esito e = Decodifica(c.diz, c.dati);
    EXPECT_EQ(e.dati, c.atteso) << c.diz;
    EXPECT_EQ(e.nonApplicato, c.nonApplicato) << c.diz;
  }
  // A damaged checksum still gives all bytes.
  std::string rotto = z;
  rotto.back() ^= 0x55;
  EXPECT_EQ(Decodifica("/Filter /FlateDecode", rotto).dati, "ciao mondo");
}

TEST(WPdfLFiltri, PredictorOnTheSecondFilterOnly) {
  // Two PNG rows of 4 bytes, tag 2 (up): 1 2 3 4 then +1 each.
  const std::string righe("\x02\x01\x02\x03\x04\x02\x01\x01\x01\x01", 10);
  std::string a85 = "<~";
  {
    const std::string z = pdfprova::Deflate(righe);
    // ASCII85 of the deflated data, written out here.
    size_t i = 0;
    for (; i + 4 <= z.size(); i += 4) {
      uint32_t w = 0;
      for (int k = 0; k < 4; ++k) w = w << 8 | static_cast<uint8_t>(z[i + k]);
      char g[5];
      for (int k = 4; k >= 0; --k) g[k] = static_cast<char>('!' + w % 85), w /= 85;
      a85.append(g, 5);
    }
    if (i < z.size()) {
      uint32_t w = 0;
      const size_t resto = z.size() - i;
      for (size_t k = 0; k < 4; ++k) w = w << 8 | (k < resto ? static_cast<uint8_t>(z[i + k]) : 0);
      char g[5];
      for (int k = 4; k >= 0; --k) g[k] = static_cast<char>('!' + w % 85), w /= 85;
      a85.append(g, resto + 1);
    }
    a85 += "~>";
  }
  const Esito e = Decodifica(
      "/Filter [/ASCII85Decode /FlateDecode] /DecodeParms [null << /Predictor 12 /Columns 4 >>]", a85);
  EXPECT_EQ(e.dati, std::string("\x01\x02\x03\x04\x02\x03\x04\x05", 8));
  // Parameters given as a reference resolve; a Predictor given as a reference does not apply.
  EXPECT_EQ(Decodifica("/Filter /FlateDecode /DecodeParms 4 0 R", pdfprova::Deflate(righe)).dati,
            std::string("\x01\x02\x03\x04\x02\x03\x04\x05", 8));
  EXPECT_EQ(Decodifica("/Filter /FlateDecode /DecodeParms << /Predictor 4 0 R /Columns 4 >>",
                       pdfprova::Deflate(righe))
                .dati,
            righe);
}

TEST(WPdfLFiltri, PngPredictor) {
  const WPdfLDiz p = Parametri("<< /Predictor 15 /Colors 3 /Columns 2 >>");
  // Tag 2 on the first row leaves it unchanged; the incomplete last row is dropped.
  WPdfLByte dati = Byte(std::string("\x02" "abcdef" "\x01" "\x01\x01\x01\x01\x01\x01" "\x00xy", 17));
  EXPECT_EQ(Testo(WPdfLDocumento::Predittore(dati, &p)), std::string("abcdef\x01\x01\x01\x02\x02\x02", 12));
  // Average and Paeth.
  WPdfLByte media = Byte(std::string("\x00" "\x10\x20\x30\x40\x50\x60" "\x03" "\x00\x00\x00\x00\x00\x00", 14));
  EXPECT_EQ(Testo(WPdfLDocumento::Predittore(media, &p)).substr(6),
            std::string("\x08\x10\x18\x24\x30\x3C", 6));
  EXPECT_EQ(WPdfLDocumento::Paeth(10, 20, 15), 15);
  EXPECT_EQ(WPdfLDocumento::Paeth(10, 20, 10), 20);
  EXPECT_EQ(WPdfLDocumento::Paeth(10, 20, 20), 10);
}

TEST(WPdfLFiltri, TiffPredictor) {
  const WPdfLDiz p = Parametri("<< /Predictor 2 /Colors 2 /Columns 3 >>");
  EXPECT_EQ(Testo(WPdfLDocumento::Predittore(Byte("\x01\x02\x01\x01\x01\x01\x05"), &p)),
            "\x01\x02\x02\x03\x03\x04\x05");
  const WPdfLDiz q = Parametri("<< /Predictor 2 /BitsPerComponent 4 /Columns 4 >>");
  EXPECT_EQ(Testo(WPdfLDocumento::Predittore(Byte("\x11\x11"), &q)), "\x11\x11");
}

// Packs codes of the given widths, most significant bit first.
std::string Codici(const std::vector<std::pair<int, int>>& codici) {
  std::string s;
  uint32_t acc = 0;
  int n = 0;
  for (auto [codice, larghezza] : codici) {
    for (int i = larghezza - 1; i >= 0; --i) {
      acc = acc << 1 | ((codice >> i) & 1);
      if (++n == 8) {
        s += static_cast<char>(acc);
        acc = 0;
        n = 0;
      }
    }
  }
  if (n) s += static_cast<char>(acc << (8 - n));
  return s;
}

TEST(WPdfLFiltri, Lzw) {
  // The classic example of the PDF reference: 45 45 45 45 45 65 45 45 45 66.
  const std::string classico = Codici({{256, 9}, {45, 9}, {258, 9}, {258, 9}, {65, 9}, {259, 9},
                                       {66, 9}, {257, 9}});
  EXPECT_EQ(Testo(WPdfLDocumento::Lzw(Byte(classico), nullptr)),
            std::string("\x2D\x2D\x2D\x2D\x2D\x41\x2D\x2D\x2D\x42", 10));
  // Width changes: with EarlyChange 1 the code after the one that makes the table 511 entries
  // long is 10 bits wide; with EarlyChange 0 one code later.
  for (int anticipo : {1, 0}) {
    std::vector<std::pair<int, int>> codici{{256, 9}};
    std::string atteso;
    // 253 codes of single bytes add entries 258..510 (the first adds nothing).
    for (int i = 0; i < 254; ++i) {
      codici.push_back({i % 200, 9});
      atteso += static_cast<char>(i % 200);
    }
    // Table size is now 258 + 253 = 511.
    codici.push_back({7, anticipo == 1 ? 10 : 9});  // adds entry 511
    atteso += '\x07';
    codici.push_back({8, 10});
    atteso += '\x08';
    codici.push_back({256, 10});
    codici.push_back({9, 9});
    atteso += '\x09';
    codici.push_back({257, 9});
    const std::string dati = Codici(codici);
    WPdfLDiz p;
    p.Imposta("EarlyChange", WPdfLValore::Numero(anticipo));
    EXPECT_EQ(Testo(WPdfLDocumento::Lzw(Byte(dati), &p)), atteso) << anticipo;
  }
  // A code beyond the table without a previous entry ends decoding.
  EXPECT_EQ(Testo(WPdfLDocumento::Lzw(Byte(Codici({{300, 9}, {65, 9}})), nullptr)), "");
}

TEST(WPdfLFiltri, AsciiAndRunLength) {
  EXPECT_EQ(Testo(WPdfLDocumento::AsciiHex(Byte("48 65\n6c6C 6>zz"))), "Hell\x60");
  EXPECT_EQ(Testo(WPdfLDocumento::Ascii85(Byte("z"))), std::string(4, '\0'));
  EXPECT_EQ(Testo(WPdfLDocumento::Ascii85(Byte("<~87cURD]j7BEbo80~>"))), "Hello world!");
  EXPECT_EQ(Testo(WPdfLDocumento::Ascii85(Byte("87cU"))), "Hel");   // no terminator
  EXPECT_EQ(Testo(WPdfLDocumento::Ascii85(Byte("87c"))), "He");     // three digits: two bytes
  EXPECT_EQ(Testo(WPdfLDocumento::Ascii85(Byte("87czURD]j7BEbo80"))), "Hello world!");  // z inside a group
  EXPECT_EQ(Testo(WPdfLDocumento::Ascii85(Byte("8 7\nc\tU~RD"))), "Hel");
  EXPECT_EQ(WPdfLDocumento::RunLength(Byte("\xFF" "a"), 100).size(), 2u);
  EXPECT_EQ(WPdfLDocumento::RunLength(Byte("\x81" "a"), 1000).size(), 128u);
  EXPECT_EQ(Testo(WPdfLDocumento::RunLength(Byte("\x05" "ab"), 100)), "ab");
  EXPECT_EQ(Testo(WPdfLDocumento::RunLength(Byte("\x01" "ab" "\xFF"), 100)), "ab");
}

TEST(WPdfLFiltri, OutputCaps) {
  // Flate: a bomb stops just past the cap.
  const std::string bomba = pdfprova::Deflate(std::string(8 << 20, '\0'));
  const size_t cap = 1 << 20;
  const WPdfLByte f = WPdfLDocumento::Flate(Byte(bomba), cap);
  EXPECT_GE(f.size(), cap);
  EXPECT_LT(f.size(), cap + 65536);
  // RunLength: 2 input bytes give 128 output bytes.
  std::string rl;
  for (int i = 0; i < 100'000; ++i) rl += "\x81\x00";
  EXPECT_LE(WPdfLDocumento::RunLength(Byte(rl), cap).size(), cap + 128);
  // LZW: a long run of repeated codes.
  std::string lzw = Codici({{256, 9}, {65, 9}});
  for (int k = 0; k < 20000; ++k) lzw += Codici({{256, 9}, {65, 9}, {258, 9}, {259, 9}, {260, 9}});
  const size_t piccolo = 1000;
  EXPECT_LE(WPdfLDocumento::Lzw(Byte(lzw), nullptr, piccolo).size(), piccolo + 4096);
  EXPECT_GT(WPdfLDocumento::Lzw(Byte(lzw), nullptr).size(), piccolo + 4096);
}

}  // namespace
