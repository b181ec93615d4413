// The calendar and tasks tabs on Qt's offscreen platform over a store written here: a year of
// 10,000 events, 500 of them weekly series (their occurrences come on top), in a service that has
// read every series once (as at start-up). For each content the read (the service call the job
// runner makes) and the drawing (building the widgets, laying them out and painting one frame) are
// timed apart; the best of the repetitions is printed. Then the same steps taken in the tab itself,
// where the periods around the one shown are read ahead. Goals: a week step, the month view and the
// 60-day agenda under 50 ms each, a search under 100 ms, the tasks tab redrawn under 50 ms with
// 5,000 tasks.
//
//   bench_ui_calendario [repetitions]

#include <QApplication>
#include <QImage>
#include <QListWidget>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/Misure.h"
#include "engine/core/VelWorker.h"
#include "groupware/calservizio/VelCalendario.h"
#include "ui/calendario/AttivitaVista.h"
#include "ui/calendario/CalendarioVista.h"
#include "ui/kit/VelPosterUi.h"

namespace {

using velbench::Adesso;

std::string BenchCalendarioSerie(int i) {
  // Spread over 2026: day of the year from i, hours 8..17, every 20th a weekly series.
  const int giorno = i % 365;
  const int64_t t = WTempo::Ticks({2026, 1, 1, 0, 0, 0, 0}) + giorno * TicksPerGiorno;
  const auto c = WTempo::Civile(t);
  char inizio[32], fine[32];
  std::snprintf(inizio, sizeof inizio, "%04d%02d%02dT%02d%02d00", c.Anno, c.Mese, c.Giorno, 8 + i % 10, (i % 4) * 15);
  std::snprintf(fine, sizeof fine, "%04d%02d%02dT%02d%02d00", c.Anno, c.Mese, c.Giorno, 9 + i % 10, (i % 4) * 15);
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//IT\r\nBEGIN:VEVENT\r\nUID:ev-" + std::to_string(i) +
                  "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + inizio + "\r\nDTEND:" + fine + "\r\n";
  if (i % 20 == 0) s += "RRULE:FREQ=WEEKLY;COUNT=52\r\n";
  s += "SUMMARY:Riunione " + std::to_string(i) + "\r\nLOCATION:Sala " + std::to_string(i % 7) +
       "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return s;
}

double BenchCalendarioDisegna(QWidget* w) {
  const double t0 = Adesso();
  w->resize(1100, 800);
  w->show();
  QCoreApplication::processEvents();
  QImage img = w->grab().toImage();
  (void)img;
  const double t = Adesso() - t0;
  w->hide();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  VelPosterUi::Installa();  // results of the job runner reach the interface thread through it
  const int ripetizioni = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto dir = std::filesystem::temp_directory_path() / ("vel-bench-calendario-" + std::to_string(getpid()));
  VelCalendario servizio(dir / "calendario", nullptr);
  const std::string id = servizio.Calendari().at(0).Id;
  const int eventi = std::getenv("VEL_BENCH_EVENTI") ? std::atoi(std::getenv("VEL_BENCH_EVENTI")) : 10000;
  for (int i = 0; i < eventi; ++i) {
    const std::string testo = BenchCalendarioSerie(i);
    FILE* f = std::fopen(servizio.Store().FileEvento(id, "ev-" + std::to_string(i)).c_str(), "wb");
    std::fwrite(testo.data(), 1, testo.size(), f);
    std::fclose(f);
  }
  double t0 = Adesso();
  servizio.Precarica();
  std::printf("lettura iniziale di 10000 serie: %.0f ms\n", (Adesso() - t0) * 1e3);
  std::fflush(stdout);
  VelWorker worker(2);
  VelContestoCalendario contesto{servizio, worker, WOrologio::Sistema(), nullptr, {}, {}, {}};
  CalendarioVista vista(contesto);

  struct Misura {
    const char* nome;
    double lettura = 1e30, disegno = 1e30;
    size_t righe = 0;
    double obiettivo;
  };
  const int64_t lunedi = VelCalendarioRegole::Lunedi(WTempo::Ticks({2026, 6, 10, 0, 0, 0, 0}));
  Misura misure[] = {{"passo di settimana", 0, 0, 0, 0.050},
                     {"vista del mese", 0, 0, 0, 0.050},
                     {"agenda di 60 giorni", 0, 0, 0, 0.050},
                     {"ricerca", 0, 0, 0, 0.100}};
  for (auto& m : misure) m.lettura = m.disegno = 1e30;
  for (int r = 0; r < ripetizioni; ++r) {
    for (int k = 0; k < 4; ++k) {
      auto& m = misure[k];
      const int64_t da = lunedi + r * 7 * TicksPerGiorno;
      t0 = Adesso();
      std::vector<VelOccorrenza> righe;
      if (k == 0) righe = servizio.Occorrenze(da, da + 7 * TicksPerGiorno, true);
      if (k == 1) righe = servizio.Occorrenze(da, da + 42 * TicksPerGiorno, true);
      if (k == 2) righe = servizio.Occorrenze(da, da + 60 * TicksPerGiorno, true);
      if (k == 3) righe = servizio.Cerca("riunione 4*", 200);
      m.lettura = std::min(m.lettura, Adesso() - t0);
      m.righe = righe.size();
      t0 = Adesso();
      QWidget* w = k == 0 ? vista.Ore(da, 7, righe) : k == 1 ? vista.Mese(da, righe) : k == 2 ? vista.Agenda(da, righe) : vista.Risultati(righe);
      const double d = (Adesso() - t0) + BenchCalendarioDisegna(w);
      m.disegno = std::min(m.disegno, d);
      delete w;
      std::fprintf(stderr, "%s: %zu righe, %.1f + %.1f ms\n", m.nome, m.righe, m.lettura * 1e3, d * 1e3);
    }
  }
  std::printf("calendario: 10000 eventi (500 serie settimanali), migliore di %d\n", ripetizioni);
  for (const auto& m : misure)
    std::printf("  %-20s %5zu righe  lettura %7.1f ms  disegno %7.1f ms  totale %7.1f ms  (obiettivo %.0f ms)\n", m.nome,
                m.righe, m.lettura * 1e3, m.disegno * 1e3, (m.lettura + m.disegno) * 1e3, m.obiettivo * 1e3);

  // The same steps as the tab takes them: a step forward once the periods around the one shown
  // have been read ahead (as they are while the user looks at it), until the new period is drawn.
  {
    vista.resize(1100, 800);
    vista.show();
    const std::pair<VelVistaCalendario, const char*> viste[] = {{VelVistaCalendario::Settimana, "passo di settimana"},
                                                                 {VelVistaCalendario::Mese, "passo di mese"},
                                                                 {VelVistaCalendario::Agenda, "passo di agenda"}};
    auto attendi = [&](uint32_t prima) {
      while (vista.Disegnate() == prima) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    };
    std::printf("passi nella scheda (lettura anticipata, lettura dal servizio solo se serve)\n");
    for (const auto& [v, nome] : viste) {
      vista.ImpostaData(lunedi);
      uint32_t prima = vista.Disegnate();
      vista.ScegliVista(v);
      attendi(prima);
      double migliore = 1e30;
      for (int r = 0; r < ripetizioni; ++r) {
        const auto [a, b] = VelCalendarioRegole::Intervallo(v, VelCalendarioRegole::Sposta(v, vista.Data(), 1));
        while (!vista.Periodi().Presente(a, b)) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        prima = vista.Disegnate();
        t0 = Adesso();
        vista.Sposta(1);
        attendi(prima);
        QCoreApplication::processEvents();  // the new content's layout, as before the frame is shown
        QImage img = vista.grab().toImage();
        (void)img;
        const double t = Adesso() - t0;
        migliore = std::min(migliore, t);
        std::fprintf(stderr, "%s nella scheda: %.1f ms\n", nome, t * 1e3);
      }
      std::printf("  %-20s lettura+disegno %7.1f ms  (obiettivo 50 ms)\n", nome, migliore * 1e3);
    }
    std::printf("  periodi serviti dalla memoria %llu, letti dal servizio %llu\n",
                static_cast<unsigned long long>(vista.Periodi().Servite()),
                static_cast<unsigned long long>(vista.Periodi().Lette()));
    vista.hide();
  }

  // Tasks: 5,000 in the local list, written in one go.
  {
    auto blocco = servizio.BloccoAttivita();
    auto& dati = servizio.Dati();
    for (int i = 0; i < 5000; ++i) {
      VelAttivita a;
      a.Titolo = "Attività " + std::to_string(i);
      a.Elenco = std::string(VelAttivitaFile::IdLocale);
      if (i % 3 == 0) a.Scadenza = WDataOra::Locale(WTempo::Ticks({2026, 1 + i % 12, 1 + i % 28, 0, 0, 0, 0}));
      a.Fatta = i % 4 == 0;
      a.Note = "nota " + std::to_string(i);
      dati.Attivita.push_back(a);
    }
    servizio.ScriviAttivita();
  }
  std::fprintf(stderr, "attività scritte\n");
  AttivitaVista attivita(contesto);
  attivita.resize(1100, 800);
  attivita.show();
  double migliore = 1e30;
  for (int r = 0; r < ripetizioni; ++r) {
    const uint32_t prima = attivita.Disegni();
    t0 = Adesso();
    attivita.Aggiorna();
    while (attivita.Disegni() == prima) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    std::fprintf(stderr, "attività: %.1f ms\n", (Adesso() - t0) * 1e3);
    QImage img = attivita.grab().toImage();
    (void)img;
    migliore = std::min(migliore, Adesso() - t0);
  }
  std::printf("  %-20s %5d righe  lettura+disegno %7.1f ms  (obiettivo 50 ms)\n", "attività", attivita.Compiti()->count(),
              migliore * 1e3);
  worker.Dispose();
  std::filesystem::remove_all(dir);
  return 0;
}
