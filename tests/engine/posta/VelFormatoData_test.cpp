#include "foundation/app/VelFormatoData.h"

#include <gtest/gtest.h>
#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>

namespace {

// The dates the engine writes through ICU's C interface (loaded at first use) read the same as
// ICU's C++ formatters give them, in every language of the program, in odd zones and on odd days.
class VelFormatoDataTwin : public ::testing::Test {
 protected:
  void TearDown() override {
    WTranslate::Imposta("it", nullptr);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
  }

  static std::string Cpp(icu::DateFormat* f, const WDataOra& d) { return velformatodata::Testo(f, d); }
};

TEST_F(VelFormatoDataTwin, EveryStyleAndPatternAsTheCppFormatters) {
  const char* lingue[] = {"it", "en", "de", "fr", "es", "ru", "ar", "ja", "zh-Hans", "xx"};
  const char* zone[] = {"Europe/Rome", "America/St_Johns", "Asia/Kolkata", "Pacific/Chatham", "Pacific/Kiritimati",
                        "America/Los_Angeles", "UTC"};
  const WDataCivile giorni[] = {
      {2024, 2, 29, 23, 59, 59},  // a leap day, a second before midnight
      {2099, 12, 31, 12, 0, 0},   // a year the short forms would write as 99
      {1970, 1, 1, 0, 0, 0},     {1969, 12, 31, 23, 30, 0}, {1900, 3, 1, 6, 5, 4},
      {2026, 3, 29, 1, 30, 0},    // the spring change in Rome
      {2026, 11, 1, 8, 59, 0},    // the autumn change in Los Angeles (UTC)
      {9999, 12, 31, 23, 59, 59}, {1, 1, 1, 0, 0, 0},
  };
  for (const char* lingua : lingue) {
    WTranslate::Imposta(lingua, nullptr);
    for (const char* z : zone) {
      icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(z));
      std::unique_ptr<icu::DateFormat> lunga(icu::DateFormat::createDateInstance(icu::DateFormat::kFull, WTranslate::Cultura()));
      std::unique_ptr<icu::DateFormat> ora(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, WTranslate::Cultura()));
      std::unique_ptr<icu::DateFormat> completa(icu::DateFormat::createDateTimeInstance(
          icu::DateFormat::kFull, icu::DateFormat::kMedium, WTranslate::Cultura()));
      UErrorCode e = U_ZERO_ERROR;
      icu::SimpleDateFormat schema(icu::UnicodeString("EEE d MMM, HH:mm"), WTranslate::Cultura(), e);
      ASSERT_TRUE(U_SUCCESS(e));
      const auto breve = velformatodata::Breve(false), breveOra = velformatodata::Breve(true);
      const auto dataBreve = velformatodata::DataBreve(false), dataBreveOra = velformatodata::DataBreve(true);
      ASSERT_TRUE(dataBreve && dataBreveOra);
      for (const auto& g : giorni) {
        const WDataOra d = WDataOra::Utc(WTempo::Ticks(g));
        const std::string caso = std::string(lingua) + " " + z + " " + std::to_string(g.Anno) + "-" + std::to_string(g.Mese);
        EXPECT_EQ(velformatodata::Formatta(d, velformatodata::Stile::DataLunga), Cpp(lunga.get(), d)) << caso;
        EXPECT_EQ(velformatodata::Formatta(d, velformatodata::Stile::OraCorta), Cpp(ora.get(), d)) << caso;
        EXPECT_EQ(velformatodata::Formatta(d, velformatodata::Stile::DataOraCompleta), Cpp(completa.get(), d)) << caso;
        EXPECT_EQ(velformatodata::Formatta(d, "EEE d MMM, HH:mm"), Cpp(&schema, d)) << caso;
        EXPECT_EQ(velformatodata::Testo(dataBreve.get(), d), Cpp(breve.get(), d)) << caso;
        EXPECT_EQ(velformatodata::Testo(dataBreveOra.get(), d), Cpp(breveOra.get(), d)) << caso;
      }
    }
  }
  // The short date keeps the year in full.
  WTranslate::Imposta("en", nullptr);
  const std::string t = velformatodata::Testo(velformatodata::DataBreve(false).get(), WDataOra::Utc(WTempo::Ticks({2099, 12, 31, 12})));
  EXPECT_NE(t.find("2099"), std::string::npos) << t;
  // Odd patterns: a refused one gives no text, as the C++ formatter's failure did.
  const WDataOra d = WDataOra::Utc(WTempo::Ticks({2026, 1, 1}));
  for (const char* p : {"'", "", "yyyy'", "GGGGG QQQQ", "''", "é d"}) {
    UErrorCode e = U_ZERO_ERROR;
    icu::SimpleDateFormat f(icu::UnicodeString::fromUTF8(p), WTranslate::Cultura(), e);
    EXPECT_EQ(velformatodata::Formatta(d, p), U_FAILURE(e) ? std::string() : Cpp(&f, d)) << p;
  }
}

}  // namespace
