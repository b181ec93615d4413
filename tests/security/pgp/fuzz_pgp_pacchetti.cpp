// Fuzz target: the packet reader, with the signature and key packet readers on what it finds.

#include <cstddef>
#include <cstdint>

#include "security/pgp/WPgpChiaveMateriale.h"
#include "security/pgp/WPgpFirma.h"
#include "security/pgp/WPgpFlusso.h"

// Splits the input into packets and passes signature and key bodies to the reader their tag
// selects; packets with other tags are only split.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    for (const auto& p : WPgpFlusso::Leggi(std::span<const uint8_t>(data, size))) {
      // The inner try confines a malformed body to its own packet, so later packets of the same
      // input still reach their readers.
      try {
        switch (p.Tag) {
          case WPgpTag::Firma:
            (void)WPgpFirma::Leggi(p.Corpo);
            break;
          case WPgpTag::ChiavePubblica:
          case WPgpTag::SottochiavePubblica:
            (void)WPgpChiaveMateriale::Leggi(p.Corpo, false);
            break;
          case WPgpTag::ChiaveSegreta:
          case WPgpTag::SottochiaveSegreta:
            (void)WPgpChiaveMateriale::Leggi(p.Corpo, true);
            break;
          default:
            break;
        }
      } catch (const WErrore&) {
      }
    }
  } catch (const WErrore&) {
  }
  return 0;
}
