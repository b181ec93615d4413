// Fuzz target: the "prefs.js" reader and the accounts derived from its entries, plus the header
// helpers on the same bytes taken as a message.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "import/thunderbird/WThunderbird.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  auto preferenze = WThunderbird::AnalizzaPreferenze(testo);
  for (const auto& [k, v] : preferenze)
    if (k.empty()) std::abort();
  (void)WThunderbird::AccountDa(preferenze, "/profilo");
  if (WThunderbird::SenzaIntestazioniMozilla(testo).size() > n) std::abort();
  (void)WThunderbird::Stato(testo, testo);
  return 0;
}
