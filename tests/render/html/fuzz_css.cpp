// Fuzz target: the style engine. The input is a style sheet over a small fixed document and also a
// style attribute; every computed style must stay drawable (finite, positive font size, bounded
// line-height factor, no negative box width).

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "render/html/WCss.h"

namespace {

void Controlla(const WStile& s) {
  if (!(s.DimensioneFont > 0 && s.DimensioneFont <= 1000)) std::abort();
  if (!(s.Interlinea >= 0 && s.Interlinea <= 100)) std::abort();
  for (double v : {s.MargineSopra, s.MargineDestro, s.MargineSotto, s.MargineSinistro, s.PaddingSopra, s.PaddingDestro,
                   s.PaddingSotto, s.PaddingSinistro, s.SpessoreBordo})
    if (!std::isfinite(v) || v < 0) std::abort();
  if (s.LarghezzaPercento && !(*s.LarghezzaPercento >= 0)) std::abort();
  if (s.Larghezza && !(*s.Larghezza >= 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string css(reinterpret_cast<const char*>(data), size);
  std::string attributo;
  for (char c : css) attributo += c == '\'' ? '"' : c;
  std::string html = "<style>" + css + "</style><div class='a b' id=x><p class=a>t<span id=y style='" + attributo +
                     "'>u</span></p><ul><li>v<table><tr><td class=b>w</table></ul><h1>z</h1></div>";
  WHtmlDocumento d = WHtmlParser::Analizza(html);
  WStile radice;
  WMappaStili m = WCss::Calcola(d, radice);
  std::vector<const WHtmlNodo*> pila{d.Radice.get()};
  while (!pila.empty()) {
    const WHtmlNodo* n = pila.back();
    pila.pop_back();
    if (!n->EsTesto()) {
      const WStile* s = m.Trova(*n);
      if (!s) std::abort();
      Controlla(*s);
    }
    for (const auto& f : n->Figli) pila.push_back(f.get());
  }
  (void)WCss::Dichiarazioni(css);
  (void)WCss::Colore(css);
  (void)WCss::DimensioneFont(css, 14);
  return 0;
}
