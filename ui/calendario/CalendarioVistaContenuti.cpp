// The contents of the calendar tab: the day and week grid with its day columns, the month grid, the
// agenda, the search results, and the event chip with its press and drag.

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QListWidget>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "foundation/app/WTranslate.h"
#include "ui/calendario/CalendarioVista.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"

namespace calendariovistacontenuti {

// A panel that reports presses, double clicks and right-button releases on itself and, for
// releases, on children that leave them (chips do).
class Zona : public QFrame {
 public:
  // Set by the code that builds the panel. An empty callback means the event goes on to QFrame,
  // which ignores it, so it climbs to the parent: a right press on the "+N altri" line ends up at
  // its month cell this way.
  std::function<void(QMouseEvent*)> Premuto;
  std::function<void(const QPoint&)> DoppioClic;
  std::function<void(const QPoint&)> RilascioDestro;
  // Edges drawn in the theme's border colour (painted: a style sheet per cell is slow to build).
  bool BordoSinistro = false;
  bool BordoDestroESotto = false;

 protected:
  void paintEvent(QPaintEvent* e) override {
    QFrame::paintEvent(e);
    if (!BordoSinistro && !BordoDestroESotto) return;
    QPainter p(this);
    p.setPen(QPen(VelTheme::Colore("VelBordo"), 1));
    if (BordoSinistro) p.drawLine(0, 0, 0, height() - 1);
    if (BordoDestroESotto) {
      p.drawLine(width() - 1, 0, width() - 1, height() - 1);
      p.drawLine(0, height() - 1, width() - 1, height() - 1);
    }
  }
  // The right press is accepted without doing anything else, so that the release comes back to
  // this panel, where RilascioDestro fires. Left ignored, the press would climb to the parent and
  // the release with it.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && Premuto) {
      Premuto(e);
      e->accept();
      return;
    }
    if (e->button() == Qt::RightButton && RilascioDestro) {
      e->accept();
      return;
    }
    QFrame::mousePressEvent(e);
  }
  // Without a DoppioClic callback the base class handles the double click, and Qt's default for
  // that is to call mousePressEvent. A panel with just Premuto, such as a day header, therefore
  // gets Premuto again on the second click.
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && DoppioClic) {
      DoppioClic(e->position().toPoint());
      e->accept();
      return;
    }
    QFrame::mouseDoubleClickEvent(e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::RightButton && RilascioDestro) {
      RilascioDestro(e->position().toPoint());
      e->accept();
      return;
    }
    QFrame::mouseReleaseEvent(e);
  }
};

// The hour labels of the grid's first column.
// Written as the culture writes a time (its digits, its day halves), the column as wide as its
// widest label needs.
class Ore : public QWidget {
 public:
  Ore() {
    setObjectName("velEtichetteOre");
    QStringList tutte;
    for (int h = 0; h < 24; ++h) {
      etichette_.push_back(VelQ(VelCalendarioRegole::EtichettaOra(h)));
      tutte << etichette_.back();
    }
    // Painted, the labels are no text a screen reader finds: it reads them here.
    setAccessibleDescription(tutte.join(QStringLiteral(", ")));
    // 1152 is 24 hours of 48 pixels, the same height as PannelloGiorno, so labels and hour lines
    // stay level while they scroll together. Change one and the other has to follow, along with
    // the 60/48 factors in CalendarioVista::Ore.
    setFixedSize(Larghezza(), 1152);
  }
  // The column's width: 52 px, or the widest label and its margins.
  static int Larghezza() {
    // Must measure with the same font paintEvent uses. The 8 extra pixels cover the 4-pixel left
    // offset of the text and as much on the other side.
    const QFontMetrics fm(VelUi::Carattere(11));
    int w = 52;
    for (int h = 0; h < 24; ++h) w = std::max(w, fm.horizontalAdvance(VelQ(VelCalendarioRegole::EtichettaOra(h))) + 8);
    return w;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(VelUi::Carattere(11));
    p.setPen(VelTheme::Colore("VelTestoTenue"));
    // Each label starts 7 pixels above its hour line so that the text straddles it: hour 10 has
    // its line at 480 and its text box from 473 to 489.
    for (int h = 0; h < 24; ++h)
      p.drawText(QRect(4, h * 48 - 7, width() - 4, 16), Qt::AlignLeft | Qt::AlignTop, etichette_[h]);
  }

 private:
  std::vector<QString> etichette_;
};

std::string OraCorta(int64_t t) { return VelCalendarioRegole::OraCorta(t); }

// "→ Lun 2 marzo 10:00  Titolo" while a chip is dragged onto a target.
std::string TestoBersaglio(const VelOccorrenza& o, int64_t t) {
  // The text is built from the proposed start, not the event's present one. All-day events show
  // the day without a time, since a drag moves them by whole days.
  std::string s = "→ " + VelCalendarioRegole::Maiuscola(VelCalendarioRegole::Formatta(t, "EEE")) + " " +
                  VelCalendarioRegole::MeseGiorno(t);
  if (!o.TuttoIlGiorno) s += " " + OraCorta(t);
  return s + "  " + o.Titolo;
}

// The agenda and the search results: one painted list of day headings and event rows (thousands
// of rows draw in one pass). Rows carry the index of their occurrence; a left press opens it.
enum RuoloElenco { RuoloTipo = Qt::UserRole, RuoloColore, RuoloQuando, RuoloLarghezza, RuoloOpacita, RuoloIndice };

// Draws two kinds of row, told apart by RuoloTipo: 0 is a day heading, 1 an event. Testata and
// RigaElenco fill the roles, and a heading carries nothing beyond its type and text, so paint and
// sizeHint must branch on the type before they read the other roles.
class DelegatoElenco : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& i) const override {
    // Asked for every row at each layout: the two text heights are measured once per list.
    if (altezzaTesta_ < 0) {
      altezzaTesta_ = QFontMetrics(VelUi::Carattere(14, 600)).height();
      altezzaRiga_ = QFontMetrics(VelUi::Carattere(13)).height();
    }
    if (i.data(RuoloTipo).toInt() == 0) return {0, altezzaTesta_ + 16};
    // The width of the time column also tells the two lists apart: the agenda passes 130 and gets
    // 4 extra pixels of height, the search results pass 210 and get 6.
    return {0, altezzaRiga_ + (i.data(RuoloLarghezza).toInt() > 150 ? 6 : 4)};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    p->save();
    const QRect r = o.rect;
    if (i.data(RuoloTipo).toInt() == 0) {
      p->setFont(VelUi::Carattere(14, 600));
      p->setPen(VelTheme::Colore("VelTesto"));
      // The 12 pixels above and 4 below are the 16 that sizeHint adds to the heading's text
      // height. Change them together or the text gets cut.
      p->drawText(r.adjusted(0, 12, 0, -4), Qt::AlignLeft | Qt::AlignVCenter, i.data(Qt::DisplayRole).toString());
      p->restore();
      return;
    }
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(i.data(RuoloColore).value<QColor>());
    p->drawEllipse(QRectF(r.left(), r.center().y() - 4.5, 10, 10));
    const int larghezza = i.data(RuoloLarghezza).toInt();
    p->setFont(VelUi::Carattere(13));
    // The opacity covers the time text alone. It goes back to 1 before the title is drawn, so a
    // past search result has a faded date and a title at full strength.
    p->setOpacity(i.data(RuoloOpacita).toDouble());
    p->setPen(VelTheme::Colore("VelTestoTenue"));
    const QRect quando(r.left() + 20, r.top(), larghezza, r.height());
    p->drawText(quando, Qt::AlignLeft | Qt::AlignVCenter, i.data(RuoloQuando).toString());
    p->setOpacity(1);
    p->setPen(VelTheme::Colore("VelTesto"));
    // QRect::right() is the last pixel inside the rectangle, hence the + 1 to start just after the
    // time column. In a list narrower than that column the width would turn negative; the max
    // keeps it at 0 and the title is elided away.
    const QRect titolo(quando.right() + 1, r.top(), std::max(0, r.right() - quando.right()), r.height());
    p->drawText(titolo, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(p->font()).elidedText(i.data(Qt::DisplayRole).toString(), Qt::ElideRight, titolo.width()));
    p->restore();
  }

 private:
  // Mutable because sizeHint is const; -1 means not measured yet. The heights are kept for the
  // delegate's life, so a change of font shows in the row heights once a new list is built.
  mutable int altezzaTesta_ = -1;
  mutable int altezzaRiga_ = -1;
};

// Builds the empty list and connects its opening. The callback gets the RuoloIndice of the pressed
// row, which is an index into the caller's vector. The connection owns the callback and dies with
// the list, so whatever the callback holds by shared pointer lives exactly as long as it can be
// pressed.
QListWidget* Elenco(const char* nome, std::function<void(int)> apri) {
  auto* l = new QListWidget;
  l->setObjectName(nome);
  l->setFrameShape(QFrame::NoFrame);
  l->setContentsMargins(18, 0, 18, 18);
  l->setSelectionMode(QAbstractItemView::NoSelection);
  l->setFocusPolicy(Qt::NoFocus);
  l->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Thousands of rows: the first ones are laid out and shown at once, the rest right after.
  l->setLayoutMode(QListView::Batched);
  l->setBatchSize(200);
  l->setMouseTracking(true);
  l->viewport()->setCursor(Qt::PointingHandCursor);
  l->setItemDelegate(new DelegatoElenco(l));
  QObject::connect(l, &QListWidget::itemPressed, l, [apri = std::move(apri)](QListWidgetItem* it) {
    // A right-button press is not an opening.
    if (it->data(RuoloTipo).toInt() == 1 && !(QApplication::mouseButtons() & Qt::RightButton))
      apri(it->data(RuoloIndice).toInt());
  });
  return l;
}

void Testata(QListWidget* l, const std::string& testo) {
  auto* it = new QListWidgetItem(VelQ(testo));
  it->setData(RuoloTipo, 0);
  // Enabled but not selectable. An enabled heading still emits itemPressed, which is why the
  // handler in Elenco checks the row type before it opens anything.
  it->setFlags(Qt::ItemIsEnabled);
  l->addItem(it);
}

// The index is the event's place in the caller's vector, not the row number, because headings take
// rows too: after heading, event, event, heading, the next event is row 4 but index 2. The
// recurrence mark needs both the caller's flag and a recurring event.
void RigaElenco(QListWidget* l, const VelOccorrenza& o, int indice, const std::string& quando, int larghezza,
                double opacita, bool ricorrente) {
  std::string titolo = o.Titolo;
  if (o.Luogo && !o.Luogo->empty()) titolo += "  ·  " + *o.Luogo;
  if (ricorrente && o.Ricorrente) titolo += "  ↻";
  auto* it = new QListWidgetItem(VelQ(titolo));
  it->setData(RuoloTipo, 1);
  it->setData(RuoloColore, VelCalendarioUi::Colore(o.Colore));
  it->setData(RuoloQuando, VelQ(quando));
  it->setData(RuoloLarghezza, larghezza);
  it->setData(RuoloOpacita, opacita);
  it->setData(RuoloIndice, indice);
  it->setFlags(Qt::ItemIsEnabled);
  l->addItem(it);
}

// Stands in for a list without rows. It takes the object name that the list would have had, so a
// lookup by name finds the content in both cases.
QWidget* Vuoto(const char* nome, const std::string& testo) {
  auto* pila = new QWidget;
  pila->setObjectName(nome);
  auto* l = new QVBoxLayout(pila);
  l->setContentsMargins(18, 0, 18, 18);
  auto* t = VelUi::Testo(VelQ(testo), 13, "VelTestoTenue");
  t->setObjectName("velVuoto");
  l->addWidget(t);
  l->addStretch(1);
  return pila;
}

}  // namespace calendariovistacontenuti

// ---- PannelloGiorno ----

PannelloGiorno::PannelloGiorno(int64_t giorno, QWidget* parent) : QWidget(parent), giorno_(giorno) {
  setMinimumHeight(1152);
  setObjectName("velPannelloGiorno");
}

// Stores the placement and moves nothing; the positions change at the next Disponi. Minutes count
// from the panel's midnight. A line is placed by its start alone, so its end value is not read.
void PannelloGiorno::Imposta(QWidget* figlio, double minuti, double fine, bool linea) {
  figlio->setProperty("velMinuti", minuti);
  figlio->setProperty("velFine", fine);
  figlio->setProperty("velLinea", linea);
}

// Widgets and blocks are collected in the same order, and Disponi and Rettangolo are fed by that
// shared index, so whatever is skipped must be left out of both vectors. Lines are placed at once
// and take no part in the side-by-side division, otherwise the current-time line would squeeze the
// events it crosses.
void PannelloGiorno::Disponi() {
  const double w = width();
  std::vector<QWidget*> eventi;
  std::vector<VelBloccoGiorno> blocchi;
  for (QObject* o : children()) {
    auto* c = qobject_cast<QWidget*>(o);
    if (!c || c->isWindow()) continue;
    const double minuti = c->property("velMinuti").toDouble();
    if (c->property("velLinea").toBool()) {
      // PixelPerMinuto turns minutes into pixels here, while the drag code in CalendarioVista::Ore
      // goes back with 60/48. The two scales must stay inverse to each other, or a dropped event
      // lands at another time than the one under the pointer.
      c->setGeometry(0, static_cast<int>(minuti * VelCalendarioRegole::PixelPerMinuto), static_cast<int>(w),
                     std::max(1, c->minimumHeight()));
      continue;
    }
    eventi.push_back(c);
    blocchi.push_back({minuti, c->property("velFine").toDouble()});
  }
  const auto posti = VelCalendarioRegole::Disponi(blocchi);
  for (size_t i = 0; i < eventi.size(); ++i) {
    const auto r = VelCalendarioRegole::Rettangolo(blocchi[i], posti[i], w);
    eventi[i]->setGeometry(QRectF(r.X, r.Y, r.Larghezza, r.Altezza).toRect());
  }
}

void PannelloGiorno::paintEvent(QPaintEvent* e) {
  QWidget::paintEvent(e);  // the styled background of today's column
  // The hour lines, under the chips.
  QPainter p(this);
  const QColor c = VelTheme::Colore("VelBordo");
  const int w = width();
  for (int ora = 0; ora < 24; ++ora) {
    const int y = static_cast<int>(ora * 60 * VelCalendarioRegole::PixelPerMinuto);
    // Draws just the hour lines that touch the area being repainted, with one pixel of tolerance
    // at either edge, so scrolling or a change in one chip does not redraw all 24.
    if (y >= e->rect().top() - 1 && y <= e->rect().bottom() + 1) p.fillRect(0, y, w, 1, c);
  }
}

// The panel has no layout of its own, so this is where its children get their positions, the first
// time too. The share of the width that overlapping events get depends on the current width, so it
// is worked out again at each resize.
void PannelloGiorno::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  Disponi();
}

void PannelloGiorno::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && DoppioClic) {
    DoppioClic(e->position().toPoint());
    e->accept();
    return;
  }
  QWidget::mouseDoubleClickEvent(e);
}

void PannelloGiorno::mousePressEvent(QMouseEvent* e) {
  // Accepting the right press makes this panel receive its release, also over a chip.
  if (e->button() == Qt::RightButton) e->accept();
  else QWidget::mousePressEvent(e);
}

// Qt translates the position as the event climbs, so a release that began on a chip arrives here
// in the panel's coordinates and its y can be read as a time of day.
void PannelloGiorno::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton && RilascioDestro) {
    RilascioDestro(e->position().toPoint());
    e->accept();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

// ---- the chip ----

VelChipEvento::VelChipEvento(const VelOccorrenza& o, const std::string& etichetta, double carattere, QWidget* vista)
    : occ_(o), etichetta_(etichetta), testo_(VelQ(etichetta)), vista_(vista) {
  setObjectName("velChip");
  setProperty("velUid", VelQ(o.Uid));
  // The status is optional, and an event without one is drawn as a normal one. Tentative events
  // get a fainter fill, cancelled ones a struck-out text; the bar keeps its full colour in both
  // cases.
  const bool provvisorio = o.Stato && *o.Stato == "TENTATIVE";
  sfondo_ = VelCalendarioUi::Colore(o.Colore, provvisorio ? 60 : 110);
  bordo_ = VelCalendarioUi::Colore(o.Colore, 255);
  setProperty("velAlfa", sfondo_.alpha());
  carattere_ = VelUi::Carattere(carattere);
  carattere_.setStrikeOut(o.Stato && *o.Stato == "CANCELLED");
  setCursor(Qt::PointingHandCursor);
  std::string suggerimento = o.Titolo;
  if (!o.TuttoIlGiorno)
    suggerimento += "\n" + VelCalendarioRegole::OraCorta(o.Inizio) + " – " + VelCalendarioRegole::OraCorta(o.Fine);
  if (o.Luogo && !o.Luogo->empty()) suggerimento += "\n" + *o.Luogo;
  setToolTip(VelQ(suggerimento));
}

// The text painted now: the chip's own label at rest, the proposed day and time while it is held
// over a target.
QString VelChipEvento::Testo() const { return testo_; }

QSize VelChipEvento::sizeHint() const {
  // The 13 pixels are the bar (3) plus 5 of padding on each side; the 4 in height are 1 above, 1
  // below and the 2 left free under the chip. paintEvent uses the same figures, so they have to
  // change together.
  const QFontMetrics fm(carattere_);
  // Padding 5,1,5,1 inside, the 3-pixel bar, 2 below the chip.
  return {fm.horizontalAdvance(testo_) + 13, fm.height() + 4};
}

void VelChipEvento::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(0, 0, width(), std::max(0, height() - 2));
  QPainterPath forma;
  forma.addRoundedRect(r, 3, 3);
  p.fillPath(forma, sfondo_);
  p.save();
  // The clip makes the square bar follow the rounded corners. It is lifted again before the text
  // is drawn.
  p.setClipPath(forma);
  // The bar on the leading edge: the right one in a right-to-left language, the padding with it.
  const bool daDestra = layoutDirection() == Qt::RightToLeft;
  p.fillRect(QRectF(daDestra ? r.width() - 3 : 0, 0, 3, r.height()), bordo_);
  p.restore();
  p.setFont(carattere_);
  p.setPen(VelTheme::Colore("VelTesto"));
  // On the bar's side the text stays 8 pixels away (3 of bar, 5 of padding), on the other side 5.
  // The two cases are mirror images.
  const QRect t = daDestra ? r.toRect().adjusted(5, 1, -8, -1) : r.toRect().adjusted(8, 1, -5, -1);
  p.drawText(t, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(carattere_).elidedText(testo_, Qt::ElideRight, t.width()));
}

// Undoes what a drag changed in the chip's look. Passing null makes Qt delete the opacity effect,
// so mouseMoveEvent creates a fresh one for the next drag. The press state in stato_ is not
// touched; the callers deal with it.
void VelChipEvento::Riposa() {
  setGraphicsEffect(nullptr);
  setCursor(Qt::PointingHandCursor);
  testo_ = VelQ(etichetta_);
  update();
}

// Called from mouseMoveEvent and for the events that event() watches, many of which reach chips
// nobody is holding; the Armata() test leaves those alone. The grab is released only if this chip
// still has it, since another widget may have taken it meanwhile.
void VelChipEvento::PerdiCattura() {
  if (!stato_.Armata()) return;
  stato_.PerdiCattura();
  if (mouseGrabber() == this) releaseMouse();
  Riposa();
}

void VelChipEvento::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    // Right-button presses and releases belong to the container (a new event there).
    e->ignore();
    return;
  }
  e->accept();
  // A chip that cannot be dragged opens on the press. One that can must wait for the release,
  // because only then is it known whether the press was a click or a drag.
  if (!Bersaglio || occ_.SoloLettura) {
    if (Apri) Apri(occ_);
    return;
  }
  // Runs before any move is handled: in the hour grid this callback records where the event was
  // grabbed, and Bersaglio needs that value from its first call.
  if (AllaPressione) AllaPressione(e->globalPosition().toPoint());
  // Press and moves are both measured in the view's coordinates, so that stato_ compares points of
  // one frame.
  const QPoint p = vista_->mapFromGlobal(e->globalPosition().toPoint());
  stato_.Premi(p.x(), p.y());
  grabMouse();
}

void VelChipEvento::mouseMoveEvent(QMouseEvent* e) {
  if (!stato_.Armata()) return QFrame::mouseMoveEvent(e);
  if (!(e->buttons() & Qt::LeftButton)) {
    // The release went elsewhere: the capture is gone.
    PerdiCattura();
    return;
  }
  const QPoint p = vista_->mapFromGlobal(e->globalPosition().toPoint());
  // Until Muovi reports a drag the chip keeps its look and no target is looked up, so a press that
  // does not become a drag still ends as a click.
  if (!stato_.Muovi(p.x(), p.y())) return;
  if (!graphicsEffect()) {
    auto* op = new QGraphicsOpacityEffect(this);
    op->setOpacity(0.65);
    setGraphicsEffect(op);
  }
  setCursor(Qt::SizeAllCursor);
  const auto t = Bersaglio(e->globalPosition().toPoint());
  // An empty target is stored as well. Leaving the valid area therefore forgets the earlier
  // target, and the label goes back to the chip's own text.
  stato_.Bersaglio(t);
  testo_ = VelQ(t ? calendariovistacontenuti::TestoBersaglio(occ_, *t) : etichetta_);
  update();
}

void VelChipEvento::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  // The grab is given up and the look restored before any callback runs: an editor opened while
  // this chip still held the mouse would not receive its clicks.
  if (mouseGrabber() == this) releaseMouse();
  Riposa();
  const auto esito = stato_.Rilascia(occ_.Inizio);
  // Not marked handled: the container sees the release too.
  e->ignore();
  // The callbacks come last, with the chip already at rest. Sposta receives a shift and not a new
  // start: an event at Monday 10:00 dropped on Tuesday 11:30 passes 25 and a half hours, in ticks.
  if (esito == VelStatoEtichetta::Esito::Apri && Apri) Apri(occ_);
  else if (esito == VelStatoEtichetta::Esito::Sposta && Sposta) Sposta(occ_, *stato_.BersaglioAttuale() - occ_.Inizio);
}

bool VelChipEvento::event(QEvent* e) {
  // Qt sends WindowDeactivate to the widgets inside the window too, so switching to another window
  // in the middle of a drag cancels it and moves nothing.
  if (e->type() == QEvent::UngrabMouse || e->type() == QEvent::WindowDeactivate) PerdiCattura();
  return QFrame::event(e);
}

// ---- builders ----

VelChipEvento* CalendarioVista::Etichetta(const VelOccorrenza& o, bool mostraOra, VelBersaglioEvento bersaglio,
                                          double carattere) {
  // Builds a chip wired to this view. It has no parent yet; the caller must put it in a layout or
  // call setParent. For a read-only event the target function is dropped, which makes
  // Trascinabile() false and lets the press open the event.
  std::string etichetta = o.Titolo;
  if (mostraOra && !o.TuttoIlGiorno) etichetta = VelCalendarioRegole::OraCorta(o.Inizio) + " " + o.Titolo;
  auto* c = new VelChipEvento(o, etichetta, carattere, this);
  c->setContentsMargins(0, 0, 0, 2);
  if (!o.SoloLettura) c->Bersaglio = std::move(bersaglio);
  c->Apri = [this](const VelOccorrenza& x) { Apri(x); };
  c->Sposta = [this](const VelOccorrenza& x, int64_t s) { SpostaEvento(x, s); };
  return c;
}

QWidget* CalendarioVista::Ore(int64_t inizio, int giorni, const std::vector<VelOccorrenza>& righe) {
  using namespace calendariovistacontenuti;
  const int64_t oggi = VelCalendarioRegole::Giorno(contesto_.AdessoLocale());
  // Shared because the chips' target functions are created while the columns are still being
  // added: each copy points to the same vector and so sees the later days too. The raw pointers
  // hold because panels and chips belong to the same content tree.
  auto colonne = std::make_shared<std::vector<PannelloGiorno*>>();
  // The first column whose panel holds the pointer horizontally: its day and the minute under it.
  auto giornoSotto = [colonne](const QPoint& globale) -> std::optional<std::pair<int64_t, double>> {
    for (PannelloGiorno* p : *colonne) {
      const QPoint q = p->mapFromGlobal(globale);
      // Only x is tested, so chips of the all-day row, which lies above the panels, find their day
      // as well. The minute may then fall outside 0 to 1440. Inside the panel y = 504 gives 630,
      // that is 10:30. Over the hour labels no column matches and there is no target.
      if (q.x() >= 0 && q.x() < p->width()) return std::make_pair(p->Giorno(), q.y() * 60.0 / 48.0);
    }
    return std::nullopt;
  };

  auto* radice = new QWidget;
  radice->setObjectName("velOre");
  auto* dock = new QVBoxLayout(radice);
  dock->setContentsMargins(0, 0, 0, 0);
  dock->setSpacing(0);
  auto* testata = new QWidget;
  auto* tg = new QGridLayout(testata);
  tg->setContentsMargins(12, 0, 24, 0);
  auto* tutto = new QWidget;
  auto* ag = new QGridLayout(tutto);
  ag->setContentsMargins(12, 2, 24, 4);
  auto* ore = new QWidget;
  ore->setObjectName("velGrigliaOre");
  ore->setFixedHeight(1152);
  auto* og = new QGridLayout(ore);
  og->setContentsMargins(0, 0, 0, 0);
  og->setSpacing(0);
  // Header, all-day row and hour grid are three separate layouts. The same first-column width and
  // equal stretches in all three keep each day's parts in one vertical line.
  for (auto* g : {tg, ag, og}) {
    g->setHorizontalSpacing(0);
    g->setColumnMinimumWidth(0, calendariovistacontenuti::Ore::Larghezza());
    for (int i = 1; i <= giorni; ++i) g->setColumnStretch(i, 1);
  }
  // Written with its namespace because, inside this method, the bare name Ore finds the method and
  // not the class.
  og->addWidget(new calendariovistacontenuti::Ore, 0, 0);

  for (int i = 0; i < giorni; ++i) {
    const int64_t giorno = inizio + i * TicksPerGiorno;
    const bool eOggi = giorno == oggi;
    // Header.
    auto* h = new Zona;
    h->setObjectName(QStringLiteral("velGiorno%1").arg(i));
    auto* hl = new QHBoxLayout(h);
    hl->setContentsMargins(0, 0, 0, 0);
    auto* ht = VelUi::Testo(VelQ(VelCalendarioRegole::Maiuscola(VelCalendarioRegole::Formatta(giorno, "EEE d"))), 13,
                            eOggi ? "VelAccount" : "VelTesto", eOggi ? 700 : 400);
    hl->addWidget(ht, 0, Qt::AlignHCenter);
    h->setCursor(Qt::PointingHandCursor);
    h->Premuto = [this, giorno](QMouseEvent*) { MostraGiorno(giorno); };
    tg->addWidget(h, 0, i + 1);

    // All-day cell.
    auto* cella = new Zona;
    cella->setObjectName(QStringLiteral("velTuttoIlGiorno%1").arg(i));
    cella->setMinimumHeight(22);
    auto* cl = new QVBoxLayout(cella);
    cl->setContentsMargins(2, 0, 2, 0);
    cl->setSpacing(0);
    for (const auto& o : righe) {
      // All-day events and those that Lungo marks go in this row, with a chip on every day from
      // GiornoInizio to GiornoFine, both included. A long event with a time shows it on its first
      // day alone.
      if (!(o.TuttoIlGiorno || VelCalendarioRegole::Lungo(o))) continue;
      if (!(o.GiornoInizio <= giorno && giorno <= o.GiornoFine)) continue;
      const bool ora = VelCalendarioRegole::Lungo(o) && VelCalendarioRegole::Giorno(o.Inizio) == giorno;
      auto* chip = Etichetta(o, ora,
                             [giornoSotto, o, giorno](const QPoint& g) -> std::optional<int64_t> {
                               const auto s = giornoSotto(g);
                               if (!s) return std::nullopt;
                               // Moves by whole days from the cell where the chip was taken and
                               // keeps the time of day. An event starting Monday 09:00, picked up
                               // in its Wednesday cell and dropped on Friday, moves two days and
                               // starts Wednesday 09:00.
                               return o.Inizio + (s->first - giorno);
                             },
                             12);
      cl->addWidget(chip);
    }
    cella->DoppioClic = [this, giorno](const QPoint&) { NuovoEvento(giorno, true); };
    cella->RilascioDestro = [this, giorno](const QPoint&) { NuovoEvento(giorno, true); };
    ag->addWidget(cella, 0, i + 1);

    // Day panel.
    auto* pannello = new PannelloGiorno(giorno);
    pannello->setProperty("velIndice", i);
    if (eOggi) {
      // A plain QWidget subclass needs this attribute to paint a style sheet background.
      // PannelloGiorno is declared without Q_OBJECT, so style sheets know it as QWidget; the
      // object name in the selector keeps the tint off the chips inside.
      pannello->setAttribute(Qt::WA_StyledBackground, true);
      pannello->setStyleSheet(QStringLiteral("PannelloGiorno,QWidget#velPannelloGiorno{background:%1;}")
                                  .arg(VelCalendarioUi::Rgba(VelCalendarioUi::Colore("#30C0E0", 14))));
    }
    colonne->push_back(pannello);
    for (const auto& o : righe) {
      const auto b = VelCalendarioRegole::BloccoNelGiorno(o, giorno);
      if (!b) continue;
      // How far into the event the pointer grabbed it, in minutes. One value per chip:
      // AllaPressione writes it, the target function reads it at every move, so the event does not
      // jump to put its start under the pointer.
      auto presa = std::make_shared<double>(0);
      auto* chip = Etichetta(o, true,
                             [giornoSotto, presa](const QPoint& g) -> std::optional<int64_t> {
                               const auto s = giornoSotto(g);
                               if (!s) return std::nullopt;
                               return s->first + VelCalendarioRegole::MinutoDiArrivo(s->second, *presa) * TicksPerMinuto;
                             },
                             12);
      // Only parented, not added to a layout: Disponi gives the chip its place from the minutes
      // stored on the next line.
      chip->setParent(pannello);
      PannelloGiorno::Imposta(chip, b->Minuti, b->Fine);
      const double inizioBox = b->Minuti;
      chip->AllaPressione = [pannello, presa, inizioBox, o, giorno](const QPoint& g) {
        // Pointer minute minus box start, plus the minutes the event had already run before this
        // day. A 10:00 event pressed at y = 504 gives 630 - 600 = 30. For one begun at 23:00 the
        // evening before, with its box at 0, a press at y = 48 gives 60 + 60 = 120. The max gives
        // 0 for events that start on this day.
        const double y = pannello->mapFromGlobal(g).y();
        *presa = y * 60.0 / 48.0 - inizioBox +
                 std::max(0.0, static_cast<double>(giorno - o.Inizio) / TicksPerMinuto);
      };
    }
    if (eOggi) {
      // Created after the chips, so Qt stacks it above them. Its minute is fixed when the grid is
      // built; the line moves on when the content is built again.
      auto* adesso = new QFrame(pannello);
      adesso->setObjectName("velAdesso");
      adesso->setFixedHeight(2);
      adesso->setStyleSheet(QStringLiteral("background:#E5484D;"));
      PannelloGiorno::Imposta(adesso, static_cast<double>(contesto_.AdessoLocale() - oggi) / TicksPerMinuto, 0, true);
    }
    pannello->DoppioClic = [this, giorno](const QPoint& p) {
      NuovoEvento(giorno + VelCalendarioRegole::MezzOraSotto(p.y()) * TicksPerMinuto, false);
    };
    pannello->RilascioDestro = pannello->DoppioClic;
    auto* bordo = new Zona;
    bordo->setObjectName("velBordoGiorno");
    bordo->BordoSinistro = true;
    auto* bl = new QVBoxLayout(bordo);
    // The one pixel on the left leaves the border painted by the outer panel visible; without it
    // the day panel would cover it.
    bl->setContentsMargins(1, 0, 0, 0);
    bl->addWidget(pannello);
    og->addWidget(bordo, 0, i + 1);
  }

  auto* scorri = new QScrollArea;
  scorri->setObjectName("velScorriOre");
  scorri->setWidgetResizable(true);
  scorri->setFrameShape(QFrame::NoFrame);
  scorri->setWidget(ore);
  scorri->setContentsMargins(12, 0, 12, 12);
  dock->addWidget(testata);
  dock->addWidget(tutto);
  dock->addWidget(scorri, 1);
  // The hour before now at the top, once the grid is laid out.
  const int ora = static_cast<int>((contesto_.AdessoLocale() - oggi) / TicksPerOra);
  QPointer<QScrollArea> s(scorri);
  // Deferred because the scroll bar has no range before the first layout and would clamp the value
  // to 0. At 14:20 the hour is 14 and the view starts at 13 * 48 = 624; just after midnight the
  // result is negative and becomes 0. The guarded pointer covers a grid already replaced by then.
  QTimer::singleShot(0, scorri, [s, ora] {
    if (s) s->verticalScrollBar()->setValue(std::max(0, (ora - 1) * 48));
  });
  return radice;
}

QWidget* CalendarioVista::Mese(int64_t inizio, const std::vector<VelOccorrenza>& righe) {
  using namespace calendariovistacontenuti;
  const int64_t oggi = VelCalendarioRegole::Giorno(contesto_.AdessoLocale());
  // Taken from the selected day and not from the first cell, which may belong to the month before.
  // Days of other months get a dimmed number below.
  const int meseCorrente = WTempo::Civile(data_).Mese;
  auto celle = std::make_shared<std::vector<std::pair<QWidget*, int64_t>>>();
  auto cellaSotto = [celle](const QPoint& globale) -> std::optional<int64_t> {
    for (const auto& [w, giorno] : *celle) {
      const QPoint q = w->mapFromGlobal(globale);
      // Unlike the day columns, the cells are stacked in rows, so both coordinates must match. The
      // weekday headings and the outer margins are no target.
      if (q.x() >= 0 && q.y() >= 0 && q.x() < w->width() && q.y() < w->height()) return giorno;
    }
    return std::nullopt;
  };
  auto* radice = new QWidget;
  radice->setObjectName("velMese");
  auto* g = new QGridLayout(radice);
  g->setContentsMargins(12, 0, 12, 12);
  g->setSpacing(0);
  for (int i = 0; i < 7; ++i) {
    auto* h = VelUi::Testo(VelQ(VelCalendarioRegole::Maiuscola(VelCalendarioRegole::Formatta(inizio + i * TicksPerGiorno, "EEE"))),
                           12, "VelTestoTenue");
    h->setContentsMargins(6, 0, 0, 4);
    g->addWidget(h, 0, i);
    g->setColumnStretch(i, 1);
  }
  for (int r = 1; r <= 6; ++r) g->setRowStretch(r, 1);
  for (int j = 0; j < 42; ++j) {
    const int64_t giorno = inizio + j * TicksPerGiorno;
    auto* cella = new Zona;
    cella->setObjectName(QStringLiteral("velCella%1").arg(j));
    cella->BordoDestroESotto = true;
    auto* l = new QVBoxLayout(cella);
    l->setContentsMargins(4, 3, 5, 4);  // inside the painted right and bottom edges
    l->setSpacing(0);
    const bool eOggi = giorno == oggi;
    auto* numero = VelUi::Testo(QString::number(WTempo::Civile(giorno).Giorno), 12.5, eOggi ? "VelAccount" : "VelTesto",
                                eOggi ? 700 : 400);
    numero->setObjectName("velNumero");
    numero->setContentsMargins(0, 0, 0, 2);
    if (WTempo::Civile(giorno).Mese != meseCorrente) {
      auto* e = new QGraphicsOpacityEffect(numero);
      e->setOpacity(0.45);
      numero->setGraphicsEffect(e);
    }
    l->addWidget(numero);
    const auto eventi = VelCalendarioRegole::DelGiorno(righe, giorno);
    // At most three chips per cell, the rest as a count: five events give three chips and "+2".
    // Pressing that line opens the day view.
    for (size_t k = 0; k < eventi.size() && k < 3; ++k) {
      const auto& o = eventi[k];
      l->addWidget(Etichetta(o, true,
                             [cellaSotto, o, giorno](const QPoint& p) -> std::optional<int64_t> {
                               const auto d = cellaSotto(p);
                               if (!d) return std::nullopt;
                               // The shift is the distance between the drop cell and the cell this
                               // chip sits in, so an event shown on several days can be dragged
                               // from any of its chips and keeps its time of day.
                               return o.Inizio + (*d - giorno);
                             },
                             11.5));
    }
    if (eventi.size() > 3) {
      auto* altri = new Zona;
      altri->setObjectName("velAltri");
      altri->setCursor(Qt::PointingHandCursor);
      auto* al = new QHBoxLayout(altri);
      al->setContentsMargins(0, 0, 0, 0);
      auto* t = VelUi::Testo(VelQ(WTranslate::Formatta(WTranslate::T("AltriEventi", "+{0} altri"),
                                                        std::to_string(eventi.size() - 3))),
                             11, "VelTestoTenue");
      t->setObjectName("velAltriTesto");
      al->addWidget(t);
      altri->Premuto = [this, giorno](QMouseEvent*) { MostraGiorno(giorno); };
      l->addWidget(altri);
    }
    l->addStretch(1);
    // A month cell has no hour to read from the pointer, so a new event is proposed at 9:00 of its
    // day.
    cella->DoppioClic = [this, giorno](const QPoint&) { NuovoEvento(giorno + 9 * TicksPerOra, false); };
    cella->RilascioDestro = [this, giorno](const QPoint&) { NuovoEvento(giorno + 9 * TicksPerOra, false); };
    celle->emplace_back(cella, giorno);
    // Row 0 holds the weekday names, hence the + 1: cell 17 goes to row 3, column 3.
    g->addWidget(cella, j / 7 + 1, j % 7);
  }
  return radice;
}

QWidget* CalendarioVista::Agenda(int64_t inizio, const std::vector<VelOccorrenza>& righe) {
  using namespace calendariovistacontenuti;
  if (righe.empty()) return Vuoto("velAgenda", WTranslate::T("NessunEvento", "Nessun evento nei prossimi 60 giorni."));
  const int64_t oggi = VelCalendarioRegole::Giorno(contesto_.AdessoLocale());
  // Holds one copy per event row drawn, so an event listed under several days is there several
  // times. The press handler shares it, since the caller's vector may be gone when a row is
  // pressed.
  auto elenco = std::make_shared<std::vector<VelOccorrenza>>();
  QListWidget* l = Elenco("velAgenda", [this, elenco](int i) { Apri(elenco->at(static_cast<size_t>(i))); });
  for (int i = 0; i < 60; ++i) {
    const int64_t d = inizio + i * TicksPerGiorno;
    const auto eventi = VelCalendarioRegole::DelGiorno(righe, d);
    // Days without events get no heading, so the list can be much shorter than 60 days.
    if (eventi.empty()) continue;
    std::string testa = VelCalendarioRegole::Maiuscola(VelCalendarioRegole::Formatta(d, "EEEE")) + " " +
                        VelCalendarioRegole::MeseGiorno(d);
    // Lowercased through QString, because a bytewise conversion of the UTF-8 text would miss
    // accented letters.
    if (d == oggi) testa += "  ·  " + VelQ(WTranslate::T("Oggi", "Oggi")).toLower().toStdString();
    Testata(l, testa);
    for (const auto& o : eventi) {
      const std::string quando = o.TuttoIlGiorno ? WTranslate::T("TuttoIlGiorno", "Tutto il giorno")
                                                 : OraCorta(o.Inizio) + " – " + OraCorta(o.Fine);
      elenco->push_back(o);
      // Must follow the push_back: the index is that of the entry just added.
      RigaElenco(l, o, static_cast<int>(elenco->size() - 1), quando, 130, 1, false);
    }
  }
  return l;
}

QWidget* CalendarioVista::Risultati(const std::vector<VelOccorrenza>& righe) {
  using namespace calendariovistacontenuti;
  if (righe.empty()) return Vuoto("velRisultati", WTranslate::T("NessunEventoTrovato", "Nessun evento con queste parole."));
  const int64_t oggi = VelCalendarioRegole::Giorno(contesto_.AdessoLocale());
  // A full copy, in the order received. There are no headings here, so row, index and position in
  // the vector are the same number.
  auto elenco = std::make_shared<std::vector<VelOccorrenza>>(righe);
  QListWidget* l = Elenco("velRisultati", [this, elenco](int i) { Apri(elenco->at(static_cast<size_t>(i))); });
  for (size_t i = 0; i < righe.size(); ++i) {
    const auto& o = righe[i];
    std::string quando = VelCalendarioRegole::Maiuscola(VelCalendarioRegole::Formatta(o.Inizio, "EEE")) + " ";
    quando += o.TuttoIlGiorno ? VelCalendarioRegole::DataCorta(o.GiornoInizio)
                              : VelCalendarioRegole::DataCorta(o.Inizio) + " " + VelCalendarioRegole::OraCorta(o.Inizio);
    // Compared with the start of today, not with the present time: an event that ended earlier
    // today still has its full opacity, one that ended yesterday gets 0.6.
    RigaElenco(l, o, static_cast<int>(i), quando, 210, o.Fine < oggi ? 0.6 : 1, true);
  }
  return l;
}
