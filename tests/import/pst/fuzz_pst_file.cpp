// Opens arbitrary bytes as an Outlook data file, walks every folder and reads every message with
// its recipients, attachments and embedded messages, converts it to MIME and as a contact, and reads
// the named-property map.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "import/pst/WPstEml.h"

namespace {

std::string Percorso() {
  static const std::string p = [] {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/fuzz_pst_file." + std::to_string(::getpid()) + ".pst";
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  const std::string p = Percorso();
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return 0;
  if (n > 0) std::fwrite(dati, 1, n, f);
  std::fclose(f);
  try {
    WPstReader r(std::make_unique<WPstFile>(p));
    auto radice = r.Cartelle();
    (void)r.CartellaUtente(*radice);
    (void)r.ChiaveArchivio();
    (void)r.IdConNome(*WPstGuid::DaTesto("00062004-0000-0000-C000-000000000046"), 0x8083);
    for (const WPstCartella* c : radice->Tutte()) {
      (void)c->Percorso();
      for (uint32_t id : r.Messaggi(*c)) {
        try {
          auto m = r.Messaggio(id);
          if (m) {
            (void)WPstEml::Eml(*m);
            (void)WPstEml::Contatto(r, *m);
          }
        } catch (const WErrore&) {
        }
      }
    }
  } catch (const WErrore&) {
  }
  std::remove(p.c_str());
  return 0;
}
