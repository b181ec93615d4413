// Reads every value of arbitrary bytes with the PDF lexer, and their streams and inline data.
#include <cstddef>
#include <cstdint>
#include <span>

#include "render/pdf/WPdfLAnalizzatore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  WPdfLAnalizzatore a(b);
  try {
    int valori = 0;
    while (!a.Finito() && ++valori < 100'000) {
      const int32_t prima = a.Posizione;
      WPdfLValore v = a.Leggi();
      if (v.ComeDiz()) a.InizioFlusso();
      if (v.EParola("ID")) a.DatiInLinea();
      if (a.Posizione <= prima) __builtin_trap();
    }
  } catch (const WPdfLException&) {
  }
  WPdfLAnalizzatore::Cerca(b, "endstream", 0);
  WPdfLAnalizzatore::CercaIndietro(b, "startxref", static_cast<int32_t>(size));
  return 0;
}
