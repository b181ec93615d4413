/*
 * Feeds arbitrary bytes to the autoconfig parser with a fixed address and discards whatever it
 * returns.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/protocols/autoconfig/WMailAutoconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  (void)WMailAutoconfig::Analizza(doc, "a@example.test", "fuzz");
  return 0;
}
