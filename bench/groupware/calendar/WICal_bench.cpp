// Reads and writes a calendar of 20,000 events and expands daily, weekly and monthly rules over a
// year, then times the same work in python3-icalendar and python3-dateutil on the same bytes in
// the same run, and prints both figures with their ratio.
//
//   bench_groupware_calendar [events]

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/Misure.h"
#include "groupware/calendar/WCalEvento.h"
#include "groupware/calendar/WICal.h"
#include "groupware/calendar/WRecurrenceRule.h"

namespace {

using velbench::Adesso;
using velbench::Migliore;

// The calendar header and time zone are written by hand and each event is appended by WICal's own
// writer, so the Python peer reads bytes that this library produced. The text depends only on the
// number of events.
std::string Calendario(int eventi) {
  std::string t =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Prova//IT\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Rome\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
      "END:STANDARD\r\nEND:VTIMEZONE\r\n";
  for (int i = 0; i < eventi; ++i) {
    WICalComponente e("VEVENT");
    char giorno[16];
    // Days stop at 28 so that the date exists in every month: i = 30 gives 20240703.
    std::snprintf(giorno, sizeof giorno, "2024%02d%02d", 1 + i % 12, 1 + i % 28);
    e.ImpostaTesto("UID", "evento-" + std::to_string(i) + "@prova.example");
    e.Imposta("DTSTAMP", "20240101T000000Z");
    // Comma and semicolon are special in iCalendar text, so this value goes through ImpostaTesto.
    // The rule below uses the same characters as syntax and goes through Imposta.
    e.ImpostaTesto("SUMMARY", "Riunione numero " + std::to_string(i) + ": bilancio, piano; città");
    if (i % 3 == 0)
      e.ImpostaTesto("DESCRIPTION",
                     "Ordine del giorno:\n1. Budget, previsioni; risorse\n2. Varie ed eventuali — una descrizione "
                     "abbastanza lunga da essere ripiegata su più righe fisiche del file.");
    // Every fifth event is a whole day with no end; the others run from 09:00 to 10:30 in the zone
    // defined in the header. The tests on i overlap: event 20 is both a whole day and weekly.
    if (i % 5 == 0) {
      e.Imposta("DTSTART", giorno, {{"VALUE", "DATE"}});
    } else {
      e.Imposta("DTSTART", std::string(giorno) + "T090000", {{"TZID", "Europe/Rome"}});
      e.Imposta("DTEND", std::string(giorno) + "T103000", {{"TZID", "Europe/Rome"}});
    }
    if (i % 4 == 0) e.Imposta("RRULE", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10");
    // The comma inside the name makes the writer deal with a parameter value that iCalendar
    // requires to be quoted.
    e.Imposta("ORGANIZER", "mailto:capo@ditta.example", {{"CN", "Bianchi, Lucia"}});
    for (int k = 0; k < 2; ++k)
      e.Proprieta.push_back([&] {
        // The lambda is called on the spot, so push_back receives the finished property and the
        // reference to k is not kept.
        WICalProprieta p("ATTENDEE", "mailto:persona" + std::to_string(k) + "@ditta.example");
        p.ImpostaParametro("CN", "Persona " + std::to_string(k));
        p.ImpostaParametro("PARTSTAT", "NEEDS-ACTION");
        p.ImpostaParametro("RSVP", "TRUE");
        return p;
      }());
    auto a = std::make_shared<WICalComponente>("VALARM");
    a->Imposta("ACTION", "DISPLAY");
    a->Imposta("TRIGGER", "-PT15M");
    a->ImpostaTesto("DESCRIPTION", "Promemoria");
    e.Figli.push_back(a);
    WICal::Scrivi(t, e);
  }
  t += "END:VCALENDAR\r\n";
  return t;
}

// Prints one line per measure, a key, the best time in seconds and sometimes a count, which valore
// in main looks up by key; the keys must match those asked for there. Reading must run before
// writing, because to_ical works on the calendar it leaves in stato. Imports and loading the file
// fall outside the timings.
const char* kPython = R"(
import sys, time
from datetime import datetime
import icalendar
from dateutil.rrule import rrulestr
testo = open(sys.argv[1], 'rb').read()
def migliore(volte, f):
    m = 1e30
    for _ in range(volte):
        t0 = time.perf_counter(); f(); m = min(m, time.perf_counter() - t0)
    return m
stato = {}
def leggi():
    cal = icalendar.Calendar.from_ical(testo)
    stato['cal'] = cal
    stato['n'] = sum(1 for c in cal.walk('VEVENT'))
print('leggi', migliore(2, leggi), stato['n'])
print('scrivi', migliore(2, lambda: stato['cal'].to_ical()))
s = datetime(2024, 1, 1, 9, 0)
e = datetime(2025, 1, 1)
for nome, r in (('giornaliera', 'FREQ=DAILY'), ('settimanale', 'FREQ=WEEKLY;BYDAY=MO,WE,FR'), ('mensile', 'FREQ=MONTHLY;BYDAY=-1FR')):
    def espandi():
        for _ in range(100):
            stato['k'] = len(rrulestr(r, dtstart=s).between(s, e, inc=True))
    print(nome, migliore(3, espandi) / 100, stato['k'])
)";

}  // namespace

int main(int argc, char** argv) {
  const int eventi = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string testo = Calendario(eventi);
  // The process id keeps two runs at the same time from sharing a folder.
  const auto dir = std::filesystem::temp_directory_path() / ("vel-bench-ical-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Python opens it.
  std::ofstream(dir / "cal.ics", std::ios::binary) << testo;
  std::ofstream(dir / "b.py") << kPython;
  std::printf("calendario: %d eventi, %.1f MB\n", eventi, static_cast<double>(testo.size()) / 1e6);

  std::vector<std::shared_ptr<WICalComponente>> radici;
  size_t letti = 0;
  double tLeggi = Migliore(3, [&] {
    radici = WICal::Analizza(testo);
    // Reset in each pass, otherwise three passes would report three times the events. Our figure
    // also includes building a WCalEvento from each event, while the script only parses and
    // counts.
    letti = 0;
    for (const auto& ev : radici.at(0)->FigliDi("VEVENT")) {
      WCalEvento e = WCalEvento::DaComponente(ev);
      letti += !e.Uid.empty();
    }
  });
  std::string scritto;
  // Writes the tree left by the last reading pass, so it has to follow the reading.
  double tScrivi = Migliore(3, [&] { scritto = WICal::Scrivi(*radici.at(0)); });

  struct Regola {
    const char* nome;
    const char* testo;
  } regole[] = {{"giornaliera", "FREQ=DAILY"},
                {"settimanale", "FREQ=WEEKLY;BYDAY=MO,WE,FR"},
                {"mensile", "FREQ=MONTHLY;BYDAY=-1FR"}};
  // Same start and end as in the script: 09:00 on 1 January 2024 to midnight on 1 January 2025.
  // The daily rule has 366 occurrences in it, 2024 being a leap year.
  const int64_t s = WTempo::Ticks(WDataCivile{2024, 1, 1, 9, 0, 0, 0});
  const int64_t e = WTempo::Ticks(WDataCivile{2025, 1, 1, 0, 0, 0, 0});
  double tRegole[3];
  size_t quante[3];
  for (int i = 0; i < 3; ++i) {
    // The rule is parsed once, outside the timing; the script calls rrulestr inside its loop, so
    // the peer's figure includes parsing.
    auto r = *WRecurrenceRule::Analizza(regole[i].testo);
    tRegole[i] = Migliore(3,
                          [&] {
                            for (int k = 0; k < 100; ++k) quante[i] = WRecurrence::Espandi(r, s, e, 100000).size();
                          }) /
                 100;
  }

  // The peer, same bytes, same run.
  std::string comando = "/usr/bin/python3 " + (dir / "b.py").string() + " " + (dir / "cal.ics").string();
  // Only standard output is captured. If a Python package is missing, the error goes to the
  // terminal and the times not printed are shown as not available.
  FILE* p = popen(comando.c_str(), "r");
  std::string uscita;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) uscita += buf;
  // Waits for Python to end, so its input files are not removed while it is still running.
  if (p) pclose(p);
  std::filesystem::remove_all(dir);
  // For a line "leggi 1.25 20000" the key "leggi" gives 1.25, as atof stops at the second space. A
  // key that is not found gives 0, which riga takes as no figure.
  auto valore = [&](const char* chiave) {
    size_t i = uscita.find(std::string(chiave) + " ");
    return i == std::string::npos ? 0.0 : std::atof(uscita.c_str() + i + std::strlen(chiave) + 1);
  };
  // Takes seconds and prints milliseconds. The ratio is theirs over ours: 0.002 against 0.010
  // prints x5.0, so above 1 this library is the faster.
  auto riga = [&](const char* nome, double nostro, double loro, const char* peer) {
    if (loro > 0)
      std::printf("%-26s %10.3f ms   %s %10.3f ms   x%.1f\n", nome, nostro * 1e3, peer, loro * 1e3, loro / nostro);
    else
      std::printf("%-26s %10.3f ms   (%s non disponibile)\n", nome, nostro * 1e3, peer);
  };
  std::printf("eventi letti: %zu\n", letti);
  riga("lettura + WCalEvento", tLeggi, valore("leggi"), "python3-icalendar");
  riga("scrittura", tScrivi, valore("scrivi"), "python3-icalendar");
  for (int i = 0; i < 3; ++i) {
    char nome[64];
    std::snprintf(nome, sizeof nome, "regola %s (%zu)", regole[i].nome, quante[i]);
    riga(nome, tRegole[i], valore(regole[i].nome), "dateutil");
  }
  std::printf("CPU %.2f s, picco %ld MiB\n", velbench::CpuSecondi(), velbench::PiccoMiB());
  return 0;
}
