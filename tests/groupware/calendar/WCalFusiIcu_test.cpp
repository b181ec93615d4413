// Every IANA zone written as a VTIMEZONE by ICU's own writer, read back here, gives ICU's offset.
#include <gtest/gtest.h>
#include <unicode/basictz.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/vtzone.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "groupware/calendar/WCalFusi.h"
#include "groupware/calendar/WICal.h"

namespace {

std::string Utf8(const icu::UnicodeString& u) {
  std::string s;
  u.toUTF8String(s);
  return s;
}

// ICU's own offset at a wall-clock reading, with the rule of a VTIMEZONE table: a skipped reading
// takes the offset after the change, a repeated one the offset before it.
int32_t ScartoIcu(const icu::BasicTimeZone& z, int64_t muro, UTimeZoneLocalOption salto, UTimeZoneLocalOption doppio) {
  int32_t raw = 0, dst = 0;
  UErrorCode e = U_ZERO_ERROR;
  z.getOffsetFromLocal(static_cast<double>((muro - TicksEpocaUnix) / TicksPerMillisecondo), salto, doppio, raw, dst, e);
  return (raw + dst) / 1000;
}

TEST(WCalFusiIcu, OgniZonaScrittaDaIcu) {
  UErrorCode e = U_ZERO_ERROR;
  std::unique_ptr<icu::StringEnumeration> ids(
      icu::TimeZone::createTimeZoneIDEnumeration(UCAL_ZONE_TYPE_CANONICAL_LOCATION, nullptr, nullptr, e));
  ASSERT_TRUE(U_SUCCESS(e));
  const int64_t da = WTempo::Ticks(WDataCivile{1970, 1, 1, 0, 0, 0, 0});
  const int64_t a = WTempo::Ticks(WDataCivile{2037, 12, 31, 0, 0, 0, 0});
  // Sampled every 29 days and 7 hours: every month and hour of the day is met over the years.
  const int64_t passo = 29 * TicksPerGiorno + 7 * TicksPerOra + 13 * TicksPerMinuto;
  int zone = 0;
  std::string diverse;
  while (const icu::UnicodeString* id = ids->snext(e)) {
    std::unique_ptr<icu::VTimeZone> vtz(icu::VTimeZone::createVTimeZoneByID(*id));
    ASSERT_TRUE(vtz);
    icu::UnicodeString testo;
    UErrorCode e2 = U_ZERO_ERROR;
    vtz->write(testo, e2);
    ASSERT_TRUE(U_SUCCESS(e2));
    std::string nome = Utf8(*id);
    auto comp = WICal::Analizza("BEGIN:VCALENDAR\r\n" + Utf8(testo) + "END:VCALENDAR\r\n");
    ASSERT_EQ(comp.size(), 1u);
    WCalFusi f = WCalFusi::Da(*comp[0]);
    ASSERT_EQ(f.Osservanze().size(), 1u) << nome;
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(*id));
    auto* basic = dynamic_cast<icu::BasicTimeZone*>(tz.get());
    ASSERT_TRUE(basic);
    // Rule "before the first observance": a reading before every observance of a definition takes
    // the first observance's TZOFFSETTO, where ICU keeps the offset the zone had before it (zones
    // that were uninhabited until a date, such as Antarctica/Troll).
    int64_t primo = INT64_MAX;
    for (const auto& o : f.Osservanze().begin()->second) primo = std::min(primo, o.Inizio);
    int errori = 0;
    for (int64_t t = std::max(da, primo); t < a; t += passo) {
      int32_t atteso = ScartoIcu(*basic, t, UCAL_TZ_LOCAL_LATTER, UCAL_TZ_LOCAL_FORMER);
      int32_t nostro = f.Scarto(nome, t);
      if (atteso != nostro && errori++ < 3)
        diverse += nome + " " + WCalTesto(t) + ": " + std::to_string(nostro) + " / " + std::to_string(atteso) + "\n";
    }
    ++zone;
  }
  EXPECT_GT(zone, 300);
  EXPECT_EQ(diverse, "");
}

TEST(WCalFusiIcu, SaltoESovrapposizione) {
  // Around each change of three zones: readings in the gap take the new offset, readings in the
  // overlap the old one (a VTIMEZONE's change happens at its reading in the offset before it).
  struct Caso {
    const char* zona;
    WDataCivile muro;
    int32_t atteso;
  } casi[] = {
      {"Europe/Rome", {2024, 3, 31, 2, 30, 0, 0}, 7200},
      {"Europe/Rome", {2024, 10, 27, 2, 30, 0, 0}, 7200},
      {"America/New_York", {2024, 3, 10, 2, 30, 0, 0}, -4 * 3600},
      {"America/New_York", {2024, 11, 3, 1, 30, 0, 0}, -4 * 3600},
      {"Australia/Lord_Howe", {2024, 10, 6, 2, 15, 0, 0}, 39600},
      {"Australia/Lord_Howe", {2024, 4, 7, 1, 45, 0, 0}, 39600},
  };
  for (const auto& c : casi) {
    std::unique_ptr<icu::VTimeZone> vtz(icu::VTimeZone::createVTimeZoneByID(icu::UnicodeString::fromUTF8(c.zona)));
    icu::UnicodeString testo;
    UErrorCode e = U_ZERO_ERROR;
    vtz->write(testo, e);
    auto comp = WICal::Analizza("BEGIN:VCALENDAR\r\n" + Utf8(testo) + "END:VCALENDAR\r\n");
    WCalFusi f = WCalFusi::Da(*comp.at(0));
    EXPECT_EQ(f.Scarto(c.zona, WTempo::Ticks(c.muro)), c.atteso) << c.zona;
  }
}

}  // namespace
