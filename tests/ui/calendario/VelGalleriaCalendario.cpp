// Screenshots of the calendar tab (day, week, month, agenda and a search), the event editor (new
// event and an occurrence of a series), a reminder pop-up and the tasks tab, over a store written
// here and a clock fixed on Wednesday 4 March 2026 at 10:00, written into a folder. Used to look at
// them in light, dark and Arabic right to left, under Xvfb or offscreen:
//   vel_galleria_calendario <folder> <theme 1|2> [language]

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "engine/core/VelWorker.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "groupware/calservizio/VelCalendario.h"
#include "ui/calendario/AttivitaVista.h"
#include "ui/calendario/CalendarioVista.h"
#include "ui/calendario/EventoWindow.h"
#include "ui/calendario/PromemoriaWindow.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"

namespace {

QString VelGalleriaCalendarioCartella;

void VelGalleriaCalendarioAttendi(int giri = 40) {
  for (int i = 0; i < giri; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    usleep(5000);
  }
}

void VelGalleriaCalendarioSalva(QWidget* w, const char* nome) {
  VelGalleriaCalendarioAttendi();
  w->grab().save(VelGalleriaCalendarioCartella + "/" + nome + ".png");
  std::printf("%s\n", nome);
}

int64_t VelGalleriaCalendarioOra(int giorno, int ora, int minuto = 0) {
  return WTempo::Ticks({2026, 3, giorno, ora, minuto, 0, 0});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: vel_galleria_calendario <cartella> <tema 1|2> [lingua]\n");
    return 2;
  }
  QApplication app(argc, argv);
  const std::string lingua = argc > 3 ? argv[3] : "it";
  WTranslate::Imposta(lingua, [](std::string_view c) { return VelLingua::File(c); });
  VelUi::ApplicaDirezione();
  VelTheme::Registra(&app);
  VelTheme::Applica(std::atoi(argv[2]));
  VelPosterUi::Installa();
  VelGalleriaCalendarioCartella = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(VelGalleriaCalendarioCartella);
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("galleria-calendario-" + std::to_string(getpid()));
  WOrologioFinto orologio(WTempo::UtcDaLocale(VelGalleriaCalendarioOra(4, 10)));
  VelCalendario cal(base / "calendario", nullptr, orologio);
  const std::string id = cal.Calendari().at(0).Id;
  auto evento = [&](const std::string& titolo, int64_t inizio, int64_t fine, bool tutto = false,
                    VelRipetizione r = VelRipetizione::Nessuna, const std::string& luogo = {}) {
    auto m = cal.Nuovo(id, inizio, true, fine, tutto);
    m.Titolo = titolo;
    m.Luogo = luogo;
    m.Ripetizione = r;
    return cal.Salva(m, VelAmbito::Tutte);
  };
  evento("Riunione di reparto", VelGalleriaCalendarioOra(2, 9), VelGalleriaCalendarioOra(2, 10), false,
         VelRipetizione::OgniSettimana, "Sala Verdi");
  evento("Pranzo con Anna", VelGalleriaCalendarioOra(4, 12, 30), VelGalleriaCalendarioOra(4, 14));
  evento("Revisione del bilancio", VelGalleriaCalendarioOra(4, 13), VelGalleriaCalendarioOra(4, 15), false,
         VelRipetizione::Nessuna, "Ufficio");
  evento("Telefonata", VelGalleriaCalendarioOra(4, 13, 30), VelGalleriaCalendarioOra(4, 13, 45));
  evento("Fiera a Bologna", VelGalleriaCalendarioOra(5, 0), VelGalleriaCalendarioOra(7, 0), true);
  evento("Dentista", VelGalleriaCalendarioOra(6, 17), VelGalleriaCalendarioOra(6, 18));
  for (int i = 0; i < 5; ++i)
    evento("Colloquio " + std::to_string(i + 1), VelGalleriaCalendarioOra(11, 9 + i), VelGalleriaCalendarioOra(11, 10 + i));
  evento("Partenza", VelGalleriaCalendarioOra(20, 22), VelGalleriaCalendarioOra(21, 1));
  VelWorker worker(2);
  VelContestoCalendario contesto{cal, worker, orologio, nullptr, {}, {}, {}};

  {
    CalendarioVista vista(contesto);
    vista.resize(1100, 760);
    vista.show();
    vista.ImpostaData(VelGalleriaCalendarioOra(4, 0));
    const std::pair<VelVistaCalendario, const char*> viste[] = {{VelVistaCalendario::Giorno, "calendario-giorno"},
                                                                 {VelVistaCalendario::Settimana, "calendario-settimana"},
                                                                 {VelVistaCalendario::Mese, "calendario-mese"},
                                                                 {VelVistaCalendario::Agenda, "calendario-agenda"}};
    for (const auto& [v, nome] : viste) {
      const uint32_t prima = vista.Disegnate();
      vista.ScegliVista(v);
      while (vista.Disegnate() == prima) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
      VelGalleriaCalendarioSalva(&vista, nome);
    }
    const uint32_t prima = vista.Disegnate();
    vista.Cerca("colloquio");
    while (vista.Disegnate() == prima) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    VelGalleriaCalendarioSalva(&vista, "calendario-ricerca");
  }
  {
    EventoWindow w(nullptr, contesto, cal.Nuovo(id, VelGalleriaCalendarioOra(4, 16), false, 0, false), cal.Calendari());
    w.show();
    VelGalleriaCalendarioSalva(&w, "evento-nuovo");
  }
  {
    auto m = cal.PerModifica(id, cal.Occorrenze(VelGalleriaCalendarioOra(9, 0), VelGalleriaCalendarioOra(10, 0), false)
                                     .at(0)
                                     .Uid,
                             true, VelGalleriaCalendarioOra(9, 9));
    if (m) {
      EventoWindow w(nullptr, contesto, *m, cal.Calendari());
      w.show();
      VelGalleriaCalendarioSalva(&w, "evento-serie");
    }
  }
  {
    VelPromemoria p;
    p.Occorrenza = cal.Occorrenze(VelGalleriaCalendarioOra(4, 12), VelGalleriaCalendarioOra(4, 13), false).at(0);
    PromemoriaWindow w(p, [] {}, [](int) {}, orologio);
    w.show();
    VelGalleriaCalendarioSalva(&w, "promemoria");
  }
  {
    {
      auto blocco = cal.BloccoAttivita();
      auto& dati = cal.Dati();
      const char* titoli[] = {"Rinnovare il passaporto", "Chiamare l'idraulico", "Preparare la presentazione",
                              "Pagare la bolletta"};
      for (int i = 0; i < 4; ++i) {
        VelAttivita a;
        a.Titolo = titoli[i];
        a.Elenco = std::string(VelAttivitaFile::IdLocale);
        if (i != 2) a.Scadenza = WDataOra::Locale(VelGalleriaCalendarioOra(2 + 2 * i, 0));
        a.Fatta = i == 3;
        a.Note = i == 0 ? "Portare due fototessere." : "";
        dati.Attivita.push_back(a);
      }
      cal.ScriviAttivita();
    }
    AttivitaVista v(contesto);
    v.resize(1100, 700);
    v.show();
    const uint32_t prima = v.Disegni();
    v.Aggiorna();
    while (v.Disegni() == prima) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    if (v.Compiti()->count() > 0) v.Compiti()->setCurrentRow(0);
    VelGalleriaCalendarioSalva(&v, "attivita");
  }
  worker.Dispose();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
