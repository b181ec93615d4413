// Fuzz target: parse, style and lay out at a width taken from the first byte, with a fake measurer
// that knows two images. Every draw item and link area must have a finite rectangle.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/html/WHtmlLayout.h"
#include "tests/render/html/MisuratoreFinto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const double larghezza = 20 + 8.0 * data[0];
  std::string_view testo(reinterpret_cast<const char*>(data + 1), size - 1);
  WHtmlDocumento d = WHtmlParser::Analizza(testo);
  WStile radice;
  radice.Display = WDisplay::Blocco;
  WMappaStili stili = WCss::Calcola(d, radice);
  velhtmltest::MisuratoreFinto m({{"a", {800, 600}}, {"b", {1, 5000}}});
  WHtmlImpaginato r = WHtmlLayout::Impagina(d, stili, m, larghezza, 12);
  auto finito = [](double x, double y, double l, double a) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(l) && std::isfinite(a);
  };
  for (const auto& x : r.Disegni)
    if (!finito(x->X, x->Y, x->L, x->A)) std::abort();
  for (const auto& a : r.Aree)
    if (!finito(a.X, a.Y, a.L, a.A)) std::abort();
  if (!std::isfinite(r.Larghezza) || !std::isfinite(r.Altezza) || r.Larghezza < larghezza) std::abort();
  return 0;
}
