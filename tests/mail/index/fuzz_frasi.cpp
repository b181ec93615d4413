// Fuzz target: the phrase cache's loader over arbitrary "frasi.log" bytes, then a search of its words,
// a new entry and a reopening.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mail/index/WTestiFrase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path cartella = [] {
    std::string modello = (std::filesystem::temp_directory_path() / "vel-fuzz-frasi-XXXXXX").string();
    if (!::mkdtemp(modello.data())) std::abort();
    return std::filesystem::path(modello);
  }();
  static const bool pulizia = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(cartella, ec);
    });
    return true;
  }();
  (void)pulizia;
  {
    std::ofstream f(cartella / "frasi.log", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  size_t prima = 0;
  {
    WTestiFrase t(cartella);
    prima = t.Conteggio();
    const auto ago = t.Ago({"fattura", "marzo"});
    for (int32_t id = 1; id < 8; ++id) (void)t.Contiene(id, {ago});
    t.Scrivi(3, t.Codifica("la fattura di marzo"));
    if (t.Contiene(3, {t.Ago({"fattura", "di"})}) != std::optional<bool>(true)) std::abort();
  }
  WTestiFrase t(cartella);
  if (t.Conteggio() > prima + 1 || t.Contiene(3, {t.Ago({"di", "marzo"})}) != std::optional<bool>(true)) std::abort();
  return 0;
}
