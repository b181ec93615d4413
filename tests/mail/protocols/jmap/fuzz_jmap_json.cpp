// Fuzz target of what the JMAP client reads from servers: session documents and method responses
// (listings, change answers, set results, method errors). Any input either reads or fails with a
// WJmapException; nothing else may escape.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/protocols/jmap/WJmapClient.h"
#include "net/http/WHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  static WHttp http;
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  try {
    VelJsonValore v = WJmapClient::Json(testo);
    WJmapClient client(http);
    try {
      client.LeggiSessione(v, "https://mail.example.org/.well-known/jmap");
    } catch (const WJmapException&) {
    }
    try {
      WJmapClient::ControllaErrori(v);
    } catch (const WJmapException&) {
    }
    for (const char* id : {"m", "q", "g", "c", "s", "i"}) {
      try {
        const VelJsonValore& a = WJmapClient::Risposta(v, id);
        for (const VelJsonValore& e : WJmapClient::Lista(a, "list")) {
          (void)WJmapClient::Email(e);
          (void)WJmapClient::Testo(e, "role");
        }
        (void)WJmapClient::Chiavi(a, "created");
        (void)WJmapClient::Motivo(a, "notCreated", "c");
        try {
          WJmapClient::ControllaSet(a, "notDestroyed", "x", "notFound");
        } catch (const WJmapException&) {
        }
      } catch (const WJmapException&) {
      }
    }
    (void)WJmapClient::Serializza(v);
  } catch (const WJmapException&) {
  }
  return 0;
}
