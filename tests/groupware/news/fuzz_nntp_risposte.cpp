// Arbitrary bytes from a news server: the greeting, a LIST ACTIVE block, a GROUP reply and an
// article, read through the client's own reader over an in-memory stream, fed in small pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "groupware/news/WNntpClient.h"
#include "tests/fuzz/FlussoFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  WNntpClient c;
  c.RigaMassima = 4096;
  c.ArticoloMassimo = 1 << 16;
  c.GruppiMassimi = 1000;
  try {
    c.ConnettiFlusso(std::make_unique<FlussoFuzz>(dati, n, 7, 13), {});
    for (const auto& g : c.GruppiAsync("", {}))
      if (!WNntpClient::NomeGruppoValido(g.Nome)) __builtin_trap();
    (void)c.GruppoAsync("local.prova", {});
    for (int i = 0; i < 4; ++i) (void)c.ArticoloAsync(i, {});
  } catch (const WErrore&) {
  }
  auto [codice, testo] = WNntpClient::Risposta(std::string_view(reinterpret_cast<const char*>(dati), std::min<size_t>(n, 64)));
  if (codice < 0 || codice > 999) __builtin_trap();
  auto stuffed = WNntpClient::DatiArticolo(std::span<const uint8_t>(dati, n));
  if (stuffed.size() < 3) __builtin_trap();
  return 0;
}
