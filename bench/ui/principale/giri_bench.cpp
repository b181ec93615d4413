// The main window's rounds on a loaded profile, on Qt's offscreen platform:
//   1. the 15-second check with `voci` outbox items and `voci` snoozed mails, none of them due: the
//      interface-thread time of one tick (what the user could feel), best and median of 50 ticks,
//      and the time until its background jobs have ended;
//   2. a pass bringing `nuove` new inbox mails: the "posta nuova" job (10 rules, then the notice)
//      until the notice is ready.
//
//   bench_ui_giri [voci=1000] [nuove=5000]

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/ArchivioGenerato.h"
#include "bench/support/Interfaccia.h"
#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"

namespace fs = std::filesystem;

namespace giribench {

const char* const kAccount = "utente@esempio.it";

// Now, as a message date.
std::string Data() {
  const std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  char b[64];
  std::strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S +0000", &g);
  return b;
}

std::string Messaggio(int i) {
  return "Date: " + Data() + "\r\nFrom: Persona " + std::to_string(i % 300) + " <p" + std::to_string(i % 300) +
         "@esempio.it>\r\nTo: utente@esempio.it\r\nSubject: messaggio " + std::to_string(i) +
         "\r\nMessage-ID: <" + std::to_string(i) + ".giri@esempio.it>\r\n\r\ntesto " + std::to_string(i) + "\r\n";
}

// Stores `quante` unread inbox messages starting at number `da`; their ids.
std::vector<int32_t> Salva(VelPosta& posta, int da, int quante) {
  return velbench::SalvaGenerati(posta.Archivio(), kAccount, {"INBOX"}, da, quante, Messaggio);
}

}  // namespace giribench

int main(int argc, char** argv) {
  namespace g = giribench;
  const int voci = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int nuove = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5000;
  const fs::path dir = fs::temp_directory_path() / ("velastro-bench-giri-" + std::to_string(getpid()));
  fs::remove_all(dir);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("VELASTRO_PROFILO", dir.c_str(), 1);
  QApplication qapp(argc, argv);
  VelTheme::Registra(&qapp);
  VelPosterUi::Installa();
  App::Segreti = std::make_shared<velbench::SegretiMemoria>();
  App::Posta = std::make_shared<VelPosta>(dir / "config" / "accounts.json", dir / "posta", *App::Segreti);
  auto& posta = *App::Posta;

  // The outbox: items scheduled for tomorrow; the snoozed mails: until tomorrow.
  {
    const double t = velbench::Adesso();
    const WDataOra domani = WDataOra::Utc(WDataOra::AdessoUtc().Ticks + 24 * TicksPerOra);
    for (int i = 0; i < voci; ++i) {
      VelInUscita v;
      v.AccountId = "nessuno";
      v.Mittente = g::kAccount;
      v.Destinatari = {"d@esempio.it"};
      v.Oggetto = "programmato " + std::to_string(i);
      v.NonPrima = domani;
      v.Programmato = true;
      (void)posta.MettiInUscita(v, g::Messaggio(i));
    }
    posta.Posticipa(g::Salva(posta, 0, voci), domani);
    std::printf("profilo: %d in uscita, %d posticipate (%.1f s)\n", posta.InUscita(), posta.QuantePosticipate(),
                velbench::Adesso() - t);
  }

  auto* w = new MainWindow;
  std::vector<double> ui;
  double migliorGiro = 1e18;
  for (int giro = 0; giro < 50; ++giro) {
    const double t0 = velbench::Adesso();
    w->ControlloUscita();
    ui.push_back((velbench::Adesso() - t0) * 1000.0);
    velbench::AttendiUi([] { return App::Worker().ContaInCoda() == 0; });
    migliorGiro = std::min(migliorGiro, (velbench::Adesso() - t0) * 1000.0);
  }
  std::sort(ui.begin(), ui.end());
  std::printf("controllo dei 15 s, tempo dell'interfaccia: migliore %.2f ms, mediana %.2f ms (obiettivo < 5 ms)\n",
              ui.front(), ui[ui.size() / 2]);
  std::printf("controllo dei 15 s, fino alla coda vuota: migliore %.1f ms\n", migliorGiro);
  // Where the interface time goes: the two counts the tick reads on the interface thread.
  auto mediana = [](auto f) {
    std::vector<double> v;
    for (int i = 0; i < 50; ++i) {
      const double t0 = velbench::Adesso();
      f();
      v.push_back((velbench::Adesso() - t0) * 1000.0);
    }
    std::sort(v.begin(), v.end());
    return std::make_pair(v.front(), v[v.size() / 2]);
  };
  const auto uscita = mediana([&] { (void)posta.InUscita(); });
  const auto posticipate = mediana([&] { (void)posta.QuantePosticipate(); });
  std::printf("  di cui InUscita: migliore %.2f ms, mediana %.2f ms; QuantePosticipate: migliore %.2f ms, mediana "
              "%.2f ms\n",
              uscita.first, uscita.second, posticipate.first, posticipate.second);

  // New mail: the start's marks, then a pass that stores `nuove` messages, then the notice job.
  (void)posta.NuoveDaNotificare();
  std::vector<VelRegola> regole;
  for (int r = 0; r < 10; ++r) {
    VelRegola x;
    x.Nome = "regola " + std::to_string(r);
    x.Condizioni = {{VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, "zzz" + std::to_string(r)}};
    x.Azioni = {{VelAzioneRegola::Stella, ""}};
    regole.push_back(x);
  }
  (void)posta.RegoleSuNuove(regole);
  (void)g::Salva(posta, 100000, nuove);
  const double t1 = velbench::Adesso();
  const int32_t cambiate = posta.RegoleSuNuove(regole);
  auto avviso = posta.NotificaPostaNuova();
  std::printf("posta nuova: %d mail, regole %d cambiate, avviso \"%s\" in %.0f ms (obiettivo < 1000 ms)\n", nuove,
              cambiate, avviso ? avviso->Titolo.c_str() : "", (velbench::Adesso() - t1) * 1000.0);
  std::printf("memoria di picco: %ld MiB\n", velbench::PiccoMiB());
  delete w;
  App::Posta->Dispose();
  App::Posta.reset();
  App::ChiudiWorker();
  fs::remove_all(dir);
  return 0;
}
