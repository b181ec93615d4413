// Fuzz target: the reader of the record of a calendar change of several files. Whatever it accepts
// names only series files inside one calendar folder, writing the files and reading them again
// gives the same files, and nothing it reads is larger than the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "groupware/calservizio/WCalendarStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  const std::string_view byte(reinterpret_cast<const char*>(dati), n);
  auto letti = WCalendarStore::RegistroModifica::Leggi(byte);
  if (!letti) return 0;
  size_t totale = 0;
  for (const auto& [relativo, testo] : *letti) {
    totale += relativo.size() + (testo ? testo->size() : 0);
    const auto barra = relativo.find('/');
    if (barra == std::string::npos || barra == 0 || relativo.find('/', barra + 1) != std::string::npos ||
        relativo.substr(0, barra) == ".." || relativo.substr(0, barra) == "." || !relativo.ends_with(".ics"))
      abort();
  }
  if (totale > n) abort();
  auto riletti = WCalendarStore::RegistroModifica::Leggi(WCalendarStore::RegistroModifica::Scrivi(*letti));
  if (!riletti || *riletti != *letti) abort();
  return 0;
}
