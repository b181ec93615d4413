#pragma once
// A wrap panel: the items sit in one row, left to right (right to left when the widget it lays out
// reads right to left), and go on in a new row when the next one would not fit the width. Each
// item keeps its size hint (narrowed to the width when it alone is wider; a wrapping text then
// takes the height its lines need) and sits at the top of its row, or in its middle or at its
// bottom when its alignment (QLayout::setAlignment) says so. Asks its height for a width, so a
// scroll area or a vertical stack gives it the rows it needs. Interface thread only.

#include <QLayout>

#include <vector>

class VelFila final : public QLayout {
 public:
  // `orizzontale`: room after each item in its row; `verticale`: room under each row.
  explicit VelFila(QWidget* genitore = nullptr, int orizzontale = 0, int verticale = 0);
  ~VelFila() override;

  void addItem(QLayoutItem* voce) override;
  int count() const override;
  QLayoutItem* itemAt(int i) const override;
  QLayoutItem* takeAt(int i) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int larghezza) const override;
  void setGeometry(const QRect& r) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  // The rows of the last layout, as the items' indices (for tests and for keyboard moves).
  const std::vector<std::vector<int>>& Righe() const { return righe_; }

 private:
  int Disponi(const QRect& r, bool applica) const;

  std::vector<QLayoutItem*> voci_;
  int orizzontale_, verticale_;
  mutable std::vector<std::vector<int>> righe_;
};
