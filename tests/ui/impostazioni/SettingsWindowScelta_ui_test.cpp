// The settings window's default file and folder picker with the toolkit's own dialog: the path the
// user accepted reaches the caller in each mode, and a cancelled dialog gives none.

#include <QApplication>
#include <QFileDialog>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/impostazioni/SettingsWindow.h"

namespace settingswindowscelta_ui_test {

namespace fs = std::filesystem;

// Top-level widgets also include the owner window and dialogs closed but not yet destroyed, so the
// cast and the visibility test skip both. Null means no file dialog is open.
QFileDialog* Aperto() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

TEST(SettingsWindowScelta, TheToolkitsDialogHandsOverTheAcceptedPathInEveryMode) {
  VelUiApp();
  veltest::CartellaTemporanea dir;
  fs::create_directories(dir / "cartella");
  veltest::ScriviFile(dir / "esistente.asc", "chiave");
  struct Caso {
    SettingsWindow::Selettore tipo;
    std::string proposto;
    fs::path scelta;
  };
  // The open and folder targets exist on disk, while the save target does not. Its name also
  // differs from the proposed one, so handing back "velastro-backup.zip" instead of the chosen
  // "nuovo-backup.zip" would fail.
  const std::vector<Caso> casi = {
      {SettingsWindow::Selettore::Salva, "velastro-backup.zip", dir / "nuovo-backup.zip"},
      {SettingsWindow::Selettore::Apri, "Chiavi (*.asc *.gpg)", dir / "esistente.asc"},
      {SettingsWindow::Selettore::Cartella, "", dir / "cartella"},
  };
  QWidget proprietario;
  proprietario.show();
  for (const auto& c : casi) {
    SCOPED_TRACE(c.scelta.string());
    int risposte = 0;
    std::optional<std::string> scelto;
    // The callback captures this iteration's locals by reference, so it has to run before the
    // iteration ends.
    SettingsWindow::ScegliPredefinito(&proprietario, c.tipo, "Scegli", c.proposto, [&](std::optional<std::string> p) {
      ++risposte;
      scelto = std::move(p);
    });
    QFileDialog* d = Aperto();
    ASSERT_NE(d, nullptr);
    // Not a nested loop: the call has returned with the dialog open.
    EXPECT_EQ(risposte, 0);
    EXPECT_EQ(d->windowModality(), Qt::WindowModal);
    d->setDirectory(QString::fromStdString(dir.Percorso().string()));
    d->selectFile(QString::fromStdString(c.scelta.string()));
    // accept() is protected in QFileDialog but public in QDialog; being virtual, the call through
    // the base still runs the file dialog's own version.
    static_cast<QDialog*>(d)->accept();
    QApplication::processEvents();
    EXPECT_EQ(risposte, 1);
    ASSERT_TRUE(scelto.has_value());
    // Both sides are normalised, so a symlinked temporary directory compares equal; the weak form
    // also accepts the save target, which was never created.
    EXPECT_EQ(fs::weakly_canonical(*scelto), fs::weakly_canonical(c.scelta));
    // processEvents() does not carry out deleteLater() requests here, so they are flushed
    // explicitly before the next dialog opens.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(Aperto(), nullptr);
  }

  // Cancelled (the button, or the window closed): none, once.
  for (bool chiusa : {false, true}) {
    int risposte = 0;
    // Starts with a value, so an empty result can only come from the callback.
    std::optional<std::string> scelto = "x";
    SettingsWindow::ScegliPredefinito(&proprietario, SettingsWindow::Selettore::Salva, "Scegli", "a.zip",
                                      [&](std::optional<std::string> p) {
                                        ++risposte;
                                        scelto = std::move(p);
                                      });
    QFileDialog* d = Aperto();
    ASSERT_NE(d, nullptr);
    if (chiusa)
      d->close();
    else
      static_cast<QDialog*>(d)->reject();
    QApplication::processEvents();
    // Exactly one answer: closing must not report the cancellation a second time.
    EXPECT_EQ(risposte, 1);
    EXPECT_EQ(scelto, std::nullopt);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace settingswindowscelta_ui_test
