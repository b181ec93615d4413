#include "groupware/calendar/WCalFusi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "foundation/base/WErrore.h"
#include "groupware/calendar/WICal.h"

namespace {

int64_t TCalFusi(int a, int me, int g, int o = 0, int mi = 0) { return WTempo::Ticks(WDataCivile{a, me, g, o, mi, 0, 0}); }

// Sets TZ for the life of the object.
class FusoLocale {
 public:
  explicit FusoLocale(const char* tz) {
    const char* v = getenv("TZ");
    prima_ = v ? v : "";
    setenv("TZ", tz, 1);
    tzset();
  }
  ~FusoLocale() {
    setenv("TZ", prima_.c_str(), 1);
    tzset();
  }

 private:
  std::string prima_;
};

const char* kRoma =
    "BEGIN:VCALENDAR\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Rome-Prova\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";

WCalFusi Fusi(const std::string& testo) { return WCalFusi::Da(*WICal::Analizza(testo).at(0)); }

TEST(WCalFusi, OsservanzeStandardPrimaDiDaylight) {
  WCalFusi f = Fusi(kRoma);
  EXPECT_EQ(f.Scarto("Europe/Rome-Prova", TCalFusi(2024, 1, 15, 12)), 3600);
  EXPECT_EQ(f.Scarto("europe/rome-prova", TCalFusi(2024, 7, 15, 12)), 7200);
  EXPECT_EQ(f.Scarto("Europe/Rome-Prova", TCalFusi(1960, 7, 15, 12)), 3600);  // before both: the first listed
  // A step forward: readings from the change to the end of the gap do not exist and take the
  // offset before it; the new offset from the gap's end.
  EXPECT_EQ(f.Scarto("Europe/Rome-Prova", TCalFusi(2024, 3, 31, 2)), 3600);
  EXPECT_EQ(f.Scarto("Europe/Rome-Prova", TCalFusi(2024, 3, 31, 2) - 1), 3600);
  EXPECT_EQ(f.Scarto("Europe/Rome-Prova", TCalFusi(2024, 3, 31, 3) - 1), 3600);
  EXPECT_EQ(f.Scarto("Europe/Rome-Prova", TCalFusi(2024, 3, 31, 3)), 7200);
  // A step back: the repeated hour is its first occurrence, the new offset from the change.
  EXPECT_EQ(f.Scarto("Europe/Rome-Prova", TCalFusi(2024, 10, 27, 3)), 3600);
  EXPECT_EQ(f.Scarto("Europe/Rome-Prova", TCalFusi(2024, 10, 27, 3) - 1), 7200);
}

TEST(WCalFusi, OsservanzeParticolari) {
  // Equal instants: the one listed first wins; an observance without TZOFFSETTO or with an
  // unreadable DTSTART is ignored; one without TZOFFSETFROM takes TZOFFSETTO.
  WCalFusi f = Fusi(
      "BEGIN:VCALENDAR\nBEGIN:VTIMEZONE\nTZID:Z\n"
      "BEGIN:STANDARD\nDTSTART:20000101T000000\nTZOFFSETTO:+0300\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nDTSTART:20000101T000000\nTZOFFSETFROM:+0000\nTZOFFSETTO:+0400\nEND:DAYLIGHT\n"
      "BEGIN:STANDARD\nDTSTART:20100101T000000\nTZOFFSETFROM:+0000\nEND:STANDARD\n"
      "BEGIN:STANDARD\nDTSTART:2010-01-01\nTZOFFSETTO:+0500\nEND:STANDARD\n"
      "END:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:z\nBEGIN:STANDARD\nTZOFFSETTO:+0900\nEND:STANDARD\nEND:VTIMEZONE\n"
      "END:VCALENDAR\n");
  ASSERT_EQ(f.Osservanze().size(), 1u);
  const auto& oss = f.Osservanze().begin()->second;
  ASSERT_EQ(oss.size(), 2u);
  EXPECT_EQ(oss[0].Da, 3 * 3600);
  EXPECT_EQ(f.Scarto("Z", TCalFusi(2020, 1, 1)), 3 * 3600);
}

TEST(WCalFusi, UntilUtcDiUnaRegolaDiZona) {
  // The last change of a rule written with a UTC UNTIL, as RFC 5545 asks: 24 September 1995 at
  // 03:00 (+0200) is 01:00Z, and that change still happens.
  WCalFusi f = Fusi(
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Berlino\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19810329T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19810927T030000\r\n"
      "RRULE:FREQ=YEARLY;UNTIL=19950924T010000Z;BYMONTH=9;BYDAY=-1SU\r\nEND:STANDARD\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19961027T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
      "END:VTIMEZONE\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(f.Scarto("Berlino", TCalFusi(1995, 10, 10, 12)), 3600);
  EXPECT_EQ(f.Scarto("Berlino", TCalFusi(1995, 9, 24, 2, 59)), 7200);
  EXPECT_EQ(f.Scarto("Berlino", TCalFusi(1996, 9, 29, 12)), 7200);  // no September change in 1996
  EXPECT_EQ(f.Scarto("Berlino", TCalFusi(1996, 10, 28, 12)), 3600);
}

TEST(WCalFusi, TestiDiScarto) {
  struct Caso {
    const char* testo;
    std::optional<int32_t> atteso;
  } casi[] = {{"+0100", 3600},   {"-0500", -5 * 3600}, {"+053000", 5 * 3600 + 30 * 60}, {"+05", std::nullopt},
              {" +0130 ", 5400}, {"x0100", 3600},      {"+01a0", std::nullopt},         {"+001530", 15 * 60 + 30}};
  for (const auto& c : casi) EXPECT_EQ(WCalFusi::Scarto(c.testo), c.atteso) << c.testo;
}

TEST(WCalFusi, ZoneDiSistema) {
  WCalFusi f;
  EXPECT_EQ(f.Scarto("/freeassociation.sourceforge.net/Tzfile/America/New_York", TCalFusi(2024, 1, 10, 12)), -5 * 3600);
  EXPECT_EQ(f.Scarto("\"America/New_York\"", TCalFusi(2024, 7, 10, 12)), -4 * 3600);
  EXPECT_TRUE(f.Sistema("Australia/Lord_Howe"));
  EXPECT_FALSE(f.Sistema("Nessun/Luogo"));
  // A TZID that names nothing: the local zone (Europe/Rome in the tests).
  EXPECT_EQ(f.Scarto("Nessun/Luogo", TCalFusi(2024, 7, 10, 12)), 7200);
  // Gap and overlap as with a definition: the offset before the change (the first occurrence).
  EXPECT_EQ(f.Scarto("Europe/Rome", TCalFusi(2024, 3, 31, 2, 30)), 3600);
  EXPECT_EQ(f.Scarto("Europe/Rome", TCalFusi(2024, 10, 27, 2, 30)), 7200);
  EXPECT_EQ(f.Scarto("Australia/Lord_Howe", TCalFusi(2024, 10, 6, 2, 15)), 10 * 3600 + 1800);  // gap
  EXPECT_EQ(f.Scarto("Australia/Lord_Howe", TCalFusi(2024, 4, 7, 1, 45)), 11 * 3600);          // overlap
  EXPECT_EQ(f.Scarto("Australia/Lord_Howe", TCalFusi(2024, 1, 7, 12)), 11 * 3600);
}

TEST(WCalFusi, ZonaLocale) {
  struct Caso {
    const char* tz;
    int64_t muro;
    int32_t atteso;
  } casi[] = {
      {"Europe/Rome", TCalFusi(2024, 3, 31, 2, 30), 3600},
      {"Europe/Rome", TCalFusi(2024, 10, 27, 2, 30), 3600},
      {"Europe/Rome", TCalFusi(2024, 7, 1, 9), 7200},
      {"America/New_York", TCalFusi(2024, 3, 10, 2, 30), -5 * 3600},
      {"America/New_York", TCalFusi(2024, 11, 3, 1, 30), -5 * 3600},
      {"Australia/Lord_Howe", TCalFusi(2024, 10, 6, 2, 15), 37800},
      {"Australia/Lord_Howe", TCalFusi(2024, 4, 7, 1, 45), 37800},
      {"Australia/Lord_Howe", TCalFusi(2024, 1, 7, 12), 39600},
  };
  for (const auto& c : casi) {
    FusoLocale tz(c.tz);
    EXPECT_EQ(WCalFusi::ScartoLocale(c.muro), c.atteso) << c.tz << " " << WCalTesto(c.muro);
  }
  // A floating 09:00 on a day two hours ahead of UTC: 07:00 UTC with offset +02:00.
  WCalTempo flottante{TCalFusi(2024, 7, 1, 9), std::nullopt, false, false};
  WDataOraOffset i = flottante.Assoluto(nullptr);
  EXPECT_EQ(i.UtcTicks(), TCalFusi(2024, 7, 1, 7));
  EXPECT_EQ(i.OffsetMinuti, 120);
}

TEST(WCalFusi, ScartiConSecondiEFuoriMisura) {
  WCalFusi f = Fusi(
      "BEGIN:VCALENDAR\nBEGIN:VTIMEZONE\nTZID:Lmt\nBEGIN:STANDARD\nDTSTART:18000101T000000\n"
      "TZOFFSETFROM:+004944\nTZOFFSETTO:+004944\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:Assurdo\nBEGIN:STANDARD\nDTSTART:18000101T000000\n"
      "TZOFFSETFROM:+9900\nTZOFFSETTO:+9900\nEND:STANDARD\nEND:VTIMEZONE\nEND:VCALENDAR\n");
  WCalTempo t{TCalFusi(2024, 1, 1, 12), std::string("Lmt"), false, false};
  WDataOraOffset i = t.Assoluto(&f);
  EXPECT_EQ(i.OffsetMinuti, 50);  // 49 minutes 44 seconds rounds to 50
  EXPECT_EQ(i.UtcTicks(), TCalFusi(2024, 1, 1, 12) - (49 * 60 + 44) * TicksPerSecondo);
  WCalTempo a{TCalFusi(2024, 1, 1, 12), std::string("Assurdo"), false, false};
  EXPECT_THROW(a.Assoluto(&f), WArgomentoNonValido);
}

TEST(WCalFusi, FineDellaTabella) {
  std::string testo = kRoma;
  testo.replace(testo.find("Europe/Rome-Prova"), 17, "Fine-Prova");
  WCalFusi f = Fusi(testo);
  const auto& oss = f.Osservanze().begin()->second;
  int n = WTempo::Civile(WTempo::LocaleDaUtc(WOrologio::Sistema().UtcTicks())).Anno;
  auto c1 = f.CambiFinoA("Fine-Prova", oss, TCalFusi(n + 1, 6, 1));
  EXPECT_EQ(c1->Fino, TCalFusi(n + 6, 1, 1));
  auto c2 = f.CambiFinoA("Fine-Prova", oss, TCalFusi(n + 15, 6, 1));
  EXPECT_EQ(c2->Fino, TCalFusi(n + 20, 1, 1));
  auto c3 = f.CambiFinoA("Fine-Prova", oss, TCalFusi(n + 2, 6, 1));
  EXPECT_EQ(c3.get(), c2.get());  // the longer table replaced the first
  auto c4 = f.CambiFinoA("Fine-Prova", oss, TCalFusi(9998, 6, 1));
  EXPECT_EQ(c4->Fino, TCalFusi(9990, 1, 1));
  // Past the table's end the last transition (October 9989) holds.
  EXPECT_EQ(f.Scarto("Fine-Prova", TCalFusi(9999, 7, 1)), 3600);
}

TEST(WCalFusi, CacheLimitataEUnCalcoloPerTabella) {
  WCalFusi::CapacitaCache(2);
  auto definizione = [](int ore) {
    return "BEGIN:VCALENDAR\nBEGIN:VTIMEZONE\nTZID:C\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETTO:+0" +
           std::to_string(ore) + "00\nRRULE:FREQ=YEARLY\nEND:STANDARD\nEND:VTIMEZONE\nEND:VCALENDAR\n";
  };
  WCalFusi a = Fusi(definizione(1)), b = Fusi(definizione(2)), c = Fusi(definizione(3));
  int64_t prima = WCalFusi::TabelleCalcolate();
  EXPECT_EQ(a.Scarto("C", TCalFusi(2024, 1, 1)), 3600);
  EXPECT_EQ(b.Scarto("C", TCalFusi(2024, 1, 1)), 7200);
  EXPECT_EQ(a.Scarto("C", TCalFusi(2024, 1, 2)), 3600);      // a is now the most recent
  EXPECT_EQ(c.Scarto("C", TCalFusi(2024, 1, 1)), 3 * 3600);  // b leaves
  EXPECT_EQ(WCalFusi::TabelleCalcolate() - prima, 3);
  EXPECT_EQ(a.Scarto("C", TCalFusi(2024, 1, 3)), 3600);
  EXPECT_EQ(WCalFusi::TabelleCalcolate() - prima, 3);
  EXPECT_EQ(b.Scarto("C", TCalFusi(2024, 1, 3)), 7200);
  EXPECT_EQ(WCalFusi::TabelleCalcolate() - prima, 4);

  // Many threads asking for one new definition compute its table once.
  WCalFusi::CapacitaCache(512);
  std::string testo = definizione(4);
  prima = WCalFusi::TabelleCalcolate();
  std::atomic<int> giusti{0};
  std::vector<std::thread> fili;
  for (int i = 0; i < 8; ++i)
    fili.emplace_back([&] {
      WCalFusi f = Fusi(testo);
      for (int k = 0; k < 50; ++k)
        if (f.Scarto("C", TCalFusi(2024, 1, 1 + k % 28)) == 4 * 3600) ++giusti;
    });
  for (auto& t : fili) t.join();
  EXPECT_EQ(giusti.load(), 400);
  EXPECT_EQ(WCalFusi::TabelleCalcolate() - prima, 1);
}

}  // namespace
