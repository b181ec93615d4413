// Fuzz target: server bytes through the IMAP response reader and tokenizer, with small limits so
// the limit paths are reached too. Every response is also printed back and its code read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/protocols/imap/WImapLettore.h"
#include "tests/mail/protocols/imap/FlussoProva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses the chunk size, so split reads are explored as well.
  size_t pezzo = size > 0 ? data[0] % 8 : 0;
  std::string dati(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
  FlussoProva f(std::move(dati), pezzo);
  WImapLimiti limiti;
  limiti.RigaMassima = 4096;
  limiti.LetteraleMassimo = 4096;
  limiti.RispostaMassima = 16384;
  limiti.ProfonditaMassima = 20;
  limiti.StrutturaMassima = 65536;
  WImapLettore l(f, limiti);
  try {
    for (int i = 0; i < 1000; ++i) {
      WImapRisposta r(l.LeggiConLiteralAsync({}), limiti.ProfonditaMassima,
                      static_cast<size_t>(limiti.StrutturaMassima));
      (void)r.Stato();
      (void)r.Testo();
      (void)r.Codice();
      for (const auto& t : r.Parti) {
        (void)t.ToString();
        (void)t.Valore();
        (void)t.Byte();
      }
    }
  } catch (const WErrore&) {
    // End of stream and limits end the connection; that is the expected outcome.
  }
  return 0;
}
