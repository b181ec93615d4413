// Benchmark of the HTML engine on a generated newsletter (about 500 KB, 10,000 elements, 500 style
// rules): parse, cascade and layout at 800 px from cold, then a relayout at 640 px, beside the time
// python3-html5lib takes only to parse the same text (the reference: the whole engine should take
// less than that parse alone; the relayout should fit in a 16 ms frame). The same newsletter right to
// left with Arabic words shows what the bidirectional ordering of its lines costs.
//
//   bench_render_html [repetitions]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/render/html/NewsletterGrande.h"
#include "bench/support/Misure.h"
#include "render/html/WHtmlLayout.h"

namespace {

// Proportional advances per byte, scaled by the font size, with a cache by style and text as a
// view's measurer keeps (no allocation on a hit).
struct HashTesto {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
class MisuratoreBench : public IWMisuratore {
 public:
  double Larghezza(std::string_view t, const WStile& s) override {
    auto& perStile = cache_[&s];
    auto it = perStile.find(t);
    if (it != perStile.end()) return it->second;
    double w = 0;
    for (unsigned char c : t) w += c == ' ' ? 4 : (c >= 'A' && c <= 'Z') ? 9 : c < 0x80 ? 7 : 3;
    w *= s.DimensioneFont / 14 * (s.Grassetto ? 1.1 : 1.0);
    perStile.emplace(std::string(t), w);
    return w;
  }
  double Ascendente(const WStile& s) override { return s.DimensioneFont * 0.8; }
  WMisuraImmagine Immagine(std::string_view src) override {
    if (src.empty()) return {};
    return {true, 120.0 + static_cast<double>(src.size() % 7) * 60, 80.0 + static_cast<double>(src.size() % 5) * 20};
  }

 private:
  std::unordered_map<const WStile*, std::unordered_map<std::string, double, HashTesto, std::equal_to<>>> cache_;
};

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Minimo(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double Mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int ripetizioni = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string html = VelNewsletterGrande();
  const std::string file = "/tmp/velastro_bench_newsletter.html";
  std::ofstream(file, std::ios::binary) << html;

  std::vector<double> tAnalisi, tStili, tImpagina, tTotale, tRifai, cRifai, cTotale;
  size_t elementi = 0, regole = 0, disegni = 0;
  for (int r = 0; r < ripetizioni; ++r) {
    MisuratoreBench mis;
    const double c0 = CpuMs();
    auto t0 = std::chrono::steady_clock::now();
    WHtmlDocumento d = WHtmlParser::Analizza(html);
    auto t1 = std::chrono::steady_clock::now();
    WStile radice;
    radice.Display = WDisplay::Blocco;
    WMappaStili stili = WCss::Calcola(d, radice);
    auto t2 = std::chrono::steady_clock::now();
    WHtmlMisure memoria;
    WHtmlImpaginato l = WHtmlLayout::Impagina(d, stili, mis, 800, 12, &memoria);
    cTotale.push_back(CpuMs() - c0);
    auto t3 = std::chrono::steady_clock::now();
    const double c3 = CpuMs();
    WHtmlImpaginato l2 = WHtmlLayout::Impagina(d, stili, mis, 640, 12, &memoria);
    cRifai.push_back(CpuMs() - c3);
    auto t4 = std::chrono::steady_clock::now();
    tAnalisi.push_back(Ms(t0, t1));
    tStili.push_back(Ms(t1, t2));
    tImpagina.push_back(Ms(t2, t3));
    tTotale.push_back(Ms(t0, t3));
    tRifai.push_back(Ms(t3, t4));
    elementi = 0;
    disegni = l.Disegni.size();
    (void)l2;
    regole = WCss::Foglio(d.Fogli).size();
    std::vector<const WHtmlNodo*> pila{d.Radice.get()};
    while (!pila.empty()) {
      const WHtmlNodo* n = pila.back();
      pila.pop_back();
      if (!n->EsTesto()) ++elementi;
      for (const auto& f : n->Figli) pila.push_back(f.get());
    }
  }

  // The reference: html5lib's parse of the same text, in the same run.
  std::string comando =
      "/usr/bin/python3 -c \"import html5lib,time,sys\n"
      "t=open('" + file + "',encoding='utf-8').read()\nv=[]\n"
      "for i in range(" + std::to_string(std::min(ripetizioni, 3)) + "):\n"
      " a=time.perf_counter(); html5lib.parse(t); v.append((time.perf_counter()-a)*1000)\n"
      "v.sort(); print('%.1f' % v[len(v)//2])\" 2>&1";
  double html5lib = -1;
  if (FILE* p = popen(comando.c_str(), "r")) {
    char riga[256] = {};
    if (std::fgets(riga, sizeof riga, p)) html5lib = std::atof(riga);
    pclose(p);
  }

  std::printf("newsletter: %zu KB, %zu elements, %zu rules, %zu draw items at 800 px\n", html.size() / 1024, elementi, regole, disegni);
  std::printf("cold, median of %d: parse %.1f ms, cascade %.1f ms, layout %.1f ms, total %.1f ms\n", ripetizioni,
              Mediana(tAnalisi), Mediana(tStili), Mediana(tImpagina), Mediana(tTotale));
  std::printf("cold total: best %.1f ms; thread CPU median %.1f ms, best %.1f ms\n", Minimo(tTotale), Mediana(cTotale), Minimo(cTotale));
  std::printf("relayout at 640 px (warm measurer, kept content widths): median %.2f ms, best %.2f ms; thread CPU median %.2f ms, best %.2f ms (goal < 16 ms)\n",
              Mediana(tRifai), Minimo(tRifai), Mediana(cRifai), Minimo(cRifai));
  // The same newsletter read right to left, a third of its words Arabic: every paragraph then
  // goes through the bidirectional ordering (levels, visual runs), where the left-to-right copy
  // keeps its logical order.
  {
    std::string misto = html;
    for (const auto& [da, a] : {std::pair<std::string, std::string>{"offerta", "\u0639\u0631\u0636"},
                                {"settimana", "\u0623\u0633\u0628\u0648\u0639"}, {"prodotti", "\u0645\u0646\u062A\u062C\u0627\u062A"},
                                {"scopri", "\u0627\u0643\u062A\u0634\u0641"}, {"sconto", "\u062E\u0635\u0645"},
                                {"gratis", "\u0645\u062C\u0627\u0646\u064A"}, {"evento", "\u062D\u062F\u062B"},
                                {"catalogo", "\u0641\u0647\u0631\u0633"}}) {
      std::string r;
      r.reserve(misto.size());
      size_t i = 0;
      for (size_t j; (j = misto.find(da, i)) != std::string::npos; i = j + da.size()) r.append(misto, i, j - i).append(a);
      misto = r.append(misto, i, std::string::npos);
    }
    if (size_t b = misto.find("<body "); b != std::string::npos) misto.insert(b + 6, "dir=rtl ");
    std::vector<double> tLayout, tRelayout;
    size_t disegniMisti = 0;
    for (int r = 0; r < ripetizioni; ++r) {
      MisuratoreBench mis;
      WHtmlDocumento d = WHtmlParser::Analizza(misto);
      WStile radice;
      radice.Display = WDisplay::Blocco;
      WMappaStili stili = WCss::Calcola(d, radice);
      WHtmlMisure memoria;
      auto t0 = std::chrono::steady_clock::now();
      WHtmlImpaginato l = WHtmlLayout::Impagina(d, stili, mis, 800, 12, &memoria);
      auto t1 = std::chrono::steady_clock::now();
      WHtmlImpaginato l2 = WHtmlLayout::Impagina(d, stili, mis, 640, 12, &memoria);
      auto t2 = std::chrono::steady_clock::now();
      tLayout.push_back(Ms(t0, t1));
      tRelayout.push_back(Ms(t1, t2));
      disegniMisti = l.Disegni.size();
      (void)l2;
    }
    std::printf("right to left with Arabic words (%zu draw items): layout median %.1f ms (left to right %.1f ms), "
                "relayout median %.2f ms (left to right %.2f ms)\n",
                disegniMisti, Mediana(tLayout), Mediana(tImpagina), Mediana(tRelayout), Mediana(tRifai));
  }
  if (html5lib > 0) {
    std::printf("html5lib parse alone: %.1f ms; our parse+style+layout is %.1fx faster (goal > 1x)\n", html5lib,
                html5lib / Mediana(tTotale));
  } else {
    std::printf("html5lib not available (python3-html5lib)\n");
  }
  std::printf("peak memory %ld MiB, CPU %.2f s\n", velbench::PiccoMiB(), velbench::CpuSecondi());
  return 0;
}
