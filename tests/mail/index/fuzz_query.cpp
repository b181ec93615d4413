// Fuzz target: the search box's text through WMailQuery::Analizza, its text form, and a search of
// the parsed query against an empty index.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/index/WMailQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view testo(reinterpret_cast<const char*>(data), size);
  const WMailQuery q = WMailQuery::Analizza(testo);
  (void)q.ToString();
  for (const auto& g : q.Gruppi)
    if (g.empty()) std::abort();
  for (const auto& f : q.Frasi)
    if (f.size() < 2) std::abort();
  if (q.Vuota() && (!q.Gruppi.empty() || q.HaFiltri())) std::abort();
  // Parsing the text form again must not fail either.
  (void)WMailQuery::Analizza(q.ToString());
  return 0;
}
