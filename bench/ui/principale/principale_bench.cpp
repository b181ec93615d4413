// The main window on a large profile, on Qt's offscreen platform:
//   1. first window: from the start of main (toolkit application, window built, shown and painted);
//   2. "Pronto": the engine loaded, the tree shown and the INBOX of `messages` rows open;
//   3. opening the INBOX again from another folder until its rows are painted;
//   4. re-sorting it by subject (sort, model reset, one paint);
//   5. peak memory of the process; and when the INBOX's rows were all shown (from the start of
//      main), with the peak memory then and at the end of the start-up's upkeep.
//
//   bench_ui_principale [messages=100000] [folder] [avvio]   ("avvio": the start-up figures only)
// The profile is built once (kept in `folder` when given, so later runs reuse it).

#include <QApplication>
#include <QListView>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/ArchivioGenerato.h"
#include "bench/support/Interfaccia.h"
#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace fs = std::filesystem;

namespace {

const char* const kAccount = "utente@esempio.it";

std::string BenchPrincipaleMessaggio(int i) {
  std::string m = "From: Persona " + std::to_string(i % 300) + " <p" + std::to_string(i % 300) + "@esempio.it>\r\n";
  m += "To: d" + std::to_string(i % 500) + "@ditta.com\r\nSubject: " + std::string(i % 3 == 0 ? "Re: " : "") +
       "messaggio " + std::to_string((i * 7919) % 100003) + " sul progetto " + std::to_string(i % 97) +
       "\r\nDate: Mon, " + std::to_string(1 + i % 28) + " Mar 2024 " + std::to_string(10 + i % 12) +
       ":00:00 +0100\r\nMessage-ID: <" + std::to_string(i) + ".principale@esempio.it>\r\n\r\ntesto " +
       std::to_string(i) + "\r\n";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const double inizio = velbench::Adesso();
  const int messaggi = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "velastro-bench-principale";
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  {
    const double t = velbench::Adesso();
    velbench::ProfiloPrincipale(dir, kAccount, messaggi, BenchPrincipaleMessaggio);
    std::printf("profilo: %d mail (%.1f s)\n", messaggi, velbench::Adesso() - t);
  }
  setenv("VELASTRO_PROFILO", dir.c_str(), 1);
  const double t0 = velbench::Adesso();

  QApplication qapp(argc, argv);
  App app(qapp);
  App::Segreti = std::make_shared<velbench::SegretiMemoria>();
  auto* w = new MainWindow;
  bool pronto = false;
  w->AvvioFinito.Iscrivi([&](const std::string&) { pronto = true; });
  w->show();
  velbench::Dipingi(w);
  QApplication::processEvents();
  const double primaFinestra = velbench::MsDa(t0);
  velbench::AttendiUi([&] { return w->TestoStato().startsWith(QStringLiteral("Pronto ·")); });
  const double aPronto = velbench::MsDa(t0);
  // The list filled: the INBOX's rows shown (what the user waits for after the window).
  velbench::AttendiUi([&] { return w->Mostrate().size() >= static_cast<size_t>(messaggi); });
  const double elencoPieno = velbench::MsDa(t0);
  const long piccoElenco = velbench::PiccoMiB();
  std::printf("prima finestra: %.0f ms (dall'inizio del processo: %.0f ms)\n", primaFinestra, velbench::MsDa(inizio) - aPronto + primaFinestra);
  std::printf("\"Pronto\": %.0f ms; stato: %s\n", aPronto, w->TestoStato().toStdString().c_str());
  std::printf("righe nella INBOX: %zu\n", w->Mostrate().size());
  velbench::AttendiUi([&] { return pronto; });
  // The start-up's upkeep (reconciliation, index alignment, repairs) is over when it says so.
  std::printf("elenco pieno: %.0f ms dall'inizio del processo; memoria di picco allora %ld MiB, a fine avvio %ld MiB "
              "(avvio finito a %.0f ms)\n",
              velbench::MsDa(inizio) - velbench::MsDa(t0) + elencoPieno, piccoElenco, velbench::PiccoMiB(),
              velbench::MsDa(t0));
  {
    // The start-up's reconciliation again with nothing changed (folders passed over by their stamp),
    // then the full one the watcher runs (every file's size and last write), on the engine's thread.
    auto posta = App::Posta;
    auto misura = [&](bool rapida) {
      return velbench::Migliore(3, [&] { App::Worker().Run(3, [posta, rapida] { (void)posta->Riconcilia(rapida); }).get(); });
    };
    const double rapida = misura(true), completa = misura(false);
    const auto [lette, saltate] = posta->Archivio().CartelleUltimaRiconciliazione();
    std::printf("riconciliazione senza cambiamenti: rapida %.1f ms, completa %.1f ms (%d cartelle lette, %d saltate "
                "dall'ultima)\n",
                rapida * 1000, completa * 1000, lette, saltate);
  }
  if (argc > 3 && std::string(argv[3]) == "avvio") {
    w->close();
    delete w;
    App::ChiudiWorker();
    if (App::Posta) App::Posta->Dispose();
    return 0;
  }

  // Another folder, then the INBOX again: until its rows are painted.
  const auto& righe = w->ModelloCartelle()->Righe();
  const VelCartellaVista* inbox = VelModelloCartelle::Trova(righe, std::string(kAccount) + "/INBOX");
  const VelCartellaVista* archivio = VelModelloCartelle::Trova(righe, std::string(kAccount) + "/Archivio");
  if (!inbox || !archivio) {
    std::printf("cartelle non trovate\n");
    return 1;
  }
  const VelCartellaVista copiaInbox = *inbox, copiaArchivio = *archivio;
  double apriMigliore = 1e18, riordinaMigliore = 1e18;
  for (int r = 0; r < 5; ++r) {
    bool fatto = false;
    const double piccola = velbench::Adesso();
    w->ApriCartella(copiaArchivio, [&] { fatto = true; });
    velbench::AttendiUi([&] { return fatto; });
    const double msPiccola = velbench::MsDa(piccola);
    const double t = velbench::Adesso();
    fatto = false;
    w->ApriCartella(copiaInbox, [&] { fatto = true; });
    velbench::AttendiUi([&] { return fatto; });
    velbench::Dipingi(w->Elenco());
    apriMigliore = std::min(apriMigliore, velbench::MsDa(t));
    std::printf("  giro %d: cartella di una mail %.0f ms, INBOX %.0f ms\n", r + 1, msPiccola, velbench::MsDa(t));

    const double s = velbench::Adesso();
    w->PremiIntestazione(2);  // by subject (ascending, or flipped)
    velbench::Dipingi(w->Elenco());
    riordinaMigliore = std::min(riordinaMigliore, velbench::MsDa(s));
  }
  // Where the time of an opening goes: the engine's rows, then the sort.
  {
    const double a = velbench::Adesso();
    auto righeInbox = App::Posta->Messaggi(copiaInbox.Percorso);
    const double b = velbench::Adesso();
    auto ordinate = VelStatoUi::Ordinate(righeInbox, VelColonna::Data, true);
    const double c = velbench::Adesso();
    std::printf("  di cui righe dal motore: %.0f ms, ordinamento per data: %.0f ms\n", (b - a) * 1000, (c - b) * 1000);
  }
  std::printf("cartella di %zu mail visibile: %.0f ms (migliore di 5)\n", w->Mostrate().size(), apriMigliore);
  std::printf("riordino per oggetto: %.0f ms (migliore di 5)\n", riordinaMigliore);
  std::printf("memoria di picco: %ld MiB\n", velbench::PiccoMiB());
  w->close();
  delete w;
  App::ChiudiWorker();
  if (App::Posta) App::Posta->Dispose();
  return 0;
}
