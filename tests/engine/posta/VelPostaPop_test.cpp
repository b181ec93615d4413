#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaPop.h"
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

// The file of a download under way: a first line that is not "da=<id>" (an id of at least 1) makes
// the whole file count for nothing; of the ids, empty lines and a torn last line are skipped.
TEST(VelPostaPop, FileDelloScaricamentoInCorso) {
  struct Caso {
    std::string testo;
    std::optional<VelPostaPop::Arrivo> atteso;
  };
  const Caso casi[] = {
      {"da=12\nuno\n\ndue\n", VelPostaPop::Arrivo{12, {"uno", "due"}}},
      {"da=12\nuno\ndu", VelPostaPop::Arrivo{12, {"uno"}}},
      {"da=1\n", VelPostaPop::Arrivo{1, {}}},
      {"da=2147483647\nx\n", VelPostaPop::Arrivo{2147483647, {"x"}}},
      {"", std::nullopt},
      {"da=12", std::nullopt},
      {"da=\nuno\n", std::nullopt},
      {"da=0\nuno\n", std::nullopt},
      {"da=-3\nuno\n", std::nullopt},
      {"da=12x\nuno\n", std::nullopt},
      {"da=2147483648\nuno\n", std::nullopt},
      {"uno\ndue\n", std::nullopt},
      {std::string(40, '\0'), std::nullopt},  // a file whose pages never reached the disk
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.testo);
    EXPECT_EQ(VelPostaPop::LeggiArrivo(c.testo), c.atteso);
  }
  const VelPostaPop::Arrivo a{7, {"b", "a"}};
  EXPECT_EQ(VelPostaPop::TestoArrivo(a), "da=7\na\nb\n");
  EXPECT_EQ(VelPostaPop::LeggiArrivo(VelPostaPop::TestoArrivo(a)), a);
}

// The file of known ids the server has stopped listing: split at the last two tabs, so that an id
// keeps a tab of its own; digits only in both numbers; a torn last line is skipped.
TEST(VelPostaPop, FileDegliIdAssenti) {
  using A = VelPostaPop::Assenza;
  const std::string testo =
      "uno\t637000000000000000\t2\n"
      "con\ttab\t5\t1\n"
      "un-numero\t5\n"
      "\t5\t1\n"                        // no id
      "meno\t-5\t1\n"
      "giri-meno\t5\t-1\n"
      "vuoto\t\t1\n"
      "spazio\t5\t 1\n"
      "giri-troppi\t5\t2147483648\n"
      "giri-limite\t5\t2147483647\n"
      "troppo\t3155378976000000000\t1\n"
      "uno\t637000000000000001\t3\n"      // a later line for the same id wins
      "strappata\t5\t1";
  const std::map<std::string, A> atteso{{"uno", A{637000000000000001, 3}},
                                        {"con\ttab", A{5, 1}},
                                        {"giri-limite", A{5, 2147483647}}};
  EXPECT_EQ(VelPostaPop::LeggiRigheAssenti(testo), atteso);
  EXPECT_TRUE(VelPostaPop::LeggiRigheAssenti("").empty());
  EXPECT_EQ(VelPostaPop::TestoAssenti({{"b", A{7, 2}}, {"a\tx", A{1, 1}}}), "a\tx\t1\t1\nb\t7\t2\n");
  EXPECT_EQ(VelPostaPop::LeggiRigheAssenti(VelPostaPop::TestoAssenti(atteso)), atteso);
}

// The file of booked deletions: one id a line, those carried out before the last empty line; a
// file of the earlier form (no empty line) holds none carried out, and a booking appended to a file
// of either form is not carried out; a torn last line is skipped.
TEST(VelPostaPop, FileDelleCancellazioni) {
  using D = VelPostaPop::Dele;
  struct Caso {
    const char* testo;
    D atteso;
  };
  const Caso casi[] = {
      {"", D{}},
      {"a\nb\n", D{{"a", "b"}, {}}},  // the earlier form
      {"a\nb\n\n", D{{"a", "b"}, {"a", "b"}}},
      {"a\n\nb\n", D{{"a", "b"}, {"a"}}},  // b appended after a was carried out
      {"a\n\nb\n\nc\n", D{{"a", "b", "c"}, {"a", "b"}}},
      {"con\ttab e spazio\n\nmez", D{{"con\ttab e spazio"}, {"con\ttab e spazio"}}},
      {"\n\n\n", D{}},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.testo);
    const auto d = VelPostaPop::LeggiRigheDele(caso.testo);
    EXPECT_EQ(d, caso.atteso);
    EXPECT_EQ(VelPostaPop::LeggiRigheDele(VelPostaPop::TestoDele(d)), d);
  }
  EXPECT_EQ(VelPostaPop::TestoDele(D{{"b", "a"}, {}}), "a\nb\n");  // the earlier form while none is carried out
  EXPECT_EQ(VelPostaPop::TestoDele(D{{"b", "a", "c"}, {"b"}}), "b\n\na\nc\n");
}

TEST(VelPostaPop, NumeriConISeparatoriDelleMigliaia) {
  EXPECT_EQ(Testi::N0(7), "7");
  EXPECT_EQ(Testi::N0(1234567), "1.234.567");  // the interface starts in Italian
}

}  // namespace velpostapop_test
