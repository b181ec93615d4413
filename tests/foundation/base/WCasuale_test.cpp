/*
 * Tests random ids, bytes and integers by their form and limits, since the values can't be
 * foreseen.
 */
#include "foundation/base/WCasuale.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/base/WErrore.h"

namespace {

TEST(WCasuale, Id128SonoTrentaDueCifreMinuscoleEDiverse) {
  std::set<std::string> visti;
  for (int i = 0; i < 200; ++i) {
    const std::string id = WCasuale::Id128();
    ASSERT_EQ(id.size(), 32u) << id;
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_TRUE(visti.insert(id).second) << "ripetuto: " << id;
  }
  // Two hex digits for each byte.
  EXPECT_EQ(WCasuale::Esadecimale(4).size(), 8u);
  EXPECT_EQ(WCasuale::Byte(0), "");
}

TEST(WCasuale, InteroRestaNellIntervalloELoCopre) {
  struct Caso {
    // Both bounds are included. The widest range holds 2^32 values, a count that wraps to 0 in 32
    // bits.
    uint32_t minimo, massimo;
  } casi[] = {{1, 65534}, {0, 0}, {7, 9}, {0, 0xFFFFFFFFu}, {0xFFFFFFFEu, 0xFFFFFFFFu}};
  for (const auto& c : casi) {
    for (int i = 0; i < 300; ++i) {
      const uint32_t v = WCasuale::Intero(c.minimo, c.massimo);
      ASSERT_GE(v, c.minimo);
      ASSERT_LE(v, c.massimo);
    }
  }
  // A narrow range is covered whole: a wrong bound (off by one, max excluded) shows here.
  std::set<uint32_t> tre;
  // Missing one of three values in 500 fair draws is practically impossible, so the loop limit
  // doesn't make the test flaky.
  for (int i = 0; i < 500 && tre.size() < 3; ++i) tre.insert(WCasuale::Intero(7, 9));
  EXPECT_EQ(tre, (std::set<uint32_t>{7, 8, 9}));
  EXPECT_THROW(WCasuale::Intero(5, 4), WErrore);
}

}  // namespace
