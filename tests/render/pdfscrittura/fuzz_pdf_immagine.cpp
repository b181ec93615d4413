// Image bytes of any shape through the PDF writer's image reader and into a written file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "render/pdfscrittura/WPdfDoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  try {
    WPdfDoc doc;
    auto img = doc.AddImage(std::span<const uint8_t>(dati, n));
    doc.AddPage().DrawImage(img, 15, 15, 180, 100);
    (void)doc.ToBytes();
  } catch (const WErrore&) {
  }
  return 0;
}
