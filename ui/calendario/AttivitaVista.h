#pragma once
// The tasks tab: the task lists, the tasks of the chosen list (quick add, done, search, show done)
// and the card of the chosen task (title, due date, priority, notes, the mail it came from, delete).
// A plain widget the main window's tab hosts. Reads and writes go through the calendar service on
// the job runner; a burst of the service's change events gives one redraw 200 ms after the last.

#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordAttivita.h"
#include "ui/calendario/VelCalendarioUi.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

class AttivitaVista : public QWidget {
 public:
  explicit AttivitaVista(const VelContestoCalendario& contesto, QWidget* parent = nullptr);
  // Saves a card edit still in progress (as leaving the box would).
  ~AttivitaVista() override;

  // The search text of the main window (trimmed here), then a redraw.
  void Filtro(const std::string& testo);
  // Reads the lists and tasks again and redraws, keeping the selection.
  void Aggiorna();
  std::string ElencoCorrente() const;
  // Writes the card back when something changed (title, due date, priority, notes).
  void SalvaScheda();
  // Adds a task with this title to the current list.
  void AggiuntaRapida(const std::string& titolo);
  void Spunta(const std::string& uid, bool fatta);
  void EliminaScheda();

  // The redraws that ran so far (tests wait on it).
  uint32_t Disegni() const { return disegni_; }
  QTimer* Timer() const { return timer_; }
  QListWidget* Elenchi() const { return elenchi_; }
  QListWidget* Compiti() const { return compiti_; }
  // What a task row carries besides its text and its check box (done).
  static constexpr int RuoloUid = 0x0100;         // Qt::UserRole
  static constexpr int RuoloScadenza = 0x0101;    // the due label ("Oggi", "domani", "gio 5 mar")
  static constexpr int RuoloScaduta = 0x0102;     // open and due before today: the label in red
  std::optional<VelAttivita> Scheda() const { return scheda_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void Disegna(std::vector<VelElencoAttivita> elenchi, std::vector<int> aperte, std::vector<VelAttivita> attivita);
  void MostraScheda(const std::optional<VelAttivita>& a);
  // One row of the task list: plain items painted by the list's delegate, so that thousands of
  // tasks redraw quickly.
  QListWidgetItem* Riga(const VelAttivita& a);
  void Salva(VelAttivita a);

  VelContestoCalendario contesto_;
  std::vector<VelElencoAttivita> elenchiLetti_;
  std::vector<VelAttivita> mostrate_;
  std::string filtro_;
  std::optional<std::string> ricordata_;
  std::optional<VelAttivita> scheda_;
  uint32_t generazione_ = 0;
  uint32_t disegni_ = 0;
  uint64_t iscrizione_ = 0;

  QListWidget* elenchi_ = nullptr;
  QListWidget* compiti_ = nullptr;
  QLineEdit* rapida_ = nullptr;
  QCheckBox* fatte_ = nullptr;
  QWidget* carta_ = nullptr;
  QVBoxLayout* cartaLayout_ = nullptr;
  QLineEdit* titolo_ = nullptr;
  QDateEdit* scadenza_ = nullptr;
  QComboBox* priorita_ = nullptr;
  QPlainTextEdit* note_ = nullptr;
  QTimer* timer_ = nullptr;
};
