#pragma once
// Shared by the interface tests: the kit's dialog that is open now, its texts, and pressing one of
// a window's buttons by its text.

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <string>

#include "ui/kit/VelDialoghi.h"

namespace veldialoghiprova {

// The first visible dialog of the kit, or null.
inline VelDialogo* Dialogo() {
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<VelDialogo*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// Every label's text of a dialog, one a line.
inline std::string TestoDi(VelDialogo* d) {
  std::string t;
  for (auto* l : d->findChildren<QLabel*>()) t += l->text().toStdString() + "\n";
  return t;
}

// Clicks the window's button with that text; a test failure when there is none.
inline void Premi(QWidget* w, const QString& testo) {
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == testo) {
      b->click();
      return;
    }
  ADD_FAILURE() << "pulsante assente: " << testo.toStdString();
}

}  // namespace veldialoghiprova
