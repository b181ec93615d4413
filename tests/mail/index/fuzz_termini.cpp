// Fuzz target: the term dictionary's loaders over arbitrary "termini.log" bytes: the one that reads
// a file held in memory, and the dictionary that reads its terms where they lie in the mapped file.
// Both keep the same terms, and every kept term is found under its id.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "mail/index/WTermDict.h"
#include "tests/fuzz/CartellaFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const auto c = WTermDict::Carica(file);
  if (c.LunghezzaValida > size) std::abort();
  for (const auto& t : c.Termini)
    if (t.empty()) std::abort();
  static const std::filesystem::path cartella = velfuzz::CartellaFuzz("termini");
  const std::filesystem::path p = cartella / "termini.log";
  // The table the previous input's dictionary wrote at closing covers other bytes.
  std::filesystem::remove(WTermDict::PercorsoPosti(p));
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  WTermDict d(p);
  if (d.Conteggio() != c.Termini.size() || std::filesystem::file_size(p) != c.LunghezzaValida) std::abort();
  for (uint32_t id = 0; id < c.Termini.size(); ++id) {
    if (d.Termine(id) != c.Termini[id]) std::abort();
    // A term written twice answers with its later id.
    const auto trovato = d.Trova(c.Termini[id]);
    if (!trovato || *trovato < id || c.Termini[*trovato] != c.Termini[id]) std::abort();
  }
  return 0;
}
