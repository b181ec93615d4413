/*
 * Exercises a bounded table of text widths keyed by a face number and the exact text. Widths go in
 * through Metti and come back through Letta, which wraps Trova so that a miss becomes a comparable
 * nullopt. The cases cover key matching, replacement, growth, clearing and the two limits, one on
 * entries and one on bytes of text.
 */
#include "render/html/WHtmlLarghezze.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace whtmllarghezzetest {

std::optional<double> Letta(const WHtmlLarghezze& t, uint32_t faccia, std::string_view testo) {
  const double* l = t.Trova(faccia, testo);
  return l ? std::optional<double>(*l) : std::nullopt;
}

TEST(WHtmlLarghezze, KeyedByFaceAndWholeTextReadFromAView) {
  WHtmlLarghezze t;
  EXPECT_EQ(Letta(t, 0, "parola"), std::nullopt);
  const std::string documento = "una parola qui";
  // The key is a slice of a longer string with no terminator after it: positions 4 to 9 of "una
  // parola qui".
  t.Metti(0, std::string_view(documento).substr(4, 6), 41.5);
  t.Metti(1, "parola", 50);
  t.Metti(0, "", 0.25);
  struct Caso {
    uint32_t faccia;
    std::string_view testo;
    std::optional<double> attesa;
  } casi[] = {
      {0, "parola", 41.5}, {1, "parola", 50},         {2, "parola", std::nullopt}, {0, "parol", std::nullopt},
      {0, "parolaa", std::nullopt}, {0, "Parola", std::nullopt}, {0, "", 0.25}, {1, "", std::nullopt},
  };
  for (const auto& c : casi) EXPECT_EQ(Letta(t, c.faccia, c.testo), c.attesa) << c.faccia << " '" << c.testo << "'";
  t.Metti(0, "parola", 42);
  EXPECT_EQ(Letta(t, 0, "parola"), 42.0);
  // Three, because the second Metti for face 0 and "parola" replaced 41.5 with 42 instead of
  // adding an entry.
  EXPECT_EQ(t.Voci(), 3u);
}

TEST(WHtmlLarghezze, EveryWidthSurvivesGrowthAndSvuotaForgetsThem) {
  WHtmlLarghezze t;
  for (int i = 0; i < 20'000; ++i) t.Metti(static_cast<uint32_t>(i % 7), "w" + std::to_string(i), i * 0.5);
  EXPECT_EQ(t.Voci(), 20'000u);
  for (int i = 0; i < 20'000; ++i) {
    ASSERT_EQ(Letta(t, static_cast<uint32_t>(i % 7), "w" + std::to_string(i)), i * 0.5) << i;
    // The same text under the next face must miss, so a lookup by text alone would fail here.
    ASSERT_EQ(Letta(t, static_cast<uint32_t>((i + 1) % 7), "w" + std::to_string(i)), std::nullopt) << i;
  }
  t.Svuota();
  EXPECT_EQ(t.Voci(), 0u);
  EXPECT_EQ(t.Caratteri(), 0u);
  EXPECT_EQ(Letta(t, 0, "w0"), std::nullopt);
  t.Metti(0, "w0", 3);
  EXPECT_EQ(Letta(t, 0, "w0"), 3.0);
}

TEST(WHtmlLarghezze, LimitsStopKeepingButNeverLoseWhatIsKept) {
  // At most three widths and twelve bytes of text.
  WHtmlLarghezze t(3, 12);
  t.Metti(0, "abcd", 1);
  t.Metti(0, "efgh", 2);
  t.Metti(0, std::string(5, 'x'), 3);  // would make 13 bytes
  EXPECT_EQ(Letta(t, 0, std::string(5, 'x')), std::nullopt);
  // 4 + 4 + 4 bytes and three widths reach both limits exactly, so the limits are inclusive.
  t.Metti(0, "ijkl", 4);
  t.Metti(0, "mn", 5);  // a fourth width
  EXPECT_EQ(Letta(t, 0, "mn"), std::nullopt);
  EXPECT_EQ(t.Voci(), 3u);
  EXPECT_EQ(t.Caratteri(), 12u);
  t.Metti(0, "efgh", 20);  // replacing needs no room
  EXPECT_EQ(Letta(t, 0, "abcd"), 1.0);
  EXPECT_EQ(Letta(t, 0, "efgh"), 20.0);
  EXPECT_EQ(Letta(t, 0, "ijkl"), 4.0);
  // A face that cannot be told from a free place is never kept.
  t.Svuota();
  t.Metti(UINT32_MAX, "a", 1);
  EXPECT_EQ(Letta(t, UINT32_MAX, "a"), std::nullopt);
}

}  // namespace whtmllarghezzetest
