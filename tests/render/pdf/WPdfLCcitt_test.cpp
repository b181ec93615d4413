#include "render/pdf/WPdfLCcitt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bytes from a text of "0" and "1" (other characters are ignored), padded with 0 bits.
std::vector<uint8_t> Bit(const std::string& testo) {
  std::vector<uint8_t> b;
  int n = 0;
  for (char c : testo) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) b.push_back(0);
    if (c == '1') b.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return b;
}

const std::string kEol = "000000000001";

TEST(WPdfLCcitt, PackingFollowsBlackIs1) {
  // One all-white row of 10 columns: white run 10.
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit("00111"), 0, 10, 0, false, false),
            (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit("00111"), 0, 10, 0, false, true),
            (std::vector<uint8_t>{0x00, 0x00}));
  // White 2, black 6 in 8 columns.
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit("0111 0010"), 0, 8, 0, false, true),
            (std::vector<uint8_t>{0x3F}));
}

TEST(WPdfLCcitt, ColumnsOutsideTheRangeMean1728) {
  // White 1728 (make-up) then white 0 (terminating).
  for (int32_t colonne : {0, -5, 70000}) {
    const auto r = WPdfLCcitt::Decodifica(Bit("010011011 00110101"), 0, colonne, 0, false, true);
    EXPECT_EQ(r, std::vector<uint8_t>(216, 0)) << colonne;
  }
}

TEST(WPdfLCcitt, LongRunsAddUp) {
  // White 2560 (extended make-up) + 5 (terminating), then black 35, in 2600 columns.
  const auto r = WPdfLCcitt::Decodifica(Bit("000000011111 1100 000011010011"), 0, 2600, 0, false,
                                        true);
  ASSERT_EQ(r.size(), 325u);
  for (int c = 0; c < 2600; ++c) {
    const bool nero = (r[static_cast<size_t>(c / 8)] >> (7 - c % 8)) & 1;
    EXPECT_EQ(nero, c >= 2565) << c;
  }
}

TEST(WPdfLCcitt, RowLimitAndEndOfBlock) {
  // Group 4, all-white rows: each is one V0 code.
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit("11111111"), -1, 8, 0, false, true).size(), 8u);
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit("11111111"), -1, 8, 2, false, true).size(), 2u);
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit("111" + kEol + kEol + "1111"), -1, 8, 0, false, true).size(),
            3u);
  // EncodedByteAlign in Group 4 starts every row on a byte.
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit("10000000 10000000 1"), -1, 8, 0, true, true).size(), 3u);
}

TEST(WPdfLCcitt, MixedRowsFollowTheTagBit) {
  // Row 1, one-dimensional: white 2, black 6. Row 2, two-dimensional: VL3 at b1 = 2 puts a1 at
  // column 0, then V0 runs black to the end.
  const std::string dati = kEol + "1" + "0111" + "0010" + kEol + "0" + "0000010" + "1";
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit(dati), 1, 8, 0, false, true),
            (std::vector<uint8_t>{0x3F, 0xFF}));
  // With tag 1 the second row is one-dimensional: white 3, black 6 cut at the width.
  const std::string uno = kEol + "1" + "0111" + "0010" + kEol + "1" + "1000" + "0010";
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit(uno), 1, 8, 0, false, true),
            (std::vector<uint8_t>{0x3F, 0x1F}));
}

TEST(WPdfLCcitt, DamagedCodes) {
  // In the middle of a one-dimensional row: the row is kept, its end white.
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit("0111 0011 0000000000000"), 0, 16, 0, false, true),
            (std::vector<uint8_t>{0x3E, 0x00}));
  // At the start of a row: the image ends.
  EXPECT_TRUE(WPdfLCcitt::Decodifica(Bit("0000000000000 0111"), 0, 16, 0, false, true).empty());
  // Two-dimensional: horizontal mode, pass mode.
  // Reference row all white; H with white 3, black 2; then V0 ends the row white.
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit("001 1000 11 1"), -1, 8, 0, false, true),
            (std::vector<uint8_t>{0x18}));
}

TEST(WPdfLCcitt, OutputCap) {
  std::string molti(8000, '1');
  EXPECT_EQ(WPdfLCcitt::Decodifica(Bit(molti), -1, 8, 0, false, true, 100).size(), 100u);
}

TEST(WPdfLCcitt, BitReader) {
  const std::vector<uint8_t> b{0xA5};
  WPdfLCcitt::Bit r(b);
  EXPECT_EQ(r.Guarda(4), 0xAu);
  EXPECT_EQ(r.Leggi(3), 5u);
  EXPECT_EQ(r.Guarda(0), 0u);
  EXPECT_EQ(r.Leggi(7), 0x14u);  // 00101 then two bits past the end read as 0
  EXPECT_TRUE(r.Finito());
  WPdfLCcitt::Bit s(b);
  s.Leggi(1);
  s.Allinea();
  EXPECT_TRUE(s.Finito());
}

}  // namespace
