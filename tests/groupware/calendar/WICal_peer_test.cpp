// Differential checks against Debian's python3-icalendar, python3-dateutil and
// python3-recurring-ical-events. Every divergence allowed below is a rule named in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "groupware/calendar/WCalEspansione.h"
#include "groupware/calendar/WCalFusi.h"
#include "groupware/calendar/WICal.h"
#include "groupware/calendar/WRecurrenceRule.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace {

// Keeps a value on one line and inside one tab-separated field. The backslash is doubled too, so a
// literal backslash followed by n stays distinct from a real line break.
std::string Esc(std::string_view s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '\\':
        r += "\\\\";
        break;
      case '\t':
        r += "\\t";
        break;
      case '\n':
        r += "\\n";
        break;
      case '\r':
        r += "\\r";
        break;
      default:
        r.push_back(c);
    }
  }
  return r;
}

// The same listing as data/icalendar_legge.py, from this model.
std::string Elenco(const std::string& nome, const std::string& testo) {
  std::string out = "F\t" + nome + "\n";
  auto radici = WICal::Analizza(testo);
  // Components depth first.
  std::vector<const WICalComponente*> pila;
  // Pushed in reverse because the stack returns the last one first, so the first root is visited
  // first. The raw pointers stay valid because radici owns the tree until the function returns.
  for (auto it = radici.rbegin(); it != radici.rend(); ++it) pila.push_back(it->get());
  std::vector<std::string> proprieta;
  std::vector<const WICalComponente*> ordine;
  while (!pila.empty()) {
    const WICalComponente* c = pila.back();
    pila.pop_back();
    // A parent is recorded before its children are pushed, and the children are again pushed in
    // reverse. A calendar holding a VTIMEZONE with a STANDARD and then a VEVENT is listed in just
    // that order.
    ordine.push_back(c);
    for (auto it = c->Figli.rbegin(); it != c->Figli.rend(); ++it) pila.push_back(it->get());
  }
  for (const auto* c : ordine) out += "C\t" + c->Nome + "\n";
  for (const auto* c : ordine)
    for (const auto& p : c->Proprieta) {
      std::vector<std::string> parametri;
      for (const auto& [n, v] : p.Parametri()) {
        // Parameter names ignore case and their order carries no meaning, so names are raised to
        // upper case and the pairs sorted before joining. Values keep their spelling.
        std::string k = n;
        for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        parametri.push_back(k + "=" + v);
      }
      std::sort(parametri.begin(), parametri.end());
      std::string unite;
      for (size_t i = 0; i < parametri.size(); ++i) unite += (i ? ";" : "") + parametri[i];
      // The calendar's own escaping is undone first and the listing's applied after it, so both
      // sides compare the decoded text.
      out += "P\t" + c->Nome + "\t" + p.Nome + "\t" + unite + "\t" + Esc(WICal::SenzaEscape(p.Valore)) + "\n";
    }
  return out;
}

// An empty line inside the text is kept as an empty string, but a final line break adds none. The
// rule test relies on both: an empty line is a rule without occurrences, and the line count must
// match the number of cases.
std::vector<std::string> Righe(const std::string& s) {
  std::vector<std::string> r;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) r.push_back(l);
  return r;
}

TEST(WICalPeer, IcalendarLeggeGliStessiComponentiEValori) {
  // The module is imported on its own first, so a missing package is told apart from a script that
  // fails.
  VEL_RICHIEDI_PEER(velpeer::Esegui({"/usr/bin/python3", "-c", "import icalendar"}) == 0, "python3-icalendar");
  const auto dati = veltest::Fixture("groupware/calendar/data");
  for (const char* nome : {"outlook.ics", "google.ics", "server.ics"}) {
    std::string uscita;
    ASSERT_EQ(
        velpeer::Esegui({"/usr/bin/python3", (dati / "icalendar_legge.py").string(), (dati / nome).string()}, &uscita),
        0)
        << uscita;
    // Properties are compared as a multiset per component kind: python lists them in document
    // order, this listing component by component.
    auto loro = Righe(uscita), nostre = Righe(Elenco(nome, veltest::LeggiFile(dati / nome)));
    std::vector<std::string> cLoro, cNostre, pLoro, pNostre;
    for (auto& l : loro) (l.starts_with("P\t") ? pLoro : cLoro).push_back(l);
    for (auto& l : nostre) (l.starts_with("P\t") ? pNostre : cNostre).push_back(l);
    // Component lines keep their order in the comparison, so a change in how the tree is walked
    // breaks this check even when the same components are found.
    EXPECT_EQ(cNostre, cLoro) << nome;
    std::sort(pLoro.begin(), pLoro.end());
    std::sort(pNostre.begin(), pNostre.end());
    EXPECT_EQ(pNostre, pLoro) << nome;
    // Two empty listings would also be equal, so a minimum number of properties is required.
    EXPECT_GT(pLoro.size(), 20u);
  }
}

// Empty text gives no fields rather than one empty field, so a rule without occurrences becomes an
// empty list. Otherwise empty fields are kept: "a," gives "a" and an empty string.
std::vector<std::string> Dividi(const std::string& s, char sep) {
  std::vector<std::string> r;
  if (s.empty()) return r;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    r.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return r;
}

int64_t T(int a, int me, int g, int o = 0, int mi = 0) { return WTempo::Ticks(WDataCivile{a, me, g, o, mi, 0, 0}); }

TEST(WRecurrencePeer, DateutilEspandeLeStesseRegole) {
  VEL_RICHIEDI_PEER(velpeer::Esegui({"/usr/bin/python3", "-c", "import dateutil.rrule"}) == 0, "python3-dateutil");
  // The second column lists the frequency letters a part is tried with, and an asterisk means all
  // four. MY, for instance, limits a part to monthly and yearly rules.
  const char* parti[][2] = {
      {"", "*"},
      {"BYDAY=MO,WE,FR", "*"},
      {"BYDAY=2TU", "MY"},
      {"BYDAY=-1FR,1MO", "MY"},
      {"BYDAY=20MO,-1SU", "Y"},
      {"BYDAY=1MO", "WD"},  // ordinals are ignored for weekly and daily rules
      {"BYMONTHDAY=1,15,-1", "*"},
      {"BYMONTHDAY=31", "*"},
      {"BYMONTHDAY=-3", "*"},
      {"BYMONTH=1,3,7", "*"},
      {"BYMONTH=12", "*"},
      {"BYMONTH=3;BYDAY=-1SU", "MY"},
      {"BYMONTH=2,8;BYMONTHDAY=29", "MY"},
      {"BYYEARDAY=1,100,-1", "Y"},
      {"BYYEARDAY=60", "*"},
      {"BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "*"},
      {"BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1,2", "MYW"},
      {"BYDAY=SA,SU;BYSETPOS=3", "MY"},
      {"BYMONTHDAY=13;BYDAY=FR", "*"},
      {"WKST=SU;BYDAY=MO,SU", "W"},
      {"WKST=TH;BYDAY=TU,FR", "W"},
  };
  // The years set the length of the window. Rarer frequencies get a longer one, so that a yearly
  // rule still yields a useful number of starts.
  struct Frequenza {
    const char* nome;
    char sigla;
    int anni;
  } frequenze[] = {{"YEARLY", 'Y', 30}, {"MONTHLY", 'M', 6}, {"WEEKLY", 'W', 3}, {"DAILY", 'D', 2}};
  const char* fini[] = {"", ";COUNT=5", ";COUNT=40", ";UNTIL=20260310T090000", ";UNTIL=20250303"};
  // Days 29 and 31 do not exist in every month or year, 31 December at 23:00 lies next to a year's
  // end, and the last start falls on midnight.
  const int64_t inizi[] = {T(2024, 2, 29, 9), T(2024, 1, 31, 10, 30), T(2023, 12, 31, 23), T(2021, 3, 15, 0)};
  const int64_t massimo = 120;

  struct Caso {
    int64_t inizio, fine;
    std::string regola;
  };
  std::vector<Caso> casi;
  for (const auto& f : frequenze)
    for (const auto& p : parti) {
      std::string ammesse = p[1];
      if (ammesse != "*" && ammesse.find(f.sigla) == std::string::npos) continue;
      for (int intervallo : {1, 2}) {
        // A monthly rule every other month from an even month never meets BYMONTH=1,3,7: dateutil
        // walks such a rule to the year 9999, this model stops after 5000 empty periods.
        if (f.sigla == 'M' && intervallo == 2 && std::string_view(p[0]).find("BYMONTH=") != std::string_view::npos)
          continue;
        for (const char* fine : fini)
          for (int64_t s : inizi) {
            std::string r = std::string("FREQ=") + f.nome;
            if (intervallo > 1) r += ";INTERVAL=" + std::to_string(intervallo);
            if (*p[0]) r += std::string(";") + p[0];
            r += fine;
            WDataCivile c = WTempo::Civile(s);
            c.Anno += f.anni;
            // The shifted year may lack the day: 29 February 2024 plus 30 years would be 29
            // February 2054, which does not exist, so the window ends on 28 February. The same
            // limit applies to the starts on the 31st.
            c.Giorno = std::min(c.Giorno, 28);
            casi.push_back({s, WTempo::Ticks(c), r});
          }
      }
    }
  veltest::CartellaTemporanea dir;
  std::string ingresso;
  for (const auto& c : casi)
    ingresso +=
        WCalTesto(c.inizio) + "\t" + c.regola + "\t" + WCalTesto(c.fine) + "\t" + std::to_string(massimo) + "\n";
  // All cases go to one run of the script, one per line, instead of starting Python for each rule.
  // The answer is matched by line number alone, so the order of casi must not change after this.
  veltest::ScriviFile(dir / "regole.txt", ingresso);
  std::string uscita;
  ASSERT_EQ(
      velpeer::Esegui({"/usr/bin/python3", veltest::Fixture("groupware/calendar/data/dateutil_espandi.py").string(),
                       (dir / "regole.txt").string()},
                      &uscita),
      0)
      << uscita.substr(0, 2000);
  auto righe = Righe(uscita);
  // This must stop the test, because the loop below indexes righe with the case number.
  ASSERT_EQ(righe.size(), casi.size());
  int diverse = 0, regolaDtstart = 0, regolaSettimana = 0;
  for (size_t i = 0; i < casi.size(); ++i) {
    const Caso& c = casi[i];
    auto r = WRecurrenceRule::Analizza(c.regola);
    ASSERT_TRUE(r);
    std::vector<std::string> nostre;
    for (int64_t t : WRecurrence::Espandi(*r, c.inizio, c.fine, massimo)) nostre.push_back(WCalTesto(t));
    std::vector<std::string> loro = Dividi(righe[i], ',');
    // Rule "DTSTART counts": the first start is always an occurrence and counts toward COUNT and
    // the maximum, even when the rule would not produce it.
    const std::string s = WCalTesto(c.inizio);
    // Adding the start can make the peer's list one too long. With COUNT=5 and BYDAY=MO,WE,FR from
    // Thursday 29 February 2024, dateutil gives five later dates; with the start there are six,
    // and the cut brings them back to five.
    int64_t limite = massimo;
    if (r->Conteggio) limite = std::min<int64_t>(limite, *r->Conteggio);
    if (std::find(loro.begin(), loro.end(), s) == loro.end()) {
      loro.insert(loro.begin(), s);
      ++regolaDtstart;
    }
    if (static_cast<int64_t>(loro.size()) > limite) loro.resize(static_cast<size_t>(limite));
    // Rule "whole first week": a weekly rule's first period is the whole week that holds DTSTART
    // (from WKST), and BYSETPOS chooses among all its days; dateutil cuts that week at DTSTART.
    // Starts of the first week are left out of the comparison, and so are such rules with COUNT.
    if (r->Frequenza == "WEEKLY" && !r->Posizioni.empty()) {
      // Different starts in the first week use up COUNT differently, which shifts where the series
      // ends, so dropping that week would not make the lists comparable.
      if (r->Conteggio) continue;
      const int64_t giorno = c.inizio / TicksPerGiorno;
      // Steps back to the first day of the week and then seven days on; adding 7 before the
      // remainder keeps a negative difference in range. For Thursday 29 February 2024 with weeks
      // from Monday, three days back is the 26th, so the week ends at midnight on 4 March.
      const int64_t fineSettimana =
          (giorno - (WTempo::GiornoSettimana(c.inizio) - r->InizioSettimana + 7) % 7 + 7) * TicksPerGiorno;
      // Comparing texts works as comparing times because they have a fixed width and begin with
      // the year. The series start itself is kept, since both lists hold it by now.
      auto primaSettimana = [&](const std::string& x) { return x != s && x < WCalTesto(fineSettimana); };
      std::erase_if(nostre, primaSettimana);
      std::erase_if(loro, primaSettimana);
      const size_t n = std::min(nostre.size(), loro.size());  // the maximum counted different starts
      nostre.resize(n);
      loro.resize(n);
      ++regolaSettimana;
    }
    // The counter grows only when the lists differ, because the second operand is not evaluated
    // otherwise. Details are printed for the first five cases, while the count goes on for the
    // final check.
    if (nostre != loro && diverse++ < 5)
      ADD_FAILURE() << c.regola << " da " << s << "\n nostre: " << ::testing::PrintToString(nostre)
                    << "\n dateutil: " << ::testing::PrintToString(loro);
  }
  EXPECT_EQ(diverse, 0) << "su " << casi.size() << " regole";
  // Both allowances must have been used at least once; otherwise the cases would no longer reach
  // the rules they exist for.
  EXPECT_GT(regolaDtstart, 0);
  EXPECT_GT(regolaSettimana, 0);
}

TEST(WCalEspansionePeer, RecurringIcalEventsEspandeLeStesseSerie) {
  VEL_RICHIEDI_PEER(velpeer::Esegui({"/usr/bin/python3", "-c", "import recurring_ical_events"}) == 0,
                    "python3-recurring-ical-events");
  // Series with rules, overrides, EXDATE and RDATE in system zones, in UTC and all day.
  std::string corpo;
  int n = 0;
  const char* zone[] = {"Europe/Rome", "America/New_York"};
  // Some rules have a UTC UNTIL while the series runs in local time, so the limit has to be
  // converted through the zone before it is compared.
  const char* regole[] = {"FREQ=DAILY;COUNT=20",
                          "FREQ=WEEKLY;BYDAY=MO,WE,FR;UNTIL=20240415T000000Z",
                          "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH",
                          "FREQ=MONTHLY;BYDAY=-1FR",
                          "FREQ=MONTHLY;BYMONTHDAY=1,15",
                          "FREQ=YEARLY;BYMONTH=3,10;BYDAY=-1SU",
                          "FREQ=DAILY;INTERVAL=3;UNTIL=20240601T120000Z"};
  for (const char* z : zone)
    for (const char* r : regole) {
      std::string uid = "s" + std::to_string(++n);
      std::string tz = std::string(";TZID=") + z;
      // Starts that the rule itself produces (first Friday of the last ones, and so on).
      std::string inizio = std::string_view(r).find("-1FR") != std::string_view::npos       ? "20240126T090000"
                           : std::string_view(r).find("-1SU") != std::string_view::npos     ? "20240331T103000"
                           : std::string_view(r).find("MO,WE,FR") != std::string_view::npos ? "20240304T180000"
                           : std::string_view(r).find("TU,TH") != std::string_view::npos    ? "20240305T073000"
                           : std::string_view(r).find("1,15") != std::string_view::npos     ? "20240301T090000"
                                                                                            : "20240309T233000";
      // The first EXDATE removes two starts of the MO,WE,FR series and matches nothing in the
      // others. The second puts day 12 into the start: 20240309T233000 gives 20240312T233000,
      // which the daily series do produce, while for other series it names a time that is not a
      // start and must have no effect.
      corpo += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:Serie " + uid + "\r\nDTSTART" + tz + ":" + inizio +
               "\r\nDURATION:PT45M\r\nRRULE:" + r + "\r\nEXDATE" + tz + ":20240311T180000,20240315T180000\r\n" +
               "EXDATE" + tz + ":" + inizio.substr(0, 6) + "12" + inizio.substr(8) + "\r\n" + "RDATE" + tz +
               ":20240320T121500\r\nEND:VEVENT\r\n";
      // An override moving the second start of the series by two hours.
      auto regola = WRecurrenceRule::Analizza(r);
      auto t = WCalTempo::Analizza(inizio);
      // A maximum of two is enough, as the first entry is the series start and the second is the
      // one to move. From Monday 4 March at 18:00 with MO,WE,FR that is Wednesday 6 March at
      // 18:00, moved to 20:00 wall time.
      auto due = WRecurrence::Espandi(*regola, t->Muro, INT64_MAX, 2);
      if (due.size() == 2) {
        corpo += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:Spostata " + uid + "\r\nRECURRENCE-ID" + tz + ":" +
                 WCalTesto(due[1]) + "\r\nDTSTART" + tz + ":" + WCalTesto(due[1] + 2 * TicksPerOra) +
                 "\r\nDURATION:PT45M\r\nEND:VEVENT\r\n";
      }
    }
  // The end date of an all-day event is exclusive: 25 to 28 March covers three days. The monthly
  // event falls on the last day of each month, with 30 April taken out.
  corpo +=
      "BEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:In UTC\r\nDTSTART:20240301T220000Z\r\nDTEND:20240301T230000Z\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE:20240315T220000Z\r\nRDATE:20240302T050000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:g1\r\nSUMMARY:Tutto il "
      "giorno\r\nDTSTART;VALUE=DATE:20240229\r\nDTEND;VALUE=DATE:20240301\r\n"
      "RRULE:FREQ=MONTHLY;BYMONTHDAY=-1\r\nEXDATE;VALUE=DATE:20240430\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:g2\r\nSUMMARY:Ferie\r\nDTSTART;VALUE=DATE:20240325\r\nDTEND;VALUE=DATE:20240328\r\nEND:"
      "VEVENT\r\n";
  const std::string testo = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Prova//IT\r\n" + corpo + "END:VCALENDAR\r\n";
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "serie.ics", testo);
  // Each window is two eight-digit dates around a hyphen, and the slices at 0 and 9 below depend
  // on that width. The same strings go to the script and into the W lines.
  const char* finestre[] = {"20240301-20240401", "20240401-20240501", "20240101-20250101", "20241001-20241101"};
  std::vector<std::string> argv{"/usr/bin/python3",
                                veltest::Fixture("groupware/calendar/data/recurring_espandi.py").string(),
                                (dir / "serie.ics").string()};
  for (const char* f : finestre) argv.push_back(f);
  std::string uscita;
  ASSERT_EQ(velpeer::Esegui(argv, &uscita), 0) << uscita.substr(0, 3000);

  auto radice = WICal::Analizza(testo).at(0);
  WCalFusi fusi = WCalFusi::Da(*radice);
  std::vector<std::shared_ptr<const WCalEvento>> eventi;
  for (const auto& ev : radice->FigliDi("VEVENT"))
    eventi.push_back(std::make_shared<const WCalEvento>(WCalEvento::DaComponente(ev)));
  std::string nostre;
  size_t totale = 0;
  for (const char* f : finestre) {
    nostre += std::string("W\t") + f + "\n";
    std::string_view fv(f);
    auto giorno = [](std::string_view s) {
      return WTempo::Ticks(WDataCivile{std::stoi(std::string(s.substr(0, 4))), std::stoi(std::string(s.substr(4, 2))),
                                       std::stoi(std::string(s.substr(6, 2))), 0, 0, 0, 0});
    };
    // The window's days are local days (the tests' zone), as the peer reads dates.
    WDataOraOffset w0 = WDataOraOffset::LocaleDaUtc(WTempo::UtcDaLocale(giorno(fv.substr(0, 8))));
    WDataOraOffset w1 = WDataOraOffset::LocaleDaUtc(WTempo::UtcDaLocale(giorno(fv.substr(9, 8))));
    std::vector<std::string> righe;
    for (const auto& o : WCalEspansione::Occorrenze(eventi, fusi, w0, w1, 2000)) {
      // An all-day occurrence is written as D and its date, without any zone. A timed one is
      // written in UTC, so a wrong offset shows up as a different row: 18:00 in Rome on 4 March
      // must read 20240304T170000.
      std::string inizio =
          o.TuttoIlGiorno ? "D" + WCalTesto(o.GiornoInizio).substr(0, 8) : WCalTesto(o.Inizio.UtcTicks());
      righe.push_back(o.Evento->Uid + "\t" + inizio + "\t" + o.Evento->Titolo);
    }
    totale += righe.size();
    // Sorted within each window, because the final comparison goes row by row and occurrences may
    // share a start.
    std::sort(righe.begin(), righe.end());
    for (const auto& r : righe) nostre += r + "\n";
  }
  auto a = Righe(nostre), b = Righe(uscita);
  std::string diff;
  for (const auto& r : a)
    if (std::find(b.begin(), b.end(), r) == b.end()) diff += "solo nostra: " + r + "\n";
  for (const auto& r : b)
    if (std::find(a.begin(), a.end(), r) == a.end()) diff += "solo loro:   " + r + "\n";
  // The searches above only ask whether a row exists somewhere, so a duplicate or a row under the
  // wrong window would go unreported. The row counts and the first differing row reveal those.
  if (a.size() != b.size()) diff += "righe: " + std::to_string(a.size()) + " / " + std::to_string(b.size()) + "\n";
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) {
      diff += "prima differenza alla riga " + std::to_string(i) + ": " + a[i] + " / " + b[i] + "\n";
      break;
    }
  EXPECT_TRUE(a == b) << diff;
  // Keeps two nearly empty listings from passing as agreement.
  EXPECT_GT(totale, 200u);
}

}  // namespace
