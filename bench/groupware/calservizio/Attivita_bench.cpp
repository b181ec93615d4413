// Two figures of the calendar service's task and reminder side.
//  1. One reminder check (the 30-second range, with catch-up, as the main window asks) over N
//     series (5,000 by default: daily series begun two years ago, weekly ones, single events, all
//     with alarms). Goal: under 20 ms.
//  2. One task pass over a CalDAV list of M tasks (2,000 by default) on a Radicale on loopback
//     (HTTPS with the test CA): send nothing, list, download every task, merge and write the file;
//     side by side with python3-caldav fetching the same todos. Goal: no slower.
//
//   bench_groupware_calservizio_attivita [series] [tasks] [runs]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "foundation/schema/VelJson.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calservizio/VelCalendario.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Radicale.h"
#include "tests/support/VelTest.h"

namespace {

// Returns a whole calendar with one event, its kind chosen by i % 3: daily, weekly or single. The
// UID must stay equal to the name main passes to FileEvento for the same i.
std::string Serie(int i) {
  std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvesi Ingegneria//Velastro//IT\r\nBEGIN:VEVENT\r\nUID:s-" +
                  std::to_string(i) + "@velastro\r\nDTSTAMP:20260101T000000Z\r\n";
  char ora[8];
  // The minutes equal 5 * (i % 12), so they move with the hour and only twelve times occur, from
  // 070000 to 185500; i = 14 gives 091000.
  std::snprintf(ora, sizeof ora, "%02d%02d00", 7 + i % 12, (i * 5) % 60);
  if (i % 3 == 0) {
    // The rule has no end, so a check on 5 March 2026 looks at a series begun 790 days earlier.
    t += std::string("DTSTART:20240105T") + ora + "\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\n";
  } else if (i % 3 == 1) {
    // 6 January 2025 is a Monday, so the start is itself one of the rule's days. The check in main
    // falls on a Thursday, the other one.
    t += std::string("DTSTART:20250106T") + ora + "\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,TH\r\n";
  } else {
    char giorno[16];
    // Here i % 3 is 2, so the month can only be 3, 6, 9 or 12; i = 2 gives 20260303.
    std::snprintf(giorno, sizeof giorno, "2026%02d%02d", 1 + i % 12, 1 + i % 28);
    t += "DTSTART:" + std::string(giorno) + "T" + ora + "\r\nDURATION:PT30M\r\n";
  }
  t += "SUMMARY:Promemoria " + std::to_string(i) +
       "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
       "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-P1D\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int volte = argc > 3 ? std::atoi(argv[3]) : 3;
  // The start times above carry neither a Z nor a zone, so they mean local time. The zone is fixed
  // before any conversion so that results do not depend on the machine.
  setenv("TZ", "Europe/Rome", 1);
  const auto dir = std::filesystem::temp_directory_path() / ("vel-bench-attivita-" + std::to_string(getpid()));

  // 1. Reminders.
  {
    VelCalendario cal(dir / "promemoria", nullptr);
    const std::string id = cal.Calendari().at(0).Id;
    for (int i = 0; i < n; ++i) {
      // Files are put straight where the store expects them, so creating the events through the
      // service costs no time here. Each stream closes at the end of its round, before Precarica
      // runs.
      std::ofstream f(cal.Store().FileEvento(id, "s-" + std::to_string(i) + "@velastro"), std::ios::binary);
      f << Serie(i);
    }
    cal.Precarica();
    // 09:45 in Rome on 5 March 2026, still winter time, is 08:45 UTC. The range starts 30 seconds
    // earlier with the same offset.
    const WDataOraOffset al = WDataOraOffset::LocaleDaUtc(WTempo::UtcDaLocale(WTempo::Ticks({2026, 3, 5, 9, 45, 0, 0})));
    const WDataOraOffset dal{al.Ticks - 30 * TicksPerSecondo, al.OffsetMinuti};
    size_t trovati = 0;
    (void)cal.Promemoria(dal, al, true);  // the store's parse cache filled, as after Precarica
    const double t = velbench::Migliore(volte * 3, [&] { trovati = cal.Promemoria(dal, al, true).size(); });
    size_t senza = 0;
    // The same check without catch-up, and below it the series list alone, show how much of the
    // first figure each part accounts for.
    const double t2 = velbench::Migliore(volte * 3, [&] { senza = cal.Promemoria(dal, al, false).size(); });
    const double t3 = velbench::Migliore(volte * 3, [&] { (void)cal.Store().Serie(); });
    std::printf("reminder check over %d series: %.2f ms with catch-up (%zu due), %.2f ms without (%zu due); "
                "the store's series list alone %.2f ms; goal < 20 ms\n",
                n, t * 1000, trovati, t2 * 1000, senza, t3 * 1000);
  }

  // 2. A task pass against Radicale, and python3-caldav on the same todos.
  if (!velpeer::RadicaleProva::Programma()) {
    // A missing Radicale is not a failure: the reminder figures are already printed, so the run
    // ends with 0 after removing its folder.
    std::fprintf(stderr, "radicale missing: task pass not measured\n");
    std::filesystem::remove_all(dir);
    return 0;
  }
  velpeer::RadicaleProva server;
  const std::string utente = "misura", password = "parola-misura";
  server.AggiungiUtente(utente, password);
  auto cartella = server.Archivio() / "collection-root" / utente / "compiti";
  std::filesystem::create_directories(cartella);
  // This properties file makes Radicale treat the folder as a calendar collection that holds
  // tasks.
  std::ofstream(cartella / ".Radicale.props")
      << R"({"C:supported-calendar-component-set": "VTODO", "D:displayname": "Compiti", "tag": "VCALENDAR"})";
  for (int i = 0; i < m; ++i) {
    std::ofstream f(cartella / ("t-" + std::to_string(i) + ".ics"), std::ios::binary);
    // The month is a single digit after "20260", which is why it runs from 1 to 9: i = 10 gives
    // 20260215.
    f << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//misura//IT\r\nBEGIN:VTODO\r\nUID:t-" << i
      << "\r\nDTSTAMP:20240101T000000Z\r\nLAST-MODIFIED:20240101T000000Z\r\nSUMMARY:Attivita numero " << i
      << "\r\nDESCRIPTION:Note di qualche parola\\, con virgole e accenti: è così.\r\nDUE;VALUE=DATE:20260"
      << (1 + i % 9) << "15\r\nPRIORITY:" << (i % 3 == 0 ? 1 : 5) << "\r\nSTATUS:"
      << (i % 4 == 0 ? "COMPLETED" : "NEEDS-ACTION") << "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  }
  // Declared before the calendar, which receives its address, so that it is destroyed after it.
  velbench::SegretiMemoria segreti;
  // User and password are joined by a newline under the same key that the list below names in
  // Account; the two must match.
  segreti.Salva("caldav-misura", utente + "\n" + password);
  VelCalendario cal(dir / "attivita", &segreti);
  WCalRemoto::Opzioni o;
  o.Http.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  o.TempoRichiesta = std::chrono::seconds(300);
  cal.ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti, std::nullopt, std::nullopt, std::move(o)));
  {
    // The lock covers the change to Elenchi and is released at the end of the block, before the
    // first pass starts.
    auto lk = cal.BloccoAttivita();
    VelElencoAttivita e;
    e.Nome = "Compiti";
    e.Tipo = VelTipoElencoAttivita::CalDav;
    e.Url = server.Base() + "/" + utente + "/compiti/";
    e.Account = "caldav-misura";
    cal.Dati().Elenchi.push_back(e);
  }
  cal.SincronizzaAttivitaAsync();  // warms Radicale's item cache, as python3-caldav's first run would
  const double cpu0 = velbench::CpuSecondi();
  const double nostro = velbench::Migliore(volte, [&] { cal.SincronizzaAttivitaAsync(); });
  const double cpu = (velbench::CpuSecondi() - cpu0) / volte;
  // Counted as soon as the last pass returns, so this relies on the pass being complete by then,
  // whatever the name of the call suggests. A wrong count is reported, but the timing is still
  // printed.
  const size_t lette = cal.Attivita().size();
  if (lette != static_cast<size_t>(m)) std::fprintf(stderr, "read %zu of %d tasks\n", lette, m);

  std::string uscita;
  auto script = veltest::Sorgenti() / "tests/groupware/calservizio/attivita_peer.py";
  int rc = velpeer::Esegui({"/usr/bin/python3", script.string(), server.Base() + "/", utente, password,
                            velpeer::CaProva::Condivisa().Ca.string(),
                            R"([{"scarica":"compiti","volte":)" + std::to_string(volte) + "}]"},
                           &uscita);
  double loro = -1;
  if (rc == 0) {
    // Parsing starts at the last '[' so that output printed before the result is skipped; the
    // result must therefore hold no inner array.
    auto v = VelJsonValore::Leggi(uscita.substr(uscita.rfind('[')));
    loro = std::atof(v.Elementi.at(0).Membro("secondi")->Testo.c_str());
  } else {
    std::fprintf(stderr, "python3-caldav failed: %s\n", uscita.c_str());
  }
  // The ratio is ours over theirs: 1.5 s against 2.0 s prints 0.75, so below 1 this client is the
  // faster. If the peer failed, its time shows as -1 and the ratio as 0.
  std::printf("task pass over %d todos on Radicale: Velastro %.3f s (client CPU %.3f s a pass), python3-caldav "
              "(todos fetched and parsed) %.3f s, ratio %.2f\n",
              m, nostro, cpu, loro, loro > 0 ? nostro / loro : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}
