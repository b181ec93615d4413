// Fuzz target: zone definitions. The transition table of any VTIMEZONE is built in bounded time and
// memory; lookups never fail, and an instant either forms or fails with the argument error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/WErrore.h"
#include "groupware/calendar/WCalFusi.h"
#include "groupware/calendar/WICal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  for (const auto& radice : WICal::Analizza(testo)) {
    WCalFusi f = WCalFusi::Da(*radice);
    if (radice->Nome == "VTIMEZONE") f.Aggiungi(*radice);
    for (const auto& [tzid, oss] : f.Osservanze()) {
      for (int anno : {1, 1601, 1970, 2024, 2100, 9999}) {
        const int64_t muro = WTempo::Ticks(WDataCivile{anno, 6, 30, 12, 0, 0, 0});
        (void)f.Scarto(tzid, muro);
        WCalTempo t{muro, tzid, false, false};
        try {
          (void)t.Assoluto(&f);
        } catch (const WArgomentoNonValido&) {
        }
      }
    }
  }
  return 0;
}
