/*
 * Turns a widget into a drop target through an event filter that answers the enter, move and drop
 * events itself, so the widget's own handlers never see them. The owner's callbacks are asked on
 * every move and once more at the drop, before the ids are handed over.
 */
#include "ui/kit/Rilasci.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

#include "ui/logica/VelRilasci.h"

namespace {

class RilasciFiltro final : public QObject {
 public:
  RilasciFiltro(QObject* padre, Rilasci::Accetta accetta, Rilasci::Sposta sposta)
      : QObject(padre), accetta_(std::move(accetta)), sposta_(std::move(sposta)) {}

  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* d = static_cast<QDragMoveEvent*>(e);
        const bool va = d->mimeData() && d->mimeData()->hasFormat(VelRilasci::Formato) && accetta_ && accetta_();
        if (va) {
          d->setDropAction(Qt::MoveAction);
          d->accept();
        } else {
          d->ignore();
        }
        return true;
      }
      case QEvent::Drop: {
        auto* d = static_cast<QDropEvent*>(e);
        // Asked again because the answer may have changed since the last move event; an empty
        // callback counts as a refusal.
        if (!accetta_ || !accetta_() || !d->mimeData()) return true;
        const QByteArray dati = d->mimeData()->data(VelRilasci::Formato);
        if (dati.isEmpty()) return true;
        auto ids = VelRilasci::Ids(std::string_view(dati.constData(), static_cast<size_t>(dati.size())));
        if (!ids) return true;
        d->setDropAction(Qt::MoveAction);
        d->accept();
        if (sposta_) sposta_(std::move(*ids));
        return true;
      }
      default:
        return false;
    }
  }

 private:
  Rilasci::Accetta accetta_;
  Rilasci::Sposta sposta_;
};

}  // namespace

void Rilasci::Installa(QWidget* nodo, Accetta accetta, Sposta sposta) {
  nodo->setAcceptDrops(true);
  // The widget is the filter's parent, so the filter and the callbacks it holds are destroyed with
  // it.
  nodo->installEventFilter(new RilasciFiltro(nodo, std::move(accetta), std::move(sposta)));
}
