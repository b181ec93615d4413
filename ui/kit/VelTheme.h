#pragma once
// The application's colours on screen. The eight theme keys take their light or dark value from
// the chosen appearance; widgets never hold a colour of a key, they carry the key (WAva::Resource)
// and one generated style sheet, applied to the whole application, colours them. Applica builds a
// new sheet and palette, so every open window, dialogs included, recolours at once.

#include <QBrush>
#include <QColor>
#include <QString>

#include <string>

#include "foundation/base/WEvento.h"

class QApplication;

class VelTheme {
 public:
  static const QColor Notte, Viola, Ciano, Accento, Lilla, Successo, Errore;

  // Remembers the desktop's own palette (for the automatic appearance) and applies the default.
  static void Registra(QApplication* app);
  // 1 light, 2 dark, anything else follows the desktop. Does nothing without an application.
  static void Applica(int tema);
  // Starts (true) or stops following the desktop's colour-scheme preference (VelTemaDesktop):
  // while the automatic appearance is applied, a change of the desktop's preference applies the
  // other appearance at once.
  static void SeguiDesktop(bool segui);
  static std::string Nome(int tema);
  static int Successivo(int tema);
  // The colour of a theme key in the current appearance (black for an unknown key).
  static QColor Colore(const char* chiave);
  static bool Scuro();
  // The generated style sheet of one appearance.
  static QString FoglioStile(bool scuro);

  // New gradient brushes across the filled area: Viola → Ciano (the product title) and
  // Accento → Viola (primary buttons).
  static QBrush SfumaturaLogo();
  static QBrush SfumaturaPulsante();

  // Raised on the interface thread after each Applica, for parts that paint themselves.
  static WEvento<>& Cambiato();
};
