// Image bytes of any shape through the PDF writer's image reader and into a written file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "render/pdfscrittura/WPdfDoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  // A transparent PNG is decoded and compressed again whole: one whose header declares millions of
  // pixels (well within the reader's limits) costs seconds in an unoptimised build, which says
  // nothing about the reader. Such sizes are left to the unit tests.
  if (n >= 24 && dati[0] == 0x89 && dati[1] == 'P' && dati[2] == 'N' && dati[3] == 'G') {
    auto u32 = [&](size_t i) {
      return uint64_t{dati[i]} << 24 | uint64_t{dati[i + 1]} << 16 | uint64_t{dati[i + 2]} << 8 | dati[i + 3];
    };
    if (u32(16) * u32(20) > (uint64_t{1} << 20)) return 0;
  }
  try {
    WPdfDoc doc;
    auto img = doc.AddImage(std::span<const uint8_t>(dati, n));
    doc.AddPage().DrawImage(img, 15, 15, 180, 100);
    (void)doc.ToBytes();
  } catch (const WErrore&) {
  }
  return 0;
}
