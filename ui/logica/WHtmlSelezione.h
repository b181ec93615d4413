#pragma once
// Text selection over a laid-out HTML document: pointer positions to text positions, a selection to
// the text it covers and to its highlight rectangles, the word at a position. Offsets count UTF-16
// code units of a piece's text, from its left edge, or from its right edge for a piece that runs right
// to left. Only text draw items take part (list markers and images do not).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render/html/WHtmlLayout.h"

struct WPuntoTesto {
  int32_t Pezzo = 0;
  int32_t Offset = 0;
  // -1, 0 or 1: by piece, then by offset.
  int CompareTo(const WPuntoTesto& o) const {
    if (Pezzo != o.Pezzo) return Pezzo < o.Pezzo ? -1 : 1;
    if (Offset != o.Offset) return Offset < o.Offset ? -1 : 1;
    return 0;
  }
  bool operator==(const WPuntoTesto&) const = default;
};

struct WRiquadroSelezione {
  double X = 0, Y = 0, L = 0, A = 0;
};

using WPezziTesto = std::vector<const WTestoDisegno*>;

class WHtmlSelezione {
 public:
  static WPezziTesto Pezzi(const WHtmlImpaginato& impaginato);
  // The nearest position to (x, y): vertical distance weighs 10,000 times the horizontal one.
  static std::optional<WPuntoTesto> Punto(const WPezziTesto& pezzi, IWMisuratore& m, double x, double y);
  // The offset in the piece nearest to x (relative to the piece's left edge).
  static int32_t Carattere(const WTestoDisegno& pezzo, IWMisuratore& m, double x);
  // The text between two positions (in either order), with "\n", "\t" or " " between pieces.
  static std::string Testo(const WPezziTesto& pezzi, WPuntoTesto a, WPuntoTesto b);
  static std::vector<WRiquadroSelezione> Riquadri(const WPezziTesto& pezzi, WPuntoTesto a, WPuntoTesto b,
                                                  IWMisuratore& m);
  // The word around a position (letters and decimal digits); empty between two other characters.
  static std::pair<WPuntoTesto, WPuntoTesto> Parola(const WPezziTesto& pezzi, WPuntoTesto p);
  static std::pair<WPuntoTesto, WPuntoTesto> Tutto(const WPezziTesto& pezzi);
  // Width of the first n UTF-16 units of the piece's text in its style.
  static double Prefisso(const WTestoDisegno& pezzo, IWMisuratore& m, int32_t n);
};
