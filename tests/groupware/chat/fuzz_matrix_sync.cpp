// Arbitrary sync answers from a homeserver: parsed as the client parses them and read into a sync
// result; nothing may fail but the JSON reading itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "groupware/chat/WMatrixClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  VelJsonValore doc;
  try {
    doc = VelJsonValore::Leggi(testo);
  } catch (const WErrore&) {
    return 0;
  }
  static WHttp http;
  WMatrixClient c(http);
  c.Utente = "@io:casa";
  c.Adesso = [] { return int64_t(0); };
  WMatrixSync s;
  c.Leggi(doc, std::string("s0"), s);
  (void)WMatrixClient::Dominio(testo);
  return 0;
}
