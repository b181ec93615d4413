#pragma once
// The settings' writing section: the plain and HTML signatures, quoting, the attachment check, the
// send delay and the reply templates, each written to the settings at once; and `ModelloWindow`,
// the small editor of one template. The settings window hosts the page.

#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordImpostazioni.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class VelSettings;
class VelWorker;

class PaginaScrittura {
 public:
  struct Ambiente {
    VelSettings* Impostazioni = nullptr;
    VelWorker* Worker = nullptr;
    QWidget* Finestra = nullptr;  // the settings window: owner of the pickers and dialogs
    // Rebuilds the section after a template change (the settings window's Mostra("Scrittura")).
    std::function<void()> Ricostruisci;
    // Picks one file (title, filter name, extensions); tests answer at once; none: the file dialog.
    std::function<std::optional<std::string>(const std::string&, const std::string&, const std::vector<std::string>&)>
        ScegliFile;
  };
  // The delay choices in seconds.
  static const std::vector<int32_t>& TempiRitardo();
  // Builds the page from the settings (the settings window scrolls it).
  static QWidget* Crea(Ambiente ambiente);
};

class ModelloWindow : public QDialog {
 public:
  explicit ModelloWindow(const std::optional<VelModello>& modello, QWidget* proprietario = nullptr);
  // Opens the editor window-modally over `proprietario`; `esito` gets the template, or none when
  // cancelled or closed.
  static ModelloWindow* Modifica(QWidget* proprietario, const std::optional<VelModello>& modello,
                                 std::function<void(std::optional<VelModello>)> esito);
  void Salva();
  const std::optional<VelModello>& Risultato() const { return risultato_; }

 private:
  QLineEdit* nome_;
  QPlainTextEdit* testo_;
  QLabel* errore_;
  std::optional<VelModello> risultato_;
};
