// Fuzz target: the table file "termini.posti" beside a good dictionary. The first input byte picks
// how the rest edits the good table (three bytes an edit: a position and a mask; a leftover byte cuts
// it): an even one edits the file as it lies, an odd one edits the table's entries and writes the
// table again (sorted, with good checks), so that the entries' own checks are what is reached. Whatever the table says, every
// term answers with its own id or (from a table whose checks were remade) with nothing, and no absent
// term is found.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/archive/WBinario.h"
#include "mail/index/WTermDict.h"
#include "tests/fuzz/CartellaFuzz.h"

namespace {

void ScriviFuzz(const std::filesystem::path& p, const std::string& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
}

std::u16string TermineFuzz(int i) {
  return (i % 7 == 0 ? u"perché" : u"voce") + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
         std::u16string(static_cast<size_t>(i / 26 + 1), u'z');
}

constexpr int kTermini = 300;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path cartella = velfuzz::CartellaFuzz("posti");
  static const std::filesystem::path log = cartella / "termini.log";
  static const std::string buono = [] {
    {
      WTermDict d(log);
      for (int i = 0; i < kTermini; ++i) d.Ottieni(TermineFuzz(i));
    }
    std::ifstream f(WTermDict::PercorsoPosti(log), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  if (buono.size() < 48) std::abort();
  const size_t slot = WBinario::LeggiU32(buono.data() + 20);  // the entries of the sorted table
  const bool rifai = size > 0 && (data[0] & 1) != 0;
  if (size > 0) {
    ++data;
    --size;
  }
  std::string t = rifai ? buono.substr(48, slot * 8) : buono;
  size_t n = size;
  if (n % 3 != 0) {
    t.erase(t.size() - data[n - 1] % (t.size() / 8 + 1) * 8);  // whole entries off the end, never more than there are
    n -= n % 3;
  }
  for (size_t i = 0; i + 3 <= n && !t.empty(); i += 3)
    t[(static_cast<size_t>(data[i]) | static_cast<size_t>(data[i + 1]) << 8) % t.size()] ^= static_cast<char>(data[i + 2]);
  if (rifai) {
    std::ifstream f(log, std::ios::binary);
    const std::string dizionario(std::istreambuf_iterator<char>(f), {});
    std::vector<uint64_t> voci;
    for (size_t p = 0; p + 8 <= t.size(); p += 8) voci.push_back(WBinario::LeggiU64(t.data() + p));
    t = WTermDict::ScritturaOrdinata(dizionario, kTermini, voci);
  }
  ScriviFuzz(WTermDict::PercorsoPosti(log), t);
  WTermDict d(log);
  if (d.Conteggio() != kTermini) std::abort();
  for (int i = 0; i < kTermini; ++i) {
    const auto id = d.Trova(TermineFuzz(i));
    if (id ? *id != static_cast<uint32_t>(i) : !(rifai && d.PostiLetti())) std::abort();
  }
  for (int i = kTermini; i < kTermini + 30; ++i)
    if (d.Trova(TermineFuzz(i))) std::abort();
  // Nothing was added: closing leaves the edited table as it is for the next input.
  return 0;
}
