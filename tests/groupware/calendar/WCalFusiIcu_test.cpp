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

// ICU's own offset at a wall-clock reading, with the rule of RFC 5545: a skipped reading and a
// repeated one both take the offset before the change.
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
      int32_t atteso = ScartoIcu(*basic, t, UCAL_TZ_LOCAL_FORMER, UCAL_TZ_LOCAL_FORMER);
      int32_t nostro = f.Scarto(nome, t);
      if (atteso != nostro && errori++ < 3)
        diverse += nome + " " + WCalTesto(t) + ": " + std::to_string(nostro) + " / " + std::to_string(atteso) + "\n";
    }
    ++zone;
  }
  EXPECT_GT(zone, 300);
  EXPECT_EQ(diverse, "");
}

// A definition as a sender writes it: yearly rules only.
const char* const kLordHoweMittente =
    "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Australia/Lord_Howe\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20080406T020000\r\nTZOFFSETFROM:+1100\r\nTZOFFSETTO:+1030\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20081005T020000\r\nTZOFFSETFROM:+1030\r\nTZOFFSETTO:+1100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n";

TEST(WCalFusiIcu, SaltoESovrapposizione) {
  // Around each change of three zones, read through the sender's definition, through ICU's, and
  // through the system zone: one answer. A skipped reading takes the offset before the gap, a
  // repeated one is its first occurrence.
  struct Caso {
    const char* zona;
    WDataCivile muro;
    int32_t atteso;
  } casi[] = {
      {"Australia/Lord_Howe", {2025, 10, 5, 1, 59, 0, 0}, 37800},
      {"Australia/Lord_Howe", {2025, 10, 5, 2, 0, 0, 0}, 37800},  // gap 02:00-02:30
      {"Australia/Lord_Howe", {2025, 10, 5, 2, 15, 0, 0}, 37800},
      {"Australia/Lord_Howe", {2025, 10, 5, 2, 30, 0, 0}, 39600},
      {"Australia/Lord_Howe", {2025, 4, 6, 1, 45, 0, 0}, 39600},  // overlap 01:30-02:00
      {"Australia/Lord_Howe", {2025, 4, 6, 2, 0, 0, 0}, 37800},
      {"Europe/Rome", {2025, 3, 30, 2, 30, 0, 0}, 3600},  // gap 02:00-03:00
      {"Europe/Rome", {2025, 3, 30, 3, 0, 0, 0}, 7200},
      {"Europe/Rome", {2025, 10, 26, 2, 30, 0, 0}, 7200},  // overlap 02:00-03:00
      {"Europe/Rome", {2025, 10, 26, 3, 0, 0, 0}, 3600},
      {"America/New_York", {2025, 3, 9, 2, 30, 0, 0}, -5 * 3600},  // gap 02:00-03:00
      {"America/New_York", {2025, 3, 9, 3, 0, 0, 0}, -4 * 3600},
      {"America/New_York", {2025, 11, 2, 1, 30, 0, 0}, -4 * 3600},  // overlap 01:00-02:00
      {"America/New_York", {2025, 11, 2, 2, 0, 0, 0}, -5 * 3600},
  };
  auto mittente = WICal::Analizza(kLordHoweMittente);
  WCalFusi fusiMittente = WCalFusi::Da(*mittente.at(0));
  for (const auto& c : casi) {
    const int64_t muro = WTempo::Ticks(c.muro);
    SCOPED_TRACE(std::string(c.zona) + " " + WCalTesto(muro));
    std::unique_ptr<icu::VTimeZone> vtz(icu::VTimeZone::createVTimeZoneByID(icu::UnicodeString::fromUTF8(c.zona)));
    icu::UnicodeString testo;
    UErrorCode e = U_ZERO_ERROR;
    vtz->write(testo, e);
    auto comp = WICal::Analizza("BEGIN:VCALENDAR\r\n" + Utf8(testo) + "END:VCALENDAR\r\n");
    WCalFusi definita = WCalFusi::Da(*comp.at(0));
    WCalFusi sistema;
    EXPECT_EQ(definita.Scarto(c.zona, muro), c.atteso) << "definizione di ICU";
    EXPECT_EQ(sistema.Scarto(c.zona, muro), c.atteso) << "zona di sistema";
    if (std::string_view(c.zona) == "Australia/Lord_Howe") {
      EXPECT_EQ(fusiMittente.Scarto(c.zona, muro), c.atteso) << "mittente";
    }
    // The instant of an event at that reading is the same both ways.
    const WCalTempo t{muro, std::string(c.zona), false, false};
    EXPECT_EQ(t.Assoluto(&definita).UtcTicks(), t.Assoluto(&sistema).UtcTicks());
    EXPECT_EQ(t.Assoluto(&sistema).UtcTicks(), muro - int64_t(c.atteso) * TicksPerSecondo);
  }
}

}  // namespace
