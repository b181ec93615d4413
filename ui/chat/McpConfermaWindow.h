#pragma once
// The window in which the user lets a mail prepared by an AI assistant leave, or not. It shows the
// sender, the recipients exactly as they will be sent, the subject and the body; only "Invia"
// consents. "Annulla", Escape, the window's close button and 300 seconds without an answer all
// refuse. Nothing else takes consent from a stray key: the focus starts on "Annulla", and Enter
// never presses "Invia" (a deliberate Tab to it and Space does). Nor does a click or a key press
// already on its way when the window appeared under it: "Invia" is enabled only kAttesaInvia after
// the window opened, and again that long after it became the active window once more.
//
// Threads. Chiedi is the one entry from other threads: it posts to the interface thread and returns
// a future that completes once the window has closed. Everything else runs on the interface thread.

#include <QDialog>
#include <QTimer>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "foundation/schema/VelRecordUscita.h"

class QPlainTextEdit;
class QPushButton;

class McpConfermaWindow : public QDialog {
 public:
  // How long the window waits for an answer before refusing.
  static constexpr std::chrono::milliseconds kScadenza{300000};
  // How long "Invia" stays disabled after the window opened or was activated again.
  static constexpr std::chrono::milliseconds kAttesaInvia{1000};

  // The window for one request: the draft as it will be sent, the sender text and the client name.
  McpConfermaWindow(const VelBozza& bozza, const std::string& mittente, const std::string& cliente,
                    QWidget* proprietario = nullptr);
  ~McpConfermaWindow() override;

  // Asks the user (any thread). The future yields true only when "Invia" was pressed; it breaks
  // when the interface is gone before the window could open, and carries the failure when the
  // window could not be shown.
  static std::future<bool> Chiedi(const VelBozza& bozza, const std::string& mittente, const std::string& cliente);

  // The main window the confirmation opens over (window-modal, restored first when minimised);
  // empty or null: the window opens alone. Set once at start-up; read on the interface thread.
  static inline std::function<QWidget*()> Principale;

  bool Confermato() const { return confermato_; }
  QTimer& Timer() { return timer_; }
  // The timer that enables "Invia" (single shot, kAttesaInvia).
  QTimer& TimerInvia() { return timerInvia_; }
  QPushButton* PulsanteAnnulla() const { return annulla_; }
  QPushButton* PulsanteInvia() const { return invia_; }
  QPlainTextEdit* Corpo() const { return corpo_; }

  // The handlers (public for the tests that drive them).
  void Scaduta();
  void AnnullaClic();
  void Conferma();
  // The enabling timer's tick; and the window activated again after it had opened.
  void InviaAbilitato();
  void Riattivata();

 protected:
  void changeEvent(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void done(int r) override;

 private:
  // Shows the window for the request and completes `risposta` once it has closed.
  static void Mostra(const VelBozza& bozza, const std::string& mittente, const std::string& cliente,
                     std::shared_ptr<std::promise<bool>> risposta);
  void Aperta();
  void Chiusa();

  QTimer timer_;
  QTimer timerInvia_;
  bool confermato_ = false;
  bool aperta_ = false;
  QPushButton* annulla_ = nullptr;
  QPushButton* invia_ = nullptr;
  QPlainTextEdit* corpo_ = nullptr;
};
