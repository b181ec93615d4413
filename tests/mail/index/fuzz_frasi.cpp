// Fuzz target: the phrase cache's loader over arbitrary "frasi.log" bytes (beside the directory the
// previous input left, which must not be trusted for this log), then a search of its words, a new
// entry and a reopening through the directory written at closing; then that directory edited by the
// input (three bytes an edit: a position and a mask) and re-hashed, so that its own checks are what is
// reached; the same for the pairs of frequent words ("frasi.coppie", its first segment's header and
// table re-hashed), searched through a plan and narrowed with it, the log under them edited as well
// (its vocabulary read in place), and written again: nothing reads outside the files.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/archive/WBinario.h"
#include "mail/index/WTestiFrase.h"
#include "tests/fuzz/CartellaFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path cartella = velfuzz::CartellaFuzz("frasi");
  WTestiFrase::CrescitaDirectory = 1;
  // A segment of pairs every few messages, so that the writes below append and merge them.
  WTestiFrase::ChunkCoppie = 64;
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
    for (int32_t id = 20; id < 26; ++id) t.Scrivi(id, t.Codifica("di marzo la fattura " + std::to_string(id)));
  }
  {
    WTestiFrase t(cartella);
    if (t.Conteggio() > prima + 7 || t.Contiene(3, {t.Ago({"di", "marzo"})}) != std::optional<bool>(true)) std::abort();
  }
  if (size > 100) {
    // The log under the directory edited too (its vocabulary read in place is checked when read).
    std::string log;
    {
      std::ifstream f(cartella / "frasi.log", std::ios::binary);
      log.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (!log.empty()) {
      for (size_t i = 96; i + 3 <= size && i < 102; i += 3) {
        const size_t dove = ((size_t{data[i]} << 8) | data[i + 1]) % log.size();
        log[dove] = static_cast<char>(log[dove] ^ static_cast<char>(data[i + 2]));
      }
      std::ofstream f(cartella / "frasi.log", std::ios::binary | std::ios::trunc);
      f.write(log.data(), static_cast<std::streamsize>(log.size()));
    }
  }
  std::string dir;
  {
    std::ifstream f(cartella / "frasi.dir", std::ios::binary);
    dir.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (dir.size() > 8) {
    for (size_t i = 0; i + 3 <= size && i < 48; i += 3) {
      const size_t dove = ((size_t{data[i]} << 8) | data[i + 1]) % (dir.size() - 8);
      dir[dove] = static_cast<char>(dir[dove] ^ static_cast<char>(data[i + 2]));
    }
    dir.resize(dir.size() - 8);
    WBinario::U64(dir, WBinario::Hash64(dir));
    std::ofstream f(cartella / "frasi.dir", std::ios::binary | std::ios::trunc);
    f.write(dir.data(), static_cast<std::streamsize>(dir.size()));
  }
  std::string coppie;
  {
    std::ifstream f(cartella / "frasi.coppie", std::ios::binary);
    coppie.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (coppie.size() > 60) {
    // The first segment's header and table end where its counts say; their hash follows them.
    const uint64_t fine = 44 + 4 * uint64_t{WBinario::LeggiU32(coppie.data() + 8 + 32)} +
                          4 * uint64_t{WBinario::LeggiU32(coppie.data() + 8 + 36)} +
                          32 * uint64_t{WBinario::LeggiU32(coppie.data() + 8 + 40)};
    for (size_t i = 48; i + 3 <= size && i < 96; i += 3) {
      const size_t dove = ((size_t{data[i]} << 8) | data[i + 1]) % coppie.size();
      coppie[dove] = static_cast<char>(coppie[dove] ^ static_cast<char>(data[i + 2]));
    }
    if (8 + fine + 8 <= coppie.size()) {
      const uint64_t h = WBinario::Hash64(std::string_view(coppie).substr(8, fine));
      for (int k = 0; k < 8; ++k) coppie[8 + fine + k] = static_cast<char>((h >> (8 * k)) & 0xFF);
    }
    std::ofstream f(cartella / "frasi.coppie", std::ios::binary | std::ios::trunc);
    f.write(coppie.data(), static_cast<std::streamsize>(coppie.size()));
  }
  WTestiFrase t(cartella);
  (void)t.Conteggio();
  const std::vector<std::optional<std::string>> aghi = {t.Ago({"di", "marzo"}), t.Ago({"fattura", "di", "marzo"})};
  const auto piano = t.Piano(aghi);
  if (piano) {
    WIds ids = {1, 2, 3, 4, 5, 6, 7};
    WTestiFrase::Restringi(ids, *piano);
  }
  {
    // All at once first, as a search asks (the frames read for the first time checked together),
    // then one by one: the same answers.
    const std::vector<int32_t> ids = {1, 2, 3, 4, 5, 6, 7, 9, 3};
    std::vector<std::optional<bool>> insieme(ids.size());
    t.Contiene(ids, aghi, piano.get(), insieme.data());
    for (size_t k = 0; k < ids.size(); ++k)
      if (t.Contiene(ids[k], aghi, piano.get()) != insieme[k]) std::abort();
  }
  for (int32_t id = 1; id < 8; ++id) {
    (void)t.Contiene(id, {aghi[0]});
    (void)t.Contiene(id, aghi, piano.get());
  }
  // Coding needs the whole vocabulary: any damage left in it is found here.
  t.Scrivi(30, t.Codifica("la fattura di marzo"));
  if (t.Contiene(30, {t.Ago({"fattura", "di", "marzo"})}) != std::optional<bool>(true)) std::abort();
  return 0;
}
