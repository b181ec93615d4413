#pragma once
// The one QApplication of an interface test program, on the offscreen platform unless the caller
// chose another (a screenshot run under Xvfb sets QT_QPA_PLATFORM=xcb). Created on first use and
// never destroyed: widgets of a failed test may outlive the test body. Also the interface language
// a test runs in, and one pixel's colour.

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <cstdlib>
#include <string>

#include "foundation/app/VelLingua.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"

inline QApplication& VelUiApp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char nome[] = "velastro-test";
    static char* argv[] = {nome, nullptr};
    auto* a = new QApplication(argc, argv);
    VelTheme::Registra(a);
    VelTheme::Applica(1);
    VelPosterUi::Installa();
    VelUi::ApplicaDirezione();
    return a;
  }();
  return *app;
}

// The interface language `lingua` and its reading direction, as the program's start sets them before
// anything is composed, for as long as this lives; Italian again, with its direction, once it goes
// (after a failed assertion too).
class VelUiLinguaProva {
 public:
  explicit VelUiLinguaProva(const std::string& lingua) {
    VelLingua::Imposta(lingua);
    VelUi::ApplicaDirezione();
  }
  ~VelUiLinguaProva() {
    VelLingua::Imposta("it");
    VelUi::ApplicaDirezione();
  }
  VelUiLinguaProva(const VelUiLinguaProva&) = delete;
  VelUiLinguaProva& operator=(const VelUiLinguaProva&) = delete;
};

// The colour of one pixel of a widget as painted now.
inline QColor VelUiPixel(QWidget* w, int x, int y) { return w->grab().toImage().pixelColor(x, y); }
