// The Thunderbird import window against the importer called directly, on Qt's offscreen platform:
// a generated profile whose "Local Folders" hold N small messages (100,000 by default) is imported
// into a fresh archive once by VelImportaThunderbird::Importa and once through ImportWindow
// ("Sfoglia…", "Configurazione e posta", "Importa"), while the interface watchdog measures every
// wait of the interface thread. Prints both times, the window's overhead and the watchdog's lines.
//
//   bench_ui_account [messages] [repetitions]   (best of each; odd repetitions run the window first)

#include <QApplication>
#include <QPushButton>
#include <QRadioButton>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/IVelSegreti.h"
#include "ui/account/ImportWindow.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/logica/WUiWatchdog.h"

namespace {

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

class BenchImportaSegreti : public IVelSegreti {
 public:
  void Salva(const std::string&, const std::string&) override {}
  std::optional<std::string> Leggi(const std::string&) override { return std::nullopt; }
  void Elimina(const std::string&) override {}
};

void BenchImportaProfilo(const fs::path& tb, int n) {
  fs::create_directories(tb / "Mail/Local Folders");
  std::ofstream f(tb / "Mail/Local Folders/Inbox", std::ios::binary);
  for (int i = 0; i < n; ++i)
    f << "From - Mon Jan  1 00:00:00 2024\nMessage-ID: <b" << i << "@esempio.test>\nFrom: a@esempio.test\n"
      << "Date: Mon, 1 Jan 2024 10:00:00 +0100\nSubject: messaggio " << i << "\n\ncorpo del messaggio " << i
      << "\n\n";
}

double BenchImportaMs(Orologio::time_point a, Orologio::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  VelPosterUi::Installa();
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100'000;
  const int ripetizioni = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const fs::path base = fs::temp_directory_path() / ("bench-importa-" + std::to_string(getpid()));
  const fs::path tb = base / "tb";
  BenchImportaProfilo(tb, n);
  BenchImportaSegreti segreti;
  VelWorker worker(2);

  // The watchdog: every wait of 400 ms or more becomes a line.
  std::mutex m;
  std::vector<std::string> righe;
  WUiSentinella sentinella(VelPosterUi::Sonda(), IWSentinellaTempo::Reale(), [&](const std::string& r) {
    std::lock_guard lk(m);
    righe.push_back(r);
  });
  std::atomic<bool> fermo{false};
  std::jthread filo([&](std::stop_token st) {
    while (!st.stop_requested()) sentinella.Passo();
    fermo = true;
  });

  double direttoMigliore = 1e18, finestraMigliore = 1e18;
  size_t attese = 0;
  int importati = 0;
  for (int r = 0; r < ripetizioni; ++r) {
    // The two runs alternate which goes first, so that neither always pays for the other's
    // write-back.
    auto diretto = [&] {
      {
        const fs::path p = base / ("diretto" + std::to_string(r));
        VelPosta posta(p / "accounts.json", p / "posta", segreti);
        VelImportaThunderbird imp(posta);
        // The same steps as the window's: the folder choice, then the copy.
        const auto t0 = Orologio::now();
        const VelSceltaTb scelta{{}, true, true, false, std::nullopt};
        const auto chiavi = imp.CartelleDaCopiare(tb.string(), scelta);
        const auto rileggi = imp.CartelleDaRileggere(tb.string(), scelta);
        auto esito = imp.Importa(tb.string(), chiavi, [](const VelAvanzamentoTb&) {}, {}, rileggi);
        direttoMigliore = std::min(direttoMigliore, BenchImportaMs(t0, Orologio::now()));
        importati = esito.Importati;
      }
    };
    auto finestra = [&] {
      {
        const fs::path p = base / ("finestra" + std::to_string(r));
        VelPosta posta(p / "accounts.json", p / "posta", segreti);
        ImportWindow w(nullptr, posta, worker);
        w.Scelta = [&](std::function<void(std::optional<std::string>)> fine) { fine(tb.string()); };
        w.show();
        while (w.Lavorando()) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        w.Sfoglia();
        app.processEvents();
        while (w.Lavorando() || !w.findChild<QPushButton*>("velImporta")->isEnabled())
          app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        w.findChild<QRadioButton*>("velConPosta")->setChecked(true);
        {
          std::lock_guard lk(m);
          righe.clear();
        }
        const auto t0 = Orologio::now();
        w.Importa();
        app.processEvents();
        while (w.Lavorando() || w.Copiando()) app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        finestraMigliore = std::min(finestraMigliore, BenchImportaMs(t0, Orologio::now()));
        {
          // Only the waits met while the window worked (the direct run blocks this thread).
          std::lock_guard lk(m);
          attese += righe.size();
          for (const auto& x : righe) std::printf("  %s\n", x.c_str());
        }
        w.close();
      }
    };
    if (r % 2 == 0) {
      diretto();
      finestra();
    } else {
      finestra();
      diretto();
    }
  }
  filo.request_stop();
  while (!fermo) app.processEvents(QEventLoop::WaitForMoreEvents, 50);  // the last probe gets its answer
  filo.join();
  std::printf("messaggi importati: %d\n", importati);
  std::printf("importatore diretto: %.0f ms\n", direttoMigliore);
  std::printf("finestra di importazione: %.0f ms (rapporto %.3f, sovrappiù %.1f %%)\n", finestraMigliore,
              finestraMigliore / direttoMigliore, (finestraMigliore / direttoMigliore - 1) * 100);
  std::printf("attese dell'interfaccia di 400 ms o più durante la finestra: %zu\n", attese);
  fs::remove_all(base);
  return 0;
}
