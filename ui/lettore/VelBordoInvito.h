#pragma once
// The invitation card's frame: an accent stripe on its leading edge, the left one, or the right one
// when the pane reads right to left; it follows a later change of the reading direction.
// Interface thread only.

#include <QEvent>
#include <QFrame>

class VelBordoInvito final : public QFrame {
 public:
  VelBordoInvito() {
    setObjectName(QStringLiteral("velInvito"));
    Colora();
  }

 protected:
  void changeEvent(QEvent* e) override {
    QFrame::changeEvent(e);
    if (e->type() == QEvent::LayoutDirectionChange) Colora();
  }

 private:
  void Colora() {
    setStyleSheet(isRightToLeft() ? QStringLiteral("QFrame#velInvito{border-right:3px solid #30C0E0;border-radius:4px;}")
                                  : QStringLiteral("QFrame#velInvito{border-left:3px solid #30C0E0;border-radius:4px;}"));
  }
};
