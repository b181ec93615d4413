// Fuzz target: the record table's loader over arbitrary "tabella.log" bytes. Every record it loads
// must survive an encode/decode round trip unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/archive/WMailTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const auto c = WMailTable::Carica(file);
  if (c.LunghezzaValida > size) std::abort();
  for (const auto& [id, r] : c.Record) {
    if (id != r.Id) std::abort();
    const auto back = WMailTable::DecodificaRecord(WMailTable::CodificaRecord(r));
    if (!back || !(*back == r)) std::abort();
  }
  return 0;
}
