// Opens arbitrary bytes as a PDF document, looks up the first page and decodes every stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "render/pdf/WPdfLDocumento.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WPdfLLimiti limiti;
  limiti.UscitaFiltro = 1 << 22;
  limiti.UscitaCcitt = 1 << 22;
  limiti.BudgetDecodificati = 1 << 24;
  try {
    WPdfLDocumento d(std::span<const uint8_t>(data, size), limiti);
    (void)d.PrimaPagina();
    for (int32_t n : d.NumeriOggetti()) {
      if (auto f = d.Oggetto(n).ComeFlusso()) (void)d.Decodifica(*f);
    }
  } catch (const WPdfLException&) {
  }
  return 0;
}
