/*
 * Checks how a window's place is restored at start and chosen for saving at close. Ripristina
 * takes the saved placement, the screens and a minimum size, and returns a position, or nothing
 * when the window should keep its own. DaSalvare goes the other way: from the window's state and
 * the placement saved before, it picks what to store. The two form a loop, since what one stores
 * the other later reads, so the normal size has to survive a close while maximised or minimised.
 */
#include "ui/logica/VelPiazzamento.h"

#include <gtest/gtest.h>

namespace VelPiazzamentoTest {

const std::vector<VelRettangolo> UnoSchermo{{0, 0, 1920, 1040}};

TEST(VelPiazzamento, RestoreKeepsAtLeastTheMinimumSize) {
  // The saved 400x300 is below the minimum and grows to 560x420 while the corner stays at (100,
  // 80). The larger 900x700 further down passes unchanged, and its maximised mark is carried
  // through.
  auto r = VelPiazzamento::Ripristina(VelFinestra{100, 80, 400, 300, false}, UnoSchermo, 1.0, 560, 420);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (VelPosizioneFinestra{100, 80, 560, 420, false}));
  r = VelPiazzamento::Ripristina(VelFinestra{100, 80, 900, 700, true}, UnoSchermo, 1.0, 560, 420);
  EXPECT_EQ(*r, (VelPosizioneFinestra{100, 80, 900, 700, true}));
}

TEST(VelPiazzamento, NothingSavedOrNoScreensKeepsTheWindowsOwnPlace) {
  EXPECT_FALSE(VelPiazzamento::Ripristina(std::nullopt, UnoSchermo, 1.0, 0, 0));
  EXPECT_FALSE(VelPiazzamento::Ripristina(VelFinestra{1, 2, 300, 200, false}, {}, 1.0, 0, 0));
}

TEST(VelPiazzamento, APlacementOffEveryScreenComesBackOnTheFirst) {
  // The saved corner (5000, 3000) lies beyond the 1920x1040 screen. The test fixes no exact spot;
  // it asks that the whole window, right and bottom edges included, fits on that screen.
  auto r = VelPiazzamento::Ripristina(VelFinestra{5000, 3000, 800, 600, false}, UnoSchermo, 1.0, 0, 0);
  ASSERT_TRUE(r);
  EXPECT_GE(r->X, 0);
  EXPECT_GE(r->Y, 0);
  EXPECT_LE(r->X + r->L, 1920);
  EXPECT_LE(r->Y + r->A, 1040);
}

TEST(VelPiazzamento, SavingByWindowState) {
  // Stands for the last normal placement. When the window is maximised its current rectangle is
  // the screen's, so storing that would lose the size to return to.
  const VelFinestra salvata{10, 20, 900, 700, false};
  // Normal: the current placement.
  EXPECT_EQ(VelPiazzamento::DaSalvare({VelStatoFinestra::Normale, 30, 40, 1000, 800}, salvata),
            (VelFinestra{30, 40, 1000, 800, false}));
  // Maximised: the last normal placement, marked maximised.
  EXPECT_EQ(VelPiazzamento::DaSalvare({VelStatoFinestra::Massimizzata, 0, 0, 1920, 1040}, salvata),
            (VelFinestra{10, 20, 900, 700, true}));
  // Minimised: the last normal placement, not maximised.
  EXPECT_EQ(VelPiazzamento::DaSalvare({VelStatoFinestra::Minimizzata, 0, 0, 1920, 1040},
                                      VelFinestra{10, 20, 900, 700, true}),
            (VelFinestra{10, 20, 900, 700, false}));
  // Never placed and closed maximised: the current position and size properties.
  EXPECT_EQ(VelPiazzamento::DaSalvare({VelStatoFinestra::Massimizzata, 3, 4, 860, 680}, std::nullopt),
            (VelFinestra{3, 4, 860, 680, true}));
}

}  // namespace VelPiazzamentoTest
