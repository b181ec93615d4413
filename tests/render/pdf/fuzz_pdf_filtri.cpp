// Runs every stream filter over arbitrary bytes. The first byte picks the parameters.
#include <cstddef>
#include <cstdint>
#include <span>

#include "render/pdf/WPdfLCcitt.h"
#include "render/pdf/WPdfLDocumento.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is nothing to pick from, and size - 1 would wrap around.
  if (size == 0) return 0;
  const uint8_t scelta = data[0];
  std::span<const uint8_t> b(data + 1, size - 1);
  constexpr size_t kLimite = 1 << 22;
  (void)WPdfLDocumento::Flate(b, kLimite);
  WPdfLDiz p;
  // The bit fields overlap, so one byte sets several parameters: 0x1B gives Predictor 2, Colors 2,
  // 8 bits, Columns 2 and EarlyChange 0.
  p.Imposta("Predictor", WPdfLValore::Numero(scelta & 1 ? 2 : 12));
  p.Imposta("Colors", WPdfLValore::Numero(1 + (scelta >> 1 & 3)));
  p.Imposta("BitsPerComponent", WPdfLValore::Numero(scelta & 8 ? 8 : 4));
  p.Imposta("Columns", WPdfLValore::Numero(1 + (scelta >> 4)));
  p.Imposta("EarlyChange", WPdfLValore::Numero(scelta & 2 ? 0 : 1));
  (void)WPdfLDocumento::Predittore(WPdfLByte(b.begin(), b.end()), &p);
  (void)WPdfLDocumento::Lzw(b, &p, kLimite);
  (void)WPdfLDocumento::AsciiHex(b);
  (void)WPdfLDocumento::Ascii85(b);
  (void)WPdfLDocumento::RunLength(b, kLimite);
  // Low bits 0 give -1, 1 gives 0, and 2 or 3 give 4, covering negative, zero and positive K.
  const int32_t k = (scelta & 3) == 0 ? -1 : (scelta & 3) == 1 ? 0 : 4;
  (void)WPdfLCcitt::Decodifica(b, k, (scelta >> 2) * 37, 0, scelta & 0x40, scelta & 0x80, kLimite);
  return 0;
}
