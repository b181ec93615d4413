// Version parsing, ordering and printing.

#include "foundation/base/WVersione.h"

#include <gtest/gtest.h>

namespace wversione_test {

TEST(WVersione, Prova) {
  struct Caso {
    const char* testo;
    const char* atteso;  // nullptr: not a version
  };
  // Missing parts become zero, outer spaces and a leading v in either case are dropped, and so are
  // build text and an empty pre-release. Each number must fit in 31 bits: 2147483647 parses, one
  // more is refused.
  const Caso casi[] = {
      {"1.2.3", "1.2.3"},
      {"V2.0.1+build.7", "2.0.1"},
      {"  v1.4  ", "1.4.0"},
      {"2", "2.0.0"},
      {"1.0.0-beta.15", "1.0.0-beta.15"},
      {"1.0.0-rc-1", "1.0.0-rc-1"},
      {"1.0.0-", "1.0.0"},
      {"1.0.0-beta+x-y", "1.0.0-beta"},
      {"2147483647.0.0", "2147483647.0.0"},
      {"", nullptr},
      {"   ", nullptr},
      {"1..2", nullptr},
      {"1.2.3.4", nullptr},
      {"1.a", nullptr},
      {"+1.2", nullptr},
      {"-1.2", nullptr},
      {"1. 2", nullptr},
      {"2147483648", nullptr},
      {"versione", nullptr},
      {"v", nullptr},
  };
  for (const auto& c : casi) {
    auto v = WVersione::Prova(c.testo);
    if (!c.atteso) {
      EXPECT_FALSE(v.has_value()) << c.testo;
      EXPECT_EQ(WVersione::ProvaOZero(c.testo).ToString(), "0.0.0") << c.testo;
    } else {
      // Stops the test here on an empty result, since the next line dereferences it.
      ASSERT_TRUE(v.has_value()) << c.testo;
      EXPECT_EQ(v->ToString(), c.atteso) << c.testo;
    }
  }
}

// Pre-release parts compare one by one: numbers by value (beta.2 before beta.15), numbers before
// words (beta.15 before beta.x), words by character code (Beta before alpha). A shorter list
// precedes its extension, and a release follows its own pre-releases.
TEST(WVersione, Ordine) {
  // Each version precedes the next one.
  const char* crescenti[] = {"0.9.9",         "1.0.0-Beta",   "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",    "1.0.0-beta.2", "1.0.0-beta.15", "1.0.0-beta.x", "1.0.0-rc.1",
                             "1.0.0",         "1.0.1",        "1.1",          "2"};
  for (size_t i = 0; i + 1 < std::size(crescenti); ++i) {
    // Strings added to the list must parse, because the result is dereferenced unchecked.
    auto a = *WVersione::Prova(crescenti[i]);
    auto b = *WVersione::Prova(crescenti[i + 1]);
    EXPECT_LT(a.CompareTo(b), 0) << crescenti[i] << " < " << crescenti[i + 1];
    EXPECT_GT(b.CompareTo(a), 0) << crescenti[i + 1] << " > " << crescenti[i];
  }
  // Differences in spelling that carry no order: rc.01 equals rc.1 because numeric parts compare
  // by value, and build text does not count.
  const std::pair<const char*, const char*> uguali[] = {
      {"1.0.0-", "1.0.0"}, {"1.0.0-rc.01", "1.0.0-rc.1"}, {"v2.0.1+abc", "2.0.1"}, {"1", "1.0.0"}};
  for (const auto& [a, b] : uguali) EXPECT_EQ(WVersione::Prova(a)->CompareTo(*WVersione::Prova(b)), 0) << a << " = " << b;
}

}  // namespace wversione_test
