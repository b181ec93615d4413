/*
 * Serves a nested vector of folder rows to a tree view and paints them by hand. Each index carries
 * the address of its row inside righe_, and posti_ maps that address to the parent row and the
 * position among its siblings. Those addresses hold until righe_ is replaced, so Imposta rebuilds
 * both within one reset, and rows must not be added or removed in place. The delegate never
 * touches the rows themselves: it reads the roles answered by data and lays out each line from its
 * trailing end, mirrored when the direction is right-to-left.
 */
#include "ui/principale/VelModelloCartelle.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "ui/chat/VelChatUi.h"
#include "ui/kit/VelIcone.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "foundation/base/WIsola.h"

namespace velmodellocartelle_detail {

constexpr const char* kTriangolo = "M1,21H23L12,2L1,21M13,18H11V16H13V18M13,14H11V10H13V14Z";
const QColor kAvviso(0xF0, 0x8C, 0x00);

QString Badge(int n) { return QLocale().toString(n); }

}  // namespace velmodellocartelle_detail

// posti_ is emptied before the new rows are indexed, or it would keep keys pointing at destroyed
// rows. A row pointer or index taken before this call is dead after it: to find the same folder
// again, keep its path and go through Trova and IndiceDi.
void VelModelloCartelle::Imposta(std::vector<VelCartellaVista> righe) {
  beginResetModel();
  righe_ = std::move(righe);
  posti_.clear();
  Indicizza(righe_, nullptr);
  endResetModel();
}

// Records the parent and position of each row below `figli`. The order of the visit does not
// matter, since an entry depends on its own list alone. For a row R with children X and Y the
// entries are X: (R, 0) and Y: (R, 1); top-level rows get a null parent because Imposta passes
// nullptr.
void VelModelloCartelle::Indicizza(const std::vector<VelCartellaVista>& figli, const VelCartellaVista* padre) {
  // Depth in an explicit stack: a deep hierarchy from a server never exhausts the call stack.
  std::vector<std::pair<const std::vector<VelCartellaVista>*, const VelCartellaVista*>> pila{{&figli, padre}};
  while (!pila.empty()) {
    auto [lista, p] = pila.back();
    pila.pop_back();
    for (size_t i = 0; i < lista->size(); ++i) {
      const VelCartellaVista* r = &(*lista)[i];
      posti_[r] = Posto{p, static_cast<int>(i)};
      if (!r->Figli.empty()) pila.push_back({&r->Figli, r});
    }
  }
}

const VelCartellaVista* VelModelloCartelle::Riga(const QModelIndex& i) const {
  // The model is checked before the cast: the internal pointer of another model's index, a proxy's
  // for example, would otherwise be read as a row.
  if (!i.isValid() || i.model() != this) return nullptr;
  return static_cast<const VelCartellaVista*>(i.internalPointer());
}

// The lookup is by address and not by content, so a copy of a row gives an invalid index, and so
// does null.
QModelIndex VelModelloCartelle::IndiceDi(const VelCartellaVista* riga) const {
  auto it = posti_.find(riga);
  if (it == posti_.end()) return {};
  return createIndex(it->second.Riga, 0, const_cast<VelCartellaVista*>(riga));
}

const VelCartellaVista* VelModelloCartelle::Trova(const std::vector<VelCartellaVista>& righe,
                                                  const std::string& percorso) {
  // Pre-order: a row, then its descendants, then the next row.
  std::vector<const VelCartellaVista*> pila;
  // Pushed backwards so that the first row is popped first. With rows A (children A1, A2) and B,
  // the stack starts as B, A; popping A pushes A2, A1, and the visit goes A, A1, A2, B.
  for (auto it = righe.rbegin(); it != righe.rend(); ++it) pila.push_back(&*it);
  while (!pila.empty()) {
    const VelCartellaVista* r = pila.back();
    pila.pop_back();
    if (!r->Radice && r->Percorso == percorso) return r;
    for (auto it = r->Figli.rbegin(); it != r->Figli.rend(); ++it) pila.push_back(&*it);
  }
  return nullptr;
}

// Looks one level below the top rows and no deeper, so an INBOX nested inside another folder is
// not found.
std::optional<std::string> VelModelloCartelle::PrimaInbox(const std::vector<VelCartellaVista>& righe) {
  for (auto& radice : righe)
    for (auto& f : radice.Figli)
      if (WAscii::Uguali(f.Nome, "INBOX")) return f.Percorso;
  return std::nullopt;
}

QModelIndex VelModelloCartelle::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  const std::vector<VelCartellaVista>* lista = &righe_;
  if (parent.isValid()) {
    const VelCartellaVista* p = Riga(parent);
    if (!p) return {};
    lista = &p->Figli;
  }
  if (row >= static_cast<int>(lista->size())) return {};
  // The address of the row becomes the internal pointer, which Riga casts back. The const_cast
  // serves createIndex alone: Riga hands the row out as const again.
  return createIndex(row, 0, const_cast<VelCartellaVista*>(&(*lista)[row]));
}

QModelIndex VelModelloCartelle::parent(const QModelIndex& child) const {
  const VelCartellaVista* r = Riga(child);
  if (!r) return {};
  auto it = posti_.find(r);
  // A null parent marks a top-level row, whose parent in Qt's terms is the invalid index.
  if (it == posti_.end() || !it->second.Padre) return {};
  return IndiceDi(it->second.Padre);
}

// The invalid index stands for the invisible root and counts the top-level rows; an index of
// another model counts zero.
int VelModelloCartelle::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(righe_.size());
  const VelCartellaVista* p = Riga(parent);
  return p ? static_cast<int>(p->Figli.size()) : 0;
}

int VelModelloCartelle::columnCount(const QModelIndex&) const { return 1; }

QVariant VelModelloCartelle::data(const QModelIndex& index, int role) const {
  const VelCartellaVista* r = Riga(index);
  if (!r) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      // A newsgroup's folder is named by its server: shown without direction overrides or hidden
      // control bytes, like the news window's lists (the path, which names the group, keeps them).
      if (WAscii::IniziaCon(r->Percorso, "News/")) return VelQ(VelChatUi::Mostrabile(r->Nome));
      return VelQ(r->Nome);
    case Qt::ToolTipRole:
      if (r->Problema && !r->Problema->empty())
        return VelQ(WTranslate::Formatta(
            WTranslate::T("ProblemaSincronizzazione", "Problema di sincronizzazione: {0}"), *r->Problema));
      return {};
    case RuoloTotale:
      return r->Totale;
    case RuoloNonLette:
      return r->NonLette;
    case RuoloProblema:
      // No problem and an empty problem text both come out as an empty string, which is the
      // delegate's test for leaving out the triangle.
      return VelQ(r->Problema.value_or(""));
    case RuoloAccount:
      return r->IdAccount.has_value();
    case RuoloRadice:
      return r->Radice;
    case RuoloPercorso:
      return VelQ(r->Percorso);
    default:
      return {};
  }
}

void VelDelegatoCartella::paint(QPainter* p, const QStyleOptionViewItem& opzione, const QModelIndex& indice) const {
  using namespace velmodellocartelle_detail;
  QStyleOptionViewItem o = opzione;
  initStyleOption(&o, indice);
  p->save();
  // The base class's paint is never called, so the selection background has to be filled here,
  // before anything else covers the row.
  if (o.state & QStyle::State_Selected) p->fillRect(o.rect, VelTheme::Colore("VelSelezione"));
  const bool account = indice.data(VelModelloCartelle::RuoloAccount).toBool();
  const int nonLette = indice.data(VelModelloCartelle::RuoloNonLette).toInt();
  const int totale = indice.data(VelModelloCartelle::RuoloTotale).toInt();
  const QString problema = indice.data(VelModelloCartelle::RuoloProblema).toString();
  const bool rtl = o.direction == Qt::RightToLeft;
  QRect r = o.rect.adjusted(4, 0, -4, 0);

  // From the trailing end: problem mark, then badge; the name takes the rest.
  int fine = rtl ? r.left() : r.right();
  // Cuts a box off the trailing end and moves `fine` to the first pixel still free. Left to right
  // with fine at 199, prendi(14, 2) returns pixels 184 to 197 and leaves fine at 183; the 4 pixels
  // of spacing after the mark then bring it to 179.
  auto prendi = [&](int larghezza, int margineDopo) {
    QRect c;
    if (rtl) {
      c = QRect(fine + margineDopo, r.top(), larghezza, r.height());
      fine = c.right() + 1;
    } else {
      c = QRect(fine - margineDopo - larghezza + 1, r.top(), larghezza, r.height());
      fine = c.left() - 1;
    }
    return c;
  };
  if (!problema.isEmpty()) {
    QRect c = prendi(14, 2);
    QRect ic(c.left(), c.center().y() - 7, 14, 14);
    p->drawPixmap(ic, VelIcone::Disegna(kTriangolo, 14, kAvviso).pixmap(14, 14));
    fine += rtl ? 4 : -4;
  }
  if (nonLette > 0) {
    QFont f = VelUi::Carattere(11, 600);
    const QString t = Badge(nonLette);
    // At least 20 wide, so a single digit still sits in a pill and not in a sliver; longer numbers
    // get 6 pixels on each side.
    const int w = std::max(20, QFontMetrics(f).horizontalAdvance(t) + 12);
    QRect c = prendi(w, 4);
    QRect b(c.left(), c.center().y() - 8, w, 16);
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(VelTheme::Accento);
    p->drawRoundedRect(b, 8, 8);
    p->setFont(f);
    p->setPen(VelTheme::Notte);
    p->drawText(b, Qt::AlignCenter, t);
    fine += rtl ? 6 : -6;
  }
  QRect nome = rtl ? QRect(fine, r.top(), r.right() - fine + 1, r.height())
                   : QRect(r.left(), r.top(), fine - r.left() + 1, r.height());
  QFont fn = VelUi::Carattere(13, account ? 600 : (nonLette > 0 ? 700 : 400));
  p->setFont(fn);
  p->setPen(VelTheme::Colore(account ? "VelAccount" : "VelTesto"));
  // Isolated: "Name <address> (disabled)" keeps its own order inside a right-to-left row.
  const QString testo = VelQ(velisola::Isola(indice.data(Qt::DisplayRole).toString().toStdString()));
  // The side is chosen here already: absolute, or the painter's right-to-left direction would swap it back.
  const Qt::Alignment al = Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
  if (!account && totale > 0) {
    const QFontMetrics mn(fn);
    QFont fc = VelUi::Carattere(11.5, 400);
    const QString conto = QStringLiteral("  [") + QLocale().toString(totale) + QStringLiteral("]");
    const int wc = QFontMetrics(fc).horizontalAdvance(conto);
    // The count's width is set aside before the name is shortened, so a long name loses its own
    // end and not the count. With 150 pixels and a count of 30, the name is cut to 120.
    const QString n = mn.elidedText(testo, Qt::ElideRight, std::max(0, nome.width() - wc));
    const int wn = mn.horizontalAdvance(n);
    p->drawText(nome, al, n);
    p->setFont(fc);
    p->setPen(VelTheme::Colore("VelTestoTenue"));
    // The count follows the name as drawn, not the edge of the cell, hence the width measured on
    // the shortened text.
    QRect rc = rtl ? QRect(nome.right() - wn - wc, nome.top(), wc, nome.height())
                   : QRect(nome.left() + wn, nome.top(), wc, nome.height());
    p->drawText(rc, al, conto);
  } else {
    p->drawText(nome, al, QFontMetrics(fn).elidedText(testo, Qt::ElideRight, nome.width()));
  }
  p->restore();
}

QSize VelDelegatoCartella::sizeHint(const QStyleOptionViewItem& opzione, const QModelIndex& indice) const {
  QSize s = QStyledItemDelegate::sizeHint(opzione, indice);
  // 26 pixels is a floor: a larger font can still make the row taller.
  s.setHeight(std::max(s.height(), 26));
  return s;
}

bool VelDelegatoCartella::helpEvent(QHelpEvent* e, QAbstractItemView* vista, const QStyleOptionViewItem& opzione,
                                    const QModelIndex& indice) {
  return QStyledItemDelegate::helpEvent(e, vista, opzione, indice);
}
