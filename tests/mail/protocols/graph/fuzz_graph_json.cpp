// Fuzz target of what the Graph and OAuth2 code reads from servers: Graph answer pages (folders,
// delta pages, error objects), token answers with their id_token, and redirect request lines. Any
// input either reads or fails with the component's own error; nothing else may escape.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/protocols/graph/WGraphPosta.h"
#include "net/oauth2/WOAuth2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  (void)WGraphHttp::Dettaglio(testo);
  (void)WOAuth2::ParametriQuery(testo);
  try {
    VelJsonValore v = WGraphHttp::Json(testo);
    for (const VelJsonValore& e : WGraphHttp::Valori(v)) {
      (void)WGraphHttp::Testo(e, "id");
      (void)WGraphHttp::Testo(e, "displayName");
      (void)WGraphPosta::Letto(e);
      (void)WGraphPosta::Contrassegnato(e);
      (void)e.Membro("@removed");
    }
    (void)WGraphHttp::Testo(v, "@odata.nextLink");
    if (auto id = WGraphHttp::Testo(v, "id_token")) (void)WOAuth2::IdentitaDa(*id);
  } catch (const WGraphException&) {
  }
  (void)WOAuth2::IdentitaDa(std::string(testo));
  return 0;
}
