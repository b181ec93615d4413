// The index's map of posting lists in memory: lists found stay where they are while the table grows
// under them (the index keeps pointers to them across adds), every key is found again, key 0 and the
// largest included, and an existing key's list is never replaced.

#include <gtest/gtest.h>

#include <map>

#include "mail/index/WMappaElenchi.h"

namespace {

TEST(WMappaElenchi, ListsStayPutAndAreFoundAsTheTableGrows) {
  WMappaElenchi m;
  std::map<uint32_t, WElencoPosting*> dove;
  std::vector<uint32_t> chiavi = {0, UINT32_MAX, 1, 1u << 31};
  for (uint32_t i = 0; i < 5000; ++i) chiavi.push_back(i * 2654435761u + 7);
  for (const uint32_t k : chiavi) {
    if (dove.count(k)) continue;
    WElencoPosting& e = m[k];
    e.Aggiungi(static_cast<int32_t>(k % 1000 + 1));
    dove[k] = &e;
  }
  ASSERT_EQ(m.size(), dove.size());
  for (const auto& [k, p] : dove) {
    ASSERT_TRUE(m.contains(k)) << k;
    EXPECT_EQ(&m.at(k), p) << k;
    EXPECT_EQ(&m.find(k)->second, p) << k;
    EXPECT_EQ(m.find(k)->first, k);
    EXPECT_EQ(p->Decodifica(), (WIds{static_cast<int32_t>(k % 1000 + 1)}));
  }
  EXPECT_FALSE(m.contains(2));
  EXPECT_EQ(m.find(2), m.end());
  EXPECT_THROW((void)m.at(2), std::out_of_range);
  // An existing key keeps its list.
  WElencoPosting altro;
  altro.Aggiungi(99999);
  const auto [it, nuovo] = m.emplace(0, std::move(altro));
  EXPECT_FALSE(nuovo);
  EXPECT_EQ(&it->second, dove[0]);
  EXPECT_EQ(it->second.Decodifica(), (WIds{1}));
  size_t visti = 0;
  for (const auto& [k, e] : m) visti += dove.count(k) && &e == dove[k];
  EXPECT_EQ(visti, dove.size());
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.contains(0));
  m[5].Aggiungi(3);
  EXPECT_EQ(m.at(5).Decodifica(), (WIds{3}));
}

}  // namespace
