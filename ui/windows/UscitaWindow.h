#pragma once
// The outbox window: the messages waiting in the engine's outbox (held by the send delay, scheduled,
// queued because the server could not be reached or refused them, or held after a send cut off
// once the server may have had it, which says so on a line of its own), each with "Invia ora",
// "Modifica…" and "Elimina". It keeps no list of its own: it loads when shown and after each of its
// actions, so its rows mirror the outbox as the engine reports it. Interface thread only; engine
// calls run on the job runner at priority 0.

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "engine/posta/VelInvio.h"
#include "foundation/base/WEvento.h"

class QLabel;
class QPushButton;
class QVBoxLayout;
class VelPosta;
class VelWorker;

class UscitaWindow : public QWidget {
 public:
  struct Ambiente {
    std::shared_ptr<VelPosta> Posta;  // none: no rows, and the buttons do nothing
    VelWorker* Worker = nullptr;
    // Opens a compose window on a message taken back from the outbox, owned by `proprietario`.
    std::function<void(QWidget* proprietario, VelBozza bozza)> Riapri;
    // Refreshes the main window's outgoing count; called after every load.
    std::function<void()> AggiornaInUscita;
  };

  // A top-level window owned by `proprietario` (not modal); the caller shows it.
  UscitaWindow(Ambiente ambiente, QWidget* proprietario = nullptr);
  ~UscitaWindow() override;

  // Reloads the list.
  void Riempi();
  void InviaSubito(const std::string& coda);
  void Riapri(const std::string& coda);
  void Togli(const std::string& coda);

  // The second line of a row: the time ("ddd d MMM HH:mm", or "appena c'è la rete"; "invio
  // interrotto" instead for an item held after a cut-off send), then "rifiutato dal server" after
  // a refusal, then the recipients, joined by " · ".
  static std::string Dettagli(const VelVoceUscita& voce);
  // The third line of a held item's row: why it waits and what the user can do.
  static std::string NotaTrattenuta();

  // For tests: raised after each load has replaced the rows; the status line; the rows' stack.
  WEvento<> Caricata;
  QLabel* RigaStato() const { return stato_; }
  QVBoxLayout* Righe() const { return righe_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QWidget* Riga(const VelVoceUscita& voce);
  void Scrivi(const QString& testo);
  // Runs `lavoro` on the job runner, then `poi` on this thread while the window lives.
  template <class R>
  void Lavora(const char* nome, std::function<R(VelPosta&, std::stop_token)> lavoro, std::function<void(R)> poi);

  Ambiente amb_;
  QVBoxLayout* righe_ = nullptr;
  QLabel* stato_ = nullptr;
  bool aperta_ = false;
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
};
