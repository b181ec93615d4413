// Fuzz target: an update list document, read as the update check reads it after its signature.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/aggiornamenti/WElencoAggiornamenti.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view testo(reinterpret_cast<const char*>(data), size);
  auto e = WElencoAggiornamenti::Analizza(testo, "https://example.test/velastro/aggiornamenti.json");
  if (e) {
    (void)e->Per("linux-x64");
    (void)e->NotePer("it");
    (void)e->Versione.ToString();
  }
  return 0;
}
