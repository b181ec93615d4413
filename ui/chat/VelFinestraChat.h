#pragma once
// The frame the chat account windows share: the window and its titled panel, the account chooser
// with its "new" button, the labelled form rows, the heading, the target box with its buttons, the
// list of rooms or channels, the status line, the removal confirmation, the service's change event
// (posted to the interface thread as a status refresh) and the service calls run as jobs whose
// outcome comes back to the interface thread while the window is open.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/VelWorker.h"
#include "foundation/base/WEvento.h"
#include "ui/kit/VelLavoroUi.h"

class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QVBoxLayout;
struct VelStatoIrc;

class VelFinestraChat : public QWidget {
 public:
  ~VelFinestraChat() override;

  QComboBox* Scelta() const { return scelta_; }
  QLineEdit* Bersaglio() const { return bersaglio_; }
  QListWidget* Lista() const { return lista_; }
  QLabel* Stato() const { return stato_; }
  QLineEdit* Password() const { return password_; }

  // The status texts: connected as the nick, not connected with a problem, connecting.
  static std::string TestoStato(const VelStatoIrc& stato);
  static std::string TestoCollegato(const std::string& nick);

 protected:
  VelFinestraChat(QWidget* proprietario, VelWorker* worker, const std::string& titoloFinestra,
                  const std::string& titoloPannello, QSize dimensione, QSize minima);

  // The column the windows fill, in order.
  QVBoxLayout* Pila() const { return pila_; }
  // Row 1: the chooser and its button.
  QPushButton* RigaScelta(const std::string& nuovo);
  // The same, with the chooser's change running `scelto` (the index chosen) and the button `nuovoClic`.
  void RigaScelta(const std::string& nuovo, std::function<void(int)> scelto, std::function<void()> nuovoClic);
  // Refills the chooser (its handler detached) with `voci`, the display texts of the accounts whose
  // ids are `ids`, and selects: none for an empty list, else the account with `id` (the first
  // when there is no id or it is gone). Returns the index selected.
  int RiempiScelta(const std::vector<std::string>& voci, const std::vector<std::string>& ids,
                   const std::optional<std::string>& id);
  // Clears the chooser's selection without running its handler.
  void SvuotaScelta();
  // The form grid (labels 170 wide) and one row of it; an empty label leaves column 0 empty.
  QGridLayout* Modulo(int larghezzaEtichette = 170);
  void Riga(const std::string& etichetta, QWidget* controllo);
  QLineEdit* Casella(const char* nome, int larghezzaMinima = 0, const QString& esempio = {});
  QLineEdit* CasellaPassword();
  // A horizontal stack of widgets, spacing 8.
  static QWidget* Fila(std::initializer_list<QWidget*> figli, bool allunga = true);
  QLabel* Titoletto(const std::string& testo);
  // The target box filling a row with the buttons at its right (8 apart).
  void RigaBersaglio(const QString& esempio, std::initializer_list<QPushButton*> pulsanti);
  QListWidget* ListaStanze(int altezza);
  QLabel* RigaStato();

  // What the lower half of an account window does, and the texts where they differ from the
  // accounts' own ("Togli l'account", "Stanze e persone", "Entra nella stanza").
  struct Azioni {
    QString Esempio;  // the target box's placeholder
    std::function<void()> Salva, Togli, Entra, Esci;
    std::function<void()> Scrivi = {};  // writing to a person: none, no "Scrivi a" button
    std::string TestoTogli = {}, Titolo = {}, TestoEntra = {};
    int AltezzaLista = 160;
  };
  // The lower half of an account window, after the form's own rows: "Salva e prova" beside the
  // removal button, the heading, the target box with the join (and write) buttons, the list of
  // rooms or channels, the leave button and the status line.
  void RigheAzioni(Azioni a);

  void ScriviStato(const std::string& testo);
  // The password box emptied, with the "already saved" hint when `salvata`.
  void SvuotaPassword(bool salvata);
  // Asks the removal question; `si` runs only on confirmation.
  void ChiediTogli(const std::string& titolo, const std::string& nome, std::function<void()> si);
  // Subscribes the service's change event: each raise posts `aggiorna` to the interface thread.
  void Segui(WEvento<>& evento, std::function<void()> aggiorna);

  // A service call as a job at user priority; `poi` runs on the interface thread while the window
  // is open (with the value, or the failure's text when it failed).
  template <class F, class P>
  void Lavoro(const char* nome, F lavoro, P poi, std::function<void(const std::string&)> fallito = {}) {
    if (!worker_) return;
    VelLavoroUi(
        *worker_, 0, this, std::move(lavoro),
        [this, poi = std::move(poi), fallito = std::move(fallito)](auto esito) mutable {
          if (esito.Valore)
            poi(std::move(*esito.Valore));
          else if (fallito)
            fallito(TestoFallito(esito.Errore));
          else
            ScriviStato(TestoFallito(esito.Errore));
        },
        std::string(nome));
  }
  static std::string TestoFallito(std::exception_ptr e);

  void closeEvent(QCloseEvent* e) override;
  // Escape closes the window, as its button "Chiudi" does.
  void keyPressEvent(QKeyEvent* e) override;

  VelWorker* worker_;
  QComboBox* scelta_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* bersaglio_ = nullptr;
  QListWidget* lista_ = nullptr;
  QLabel* stato_ = nullptr;

 private:
  void Smetti();

  QVBoxLayout* pila_ = nullptr;
  QGridLayout* modulo_ = nullptr;
  int righe_ = 0;
  WEvento<>* evento_ = nullptr;
  WEvento<>::Id iscrizione_ = 0;
  std::shared_ptr<std::function<void()>> aggiorna_;
};

// The account list of the windows whose service keeps a list of accounts (each with an Id): the
// chooser filled from the service, the chosen account shown in the form, "new" emptying the form,
// the first showing loading the list. Finestra is the window (built from its Ambiente), Account
// the service's account record.
template <class Finestra, class Account, class Ambiente>
class VelFinestraAccount : public VelFinestraChat {
 public:
  // Makes the window (deleted when closed), shows it and returns it.
  static Finestra* Apri(QWidget* proprietario, Ambiente a) {
    auto* w = new Finestra(std::move(a), proprietario);
    w->show();
    return w;
  }

  // Reads the accounts again and shows the one with `id` (the first when there is none or it is
  // gone; nothing for an empty list).
  void Ricarica(const std::optional<std::string>& id) {
    if (!ConServizio()) return;
    elenco_ = LeggiAccount();
    std::vector<std::string> voci, ids;
    for (const auto& x : elenco_) {
      voci.push_back(Voce(*x));
      ids.push_back(x->Id);
    }
    AccountScelto(RiempiScelta(voci, ids, id));
  }
  void AccountScelto(int indice) {
    if (indice >= 0 && static_cast<size_t>(indice) < elenco_.size())
      Mostra(*elenco_[static_cast<size_t>(indice)]);
    else
      Mostra(std::nullopt);
  }
  void NuovoClic() {
    SvuotaScelta();
    Mostra(std::nullopt);
  }
  // Fills the form with an account, or empties it for a new one.
  virtual void Mostra(const std::optional<Account>& account) = 0;
  const std::optional<Account>& Mostrato() const { return mostrato_; }

 protected:
  using VelFinestraChat::VelFinestraChat;
  // Whether the service is there (not started yet: every action does nothing).
  virtual bool ConServizio() const = 0;
  virtual std::vector<std::shared_ptr<Account>> LeggiAccount() = 0;
  // The chooser's text of an account.
  virtual std::string Voce(const Account& account) const = 0;

  // Row 1: the account chooser showing the account chosen, and its button (`nuovo`) emptying the form.
  void RigaAccount(const std::string& nuovo) {
    RigaScelta(nuovo, [this](int i) { AccountScelto(i); }, [this] { NuovoClic(); });
  }

  void showEvent(QShowEvent* e) override {
    VelFinestraChat::showEvent(e);
    if (aperta_) return;
    aperta_ = true;
    Ricarica(std::nullopt);
  }

  std::vector<std::shared_ptr<Account>> elenco_;
  std::optional<Account> mostrato_;

 private:
  bool aperta_ = false;
};
