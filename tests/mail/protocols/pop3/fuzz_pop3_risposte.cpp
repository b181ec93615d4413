// Feeds arbitrary server bytes to the POP3 reader: status lines (with the STAT, UIDL and -ERR
// readings of each), multi-line listings and messages, in turn until the input runs out. The first
// byte picks the size of the pieces the stream hands out, so lines straddle reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mail/protocols/pop3/WPop3Client.h"
#include "tests/fuzz/FlussoFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t pezzo = data[0] % 16 + 1;
  if (data[0] >= 0xF0) pezzo = 65536;
  FlussoFuzz f(data + 1, size - 1, pezzo);
  WPop3Limiti limiti;
  limiti.MaxRiga = 1024;
  limiti.MaxMessaggio = 64 * 1024;
  WPop3Lettore l(f, limiti);
  try {
    for (int giro = 0; giro < 64 && !f.Finito(); ++giro) {
      std::string stato = l.Riga({});
      (void)WPop3Lettore::Senza(stato);
      (void)WPop3Lettore::Stato(stato);
      (void)WPop3Lettore::Uid(stato);
      for (const auto& riga : l.Multiriga({})) (void)WPop3Lettore::Uid(riga);
      (void)l.Messaggio({}, static_cast<size_t>(data[0]) * 1024);
    }
  } catch (const WErrore&) {
  }
  return 0;
}
