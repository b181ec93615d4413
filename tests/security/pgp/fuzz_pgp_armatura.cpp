// Fuzz target: the armour decoder and the cleartext signature framework.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "security/pgp/WPgpFlusso.h"

// Feeds the same text to three armour readers, each in its own try, so that a WErrore from one
// does not keep the input from the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view testo(reinterpret_cast<const char*>(data), size);
  try {
    (void)WPgpArmatura::Decodifica(testo);
  } catch (const WErrore&) {
  }
  try {
    (void)WPgpArmatura::Decodifica(testo, "SIGNATURE");
  } catch (const WErrore&) {
  }
  try {
    (void)WPgpArmatura::InChiaro(testo);
  } catch (const WErrore&) {
  }
  return 0;
}
