/*
 * Checks the reader that turns icon path text into a flat list of drawing steps with absolute
 * coordinates. Leggi walks the commands in order and carries the current point, the start of the
 * open subpath and the last control point, so what one command yields depends on those before it.
 * Curves of every kind tested here come out as cubics, so a consumer has just moves, lines, cubics
 * and closes to handle. PariDispari reads the fill rule from an optional mark ahead of the path.
 * Bad text ends the reading without discarding the steps already made.
 */
#include "ui/logica/VelPercorsoIcona.h"

#include <gtest/gtest.h>

#include <cmath>

namespace VelPercorsoIconaTest {

using P = VelPassoPercorso;

TEST(VelPercorsoIcona, RelativeAndImplicitCommands) {
  // Traced: M gives (3, 5), h18 (21, 5), v2 (21, 7), H3 (3, 7), then z closes. The close moves the
  // current point back to (3, 5), so m0 4 lands on (3, 9), l2,2 on (5, 11) and the bare pair 3-1
  // on (8, 10).
  const auto r = VelPercorsoIcona::Leggi("M3 5h18v2H3z m0 4 l2,2 3-1");
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0].T, P::Muovi);
  EXPECT_EQ(r[1].X, 21);
  EXPECT_EQ(r[1].Y, 5);
  EXPECT_EQ(r[2].Y, 7);
  EXPECT_EQ(r[3].X, 3);
  EXPECT_EQ(r[4].T, P::Chiudi);
  EXPECT_EQ(r[5].T, P::Muovi);  // relative to the closed subpath's start (3, 5)
  EXPECT_EQ(r[5].Y, 9);
  EXPECT_EQ(r[6].T, P::Linea);
  EXPECT_EQ(r[6].X, 5);
  EXPECT_EQ(r[7].X, 8);  // an implicit repeat of the relative line
  EXPECT_EQ(r[7].Y, 10);
}

TEST(VelPercorsoIcona, CurvesAndCompactNumbers) {
  // Numbers may touch: in ".5.5-1e1-2" a second dot or a sign starts a new number, which gives .5,
  // .5, -10 and -2. The minus after an "e" would belong to the exponent.
  const auto r = VelPercorsoIcona::Leggi("M0 0C1 2 3 4 5 6S9 9 10 10Q12 0 14 0T18 0M.5.5-1e1-2");
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[1].T, P::Cubica);
  // S takes its first control point by mirroring the previous one: 2·5 - 3 = 7 and 2·6 - 4 = 8.
  EXPECT_EQ(r[2].X1, 7);  // reflection of (3, 4) about (5, 6)
  EXPECT_EQ(r[2].Y1, 8);
  EXPECT_EQ(r[3].T, P::Cubica);  // quadratic as cubic
  EXPECT_EQ(r[4].X, 18);
  EXPECT_EQ(r[5].X, 0.5);
  EXPECT_EQ(r[5].Y, 0.5);
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[6].X, -10);
  EXPECT_EQ(r[6].Y, -2);
}

TEST(VelPercorsoIcona, ArcsEndOnTheirPointAndStayOnTheCircle) {
  const auto r = VelPercorsoIcona::Leggi("M2 12a10 10 0 1 0 20 0");
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r.back().X, 22);
  EXPECT_EQ(r.back().Y, 12);
  // Start (2, 12) and end (22, 12) lie 20 apart, the full diameter for radius 10, so the centre
  // can only be (12, 12). Step 0 is the move, hence the loop from 1. The distance is measured at
  // the end point of each cubic, not along the curve.
  for (size_t i = 1; i < r.size(); ++i) {
    ASSERT_EQ(r[i].T, P::Cubica);
    EXPECT_NEAR(std::hypot(r[i].X - 12, r[i].Y - 12), 10, 1e-9);
  }
  // Compact flags: "a1 1 0 00 2 0" is rx 1, ry 1, angle 0, flags 0 and 0, end (2, 0).
  const auto c = VelPercorsoIcona::Leggi("M0 0a1 1 0 002 0");
  ASSERT_GE(c.size(), 2u);
  EXPECT_NEAR(c.back().X, 2, 1e-9);
}

TEST(VelPercorsoIcona, FillRuleMark) {
  EXPECT_TRUE(VelPercorsoIcona::PariDispari("M0 0h1v1z"));
  EXPECT_TRUE(VelPercorsoIcona::PariDispari("F0 M0 0h1v1z"));
  // Without a mark the rule is even-odd, the same as F0; F1 selects the other rule, even after a
  // leading space.
  EXPECT_FALSE(VelPercorsoIcona::PariDispari(" F1M0 0h1v1z"));
  // The mark adds no step of its own: move, two lines and a close make 4.
  EXPECT_EQ(VelPercorsoIcona::Leggi("F1 M0 0h1v1z").size(), 4u);
}

TEST(VelPercorsoIcona, MalformedDataKeepsWhatWasRead) {
  // A command short of a number is dropped whole: L2 has no Y, so just the move remains. The same
  // holds below for an unknown letter and for 1e999, which overflows a double. Numbers before the
  // first command give an empty list.
  EXPECT_EQ(VelPercorsoIcona::Leggi("M1 1L2").size(), 1u);
  EXPECT_TRUE(VelPercorsoIcona::Leggi("12 3").empty());
  EXPECT_EQ(VelPercorsoIcona::Leggi("M1 1 X 3 3").size(), 1u);
  EXPECT_EQ(VelPercorsoIcona::Leggi("M1 1L1e999 2").size(), 1u);
  EXPECT_TRUE(VelPercorsoIcona::Leggi("").empty());
}

}  // namespace VelPercorsoIconaTest
