// Due reminders with the checks' instants given by the test (no clock is read): the ordinary
// 30-second check, the catch-up after start-up, negative offsets, all-day alarms at local
// midnight, two alarms of one event, daily series across the change to summer time (Rome), hidden
// calendars, and a broken series that must not hide the others.

#include <gtest/gtest.h>

#include "groupware/calservizio/VelCalendario.h"
#include "tests/groupware/calservizio/ProvaCalendario.h"

namespace velcalendario_promemoria_test {

using velcalprova::Ev;
using velcalprova::L;
using velcalprova::Vcal;

// A local reading as the instant with the local offset.
WDataOraOffset Ora(int anno, int mese, int giorno, int ora, int minuto = 0, int secondo = 0) {
  // The reading goes through UTC, so the offset comes from the date itself: in Rome 09:45 on 5
  // March is 08:45 UTC with offset 60, and from 29 March the offset is 120. The fixed numbers in
  // the tests hold only if the local zone follows Rome's rules.
  const int64_t l = WTempo::Ticks({anno, mese, giorno, ora, minuto, secondo, 0});
  return WDataOraOffset::LocaleDaUtc(WTempo::UtcDaLocale(l));
}

// The trigger is an iCalendar duration counted from the event's start: "-PT15M" falls before it,
// "PT10M" without the sign after it.
std::string Allarme(const std::string& trigger, const std::string& azione = "DISPLAY") {
  return "BEGIN:VALARM\r\nACTION:" + azione + "\r\nTRIGGER:" + trigger + "\r\nEND:VALARM\r\n";
}

// An event with alarms, in Rome's local time.
std::string Evento(const std::string& uid, const std::string& inizio, const std::vector<std::string>& allarmi,
                   const std::string& extra = "") {
  // The pieces are joined as they are, so inizio and extra must each end with their own CRLF. The
  // alarms are nested inside the event and so have to come before END:VEVENT.
  std::string s = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + uid + "\r\n" + inizio + extra;
  for (const auto& a : allarmi) s += a;
  return Vcal(s + "END:VEVENT\r\n");
}

class Promemoria : public velcalprova::ProvaServizio {
 protected:
  std::vector<VelPromemoria> Dovuti(WDataOraOffset dal, WDataOraOffset al, bool recupero = false) {
    return C().Promemoria(dal, al, recupero);
  }
  // Compares by UTC instant and leaves the offset out. The order of the reminders is kept, so a
  // comparison with an expected list checks the sorting too.
  static std::vector<int64_t> Istanti(const std::vector<VelPromemoria>& r) {
    std::vector<int64_t> v;
    for (const auto& p : r) v.push_back(p.Quando.UtcTicks());
    return v;
  }
};

TEST_F(Promemoria, QuindiciMinutiPrimaUnaVolta) {
  // 10:00 less 15 minutes is 09:45, in the middle of the 30-second range checked next.
  Scrivi(Personale(), "a", Evento("a", "DTSTART:20260305T100000\r\nDTEND:20260305T110000\r\n", {Allarme("-PT15M")}));
  auto r = Dovuti(Ora(2026, 3, 5, 9, 44, 45), Ora(2026, 3, 5, 9, 45, 15));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Quando, Ora(2026, 3, 5, 9, 45));
  EXPECT_EQ(r[0].Quando.OffsetMinuti, 60);
  EXPECT_EQ(r[0].Occorrenza.Uid, "a");
  // The alarm is a DISPLAY one; an AUDIO action is what sets Suono.
  EXPECT_FALSE(r[0].Suono);
  // This range begins where the first one ended, as successive checks do, so the alarm must not
  // come a second time.
  EXPECT_TRUE(Dovuti(Ora(2026, 3, 5, 9, 45, 15), Ora(2026, 3, 5, 9, 45, 45)).empty());
  // The range is (dal, al]: the instant itself belongs to the check that ends on it.
  EXPECT_EQ(Dovuti(Ora(2026, 3, 5, 9, 44, 30), Ora(2026, 3, 5, 9, 45)).size(), 1u);
  EXPECT_TRUE(Dovuti(Ora(2026, 3, 5, 9, 45), Ora(2026, 3, 5, 9, 45, 30)).empty());
  // The key joins the calendar's id, the UID, the occurrence's start with its offset and the
  // alarm's instant in Unix seconds. A change in any of the four gives another key.
  EXPECT_EQ(r[0].Chiave(), Personale() + "|a|2026-03-05T10:00:00.0000000+01:00|" +
                               std::to_string(WTempo::AUnixSecondi(Ora(2026, 3, 5, 9, 45).UtcTicks())));
}

TEST_F(Promemoria, TabellaDeiCasi) {
  struct Caso {
    std::string nome;
    std::string evento;
    WDataOraOffset dal, al;
    bool recupero;
    // In order of time; an empty list means that no reminder may come.
    std::vector<WDataOraOffset> attesi;
  };
  const std::string alle10 = "DTSTART:20260305T100000\r\nDTEND:20260305T110000\r\n";
  // In the catch-up cases the alarm lies before dal. For the 12:00 event, 4h30 earlier is 07:30:
  // it comes back at 08:00 with recupero, as the event is still ahead, and not without it. The
  // 07:45 event has the same 07:30 alarm but has begun. Six days before 10 March 12:00 is 4 March
  // 12:00, 26 hours before the check. The daily series has five occurrences, but the last alarm,
  // 31 March 08:45, falls after the range, so four are expected.
  const std::vector<Caso> casi = {
      {"scarto negativo: dopo l'inizio", Evento("n", alle10, {Allarme("PT10M")}), Ora(2026, 3, 5, 10, 9, 50),
       Ora(2026, 3, 5, 10, 10, 20), false, {Ora(2026, 3, 5, 10, 10)}},
      {"giornata intera: un giorno prima a mezzanotte",
       Evento("g", "DTSTART;VALUE=DATE:20260305\r\nDTEND;VALUE=DATE:20260306\r\n", {Allarme("-P1D")}),
       Ora(2026, 3, 3, 23, 59, 50), Ora(2026, 3, 4, 0, 0, 10), false, {Ora(2026, 3, 4, 0)}},
      {"recupero: l'evento delle 12 non è cominciato",
       Evento("r", "DTSTART:20260305T120000\r\nDTEND:20260305T130000\r\n", {Allarme("-PT4H30M")}),
       Ora(2026, 3, 5, 7, 59, 30), Ora(2026, 3, 5, 8), true, {Ora(2026, 3, 5, 7, 30)}},
      {"recupero: l'evento delle 7:45 è cominciato",
       Evento("c", "DTSTART:20260305T074500\r\nDTEND:20260305T083000\r\n", {Allarme("-PT15M")}),
       Ora(2026, 3, 5, 7, 59, 30), Ora(2026, 3, 5, 8), true, {}},
      {"senza recupero l'allarme passato non torna",
       Evento("s", "DTSTART:20260305T120000\r\nDTEND:20260305T130000\r\n", {Allarme("-PT4H30M")}),
       Ora(2026, 3, 5, 7, 59, 30), Ora(2026, 3, 5, 8), false, {}},
      {"recupero: più di un giorno fa non torna",
       Evento("v", "DTSTART:20260310T120000\r\nDTEND:20260310T130000\r\n", {Allarme("-P6D")}),
       Ora(2026, 3, 5, 13, 59, 30), Ora(2026, 3, 5, 14), true, {}},
      {"due allarmi in un solo controllo, in ordine di tempo",
       Evento("d", alle10, {Allarme("-PT15M"), Allarme("-PT1H")}), Ora(2026, 3, 5, 8), Ora(2026, 3, 5, 10),
       false, {Ora(2026, 3, 5, 9), Ora(2026, 3, 5, 9, 45)}},
      {"serie giornaliera attraverso l'ora legale (29 marzo)",
       Evento("q", "DTSTART:20260327T090000\r\nDTEND:20260327T100000\r\n", {Allarme("-PT15M")},
              "RRULE:FREQ=DAILY;COUNT=5\r\n"),
       Ora(2026, 3, 27, 0), Ora(2026, 3, 31, 0), false,
       {Ora(2026, 3, 27, 8, 45), Ora(2026, 3, 28, 8, 45), Ora(2026, 3, 29, 8, 45), Ora(2026, 3, 30, 8, 45)}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    // A new directory for each case, so that an event of an earlier case cannot add its reminders.
    // The at(0) below relies on a new store already having a calendar.
    veltest::CartellaTemporanea d;
    VelCalendario cal(d / "calendario", nullptr, orologio_);
    const std::string id = cal.Calendari().at(0).Id;
    // The text goes straight to disk before the first Promemoria call, under the name "x" whatever
    // UID the event carries.
    veltest::ScriviFile(cal.Store().FileEvento(id, "x"), c.evento);
    auto r = cal.Promemoria(c.dal, c.al, c.recupero);
    std::vector<int64_t> attesi;
    for (const auto& a : c.attesi) attesi.push_back(a.UtcTicks());
    EXPECT_EQ(Istanti(r), attesi);
  }
}

TEST_F(Promemoria, ChiaviDiversePerAllarmiEGiorni) {
  Scrivi(Personale(), "q",
         Evento("q", "DTSTART:20260327T090000\r\nDTEND:20260327T100000\r\n",
                {Allarme("-PT15M", "AUDIO"), Allarme("-PT1H")}, "RRULE:FREQ=DAILY\r\n"));
  // Two days with two alarms each: 08:00 and 08:45 on the 28th, then the same on the 29th. The
  // AUDIO alarm is written first in the event but comes second in time.
  auto r = Dovuti(Ora(2026, 3, 28, 0), Ora(2026, 3, 30, 0));
  ASSERT_EQ(r.size(), 4u);
  std::set<std::string> chiavi;
  for (const auto& p : r) chiavi.insert(p.Chiave());
  EXPECT_EQ(chiavi.size(), 4u);
  EXPECT_FALSE(r[0].Suono);  // 08:00 on the 28th, the display alarm
  EXPECT_TRUE(r[1].Suono);   // 08:45
  // The first two share an occurrence, so their keys differ by the alarm's instant alone; r[1] and
  // r[3] are the same alarm on two different days.
  EXPECT_EQ(r[0].Occorrenza.Inizio, r[1].Occorrenza.Inizio);
  EXPECT_NE(r[1].Occorrenza.Inizio, r[3].Occorrenza.Inizio);
  // Summer time from the 29th: the day's occurrence carries the new offset.
  EXPECT_EQ(r[3].Quando.OffsetMinuti, 120);
  EXPECT_NE(r[3].Chiave().find("2026-03-29T09:00:00.0000000+02:00"), std::string::npos) << r[3].Chiave();
  // Computed again, the same alarms give the same keys.
  auto ancora = Dovuti(Ora(2026, 3, 28, 0), Ora(2026, 3, 30, 0));
  EXPECT_EQ(ancora, r);
  EXPECT_EQ(ancora[2].Chiave(), r[2].Chiave());
}

TEST_F(Promemoria, CalendarioNascostoESerieRotta) {
  const std::string nascosto = Calendario("Nascosto", WCalTipo::Locale);
  // The false hides the calendar. Its event has the same times and alarm as "buona" below, so
  // being hidden is what keeps "h" out of the result.
  C().Imposta(nascosto, false, std::nullopt, std::nullopt);
  const std::string ev = "DTSTART:20260305T100000\r\nDTEND:20260305T110000\r\n";
  Scrivi(nascosto, "h", Evento("h", ev, {Allarme("-PT15M")}));
  // A zone whose offset has seconds and a rule that runs past year 9999: whatever the expansion
  // makes of it, the good series still reminds.
  Scrivi(Personale(), "rotta",
         Vcal("BEGIN:VEVENT\r\nUID:rotta\r\nDTSTART;TZID=Strana:20260305T100000\r\nRRULE:FREQ=YEARLY;INTERVAL=2147483647\r\n" +
                  Allarme("-PT15M") + "END:VEVENT\r\n",
              "BEGIN:VTIMEZONE\r\nTZID:Strana\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\nTZOFFSETFROM:+0019"
              "32\r\nTZOFFSETTO:+001932\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"));
  Scrivi(Personale(), "buona", Evento("buona", ev, {Allarme("-PT15M")}));
  auto r = Dovuti(Ora(2026, 3, 5, 9, 0), Ora(2026, 3, 5, 9, 50));
  // UIDs are collected instead of counting reminders, because "rotta" may or may not give one and
  // the test takes no side on it.
  std::set<std::string> uid;
  for (const auto& p : r) uid.insert(p.Occorrenza.Uid);
  EXPECT_TRUE(uid.count("buona"));
  EXPECT_FALSE(uid.count("h"));
}

TEST_F(Promemoria, ControlliSuccessiviComeUnCalendarioAppenaAperto) {
  // One calendar checked again and again, as the window does, must find what a calendar opened
  // afresh for each check finds: across days and weeks, with catch-up, and after series change.
  Scrivi(Personale(), "giorno",
         Evento("giorno", "DTSTART:20240105T090000\r\nDTEND:20240105T100000\r\n", {Allarme("-PT15M")},
                "RRULE:FREQ=DAILY\r\n"));
  // 2 March 2026 is a Monday. Each occurrence gives a silent alarm at 17:50 the same day and one
  // with sound at 18:00 the day before.
  Scrivi(Personale(), "settimana",
         Evento("settimana", "DTSTART:20260302T180000\r\nDTEND:20260302T190000\r\n",
                {Allarme("-PT10M"), Allarme("-P1D", "AUDIO")}, "RRULE:FREQ=WEEKLY;BYDAY=MO,TH\r\n"));
  // Six days before is 13 March 12:00, far from the event's own day.
  Scrivi(Personale(), "lontano",
         Evento("lontano", "DTSTART:20260319T120000\r\nDTEND:20260319T130000\r\n", {Allarme("-P6D")}));
  struct Controllo {
    WDataOraOffset dal, al;
    bool recupero;
    // Left empty when the files stay as they are.
    std::function<void()> prima;  // a change to the files before the check
  };
  // The order matters, since one calendar goes through them all. The second check repeats the
  // first range with catch-up, and the eighth starts before the seventh ended. The fourth ends
  // exactly on the 18:00 alarm of Sunday 8 March, for the Monday event, and the fifth on the 12:00
  // alarm of "lontano": both ends are included.
  const std::vector<Controllo> controlli = {
      {Ora(2026, 3, 5, 8, 40), Ora(2026, 3, 5, 8, 50), false, {}},
      {Ora(2026, 3, 5, 8, 40), Ora(2026, 3, 5, 8, 50), true, {}},
      {Ora(2026, 3, 5, 8, 50), Ora(2026, 3, 5, 17, 55), false, {}},
      {Ora(2026, 3, 8, 17, 0), Ora(2026, 3, 8, 18, 0), false, {}},
      {Ora(2026, 3, 11, 8, 0), Ora(2026, 3, 13, 12, 0), false, {}},
      {Ora(2026, 3, 13, 11, 0), Ora(2026, 3, 13, 12, 30), true, {}},
      {Ora(2026, 3, 13, 12, 30), Ora(2026, 3, 13, 13, 30), false,
       [&] {
         // Its alarm is at 13:25, inside the range of this check and of the next one.
         Scrivi(Personale(), "nuovo",
                Evento("nuovo", "DTSTART:20260313T134000\r\nDTEND:20260313T140000\r\n", {Allarme("-PT15M")}));
       }},
      {Ora(2026, 3, 13, 13, 20), Ora(2026, 3, 13, 13, 30), false, {}},
      {Ora(2026, 3, 19, 8, 0), Ora(2026, 3, 19, 17, 55), false,
       [&] {
         const auto f = S().FileEvento(Personale(), "giorno");
         // The series moves from 09:00 to 07:00 with the alarm at 06:55, outside this check's
         // range. An expansion kept from before would still give 08:45, which the fresh calendar
         // does not.
         veltest::ScriviFile(f, Evento("giorno", "DTSTART:20240105T070000\r\nDTEND:20240105T080000\r\n",
                                       {Allarme("-PT5M")}, "RRULE:FREQ=DAILY\r\n"));
         // Moves the file's time clearly forward, so that it differs from the old one even if the
         // file system's clock is coarse.
         std::filesystem::last_write_time(f, std::filesystem::last_write_time(f) + std::chrono::seconds(5));
       }},
      {Ora(2026, 3, 30, 6, 0), Ora(2026, 4, 2, 7, 0), true, {}},
  };
  for (size_t i = 0; i < controlli.size(); ++i) {
    SCOPED_TRACE("check " + std::to_string(i));
    const auto& c = controlli[i];
    // The change comes before both calendars are asked, so they read the same files.
    if (c.prima) c.prima();
    const auto nostri = C().Promemoria(c.dal, c.al, c.recupero);
    // Opened on the same directory and clock, but with nothing in memory from the earlier checks.
    VelCalendario fresco(C().Store().Cartella(), nullptr, orologio_);
    const auto attesi = fresco.Promemoria(c.dal, c.al, c.recupero);
    std::vector<std::string> a, b;
    // The key says nothing about sound, so it is added here; otherwise a wrong Suono would pass
    // unnoticed.
    for (const auto& p : nostri) a.push_back(p.Chiave() + (p.Suono ? " sound" : ""));
    for (const auto& p : attesi) b.push_back(p.Chiave() + (p.Suono ? " sound" : ""));
    EXPECT_EQ(a, b);
    // Two empty lists would be equal too, so every range is chosen to hold at least one reminder.
    EXPECT_FALSE(b.empty());
  }
}

}  // namespace velcalendario_promemoria_test
