#pragma once
// The drawing surface of the page interpreter on a Cairo context: maps page space to pixels (box,
// y flip, rotation, zoom), fills, strokes and clips paths, draws images (JPEG decoded here, scaled
// down to the size it is drawn at) and glyphs: from the embedded TrueType/OpenType program when
// there is a usable one, else with a Liberation substitute of the right family, weight and slant,
// falling back per character to any installed font that has it.
//
// One surface serves one page on one thread; surfaces on different threads share only the
// process-wide substitute and fallback typefaces. Font work (glyph look-ups, advances, drawing
// glyphs, making and releasing faces) runs under one process-wide lock, since neither a FreeType
// face nor Cairo's scaled-font caches may be used from two threads at once; paths and images
// are drawn in parallel.

#include <cairo.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "render/pdf/WPdfLGrafica.h"
#include "render/pdf/WPdfLPagina.h"

class WPdfCairo : public IWPdfLTela {
 public:
  // Decoded pixels a JPEG's own header may declare; larger ones are refused before decoding.
  static constexpr int64_t kPixelJpeg = 40'000'000;

  // `contesto` is not owned. The pixel size is not used: the page and the scale decide.
  WPdfCairo(cairo_t* contesto, const WPdfLPagina& pagina, int larghezza, int altezza, double scala);
  ~WPdfCairo() override;
  WPdfCairo(const WPdfCairo&) = delete;
  WPdfCairo& operator=(const WPdfCairo&) = delete;

  void Ritaglia(const WPdfLPercorso& percorso, bool pariDispari) override;
  void Riempi(const WPdfLPercorso& percorso, bool pariDispari, double r, double g, double b,
              double a) override;
  void Traccia(const WPdfLPercorso& percorso, double larghezza, double r, double g, double b,
               double a) override;
  void Immagine(const WPdfLImmagine& immagine, const WPdfLMatrice& matrice) override;
  void Glifo(const std::string& testo, int codice, const WPdfLMatrice& matrice,
             const WPdfLCarattere& carattere, double larghezza, double r, double g, double b,
             double a) override;
  void Salva() override;
  void Ripristina() override;

  // From page space to pixels.
  const WPdfLMatrice& Base() const { return base_; }
  // The page-space width below which strokes are widened to one pixel.
  double LarghezzaMinima() const { return larghezzaMinima_; }
  // One 8-bit channel as the surface computes it from a component in 0..1.
  static int Canale(double v);

  struct Volto;

 private:
  void Percorso(const WPdfLPercorso& percorso);
  void Colore(double r, double g, double b, double a);
  std::shared_ptr<Volto> Incorporato(const WPdfLCarattere& carattere);
  std::shared_ptr<Volto> Sostituto(const WPdfLCarattere& carattere);
  std::shared_ptr<Volto> Ripiego(const std::shared_ptr<Volto>& volto, char32_t cp);
  void DisegnaGlifi(const std::shared_ptr<Volto>& volto, const unsigned long* glifi,
                    const double* avanzamenti, size_t n, double larghezza, double totale,
                    const WPdfLMatrice& matrice);
  cairo_surface_t* Jpeg(const std::shared_ptr<const WPdfLByte>& dati, int scala8);

  cairo_t* cr_;
  WPdfLMatrice base_;
  double larghezzaMinima_ = 1;
  std::map<const WPdfLCarattere*, std::shared_ptr<Volto>> incorporati_;
  struct JpegDecodificato {
    std::shared_ptr<const WPdfLByte> Dati;
    int Scala8 = 0;
    cairo_surface_t* Superficie = nullptr;
  };
  std::map<const WPdfLByte*, JpegDecodificato> jpeg_;
};
