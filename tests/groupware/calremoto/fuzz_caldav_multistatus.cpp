// Fuzz target: the readers of CalDAV multistatus answers. Every href handed back is absolute on
// the collection's origin and in canonical form (resolving it again changes nothing); colours are
// seven characters; names are never empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/base/WErrore.h"
#include "foundation/base/WXml.h"
#include "groupware/calremoto/WCalDavClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  const std::string coll = "https://dav.example.test/cal/anna/lavoro/";
  std::unique_ptr<WXmlElemento> doc;
  try {
    doc = WCalDavMultistatus::Leggi(testo);
  } catch (const WDatiNonValidi&) {
    return 0;
  }
  auto controlla = [&](const std::string& href) {
    if (!WCalDavClient::StessaOrigine(href, coll)) abort();
    auto di_nuovo = WCalDavClient::Assoluto(coll, href);
    if (!di_nuovo || *di_nuovo != href) abort();
  };
  for (const auto& c : WCalDavMultistatus::Calendari(*doc, coll, "VEVENT")) {
    controlla(c.Href);
    if (c.Nome.empty()) abort();
    if (c.Colore && c.Colore->size() != 7) abort();
  }
  for (const auto& r : WCalDavMultistatus::Etag(*doc, coll)) {
    controlla(r.Href);
    if (r.Etag.empty()) abort();
  }
  for (const auto& [href, coppia] : WCalDavMultistatus::Multiget(*doc, coll)) controlla(href);
  (void)WCalDavMultistatus::CTag(*doc);
  if (auto p = WCalDavMultistatus::HrefIn(*doc, WCalDavClient::NsDav, "current-user-principal", coll)) controlla(*p);
  return 0;
}
