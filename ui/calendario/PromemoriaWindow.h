#pragma once
// The small always-on-top window that announces one due reminder near the bottom-right corner of the
// primary screen, without taking the keyboard focus: the event's title, when and where, and three
// answers (open, snooze for a chosen time, close). Pop-ups stack upwards, the oldest at the bottom.
// The main window finds the reminders and acts on the answers; this window decides nothing.

#include <QMargins>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "groupware/calservizio/VelCalendario.h"
#include "foundation/base/WTempo.h"

class QPushButton;

class PromemoriaWindow : public QWidget {
 public:
  // `apri` and `rimanda` (minutes) are the main window's actions; the caller shows the window
  // without an owner.
  PromemoriaWindow(const VelPromemoria& promemoria, std::function<void()> apri, std::function<void(int)> rimanda,
                   const WOrologio& orologio = WOrologio::Sistema());
  ~PromemoriaWindow() override;

  // The when-and-where line (also the text of the desktop notice).
  static std::string Quando(const VelOccorrenza& o, const WOrologio& orologio = WOrologio::Sistema());
  // Places a pop-up above the ones opened before it.
  static void Posiziona(PromemoriaWindow* finestra);
  // Places the pop-up and every one opened after it (stacked above it).
  static void PosizionaDa(PromemoriaWindow* finestra);
  // The outer frame size when the platform reports one, else the window's own size.
  static QSize Esterna(const QWidget* finestra);
  // Where a pop-up goes: `area` the working area, `scala` its scaling, `sopra` the outer heights of
  // the pop-ups opened before it.
  static QPoint Posto(const QRect& area, double scala, QSize esterna, const std::vector<int>& sopra);
  // The open pop-ups, oldest first (interface thread only).
  static const std::vector<PromemoriaWindow*>& Aperti();

  // The snooze menu's choices are taken from here (tests press them).
  void Rimanda(int minuti);
  void Apri();

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  // The window manager frames a window after it is shown: once the frame is known (or changes) the
  // pop-up and the ones above it are placed again with their real outer sizes.
  void ControllaCornice();
  QMargins cornice_;
  // The platform learns the frame from a property of the window manager's that brings no event of
  // its own: while shown, the frame is looked at again now and then.
  QTimer* guardaCornice_ = nullptr;
  std::function<void()> apri_;
  std::function<void(int)> rimanda_;
};
