// The folding section's header: its arrow stands at the reading start of the header, left to
// right at the left edge and right to left at the right edge, folded and open.

#include "ui/account/VelEspansore.h"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include "tests/ui/support/VelUiTestApp.h"

namespace velespansore_ui_test {

// The horizontal extent of what is drawn inside the header's frame: its pixels unlike those of its
// middle, which an untitled header leaves empty.
std::pair<int, int> Disegnato(const QImage& im) {
  constexpr int kCornice = 4;
  const QRgb fondo = im.pixel(im.width() / 2, im.height() / 2);
  int da = im.width(), a = -1;
  for (int y = kCornice; y < im.height() - kCornice; ++y)
    for (int x = kCornice; x < im.width() - kCornice; ++x) {
      const QRgb p = im.pixel(x, y);
      if (std::abs(qGray(p) - qGray(fondo)) > 60) {
        da = std::min(da, x);
        a = std::max(a, x);
      }
    }
  return {da, a};
}

TEST(VelEspansore, LaFrecciaStaAllInizioDellaLettura) {
  VelUiApp();
  for (const auto verso : {Qt::LeftToRight, Qt::RightToLeft})
    for (const bool aperto : {false, true}) {
      SCOPED_TRACE(std::to_string(verso) + (aperto ? " aperto" : " chiuso"));
      VelEspansore e(QString(), new QWidget, aperto);  // no title: the arrow alone is drawn
      e.setLayoutDirection(verso);
      e.resize(300, e.sizeHint().height());
      e.show();
      QApplication::processEvents();
      const QImage im = e.Testa()->grab().toImage();
      const auto [da, a] = Disegnato(im);
      ASSERT_GE(a, da) << "no arrow drawn";
      if (verso == Qt::LeftToRight)
        EXPECT_LT(a, im.width() / 4);
      else
        EXPECT_GT(da, im.width() * 3 / 4);
      EXPECT_EQ(e.Aperto(), aperto);
    }
}

}  // namespace velespansore_ui_test
