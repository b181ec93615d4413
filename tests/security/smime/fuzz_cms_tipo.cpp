// Fuzz target: content-type detection and a walk of every element the BER reader can enter, with
// the strings, identifiers, integers and times it can read.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "security/smime/WCms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> d(data, size);
  (void)WCms::Tipo(d);
  try {
    // Breadth-first walk with an explicit queue, bounded in elements.
    std::vector<WDerLettore> coda = {WDerLettore(d)};
    size_t visti = 0;
    while (!coda.empty() && visti < 10000) {
      WDerLettore r = coda.back();
      coda.pop_back();
      while (!r.Fine() && ++visti < 10000) {
        const uint8_t t = r.ProssimoTag();
        WDerLettore copia = r;
        if (t & 0x20) {
          coda.push_back(r.Entra(t));
          try {
            (void)copia.Stringa(t);
          } catch (const WDerException&) {
          }
        } else {
          try {
            switch (t) {
              case WDerTag::Oid: (void)copia.Oid(); break;
              case WDerTag::Intero: (void)copia.InteroPiccolo(); break;
              case WDerTag::UtcTime:
              case WDerTag::GeneralizedTime: (void)copia.Tempo(); break;
              default: (void)copia.Stringa(t); break;
            }
          } catch (const WDerException&) {
          }
          r.Salta();
        }
      }
    }
  } catch (const WDerException&) {
  }
  return 0;
}
