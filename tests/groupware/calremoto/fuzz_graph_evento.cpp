// Fuzz target: Graph event and calendar JSON. An event that converts has a "graph-" UID, and its
// body written back is valid JSON (or the rule is refused with a WGraphException).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/base/WErrore.h"
#include "foundation/schema/VelJson.h"
#include "groupware/calremoto/WGraphCalendari.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  VelJsonValore v;
  try {
    v = VelJsonValore::Leggi(testo);
  } catch (const VelJsonErrore&) {
    return 0;
  }
  auto prova = [](const VelJsonValore& e) {
    auto g = WGraphCalendari::Evento(e);
    if (!g) return;
    if (g->Evento->Uid != "graph-" + g->Id) abort();
    try {
      (void)VelJsonValore::Leggi(WGraphCalendari::Corpo(*g->Evento, 2, g->Id));
    } catch (const VelJsonErrore&) {
      abort();
    } catch (const WArgomentoNonValido&) {
      // an instant beyond the representable range
    }
  };
  prova(v);
  for (const auto& e : WGraphHttp::Valori(v)) prova(e);
  return 0;
}
