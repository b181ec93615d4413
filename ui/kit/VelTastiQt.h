#pragma once
// Qt's key presses in the terms of the shortcut table (ui/logica/VelTasti.h).

#include "ui/logica/VelTasti.h"

class QKeyEvent;

class VelTastiQt {
 public:
  static VelPressione Pressione(const QKeyEvent& e);
  static bool Premuto(const VelGesto& gesto, const QKeyEvent& e) { return VelTasti::Premuto(gesto, Pressione(e)); }
  static std::optional<int> NumeroEtichetta(const QKeyEvent& e) { return VelTasti::NumeroEtichetta(Pressione(e)); }
};
