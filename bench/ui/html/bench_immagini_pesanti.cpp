// Benchmark of one heavy HTML mail in the HTML view, on Qt's offscreen platform: 24 PNG images of
// 5000 × 4900 pixels each (a few tens of KB apiece once compressed, 24.5 megapixels each decoded,
// about 2.3 GB for all of them at full size), referenced as "cid:" parts as a reader pane shows
// them, laid out at 800 px and painted whole. Reports the time the interface thread is held by
// the first paint, the time until every image is on screen (or a placeholder), the decoded pixels
// kept, and the process's peak resident memory before and after.
//
//   bench_ui_html_immagini [immagini] [lato]

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "ui/html/WHtmlView.h"

namespace {

double BenchImmaginiMs(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

long BenchImmaginiPiccoMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;  // kilobytes on Linux
}

std::string BenchImmaginiPng(int l, int a, int seme) {
  QImage img(l, a, QImage::Format_RGB32);
  img.fill(QColor::fromHsv((seme * 37) % 360, 180, 220));
  QPainter g(&img);
  g.setPen(QPen(Qt::black, 9));
  for (int y = 0; y < a; y += 250) g.drawLine(0, y, l, a - y);
  g.end();
  QByteArray b;
  QBuffer buf(&b);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return b.toStdString();
}

// Decodes still under way (none for a view that decodes everything while it paints).
template <class M>
int BenchImmaginiInCorso(M& m) {
  if constexpr (requires { m.DecodificheInCorso(); })
    return m.DecodificheInCorso();
  else
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 24;
  const int lato = argc > 2 ? std::max(16, std::atoi(argv[2])) : 5000;
  using Orologio = std::chrono::steady_clock;

  // The pictures are drawn and compressed by a child process, so that the peak memory measured
  // here is the view's alone.
  char modello[] = "/tmp/velastro-bench-immagini-XXXXXX";
  if (!mkdtemp(modello)) return 1;
  const std::filesystem::path cartella(modello);
  if (const pid_t figlio = fork(); figlio == 0) {
    for (int i = 0; i < n; ++i) {
      const std::string png = BenchImmaginiPng(lato, lato - 100, i);
      std::ofstream(cartella / std::to_string(i), std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
    }
    _exit(0);
  } else {
    int stato = 0;
    waitpid(figlio, &stato, 0);
    if (!WIFEXITED(stato) || WEXITSTATUS(stato) != 0) return 1;
  }
  QApplication app(argc, argv);
  std::map<std::string, std::string> parti;
  std::string html = "<html><body><h1>Catalogo</h1>";
  size_t byte = 0;
  for (int i = 0; i < n; ++i) {
    const std::string cid = "cid:foto" + std::to_string(i) + "@catalogo.test";
    std::ifstream f(cartella / std::to_string(i), std::ios::binary);
    parti[cid] = std::string(std::istreambuf_iterator<char>(f), {});
    byte += parti[cid].size();
    html += "<p>Articolo " + std::to_string(i) + "</p><img src=\"" + cid + "\" style=\"max-width:100%\">";
  }
  html += "</body></html>";
  const long prima = BenchImmaginiPiccoMb();

  WHtmlView vista;
  vista.DatiImmagine = [&](std::string_view s) -> std::optional<std::string> {
    auto it = parti.find(std::string(s));
    if (it == parti.end()) return std::nullopt;
    return it->second;
  };
  const auto t0 = Orologio::now();
  vista.resize(800, 900);
  vista.ImpostaHtml(html);
  const int altezza = static_cast<int>(std::min(vista.Impaginato()->Altezza, 30000.0));
  vista.resize(800, altezza);
  QImage schermo(800, altezza, QImage::Format_ARGB32_Premultiplied);
  auto dipingi = [&] {
    QPainter g(&schermo);
    vista.render(&g, QPoint(), QRegion(0, 0, 800, altezza));
  };
  dipingi();
  const auto t1 = Orologio::now();
  while (BenchImmaginiInCorso(vista.Misure()) > 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    dipingi();
  }
  dipingi();
  const auto t2 = Orologio::now();
  std::printf("immagini: %d di %d x %d, %.1f MB compresse\n", n, lato, lato - 100, static_cast<double>(byte) / 1e6);
  std::printf("primo disegno (thread dell'interfaccia): %.0f ms\n", BenchImmaginiMs(t0, t1));
  std::printf("tutte mostrate: %.0f ms\n", BenchImmaginiMs(t0, t2));
  std::printf("picco di memoria: %ld MB prima, %ld MB dopo\n", prima, BenchImmaginiPiccoMb());
  std::filesystem::remove_all(cartella);
  return 0;
}
