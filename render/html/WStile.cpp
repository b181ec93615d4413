/*
 * Derives a child's starting style from its parent and builds the text key under which
 * measurements are cached.
 */
#include "render/html/WStile.h"

#include <cmath>

#include <fmt/format.h>

// Whatever is not copied keeps its default, so a new inherited field must be added here too.
WStile WStile::Eredita(const WStile& p) {
  WStile s;
  s.Colore = p.Colore;
  s.DimensioneFont = p.DimensioneFont;
  s.Grassetto = p.Grassetto;
  s.Corsivo = p.Corsivo;
  s.Sottolineato = p.Sottolineato;
  s.Barrato = p.Barrato;
  s.Monospazio = p.Monospazio;
  s.Pre = p.Pre;
  s.Famiglia = p.Famiglia;
  s.Allineamento = p.Allineamento;
  s.AllineamentoIniziale = p.AllineamentoIniziale;
  s.Direzione = p.Direzione;
  s.Interlinea = p.Interlinea;
  return s;
}

std::string WStile::ChiaveTesto() const {
  // "0.#": one decimal at most, rounded half away from zero, no trailing ".0".
  double d = std::round(DimensioneFont * 10) / 10;
  std::string n = std::isfinite(d) ? fmt::format("{:.1f}", d) : "0";
  if (n.size() > 2 && n.compare(n.size() - 2, 2, ".0") == 0) n.resize(n.size() - 2);
  if (n == "-0") n = "0";
  auto b = [](bool v) { return v ? "True" : "False"; };
  return fmt::format("{}|{}{}{}|{}", n, b(Grassetto), b(Corsivo), b(Monospazio), Famiglia.value_or(""));
}
