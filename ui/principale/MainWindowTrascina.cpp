// Dragging selected rows of the message list onto a folder of the tree: the drag starts once the
// pointer has moved 8 pixels from a press on a row, and carries the rows' ids in the window's own
// format; the tree's folder rows of the open folder's account take it and move the mail.

#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QListView>
#include <QMimeData>
#include <QMouseEvent>
#include <QTreeView>

#include "ui/logica/VelComandiRegole.h"
#include "ui/logica/VelRilasci.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelModelloCartelle.h"

bool MainWindow::SuUnaRiga(const QPoint& puntoElenco) const { return elenco_->indexAt(puntoElenco).isValid(); }

bool MainWindow::AccettaRilascio(const std::string& cartella) const {
  if (!cartellaAperta_ || VelComandiRegole::Virtuale(cartella) || cartella == *cartellaAperta_) return false;
  if (VelComandiRegole::Virtuale(*cartellaAperta_)) return false;
  if (VelComandiRegole::Radice(cartella) != VelComandiRegole::Radice(*cartellaAperta_)) return false;
  const VelCartellaVista* n = VelModelloCartelle::Trova(modelloCartelle_->Righe(), cartella);
  return n && !n->Radice;
}

void MainWindow::TrascinaDaElenco() {
  // Installed after the list's own press filter, so it runs first and sees every press.
  // Only the pointer and drop events reach the window's members (others arrive while it closes).
  elenco_->viewport()->installEventFilter(new VelFiltroElenco(this, [this](QEvent* e) {
    const auto t = e->type();
    return (t == QEvent::MouseButtonPress || t == QEvent::MouseButtonRelease || t == QEvent::MouseMove) &&
           EventoTrascina(e);
  }));
  albero_->setAcceptDrops(true);
  albero_->viewport()->setAcceptDrops(true);
  albero_->viewport()->installEventFilter(new VelFiltroElenco(this, [this](QEvent* e) {
    const auto t = e->type();
    return (t == QEvent::DragEnter || t == QEvent::DragMove || t == QEvent::DragLeave || t == QEvent::Drop) &&
           EventoRilascio(e);
  }));
}

bool MainWindow::EventoTrascina(QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonPress: {
      auto* m = static_cast<QMouseEvent*>(e);
      const QPoint p = m->position().toPoint();
      if (m->button() == Qt::LeftButton && SuUnaRiga(p)) pressione_ = p;
      else pressione_.reset();
      return false;
    }
    case QEvent::MouseButtonRelease:
      pressione_.reset();
      return false;
    case QEvent::MouseMove: {
      auto* m = static_cast<QMouseEvent*>(e);
      if (!pressione_ || !(m->buttons() & Qt::LeftButton)) return false;
      const QPointF d = m->position() - QPointF(*pressione_);
      // Below the threshold the list does not select by dragging either: the selection is what
      // the drag will carry.
      if (!VelComandiRegole::IniziaTrascinamento(d.x(), d.y())) return true;
      pressione_.reset();
      const auto ids = VelComandiRegole::IdDi(Selezionate());
      if (ids.empty()) return false;
      auto* dati = new QMimeData;
      dati->setData(VelRilasci::Formato, QByteArray::fromStdString(VelComandiRegole::DatiTrascinamento(ids)));
      if (Prova.Trascina) {
        Prova.Trascina(dati);
        delete dati;
        return true;
      }
      auto* drag = new QDrag(elenco_);
      drag->setMimeData(dati);
      (void)drag->exec(Qt::MoveAction, Qt::MoveAction);
      return true;
    }
    default:
      return false;
  }
}

bool MainWindow::EventoRilascio(QEvent* e) {
  switch (e->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* d = static_cast<QDragMoveEvent*>(e);
      const VelCartellaVista* n = modelloCartelle_->Riga(albero_->indexAt(d->position().toPoint()));
      const bool va = d->mimeData() && d->mimeData()->hasFormat(VelRilasci::Formato) &&
                      (e->type() == QEvent::DragEnter || (n && AccettaRilascio(n->Percorso)));
      if (va) {
        d->setDropAction(Qt::MoveAction);
        d->accept();
      } else {
        d->ignore();
      }
      return true;
    }
    case QEvent::DragLeave:
      return true;
    case QEvent::Drop: {
      auto* d = static_cast<QDropEvent*>(e);
      const VelCartellaVista* n = modelloCartelle_->Riga(albero_->indexAt(d->position().toPoint()));
      if (n && RilascioMail(d->mimeData(), n->Percorso)) {
        d->setDropAction(Qt::MoveAction);
        d->accept();
      } else {
        d->ignore();
      }
      return true;
    }
    default:
      return false;
  }
}

bool MainWindow::RilascioMail(const QMimeData* dati, const std::string& cartella) {
  if (!dati || !AccettaRilascio(cartella)) return false;
  // Any program may offer the format: data that is not a plain list of ids is ignored.
  const QByteArray testo = dati->data(VelRilasci::Formato);
  auto ids = VelComandiRegole::IdsRilasciati(std::string_view(testo.constData(), static_cast<size_t>(testo.size())));
  if (!ids) return false;
  SpostaMail(std::move(*ids), cartella);
  return true;
}
