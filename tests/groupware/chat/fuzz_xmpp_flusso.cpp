// Arbitrary bytes from an XMPP server: the framer fed in pieces whose size the first byte picks,
// each complete piece parsed as the reader parses it and read as a chat message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "groupware/chat/WXmppClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  if (n == 0) return 0;
  size_t passo = 1 + dati[0] % 64;
  std::string flusso(reinterpret_cast<const char*>(dati + 1), n - 1);
  WXmppCornice cornice;
  size_t inizio = 0, fine = 0;
  try {
    while (inizio < flusso.size()) {
      WXmppPezzo p = cornice.Trova(std::string_view(flusso).substr(inizio, fine - inizio));
      if (p.FineFlusso) break;
      if (p.Fine > 0) {
        if (p.Fine > fine - inizio) __builtin_trap();
        std::string testo = flusso.substr(inizio, p.Fine);
        inizio += p.Fine;
        if (p.Salta) continue;
        auto radice = WXml::Leggi("<r xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" +
                                  testo + "</r>");
        if (radice && !radice->Figli.empty()) {
          (void)WXmppClient::Messaggio(*radice->Figli.back(), "io@example.test");
          (void)WXmppClient::Motivo(*radice->Figli.back());
        }
        continue;
      }
      if (fine == flusso.size()) break;
      fine = std::min(flusso.size(), fine + passo);
    }
  } catch (const WDatiNonValidi&) {
  }
  (void)WXmppClient::Campi(flusso);
  return 0;
}
