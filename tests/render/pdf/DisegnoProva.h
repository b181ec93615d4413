#pragma once
// Shared pieces of the page-drawing tests: a surface that records what the interpreter asks of
// it, one-page PDF files built from a content stream, and PNG decoding for pixel checks.

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/pdf/WPdfLCarattere.h"
#include "render/pdf/WPdfLDisegno.h"
#include "render/pdf/WPdfLDocumento.h"
#include "render/pdf/WPdfLGrafica.h"
#include "tests/render/pdf/PdfProva.h"

namespace disegnoprova {

struct Chiamata {
  std::string Tipo;  // "Riempi", "Traccia", "Ritaglia", "Immagine", "Glifo", "Salva", "Ripristina"
  WPdfLPercorso Percorso;
  bool PariDispari = false;
  double Larghezza = 0;
  WPdfLColore Colore;
  WPdfLMatrice Matrice;
  std::string Testo;
  int Codice = 0;
  WPdfLImmagine Immagine;
};

class TelaProva : public IWPdfLTela {
 public:
  std::vector<Chiamata> Chiamate;

  std::vector<Chiamata> DiTipo(const std::string& t) const {
    std::vector<Chiamata> out;
    for (const auto& c : Chiamate)
      if (c.Tipo == t) out.push_back(c);
    return out;
  }
  static Chiamata Nuova(const char* tipo, const WPdfLPercorso& p = {}, bool pd = false) {
    Chiamata c;
    c.Tipo = tipo;
    c.Percorso = p;
    c.PariDispari = pd;
    return c;
  }
  void Ritaglia(const WPdfLPercorso& p, bool pd) override { Chiamate.push_back(Nuova("Ritaglia", p, pd)); }
  void Riempi(const WPdfLPercorso& p, bool pd, double r, double g, double b, double a) override {
    Chiamata c = Nuova("Riempi", p, pd);
    c.Colore = {r, g, b, a};
    Chiamate.push_back(c);
  }
  void Traccia(const WPdfLPercorso& p, double w, double r, double g, double b, double a) override {
    Chiamata c = Nuova("Traccia", p);
    c.Larghezza = w;
    c.Colore = {r, g, b, a};
    Chiamate.push_back(c);
  }
  void Immagine(const WPdfLImmagine& i, const WPdfLMatrice& m) override {
    Chiamata c = Nuova("Immagine");
    c.Immagine = i;
    c.Matrice = m;
    Chiamate.push_back(c);
  }
  void Glifo(const std::string& t, int codice, const WPdfLMatrice& m, const WPdfLCarattere&, double w,
             double r, double g, double b, double a) override {
    Chiamata c = Nuova("Glifo");
    c.Testo = t;
    c.Codice = codice;
    c.Matrice = m;
    c.Larghezza = w;
    c.Colore = {r, g, b, a};
    Chiamate.push_back(c);
  }
  void Salva() override { Chiamate.push_back(Nuova("Salva")); }
  void Ripristina() override { Chiamate.push_back(Nuova("Ripristina")); }
};

// What the interpreter asks of a surface while it draws the file's first page.
inline TelaProva Registra(const std::string& file) {
  const auto byte = pdfprova::Byte(file);
  WPdfLDocumento doc(byte);
  auto pagina = doc.PrimaPagina();
  TelaProva tela;
  if (!pagina) return tela;
  WPdfLDisegno d(doc, tela);
  d.Pagina(*pagina);
  return tela;
}

// A one-page file: catalog 1, pages 2, page 3, content 4; `risorse` is the inside of the page's
// resources dictionary, `pagina` more page entries, `altri` further objects numbered from 5.
inline std::string Pagina(const std::string& contenuto, const std::string& risorse = "",
                          const std::string& pagina = "/MediaBox [0 0 200 200]",
                          const std::vector<std::string>& altri = {}) {
  pdfprova::Pdf p;
  p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
  p.Oggetto(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  p.Oggetto(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << " + risorse + " >> " +
                   pagina + " >>");
  p.Flusso(4, "", contenuto);
  int n = 5;
  for (const auto& o : altri) {
    if (o.rfind("STREAM:", 0) == 0) {
      // "STREAM:<dictionary inside>\n<data>"
      const size_t a = o.find('\n');
      p.Flusso(n, o.substr(7, a - 7), o.substr(a + 1));
    } else {
      p.Oggetto(n, o);
    }
    ++n;
  }
  return p.Chiudi("/Root 1 0 R");
}

inline std::string Flusso(const std::string& diz, const std::string& dati) {
  return "STREAM:" + diz + "\n" + dati;
}

// A decoded PNG: width, height and 0xAARRGGBB pixels (premultiplied, as Cairo keeps them).
struct Bitmap {
  int Larghezza = 0, Altezza = 0;
  std::vector<uint32_t> Pixel;
  uint32_t At(int x, int y) const { return Pixel[static_cast<size_t>(y) * Larghezza + x]; }
  int Canale(int x, int y, int c) const { return (At(x, y) >> (16 - 8 * c)) & 0xFF; }  // 0 R, 1 G, 2 B
};

inline std::optional<Bitmap> LeggiPng(const std::vector<uint8_t>& png) {
  struct Lettore {
    const std::vector<uint8_t>* Dati;
    size_t Pos = 0;
  } l{&png};
  auto leggi = [](void* c, unsigned char* out, unsigned int n) -> cairo_status_t {
    auto* r = static_cast<Lettore*>(c);
    if (r->Pos + n > r->Dati->size()) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->Dati->data() + r->Pos, n, out);
    r->Pos += n;
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(leggi, &l);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  cairo_surface_t* argb = s;
  Bitmap b;
  b.Larghezza = cairo_image_surface_get_width(s);
  b.Altezza = cairo_image_surface_get_height(s);
  // Draw into an ARGB32 surface so that RGB24 and A8 files read alike.
  argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, b.Larghezza, b.Altezza);
  cairo_t* cr = cairo_create(argb);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(argb);
  const int passo = cairo_image_surface_get_stride(argb);
  const unsigned char* d = cairo_image_surface_get_data(argb);
  b.Pixel.resize(static_cast<size_t>(b.Larghezza) * b.Altezza);
  for (int y = 0; y < b.Altezza; ++y)
    for (int x = 0; x < b.Larghezza; ++x)
      b.Pixel[static_cast<size_t>(y) * b.Larghezza + x] =
          *reinterpret_cast<const uint32_t*>(d + static_cast<ptrdiff_t>(y) * passo + 4 * x);
  cairo_surface_destroy(argb);
  cairo_surface_destroy(s);
  return b;
}

}  // namespace disegnoprova
