// The reader pane on Qt's offscreen platform over an engine and an archive written here.
// - Selection: a stored 5 MB HTML message, from the main window's selection (`Anteprima`) to its
//   first paint (the read on the job runner, the header, the HTML laid out as far as the first
//   screen and that screen painted). Goal 300 ms. The rest of the layout, which follows, is shown
//   beside it.
// - Thumbnails: a message with 12 photos of about 20 MB; the longest the interface thread went
//   without running its timer (ticks asked every 5 ms) from showing the message until the 12
//   thumbnails are in. Goal: no wait of 400 ms or more.
// - Export: a 20-page message saved as PDF (`PdfDi`: laid out, cut and written a slice at a time on
//   the runner), with the interface thread's longest wait. Goal under 2 s, with the memory of about
//   one slice.
//
//   bench_ui_lettore [repetitions] [selezione|miniature|pdf]   (one part only, for a profile)
//   VEL_BENCH_FOTO_MB sets the photos' size (default 20).

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/Misure.h"
#include "bench/support/Notiziario.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/base/WBase64.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "ui/html/WHtmlView.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/lettore/VelLettore.h"
#include "ui/lettore/VelLettoreAiuti.h"

namespace benchlettore {

using velbench::Adesso;

// A 5 MB HTML message, as newsletters are.
std::string MessaggioHtml(size_t byte) { return velbench::NotiziarioHtml(byte, "ancora testo della newsletter."); }

// A message with `n` copies of one JPEG as attachments.
std::string MessaggioFoto(const std::string& jpeg, int n) {
  std::string b64 = CodificaBase64(jpeg), righe;
  righe.reserve(b64.size() + b64.size() / 38);
  for (size_t i = 0; i < b64.size(); i += 76) righe.append(b64, i, 76).append("\r\n");
  b64.clear();
  b64.shrink_to_fit();
  std::string m = "From: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: Foto\r\nMessage-ID: "
                  "<foto@esempio.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
                  "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nLe foto del cantiere.\r\n";
  m.reserve(m.size() + static_cast<size_t>(n) * (righe.size() + 200));
  for (int i = 0; i < n; ++i) {
    char nome[32];
    std::snprintf(nome, sizeof nome, "IMG_%02d.jpg", i);
    m += "--XX\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
         "filename=\"" + std::string(nome) + "\"\r\n\r\n";
    m += righe;
  }
  return m + "--XX--\r\n";
}

// A plain-text message of about `pagine` A4 pages: numbered paragraphs.
std::string MessaggioPagine(int pagine) {
  std::string corpo;
  for (int i = 0; i < pagine * 56; ++i)
    corpo += "Paragrafo " + std::to_string(i) +
             ". Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore "
             "et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut "
             "aliquip ex ea commodo consequat.\r\n\r\n";
  return "From: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: Relazione\r\nMessage-ID: "
         "<relazione@esempio.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         corpo;
}

template <class F>
bool Attendi(F fatto, double secondi = 300) {
  const double fine = Adesso() + secondi;
  while (!fatto() && Adesso() < fine) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    usleep(200);
  }
  return fatto();
}

int Miniature(VelLettore& l) {
  return static_cast<int>(l.Miniature()->findChildren<QPushButton*>(QStringLiteral("miniatura")).size());
}

double Mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The end of the HTML view's first paint of the message being waited for: the view paints its
// first screen before it lays out the rest, so the paint is timed where it happens.
struct PrimaPittura : QObject {
  std::function<bool()> attesa;
  double fine = 0;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::Paint || fine > 0 || !attesa || !attesa()) return false;
    static_cast<QObject*>(o)->event(e);
    fine = Adesso();
    return true;
  }
};

// Counts the longest gap between the ticks of a 5 ms timer on the interface thread.
struct Battito {
  QTimer timer;
  double peggiore = 0, ultimo = 0;
  Battito() {
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const double ora = Adesso();
      peggiore = std::max(peggiore, ora - ultimo);
      ultimo = ora;
    });
  }
  void Avvia() {
    peggiore = 0;
    ultimo = Adesso();
    timer.start();
  }
  double Ferma() {
    timer.stop();
    return std::max(peggiore, Adesso() - ultimo);
  }
};

}  // namespace benchlettore

int main(int argc, char** argv) {
  namespace b = benchlettore;
  using velbench::Adesso;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  VelPosterUi::Installa();
  const int ripetizioni = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string solo = argc > 2 ? argv[2] : "";
  auto parte = [&](const char* nome) { return solo.empty() || solo == nome; };
  const auto dir = std::filesystem::temp_directory_path() / ("vel-bench-lettore-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  velbench::SegretiMemoria segreti;
  VelPosta::Opzioni o;
  o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
  auto posta = std::make_shared<VelPosta>(dir / "config" / "accounts.json", dir / "posta", segreti, std::move(o));
  VelWorker worker(4);
  VelAmbienteLettore amb;
  amb.Posta = [posta] { return posta; };
  amb.Worker = &worker;
  amb.Registro = [](const std::string& r) { std::fprintf(stderr, "log: %s\n", r.c_str()); };
  VelLettore::Ambiente = amb;
  QWidget finestra;
  finestra.resize(900, 800);
  auto* disposizione = new QVBoxLayout(&finestra);
  auto* lettore = new VelLettore;
  disposizione->addWidget(lettore);
  finestra.show();
  QCoreApplication::processEvents();

  // --- A 5 MB HTML message from selection to first paint.
  if (parte("selezione")) {
    const std::string grande = b::MessaggioHtml(5'000'000);
    const int32_t id = posta->Archivio().Salva("io@esempio.test", {"INBOX"}, grande, 0, WMailFlags::Letto, true).Id;
    const int32_t altro =
        posta->Archivio().Salva("io@esempio.test", {"INBOX"}, b::MessaggioPagine(1), 0, WMailFlags::Letto, true).Id;
    std::vector<double> tempi, letture, interi;
    b::PrimaPittura pittura;
    lettore->VistaHtml()->installEventFilter(&pittura);
    for (int i = 0; i < ripetizioni; ++i) {
      // Another message first, so that each round starts from a different one.
      lettore->Anteprima(altro, "Relazione", "", {});
      if (!b::Attendi([&] { return lettore->Corrente() && lettore->Corrente()->Id == altro; })) return 1;
      QCoreApplication::processEvents();
      pittura.fine = 0;
      pittura.attesa = [&] { return lettore->Corrente() && lettore->Corrente()->Id == id; };
      const double t0 = Adesso();
      double letta = 0;
      lettore->Anteprima(id, "Notiziario", "Da: Anna", {}, [&](const VelMessaggioVista&) { letta = Adesso(); });
      if (!b::Attendi([&] { return lettore->Corrente() && lettore->Corrente()->Id == id; })) {
        std::fprintf(stderr, "the message never showed\n");
        return 1;
      }
      (void)finestra.grab();
      tempi.push_back((pittura.fine > 0 ? pittura.fine : Adesso()) - t0);
      letture.push_back(letta > 0 ? letta - t0 : 0);
      // The rest of the layout, which follows the first paint.
      if (!b::Attendi([&] { return lettore->VistaHtml()->Impaginato() && lettore->VistaHtml()->Impaginato()->Completo; }))
        return 1;
      interi.push_back(Adesso() - t0);
    }
    pittura.attesa = {};
    lettore->VistaHtml()->removeEventFilter(&pittura);
    std::printf("5 MB HTML message (%.1f MB) from selection to first paint: best %.1f ms, median %.1f ms (goal 300)\n",
                static_cast<double>(grande.size()) / 1e6, *std::min_element(tempi.begin(), tempi.end()) * 1000,
                b::Mediana(tempi) * 1000);
    std::printf("  the whole document laid out after it: median %.1f ms from the selection\n", b::Mediana(interi) * 1000);
    // Where the time goes: the engine's read alone, the view's layout and one frame.
    std::shared_ptr<VelMessaggioVista> m;
    const double lettura = velbench::Migliore(ripetizioni, [&] { m = posta->Leggi(id); });
    const double mostra = velbench::Migliore(ripetizioni, [&] {
      lettore->Mostra(m);
      (void)finestra.grab();
    });
    std::printf("  of which: read %.1f ms (median until the pane had it %.1f ms), show and paint %.1f ms\n",
                lettura * 1000, b::Mediana(letture) * 1000, mostra * 1000);
  }

  // --- 12 thumbnails of about 20 MB photos.
  if (parte("miniature")) {
    const int mb = std::getenv("VEL_BENCH_FOTO_MB") ? std::max(1, std::atoi(std::getenv("VEL_BENCH_FOTO_MB"))) : 20;
    std::string jpeg;
    {
      // Noise does not compress: about 2 bytes a pixel at quality 100.
      const int lato = static_cast<int>(std::sqrt(mb * 1e6 / 2.2));
      QImage img(lato * 4 / 3, lato * 3 / 4, QImage::Format_RGB32);
      std::mt19937 caso(7);
      for (int y = 0; y < img.height(); ++y) {
        auto* riga = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) riga[x] = caso();
      }
      QByteArray dati;
      QBuffer buf(&dati);
      buf.open(QIODevice::WriteOnly);
      img.save(&buf, "JPG", 100);
      jpeg = dati.toStdString();
    }
    int32_t id = 0;
    {
      const std::string m = b::MessaggioFoto(jpeg, 12);
      id = posta->Archivio().Salva("io@esempio.test", {"INBOX"}, m, 0, WMailFlags::Letto, true).Id;
    }
    const auto vista = posta->Leggi(id);
    for (int giro = 0; giro < std::min(ripetizioni, 3); ++giro) {
      lettore->Intestazione("", "");
      QCoreApplication::processEvents();
      b::Battito battito;
      battito.Avvia();
      const double t0 = Adesso();
      lettore->Mostra(vista);
      const double mostra = Adesso() - t0;
      const bool tutte = b::Attendi([&] { return lettore->MiniatureInCorso() == 0 && b::Miniature(*lettore) == 12; });
      const double fine = Adesso() - t0;
      const double peggiore = battito.Ferma();
      std::printf(
          "12 photos of %.1f MB: Mostra %.1f ms, all thumbnails %s in %.0f ms, longest interface wait %.1f ms "
          "(goal under 400)\n",
          static_cast<double>(jpeg.size()) / 1e6, mostra * 1000, tutte ? "shown" : "NOT shown", fine * 1000,
          peggiore * 1000);
    }
    // Where the time goes: one attachment's bytes from the message file (its structure already
    // known), one decode to the thumbnail's size, and the whole message opened and decoded, which
    // is what each photo cost when every attachment was taken from a full parse.
    std::string byte;
    const double dati = velbench::Migliore(3, [&] { byte = posta->DatiAllegato(id, vista->Allegati[0].Indice); });
    const double decodifica = velbench::Migliore(3, [&] { (void)VelLettoreAiuti::Decodifica(byte); });
    const double intero = velbench::Migliore(1, [&] { (void)posta->Apri(id); });
    // The structure of the message parsed from its file (what the first photo pays once).
    const auto record = posta->Archivio().Tabella().Trova(id);
    const auto file = posta->Archivio().PercorsoAssoluto(record->Cartella) / record->NomeFile();
    const double struttura = velbench::Migliore(1, [&] { (void)VelAllegatiEml().Leggi(file, 0); });
    std::printf("  the message's structure parsed once from its file: %.0f ms\n", struttura * 1000);
    const int insieme = std::clamp(worker.Loops() - 1, 1, 4);
    std::printf("  per photo: bytes from the file %.1f ms, decode to thumbnail %.1f ms; the whole message opened "
                "%.0f ms (the old cost of each photo)\n  floor with %d decodes at once: %.0f ms (12 decodes)\n",
                dati * 1000, decodifica * 1000, intero * 1000, insieme, std::ceil(12.0 / insieme) * decodifica * 1000);
  }

  // --- A 20-page message to PDF: saved as the menu saves it (laid out, cut and written on the
  // runner), with the interface thread's longest wait meanwhile.
  if (parte("pdf")) {
    const int32_t id =
        posta->Archivio().Salva("io@esempio.test", {"INBOX"}, b::MessaggioPagine(20), 0, WMailFlags::Letto, true).Id;
    const std::shared_ptr<const VelMessaggioVista> m = posta->Leggi(id);
    lettore->Mostra(posta->Leggi(id));
    QCoreApplication::processEvents();
    const long prima = velbench::PiccoMiB();
    const auto file = dir / "relazione.pdf";
    std::vector<double> tempi, attese;
    const double cpu0 = velbench::CpuSecondi();
    for (int i = 0; i < ripetizioni; ++i) {
      bool finito = false;
      b::Battito battito;
      battito.Avvia();
      const double t0 = Adesso();
      lettore->PdfDi(m, file, [&](std::optional<std::filesystem::path>, std::exception_ptr e) {
        if (e) std::fprintf(stderr, "export failed\n");
        finito = true;
      });
      if (!b::Attendi([&] { return finito; })) return 1;
      tempi.push_back(Adesso() - t0);
      attese.push_back(battito.Ferma());
    }
    const long dopo = velbench::PiccoMiB();
    const double cpu = (velbench::CpuSecondi() - cpu0) / ripetizioni;
    // Where the time goes: the same writing into memory, split when the first page is handed over
    // (the layout, the width probe and one page) and the pages after it.
    size_t pagine = 0;
    double primaPagina = 0;
    std::ostringstream memoria;
    const double t0 = Adesso();
    VelLettore::ScriviPdf(*m, memoria, {}, [&](const QImage&) {
      if (pagine++ == 0) primaPagina = Adesso() - t0;
    });
    const double tutto = Adesso() - t0;
    std::printf("%zu-page message to PDF (%.1f MB): best %.0f ms, median %.0f ms (goal 2000); longest interface wait "
                "%.0f ms; peak memory %ld -> %ld MiB (one A4 slice at 150 dpi is about 7 MiB)\n",
                pagine, static_cast<double>(std::filesystem::file_size(file)) / 1e6,
                *std::min_element(tempi.begin(), tempi.end()) * 1000, b::Mediana(tempi) * 1000,
                *std::max_element(attese.begin(), attese.end()) * 1000, prima, dopo);
    std::printf("  of which: layout, width probe and first page %.0f ms, then %.0f ms a page to draw, cut and compress; "
                "CPU %.2f s an export (all threads)\n",
                primaPagina * 1000, (tutto - primaPagina) * 1000 / std::max<size_t>(1, pagine), cpu);
  }

  double carico[3] = {0, 0, 0};
  (void)getloadavg(carico, 3);
  std::printf("CPU %.1f s, peak memory %ld MiB, load average %.2f %.2f %.2f\n", velbench::CpuSecondi(),
              velbench::PiccoMiB(), carico[0], carico[1], carico[2]);
  VelLettore::Ambiente = {};
  delete lettore;
  worker.Dispose();
  posta->Dispose();
  std::filesystem::remove_all(dir);
  return 0;
}
