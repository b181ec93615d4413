/*
 * Runs the same 20,000 seeded operations on a WMappaId and on a std::map and compares the two.
 * Removals go by key or through the iterator of a lookup, and size, contents and iteration are
 * compared at intervals. The map left at the end then serves the checks of equality, of the
 * reserved key and of clearing.
 */
#include "mail/index/WMappaId.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

// Random inserts, updates and removals against std::map, over a small id range (long probe runs,
// removals moving entries back across the table's end) and a wide one.
TEST(WMappaId, MatchesAMapUnderRandomChanges) {
  for (const int32_t ampiezza : {40, 1 << 30}) {
    SCOPED_TRACE(ampiezza);
    std::mt19937 gen(static_cast<uint32_t>(ampiezza));
    WMappaId m;
    std::map<int32_t, int64_t> modello;
    for (int op = 0; op < 20000; ++op) {
      // Ids lie on both sides of zero: a width of 40 gives -20 to 19, so ampiezza itself stays
      // absent for the check of at() below.
      const int32_t id = static_cast<int32_t>(gen() % static_cast<uint32_t>(ampiezza)) - ampiezza / 2;
      switch (gen() % 4) {
        case 0:
        case 1: {
          const int64_t v = static_cast<int64_t>(gen()) << 20;
          m[id] = v;
          modello[id] = v;
          break;
        }
        case 2:
          EXPECT_EQ(m.erase(id), modello.erase(id));
          break;
        default:
          if (auto it = m.find(id); it != m.end()) {
            ASSERT_TRUE(modello.contains(id));
            EXPECT_EQ(it->second, modello[id]);
            m.erase(it);
            modello.erase(id);
          } else {
            EXPECT_FALSE(modello.contains(id));
          }
      }
      if (op % 997 == 0 || op == 19999) {
        ASSERT_EQ(m.size(), modello.size());
        std::map<int32_t, int64_t> visti;
        for (const auto& [k, v] : m) EXPECT_TRUE(visti.emplace(k, v).second);
        EXPECT_EQ(visti, modello);
        for (const auto& [k, v] : modello) {
          EXPECT_TRUE(m.contains(k));
          EXPECT_EQ(m.at(k), v);
        }
      }
    }
    WMappaId copia;
    copia.reserve(modello.size());
    for (const auto& [k, v] : modello) copia[k] = v;
    // The copy was filled in key order, m in random order with removals, so equality must depend
    // on the entries and not on where they lie.
    EXPECT_TRUE(copia == m);
    copia[WMappaId::kVuoto + 1] = 1;
    EXPECT_FALSE(copia == m);
    EXPECT_THROW(m[WMappaId::kVuoto], std::invalid_argument);
    EXPECT_FALSE(m.contains(WMappaId::kVuoto));
    EXPECT_THROW((void)m.at(ampiezza), std::out_of_range);
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.begin(), m.end());
  }
}
