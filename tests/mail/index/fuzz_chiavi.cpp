// Fuzz target: the key directory "inverso.chiavi" beside a good snapshot. The input edits the good
// directory's entries (three bytes an edit: a position and a mask; a leftover byte cuts entries) and
// the directory is re-hashed and tied to the snapshot, so that the entry checks are what is reached.
// Whatever the entries say, every list reads as the snapshot holds it or the snapshot is reported
// damaged; nothing reads outside the files.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mail/index/WMailIndex.h"

namespace {

void ScriviFuzz(const std::filesystem::path& p, const std::string& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
}

std::filesystem::path CartellaFuzzChiavi() {
  std::string modello = (std::filesystem::temp_directory_path() / "vel-fuzz-chiavi-XXXXXX").string();
  if (!::mkdtemp(modello.data())) std::abort();
  return modello;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path cartella = CartellaFuzzChiavi();
  static const std::string voci = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(cartella, ec);
    });
    WStatoIndice s;
    for (uint32_t k = 0; k < 40; ++k)
      for (int32_t id = 1; id <= static_cast<int32_t>(k % 7 + 1); ++id) s.Inverso[k * 3].Aggiungi(id * 5);
    for (int32_t id = 1; id <= 40; ++id) s.Vivi[id] = 8;
    std::string v;
    ScriviFuzz(cartella / "inverso.dat", WMailIndex::ScritturaFotografia(1 << 16, s, &v));
    return v;
  }();
  std::string v = voci;
  size_t n = size;
  if (n % 3 != 0) {
    const size_t togli = data[n - 1] % (v.size() / 12 + 1);
    v.erase(v.size() - togli * 12);
    n -= n % 3;
  }
  for (size_t i = 0; i + 3 <= n && !v.empty(); i += 3)
    v[(static_cast<size_t>(data[i]) | static_cast<size_t>(data[i + 1]) << 8) % v.size()] ^= static_cast<char>(data[i + 2]);
  const auto chiavi = WMailIndex::ScritturaChiavi(cartella / "inverso.dat", 1 << 16, v);
  if (!chiavi) std::abort();
  ScriviFuzz(cartella / "inverso.chiavi", *chiavi);
  WStatoIndice s;
  if (WMailIndex::MappaFotografia(cartella / "inverso.dat", 1 << 16, s) != std::optional<int64_t>(1 << 16)) std::abort();
  for (uint32_t k = 0; k < 122; ++k) {
    try {
      const WIds ids = s.Ids(k);
      const size_t atteso = k % 3 == 0 && k / 3 < 40 ? k / 3 % 7 + 1 : 0;
      if (ids.size() != atteso) std::abort();
    } catch (const WFotoInversoGuasta&) {
    }
  }
  return 0;
}
