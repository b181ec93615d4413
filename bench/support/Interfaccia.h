#pragma once
// Waiting and painting for the benchmarks of the interface (Qt programs only).

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/support/Misure.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"

namespace velbench {

// Milliseconds since the clock reading `da` (Adesso).
inline double MsDa(double da) { return (Adesso() - da) * 1000.0; }

// Handles the interface thread's events until `fatto` holds.
inline void AttendiUi(const std::function<bool()>& fatto) {
  while (!fatto()) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Paints `w` once into an image of its size, as a frame on screen would.
inline void Dipingi(QWidget* w) {
  QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  w->render(&p);
}

// A new, empty profile folder <temp>/<nome>, handed to the program through VELASTRO_PROFILO, on
// Qt's offscreen platform unless the caller chose another. Called before the application is made.
inline std::filesystem::path ProfiloUiNuovo(const std::string& nome) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::filesystem::path base = std::filesystem::temp_directory_path() / nome;
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  setenv("VELASTRO_PROFILO", base.c_str(), 1);
  return base;
}

// The kit on the application: the light theme's style sheet and the interface-thread poster.
inline void KitUi(QApplication& app) {
  VelTheme::Registra(&app);
  VelTheme::Applica(1);
  VelPosterUi::Installa();
}

}  // namespace velbench
