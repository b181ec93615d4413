#pragma once
// The about window: logo, product name, version, rights notice, and the buttons for the manual, the
// list of keyboard shortcuts and closing. The shortcut list opens over it, window-modally, rebuilt
// at each opening so that it shows the table in the current language.

#include <QDialog>

#include <functional>
#include <string>

class AboutWindow : public QDialog {
 public:
  // How the manual or the web page is opened (tests record the calls); defaults to VelApri.
  struct Apritore {
    std::function<bool(const std::string&)> File;
    std::function<bool(const std::string&)> Url;
  };

  explicit AboutWindow(QWidget* proprietario = nullptr, Apritore apritore = {});
  // The local manual page in the interface language (or English); the product's web page without.
  void ApriManuale();
  // Builds the shortcut list and opens it over this window; returns it (deleted on closing).
  QDialog* MostraTasti();
  // The rights notice and the web page of this build.
  static std::string Diritti();
  static std::string Sito();

 private:
  Apritore apritore_;
};
