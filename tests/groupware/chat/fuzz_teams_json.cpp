// Arbitrary Graph pages of chats and of chat messages: every element read as a chat and as a
// message, as the Teams client reads them (HTML bodies converted to text); the same bytes also read
// as a Teams state file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "groupware/chat/VelTeams.h"
#include "groupware/chat/WGraphTeams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  (void)VelTeams::LeggiStati(std::string(testo));
  VelJsonValore doc;
  try {
    doc = VelJsonValore::Leggi(testo);
  } catch (const WErrore&) {
    return 0;
  }
  for (const auto& e : WGraphHttp::Valori(doc)) {
    (void)WGraphTeams::LeggiChat(e);
    (void)WGraphTeams::LeggiMessaggio(e, 0);
  }
  (void)WGraphHttp::Testo(doc, "@odata.nextLink");
  return 0;
}
