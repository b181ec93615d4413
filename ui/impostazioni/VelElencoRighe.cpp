// A long list of settings rows as one item view: the current row a real widget, the others painted
// from pictures of the same widget (see the header).

#include "ui/impostazioni/VelElencoRighe.h"

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStyledItemDelegate>

#include <algorithm>

namespace velelencorighe {

// Room around each row for the frame of the current row.
constexpr int kBordo = 3;
// Pictures kept, in KiB: a few screens of rows at any width.
constexpr int kMemoriaImmagini = 48 * 1024;

}  // namespace velelencorighe

class VelElencoRigheModello : public QAbstractListModel {
 public:
  VelElencoRigheModello(int righe, std::function<QString(int)> nome, std::function<QString(int)> voce)
      : righe_(righe), nome_(std::move(nome)), voce_(std::move(voce)) {}
  int rowCount(const QModelIndex& padre) const override { return padre.isValid() ? 0 : righe_; }
  QVariant data(const QModelIndex& i, int ruolo) const override {
    if (!i.isValid() || i.row() < 0 || i.row() >= righe_) return {};
    if (ruolo == Qt::DisplayRole || ruolo == Qt::AccessibleTextRole) return voce_ ? voce_(i.row()) : QString();
    if (ruolo == Qt::UserRole) return nome_ ? nome_(i.row()) : QString();
    return {};
  }
  QString Nome(int riga) const { return nome_ ? nome_(riga) : QString(); }

 private:
  int righe_;
  std::function<QString(int)> nome_;
  std::function<QString(int)> voce_;
};

class VelElencoRigheDisegno : public QStyledItemDelegate {
 public:
  explicit VelElencoRigheDisegno(VelElencoRighe* elenco) : QStyledItemDelegate(elenco), elenco_(elenco) {}

  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    namespace z = velelencorighe;
    const QRect dentro = o.rect.adjusted(z::kBordo, z::kBordo, -z::kBordo, -z::kBordo);
    if (i == elenco_->currentIndex()) {
      // The current row is framed: strongly while the keyboard is in the list or in the row.
      QWidget* fuoco = QApplication::focusWidget();
      const bool qui = fuoco && (fuoco == elenco_ || elenco_->isAncestorOf(fuoco));
      QColor c = o.palette.color(QPalette::Highlight);
      if (!qui) c.setAlpha(70);
      p->save();
      p->setRenderHint(QPainter::Antialiasing);
      p->setPen(QPen(c, 2));
      p->setBrush(Qt::NoBrush);
      p->drawRoundedRect(QRectF(o.rect).adjusted(1, 1, -1, -1), 4, 4);
      p->restore();
      if (elenco_->Corrente()) return;
    }
    const qreal scala = p->device() ? p->device()->devicePixelRatioF() : 1.0;
    p->drawPixmap(dentro.topLeft(), elenco_->Immagine(i.row(), dentro, scala));
  }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {elenco_->viewport()->width(), elenco_->AltezzaRiga()};
  }

 private:
  VelElencoRighe* elenco_;
};

VelElencoRighe::VelElencoRighe(int righe, std::function<QWidget*(int)> costruisci, std::function<QString(int)> nome,
                               std::function<QString(int)> voce)
    : modello_(new VelElencoRigheModello(std::max(righe, 0), std::move(nome), std::move(voce))),
      disegno_(new VelElencoRigheDisegno(this)),
      costruisci_(std::move(costruisci)),
      immagini_(velelencorighe::kMemoriaImmagini) {
  modello_->setParent(this);
  setModel(modello_);
  setItemDelegate(disegno_);
  setFrameShape(QFrame::NoFrame);
  setUniformItemSizes(true);
  setResizeMode(QListView::Adjust);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(false);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  AdattaAltezza();
  setVisible(righe > 0);
}

VelElencoRighe::~VelElencoRighe() = default;

std::vector<VelElencoRighe*> VelElencoRighe::Sotto(const QWidget* radice, const QString& nome) {
  std::vector<VelElencoRighe*> r;
  if (!radice) return r;
  for (QListView* l : radice->findChildren<QListView*>())
    if (auto* e = dynamic_cast<VelElencoRighe*>(l); e && (nome.isEmpty() || e->objectName() == nome)) r.push_back(e);
  return r;
}

void VelElencoRighe::OrdinaTab(QWidget* radice) {
  if (!radice) return;
  std::vector<QWidget*> ordine;
  std::vector<VelElencoRighe*> liste;
  // Depth first in the order of the layouts (the order on screen), with a stack of its own; a
  // widget without a layout gives its children in their order, a scroll area its page.
  struct Voce {
    QWidget* W = nullptr;
    QLayout* L = nullptr;
  };
  std::vector<Voce> pila{{radice, nullptr}};
  std::vector<Voce> figli;
  while (!pila.empty()) {
    const Voce v = pila.back();
    pila.pop_back();
    figli.clear();
    if (v.L) {
      for (int i = 0; i < v.L->count(); ++i) {
        QLayoutItem* it = v.L->itemAt(i);
        if (QWidget* w = it ? it->widget() : nullptr)
          figli.push_back({w, nullptr});
        else if (QLayout* l = it ? it->layout() : nullptr)
          figli.push_back({nullptr, l});
      }
    } else {
      QWidget* w = v.W;
      if (w != radice) {
        if (w->focusPolicy() & Qt::TabFocus) ordine.push_back(w);
        if (auto* l = dynamic_cast<VelElencoRighe*>(w)) {
          liste.push_back(l);
          continue;  // its rows follow it through the list itself
        }
      }
      if (auto* sa = qobject_cast<QScrollArea*>(w)) {
        if (sa->widget()) figli.push_back({sa->widget(), nullptr});
      } else if (w->layout()) {
        figli.push_back({nullptr, w->layout()});
      } else {
        for (QObject* o : w->children())
          if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow()) figli.push_back({c, nullptr});
      }
    }
    for (auto it = figli.rbegin(); it != figli.rend(); ++it) pila.push_back(*it);
  }
  for (size_t i = 1; i < ordine.size(); ++i) QWidget::setTabOrder(ordine[i - 1], ordine[i]);
  for (auto* l : liste) l->OrdineTab();
}

VelElencoRighe* VelElencoRighe::Trova(const QWidget* radice, const QString& nome) {
  const auto r = Sotto(radice, nome);
  return r.empty() ? nullptr : r.front();
}

int VelElencoRighe::Righe() const { return modello_->rowCount({}); }

int VelElencoRighe::Riga(const QString& nome) const {
  for (int i = 0; i < Righe(); ++i)
    if (modello_->Nome(i) == nome) return i;
  return -1;
}

QWidget* VelElencoRighe::Apri(int riga) {
  if (riga < 0 || riga >= Righe()) return nullptr;
  setCurrentIndex(modello_->index(riga));
  return corrente_;
}

void VelElencoRighe::Ridisegna(int riga) {
  immagini_.remove(riga);
  update(modello_->index(riga));
}

QPixmap VelElencoRighe::Immagine(int riga, const QRect& dove, qreal scala) {
  if (dove.width() != larghezzaImmagini_) {
    immagini_.clear();
    larghezzaImmagini_ = dove.width();
  }
  if (QPixmap* p = immagini_.object(riga)) return *p;
  if (!costruisci_ || dove.isEmpty()) return {};
  // The row's own widget, under the list so that it takes the list's font, colours, direction and
  // style rules, laid out at the row's size and painted once.
  QWidget* w = costruisci_(riga);
  w->setParent(viewport());
  w->setGeometry(QRect(QPoint(0, 0), dove.size()));
  w->ensurePolished();
  if (w->layout()) w->layout()->activate();
  QPixmap immagine(dove.size() * scala);
  immagine.setDevicePixelRatio(scala);
  immagine.fill(Qt::transparent);
  w->render(&immagine, QPoint(), QRegion(), QWidget::DrawChildren);
  delete w;
  const qint64 costo = std::max<qint64>(1, static_cast<qint64>(immagine.width()) * immagine.height() * 4 / 1024);
  immagini_.insert(riga, new QPixmap(immagine), costo);
  return immagine;
}

void VelElencoRighe::AdattaAltezza() { setFixedHeight(Righe() * altezza_ + 2 * frameWidth()); }

void VelElencoRighe::Misura() {
  // One row built once gives the height of every row; built under the list once the list is in
  // its window, so that it takes the page's font and style rules.
  if (altezza_ > 0 || Righe() == 0 || !costruisci_ || window() == this) return;
  QWidget* prova = costruisci_(0);
  prova->setParent(viewport());
  prova->ensurePolished();
  altezza_ = prova->sizeHint().height() + 2 * velelencorighe::kBordo;
  delete prova;
  AdattaAltezza();
  doItemsLayout();
}

int VelElencoRighe::AltezzaRiga() const {
  const_cast<VelElencoRighe*>(this)->Misura();
  return altezza_;
}

void VelElencoRighe::showEvent(QShowEvent* e) {
  Misura();
  QListView::showEvent(e);
}

void VelElencoRighe::Colloca() {
  if (!corrente_) return;
  namespace z = velelencorighe;
  const QRect r = visualRect(currentIndex());
  if (r.isValid()) corrente_->setGeometry(r.adjusted(z::kBordo, z::kBordo, -z::kBordo, -z::kBordo));
}

void VelElencoRighe::OrdineTab() {
  if (!corrente_) return;
  // The list, then the current row's controls in their order, then whatever followed the list.
  QWidget* prima = this;
  for (QWidget* c : corrente_->findChildren<QWidget*>()) {
    if (!(c->focusPolicy() & Qt::TabFocus)) continue;
    QWidget::setTabOrder(prima, c);
    prima = c;
  }
}

void VelElencoRighe::currentChanged(const QModelIndex& corrente, const QModelIndex& precedente) {
  QListView::currentChanged(corrente, precedente);
  if (corrente.row() == rigaCorrente_ && corrente_) return;
  if (corrente_) {
    QWidget* vecchio = corrente_;
    const bool fuoco = vecchio->isAncestorOf(QApplication::focusWidget());
    // Hidden first: a name box that had the keyboard saves as it loses it, while still whole.
    vecchio->hide();
    vecchio->deleteLater();
    corrente_ = nullptr;
    if (fuoco) setFocus(Qt::OtherFocusReason);
  }
  // The row may have changed while it was a widget: its picture is taken again.
  if (rigaCorrente_ >= 0) immagini_.remove(rigaCorrente_);
  rigaCorrente_ = corrente.isValid() ? corrente.row() : -1;
  if (rigaCorrente_ >= 0 && costruisci_) {
    corrente_ = costruisci_(rigaCorrente_);
    corrente_->setParent(viewport());
    Colloca();
    corrente_->show();
    OrdineTab();
    // The page scrolls to the row when the keyboard walks past the window's edge.
    for (QWidget* p = parentWidget(); p; p = p->parentWidget())
      if (auto* scorre = qobject_cast<QScrollArea*>(p)) {
        if (scorre->widget() && scorre->widget()->isAncestorOf(corrente_)) scorre->ensureWidgetVisible(corrente_, 0, 0);
        break;
      }
  }
  viewport()->update();
}

void VelElencoRighe::keyPressEvent(QKeyEvent* e) {
  if (corrente_ && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    int tasto = e->key();
    if (tasto == Qt::Key_Enter) tasto = Qt::Key_Return;
    if (auto it = tasti_.find(tasto); it != tasti_.end()) {
      QWidget* figlio = corrente_->findChild<QWidget*>(QString::fromStdString(it->second));
      if (figlio && figlio->isEnabled()) {
        e->accept();
        if (auto* b = qobject_cast<QAbstractButton*>(figlio)) {
          b->click();
        } else {
          figlio->setFocus(Qt::OtherFocusReason);
          if (auto* l = qobject_cast<QLineEdit*>(figlio)) l->selectAll();
        }
        return;
      }
    }
  }
  QListView::keyPressEvent(e);
}

void VelElencoRighe::mousePressEvent(QMouseEvent* e) {
  const QPoint dove = e->position().toPoint();
  const QModelIndex i = indexAt(dove);
  QListView::mousePressEvent(e);
  if (!i.isValid() || i != currentIndex() || !corrente_ || e->button() != Qt::LeftButton) return;
  // The click goes on to the control under the pointer, now a widget.
  for (QWidget* w = corrente_->childAt(corrente_->mapFromParent(dove)); w && w != corrente_; w = w->parentWidget()) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      if (b->isEnabled()) b->click();
      return;
    }
    if (w->isEnabled() && (w->focusPolicy() & Qt::ClickFocus)) {
      w->setFocus(Qt::MouseFocusReason);
      return;
    }
  }
}

void VelElencoRighe::resizeEvent(QResizeEvent* e) {
  QListView::resizeEvent(e);
  Colloca();
}

void VelElencoRighe::updateGeometries() {
  QListView::updateGeometries();
  Colloca();
}

void VelElencoRighe::focusInEvent(QFocusEvent* e) {
  QListView::focusInEvent(e);
  // The keyboard arriving in the list lands on a row.
  if (!currentIndex().isValid() && Righe() > 0) setCurrentIndex(modello_->index(0));
  viewport()->update();
}

void VelElencoRighe::focusOutEvent(QFocusEvent* e) {
  QListView::focusOutEvent(e);
  viewport()->update();
}
