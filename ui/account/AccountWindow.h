#pragma once
// The account editor: adds a mail account, edits one, or adds one found in a Thunderbird profile.
// The form follows the address (recognition of built-in providers and a network lookup after a
// typing pause), the protocol (port swap, what the sign-in kind shows) and the sign-in kind
// (password, app password, browser sign-in). Saving hands the record to the mail engine on the
// job runner, which verifies and stores it; a refused server certificate is shown with a button
// that accepts it and tries again. The window never writes the account list itself, never reads
// a stored password and keeps no typed one beyond the job that uses it.

#include <QDialog>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/posta/VelAutoConfig.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordAccount.h"
#include "security/stores/VelViste.h"
#include "ui/account/VelLavoriUi.h"
#include "ui/logica/VelAccountForm.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QTimer;
class QWidget;
class VelEspansore;
class VelPosta;
class VelWorker;
struct VelAccountTb;

// What the window reaches outside itself; empty members take the program's own.
struct VelAmbienteAccount {
  // The network lookup of an address's server parameters (VelAutoConfig::CercaAsync).
  std::function<std::optional<VelParametriServer>(const std::string&, std::stop_token)> Cerca;
  // The typing pause after which an address is looked up.
  std::chrono::milliseconds Pausa{800};
  // Opens a page in a private browser window (VelBrowser::ApriAnonimo) / in the browser.
  std::function<bool(const std::string&)> ApriAnonimo;
  std::function<bool(const std::string&)> ApriUrl;
  // The JMAP provider the editor knows: choosing JMAP turns its IMAP host into its API host.
  std::string ImapJmap = "imap.fastmail.com";
  std::string ApiJmap = "api.fastmail.com";
};

class AccountWindow : public QDialog {
 public:
  using Ambiente = VelAmbienteAccount;

  // Add mode without an account, edit mode with a detached copy of a stored one.
  AccountWindow(QWidget* proprietario, VelPosta& posta, VelWorker& worker, std::optional<VelAccount> account,
                Ambiente ambiente = {});
  // Add mode filled in from an account found in a Thunderbird profile.
  AccountWindow(QWidget* proprietario, VelPosta& posta, VelWorker& worker, const VelAccountTb& candidato,
                Ambiente ambiente = {});
  ~AccountWindow() override;

  // Builds the editor, opens it window-modally over its owner and deletes it when it closes;
  // `esito` is called once at closing with true when the account was stored.
  static AccountWindow* Apri(QWidget* proprietario, VelPosta& posta, VelWorker& worker,
                             std::optional<VelAccount> account, std::function<void(bool)> esito,
                             Ambiente ambiente = {});
  static AccountWindow* Apri(QWidget* proprietario, VelPosta& posta, VelWorker& worker, const VelAccountTb& candidato,
                             std::function<void(bool)> esito, Ambiente ambiente = {});

  // Called once when the window closes: true when the account was stored.
  std::function<void(bool)> Esito;
  bool Modifica() const { return modificato_.has_value(); }
  bool Salvato() const { return salvato_; }
  bool Occupato() const { return occupato_; }
  // A network lookup waits for its pause or runs.
  bool Cercando() const;
  // The record the form describes now.
  VelAccount Account() const;
  // The sign-in kind and the browser sign-in mode now.
  VelAutenticazione Autenticazione() const;
  bool ModoGoogle() const;

  void done(int r) override;

 protected:
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Costruisci();
  void ApriModifica();
  void Riconosci();
  void CambiaProtocollo();
  void AggiornaModo();
  void ScegliPassword();
  void FirmaPropriaCambiata();
  VelCampiAccount Campi() const;

  void CercaInRete(const std::string& indirizzo, bool completo);
  void AvviaRicerca();
  void VerificaESalva();
  void AccediConOAuth();
  void Esegui(const std::string& testo, std::function<std::optional<std::string>(std::stop_token)> lavoro);
  void ImpostaOccupato(bool occupato, const std::string& testo);
  void Mostra(const std::string& testo);
  void MostraCertificato();
  void AccettaCertificato();
  void PaginaAccesso(const std::string& indirizzo);

  VelPosta& posta_;
  VelWorker& worker_;
  Ambiente ambiente_;
  std::optional<VelAccount> modificato_;
  VelParametriServer parametri_;
  bool passwordScelta_ = false;
  bool utenteToccato_ = false;
  bool impostando_ = false;  // the window itself writes the user-name field
  VelMappa<std::string> certificati_;
  std::stop_source chiusura_;
  std::optional<std::stop_source> ricerca_;
  std::string indirizzoCercato_;
  std::optional<std::string> linkAccesso_;
  std::optional<VelCertificato> rifiutato_;
  std::string focoIniziale_;
  bool occupato_ = false;
  // Where the keyboard focus was when a verification began: it goes back there when the verification
  // ends (the fields and the button are disabled meanwhile, which moves the focus on).
  QPointer<QWidget> focoPrimaDellAttesa_;
  bool salvato_ = false;
  bool chiuso_ = false;
  WEvento<const std::string&>::Id iscrizione_ = 0;

  QScrollArea* scorri_ = nullptr;
  QLineEdit* indirizzo_ = nullptr;
  QLineEdit* nome_ = nullptr;
  QLabel* notaRiconoscimento_ = nullptr;
  QPushButton* accedi_ = nullptr;
  QPushButton* usaPassword_ = nullptr;
  QLabel* nonAttivo_ = nullptr;
  QWidget* sezionePassword_ = nullptr;
  QWidget* guida_ = nullptr;
  QLabel* etichettaPassword_ = nullptr;
  QLineEdit* password_ = nullptr;
  VelEspansore* server_ = nullptr;
  QComboBox* protocollo_ = nullptr;
  QLineEdit* serverImap_ = nullptr;
  QLineEdit* porta_ = nullptr;
  QComboBox* sicurezza_ = nullptr;
  QLineEdit* utente_ = nullptr;
  QWidget* pop3_ = nullptr;
  QCheckBox* lascia_ = nullptr;
  QSpinBox* giorni_ = nullptr;
  QLineEdit* serverSmtp_ = nullptr;
  QLineEdit* portaSmtp_ = nullptr;
  QComboBox* sicurezzaSmtp_ = nullptr;
  QLineEdit* utenteSmtp_ = nullptr;
  QLineEdit* passwordSmtp_ = nullptr;
  VelEspansore* firma_ = nullptr;
  QCheckBox* firmaPropria_ = nullptr;
  QPlainTextEdit* testoFirma_ = nullptr;
  QLabel* stato_ = nullptr;
  QWidget* boxAccesso_ = nullptr;
  QLabel* notaLink_ = nullptr;
  QWidget* boxCertificato_ = nullptr;
  QLabel* dettagliCertificato_ = nullptr;
  QPushButton* salva_ = nullptr;
  QTimer* pausa_ = nullptr;

  VelVitaUi vita_;
};
