#pragma once
// Whether every text of a window reads whole: each visible label's text, drawn as the label draws
// it but without the label's clip, leaves ink only inside the label; each label lies inside the
// window; and the window is as high as its texts need at its width.

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>

// The columns of `l`'s own coordinates its text inks (first, last), or {1, 0} with no ink.
inline std::pair<int, int> VelUiInchiostro(QLabel* l) {
  constexpr int kBordo = 200;
  QImage im(l->width() + 2 * kBordo, l->height(), QImage::Format_ARGB32_Premultiplied);
  im.fill(Qt::transparent);
  {
    QPainter p(&im);
    p.setFont(l->font());
    p.setLayoutDirection(l->layoutDirection());
    p.setPen(Qt::black);
    const QRect r = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin()).translated(kBordo, 0);
    int flags = static_cast<int>(QStyle::visualAlignment(l->layoutDirection(), l->alignment()));
    if (l->wordWrap()) flags |= Qt::TextWordWrap;
    p.drawText(r, flags, l->text());
  }
  int primo = im.width(), ultimo = -1;
  for (int y = 0; y < im.height(); ++y)
    for (int x = 0; x < im.width(); ++x)
      if (qAlpha(im.pixel(x, y)) > 96) {  // ink that shows, not the faint edge of a glyph
        primo = std::min(primo, x);
        ultimo = std::max(ultimo, x);
      }
  if (ultimo < 0) return {1, 0};
  return {primo - kBordo, ultimo - kBordo};
}

inline void VelUiTestiInteri(QWidget* w) {
  QApplication::processEvents();
  for (QLabel* l : w->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(w) || l->text().isEmpty() || l->textFormat() == Qt::RichText) continue;
    SCOPED_TRACE(l->objectName().toStdString() + ": " + l->text().toStdString());
    const auto [primo, ultimo] = VelUiInchiostro(l);
    if (ultimo >= primo) {
      EXPECT_GE(primo, 0);
      EXPECT_LT(ultimo, l->width());
    }
    const QRect r(l->mapTo(w, QPoint(0, 0)), l->size());
    EXPECT_TRUE(w->rect().contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    if (l->wordWrap()) {
      EXPECT_LE(l->heightForWidth(l->width()), l->height());
    }
  }
}
