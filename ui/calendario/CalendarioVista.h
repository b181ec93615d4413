#pragma once
// The calendar tab: on the left the calendars (visibility, rename, delete, new, link) under the
// "Nuovo evento" button and the month picker; on the right one period of the visible calendars as a
// day or week grid, a month grid or a 60-day agenda, or the result of a search. A plain widget the
// main window's tab hosts; it reads through the calendar service on the job runner (the newest
// request draws, older ones are dropped) and follows the service's change event.

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "groupware/calservizio/VelCalendario.h"
#include "ui/calendario/VelCacheOccorrenze.h"
#include "ui/calendario/VelCalendarioUi.h"
#include "ui/logica/VelCalendarioRegole.h"

class EventoWindow;
class QCalendarWidget;
class QPushButton;
class QVBoxLayout;

// Where a dragged chip would start, from the pointer's global position; none off every target.
using VelBersaglioEvento = std::function<std::optional<int64_t>(const QPoint& globale)>;

// One column of a day or week grid: lays out its event boxes side by side where they overlap (see
// VelCalendarioRegole::Disponi) and its full-width lines at their minute (the hour lines are
// painted). Children carry their minutes in the properties "velMinuti", "velFine" and "velLinea".
class PannelloGiorno : public QWidget {
 public:
  PannelloGiorno(int64_t giorno, QWidget* parent = nullptr);
  int64_t Giorno() const { return giorno_; }
  static void Imposta(QWidget* figlio, double minuti, double fine, bool linea = false);
  QSize sizeHint() const override { return {0, 1152}; }
  QSize minimumSizeHint() const override { return {0, 1152}; }
  // Places every child for the current width.
  void Disponi();
  std::function<void(const QPoint&)> DoppioClic;
  std::function<void(const QPoint&)> RilascioDestro;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  int64_t giorno_;
};

// The coloured chip of one occurrence: opens it on a click, moves it when dragged onto a target.
class VelChipEvento : public QFrame {
 public:
  VelChipEvento(const VelOccorrenza& o, const std::string& etichetta, double carattere, QWidget* vista);
  const VelOccorrenza& Occorrenza() const { return occ_; }
  QString Testo() const;
  const VelStatoEtichetta& Stato() const { return stato_; }
  bool Trascinabile() const { return static_cast<bool>(Bersaglio); }
  // The pointer capture ended without a release (another window took it): back to rest.
  void PerdiCattura();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {10, sizeHint().height()}; }

  VelBersaglioEvento Bersaglio;
  std::function<void(const QPoint& globale)> AllaPressione;
  std::function<void(const VelOccorrenza&)> Apri;
  std::function<void(const VelOccorrenza&, int64_t)> Sposta;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void Riposa();
  VelOccorrenza occ_;
  std::string etichetta_;
  QString testo_;
  QWidget* vista_;
  QColor sfondo_, bordo_;
  QFont carattere_;
  VelStatoEtichetta stato_;
};

class CalendarioVista : public QWidget {
 public:
  explicit CalendarioVista(const VelContestoCalendario& contesto, QWidget* parent = nullptr);
  ~CalendarioVista() override;

  // Reloads the calendars and the period and redraws (leaves the search mode).
  void Aggiorna();
  // Search mode; an empty or blank text goes back to the period.
  void Cerca(const std::string& testo);
  void Sposta(int direzione);
  std::pair<int64_t, int64_t> Intervallo() const { return VelCalendarioRegole::Intervallo(vista_, data_); }
  // A view button: stores the choice and redraws on the same day.
  void ScegliVista(VelVistaCalendario vista);
  // The day view of that day, without storing the choice (day headers, "+N altri").
  void MostraGiorno(int64_t giorno);
  void VaiAOggi();
  void MostraCalendari(const std::vector<VelCalendarioVista>& righe);
  void NuovoCalendario();
  void RinominaCalendario(const VelCalendarioVista& c);
  void EliminaCalendario(const VelCalendarioVista& c);
  void ImpostaVisibile(const std::string& id, bool visibile);
  void NuovoEvento(int64_t inizio, bool tuttoIlGiorno);
  void Apri(const VelOccorrenza& o);
  void SpostaEvento(const VelOccorrenza& o, int64_t spostamento);

  // Content builders (each refresh builds a new one).
  QWidget* Ore(int64_t inizio, int giorni, const std::vector<VelOccorrenza>& righe);
  QWidget* Mese(int64_t inizio, const std::vector<VelOccorrenza>& righe);
  QWidget* Agenda(int64_t inizio, const std::vector<VelOccorrenza>& righe);
  QWidget* Risultati(const std::vector<VelOccorrenza>& righe);
  VelChipEvento* Etichetta(const VelOccorrenza& o, bool mostraOra, VelBersaglioEvento bersaglio, double carattere);

  int64_t Data() const { return data_; }
  void ImpostaData(int64_t giorno);
  VelVistaCalendario Vista() const { return vista_; }
  uint32_t Generazione() const { return generazione_; }
  // The requests that drew so far (tests wait on it).
  uint32_t Disegnate() const { return disegnate_; }
  QWidget* Contenuto() const { return contenuto_; }
  // The periods read and read ahead (the step before and after the one shown is read ahead once a
  // period is drawn, so a step draws without waiting for the service).
  VelCacheOccorrenze& Periodi() const { return *periodi_; }
  QString Titolo() const;
  QWidget* ElencoCalendari() const { return elenco_; }
  // Editors opened from the view are reported here (tests, the main window's focus).
  std::function<void(EventoWindow*)> EditorAperto;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void Disegna(QWidget* nuovo);
  void LeggiAvanti();
  QWidget* Finestra();

  VelContestoCalendario contesto_;
  std::shared_ptr<VelCacheOccorrenze> periodi_;
  int64_t data_;
  VelVistaCalendario vista_;
  uint32_t generazione_ = 0;
  uint32_t disegnate_ = 0;
  uint64_t iscrizione_ = 0;
  QWidget* contenuto_ = nullptr;
  QVBoxLayout* ospite_ = nullptr;
  QLabel* titolo_ = nullptr;
  QWidget* elenco_ = nullptr;
  QCalendarWidget* mini_ = nullptr;
  std::vector<std::pair<VelVistaCalendario, QPushButton*>> pulsanti_;
  int righeCalendari_ = 0;
};
