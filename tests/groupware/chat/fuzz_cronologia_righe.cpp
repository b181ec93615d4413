// Arbitrary history lines (a damaged or hand-edited file): each line read back as a message, its
// preview built, and the line taken as a file name to decode.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "groupware/chat/VelCronologiaChat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view tutto(reinterpret_cast<const char*>(dati), n);
  size_t inizio = 0;
  while (inizio <= tutto.size()) {
    size_t fine = tutto.find('\n', inizio);
    if (fine == std::string_view::npos) fine = tutto.size();
    std::string_view riga = tutto.substr(inizio, fine - inizio);
    auto m = VelCronologiaChat::LeggiRiga(riga);
    (void)VelCronologiaChat::Anteprima(m);
    if (m) {
      // What is written back reads the same, but for the TABs and CRs a stored text never holds.
      auto di_nuovo = VelCronologiaChat::LeggiRiga(
          VelCronologiaChat::Riga(m->Data->AUtc().Ticks, m->Da, m->Mio, m->Testo));
      std::string atteso;
      for (char c : m->Testo)
        if (c != '\r') atteso.push_back(c == '\t' ? ' ' : c);
      if (!di_nuovo || di_nuovo->Testo != atteso) __builtin_trap();
    }
    (void)VelCronologiaChat::DecodificaNome(riga);
    (void)VelCronologiaChat::NomeFile(std::string(riga));
    inizio = fine + 1;
  }
  return 0;
}
