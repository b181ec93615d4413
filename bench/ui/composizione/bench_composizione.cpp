// The compose window on Qt's offscreen platform over an engine and an archive written here.
// - Reply: from the request to a shown, editable window on a reply that quotes a stored 5 MB HTML
//   message (the builder on the job runner, the window built, laid out and painted). Goal 150 ms.
// - Suggestions: one suggestion job (`VelPosta::Suggerimenti`, 8 entries) over 50,000 contacts,
//   for several typed pieces, after the pool was built once. Goal 10 ms per job.
// - Photos: 20 photos of about 20 MB dropped at once; the longest the interface thread went
//   without running its timer (ticks asked every 5 ms) from the drop until every thumbnail is
//   shown. Goal: no wait of 400 ms or more.
//
//   bench_ui_composizione [repetitions] [risposta|suggerimenti|foto]   (one part only, for a profile)

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/Misure.h"
#include "bench/support/Notiziario.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "mail/store/WMailStore.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/kit/VelPosterUi.h"

namespace benchcomposizione {

using velbench::Adesso;

// A 5 MB HTML message, as newsletters and long threads are.
std::string MessaggioHtml(size_t byte) { return velbench::NotiziarioHtml(byte, "ancora testo per la citazione."); }

template <class F>
bool Attendi(F fatto, double secondi = 120) {
  const double fine = Adesso() + secondi;
  while (!fatto() && Adesso() < fine) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    usleep(200);
  }
  return fatto();
}

int Miniature(QWidget* w) {
  int n = 0;
  for (auto* c : w->findChildren<QFrame*>("velChip"))
    for (auto* l : c->findChildren<QLabel*>())
      if (!l->pixmap().isNull()) ++n;
  return n;
}

double Mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace benchcomposizione

int main(int argc, char** argv) {
  using namespace benchcomposizione;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  VelPosterUi::Installa();
  const int ripetizioni = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string solo = argc > 2 ? argv[2] : "";
  auto parte = [&](const char* nome) { return solo.empty() || solo == nome; };
  const auto dir = std::filesystem::temp_directory_path() / ("vel-bench-scrittura-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  velbench::SegretiMemoria segreti;
  VelPosta::Opzioni o;
  o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti, std::move(o));
  VelAccount account;
  account.Indirizzo = "io@esempio.test";
  account.Nome = "Io";
  account.ServerImap = "127.0.0.1";
  account.PortaImap = 1;
  account.Utente = "io";
  posta.Salva(account, "pw");
  VelWorker worker(4);
  ComposeWindow::Ambiente amb;
  amb.Posta = std::shared_ptr<VelPosta>(std::shared_ptr<VelPosta>(), &posta);  // not owned: it outlives the windows
  amb.Worker = &worker;

  // --- Reply quoting a 5 MB HTML message.
  if (parte("risposta")) {
    const std::string grande = MessaggioHtml(5'000'000);
    const int32_t id = posta.Archivio().Salva("io@esempio.test", {"INBOX"}, grande, 0, WMailFlags::Letto, true).Id;
    std::vector<double> risposte;
    size_t citazione = 0;
    for (int i = 0; i < ripetizioni; ++i) {
      ComposeWindow* aperta = nullptr;
      const double t0 = Adesso();
      ComposeWindow::ApriAsync(
          amb, nullptr, [id](VelPosta& p) { return p.Rispondi(id, false); }, [&](ComposeWindow* w) { aperta = w; });
      if (!Attendi([&] { return aperta != nullptr; })) {
        std::fprintf(stderr, "reply window never opened\n");
        return 1;
      }
      QCoreApplication::processEvents();
      (void)aperta->grab();
      risposte.push_back(Adesso() - t0);
      citazione = aperta->findChild<QPlainTextEdit*>("velCorpo")->toPlainText().size();
      delete aperta;
    }
    std::printf(
        "reply quoting a %.1f MB HTML message (quote %zu characters): best %.1f ms, median %.1f ms (goal 150)\n",
        static_cast<double>(grande.size()) / 1e6, citazione, *std::min_element(risposte.begin(), risposte.end()) * 1000,
        Mediana(risposte) * 1000);
    // Where the time goes: the engine's builder alone, then the window on its draft (built, shown,
    // painted).
    VelBozza risposta;
    const double costruttore = velbench::Migliore(ripetizioni, [&] { risposta = posta.Rispondi(id, false); });
    const double finestra = velbench::Migliore(ripetizioni, [&] {
      auto* w = new ComposeWindow(amb, risposta);
      w->show();
      QCoreApplication::processEvents();
      (void)w->grab();
      delete w;
    });
    std::printf("  of which: builder %.1f ms, window %.1f ms\n", costruttore * 1000, finestra * 1000);
  }

  // --- Suggestions over 50,000 contacts.
  if (parte("suggerimenti")) {
    const int quanti = std::getenv("VEL_BENCH_CONTATTI") ? std::atoi(std::getenv("VEL_BENCH_CONTATTI")) : 50000;
    const char* nomi[] = {"Mario", "Anna", "Luca", "Giulia", "Marco", "Sara", "Paolo", "Elena", "Andrea", "Chiara"};
    const char* cognomi[] = {"Rossi",   "Bianchi", "Verdi",  "Esposito", "Romano",
                             "Colombo", "Ricci",   "Marino", "Greco",    "Bruno"};
    std::vector<VelContattoRubrica> contatti(static_cast<size_t>(quanti));
    for (int i = 0; i < quanti; ++i) {
      auto& c = contatti[static_cast<size_t>(i)];
      c.Nome = std::string(nomi[i % 10]) + " " + cognomi[(i / 10) % 10] + " " + std::to_string(i);
      c.Email = {std::string(nomi[i % 10]) + "." + cognomi[(i / 10) % 10] + std::to_string(i) + "@dominio" +
                 std::to_string(i % 97) + ".test"};
    }
    double t0 = Adesso();
    posta.AggiungiContatti(std::move(contatti));
    const double caricati = Adesso() - t0;
    t0 = Adesso();
    (void)posta.Suggerimenti("ma", 8);
    const double primo = Adesso() - t0;
    std::printf("suggestions: %d contacts stored in %.0f ms; first job (builds the pool) %.1f ms\n", quanti,
                caricati * 1000, primo * 1000);
    for (const char* pezzo : {"m", "ma", "mario.ro", "bianchi 12", "dominio42", "zzz"}) {
      size_t trovati = 0;
      const double t = velbench::Migliore(ripetizioni * 3, [&] { trovati = posta.Suggerimenti(pezzo, 8).size(); });
      std::printf("  \"%s\": %.2f ms, %zu entries (goal 10)\n", pezzo, t * 1000, trovati);
    }
  }

  // --- 20 dropped photos of about 20 MB (one picture, 20 names: the disk holds it once).
  if (parte("foto")) {
    const auto foto = dir / "foto";
    std::filesystem::create_directories(foto);
    {
      QImage img(3600, 2800, QImage::Format_RGB32);
      std::mt19937 caso(7);
      for (int y = 0; y < img.height(); ++y) {
        auto* riga = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) riga[x] = caso();
      }
      img.save(QString::fromStdString((foto / "IMG_00.jpg").string()), "JPG", 100);
    }
    const auto dimensione = std::filesystem::file_size(foto / "IMG_00.jpg");
    std::vector<std::string> percorsi{(foto / "IMG_00.jpg").string()};
    for (int i = 1; i < 20; ++i) {
      char nome[32];
      std::snprintf(nome, sizeof nome, "IMG_%02d.jpg", i);
      std::filesystem::create_hard_link(foto / "IMG_00.jpg", foto / nome);
      percorsi.push_back((foto / nome).string());
    }
    for (int giro = 0; giro < std::min(ripetizioni, 3); ++giro) {
      auto* w = new ComposeWindow(amb, VelBozza{});
      w->show();
      QCoreApplication::processEvents();
      double peggiore = 0, ultimo = Adesso();
      QTimer battito;
      battito.setInterval(5);
      QObject::connect(&battito, &QTimer::timeout, [&] {
        const double ora = Adesso();
        peggiore = std::max(peggiore, ora - ultimo);
        ultimo = ora;
      });
      battito.start();
      QCoreApplication::processEvents();
      const double t0 = Adesso();
      ultimo = t0;
      w->AggiungiAllegati(percorsi);
      const double goccia = Adesso() - t0;
      const bool tutte = Attendi([&] { return Miniature(w) == 20; });
      const double fine = Adesso() - t0;
      battito.stop();
      std::printf(
          "20 photos of %.1f MB dropped: drop call %.1f ms, all thumbnails %s in %.0f ms, longest interface wait "
          "%.1f ms (goal under 400)\n",
          static_cast<double>(dimensione) / 1e6, goccia * 1000, tutte ? "shown" : "NOT shown", fine * 1000,
          peggiore * 1000);
      delete w;
    }
  }
  std::printf("CPU %.1f s, peak memory %ld MiB\n", velbench::CpuSecondi(), velbench::PiccoMiB());
  worker.Dispose();
  posta.Dispose();
  std::filesystem::remove_all(dir);
  return 0;
}
