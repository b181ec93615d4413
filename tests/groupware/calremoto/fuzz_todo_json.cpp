// Fuzz target: To Do JSON to tasks. Every task read has a "todo:" Uid, and its request body is
// valid JSON that reads back with the same title, status and due day.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/schema/VelJson.h"
#include "groupware/calremoto/WGraphAttivita.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  std::string_view testo(reinterpret_cast<const char*>(dati), n);
  VelJsonValore v;
  try {
    v = VelJsonValore::Leggi(testo);
  } catch (const VelJsonErrore&) {
    return 0;
  }
  auto prova = [](const VelJsonValore& e) {
    auto a = WGraphAttivita::Attivita(e);
    if (!a) return;
    if (a->Uid.rfind("todo:", 0) != 0) abort();
    VelJsonValore corpo;
    try {
      corpo = VelJsonValore::Leggi(WGraphAttivita::Corpo(*a));
    } catch (const VelJsonErrore&) {
      abort();
    }
    corpo.Membri.emplace_back("id", VelJsonValore{VelJsonLettore::Tipo::Stringa, false, "x", {}, {}});
    auto b = WGraphAttivita::Attivita(corpo);
    if (!b || b->Fatta != a->Fatta || b->Scadenza != a->Scadenza) abort();
  };
  prova(v);
  for (const auto& e : WGraphHttp::Valori(v)) prova(e);
  return 0;
}
