// The main window on a large profile, on Qt's offscreen platform:
//   1. first window: from the start of main (toolkit application, window built, shown and painted);
//   2. "Pronto": the engine loaded, the tree shown and the INBOX of `messages` rows open;
//   3. opening the INBOX again from another folder until its rows are painted;
//   4. re-sorting it by subject (sort, model reset, one paint);
//   5. peak memory of the process; and when the INBOX's list was filled (its rows in the list and
//      the first screen painted), from the start of main and, when started by "giri", from the
//      exec, with the peak memory then and at the end of the start-up's upkeep.
//
//   bench_ui_principale [messages=100000] [folder] [avvio|giri|parti]
// "avvio": the start-up figures only; "parti": those and the CPU time of each step of the list's
// load and of the folder tree. "giri": five start-ups, each a process of its own timed from
// its exec, then beside them (when notmuch is installed) `notmuch search` listing the same INBOX
// newest first, exec to exit: every message's id, and the first screen's summaries. The profile
// (and notmuch's database of it) is built once, kept in `folder` when given.

#include <QApplication>
#include <QListView>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/ArchivioGenerato.h"
#include "bench/support/Comandi.h"
#include "bench/support/Interfaccia.h"
#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "foundation/base/WFusoLocale.h"
#include "foundation/base/WTempo.h"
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

// Five start-ups as processes of their own, each timed from its exec (the monotonic clock read just
// before it, handed over in VELASTRO_BENCH_EXEC), then notmuch over the same INBOX.
int Giri(const char* programma, int messaggi, const fs::path& dir) {
  std::vector<std::string> righe;
  for (int g = 0; g < 5; ++g) {
    const std::string comando = "VELASTRO_BENCH_EXEC=" + std::to_string(velbench::Adesso()) + " '" + programma + "' " +
                                std::to_string(messaggi) + " '" + dir.string() + "' avvio 2>/dev/null";
    if (FILE* f = popen(comando.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f))
        if (std::string(buf).starts_with("elenco pieno")) std::printf("  avvio %d: %s", g + 1, buf);
      pclose(f);
    }
  }
  if (std::system("command -v notmuch >/dev/null") != 0) {
    std::printf("notmuch non installato: nessun confronto\n");
    return 0;
  }
  const fs::path config = dir / "notmuch-config";
  setenv("NOTMUCH_CONFIG", config.c_str(), 1);
  if (!fs::exists(dir / "notmuch" / "pronto")) {
    fs::create_directories(dir / "notmuch");
    std::ofstream c(config);
    c << "[database]\npath=" << (dir / "notmuch").string() << "\nmail_root="
      << (dir / "dati" / "posta" / kAccount / "INBOX").string()
      << "\n[user]\nname=Io\nprimary_email=io@esempio.it\n[new]\ntags=\n[search]\nexclude_tags=\n"
      << "[maildir]\nsynchronize_flags=false\n";
    c.close();
    const double t = velbench::Adesso();
    if (std::system("notmuch new --quiet >/dev/null 2>&1") != 0) {
      std::printf("notmuch new non riuscito\n");
      return 1;
    }
    std::ofstream(dir / "notmuch" / "pronto") << "1";
    std::printf("notmuch new: %.1f s\n", velbench::Adesso() - t);
  }
  auto misura = [](const std::vector<std::string>& argv) {
    std::vector<double> t;
    long picco = 0;
    for (int i = 0; i < 5; ++i) {
      const auto [s, kib] = velbench::TempoEPiccoComando(argv, true);
      t.push_back(s * 1000);
      picco = std::max(picco, kib);
    }
    return std::make_pair(velbench::Mediana(t), picco / 1024);
  };
  const auto [tutti, piccoTutti] =
      misura({"notmuch", "search", "--output=messages", "--sort=newest-first", "--", "*"});
  const auto [schermo, piccoSchermo] =
      misura({"notmuch", "search", "--output=summary", "--sort=newest-first", "--limit=50", "--", "*"});
  std::printf("notmuch search, ogni id in ordine di data: %.0f ms (mediana di 5), picco %ld MiB\n", tutti, piccoTutti);
  std::printf("notmuch search, i primi 50 riassunti: %.0f ms (mediana di 5), picco %ld MiB\n", schermo, piccoSchermo);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double inizio = velbench::Adesso();
  // From the exec, when the parent said when that was.
  const char* exec = std::getenv("VELASTRO_BENCH_EXEC");
  const double origine = exec ? std::atof(exec) : inizio;
  const int messaggi = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "velastro-bench-principale";
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  {
    const double t = velbench::Adesso();
    velbench::ProfiloPrincipale(dir, kAccount, messaggi, BenchPrincipaleMessaggio);
    std::printf("profilo: %d mail (%.1f s)\n", messaggi, velbench::Adesso() - t);
  }
  if (argc > 3 && std::string(argv[3]) == "giri") return Giri(argv[0], messaggi, dir);
  setenv("VELASTRO_PROFILO", dir.c_str(), 1);
  const double t0 = velbench::Adesso();

  QApplication qapp(argc, argv);
  App app(qapp);
  App::Segreti = std::make_shared<velbench::SegretiMemoria>();
  // The program's first window, as the program makes it (the archive opening while it is made).
  auto* w = dynamic_cast<MainWindow*>(App::PrimaFinestra());
  if (!w) return 1;
  w->setAttribute(Qt::WA_DeleteOnClose, false);  // deleted here, at the end
  bool pronto = false;
  w->AvvioFinito.Iscrivi([&](const std::string&) { pronto = true; });
  w->show();
  velbench::Dipingi(w);
  QApplication::processEvents();
  const double primaFinestra = velbench::MsDa(t0);
  velbench::AttendiUi([&] { return w->TestoStato().startsWith(QStringLiteral("Pronto ·")); });
  const double aPronto = velbench::MsDa(t0);
  // The list filled: the INBOX's rows in the list and its first screen painted (what the user
  // waits for after the window).
  velbench::AttendiUi([&] { return w->ModelloMessaggi()->rowCount() >= messaggi; });
  velbench::Dipingi(w->Elenco());
  const double elencoPieno = velbench::MsDa(t0);
  const long piccoElenco = velbench::PiccoMiB();
  std::printf("prima finestra: %.0f ms (dall'inizio del processo: %.0f ms)\n", primaFinestra, velbench::MsDa(inizio) - aPronto + primaFinestra);
  std::printf("\"Pronto\": %.0f ms; stato: %s\n", aPronto, w->TestoStato().toStdString().c_str());
  std::printf("righe nella INBOX: %d\n", w->ModelloMessaggi()->rowCount());
  velbench::AttendiUi([&] { return pronto; });
  // The start-up's upkeep (reconciliation, index alignment, repairs) is over when it says so.
  std::printf("elenco pieno: %.0f ms dall'%s; memoria di picco allora %ld MiB, a fine avvio %ld MiB "
              "(avvio finito a %.0f ms)\n",
              (t0 - origine) * 1000 + elencoPieno, exec ? "exec" : "inizio del processo", piccoElenco,
              velbench::PiccoMiB(), velbench::MsDa(t0));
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
  if (argc > 3 && std::string(argv[3]) == "parti") {
    // Where the worker's time of a start-up's list goes, in this thread's CPU time (best of 5, so a
    // loaded machine changes it little): the rows from the columns, their order by date in place,
    // the first screens' texts, the list's second copy, and the folder tree.
    const std::string inbox = std::string(kAccount) + "/INBOX";
    auto cpu = [] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    double colonne = 1e18, ordine = 1e18, testi = 1e18, copia = 1e18, albero = 1e18;
    for (int r = 0; r < 5; ++r) {
      const double a = cpu();
      auto righe = App::Posta->MessaggiDalleColonne(inbox);
      const double b = cpu();
      auto ordinate = VelStatoUi::Ordinate(std::move(righe), VelColonna::Data, true);
      const double c = cpu();
      App::Posta->CompletaRighe(std::span(ordinate).first(std::min<size_t>(ordinate.size(), 256)));
      const double d = cpu();
      auto seconda = ordinate;
      const double e = cpu();
      (void)App::Posta->Cartelle();
      const double f = cpu();
      colonne = std::min(colonne, b - a);
      ordine = std::min(ordine, c - b);
      testi = std::min(testi, d - c);
      copia = std::min(copia, e - d);
      albero = std::min(albero, f - e);
    }
    std::printf("CPU del filo: righe dalle colonne %.1f ms, ordinamento per data %.1f ms, testi di 256 righe %.1f ms, "
                "seconda copia %.1f ms, albero delle cartelle %.1f ms\n",
                colonne, ordine, testi, copia, albero);
    // What those steps would take done the plain way: the order into a new list, the local time
    // asked of the zone for every row, the INBOX's directory listed whole.
    double ordineCopia = 1e18, orePerRiga = 1e18, orePerGiorno = 1e18, elenco = 1e18;
    const auto righe = App::Posta->MessaggiDalleColonne(inbox);
    int64_t somma = 0;
    for (int r = 0; r < 5; ++r) {
      const double a = cpu();
      auto ordinate = VelStatoUi::Ordinate(righe, VelColonna::Data, true);
      const double b = cpu();
      for (const auto& x : righe) somma += WTempo::LocaleDaUtc(x.Data.Ticks);
      const double c = cpu();
      WFusoLocale fuso;
      for (const auto& x : righe) somma -= fuso.LocaleDaUtc(x.Data.Ticks);
      const double d = cpu();
      size_t voci = 0;
      if (DIR* cartella = ::opendir(App::Posta->Archivio().PercorsoAssoluto(inbox).c_str())) {
        while (::readdir(cartella)) ++voci;
        ::closedir(cartella);
      }
      const double e = cpu();
      somma += static_cast<int64_t>(voci);
      ordineCopia = std::min(ordineCopia, b - a);
      orePerRiga = std::min(orePerRiga, c - b);
      orePerGiorno = std::min(orePerGiorno, d - c);
      elenco = std::min(elenco, e - d);
    }
    std::printf("  invece: ordinamento in una nuova lista %.1f ms, ora locale riga per riga %.1f ms (per giorno %.1f ms), "
                "elenco della INBOX %.1f ms (%lld)\n",
                ordineCopia, orePerRiga, orePerGiorno, elenco, static_cast<long long>(somma % 10));
  }
  if (argc > 3 && (std::string(argv[3]) == "avvio" || std::string(argv[3]) == "parti")) {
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
    w->PremiIntestazione(2);  // by subject (ascending, or flipped); the first time, after every row's texts
    velbench::AttendiUi([&] { return !w->OrdineInArrivo(); });
    velbench::Dipingi(w->Elenco());
    riordinaMigliore = std::min(riordinaMigliore, velbench::MsDa(s));
    std::printf("          riordino per oggetto %.0f ms\n", velbench::MsDa(s));
  }
  // Where the time of an opening goes: the engine's rows from the columns, the sort, the first
  // screens' texts; and every row decoded whole, as a list by sender or subject needs.
  {
    const double a = velbench::Adesso();
    auto righeInbox = App::Posta->MessaggiDalleColonne(copiaInbox.Percorso);
    const double b = velbench::Adesso();
    auto ordinate = VelStatoUi::Ordinate(std::move(righeInbox), VelColonna::Data, true);
    const double c = velbench::Adesso();
    App::Posta->CompletaRighe(std::span(ordinate).first(std::min<size_t>(ordinate.size(), 256)));
    const double d = velbench::Adesso();
    (void)App::Posta->Messaggi(copiaInbox.Percorso);
    const double e = velbench::Adesso();
    std::printf("  di cui righe dalle colonne: %.0f ms, ordinamento per data: %.0f ms, testi di 256 righe: %.1f ms; "
                "ogni riga decodificata: %.0f ms\n",
                (b - a) * 1000, (c - b) * 1000, (d - c) * 1000, (e - d) * 1000);
  }
  std::printf("cartella di %d mail visibile: %.0f ms (migliore di 5)\n", w->ModelloMessaggi()->rowCount(), apriMigliore);
  std::printf("riordino per oggetto: %.0f ms (migliore di 5)\n", riordinaMigliore);
  std::printf("memoria di picco: %ld MiB\n", velbench::PiccoMiB());
  w->close();
  delete w;
  App::ChiudiWorker();
  if (App::Posta) App::Posta->Dispose();
  return 0;
}
