#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"

namespace velpostapop_test {

TEST(VelPostaPop, RigheDelFileDegliUidNoti) {
  const std::string testo =
      "uno\t637000000000000000\n"
      "senza-tab 5\n"
      "\t12\n"                        // the tab is the first character
      "meno\t-5\n"
      "spazio\t 5\n"
      "vuoto\t\n"
      "zeri\t0007\n"
      "con\ttab\t42\n"                // split at the last tab: the id keeps its tab
      "uno\t99\n"                     // a later line for the same id wins
      "troppo\t3155378976000000000\n" // beyond any date-time
      "limite\t3155378975999999999\n"
      "strappata\t6370";              // a torn append: no line feed
  auto m = VelPosta::LeggiRigheUidPop(testo);
  std::map<std::string, int64_t> atteso{
      {"uno", 99}, {"zeri", 7}, {"con\ttab", 42}, {"limite", 3'155'378'975'999'999'999}};
  EXPECT_EQ(m, atteso);
  EXPECT_TRUE(VelPosta::LeggiRigheUidPop("").empty());
}

TEST(VelPostaPop, NumeriConISeparatoriDelleMigliaia) {
  EXPECT_EQ(Testi::N0(7), "7");
  EXPECT_EQ(Testi::N0(1234567), "1.234.567");  // the interface starts in Italian
}

}  // namespace velpostapop_test
