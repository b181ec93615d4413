// Fuzz target over the whole message parse and the header-only parse, plus every reader that a
// caller reaches from them. Both parses must agree on the header properties.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/model/WHtmlText.h"
#include "mail/model/WMailDate.h"
#include "mail/model/WMailMessage.h"

namespace {

void Visita(const WMimePart& p, size_t& somma) {
  // Every derived property of every part must be computable.
  somma += p.TipoMedia.size() + p.Codifica.size() + p.Corpo.Lunghezza();
  if (auto n = p.NomeFile()) somma += n->size();
  if (auto c = p.ContentId()) somma += c->size();
  if (auto c = p.Charset()) somma += c->size();
  somma += p.Testo().size();
  for (const auto& f : p.Parti) Visita(f, somma);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  const std::string_view b(reinterpret_cast<const char*>(dati), n);
  const WMailMessage m = WMailMessage::Analizza(b);
  const WMailMessage h = WMailMessage::AnalizzaIntestazioni(b);
  if (m.SoloGrezzo) std::abort();  // nothing in a parse may fail on input alone
  if (m.Da != h.Da || m.A != h.A || m.Cc != h.Cc || m.Oggetto != h.Oggetto || m.MessageId != h.MessageId ||
      m.Riferimenti != h.Riferimenti || m.Data != h.Data)
    std::abort();
  size_t somma = m.TestoPerIndice().size();
  if (m.Radice) {
    // Depth first without recursion is the parser's business; here a bounded walk is enough.
    Visita(*m.Radice, somma);
  }
  somma += WHtmlText::ToPlain(b).size();
  somma += WMailAddress::Elenco(b).size();
  somma += WMailDate::Analizza(b.substr(0, 200)).has_value();
  WMimeParametri mappa;
  somma += WMimeHeaders::Parametri(b.substr(0, 4096), mappa).size();
  somma += WMimeHeaders::DecodificaParole(b.substr(0, 4096)).size();
  return somma == 0xFFFFFFFF ? 1 : 0;
}
