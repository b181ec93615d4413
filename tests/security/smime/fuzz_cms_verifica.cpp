// Fuzz target: verifying a signed-data structure, as carrying its content and with the input's first
// half as detached content.

#include <cstddef>
#include <cstdint>

#include "security/smime/WCms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> d(data, size);
  try {
    (void)WCms::Verifica(d, std::nullopt, std::nullopt, {});
  } catch (const WErrore&) {
  }
  try {
    (void)WCms::Verifica(d, d.first(size / 2), int64_t{638000000000000000}, {});
  } catch (const WErrore&) {
  }
  return 0;
}
