#include "mail/archive/WMailIdCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/base/WErrore.h"
#include "tests/support/VelTest.h"

namespace {

TEST(WMailIdCounter, BlocksOf64) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / ".wmail/next.id";
  WMailIdCounter c(p);
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(c.Prossimo(), 1);
  EXPECT_EQ(veltest::LeggiFile(p), "65");
  for (int i = 2; i <= 64; ++i) EXPECT_EQ(c.Prossimo(), i);
  EXPECT_EQ(veltest::LeggiFile(p), "65");
  EXPECT_EQ(c.Prossimo(), 65);
  EXPECT_EQ(veltest::LeggiFile(p), "129");
}

TEST(WMailIdCounter, ReservesABatchWithOneWrite) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "next.id";
  WMailIdCounter c(p);
  EXPECT_EQ(c.Prossimo(), 1);
  // The rest of the block does not hold 200 ids: one write makes room for more batches, counted from
  // the next id.
  c.Riserva(200);
  EXPECT_EQ(veltest::LeggiFile(p), "1026");
  std::filesystem::remove(p);
  for (int i = 2; i <= 1001; ++i) ASSERT_EQ(c.Prossimo(), i);
  // Room enough already: nothing is written.
  c.Riserva(0);
  c.Riserva(24);
  EXPECT_FALSE(std::filesystem::exists(p));
  // A batch larger than the reserve gets room for itself.
  c.Riserva(5000);
  EXPECT_EQ(veltest::LeggiFile(p), "6002");
  // A restart skips what was reserved, whether handed out or not.
  EXPECT_EQ(c.Prossimo(), 1002);
  WMailIdCounter dopo(p);
  EXPECT_EQ(dopo.Prossimo(), 6002);
}

TEST(WMailIdCounter, LoadsTheReservedLimit) {
  struct Caso {
    const char* file;
    int32_t primo;
    const char* dopo;
  };
  const Caso casi[] = {
      {" 65 \n", 65, "129"}, {"+65", 65, "129"}, {"0", 1, "65"},   {"-5", 1, "65"},
      {"abc", 1, "65"},      {"", 1, "65"},       {"6 5", 1, "65"}, {"99999999999", 1, "65"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.file);
    veltest::CartellaTemporanea tmp;
    veltest::ScriviFile(tmp / "next.id", c.file);
    WMailIdCounter k(tmp / "next.id");
    EXPECT_EQ(k.Prossimo(), c.primo);
    EXPECT_EQ(veltest::LeggiFile(tmp / "next.id"), c.dopo);
  }
}

TEST(WMailIdCounter, AlmenoDa) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "next.id";
  WMailIdCounter c(p);
  c.AlmenoDa(500);
  EXPECT_EQ(veltest::LeggiFile(p), "500");
  EXPECT_EQ(c.Prossimo(), 500);
  EXPECT_EQ(veltest::LeggiFile(p), "564");
  // At or below the next id: nothing changes, nothing is written.
  std::filesystem::remove(p);
  c.AlmenoDa(501);
  c.AlmenoDa(3);
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(c.Prossimo(), 501);
  // Above the next id but inside the reserved block: the id moves, the file stays.
  c.AlmenoDa(520);
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(c.Prossimo(), 520);
}

TEST(WMailIdCounter, NeverReusesAfterRestart) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "next.id";
  int32_t ultimo = 0;
  for (int giro = 0; giro < 5; ++giro) {
    WMailIdCounter c(p);  // a restart: the unused rest of the block is skipped
    for (int i = 0; i < 10 + giro * 30; ++i) {
      const int32_t id = c.Prossimo();
      EXPECT_GT(id, ultimo);
      ultimo = id;
    }
  }
}

TEST(WMailIdCounter, DistinctIncreasingIdsAcrossThreads) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "next.id";
  WMailIdCounter c(p);
  constexpr int kThread = 8, kPer = 500;
  std::vector<std::vector<int32_t>> visti(kThread);
  std::vector<std::thread> th;
  for (int k = 0; k < kThread; ++k)
    th.emplace_back([&, k] {
      for (int i = 0; i < kPer; ++i) visti[k].push_back(c.Prossimo());
    });
  for (auto& t : th) t.join();
  std::vector<int32_t> tutti;
  for (const auto& v : visti) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // increasing as each caller sees them
    tutti.insert(tutti.end(), v.begin(), v.end());
  }
  std::sort(tutti.begin(), tutti.end());
  EXPECT_EQ(std::adjacent_find(tutti.begin(), tutti.end()), tutti.end());
  EXPECT_EQ(tutti.front(), 1);
  EXPECT_EQ(tutti.back(), kThread * kPer);
  WMailIdCounter dopo(p);
  EXPECT_GT(dopo.Prossimo(), kThread * kPer);
}

TEST(WMailIdCounter, FailedWriteHandsOutNothing) {
  veltest::CartellaTemporanea tmp;
  veltest::ScriviFile(tmp / "blocco", "un file, non una cartella");
  WMailIdCounter c(tmp / "blocco/next.id");
  EXPECT_THROW(c.Prossimo(), WErrore);
  EXPECT_THROW(c.AlmenoDa(10), WErrore);
  std::filesystem::remove(tmp / "blocco");
  EXPECT_EQ(c.Prossimo(), 1);  // the same id is offered again
  EXPECT_EQ(veltest::LeggiFile(tmp / "blocco/next.id"), "65");
}

}  // namespace
