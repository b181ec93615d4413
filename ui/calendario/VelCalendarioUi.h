#pragma once
// What the calendar tab, the event editor, the reminder pop-up and the tasks tab share: the services
// they are given, the one way they run service calls off the interface thread, and small painted
// pieces (colour swatches, the colour of an event).

#include <QColor>
#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "engine/core/VelWorker.h"
#include "foundation/base/WTempo.h"

class QDateEdit;
class QWidget;
class VelCalendario;
class VelSettings;

// The services of the calendar windows. Everything referenced outlives the windows.
struct VelContestoCalendario {
  VelCalendario& Servizio;
  VelWorker& Worker;
  // "Today" and the current time of the views, the editor and the pop-ups.
  const WOrologio& Orologio = WOrologio::Sistema();
  // The stored view choice; may be null (the choice then lasts for the run only).
  VelSettings* Impostazioni = nullptr;
  // Opens the dialog that links a remote calendar, modal over the given window (the account
  // windows provide it; empty: the button does nothing).
  std::function<void(QWidget*)> CollegaCalendario;
  // The same for a remote task list.
  std::function<void(QWidget*)> CollegaElenco;
  // Opens the mail with this Message-ID in a message window (AllegatiWindow::ApriMailDaMessageId).
  std::function<void(const std::string&)> ApriMailDaMessageId;

  int64_t AdessoLocale() const { return WTempo::LocaleDaUtc(Orologio.UtcTicks()); }
};

class VelCalendarioUi {
 public:
  // Runs `lavoro` as a priority-0 job. What it returns runs afterwards on the interface thread,
  // unless `guardia` is gone by then; a failure's message goes to `errore` the same way (logged
  // when no handler is given). The job holds no pointer to any widget.
  static void Esegui(VelWorker& worker, QObject* guardia, std::function<std::function<void()>()> lavoro,
                     std::function<void(const std::string&)> errore = {}, int priorita = 0);
  // The colour of a colour text ("#RRGGBB" or a name Qt knows), else the accent "#30C0E0"; with
  // the given alpha.
  static QColor Colore(const std::string& testo, int alfa = 255);
  // "background: rgba(...)" for a style sheet.
  static QString Rgba(const QColor& c);
  // A date picker that may hold no date: weeks from Monday, a pop-up calendar, "—" for no date.
  static QDateEdit* CampoData(int larghezza);
  // The picker's date, none when it holds no date.
  static std::optional<QDate> Data(const QDateEdit* campo);
  // Clears the picker.
  static void SvuotaData(QDateEdit* campo);
  // Local ticks ↔ the date of a picker.
  static QDate DaTicks(int64_t locale);
  static int64_t ATicks(const QDate& d, int minuti = 0);
  // A round swatch of the given size filled with the colour.
  static QWidget* Pallino(const QColor& c, int lato = 10);
};
