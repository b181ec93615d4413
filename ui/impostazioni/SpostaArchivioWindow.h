#pragma once
// The window shown at a start that carries a booked move of the mail archive, in place of the main
// window: the destination, a progress bar, the move on a thread of its own, the outcome for the
// main window. It closes by itself once the main window is up; while the move runs it refuses to
// close (the window manager's close included) and says why, so the move is never cut half-way.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "foundation/schema/VelRecordStato.h"
#include "import/backup/VelBackup.h"

class QLabel;
class QProgressBar;
class VelSettings;

class SpostaArchivioWindow : public QWidget {
 public:
  struct Opzioni {
    VelSettings* Settings = nullptr;
    // "settings.json" written after a successful move (default: in VelPaths::CartellaConfig).
    std::string FileSettings;
    // Where the booking lies (default: VelPaths::CartellaDatiPredefinita).
    std::string CartellaDati;
    // Creates, shows and makes the main window the application's, handing it the outcome text
    // ("!" and the message after a failure); called before this window closes.
    std::function<void(const std::string& esito)> ApriPrincipale;
    // The mover (default: VelSpostaArchivio::Esegui).
    std::function<std::optional<std::string>(const VelSpostamento&, const VelProgressoByte&)> Esegui;
  };

  SpostaArchivioWindow(VelSpostamento spostamento, Opzioni opzioni);
  ~SpostaArchivioWindow() override;

  bool InCorso() const { return inCorso_; }
  QProgressBar* Barra() const { return barra_; }
  // The outcome handed to the main window (empty until the move has ended).
  const std::string& Esito() const { return esito_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void Avvia();
  // Fits the height to the content at the fixed width.
  void Adatta();
  void Finito(std::optional<std::string> errore);

  VelSpostamento spostamento_;
  Opzioni o_;
  QProgressBar* barra_ = nullptr;
  QLabel* avviso_ = nullptr;
  bool avviato_ = false;
  bool inCorso_ = false;
  std::string esito_;
  std::thread filo_;
  std::shared_ptr<QPointer<SpostaArchivioWindow>> vivo_;
};
