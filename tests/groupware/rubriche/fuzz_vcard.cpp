// Any bytes through the vCard reader: it must never fail, and every text it hands out is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/base/WUtf16.h"
#include "groupware/rubriche/WVCard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  for (const WVCard& c : WVCard::Analizza(testo)) {
    for (const std::string* s : {&c.NomeCompleto, &c.Nome, &c.Cognome, &c.Soprannome, &c.Organizzazione, &c.Note})
      if (!WUtf16::Valido(*s)) std::abort();
    for (const auto& e : c.Email)
      if (e.empty() || !WUtf16::Valido(e)) std::abort();
    for (const auto& t : c.Telefoni)
      if (t.empty() || !WUtf16::Valido(t)) std::abort();
    if (c.Uid && !WUtf16::Valido(*c.Uid)) std::abort();
    (void)c.NomeDaMostrare();
  }
  return 0;
}
