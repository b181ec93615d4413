#include "mail/index/WTermDict.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/base/WErrore.h"
#include "tests/mail/archive/ByteTest.h"
#include "tests/support/VelTest.h"

using bytetest::Hex;
using bytetest::ToHex;

namespace {

TEST(WTermDict, GoldenFile) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / ".wmail/indice/termini.log";
  {
    WTermDict d(p);
    EXPECT_EQ(d.Ottieni(u"caffe"), 0u);
    EXPECT_EQ(d.Ottieni(u"perché"), 1u);
    EXPECT_EQ(d.Ottieni(u"caffe"), 0u);
    EXPECT_EQ(d.Ottieni(std::u16string(200, u'z')), 2u);
    d.Scarica();
    EXPECT_EQ(ToHex(veltest::LeggiFile(p)),
              ToHex(Hex("05 63 61 66 66 65"            // "caffe"
                        "07 70 65 72 63 68 C3 A9"      // "perché", 7 UTF-8 bytes
                        "C8 01") +                     // 200 as a two-byte varint
                    std::string(200, 'z')));
  }
  WTermDict d(p);
  EXPECT_EQ(d.Conteggio(), 3u);
  EXPECT_EQ(d.Trova(u"perché"), 1u);
  EXPECT_EQ(d.Trova(u"assente"), std::nullopt);
  EXPECT_EQ(d.Termine(2), std::u16string(200, u'z'));
}

TEST(WTermDict, DamagedTailsAreCut) {
  const std::string buono = Hex("02 61 62 03 63 64 65");  // "ab", "cde"
  struct Caso {
    const char* nome;
    std::string file;
    size_t termini;
  };
  const Caso casi[] = {
      {"testo tagliato", buono + Hex("05 66 67"), 2},
      {"lunghezza con bit di continuazione", buono + Hex("85"), 2},
      {"lunghezza zero", buono + Hex("00 01 61"), 2},
      {"varint di sei byte", buono + Hex("80 80 80 80 80 01 61"), 2},
      {"intatto", buono, 2},
      {"vuoto", "", 0},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea tmp;
    const auto p = tmp / "termini.log";
    veltest::ScriviFile(p, c.file);
    WTermDict d(p);
    EXPECT_EQ(d.Conteggio(), c.termini);
    EXPECT_EQ(std::filesystem::file_size(p), c.termini ? buono.size() : 0u);
    // The next term takes the id the cut entry had.
    EXPECT_EQ(d.Ottieni(u"nuovo"), c.termini);
    d.Dispose();
    WTermDict d2(p);
    EXPECT_EQ(d2.Trova(u"nuovo"), c.termini);
  }
}

TEST(WTermDict, EveryTornPrefixOpens) {
  const std::string file = Hex("02 61 62 03 63 64 65 C8 01") + std::string(200, 'z');
  const size_t confini[] = {0, 3, 7, file.size()};
  for (size_t l = 0; l <= file.size(); ++l) {
    veltest::CartellaTemporanea tmp;
    veltest::ScriviFile(tmp / "termini.log", file.substr(0, l));
    size_t interi = 0;
    while (interi < 3 && confini[interi + 1] <= l) ++interi;
    WTermDict d(tmp / "termini.log");
    EXPECT_EQ(d.Conteggio(), interi) << l;
    EXPECT_EQ(std::filesystem::file_size(tmp / "termini.log"), confini[interi]) << l;
  }
}

TEST(WTermDict, DuplicateEntryKeepsLaterId) {
  veltest::CartellaTemporanea tmp;
  veltest::ScriviFile(tmp / "termini.log", Hex("01 61 01 62 01 61"));
  WTermDict d(tmp / "termini.log");
  EXPECT_EQ(d.Conteggio(), 3u);
  EXPECT_EQ(d.Trova(u"a"), 2u);
  EXPECT_EQ(d.ConPrefisso(u"a", 10), (std::vector<uint32_t>{0, 2}));
}

TEST(WTermDict, PrefixSearch) {
  veltest::CartellaTemporanea tmp;
  WTermDict d(tmp / "termini.log");
  const std::u16string termini[] = {u"casa", u"cane", u"carta", u"cassa", u"zeta", u"ca",
                                    u"ca\U0001F600", u"ca\uFF21"};
  for (const auto& t : termini) d.Ottieni(t);
  EXPECT_TRUE(d.ConPrefisso(u"x", 10).empty());
  // Ordinal UTF-16 order: "ca", "cane", "carta", "casa", "cassa", then the surrogate pair before U+FF21.
  EXPECT_EQ(d.ConPrefisso(u"ca", 100), (std::vector<uint32_t>{5, 1, 2, 0, 3, 6, 7}));
  EXPECT_EQ(d.ConPrefisso(u"ca", 3), (std::vector<uint32_t>{5, 1, 2}));
  EXPECT_EQ(d.ConPrefisso(u"cas", 100), (std::vector<uint32_t>{0, 3}));
  d.Ottieni(u"cas");  // a new term rebuilds the sorted arrays
  EXPECT_EQ(d.ConPrefisso(u"cas", 100), (std::vector<uint32_t>{8, 0, 3}));
  EXPECT_EQ(d.ConPrefisso(u"", 2), (std::vector<uint32_t>{5, 1}));
  // Read back, the terms lie in the file and answer the same, beside terms added since (enough of
  // them to grow the table, which then places the file's terms again).
  d.Dispose();
  WTermDict r(tmp / "termini.log");
  EXPECT_EQ(r.Conteggio(), 9u);
  for (uint32_t id = 0; id < 9; ++id) EXPECT_EQ(r.Trova(r.Termine(id)), id);
  EXPECT_EQ(r.Termine(6), u"ca\U0001F600");
  EXPECT_EQ(r.Ottieni(u"cas"), 8u);
  EXPECT_EQ(r.Ottieni(u"casb"), 9u);
  EXPECT_EQ(r.ConPrefisso(u"cas", 100), (std::vector<uint32_t>{8, 0, 9, 3}));
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(r.Ottieni(u"n" + std::u16string(1, static_cast<char16_t>(u'\x3000' + i))), 10u + i);
  for (uint32_t id = 0; id < 9; ++id) EXPECT_EQ(r.Trova(r.Termine(id)), id);
  EXPECT_EQ(r.Trova(u"n\x3001"), 11u);
}

TEST(WTermDict, SvuotaStartsAgain) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "termini.log";
  WTermDict d(p);
  d.Ottieni(u"uno");
  d.Ottieni(u"due");
  d.Scarica();
  d.Svuota();
  EXPECT_EQ(std::filesystem::file_size(p), 0u);
  EXPECT_EQ(d.Trova(u"uno"), std::nullopt);
  EXPECT_EQ(d.Ottieni(u"tre"), 0u);
  EXPECT_THROW(d.Ottieni(u""), WArgomentoNonValido);
}

}  // namespace
