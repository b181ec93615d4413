// Screenshots of the calendar tab (day, week, month, agenda and a search), the event editor (new
// event and an occurrence of a series), a reminder pop-up and the tasks tab, over a store written
// here and a clock fixed on Wednesday 4 March 2026 at 10:00, written into a folder. Used to look at
// them in light, dark and Arabic right to left, under Xvfb or offscreen:
//   vel_galleria_calendario <folder> <theme 1|2> [language]

#include <QLineEdit>
#include <QListWidget>

#include <filesystem>

#include "engine/core/VelWorker.h"
#include "groupware/calservizio/VelCalendario.h"
#include "tests/ui/support/VelGalleriaUi.h"
#include "ui/calendario/AttivitaVista.h"
#include "ui/calendario/CalendarioVista.h"
#include "ui/calendario/EventoWindow.h"
#include "ui/calendario/PromemoriaWindow.h"

namespace {

// A local reading in March 2026, the month in which all the sample data lies; only day and time
// vary.
int64_t VelGalleriaCalendarioOra(int giorno, int ora, int minuto = 0) {
  return WTempo::Ticks({2026, 3, giorno, ora, minuto, 0, 0});
}

// Handles events until a view has drawn again after `prima` drawings.
template <class F>
void VelGalleriaCalendarioDisegnata(uint32_t prima, F disegni) {
  while (disegni() == prima) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

}  // namespace

int main(int argc, char** argv) {
  VelGalleriaUi g(argc, argv, "vel_galleria_calendario", {.Assesta = VelGalleriaUi::Giri(40, 5, 10, true)});
  if (!g) return 2;
  // Events are written as local readings but the clock takes UTC, so the hour is converted first.
  WOrologioFinto orologio(WTempo::UtcDaLocale(VelGalleriaCalendarioOra(4, 10)));
  VelCalendario cal(g.Base() / "calendario", nullptr, orologio);
  const std::string id = cal.Calendari().at(0).Id;
  // Saves one event in the first calendar. The reminders stay as `Nuovo` gives them, since nothing
  // here clears them.
  auto evento = [&](const std::string& titolo, int64_t inizio, int64_t fine, bool tutto = false,
                    VelRipetizione r = VelRipetizione::Nessuna, const std::string& luogo = {}) {
    auto m = cal.Nuovo(id, inizio, true, fine, tutto);
    m.Titolo = titolo;
    m.Luogo = luogo;
    m.Ripetizione = r;
    return cal.Salva(m, VelAmbito::Tutte);
  };
  // The series starts on Monday 2 March, so it has an occurrence on Monday 9 March at 9:00. The
  // editor shot of a series depends on that one.
  evento("Riunione di reparto", VelGalleriaCalendarioOra(2, 9), VelGalleriaCalendarioOra(2, 10), false,
         VelRipetizione::OgniSettimana, "Sala Verdi");
  // These three overlap on purpose of the layout: between 13:30 and 13:45 lunch, review and phone
  // call all run at once, so the day and week views have to share the width among them.
  evento("Pranzo con Anna", VelGalleriaCalendarioOra(4, 12, 30), VelGalleriaCalendarioOra(4, 14));
  evento("Revisione del bilancio", VelGalleriaCalendarioOra(4, 13), VelGalleriaCalendarioOra(4, 15), false,
         VelRipetizione::Nessuna, "Ufficio");
  evento("Telefonata", VelGalleriaCalendarioOra(4, 13, 30), VelGalleriaCalendarioOra(4, 13, 45));
  // From midnight of the 5th to midnight of the 7th, which is two whole days.
  evento("Fiera a Bologna", VelGalleriaCalendarioOra(5, 0), VelGalleriaCalendarioOra(7, 0), true);
  evento("Dentista", VelGalleriaCalendarioOra(6, 17), VelGalleriaCalendarioOra(6, 18));
  // Five one-hour events back to back, from 9:00 to 14:00 on one day. They crowd a cell of the
  // month view and are what the search shot looks for.
  for (int i = 0; i < 5; ++i)
    evento("Colloquio " + std::to_string(i + 1), VelGalleriaCalendarioOra(11, 9 + i), VelGalleriaCalendarioOra(11, 10 + i));
  // Crosses midnight, from 22:00 on the 20th to 1:00 on the 21st.
  evento("Partenza", VelGalleriaCalendarioOra(20, 22), VelGalleriaCalendarioOra(21, 1));
  VelWorker worker(2);
  VelContestoCalendario contesto{cal, worker, orologio, nullptr, {}, {}, {}};

  // The calendar tab on Wednesday 4 March, in each view.
  CalendarioVista* vista = nullptr;
  // The drawing count is read before the view is changed. Read afterwards, it could already
  // include the new drawing, and the wait, which has no time limit, might not end.
  auto inVista = [&](VelVistaCalendario v) {
    const uint32_t prima = vista->Disegnate();
    vista->ScegliVista(v);
    VelGalleriaCalendarioDisegnata(prima, [&] { return vista->Disegnate(); });
    return vista;
  };
  // The first entry sets `vista` and the next four use it, so the day view has to stay ahead of
  // them.
  g.Mostra({
      {"calendario-giorno",
       [&] {
         vista = g.Apri([&] {
           auto* v = new CalendarioVista(contesto);
           v->resize(1100, 760);
           return v;
         });
         // The date is set once here, and the week, month and agenda shots keep it.
         vista->ImpostaData(VelGalleriaCalendarioOra(4, 0));
         return inVista(VelVistaCalendario::Giorno);
       }},
      {"calendario-settimana", [&] { return inVista(VelVistaCalendario::Settimana); }},
      {"calendario-mese", [&] { return inVista(VelVistaCalendario::Mese); }},
      {"calendario-agenda", [&] { return inVista(VelVistaCalendario::Agenda); }},
      {"calendario-ricerca",
       [&] {
         const uint32_t prima = vista->Disegnate();
         vista->Cerca("colloquio");
         VelGalleriaCalendarioDisegnata(prima, [&] { return vista->Disegnate(); });
         return vista;
       }},
      {"evento-nuovo",
       [&] {
         return g.Apri([&] {
           // This event is never saved, so it does not show up in the data of the later shots.
           return new EventoWindow(nullptr, contesto, cal.Nuovo(id, VelGalleriaCalendarioOra(4, 16), false, 0, false),
                                   cal.Calendari());
         });
       }},
      {"evento-serie",
       [&]() -> QWidget* {
         return g.Apri([&]() -> EventoWindow* {
           // Of the events saved above, only the weekly meeting falls on 9 March, so the first row
           // is its occurrence. `at(0)` throws if the range is empty.
           const auto uid =
               cal.Occorrenze(VelGalleriaCalendarioOra(9, 0), VelGalleriaCalendarioOra(10, 0), false).at(0).Uid;
           // The occurrence is named by its own start, 9 March at 9:00, not by the start of the
           // series.
           auto m = cal.PerModifica(id, uid, true, VelGalleriaCalendarioOra(9, 9));
           return m ? new EventoWindow(nullptr, contesto, *m, cal.Calendari()) : nullptr;
         });
       }},
      {"promemoria",
       [&] {
         return g.Apri([&] {
           VelPromemoria p;
           // Lunch at 12:30 is the event meant here; with the clock at 10:00 the pop-up announces
           // it two and a half hours ahead.
           p.Occorrenza = cal.Occorrenze(VelGalleriaCalendarioOra(4, 12), VelGalleriaCalendarioOra(4, 13), false).at(0);
           return new PromemoriaWindow(p, [] {}, [](int) {}, orologio);
         });
       }},
      {"attivita",
       [&] {
         g.Chiudi();
         {
           // The lock is held while the tasks are added and written. The inner braces release it
           // before the tasks tab is opened.
           auto blocco = cal.BloccoAttivita();
           auto& dati = cal.Dati();
           const char* titoli[] = {"Rinnovare il passaporto", "Chiamare l'idraulico", "Preparare la presentazione",
                                   "Pagare la bolletta"};
           for (int i = 0; i < 4; ++i) {
             VelAttivita a;
             a.Titolo = titoli[i];
             a.Elenco = std::string(VelAttivitaFile::IdLocale);
             // Due dates fall on 2, 4 and 8 March for i = 0, 1 and 3, and the third task has none.
             // Against the clock of 4 March this gives one overdue, one due today, one undated and
             // one already done.
             if (i != 2) a.Scadenza = WDataOra::Locale(VelGalleriaCalendarioOra(2 + 2 * i, 0));
             a.Fatta = i == 3;
             a.Note = i == 0 ? "Portare due fototessere." : "";
             dati.Attivita.push_back(a);
           }
           cal.ScriviAttivita();
         }
         auto* v = g.Apri([&] {
           auto* a = new AttivitaVista(contesto);
           a->resize(1100, 700);
           return a;
         });
         // The count is taken before the refresh for the same reason as in `inVista`.
         const uint32_t prima = v->Disegni();
         v->Aggiorna();
         VelGalleriaCalendarioDisegnata(prima, [&] { return v->Disegni(); });
         if (v->Compiti()->count() > 0) v->Compiti()->setCurrentRow(0);
         return v;
       }},
  });
  // The worker stops while the calendar and the clock still exist, so no job is left running over
  // destroyed objects.
  worker.Dispose();
  return 0;
}
