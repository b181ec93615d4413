// Any bytes as an address book answer read piece by piece: the streaming reader must agree with
// the whole-tree reader on every well-formed document, never hold more than its bound for one
// element, and hand every address-data text to the vCard reader without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "foundation/base/WXml.h"
#include "groupware/rubriche/WVCard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  if (n == 0) return 0;
  // The first byte chooses the piece size, so splits fall everywhere.
  const size_t pezzo = size_t(dati[0]) + 1;
  std::string_view testo(reinterpret_cast<const char*>(dati) + 1, n - 1);
  constexpr size_t kMassimo = 4096;
  size_t consegnati = 0;
  WXmlFlusso f(2, kMassimo, [&](std::unique_ptr<WXmlElemento> e) {
    ++consegnati;
    if (e->Testo.size() > kMassimo) std::abort();
    if (const WXmlElemento* d = e->Cerca("address-data")) (void)WVCard::Analizza(d->Testo);
  });
  bool ok = true;
  for (size_t i = 0; i < testo.size() && ok; i += pezzo) ok = f.Aggiungi(testo.substr(i, pezzo));
  ok = ok && f.Fine();
  std::string errore;
  auto intero = WXml::Leggi(testo, {}, errore);
  // A document the whole-tree reader takes is taken by the stream too unless an element passed
  // the stream's bound, and then with the same second-level elements.
  if (intero && ok && consegnati != intero->Figli.size()) std::abort();
  if (intero && !ok && !f.TroppoGrande()) std::abort();
  if (ok && !f.Errore().empty()) std::abort();
  return 0;
}
