// Fuzz target: the reader of the calendar store's text cache. Whatever it accepts, writing the
// records and reading them again gives the same records; nothing it reads may allocate more than
// the input could hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "groupware/calservizio/WCalendarStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  const std::string_view byte(reinterpret_cast<const char*>(dati), n);
  auto letti = WCalendarStore::LetturaTesti::Leggi(byte);
  if (!letti) return 0;
  size_t totale = 0;
  for (const auto& [percorso, voce] : *letti) totale += percorso.size() + voce.first.size();
  if (totale > n) abort();
  std::vector<std::pair<std::string, std::pair<std::string, int64_t>>> voci(letti->begin(), letti->end());
  auto riletti = WCalendarStore::LetturaTesti::Leggi(WCalendarStore::ScritturaTesti::Scrivi(voci));
  if (!riletti || *riletti != *letti) abort();
  return 0;
}
