// Arbitrary received IRC lines: the parser with its derived members, the tag escapes, the decoder
// the splitter of chat text and the removal of formatting codes, on every line of the input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "groupware/chat/VelIrc.h"
#include "groupware/chat/WIrcClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view tutto(reinterpret_cast<const char*>(dati), n);
  size_t inizio = 0;
  while (inizio <= tutto.size()) {
    size_t fine = tutto.find('\n', inizio);
    if (fine == std::string_view::npos) fine = tutto.size();
    std::string riga = WIrcClient::Testo(tutto.substr(inizio, fine - inizio));
    WIrcMessaggio m = WIrcMessaggio::Analizza(riga);
    (void)m.Nick();
    (void)m.Numero();
    (void)m.Ora();
    (void)m.Ultimo();
    for (const auto& [k, v] : m.Tag) (void)WIrcMessaggio::Svela(v);
    for (const auto& pezzo : WIrcClient::Pezzi(riga, 16 + (riga.size() % 400)))
      if (pezzo.size() > 16 + (riga.size() % 400)) __builtin_trap();
    (void)WIrcClient::Righe(riga);
    // Only removes: never longer, never a formatting code left.
    const std::string pulito = VelIrc::SenzaFormattazione(m.Ultimo());
    if (pulito.size() > m.Ultimo().size() || pulito.find_first_of("\x02\x03\x04\x0F\x11\x16\x1D\x1E\x1F") != std::string::npos)
      __builtin_trap();
    inizio = fine + 1;
  }
  return 0;
}
