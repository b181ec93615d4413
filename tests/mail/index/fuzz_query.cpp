// Fuzz target: the search box's text through WMailQuery::Analizza and its text form, and the word
// splitter's words of the same text (1 to 64 units each).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/base/WUtf16.h"
#include "mail/index/WMailQuery.h"
#include "mail/index/WTokenizer.h"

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
  WTokenizer::PerParola(WUtf16::DaUtf8(testo), false, 1, [](std::u16string_view w) {
    if (w.empty() || w.size() > WTokenizer::LunghezzaMassima) std::abort();
  });
  return 0;
}
