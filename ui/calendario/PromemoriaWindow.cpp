/*
 * Builds the reminder pop-up and keeps the shown ones stacked. A window joins a shared list when
 * it is first shown and leaves it when closed or destroyed, and its position in that list decides
 * its height on the screen. Resizing or a change of frame places the window again together with
 * those listed after it. The answers run the caller's callback, if there is one, and then close
 * the window, which deletes itself.
 */
#include "ui/calendario/PromemoriaWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMoveEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "ui/calendario/VelCalendarioUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelCalendarioRegole.h"

namespace promemoriawindow {
// The pointers are not owned: closeEvent and the destructor take them out. There is no lock, so
// the list must stay on the interface thread.
std::vector<PromemoriaWindow*>& Lista() {
  static std::vector<PromemoriaWindow*> l;
  return l;
}
}  // namespace promemoriawindow

// This is the live list, not a copy: closing a pop-up while looping over it invalidates the loop's
// iterators.
const std::vector<PromemoriaWindow*>& PromemoriaWindow::Aperti() { return promemoriawindow::Lista(); }

// The present moment comes from the given clock and is turned into local time before the text is
// worded.
std::string PromemoriaWindow::Quando(const VelOccorrenza& o, const WOrologio& orologio) {
  return VelCalendarioRegole::Quando(o, WTempo::LocaleDaUtc(orologio.UtcTicks()));
}

// The window does not join the list here, so until it is shown it takes no room in the stack.
PromemoriaWindow::PromemoriaWindow(const VelPromemoria& promemoria, std::function<void()> apri,
                                   std::function<void(int)> rimanda, const WOrologio& orologio)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      apri_(std::move(apri)),
      rimanda_(std::move(rimanda)) {
  const VelOccorrenza& o = promemoria.Occorrenza;
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Without a parent, closing is what frees the window; a pointer kept by the caller must not be
  // used after that.
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle(VelQ(WTranslate::T("Promemoria", "Promemoria")));
  setWindowIcon(VelUi::Icona());
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");
  // With the width fixed, long titles wrap and the pop-up grows in height, which is what the
  // stacking has to follow.
  setFixedWidth(360);
  guardaCornice_ = new QTimer(this);
  guardaCornice_->setInterval(250);
  connect(guardaCornice_, &QTimer::timeout, this, [this] { ControllaCornice(); });

  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(8, 8, 8, 8);
  auto* corpo = new QWidget;
  auto* pila = new QVBoxLayout(corpo);
  pila->setContentsMargins(16, 4, 16, 14);
  pila->setSpacing(6);
  esterno->addWidget(VelUi::Pannello(VelQ(WTranslate::T("Promemoria", "Promemoria")).toUpper(), corpo));

  auto* riga = new QHBoxLayout;
  riga->setSpacing(0);
  auto* barra = new QFrame;
  barra->setObjectName("velBarraColore");
  barra->setFixedWidth(4);
  barra->setStyleSheet(QStringLiteral("background:%1;border-radius:2px;").arg(VelCalendarioUi::Colore(o.Colore).name()));
  barra->setContentsMargins(0, 2, 10, 2);
  riga->addWidget(barra);
  riga->addSpacing(10);
  auto* testi = new QVBoxLayout;
  testi->setSpacing(4);
  auto* titolo = VelUi::Testo(VelQ(o.Titolo), 15, "VelTesto", 600);
  titolo->setObjectName("velTitolo");
  titolo->setWordWrap(true);
  auto* quando = VelUi::Testo(VelQ(Quando(o, orologio)), 12.5, "VelTestoTenue");
  quando->setObjectName("velQuando");
  quando->setWordWrap(true);
  testi->addWidget(titolo);
  testi->addWidget(quando);
  riga->addLayout(testi, 1);
  pila->addLayout(riga);

  auto* pulsanti = new QHBoxLayout;
  pulsanti->setContentsMargins(0, 6, 0, 0);
  pulsanti->setSpacing(8);
  pulsanti->addStretch(1);
  auto* rimandaB = new QPushButton(VelQ(WTranslate::T("Rimanda", "Ricordamelo tra…")));
  rimandaB->setObjectName("velRimanda");
  rimandaB->setFocusPolicy(Qt::NoFocus);
  auto* menu = new QMenu(rimandaB);
  // The minutes are copied into each handler, because the loop's variable is gone by the time an
  // entry is chosen.
  for (const auto& [testo, minuti] : Testi::Rimandi())
    menu->addAction(VelQ(testo), this, [this, m = minuti] { Rimanda(m); });
  rimandaB->setMenu(menu);
  auto* chiudi = new QPushButton(VelQ(WTranslate::T("Chiudi", "Chiudi")));
  chiudi->setObjectName("velChiudi");
  chiudi->setFocusPolicy(Qt::NoFocus);
  // Closing this way runs neither callback.
  connect(chiudi, &QPushButton::clicked, this, &QWidget::close);
  auto* apriB = VelUi::PulsantePrincipale(VelQ(WTranslate::T("Apri", "Apri")), [this] { Apri(); });
  apriB->setObjectName("velApri");
  apriB->setFocusPolicy(Qt::NoFocus);
  pulsanti->addWidget(rimandaB);
  pulsanti->addWidget(chiudi);
  pulsanti->addWidget(apriB);
  pila->addLayout(pulsanti);
  adjustSize();
}

// Covers a window destroyed without a close event; after a normal close there is nothing left to
// remove.
PromemoriaWindow::~PromemoriaWindow() {
  auto& l = promemoriawindow::Lista();
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

void PromemoriaWindow::Rimanda(int minuti) {
  if (rimanda_) rimanda_(minuti);
  close();
}

void PromemoriaWindow::Apri() {
  if (apri_) apri_();
  close();
}

QSize PromemoriaWindow::Esterna(const QWidget* finestra) {
  const QRect f = finestra->frameGeometry();
  return f.isValid() && f.size() != QSize(0, 0) ? f.size() : finestra->size();
}

// Each earlier pop-up adds its height plus a gap of 8, and 16 stays free at the right and bottom
// edges. In an area of 1920 by 1040 at 0,0 with scale 1, a first pop-up of 360 by 150 goes to
// 1544,874 and a second of the same size to 1544,716.
QPoint PromemoriaWindow::Posto(const QRect& area, double scala, QSize esterna, const std::vector<int>& sopra) {
  int s = 0;
  for (int h : sopra) s += static_cast<int>(h * scala) + 8;
  const int x = area.left() + area.width() - static_cast<int>(esterna.width() * scala) - 16;
  // A stack taller than the area stops at its top edge, so the last pop-ups overlap there instead
  // of leaving the screen.
  const int y = std::max(area.top(), area.top() + area.height() - static_cast<int>(esterna.height() * scala) - s - 16);
  return {x, y};
}

void PromemoriaWindow::Posiziona(PromemoriaWindow* finestra) {
  QScreen* schermo = QGuiApplication::primaryScreen();
  const auto& l = promemoriawindow::Lista();
  const auto it = std::find(l.begin(), l.end(), finestra);
  // A window that is not listed, either not yet shown or already closed, is left where it is.
  if (!schermo || it == l.end()) return;
  // Qt places windows in device-independent pixels: the working area and the sizes are read in
  // the same unit, so the scaling is already applied.
  std::vector<int> sopra;
  for (auto p = l.begin(); p != it; ++p) sopra.push_back(Esterna(*p).height());
  finestra->move(Posto(schermo->availableGeometry(), 1.0, Esterna(finestra), sopra));
}

void PromemoriaWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  auto& l = promemoriawindow::Lista();
  // It must be listed before Posiziona, which ignores unlisted windows. Showing a hidden pop-up
  // again keeps its old place instead of adding it twice.
  if (std::find(l.begin(), l.end(), this) == l.end()) l.push_back(this);
  Posiziona(this);
  guardaCornice_->start();
}

void PromemoriaWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // A pop-up that grows or shrinks moves the ones stacked above it as well.
  PosizionaDa(this);
}

void PromemoriaWindow::PosizionaDa(PromemoriaWindow* finestra) {
  // Works on a copy, so the iterators stay valid if an event set off by a move changes the list.
  const auto l = promemoriawindow::Lista();
  for (auto it = std::find(l.begin(), l.end(), finestra); it != l.end(); ++it) Posiziona(*it);
}

void PromemoriaWindow::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  ControllaCornice();
}

void PromemoriaWindow::paintEvent(QPaintEvent* e) {
  QWidget::paintEvent(e);
  ControllaCornice();
}

void PromemoriaWindow::ControllaCornice() {
  const QRect f = frameGeometry(), g = geometry();
  // The margins are the frame's thickness on each side: a frame top at 100 and a content top at
  // 130 give a top margin of 30.
  const QMargins m(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
  if (m == cornice_) return;
  // Stored before placing, because the moves come back here through moveEvent; the margins then
  // match and the call returns instead of recursing.
  cornice_ = m;
  PosizionaDa(this);
}

void PromemoriaWindow::closeEvent(QCloseEvent* e) {
  guardaCornice_->stop();
  // Once unlisted, its height no longer counts when others are placed, and its own late events
  // place nothing.
  auto& l = promemoriawindow::Lista();
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
  QWidget::closeEvent(e);
}
