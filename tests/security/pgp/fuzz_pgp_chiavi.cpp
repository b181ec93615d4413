// Fuzz target: the key reader (binary and armoured) and what a read key answers.

#include <cstddef>
#include <cstdint>

#include "security/pgp/WPgpChiave.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    for (const auto& k : WPgpChiave::Leggi(std::span<const uint8_t>(data, size))) {
      (void)k->PerCifrare(1700000000);
      (void)k->PerFirmare(1700000000);
      (void)k->Email();
      try {
        (void)k->EsportaPubblica();
      } catch (const WErrore&) {
      }
    }
  } catch (const WErrore&) {
  }
  return 0;
}
