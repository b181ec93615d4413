#pragma once
// A PDF written as it goes, for documents whose pages are pictures (mail printed as page images):
// each page's picture arrives as raw pixels and is compressed with zlib row by row straight into
// the output as an RGB image XObject, followed by its length, the page's content stream and the
// page object, so that nothing of a page stays in memory once it is added. The page tree, the
// information dictionary, the catalog and the cross-reference table follow at Chiudi. Geometry is
// given in millimetres from the page's top-left corner, as for WPdfDoc.
//
// One thread per object. Failures of the output stream propagate as the stream raises them; a
// stream that only goes bad gives WPdfErrore. After any failure the object refuses further work.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"
#include "render/pdfscrittura/WPdfDoc.h"
#include "render/pdfscrittura/WPdfObj.h"

class WPdfFlussoPagine {
 public:
  // How the pixels of a picture lie in memory: three bytes R, G, B; or 32-bit words 0xXXRRGGBB in
  // the machine's byte order (Qt's RGB32 and ARGB32 images), whose top byte is ignored.
  enum class Pixel { Rgb, Xrgb32 };
  // A picture to draw: `Altezza` rows of `Larghezza` pixels, the first row at `Dati`, each row
  // `Passo` bytes after the one above it. Read only while AggiungiPagina runs.
  struct Immagine {
    const uint8_t* Dati = nullptr;
    int Larghezza = 0;
    int Altezza = 0;
    size_t Passo = 0;
    Pixel Formato = Pixel::Rgb;
  };

  explicit WPdfFlussoPagine(std::ostream& uscita, WPdfPageSize formato = WPdfPageSize::A4());
  WPdfFlussoPagine(const WPdfFlussoPagine&) = delete;
  WPdfFlussoPagine& operator=(const WPdfFlussoPagine&) = delete;

  // Writes a page of the default size showing the picture with its top-left corner at (x, y) mm,
  // scaled to larghezza × altezza mm (the file's header first, at the first page). A picture
  // without pixels, a row step shorter than a row or a call after Chiudi throws WPdfErrore.
  void AggiungiPagina(const Immagine& img, double x, double y, double larghezza, double altezza);
  // Ends the file: one empty page when none was added, the page tree, the information
  // (the texts below, as WPdfDoc writes them), the catalog, the cross-reference table and the
  // trailer. Once only; the stream is flushed.
  void Chiudi();

  int Pagine() const { return static_cast<int>(pagine_.size()); }
  // Bytes written so far.
  int64_t Scritti() const { return scritti_; }

  std::string Title;
  std::string Author;
  std::string Subject;
  std::string Keywords;
  std::string Creator;
  // zlib's level for the pictures (1 fastest .. 9 smallest). Page pictures are mostly blank, which
  // the fastest level already shrinks nearly as well as the others, at a fraction of the time.
  int Livello = 1;
  // Threads that compress one picture's rows side by side, each a band of them (0: as many as the
  // machine has cores, at most 4). The bands join into one stream; a picture of few rows gets fewer.
  int Fili = 0;
  const WOrologio* Orologio = &WOrologio::Sistema();

 private:
  // Starts object `numero` at the current offset ("n 0 obj").
  void Oggetto(int numero);
  void Emetti(const uint8_t* dati, size_t n);
  void Emetti(std::string_view testo);
  void Emetti(WPdfBuffer& b);
  void Inizia();
  // Compresses the picture's samples into the output as one zlib stream; returns its length.
  int64_t Comprimi(const Immagine& img);

  std::ostream& uscita_;
  WPdfPageSize formato_;
  int64_t scritti_ = 0;
  bool iniziato_ = false;
  bool chiuso_ = false;
  bool rotto_ = false;
  // Where each object starts, by number − 1 (object 1, the page tree, is written last).
  std::vector<int64_t> posizioni_;
  std::vector<int> pagine_;  // the page objects' numbers
};
