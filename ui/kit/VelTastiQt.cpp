/*
 * A Qt key event is turned into the shortcut table's own press record: key, modifiers, keypad flag
 * and, where the platform's scan codes are known, the main-row digit.
 */
#include "ui/kit/VelTastiQt.h"

#include <QGuiApplication>
#include <QKeyEvent>

// Pressione casts Qt's key number straight to VelChiave, so the two enumerations must agree; these
// samples stop the build if they drift apart.
static_assert(static_cast<int>(VelChiave::A) == Qt::Key_A && static_cast<int>(VelChiave::N0) == Qt::Key_0 &&
              static_cast<int>(VelChiave::Esc) == Qt::Key_Escape && static_cast<int>(VelChiave::Invio) == Qt::Key_Return &&
              static_cast<int>(VelChiave::InvioTastierino) == Qt::Key_Enter &&
              static_cast<int>(VelChiave::Canc) == Qt::Key_Delete && static_cast<int>(VelChiave::Sinistra) == Qt::Key_Left &&
              static_cast<int>(VelChiave::Destra) == Qt::Key_Right && static_cast<int>(VelChiave::F1) == Qt::Key_F1 &&
              static_cast<int>(VelChiave::Virgola) == Qt::Key_Comma && static_cast<int>(VelChiave::PaginaGiu) == Qt::Key_PageDown,
              "the key codes follow Qt's key enumeration");

VelPressione VelTastiQt::Pressione(const QKeyEvent& e) {
  VelPressione p;
  // The key follows the character typed, so Shift+1 may arrive as an exclamation mark; Cifra below
  // keeps the digit.
  p.Tasto = static_cast<VelChiave>(e.key());
  const Qt::KeyboardModifiers m = e.modifiers();
  if (m & Qt::ControlModifier) p.Modificatori |= VelModCtrl;
  if (m & Qt::MetaModifier) p.Modificatori |= VelModMeta;
  if (m & Qt::AltModifier) p.Modificatori |= VelModAlt;
  if (m & Qt::ShiftModifier) p.Modificatori |= VelModMaiuscolo;
  p.Tastierino = (m & Qt::KeypadModifier) != 0;
  // The physical digit keys of the main row, whatever Shift makes of them: X11 key codes 10 to 19
  // (the evdev codes 2 to 11 plus 8) on the xcb and wayland platforms.
  const QString piattaforma = QGuiApplication::platformName();
  if (!p.Tastierino && (piattaforma == "xcb" || piattaforma.startsWith("wayland"))) {
    const quint32 sc = e.nativeScanCode();
    // Code 10 gives 1, 18 gives 9 and 19 gives 0, as the digits stand on the row.
    if (sc >= 10 && sc <= 19) p.Cifra = sc == 19 ? 0 : static_cast<int>(sc - 9);
  }
  return p;
}
