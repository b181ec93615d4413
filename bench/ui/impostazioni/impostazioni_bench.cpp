// The settings window over a large profile (offscreen):
//   bench_ui_impostazioni [messages=100000]
// Builds each section's page with 30 accounts, 20 linked address books and the index statistics
// of the archive (best of 5, goal under 50 ms each), then writes a backup of the archive through
// the general page and with VelBackup::Esporta called directly on the same paths (goal: the page
// adds under 5 %), measuring the longest wait of the interface thread meanwhile (goal under 400 ms).

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/Interfaccia.h"
#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "import/backup/VelBackup.h"
#include "mail/store/WMailStore.h"
#include "ui/impostazioni/SettingsWindow.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const fs::path base = velbench::ProfiloUiNuovo("velastro-bench-impostazioni");
  QApplication app(argc, argv);
  velbench::KitUi(app);

  const fs::path archivio = base / "posta";
  fs::create_directories(archivio / ".wmail");
  std::vector<VelRubricaCollegata> rubriche(20);
  for (size_t i = 0; i < rubriche.size(); ++i) {
    rubriche[i].Nome = "Rubrica " + std::to_string(i);
    rubriche[i].Contatti = static_cast<int32_t>(100 * i);
    rubriche[i].UltimaSincronizzazione = WDataOraOffset::Adesso();
    if (i % 5 == 0) rubriche[i].Problema = "Il server non risponde.";
  }
  VelListeMotore::Salva(archivio / ".wmail" / "rubriche.json", rubriche);

  velbench::SegretiMemoria segreti;
  VelPosta posta(fs::path(VelPaths::CartellaConfig()) / "accounts.json", archivio, segreti);
  for (int i = 0; i < 30; ++i) {
    VelAccount a;
    a.Indirizzo = "utente" + std::to_string(i) + "@esempio.test";
    a.Nome = "Utente " + std::to_string(i);
    a.ServerImap = "imap.esempio.test";
    a.Utente = a.Indirizzo;
    a.Attivo = i % 3 != 0;
    posta.Salva(a, "pw");
  }
  std::string corpo;
  for (int i = 0; i < 40; ++i) corpo += "Riga di un messaggio di prova, abbastanza simile a della posta vera.\r\n";
  double t0 = velbench::Adesso();
  for (int i = 0; i < n; ++i)
    (void)posta.Archivio().Salva("utente" + std::to_string(i % 30) + "@esempio.test", {"INBOX"},
                                 "From: a@b.test\r\nSubject: m" + std::to_string(i) + "\r\nMessage-ID: <m" +
                                     std::to_string(i) + "@bench>\r\n\r\n" + corpo,
                                 i + 1, {}, false);
  std::printf("archive: %d messages written in %.1f s\n", n, velbench::Adesso() - t0);
  posta.EsportaBackup = [](const fs::path& d, const VelPercorsiBackup& p, int32_t m, int32_t a,
                           const std::function<void(int64_t)>& av, std::stop_token st) {
    return VelBackup::Esporta(d, p, m, a, [&av](int64_t f, int64_t) { if (av) av(f); }, st);
  };

  VelSettings settings;
  settings.ImpostaCartellaArchivio(archivio.string());
  VelWorker worker(2);
  std::string scelta;
  SettingsWindow::Contesto c;
  c.Settings = &settings;
  c.Posta = [&] { return &posta; };
  c.Worker = &worker;
  c.Scegli = [&](QWidget*, SettingsWindow::Selettore, const std::string&, const std::string&,
                 std::function<void(std::optional<std::string>)> fatto) { fatto(scelta); };
  SettingsWindow w(c, "Generale");
  w.show();
  QCoreApplication::processEvents();

  // Index statistics as the search page reads them.
  t0 = velbench::Adesso();
  (void)posta.StatisticheIndice();
  std::printf("index statistics read: %.1f ms (on the job runner)\n", (velbench::Adesso() - t0) * 1000);
  // "built": the page made and put in place; "shown": until it is laid out and painted, the old
  // page deleted.
  std::printf("%-26s %10s %10s\n", "section", "built ms", "shown ms");
  for (auto sezione : Testi::Sezioni()) {
    double costruita = 1e30;
    const double t = velbench::Migliore(5, [&] {
      const double t1 = velbench::Adesso();
      w.Mostra(std::string(sezione));
      costruita = std::min(costruita, velbench::Adesso() - t1);
      w.repaint();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    std::printf("%-26s %10.2f %10.2f%s\n", std::string(sezione).c_str(), costruita * 1000, t * 1000,
                t * 1000 < 50 ? "" : "  (goal missed)");
  }

  // Backup directly.
  const auto percorsi = VelPaths::Backup(settings);
  // Twice, the page in between, and the shorter kept: the first run also warms the page cache.
  auto direttamente = [&] {
    const double t1 = velbench::Adesso();
    (void)posta.EsportaTuttoAsync(base / "diretto.zip", percorsi, [](int64_t) {}, {});
    return velbench::Adesso() - t1;
  };
  double diretto = direttamente();
  std::printf("backup direct, first run: %.2f s\n", diretto);

  // Backup through the page, with the interface thread's longest wait.
  w.Mostra("Generale");
  QCoreApplication::processEvents();
  scelta = (base / "pagina.zip").string();
  double ultimo = velbench::Adesso(), attesaMassima = 0;
  QTimer battito;
  QObject::connect(&battito, &QTimer::timeout, [&] {
    const double ora = velbench::Adesso();
    attesaMassima = std::max(attesaMassima, ora - ultimo);
    ultimo = ora;
  });
  battito.start(10);
  auto* stato = w.findChild<QLabel*>("velStatoBackup");
  t0 = velbench::Adesso();
  w.findChild<QPushButton*>("velBackupEsporta")->click();
  // The interface thread waits in its event loop, as in the program (no spinning).
  QEventLoop attesa;
  QTimer controllo;
  QObject::connect(&controllo, &QTimer::timeout, [&] {
    if (stato->text().startsWith("Backup completato") || stato->text().startsWith("Backup non riuscito")) attesa.quit();
  });
  controllo.start(20);
  attesa.exec();
  controllo.stop();
  const double pagina = velbench::Adesso() - t0;
  battito.stop();
  diretto = std::min(diretto, direttamente());
  std::printf("backup direct: %.2f s; through the page: %.2f s; ratio %.3f (goal < 1.05)\n", diretto, pagina,
              pagina / diretto);
  std::printf("longest interface wait during the backup: %.0f ms (goal < 400)\n", attesaMassima * 1000);
  std::printf("%s\n", stato->text().toStdString().c_str());
  worker.Dispose();
  posta.Dispose();
  fs::remove_all(base);
  return 0;
}
