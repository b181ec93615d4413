#include "mail/archive/WBinario.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Values worked out by hand from the hash's definition (a 64-bit multiply-xorshift over 8-byte
// little-endian words, the tail as one short word): the files written with it must keep reading.
TEST(WBinario, Hash64KnownValues) {
  EXPECT_EQ(WBinario::Hash64(""), 0x27f51e910214133fULL);
  EXPECT_EQ(WBinario::Hash64("abc"), 0x476da5d1542ca899ULL);
  EXPECT_EQ(WBinario::Hash64("frasi.log WLFR frame!"), 0xd494ac2e81a297c8ULL);
}

// Hashing a text in pieces gives what hashing it whole gives, wherever the pieces end: empty
// pieces, pieces shorter than a step that do and do not complete one, and pieces across steps.
TEST(WBinario, Hash64InPezziMatchesWhole) {
  std::string fonte;
  for (int i = 0; i < 300; ++i) fonte.push_back(static_cast<char>((i * 89 + 3) & 0xFF));
  const std::vector<std::vector<size_t>> casi = {
      {}, {0}, {5}, {8}, {0, 0, 3, 0}, {3, 5}, {3, 4, 1, 7, 9}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {13, 64, 0, 2, 100, 21},
  };
  for (const auto& pezzi : casi) {
    size_t totale = 0;
    for (size_t n : pezzi) totale += n;
    WBinario::Hash64InPezzi h(totale);
    size_t da = 0;
    for (size_t n : pezzi) {
      h.Aggiungi(std::string_view(fonte).substr(da, n));
      da += n;
    }
    EXPECT_EQ(h.Fine(), WBinario::Hash64(std::string_view(fonte).substr(0, totale))) << totale;
  }
}

// Hashing side by side gives each text what it gives alone, whatever the mix of lengths: lanes
// that end early, in the middle of the others, on and off the 8-byte steps, and fewer texts than
// lanes.
TEST(WBinario, Hash64MoltiMatchesOneByOne) {
  std::string fonte;
  for (int i = 0; i < 5000; ++i) fonte.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  const std::vector<std::vector<size_t>> casi = {
      {},
      {0},
      {13},
      {0, 0, 0, 0, 0},
      {1, 2, 3, 4, 5, 6, 7, 8, 9},
      {4000, 3, 17, 8, 16, 9, 2500, 0, 64, 65, 63},
      {7, 4999, 4999, 1},
      {800, 800, 800, 800, 800, 800, 800, 800},
  };
  for (const auto& lunghezze : casi) {
    std::vector<std::string_view> testi;
    for (size_t k = 0; k < lunghezze.size(); ++k) testi.push_back(std::string_view(fonte).substr(k, lunghezze[k]));
    std::vector<uint64_t> insieme(testi.size() + 1, 0x5555);
    WBinario::Hash64Molti(testi.data(), testi.size(), insieme.data());
    for (size_t k = 0; k < testi.size(); ++k)
      EXPECT_EQ(insieme[k], WBinario::Hash64(testi[k])) << "text " << k << " of " << testi.size();
    EXPECT_EQ(insieme.back(), 0x5555u) << "wrote past the last text";
  }
}

}  // namespace
