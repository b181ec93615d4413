#include "ui/kit/VelRotella.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

namespace {

// The value box the widget under the pointer belongs to (itself, or the box whose part it is, as
// a number box's text field), within its own window; nullptr for any other widget.
QWidget* VelRotellaCasella(QWidget* w) {
  for (; w; w = w->parentWidget()) {
    if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w)) return w;
    if (qobject_cast<QAbstractSlider*>(w) && !qobject_cast<QScrollBar*>(w)) return w;
    if (w->isWindow()) return nullptr;
  }
  return nullptr;
}

QAbstractScrollArea* VelRotellaPagina(QWidget* casella) {
  for (QWidget* p = casella->parentWidget(); p; p = p->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(p)) return area;
    if (p->isWindow()) return nullptr;
  }
  return nullptr;
}

class VelRotellaFiltro : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (!o->isWidgetType()) return false;
    if (e->type() == QEvent::Polish) {
      // Qt gives such a box the focus as the wheel turns over it, before any filter sees the turn:
      // on a scrolling page it takes the focus from a click or the Tab key only.
      auto* w = static_cast<QWidget*>(o);
      if (w->focusPolicy() == Qt::WheelFocus && VelRotellaCasella(w) == w && VelRotellaPagina(w))
        w->setFocusPolicy(Qt::StrongFocus);
      return false;
    }
    if (e->type() != QEvent::Wheel) return false;
    QWidget* casella = VelRotellaCasella(static_cast<QWidget*>(o));
    if (!casella) return false;
    const QWidget* fuoco = QApplication::focusWidget();
    if (fuoco && (fuoco == casella || casella->isAncestorOf(fuoco))) return false;
    QAbstractScrollArea* pagina = VelRotellaPagina(casella);
    if (!pagina) return false;
    // The page gets the turn as if the pointer were over its own background.
    const auto* r = static_cast<QWheelEvent*>(e);
    QWidget* vista = pagina->viewport();
    QWheelEvent girata(vista->mapFromGlobal(r->globalPosition()), r->globalPosition(), r->pixelDelta(),
                       r->angleDelta(), r->buttons(), r->modifiers(), r->phase(), r->inverted(), r->source());
    QCoreApplication::sendEvent(vista, &girata);
    return true;
  }
};

}  // namespace

void VelRotella::Installa() {
  static QPointer<QObject> filtro;
  auto* app = QCoreApplication::instance();
  if (!app || filtro) return;
  filtro = new VelRotellaFiltro(app);
  app->installEventFilter(filtro);
}
