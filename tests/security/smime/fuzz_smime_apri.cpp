// Fuzz target: opening a whole message with the S/MIME layer (MIME split, signature and content
// unwrapping, rebuilding).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "security/smime/WSmime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view m(reinterpret_cast<const char*>(data), size);
  (void)WSmime::Protetta(m);
  (void)WSmime::Dividi(m);
  try {
    (void)WSmime::Apri(m, {}, std::nullopt, {});
  } catch (const WErrore&) {
  }
  return 0;
}
