// Fuzz target: opening a message and checking a signature, with a key of our own for decryption and
// a smaller decompression cap so that memory stays bounded.

#include <cstddef>
#include <cstdint>

#include "security/pgp/WPgp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const WPgpChiavi chiavi = {WPgpChiave::Crea("Fuzz", "fuzz@prova.it", "", 1700000000)};
  const std::span<const uint8_t> d(data, size);
  (void)WPgp::Apri(d, chiavi, chiavi, WPgpLimiti{size_t{16} << 20, 8});
  (void)WPgp::Verifica(d, d, chiavi);
  return 0;
}
