#pragma once
// The event editor: title, place, start and end, all day, repetition with its last day, up to five
// reminders added with the button, colour, calendar, notes and (shown only) organizer and attendees.
// It works on one VelEventoModifica that the calendar service builds and takes back; every service
// call (loading, saving, deleting) is a priority-0 job of the job runner, and the job works on a
// copy of the record, so closing the window while a save or a delete runs leaves that change whole.

#include <QDate>
#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "groupware/calservizio/VelCalendario.h"
#include "ui/calendario/VelCalendarioUi.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

class EventoWindow : public QDialog {
 public:
  // Builds the record from the service, on the job runner; none when the event no longer exists.
  using Costruttore = std::function<std::optional<VelEventoModifica>(VelCalendario&)>;

  // Loads the record and the calendars on the job runner, then opens the editor: window-modal over
  // `proprietario` when given (nothing opens when that window is gone meanwhile), else modeless.
  // `aperta` receives the window once shown (never called when there was no record).
  static void ApriAsync(QWidget* proprietario, const VelContestoCalendario& contesto, Costruttore costruttore,
                        std::function<void(EventoWindow*)> aperta = {});
  // The scope of a change to a recurring event: (confirmed, scope) when the question closes.
  static QDialog* ChiediAmbito(QWidget* proprietario, const std::string& domanda,
                               std::function<void(bool, VelAmbito)> esito);
  // For a new event: the first visible writable calendar, else the first writable one, else none
  // (the editor then refuses to save).
  static std::optional<std::string> CalendarioPerNuovo(const std::vector<VelCalendarioVista>& calendari);

  EventoWindow(QWidget* proprietario, const VelContestoCalendario& contesto, VelEventoModifica modello,
               const std::vector<VelCalendarioVista>& calendari);

  // Collects the form and saves it (asking the scope for an occurrence of a series); closes on
  // success, else shows the problem on the error line.
  void Salva();
  // Asks, deletes, and closes once the service is done.
  void Elimina();
  // Validates the form and writes it into the record; false (with the error shown) otherwise.
  bool Raccogli();
  // The lead time of the next reminder row.
  int ProssimoAnticipo() const;
  void AggiungiAvviso(const VelAvviso& avviso);

  const VelEventoModifica& Modello() const { return modello_; }
  std::optional<std::string> Destinazione() const { return destinazione_; }
  QString Errore() const;
  // True while a save or a delete runs.
  bool Occupato() const { return occupato_; }

  // The offered lead times (minutes) with their labels.
  static std::vector<std::pair<std::string, int>> Anticipi();

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void MostraErrore(const QString& testo);
  void AggiornaAvvisi();
  void PreparaColori();
  void AggiornaOre();
  void SalvaCon(VelAmbito ambito);

  VelContestoCalendario contesto_;
  VelEventoModifica modello_;
  std::vector<VelCalendarioVista> offerti_;
  std::optional<std::string> colore_;
  std::optional<std::string> destinazione_;
  bool occupato_ = false;

  QLineEdit* titolo_ = nullptr;
  QLineEdit* luogo_ = nullptr;
  QDateEdit* dataInizio_ = nullptr;
  QDateEdit* dataFine_ = nullptr;
  QLineEdit* oraInizio_ = nullptr;
  QLineEdit* oraFine_ = nullptr;
  QCheckBox* tuttoIlGiorno_ = nullptr;
  QComboBox* ripetizione_ = nullptr;
  QDateEdit* finoAl_ = nullptr;
  QWidget* righeAvvisi_ = nullptr;
  QVBoxLayout* listaAvvisi_ = nullptr;
  QPushButton* aggiungi_ = nullptr;
  QWidget* colori_ = nullptr;
  QComboBox* calendario_ = nullptr;
  QPlainTextEdit* note_ = nullptr;
  QLabel* errore_ = nullptr;
  std::optional<QDate> dataPrecedente_;
};
