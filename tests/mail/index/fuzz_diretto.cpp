// Fuzz target: replay of an arbitrary "diretto.log". Whatever it accepts must leave posting lists
// that decode to ascending ids, and every live id in the lists of its keys.

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "foundation/base/WErrore.h"
#include "mail/index/WMailIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  WStatoIndice s;
  const size_t fine = WMailIndex::Rileggi(log, 0, s);
  if (fine > size && size >= 8) std::abort();
  for (const auto& [k, e] : s.Inverso) {
    const auto ids = e.Decodifica();
    for (size_t i = 1; i < ids.size(); ++i)
      if (ids[i] <= ids[i - 1]) std::abort();
    if (!ids.empty() && ids.back() != e.Ultimo) std::abort();
  }
  std::vector<uint32_t> chiavi;
  for (const auto& [id, offset] : s.Vivi) {
    const int32_t n = static_cast<int32_t>(uint32_t(uint8_t(log[offset])) | uint32_t(uint8_t(log[offset + 1])) << 8 |
                                           uint32_t(uint8_t(log[offset + 2])) << 16 |
                                           uint32_t(uint8_t(log[offset + 3])) << 24);
    if (!WMailIndex::ChiaviDelPayload(log.substr(static_cast<size_t>(offset) + 4, static_cast<size_t>(n)), chiavi))
      std::abort();
    for (uint32_t k : chiavi) {
      const auto ids = s.Inverso.at(k).Decodifica();
      if (!std::binary_search(ids.begin(), ids.end(), id)) std::abort();
    }
  }
  // The snapshot of what was accepted loads back to the same lists.
  const std::string foto = WMailIndex::ScritturaFotografia(static_cast<int64_t>(fine), s);
  WStatoIndice t;
  if (WMailIndex::CaricaFotografia(foto, static_cast<int64_t>(fine), t) != static_cast<int64_t>(fine)) std::abort();
  if (t.Inverso.size() != s.Inverso.size() || t.Vivi != s.Vivi || t.Eliminati != s.Eliminati) std::abort();
  return 0;
}
