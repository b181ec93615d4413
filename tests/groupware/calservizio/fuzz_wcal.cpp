// Fuzz target: the reader of a calendar descriptor (".wcal"). It either refuses the text or gives a
// descriptor that survives being written and read again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/base/WErrore.h"
#include "groupware/calservizio/WCalCalendario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  const std::string_view testo(reinterpret_cast<const char*>(dati), n);
  std::optional<WCalCalendario> c;
  try {
    c = WCalJson::Leggi(testo);
  } catch (const WErrore&) {
    return 0;
  }
  if (!c) return 0;
  const std::string scritto = WCalJson::Scrivi(*c);
  auto riletto = WCalJson::Leggi(scritto);
  if (!riletto || WCalJson::Scrivi(*riletto) != scritto) abort();
  return 0;
}
