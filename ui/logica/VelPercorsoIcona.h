#pragma once
// Reads icon path data, the path mini-language of vector graphics ("M3 5h18v2H3z", with relative
// commands, implicit repeats, smooth curves and elliptical arcs), into absolute moves, lines, cubic
// curves and closes, which the interface kit turns into a painter path. Quadratic curves and arcs
// come out as cubic curves. Malformed data stops at the first bad token: what was read until then
// is kept.

#include <string_view>
#include <vector>

struct VelPassoPercorso {
  enum Tipo { Muovi, Linea, Cubica, Chiudi } T = Muovi;
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0, X = 0, Y = 0;  // control points only for Cubica
};

class VelPercorsoIcona {
 public:
  static std::vector<VelPassoPercorso> Leggi(std::string_view dati);
  // The fill rule: even-odd unless the data begins with "F1" (non-zero); "F0" asks for even-odd.
  static bool PariDispari(std::string_view dati);
};
