// Runs arbitrary bytes as the content stream of a small page whose resources hold a font, an
// image, a self-drawing form, a graphics state and colour spaces, drawing onto a 64 x 64 Cairo
// surface.
#include <cairo.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "render/pdf/WPdfCairo.h"
#include "render/pdf/WPdfLDisegno.h"
#include "render/pdf/WPdfLDocumento.h"
#include "tests/render/pdf/PdfProva.h"

// LeakSanitizer looks this function up by name, so it needs C linkage. Leaks with a
// libfontconfig.so frame in their stack are then left out of its report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace fuzz_pdf_disegno {

// Built on the first call and kept for the whole process, so every run parses the same bytes and
// the span over them stays valid.
const std::string& Documento() {
  static const std::string file = [] {
    pdfprova::Pdf p;
    p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.Oggetto(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.Oggetto(3,
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 64 64] /Contents 4 0 R /Resources << "
              "/Font << /F1 5 0 R /F2 9 0 R >> /XObject << /Im 6 0 R /Fm 7 0 R /Mk 10 0 R >> "
              "/ExtGState << /G << /ca 0.5 /CA 0.5 /LW 2 >> >> "
              "/ColorSpace << /Ix [/Indexed /DeviceRGB 1 <FF000000FF00>] /Sp [/Separation /S /DeviceGray 8 0 R] "
              "/Dn [/DeviceN [/a /b /c] /DeviceCMYK 8 0 R] >> >> >>");
    // Left empty because each run puts its input straight into the page's Contenuto after parsing.
    p.Flusso(4, "", "");
    p.Oggetto(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-BoldOblique >>");
    p.Flusso(6, "/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8",
             std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12));
    // The last operator draws /Fm, the page's name for this same form, so an input that draws it
    // exercises self-recursion.
    p.Flusso(7, "/Subtype /Form /BBox [0 0 32 32] /Matrix [0.9 0.1 -0.1 0.9 1 1]",
             "0 0 1 rg 0 0 10 10 re f /Fm Do");
    p.Flusso(8, "/FunctionType 4 /Domain [0 1] /Range [0 1]", "{}");
    // Both forms of W appear: CIDs 0 and 1 get widths 500 and 600, then CIDs 10 to 20 all get 700.
    p.Oggetto(9, "<< /Type /Font /Subtype /Type0 /BaseFont /Arial /Encoding /Identity-H "
                 "/DescendantFonts [<< /Subtype /CIDFontType2 /W [0 [500 600] 10 20 700] >>] >>");
    // One bit per pixel, so 0xAA fills the row. With Decode [1 0] the 1 bits paint: pixels 0, 2, 4
    // and 6.
    p.Flusso(10, "/Subtype /Image /Width 8 /Height 1 /ImageMask true /Decode [1 0]", "\xAA");
    return p.Chiudi("/Root 1 0 R");
  }();
  return file;
}

}  // namespace fuzz_pdf_disegno

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& file = fuzz_pdf_disegno::Documento();
  WPdfLLimiti limiti;
  limiti.UscitaFiltro = 1 << 22;
  limiti.BudgetDecodificati = 1 << 24;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(s);
  try {
    WPdfLDocumento doc(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), file.size()), limiti);
    auto pagina = doc.PrimaPagina();
    if (pagina) {
      pagina->Contenuto.assign(data, data + size);
      WPdfCairo tela(cr, *pagina, 64, 64, 1.0);
      WPdfLDisegno disegno(doc, tela);
      // Set before drawing starts, so the time limit covers the whole page.
      disegno.ImpostaScadenza(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      disegno.Pagina(*pagina);
    }
  } catch (const WErrore&) {
  } catch (const std::out_of_range&) {
  } catch (const std::invalid_argument&) {
  }
  // Also reached after a caught exception. The canvas that uses cr has already gone out of scope
  // with the try block.
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return 0;
}
