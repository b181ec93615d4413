// Benchmark of the HTML view on the large generated newsletter of the HTML engine's benchmark, on
// Qt's offscreen platform: first paint (parse, style, layout at 800 px with real fonts, one frame),
// scrolling (a 800 × 900 viewport moved 120 px at a time over the whole document, each position
// painted into an image: frames per second), and relayout on a resize (800 ↔ 640 px, caches warm).
//
//   bench_ui_html [repetitions]

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/render/html/NewsletterGrande.h"
#include "ui/html/WHtmlView.h"

namespace {

double BenchHtmlViewMs(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  const int ripetizioni = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string html = VelNewsletterGrande();
  using Orologio = std::chrono::steady_clock;

  double primaMigliore = 1e18, fpsMigliore = 0, rilayoutMigliore = 1e18;
  double altezza = 0;
  size_t disegni = 0;
  for (int r = 0; r < ripetizioni; ++r) {
    WHtmlView vista;
    const auto t0 = Orologio::now();
    vista.resize(800, 900);
    vista.ImpostaHtml(html);
    QImage schermo(800, 900, QImage::Format_ARGB32_Premultiplied);
    {
      QPainter g(&schermo);
      vista.render(&g, QPoint(), QRegion(0, 0, 800, 900));
    }
    const auto t1 = Orologio::now();
    primaMigliore = std::min(primaMigliore, BenchHtmlViewMs(t0, t1));
    altezza = vista.Impaginato()->Altezza;
    disegni = vista.Impaginato()->Disegni.size();

    // Scrolling: each frame paints the viewport's region of the view.
    vista.resize(800, static_cast<int>(altezza));
    int fotogrammi = 0;
    const auto s0 = Orologio::now();
    for (int y = 0; y + 900 < static_cast<int>(altezza); y += 120) {
      QPainter g(&schermo);
      vista.render(&g, QPoint(0, 0), QRegion(0, y, 800, 900));
      ++fotogrammi;
    }
    const auto s1 = Orologio::now();
    fpsMigliore = std::max(fpsMigliore, fotogrammi / (BenchHtmlViewMs(s0, s1) / 1000));

    std::vector<double> tempi;
    for (int k = 0; k < 6; ++k) {
      const auto a = Orologio::now();
      vista.Impagina(k % 2 ? 800 : 640);
      tempi.push_back(BenchHtmlViewMs(a, Orologio::now()));
    }
    for (double t : tempi) rilayoutMigliore = std::min(rilayoutMigliore, t);
  }
  std::printf("newsletter: %zu KB, %zu draw items, %.0f px tall at 800 px\n", html.size() / 1024, disegni, altezza);
  std::printf("first paint (parse, style, layout, one 800x900 frame): %.1f ms\n", primaMigliore);
  std::printf("scrolling 120 px steps, 800x900 frames: %.1f frames/s\n", fpsMigliore);
  std::printf("relayout on resize 800<->640: %.1f ms\n", rilayoutMigliore);
  return 0;
}
