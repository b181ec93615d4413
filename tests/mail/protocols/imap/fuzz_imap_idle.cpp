// Fuzz target: what a server sends during an IDLE, read through the response reader with small
// limits and judged response by response as the wait judges it; after news the rest is read as
// the answer to DONE. Checks that only the IDLE's own completion ends it and that only a numbered
// update counts as news.

#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/protocols/imap/WImapClient.h"
#include "tests/fuzz/FlussoFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses the piece size, so responses straddle reads as well.
  const size_t pezzo = size > 0 ? 1 + data[0] % 16 : 1;
  FlussoFuzz f(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0, pezzo, 7);
  WImapLimiti limiti;
  limiti.RigaMassima = 4096;
  limiti.LetteraleMassimo = 4096;
  limiti.RispostaMassima = 16384;
  limiti.ProfonditaMassima = 20;
  limiti.StrutturaMassima = 65536;
  WImapLettore l(f, limiti);
  const std::string tag = "A0001";
  bool dopoDone = false;
  try {
    for (int i = 0; i < 2000; ++i) {
      WImapRisposta r(l.LeggiConLiteralAsync({}), limiti.ProfonditaMassima,
                      static_cast<size_t>(limiti.StrutturaMassima));
      const WImapEventoIdle e = WImapClient::EventoIdle(r, tag);
      const bool completamento = e == WImapEventoIdle::Fine || e == WImapEventoIdle::FineConErrore;
      if (completamento != (r.Tag == tag)) __builtin_trap();
      if (e == WImapEventoIdle::Fine && r.Stato() != "OK") __builtin_trap();
      if (e == WImapEventoIdle::Novita && (r.Tag != "*" || r.Parti.size() < 2)) __builtin_trap();
      if (e == WImapEventoIdle::Bye || completamento) break;
      if (e == WImapEventoIdle::Novita) {
        if (dopoDone) continue;
        dopoDone = true;
      }
    }
  } catch (const WErrore&) {
    // End of stream and the limits end the connection; that is the expected outcome.
  }
  return 0;
}
