// Fuzz target: one "azioni.log" line. A line that reads as an action must write back to a line
// that reads as the same action, retry state included, with no raw line break in it.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/archive/WMailAzioni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view riga(reinterpret_cast<const char*>(data), size);
  const auto a = WMailAzione::DaRiga(riga);
  if (!a) return 0;
  const std::string scritta = a->Riga();
  if (scritta.find_first_of("\r\n") != std::string::npos) std::abort();
  const auto b = WMailAzione::DaRiga(scritta);
  if (!b || !(*b == *a)) std::abort();
  // The retry state of a failed action rides along unchanged.
  if (b->Tentativi != a->Tentativi || b->NonPrima != a->NonPrima) std::abort();
  return 0;
}
