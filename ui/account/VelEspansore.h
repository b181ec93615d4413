#pragma once
// A titled section that folds away: a header button with an arrow and the title, stretched across,
// over a content widget shown only while the section is expanded.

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
    testa_->setArrowType(aperto ? Qt::DownArrow : (layoutDirection() == Qt::RightToLeft ? Qt::LeftArrow : Qt::RightArrow));
    contenuto_->setVisible(aperto);
  }
  QToolButton* Testa() const { return testa_; }

 private:
  QToolButton* testa_;
  QWidget* contenuto_;
};
