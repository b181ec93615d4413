#pragma once
// The drawing vocabulary shared by the page interpreter and its drawing surfaces: affine matrices,
// colours, paths in page space, decoded images, and the surface interface itself.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/pdf/WPdfLValori.h"

class WPdfLCarattere;

// An affine matrix in the PDF convention: a point is the row vector [x y 1], the matrix is
// [a b 0; c d 0; e f 1].
struct WPdfLMatrice {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static constexpr WPdfLMatrice Identita() { return {}; }
  // m1 applied first, then m2.
  static WPdfLMatrice Per(const WPdfLMatrice& m1, const WPdfLMatrice& m2) {
    return {m1.a * m2.a + m1.b * m2.c, m1.a * m2.b + m1.b * m2.d,
            m1.c * m2.a + m1.d * m2.c, m1.c * m2.b + m1.d * m2.d,
            m1.e * m2.a + m1.f * m2.c + m2.e, m1.e * m2.b + m1.f * m2.d + m2.f};
  }
  void Punto(double x, double y, double& px, double& py) const {
    px = a * x + c * y + e;
    py = b * x + d * y + f;
  }
  // The linear scale factor used for line widths.
  double Scala() const { return std::sqrt(std::abs(a * d - b * c)); }
  bool operator==(const WPdfLMatrice&) const = default;
};

struct WPdfLColore {
  double R = 0, G = 0, B = 0, A = 1;

  static constexpr WPdfLColore Nero() { return {0, 0, 0, 1}; }
  // Clamps one component to 0..1 (NaN, which is neither below 0 nor above 1, becomes 0 here so
  // that no later integer conversion sees it).
  static double Lim(double v) {
    if (!(v >= 0)) return 0;
    if (v > 1) return 1;
    return v;
  }
  bool operator==(const WPdfLColore&) const = default;
};

// A path already in page space: one command per segment ('M', 'L', 'C', 'Z') and the flat list of
// its coordinates.
struct WPdfLPercorso {
  std::string Comandi;
  std::vector<double> Coordinate;
  bool Vuoto() const { return Comandi.empty(); }
};

// A decoded image: either still-encoded JPEG bytes or RGBA pixels (rows from the top, alpha not
// premultiplied), with its size in pixels.
struct WPdfLImmagine {
  std::shared_ptr<const WPdfLByte> Jpeg;
  std::vector<uint8_t> Pixel;
  int Larghezza = 0;
  int Altezza = 0;
};

// Where the interpreter draws. Paths arrive in page space; images and glyphs bring the matrix that
// maps their unit square (glyph space of unit size) to page space.
class IWPdfLTela {
 public:
  virtual ~IWPdfLTela() = default;
  virtual void Ritaglia(const WPdfLPercorso& percorso, bool pariDispari) = 0;
  virtual void Riempi(const WPdfLPercorso& percorso, bool pariDispari, double r, double g,
                      double b, double a) = 0;
  virtual void Traccia(const WPdfLPercorso& percorso, double larghezza, double r, double g,
                       double b, double a) = 0;
  virtual void Immagine(const WPdfLImmagine& immagine, const WPdfLMatrice& matrice) = 0;
  virtual void Glifo(const std::string& testo, int codice, const WPdfLMatrice& matrice,
                     const WPdfLCarattere& carattere, double larghezza, double r, double g,
                     double b, double a) = 0;
  virtual void Salva() = 0;
  virtual void Ripristina() = 0;
};
