// Fuzz target: the term dictionary's loader over arbitrary "termini.log" bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/index/WTermDict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const auto c = WTermDict::Carica(file);
  if (c.LunghezzaValida > size) std::abort();
  for (const auto& t : c.Termini)
    if (t.empty()) std::abort();
  return 0;
}
