#pragma once
// A titled section that folds away: a header button with an arrow and the title, stretched across,
// over a content widget shown only while the section is expanded. Right to left the arrow stands
// at the right, before the title (Qt's own tool-button arrow stays at the left edge there, away
// from a title aligned right): it is drawn as the button's icon, which the style mirrors.

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

class VelEspansore : public QWidget {
 public:
  VelEspansore(const QString& titolo, QWidget* contenuto, bool aperto) : contenuto_(contenuto) {
    auto* pila = new QVBoxLayout(this);
    pila->setContentsMargins(0, 0, 0, 0);
    pila->setSpacing(0);
    testa_ = new QToolButton;
    testa_->setText(titolo);
    testa_->setCheckable(true);
    testa_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    testa_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    testa_->setAutoRaise(true);
    pila->addWidget(testa_);
    pila->addWidget(contenuto_);
    QObject::connect(testa_, &QToolButton::toggled, this, [this](bool a) { Imposta(a); });
    Imposta(aperto);
  }
  bool Aperto() const { return testa_->isChecked(); }
  void Imposta(bool aperto) {
    if (testa_->isChecked() != aperto) testa_->setChecked(aperto);  // comes back through toggled
    const bool rovescio = layoutDirection() == Qt::RightToLeft;
    const Qt::ArrowType verso = aperto ? Qt::DownArrow : (rovescio ? Qt::LeftArrow : Qt::RightArrow);
    if (rovescio) {
      testa_->setArrowType(Qt::NoArrow);
      testa_->setIcon(Freccia(verso, testa_->iconSize(), testa_->palette().color(QPalette::ButtonText)));
    } else {
      testa_->setIcon(QIcon());
      testa_->setArrowType(verso);
    }
    contenuto_->setVisible(aperto);
  }
  QToolButton* Testa() const { return testa_; }

 protected:
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::LayoutDirectionChange || e->type() == QEvent::PaletteChange) Imposta(Aperto());
    QWidget::changeEvent(e);
  }

 private:
  // A small filled triangle pointing `verso`, centred in an icon of `lato`.
  static QIcon Freccia(Qt::ArrowType verso, QSize lato, const QColor& colore) {
    const qreal r = 2;  // drawn at twice the size, sharp on scaled screens
    QPixmap p(lato * r);
    p.setDevicePixelRatio(r);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(Qt::NoPen);
    g.setBrush(colore);
    const QPointF c(lato.width() / 2.0, lato.height() / 2.0);
    const qreal m = 3;  // half the triangle's side
    QPolygonF t;
    if (verso == Qt::DownArrow)
      t << c + QPointF(-m, -m / 2) << c + QPointF(m, -m / 2) << c + QPointF(0, m);
    else if (verso == Qt::LeftArrow)
      t << c + QPointF(m / 2, -m) << c + QPointF(m / 2, m) << c + QPointF(-m, 0);
    else
      t << c + QPointF(-m / 2, -m) << c + QPointF(-m / 2, m) << c + QPointF(m, 0);
    g.drawPolygon(t);
    return QIcon(p);
  }

  QToolButton* testa_;
  QWidget* contenuto_;
};
