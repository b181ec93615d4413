// The booked archive move and the backup descriptor, and the placement record's own equality.
// TZ is Europe/Rome (set by CTest).

#include "foundation/schema/VelRecordStato.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "tests/foundation/schema/VelFileJsonProva.h"

namespace fs = std::filesystem;

namespace {
// Covers small state records: the booked archive move, the backup descriptor and the window
// placement. The first two are compared with golden fixtures, the move through its file functions
// and the descriptor through streams, while the placement is tested for equality alone. Damaged
// input raises VelJsonErrore here instead of falling back to an empty value.
std::string FixtureStato(const std::string& nome) {
  return veltest::LeggiFile(veltest::Fixture("foundation/schema/data/contratti/" + nome));
}
}  // namespace

TEST(VelRecordStato, PrenotazioneDelloSpostamento) {
  const VelSpostamento s{"/home/mario/.local/share/Velastro/Posta", "/media/dati/Posta & archivio"};
  EXPECT_EQ(VelJson::Scrivi(s), FixtureStato("sposta-archivio.json"));
  veltest::CartellaTemporanea dir;
  const fs::path p = dir / "config" / "sposta-archivio.json";
  // A missing file is a normal answer, an empty optional, and no error.
  EXPECT_FALSE(VelSpostamentoFile::Leggi(p));  // no move booked
  VelSpostamentoFile::Scrivi(p, s);
  EXPECT_EQ(veltest::LeggiFile(p), FixtureStato("sposta-archivio.json"));
  EXPECT_EQ(VelSpostamentoFile::Leggi(p), s);
  // The result tells whether a file was removed, so the second call returns false without failing.
  EXPECT_TRUE(VelSpostamentoFile::Elimina(p));
  EXPECT_FALSE(VelSpostamentoFile::Elimina(p));
  // Only "Da": an absent destination. A damaged file reaches the caller.
  veltest::ScriviFile(p, R"({"Da": "/a"})");
  EXPECT_EQ(VelSpostamentoFile::Leggi(p), (VelSpostamento{"/a", std::nullopt}));
  // Throwing keeps a damaged booking apart from no booking, which a quiet fallback would mix up.
  for (const char* cattivo : {"", "{", R"({"Da": 3})"}) {
    veltest::ScriviFile(p, cattivo);
    EXPECT_THROW((void)VelSpostamentoFile::Leggi(p), VelJsonErrore) << cattivo;
  }
  veltest::ScriviFile(p, "null");
  EXPECT_FALSE(VelSpostamentoFile::Leggi(p));
}

TEST(VelRecordStato, DescrittoreDelBackup) {
  const VelInfoBackup info{"Velastro",  "1.4.0-beta.2",
                           WDataOra::Locale(WTempo::Ticks({2025, 3, 14, 9, 26, 53, 5897932})),
                           "portatile", 48213, 3, 6442450944LL};
  std::ostringstream out;
  VelInfoBackup::Scrivi(out, info);
  EXPECT_EQ(out.str(), FixtureStato("velastro-backup.json"));
  // The reader must skip a UTF-8 byte order mark, which the writer's golden text doesn't have.
  std::istringstream in("\xEF\xBB\xBF" + out.str());
  auto letto = VelInfoBackup::Leggi(in);
  ASSERT_TRUE(letto);
  EXPECT_EQ(*letto, info);
  EXPECT_EQ(letto->Creato.Tipo, WTipoData::Locale);
  // Written at +02:00 elsewhere: the same instant, as local time here (+01:00 in March).
  std::istringstream altrove(R"({"Creato": "2025-03-14T10:26:53+02:00", "Byte": 5000000000})");
  auto a = VelInfoBackup::Leggi(altrove);
  // 10:26:53 at +02:00 is 08:26:53 UTC, and one hour more gives 09:26:53; the result depends on
  // the test's time zone.
  EXPECT_EQ(a->Creato, WDataOra::Locale(WTempo::Ticks({2025, 3, 14, 9, 26, 53, 0})));
  EXPECT_EQ(a->Byte, 5000000000LL);
  EXPECT_FALSE(a->Programma);
  // "Mail" is a 32-bit count with a limit of 2147483647, so the number that fitted "Byte" above
  // must fail here and not wrap.
  std::istringstream troppi(R"({"Mail": 5000000000})");
  EXPECT_THROW((void)VelInfoBackup::Leggi(troppi), VelJsonErrore);
}

TEST(VelRecordStato, PosizioniUgualiAncheConNaN) {
  // NaN never equals itself, so a plain field comparison would make such a record differ from its
  // own copy. Two NaN count as equal, but NaN against 4 doesn't.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ((VelFinestra{1, 2, nan, 3, false}), (VelFinestra{1, 2, nan, 3, false}));
  EXPECT_NE((VelFinestra{1, 2, nan, 3, false}), (VelFinestra{1, 2, 4, 3, false}));
  EXPECT_NE((VelFinestra{1, 2, 4, 3, false}), (VelFinestra{1, 2, 4, 3, true}));
}
