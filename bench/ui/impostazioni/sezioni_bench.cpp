// The rules, labels and security sections of the settings window over a large profile (offscreen):
//   bench_ui_impostazioni_sezioni [messages=100000] [keys=2000]
// Builds the rules section with 500 rules, the labels section with 100 labels and the OpenPGP block
// with the correspondents' keys (best of 5, goal under 50 ms each; the key block until its list is
// filled by the job runner), then deletes a label carried by a fifth of the archive's messages
// through the page, measuring the longest wait of the interface thread meanwhile (goal under 400 ms).

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/ArchivioGenerato.h"
#include "bench/support/Interfaccia.h"
#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WTempo.h"
#include "mail/store/WMailStore.h"
#include "security/pgp/WPgpChiave.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/impostazioni/VelElencoRighe.h"
#include "ui/kit/VelDialoghi.h"

namespace fs = std::filesystem;

namespace {

// The second call is needed because processEvents on its own, called outside a running event loop,
// leaves objects passed to deleteLater alive; sending DeferredDelete explicitly destroys them
// here, so a replaced page is gone before the next round is timed.
void Eventi() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Waits in an event loop, as the program does, until the condition holds.
void Attendi(const std::function<bool()>& fatto) {
  // The condition is polled from a timer inside a real event loop, so the thread sleeps between
  // checks and still serves other timers and queued results. There is no time limit: a condition
  // that never holds waits forever.
  QEventLoop attesa;
  QTimer controllo;
  QObject::connect(&controllo, &QTimer::timeout, [&] {
    if (fatto()) attesa.quit();
  });
  controllo.start(1);
  // Tested once before entering the loop, so a condition that already holds returns at once,
  // without a timer tick added to the measured time.
  if (!fatto()) attesa.exec();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int chiavi = argc > 2 ? std::atoi(argv[2]) : 2000;
  const fs::path base = velbench::ProfiloUiNuovo("velastro-bench-sezioni");
  QApplication app(argc, argv);
  velbench::KitUi(app);

  const fs::path archivio = base / "posta";
  velbench::SegretiMemoria segreti;
  VelPosta posta(fs::path(VelPaths::CartellaConfig()) / "accounts.json", archivio, segreti);
  VelAccount a;
  a.Indirizzo = "utente@esempio.test";
  a.Nome = "Utente";
  a.ServerImap = "imap.esempio.test";
  a.Utente = a.Indirizzo;
  posta.Salva(a, "pw");
  double t0 = velbench::Adesso();
  (void)velbench::SalvaGenerati(
      posta.Archivio(), a.Indirizzo, {"INBOX"}, 0, n,
      [](int i) {
        // The index keeps each Message-ID distinct. The tag function below marks indexes 0, 5, 10
        // and so on with "progetto", the label deleted at the end.
        return "From: a@b.test\r\nSubject: m" + std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) +
               "@bench>\r\n\r\nciao\r\n";
      },
      [](int i) { return i % 5 == 0 ? std::vector<std::string>{"progetto", "$label1"} : std::vector<std::string>{}; });
  std::printf("archive: %d messages written in %.1f s\n", n, velbench::Adesso() - t0);
  t0 = velbench::Adesso();
  auto* anello = posta.ChiaviPgp().Negozio();
  for (int i = 0; i < chiavi; ++i) {
    const std::string indirizzo = "corrispondente" + std::to_string(i) + "@esempio.test";
    auto k = WPgpChiave::Crea("Corrispondente " + std::to_string(i), indirizzo, "",
                              WTempo::AUnixSecondi(WDataOra::AdessoUtc().Ticks));
    // Exactly `chiavi` public keys are stored this way, each under its own address; the readiness
    // test of the OpenPGP block counts on that number of rows.
    anello->SalvaPubblica(*k, VelOrigineChiave::Importata);
  }
  (void)anello->Crea("Utente", a.Indirizzo);
  std::printf("key ring: %d correspondents' keys made in %.1f s\n", chiavi, velbench::Adesso() - t0);

  VelSettings settings;
  settings.ImpostaCartellaArchivio(archivio.string());
  std::vector<VelRegola> regole(500);
  for (size_t i = 0; i < regole.size(); ++i) {
    regole[i].Nome = "Regola " + std::to_string(i);
    // Rules 0, 4, 8... are inactive, 125 of the 500, and `Tutte` alternates, so the page has to
    // show both states of each.
    regole[i].Attiva = i % 4 != 0;
    regole[i].Tutte = i % 2 == 0;
    regole[i].Condizioni = {{VelCampoRegola::Da, VelConfrontoRegola::Contiene, "mittente" + std::to_string(i)},
                            {VelCampoRegola::Oggetto, VelConfrontoRegola::IniziaCon, "Ordine"}};
    regole[i].Azioni = {{VelAzioneRegola::Sposta, a.Indirizzo + "/INBOX/Cartella" + std::to_string(i)},
                        {VelAzioneRegola::Etichetta, "$label1"}};
  }
  settings.ImpostaRegole(regole);
  auto etichette = settings.Etichette();
  // Pads the existing labels up to 99, so that "progetto", appended next, is the 100th. With 5
  // already present, indexes 5 to 98 are added. It has to stay last, because the deletion below
  // finds its row by the last index.
  for (int i = static_cast<int>(etichette.size()); i < 99; ++i)
    etichette.push_back({"etichetta" + std::to_string(i), "Etichetta " + std::to_string(i), "#4C6EF5"});
  etichette.push_back({"progetto", "Progetto", "#0CA678"});
  settings.ImpostaEtichette(etichette);

  VelWorker worker(2);
  // The context refers to `settings`, `posta` and `worker`, which are declared before the window
  // and therefore outlive it.
  SettingsWindow::Contesto c;
  c.Settings = &settings;
  c.Posta = [&] { return &posta; };
  c.Worker = &worker;
  SettingsWindow w(c, "Generale");
  w.show();
  Eventi();

  std::printf("%-34s %10s %10s\n", "section", "built ms", "shown ms");
  // Each round yields two times: `costruita` stops once `pronta` holds, while `t` also covers the
  // repaint and the deletion of old widgets. Each keeps its own minimum, so the two may come from
  // different rounds; the goal is checked against `costruita`.
  auto misura = [&](const char* nome, const std::string& sezione, const std::function<bool()>& pronta) {
    double costruita = 1e30;
    const double t = velbench::Migliore(5, [&] {
      const double t1 = velbench::Adesso();
      w.Mostra(sezione);
      Attendi(pronta);
      costruita = std::min(costruita, velbench::Adesso() - t1);
      w.repaint();
      Eventi();
    });
    std::printf("%-34s %10.2f %10.2f%s\n", nome, costruita * 1000, t * 1000, costruita * 1000 < 50 ? "" : "  (goal missed)");
  };
  misura("rules (500)", "Regole", [] { return true; });
  misura("labels (100)", "Etichette", [] { return true; });
  // The list is looked up again at each poll, and a missing one counts as not ready. The temporary
  // string behind c_str() lives until the whole call ends.
  misura(("security, OpenPGP block (" + std::to_string(chiavi) + " keys)").c_str(), "Sicurezza e riservatezza", [&] {
    auto* elenco = VelElencoRighe::Trova(&w, "velChiaviAltri");
    return elenco && elenco->isVisibleTo(&w) && elenco->Righe() >= chiavi;
  });

  // Deleting the label "progetto" through the page, with the interface thread's longest wait.
  w.Mostra("Etichette");
  // Lets the page's label search finish first, so that its work is not counted in the deletion's
  // time.
  Attendi([&] { return !w.RicercaEtichetteInCorso(); });
  Eventi();
  double ultimo = velbench::Adesso(), attesaMassima = 0;
  QTimer battito;
  // The gap between two ticks shows how long the thread was kept from its event loop: about 10 ms
  // when idle, about 250 ms after a block of that length.
  QObject::connect(&battito, &QTimer::timeout, [&] {
    const double ora = velbench::Adesso();
    attesaMassima = std::max(attesaMassima, ora - ultimo);
    ultimo = ora;
  });
  battito.start(10);
  t0 = velbench::Adesso();
  const size_t prima = settings.Etichette().size();
  auto* righe = VelElencoRighe::Trova(&w, "velEtichette");
  // Row names count from zero: with 100 labels this opens "velEtichetta99", which is "progetto".
  righe->Apri(righe->Riga(QString("velEtichetta%1").arg(prima - 1)))->findChild<QPushButton*>("velElimina")->click();
  Attendi([&] {
    for (auto* d : w.findChildren<VelDialogo*>())
      if (d->isVisible()) return true;
    return false;
  });
  // The confirming button is recognised by its text, and only in visible dialogs, so changing that
  // wording would leave the next wait without an end.
  for (auto* d : w.findChildren<VelDialogo*>())
    if (d->isVisible())
      for (auto* b : d->findChildren<QPushButton*>())
        if (b->text() == "Elimina") b->click();
  // The clock stops when the label has left the settings, so the time includes opening the row and
  // confirming the dialog.
  Attendi([&] { return settings.Etichette().size() == prima - 1; });
  const double tempo = velbench::Adesso() - t0;
  battito.stop();
  // Rounds up to match the tagged indexes: 7 messages give 11 / 5 = 2, namely 0 and 5.
  std::printf("label deleted from %d messages in %.2f s; longest interface wait %.0f ms (goal < 400)\n", (n + 4) / 5,
              tempo, attesaMassima * 1000);
  // Any label search still running is waited for before the worker and then the engine are
  // disposed of, and the folder is removed last.
  Attendi([&] { return !w.RicercaEtichetteInCorso(); });
  worker.Dispose();
  posta.Dispose();
  fs::remove_all(base);
  return 0;
}
