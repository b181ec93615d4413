// Fuzz target: the engine's cache files read back from disk ("fili.cache", "allegati.cache" and "chat.cache").
// Whatever the bytes, reading never fails, and what is read survives being written and read again
// unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/posta/VelPosta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  const std::string_view testo(reinterpret_cast<const char*>(dati), n);
  const auto fili = VelPosta::LeggiRigheFili(testo);
  std::string scritto;
  for (const auto& [id, radice] : fili) {
    if (id < 0) std::abort();
    scritto += std::to_string(id) + "\t" + radice + "\n";
  }
  if (VelPosta::LeggiRigheFili(scritto) != fili) std::abort();
  const auto catalogo = VelPosta::LeggiRigheCatalogo(testo);
  const std::string testoCatalogo = VelPosta::TestoCatalogo(catalogo);
  const auto riletto = VelPosta::LeggiRigheCatalogo(testoCatalogo);
  if (VelPosta::TestoCatalogo(riletto) != testoCatalogo) std::abort();
  // "chat.cache": after one writing the form no longer changes.
  const std::string testoChat = VelPosta::TestoCacheChat(VelPosta::LeggiRigheChat(testo));
  if (VelPosta::TestoCacheChat(VelPosta::LeggiRigheChat(testoChat)) != testoChat) std::abort();
  return 0;
}
