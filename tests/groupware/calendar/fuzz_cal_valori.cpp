// Fuzz target: date-time, duration and rule readers. Each value read is written and read again
// unchanged; a rule is expanded from a start taken from the input with a bounded maximum.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "groupware/calendar/WRecurrenceRule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  if (auto t = WCalTempo::Analizza(testo, std::string("Europe/Rome"))) {
    auto r = WCalTempo::Analizza(t->Valore(), t->Tzid);
    if (!r || !(*r == *t)) abort();
  }
  auto [ok, d] = WCalDurata::Analizza(testo);
  if (ok) {
    auto [ok2, d2] = WCalDurata::Analizza(WCalDurata::Scrivi(d));
    if (!ok2 || d2 != d) abort();
  } else if (d != 0) {
    abort();
  }
  auto regola = WRecurrenceRule::Analizza(testo);
  if (!regola) return 0;
  auto di_nuovo = WRecurrenceRule::Analizza(regola->ToString());
  if (!di_nuovo || !(*di_nuovo == *regola)) abort();
  // A start from the input's bytes, anywhere from year 1 to year 9999; no end but the range.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : testo) h = (h ^ c) * 1099511628211ull;
  const int64_t inizio =
      static_cast<int64_t>(h % static_cast<uint64_t>(TicksMassimi / TicksPerSecondo)) * TicksPerSecondo;
  int64_t precedente = INT64_MIN;
  size_t quanti = 0;
  WRecurrence e(*regola, inizio, INT64_MAX, 200);
  int64_t t;
  while (e.Prossimo(t)) {
    if (t <= precedente || t > TicksMassimi || ++quanti > 200) abort();
    precedente = t;
  }
  return 0;
}
