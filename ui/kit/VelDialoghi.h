#pragma once
// The four small modal dialogs of the application: a message box with an optional confirmation, a
// choice among buttons, a one-line text prompt with an optional asynchronous check, and a date and
// time picker. Each opens over its owner, blocks input to it until closed, and hands its answer to
// a callback when it closes; none runs a nested event loop, so work queued on the interface thread
// goes on while a dialog is open. Each call returns the dialog it opened (it deletes itself on
// closing), for tests and for owners that want to close it.

#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"

class QLabel;
class QPushButton;
class QScreen;
class QScrollArea;
class QVBoxLayout;

// The common frame: fixed width, height fitted to the content (which scrolls when the screen is
// lower), not resizable, the application icon, the window background, the titled panel with the
// title in upper case, the body stack and the row of buttons at its end, the primary button
// rightmost.
class VelDialogo : public QDialog {
 public:
  VelDialogo(QWidget* proprietario, const QString& titolo, int larghezza, int spaziatura);
  QVBoxLayout* Corpo() const { return corpo_; }
  // The right-aligned button row, spacing 8, as the body's last element.
  QWidget* Pulsanti(const std::vector<QPushButton*>& pulsanti, int margineSopra = 0);
  QPushButton* Pulsante(const QString& testo, std::function<void()> clic);
  // The hidden error line; shown by MostraErrore.
  QLabel* RigaErrore();
  void MostraErrore(const QString& testo);
  // Centred on the owner and kept on its screen; opens the dialog window-modally.
  void Apri();
  // Fits the height to the content at the fixed width, at most the screen's height (the content
  // then scrolls).
  void Adatta();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QScreen* Schermo() const;

  QWidget* contenuto_;
  QScrollArea* scorri_;
  QVBoxLayout* corpo_;
  QLabel* errore_ = nullptr;
  int larghezza_;
};

class VelConferma {
 public:
  // A text and "Chiudi", or "Annulla" and a primary button with the confirmation: true only when
  // that button was pressed.
  static VelDialogo* Mostra(QWidget* proprietario, const std::string& titolo, const std::string& testo,
                            const std::optional<std::string>& conferma, std::function<void(bool)> esito);
  // One button per label, the first the primary one at the right end, the others before it from
  // the last label to the second: the index of the label pressed, -1 when closed otherwise.
  static VelDialogo* Scegli(QWidget* proprietario, const std::string& titolo, const std::string& testo,
                            const std::vector<std::string>& etichette, std::function<void(int)> esito);
};

class VelDomanda {
 public:
  // Answers an error text to show, or none for a valid text; may answer later (on the interface
  // thread).
  using Risposta = std::function<void(std::optional<std::string>)>;
  using Validatore = std::function<void(const std::string& testo, Risposta risposta)>;

  // The trimmed text accepted, or none when cancelled or closed.
  static VelDialogo* Chiedi(QWidget* proprietario, const std::string& titolo, const std::string& etichetta,
                            const std::string& iniziale, const std::string& conferma, Validatore validatore,
                            std::function<void(std::optional<std::string>)> esito);
};

class ScegliDataOra {
 public:
  // The local date and time chosen (local ticks), or none. `orologio` gives the present moment.
  static VelDialogo* Chiedi(QWidget* proprietario, int64_t inizialeLocale,
                            std::function<void(std::optional<int64_t>)> esito,
                            const WOrologio& orologio = WOrologio::Sistema());
};
