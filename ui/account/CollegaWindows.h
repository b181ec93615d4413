#pragma once
// The three dialogs that connect the program to a remote service: calendars (Google, Microsoft 365,
// CalDAV, a published calendar), task lists (Microsoft To Do, CalDAV) and an address book (Google,
// Microsoft, CardDAV). Each button starts one job on the job runner; the dialog closes when the
// job reports no error and shows the error text otherwise. While a job runs the dialog's connect
// buttons are disabled, so one press links once. Addresses, server addresses and user names are
// trimmed; passwords go as typed. Closing a dialog does not stop its job: the service finishes or
// fails on its own, and nothing comes back to the closed dialog.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/account/VelLavoriUi.h"
#include "ui/kit/VelDialoghi.h"

class QLabel;
class QLineEdit;
class QPushButton;
class VelCalendario;
class VelPosta;
class VelWorker;

// The common part: fields, status note, the buttons disabled while a job runs.
class VelCollegaDialogo : public VelDialogo {
 public:
  VelCollegaDialogo(QWidget* proprietario, const QString& nome, int larghezza, int spaziatura, double notaPx,
                    bool statoRosso, VelWorker& worker, const char* nomeLavoro);
  bool InCorso() const { return inCorso_; }
  QLabel* Stato() const { return stato_; }

 protected:
  // A section: title, note, then the controls.
  void Sezione(const QString& titolo, const QString& nota, std::initializer_list<QWidget*> controlli);
  QLineEdit* Campo(const char* nome, const QString& segnaposto, bool password = false);
  QLabel* Etichetta(const QString& testo);
  QPushButton* Bottone(const char* nome, const QString& testo, bool principale, std::function<void()> clic);
  void AggiungiStato();
  // Shows `attesa`, disables the connect buttons, runs `lavoro` on the worker without a token.
  void Avvia(const std::string& attesa, std::function<std::optional<std::string>()> lavoro);
  // Emptied of surrounding white space.
  static std::string Rifilato(const QLineEdit* campo);
  static std::string Come(const QLineEdit* campo);

  std::vector<QPushButton*> bottoni_;
  // The fields too are disabled while a job runs.
  bool tutto_ = false;

 private:
  VelWorker& worker_;
  const char* nomeLavoro_;
  double notaPx_;
  bool inCorso_ = false;
  QLabel* stato_ = nullptr;
  VelVitaUi vita_;
};

class CollegaCalendarioWindow : public VelCollegaDialogo {
 public:
  CollegaCalendarioWindow(QWidget* proprietario, VelCalendario& calendario, VelWorker& worker);
  // Builds the dialog, opens it over its owner and deletes it when it closes.
  static CollegaCalendarioWindow* Apri(QWidget* proprietario, VelCalendario& calendario, VelWorker& worker);

 private:
  VelCalendario& calendario_;
};

class CollegaAttivitaWindow : public VelCollegaDialogo {
 public:
  CollegaAttivitaWindow(QWidget* proprietario, VelCalendario& calendario, VelWorker& worker);
  static CollegaAttivitaWindow* Apri(QWidget* proprietario, VelCalendario& calendario, VelWorker& worker);

 private:
  VelCalendario& calendario_;
};

class CollegaRubricaWindow : public VelCollegaDialogo {
 public:
  // `posta`: the mail engine, none while it has not started (the buttons then do nothing).
  CollegaRubricaWindow(QWidget* proprietario, VelPosta* posta, VelWorker& worker);
  static CollegaRubricaWindow* Apri(QWidget* proprietario, VelPosta* posta, VelWorker& worker);

 private:
  VelPosta* posta_;
};
