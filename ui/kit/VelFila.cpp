/*
 * One placing pass, Disponi, serves both measuring and layout: heightForWidth runs it without
 * touching the items, while setGeometry lets it move them and record the rows. Since both share
 * the same arithmetic, the height promised to the parent matches the rows later drawn at that
 * width. The layout owns its items from addItem until takeAt hands one back.
 */
#include "ui/kit/VelFila.h"

#include <QStyle>
#include <QWidget>

#include <algorithm>

VelFila::VelFila(QWidget* genitore, int orizzontale, int verticale)
    : QLayout(genitore), orizzontale_(orizzontale), verticale_(verticale) {
  setContentsMargins(0, 0, 0, 0);
}

// takeAt gives nullptr once the list is empty, which ends the loop. Deleting a layout item frees
// the item, not the widget it stands for.
VelFila::~VelFila() {
  while (auto* v = takeAt(0)) delete v;
}

void VelFila::addItem(QLayoutItem* voce) { voci_.push_back(voce); }

int VelFila::count() const { return static_cast<int>(voci_.size()); }

QLayoutItem* VelFila::itemAt(int i) const { return i >= 0 && i < count() ? voci_[static_cast<size_t>(i)] : nullptr; }

QLayoutItem* VelFila::takeAt(int i) {
  if (i < 0 || i >= count()) return nullptr;
  auto* v = voci_[static_cast<size_t>(i)];
  voci_.erase(voci_.begin() + i);
  invalidate();
  return v;
}

// The rows depend on the width alone, so the rectangle can start at 0 with no height.
int VelFila::heightForWidth(int larghezza) const { return Disponi(QRect(0, 0, larghezza, 0), false); }

void VelFila::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  Disponi(r, true);
}

// The widest item: the rows follow the width the parent gives (see heightForWidth).
QSize VelFila::sizeHint() const { return minimumSize(); }

QSize VelFila::minimumSize() const {
  QSize s;
  for (auto* v : voci_)
    if (!v->isEmpty()) s = s.expandedTo(v->minimumSize());
  const auto m = contentsMargins();
  return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// With width 100, gap 10 and items 40, 40 and 30 wide, the first two sit at x 0 and 50; the third
// would run from 100 to 130, so it opens a second row.
int VelFila::Disponi(const QRect& r, bool applica) const {
  const auto m = contentsMargins();
  const QRect area = r.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  const Qt::LayoutDirection verso = parentWidget() ? parentWidget()->layoutDirection() : Qt::LeftToRight;
  std::vector<std::vector<int>> righe;
  std::vector<QRect> posti;  // of the row being filled
  int x = area.x(), y = area.y(), alta = 0;
  // Places the row's items once its height is known: at its top unless they ask to be centred or
  // at its bottom.
  auto chiudi = [&] {
    if (!applica || righe.empty()) return;
    for (size_t k = 0; k < posti.size(); ++k) {
      auto* v = voci_[static_cast<size_t>(righe.back()[k])];
      QRect q = posti[k];
      if (v->alignment() & Qt::AlignVCenter) q.moveTop(q.y() + (alta - q.height()) / 2);
      else if (v->alignment() & Qt::AlignBottom) q.moveTop(q.y() + alta - q.height());
      v->setGeometry(QStyle::visualRect(verso, area, q));
    }
    posti.clear();
  };
  for (int i = 0; i < count(); ++i) {
    auto* v = voci_[static_cast<size_t>(i)];
    if (v->isEmpty()) continue;
    QSize s = v->sizeHint();
    // Never narrower than the item's minimum: a hint of 300 in an area of 200 becomes 200, or 250
    // when the minimum is 250.
    s.setWidth(std::min(s.width(), std::max(area.width(), v->minimumSize().width())));
    // A wrapping text is as tall as its lines at the width it gets.
    if (v->hasHeightForWidth()) s.setHeight(std::max(v->heightForWidth(s.width()), v->minimumSize().height()));
    // QRect::right() is x + width - 1, so the + 1 lets an item end exactly at the edge.
    if (!righe.empty() && x + s.width() > area.right() + 1 && x > area.x()) {
      chiudi();
      x = area.x();
      y += alta + verticale_;
      alta = 0;
      righe.emplace_back();
    }
    if (righe.empty()) righe.emplace_back();
    righe.back().push_back(i);
    posti.emplace_back(QPoint(x, y), s);
    x += s.width() + orizzontale_;
    alta = std::max(alta, s.height());
  }
  chiudi();
  // Taken before the move below, which leaves righe unspecified.
  const bool vuota = righe.empty();
  if (applica) righe_ = std::move(righe);
  if (vuota) return m.top() + m.bottom();
  return y + alta - r.y() + m.bottom();
}
