/*
 * Shows a conversation as a scrolling list of bubbles and day headings. The model holds all the
 * rows but exposes only the tail that starts at inizio_; the view moves that start back, a block
 * at a time, as the user nears the top. Disponi is the single source of geometry: row heights,
 * painting, attachment clicks and the selectable text overlay all take their rectangles from it,
 * so a change there moves them together. Heights are cached in the rows for one view width. Mostra
 * replaces the contents, and does nothing when they are unchanged.
 */
#include "ui/chat/VelChatConversazione.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"

namespace velchatconversazione_detail {

// Row and bubble measures, in pixels.
constexpr int kMargine = 14;       // left and right of the pane
constexpr int kSpazio = 6;         // between rows
constexpr int kBollaMassima = 560; // widest bubble
// The inner margins count on both sides, so text in the widest bubble has 560 - 2 * 12 = 536
// pixels; kTraParti separates the stacked parts.
constexpr int kDentroX = 12, kDentroY = 7, kTraParti = 3;
constexpr int kRaggio = 12;

// Built on first call, not at load time, because fonts need the application object. Measuring and
// painting share the same font, which keeps their sizes in step.
const QFont& FontTesto() {
  static const QFont f = VelUi::Carattere(13.5);
  return f;
}
const QFont& FontDa() {
  static const QFont f = VelUi::Carattere(12, 600);
  return f;
}
const QFont& FontOra() {
  static const QFont f = VelUi::Carattere(11);
  return f;
}
const QFont& FontGiorno() {
  static const QFont f = VelUi::Carattere(11.5);
  return f;
}
const QFont& FontAllegato() {
  static const QFont f = VelUi::Carattere(12.5);
  return f;
}

// Used for both measuring and drawing, so the width reserved includes the icon.
QString TestoAllegato(const QString& nome) { return QStringLiteral("📎  ") + nome; }

// Lays a text out at most `larghezza` wide (breaking at words, or anywhere in a word too long for
// a line); the size it takes.
QSize Misura(const QString& testo, const QFont& font, int larghezza, QTextLayout* layout = nullptr) {
  const QFontMetrics fm(font);
  if (!layout && !testo.contains(QLatin1Char('\n'))) {
    // One line when it fits: the common case, without a full layout.
    // Rounded up, plus one: the layout that paints it must not find it a fraction too wide.
    const int w = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(testo))) + 1;
    if (w <= larghezza) return QSize(w, fm.height());
  }
  // A caller that passes a layout gets it filled, ready to draw, which is why the short path above
  // is skipped for it; otherwise a temporary one serves for the size alone.
  QTextLayout proprio;
  QTextLayout& l = layout ? *layout : proprio;
  QString t = testo;
  // QTextLayout breaks lines at the Unicode line separator, not at a newline character.
  t.replace(QLatin1Char('\n'), QChar::LineSeparator);
  l.setText(t);
  l.setFont(font);
  QTextOption opzione;
  opzione.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  l.setTextOption(opzione);
  l.beginLayout();
  qreal y = 0, w = 0;
  while (true) {
    QTextLine riga = l.createLine();
    if (!riga.isValid()) break;
    riga.setLineWidth(larghezza);
    riga.setPosition(QPointF(0, y));
    y += riga.height();
    w = std::max(w, riga.naturalTextWidth());
  }
  l.endLayout();
  // Fractions are rounded up so the last pixels are not lost: a widest line of 200.3 gives 201,
  // capped at the width allowed.
  return QSize(std::min(larghezza, static_cast<int>(std::ceil(w))), static_cast<int>(std::ceil(y)));
}

int LarghezzaRighe(const QAbstractItemView* v) {
  // Fallback width when the delegate's parent is not a view; the floor of 80 below covers a
  // viewport that is still tiny.
  if (!v) return 600;
  return std::max(80, v->viewport()->width());
}

}  // namespace velchatconversazione_detail

void VelChatConversazione::Imposta(std::vector<VelRigaChat> righe) {
  beginResetModel();
  righe_ = std::move(righe);
  // Only the newest kBlocco rows are exposed at first; a shorter conversation starts at 0 and
  // shows whole. The reset drops the view's current index, so Mostra notes it beforehand.
  inizio_ = std::max(0, static_cast<int>(righe_.size()) - kBlocco);
  endResetModel();
}

// Compares all rows, also the older ones not yet exposed, and leaves out the cached height and
// width, which are not content. The four-iterator form of std::equal also returns false when the
// lengths differ.
bool VelChatConversazione::Uguale(const std::vector<VelRigaChat>& righe) const {
  auto stessa = [](const VelRigaChat& a, const VelRigaChat& b) {
    if (a.Giorno != b.Giorno || a.Testo != b.Testo || a.Da != b.Da || a.Ora != b.Ora || a.Mio != b.Mio ||
        a.Id != b.Id || a.Allegati.size() != b.Allegati.size())
      return false;
    for (size_t i = 0; i < a.Allegati.size(); ++i)
      if (a.Allegati[i].Indice != b.Allegati[i].Indice || a.Allegati[i].Nome != b.Allegati[i].Nome) return false;
    return true;
  };
  return std::equal(righe_.begin(), righe_.end(), righe.begin(), righe.end(), stessa);
}

bool VelChatConversazione::Precedenti() {
  if (inizio_ == 0) return false;
  const int n = std::min(inizio_, kBlocco);
  // The insertion is announced before inizio_ changes, as Qt requires, since rowCount depends on
  // it. With 30 rows hidden and a larger kBlocco, rows 0 to 29 are announced and inizio_ drops to
  // 0. No row moves in righe_, but every row number already in the view grows by n.
  beginInsertRows(QModelIndex(), 0, n - 1);
  inizio_ -= n;
  endInsertRows();
  return true;
}

int VelChatConversazione::rowCount(const QModelIndex& padre) const {
  // Row numbers count from inizio_, and a valid parent has no children because this is a flat
  // list.
  return padre.isValid() ? 0 : static_cast<int>(righe_.size()) - inizio_;
}

QVariant VelChatConversazione::data(const QModelIndex& indice, int ruolo) const {
  if (!indice.isValid() || indice.row() < 0 || indice.row() >= rowCount()) return {};
  const VelRigaChat& r = Riga(indice.row());
  switch (ruolo) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return r.Testo;
    case RuoloGiorno:
      return r.Giorno;
    case RuoloDa:
      return r.Da;
    case RuoloOra:
      return r.Ora;
    case RuoloMio:
      return r.Mio;
    case RuoloAllegati: {
      QStringList nomi;
      for (const auto& a : r.Allegati) nomi << a.Nome;
      return nomi;
    }
    default:
      return {};
  }
}

Qt::ItemFlags VelChatConversazione::flags(const QModelIndex& indice) const {
  if (!indice.isValid() || indice.row() < 0 || indice.row() >= rowCount()) return Qt::NoItemFlags;
  const VelRigaChat& r = Riga(indice.row());
  if (r.Giorno) return Qt::ItemIsEnabled;
  // Editable here means that a double click may open the read-only label from createEditor, so
  // that text can be selected; a row without text has nothing to select.
  return r.Testo.isEmpty() ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

// Works in two passes: measure the parts to find the bubble's size, then place them from top to
// bottom. Only the width and origin of `spazio` matter, so sizeHint can pass a height of 0.
VelChatDelegato::Disposizione VelChatDelegato::Disponi(const VelRigaChat& r, const QRect& spazio,
                                                        Qt::LayoutDirection verso) {
  namespace d = velchatconversazione_detail;
  Disposizione out;
  const int utile = std::max(40, spazio.width() - 2 * d::kMargine);
  if (r.Giorno) {
    const QFontMetrics fm(d::FontGiorno());
    out.Testo = QRect(spazio.left() + d::kMargine, spazio.top() + 8, utile, fm.height());
    // 8 pixels above the heading and 2 below it, plus the usual gap between rows.
    out.Altezza = 8 + fm.height() + 2 + d::kSpazio;
    return out;
  }
  // Width left for content. A 700-pixel row leaves 672, capped to 560, so 536; a 300-pixel row
  // leaves 272, so 248.
  const int dentro = std::max(20, std::min(d::kBollaMassima, utile) - 2 * d::kDentroX);
  int larga = 0, alta = d::kDentroY;
  // A default QSize is empty, so a part that is not measured is skipped when placing; its
  // rectangle stays null, and paint tests for that.
  QSize da, testo, ora;
  if (!r.Da.isEmpty()) {
    const QFontMetrics fm(d::FontDa());
    da = QSize(std::min(dentro, fm.horizontalAdvance(r.Da)), fm.height());
    larga = std::max(larga, da.width());
    alta += da.height() + d::kTraParti;
  }
  if (!r.Testo.isEmpty()) {
    testo = d::Misura(r.Testo, d::FontTesto(), dentro);
    larga = std::max(larga, testo.width());
    alta += testo.height() + d::kTraParti;
  }
  const QFontMetrics fa(d::FontAllegato());
  std::vector<QSize> allegati;
  for (const auto& a : r.Allegati) {
    // The 16 extra pixels are the 8 on each side that paint leaves around the name.
    QSize s(std::min(dentro, fa.horizontalAdvance(d::TestoAllegato(a.Nome)) + 16), fa.height() + 6);
    larga = std::max(larga, s.width());
    alta += s.height() + d::kTraParti;
    allegati.push_back(s);
  }
  {
    const QFontMetrics fm(d::FontOra());
    ora = QSize(fm.horizontalAdvance(r.Ora), fm.height());
    larga = std::max(larga, ora.width());
    alta += ora.height();
  }
  // Bottom margin. A text 20 high with a time 14 high gives 7 + 20 + 3 + 14 + 7 = 51, and a row of
  // 57 with the gap below.
  alta += d::kDentroY;
  larga += 2 * d::kDentroX;
  // Laid out left to right (mine at the right), then mirrored for a right-to-left interface.
  const int x = r.Mio ? spazio.left() + spazio.width() - d::kMargine - larga : spazio.left() + d::kMargine;
  auto metti = [&](const QRect& q) { return QStyle::visualRect(verso, spazio, q); };
  out.Bolla = metti(QRect(x, spazio.top(), larga, alta));
  int y = spazio.top() + d::kDentroY;
  // Sender, text and time take the full inner width, so alignment works across the bubble;
  // attachments keep their own widths.
  const int sx = x + d::kDentroX, w = larga - 2 * d::kDentroX;
  if (!da.isEmpty()) {
    out.Da = metti(QRect(sx, y, w, da.height()));
    y += da.height() + d::kTraParti;
  }
  if (!testo.isEmpty()) {
    out.Testo = metti(QRect(sx, y, w, testo.height()));
    y += testo.height() + d::kTraParti;
  }
  for (const auto& s : allegati) {
    out.Allegati.push_back(metti(QRect(sx, y, s.width(), s.height())));
    y += s.height() + d::kTraParti;
  }
  out.Ora = metti(QRect(sx, y, w, ora.height()));
  out.Altezza = alta + d::kSpazio;
  return out;
}

QSize VelChatDelegato::sizeHint(const QStyleOptionViewItem& opzione, const QModelIndex& indice) const {
  namespace d = velchatconversazione_detail;
  const auto* modello = dynamic_cast<const VelChatConversazione*>(indice.model());
  const int larghezza = d::LarghezzaRighe(qobject_cast<const QAbstractItemView*>(parent()));
  if (!modello) return QStyledItemDelegate::sizeHint(opzione, indice);
  const VelRigaChat& r = modello->Riga(indice.row());
  // The view asks for sizes repeatedly and text layout is costly, so the height is kept in the row
  // until the width changes. The fixed direction does no harm: mirroring moves rectangles sideways
  // and leaves the height alone.
  if (r.LarghezzaMisurata != larghezza) {
    r.Altezza = Disponi(r, QRect(0, 0, larghezza, 0), Qt::LeftToRight).Altezza;
    r.LarghezzaMisurata = larghezza;
  }
  return QSize(larghezza, r.Altezza);
}

void VelChatDelegato::paint(QPainter* p, const QStyleOptionViewItem& opzione, const QModelIndex& indice) const {
  namespace d = velchatconversazione_detail;
  const auto* modello = dynamic_cast<const VelChatConversazione*>(indice.model());
  if (!modello) return;
  const VelRigaChat& r = modello->Riga(indice.row());
  // Laid out again with the real rectangle and direction, since the cache holds only the height.
  const Disposizione dis = Disponi(r, opzione.rect, opzione.direction);
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setLayoutDirection(opzione.direction);
  const Qt::LayoutDirection verso = opzione.direction;
  const QColor tenue = VelTheme::Colore("VelTestoTenue");
  if (r.Giorno) {
    p->setFont(d::FontGiorno());
    p->setPen(tenue);
    p->drawText(dis.Testo, Qt::AlignHCenter | Qt::AlignTop, r.Testo);
    p->restore();
    return;
  }
  QColor fondo = VelTheme::Accento;
  fondo.setAlpha(56);
  QPainterPath bolla;
  // The half-pixel inset centres the one-pixel outline on whole pixels and keeps it inside the
  // bubble.
  bolla.addRoundedRect(QRectF(dis.Bolla).adjusted(0.5, 0.5, -0.5, -0.5), d::kRaggio, d::kRaggio);
  p->setPen(QPen(opzione.palette.color(QPalette::Mid), 1));
  p->setBrush(r.Mio ? QBrush(fondo) : QBrush(Qt::NoBrush));
  p->drawPath(bolla);
  const Qt::Alignment inizio = QStyle::visualAlignment(verso, Qt::AlignLeft | Qt::AlignTop);
  if (!dis.Da.isNull()) {
    p->setFont(d::FontDa());
    p->setPen(VelTheme::Viola);
    p->drawText(dis.Da, inizio,
                QFontMetrics(d::FontDa()).elidedText(r.Da, Qt::ElideRight, dis.Da.width()));
  }
  if (!dis.Testo.isNull()) {
    QTextLayout l;
    (void)d::Misura(r.Testo, d::FontTesto(), dis.Testo.width(), &l);
    p->setPen(VelTheme::Colore("VelTesto"));
    p->setClipRect(dis.Bolla);
    if (verso == Qt::RightToLeft) {
      // Lines start at the right edge of the text area.
      for (int i = 0; i < l.lineCount(); ++i) {
        QTextLine riga = l.lineAt(i);
        // In an area 300 wide, a line of 120 moves to x = 180; its vertical position stays.
        riga.setPosition(QPointF(dis.Testo.width() - riga.naturalTextWidth(), riga.position().y()));
      }
    }
    l.draw(p, dis.Testo.topLeft());
    p->setClipping(false);
  }
  p->setFont(d::FontAllegato());
  for (size_t i = 0; i < dis.Allegati.size() && i < r.Allegati.size(); ++i) {
    const QRect& q = dis.Allegati[i];
    p->setPen(QPen(opzione.palette.color(QPalette::Mid), 1));
    p->setBrush(opzione.palette.color(QPalette::Button));
    p->drawRoundedRect(QRectF(q).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    p->setPen(opzione.palette.color(QPalette::ButtonText));
    p->drawText(q.adjusted(8, 0, -8, 0), QStyle::visualAlignment(verso, Qt::AlignLeft | Qt::AlignVCenter),
                QFontMetrics(d::FontAllegato())
                    .elidedText(d::TestoAllegato(r.Allegati[i].Nome), Qt::ElideMiddle, q.width() - 16));
  }
  p->setFont(d::FontOra());
  p->setPen(tenue);
  // The time sits at the trailing edge, which is the left one in a right-to-left interface.
  p->drawText(dis.Ora, QStyle::visualAlignment(verso, Qt::AlignRight | Qt::AlignTop), r.Ora);
  p->restore();
}

bool VelChatDelegato::editorEvent(QEvent* e, QAbstractItemModel* modello, const QStyleOptionViewItem& opzione,
                                  const QModelIndex& indice) {
  const auto* m = dynamic_cast<const VelChatConversazione*>(modello);
  // Presses and double clicks are left to the view, which needs them to set the current row and
  // open the text label.
  if (!m || e->type() != QEvent::MouseButtonRelease) return false;
  auto* mouse = static_cast<QMouseEvent*>(e);
  if (mouse->button() != Qt::LeftButton) return false;
  const VelRigaChat& r = m->Riga(indice.row());
  const Disposizione dis = Disponi(r, opzione.rect, opzione.direction);
  for (size_t i = 0; i < dis.Allegati.size() && i < r.Allegati.size(); ++i)
    if (dis.Allegati[i].contains(mouse->position().toPoint())) {
      // Reports the attachment's own Indice, not its position i in the row. The click counts as
      // handled even with no callback set.
      if (AllegatoClic) AllegatoClic(r.Id, r.Allegati[i].Indice);
      return true;
    }
  return false;
}

QWidget* VelChatDelegato::createEditor(QWidget* padre, const QStyleOptionViewItem&, const QModelIndex& indice) const {
  namespace d = velchatconversazione_detail;
  const auto* m = dynamic_cast<const VelChatConversazione*>(indice.model());
  // Returning null makes the view open no editor for day headings and rows without text.
  if (!m || m->Riga(indice.row()).Giorno || m->Riga(indice.row()).Testo.isEmpty()) return nullptr;
  auto* l = new QLabel(padre);
  l->setObjectName("velFumettoTesto");
  // Markup in a message must appear as typed, not be rendered.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  // The same font as the painted text, since the label lies exactly over it. QLabel has no user
  // property, so the stock delegate code neither refills the label nor writes anything back to the
  // model.
  l->setFont(d::FontTesto());
  l->setText(m->Riga(indice.row()).Testo);
  l->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  l->setAutoFillBackground(false);
  l->setAttribute(Qt::WA_TranslucentBackground);
  return l;
}

void VelChatDelegato::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& opzione,
                                           const QModelIndex& indice) const {
  const auto* m = dynamic_cast<const VelChatConversazione*>(indice.model());
  if (!m) return;
  // Covers only the text part, leaving sender, attachments and time outside the label.
  editor->setGeometry(Disponi(m->Riga(indice.row()), opzione.rect, opzione.direction).Testo);
}

VelChatVistaMessaggi::VelChatVistaMessaggi(QWidget* padre)
    : QListView(padre), modello_(new VelChatConversazione(this)), delegato_(new VelChatDelegato(this)) {
  setModel(modello_);
  setItemDelegate(delegato_);
  setFrameShape(QFrame::NoFrame);
  // Rows are never highlighted, but the current index still follows clicks; Copy and Mostra rely
  // on it.
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::DoubleClicked);
  // Scorsa and CaricaPrecedenti treat the scroll bar's value as pixels, which holds only in this
  // mode.
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setResizeMode(QListView::Adjust);
  setMouseTracking(false);
  verticalScrollBar()->setSingleStep(24);
  setAttribute(Qt::WA_TranslucentBackground);
  viewport()->setAutoFillBackground(false);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) { Scorsa(v); });
}

void VelChatVistaMessaggi::Mostra(std::vector<VelRigaChat> righe) {
  // A reload that changes nothing (the conversation read again after it was marked read, say) leaves
  // the view alone: the current bubble, an open text selection and the scroll position stay.
  if (modello_->rowCount() > 0 && modello_->Uguale(righe)) return;
  const QModelIndex c = currentIndex();
  // 0 stands for no current bubble. It must be read before Imposta, which resets the model and
  // invalidates `c`.
  const int32_t corrente = c.isValid() && !modello_->Riga(c.row()).Giorno ? modello_->Riga(c.row()).Id : 0;
  modello_->Imposta(std::move(righe));
  // Rows are measured now rather than later, so that scrolling to the bottom uses the new heights.
  // The search below covers only exposed rows, so a bubble now among the hidden older ones is not
  // made current again.
  doItemsLayout();
  scrollToBottom();
  // A changed conversation keeps the bubble that was current when it is still listed.
  if (corrente != 0)
    for (int i = 0; i < modello_->rowCount(); ++i)
      if (!modello_->Riga(i).Giorno && modello_->Riga(i).Id == corrente) {
        selectionModel()->setCurrentIndex(modello_->index(i, 0), QItemSelectionModel::NoUpdate);
        break;
      }
}

bool VelChatVistaMessaggi::CaricaPrecedenti() {
  // The row under the top left corner serves as anchor. Its index is not a persistent one, so it
  // keeps the old row number and needs `aggiunte` added after the insertion.
  const QModelIndex ancora = indexAt(QPoint(1, 1));
  const int prima = modello_->rowCount();
  const int sopra = ancora.isValid() ? visualRect(ancora).top() : 0;
  if (!modello_->Precedenti()) return false;
  const int aggiunte = modello_->rowCount() - prima;
  doItemsLayout();
  if (ancora.isValid()) {
    // The row that was at the top stays at the top.
    const QModelIndex stessa = modello_->index(ancora.row() + aggiunte, 0);
    // If the anchor's top was at -5 and lies at 1195 after the insertion, the value grows by 1200
    // and the anchor is back at -5.
    verticalScrollBar()->setValue(verticalScrollBar()->value() + visualRect(stessa).top() - sopra);
  }
  return true;
}

void VelChatVistaMessaggi::Scorsa(int valore) {
  // carica_ is true while a load is queued, so a burst of scroll signals queues just one.
  if (carica_ || modello_->rowCount() >= modello_->Totali()) return;
  // Loading starts within one viewport height of the top, before the user reaches the edge.
  if (valore > viewport()->height()) return;
  carica_ = true;
  // Put off to the event loop because this runs inside the scroll bar's signal, where inserting
  // rows would re-enter the view. The position is checked again, as it may have changed meanwhile.
  // Clearing carica_ first lets the scrolling caused by the load queue a further block.
  QTimer::singleShot(0, this, [this] {
    carica_ = false;
    if (verticalScrollBar()->value() <= viewport()->height()) (void)CaricaPrecedenti();
  });
}

void VelChatVistaMessaggi::resizeEvent(QResizeEvent* e) {
  // Read before the base class handles the resize, which can change the scroll range.
  const bool fondo = verticalScrollBar()->value() >= verticalScrollBar()->maximum();
  QListView::resizeEvent(e);
  if (fondo) {
    // A view at the newest rows stays there once the rows are measured at the new width.
    doItemsLayout();
    scrollToBottom();
  }
}

void VelChatVistaMessaggi::keyPressEvent(QKeyEvent* e) {
  if (e->matches(QKeySequence::Copy) && currentIndex().isValid()) {
    // Copies the whole text of the current row, which the model returns for the display role;
    // other keys go to the list.
    QApplication::clipboard()->setText(currentIndex().data().toString());
    return;
  }
  QListView::keyPressEvent(e);
}
