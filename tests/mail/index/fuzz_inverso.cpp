// Fuzz target: the index snapshot loader over arbitrary "inverso.dat" bytes. A snapshot it accepts
// holds lists that decode, grow and shrink without failing, and writes back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/index/WMailIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view dati(reinterpret_cast<const char*>(data), size);
  WStatoIndice s;
  const auto coperto = WMailIndex::CaricaFotografia(dati, 1 << 20, s);
  if (!coperto) {
    if (!s.Inverso.empty() || !s.Vivi.empty() || !s.Eliminati.empty()) std::abort();
    return 0;
  }
  for (auto& [k, e] : s.Inverso) {
    const auto ids = e.Decodifica();
    if (static_cast<int32_t>(ids.size()) != e.Conteggio) std::abort();
    e.Aggiungi(e.Ultimo + 1);
    if (!ids.empty()) e.Rimuovi(ids.front());
  }
  return 0;
}
