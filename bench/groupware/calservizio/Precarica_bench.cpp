// Writes a calendar store of N series (5,000 by default: a third recurring, a fifth all-day, every
// one with a zone, attendees and an alarm), then times the start-up read the service runs,
// `Precarica`, in three states: cold (no text cache: one open per series file), from the text
// cache (a new store that reads ".testi.cache" in one pass) and warm (the same store again, parsed
// series cached). It also times one month of occurrences for the views after the read.
//
//   bench_groupware_calservizio [series]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/Misure.h"
#include "groupware/calservizio/VelCalendario.h"

namespace {

using velbench::Adesso;
using velbench::Migliore;

const char* kZona =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Rome\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n";

std::string Serie(int i) {
  char giorno[16];
  std::snprintf(giorno, sizeof giorno, "2026%02d%02d", 1 + i % 12, 1 + i % 28);
  std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvesi Ingegneria//Velastro//IT\r\n";
  t += kZona;
  t += "BEGIN:VEVENT\r\nUID:serie-" + std::to_string(i) + "@velastro\r\nDTSTAMP:20260101T000000Z\r\n";
  if (i % 5 == 0) {
    t += "DTSTART;VALUE=DATE:" + std::string(giorno) + "\r\n";
  } else {
    t += "DTSTART;TZID=Europe/Rome:" + std::string(giorno) + "T090000\r\n";
    t += "DTEND;TZID=Europe/Rome:" + std::string(giorno) + "T103000\r\n";
  }
  if (i % 3 == 0) t += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=20\r\n";
  t += "SUMMARY:Riunione " + std::to_string(i) + " sul bilancio\r\nLOCATION:Sala " + std::to_string(i % 9) +
       "\r\nDESCRIPTION:Ordine del giorno: previsioni\\, risorse\\; varie ed eventuali.\r\n"
       "ORGANIZER;CN=Lucia Bianchi:mailto:lucia@ditta.example\r\n"
       "ATTENDEE;CN=Anna;PARTSTAT=ACCEPTED:mailto:anna@ditta.example\r\n"
       "ATTENDEE;CN=Bruno;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bruno@ditta.example\r\n"
       "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Promemoria\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
       "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const auto dir = std::filesystem::temp_directory_path() / ("vel-bench-calservizio-" + std::to_string(getpid()));
  const auto radice = dir / "calendario";
  std::string id;
  size_t byte = 0;
  {
    VelCalendario servizio(radice, nullptr);
    id = servizio.Calendari().at(0).Id;
    for (int i = 0; i < n; ++i) {
      const std::string testo = Serie(i);
      byte += testo.size();
      FILE* f = std::fopen(servizio.Store().FileEvento(id, "serie-" + std::to_string(i) + "@velastro").c_str(), "wb");
      std::fwrite(testo.data(), 1, testo.size(), f);
      std::fclose(f);
    }
  }
  std::printf("archivio: %d serie, %.1f MB di testo\n", n, static_cast<double>(byte) / 1e6);

  // Cold: no text cache, a new service each time (the files themselves sit in the page cache).
  double freddo = Migliore(3, [&] {
    std::filesystem::remove(radice / ".testi.cache");
    VelCalendario s(radice, nullptr);
    s.Precarica();
  });
  // The last cold run left a full text cache behind: a new service reads it in one pass.
  double daCache = Migliore(3, [&] {
    VelCalendario s(radice, nullptr);
    s.Precarica();
  });
  VelCalendario caldo(radice, nullptr);
  caldo.Precarica();
  double giaLetto = Migliore(3, [&] { caldo.Precarica(); });
  const int64_t da = WTempo::Ticks({2026, 3, 1, 0, 0, 0, 0});
  const int64_t a = WTempo::Ticks({2026, 4, 1, 0, 0, 0, 0});
  size_t righe = 0;
  double mese = Migliore(3, [&] { righe = caldo.Occorrenze(da, a, true).size(); });
  std::printf("Precarica a freddo (senza .testi.cache): %8.1f ms\n", freddo * 1e3);
  std::printf("Precarica dalla cache dei testi:         %8.1f ms  (%.1fx piu' veloce)\n", daCache * 1e3,
              freddo / daCache);
  std::printf("Precarica a caldo (serie gia' lette):    %8.1f ms\n", giaLetto * 1e3);
  std::printf("Occorrenze di un mese: %zu righe in %.1f ms\n", righe, mese * 1e3);
  std::printf("memoria di picco: %ld MiB\n", velbench::PiccoMiB());
  std::filesystem::remove_all(dir);
  return 0;
}
