// Fuzz target: the lenient iCalendar reader. Whatever it reads, writing the tree and reading the
// text again gives the same tree, up to what the writer cleans (parameter names in upper case,
// double quotes and control characters in parameter values, bytes that are not UTF-8).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WAscii.h"
#include "foundation/base/WUtf16.h"
#include "groupware/calendar/WICal.h"

namespace {

void Pulisci(WICalComponente& radice) {
  std::vector<WICalComponente*> pila{&radice};
  while (!pila.empty()) {
    WICalComponente* c = pila.back();
    pila.pop_back();
    c->Nome = WUtf16::Ripulisci(c->Nome);
    for (auto& p : c->Proprieta) {
      WICalProprieta q(WUtf16::Ripulisci(p.Nome), WUtf16::Ripulisci(p.Valore));
      for (const auto& [n, v] : p.Parametri()) {
        std::string valore = WUtf16::Ripulisci(v);
        for (char& ch : valore) {
          if (ch == '"') ch = '\'';
          if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
        }
        q.ImpostaParametro(WAscii::Maiuscolo(WUtf16::Ripulisci(n)), valore);
      }
      p = std::move(q);
    }
    for (auto& f : c->Figli) pila.push_back(f.get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  std::vector<std::string> problemi;
  auto primo = WICal::Analizza(testo, &problemi);
  std::string scritto;
  for (const auto& c : primo) WICal::Scrivi(scritto, *c);
  auto secondo = WICal::Analizza(scritto);
  if (secondo.size() != primo.size()) abort();
  for (size_t i = 0; i < primo.size(); ++i) {
    Pulisci(*primo[i]);
    if (!WICalComponente::Uguali(*primo[i], *secondo[i])) abort();
  }
  std::string riscritto;
  for (const auto& c : secondo) WICal::Scrivi(riscritto, *c);
  if (riscritto != scritto) abort();
  // No physical line holds more than 75 octets, and every line ends with CR LF.
  size_t inizio = 0;
  while (inizio < scritto.size()) {
    size_t fine = scritto.find("\r\n", inizio);
    if (fine == std::string::npos || fine - inizio > 75) abort();
    for (size_t k = inizio; k < fine; ++k)
      if (scritto[k] == '\r' || scritto[k] == '\n') abort();
    inizio = fine + 2;
  }
  return 0;
}
