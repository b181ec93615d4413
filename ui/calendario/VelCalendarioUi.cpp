/*
 * Runs service work on the job runner and brings the result back to the interface thread, and
 * supplies the colour and date helpers of the calendar windows. The date functions share one
 * convention: a reserved minimum date stands for an empty picker, so filling, reading and clearing
 * must all go through it.
 */
#include "ui/calendario/VelCalendarioUi.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QEvent>
#include <QFrame>

#include "foundation/app/VelLog.h"
#include "ui/kit/VelPosterUi.h"

void VelCalendarioUi::Esegui(VelWorker& worker, QObject* guardia, std::function<std::function<void()>()> lavoro,
                             std::function<void(const std::string&)> errore, int priorita) {
  // The guard is tested inside the posted functions, just before they act, since the widget may go
  // while the job runs.
  QPointer<QObject> g(guardia);
  auto fallito = [g, errore](std::string testo) {
    VelPosterUi::Posta(
        [g, errore, testo = std::move(testo)] {
          if (!g) return;
          if (errore) errore(testo);
          else VelLog::Errore("calendario: " + testo);
        },
        Qt::NormalEventPriority);
  };
  try {
    (void)worker.Run(priorita, [g, lavoro = std::move(lavoro), fallito]() {
      try {
        auto seguito = lavoro();
        VelPosterUi::Posta(
            [g, seguito = std::move(seguito)] {
              if (g && seguito) seguito();
            },
            Qt::NormalEventPriority);
      } catch (const std::exception& e) {
        fallito(e.what());
      }
    });
  } catch (const std::exception& e) {
    // A job that could not be queued reports its failure by the same road as one that threw.
    fallito(e.what());
  }
}

QColor VelCalendarioUi::Colore(const std::string& testo, int alfa) {
  QColor c = QColor::fromString(QString::fromStdString(testo));
  if (!c.isValid()) c = QColor(0x30, 0xC0, 0xE0);
  // Set last, so it replaces an alpha given in the text itself.
  c.setAlpha(alfa);
  return c;
}

// Gives the colour value alone, with alpha from 0 to 255: the opaque accent becomes
// rgba(48,192,224,255).
QString VelCalendarioUi::Rgba(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QWidget* VelCalendarioUi::Pallino(const QColor& c, int lato) {
  auto* f = new QFrame;
  f->setFixedSize(lato, lato);
  f->setStyleSheet(QStringLiteral("background:%1;border-radius:%2px;").arg(Rgba(c)).arg(lato / 2));
  return f;
}

namespace velcalendarioui {
// A picker's "no date": its minimum, shown as "—".
const QDate Vuota(1900, 1, 1);

// A picker without a date opens its month sheet on the present month, not on January 1900.
class MeseDiOggi final : public QObject {
 public:
  // The picker is the parent, so the filter is deleted with it.
  explicit MeseDiOggi(QDateEdit* campo) : QObject(campo), campo_(campo) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show && campo_->date() == Vuota) {
      const QDate oggi = QDate::currentDate();
      campo_->calendarWidget()->setCurrentPage(oggi.year(), oggi.month());
    }
    // The event is not consumed, so the calendar still handles it.
    return false;
  }

 private:
  QDateEdit* campo_;
};
}  // namespace velcalendarioui

QDateEdit* VelCalendarioUi::CampoData(int larghezza) {
  auto* d = new QDateEdit;
  d->setCalendarPopup(true);
  d->calendarWidget()->setFirstDayOfWeek(Qt::Monday);
  // Qt shows the special text when the date equals the minimum, so the two settings work together.
  // A new picker starts at Qt's own default date; call SvuotaData to make it empty.
  d->setMinimumDate(velcalendarioui::Vuota);
  d->setSpecialValueText(QStringLiteral("—"));
  d->calendarWidget()->installEventFilter(new velcalendarioui::MeseDiOggi(d));
  d->setFixedWidth(larghezza);
  return d;
}

std::optional<QDate> VelCalendarioUi::Data(const QDateEdit* campo) {
  if (campo->date() == velcalendarioui::Vuota || !campo->date().isValid()) return std::nullopt;
  return campo->date();
}

void VelCalendarioUi::SvuotaData(QDateEdit* campo) { campo->setDate(velcalendarioui::Vuota); }

QDate VelCalendarioUi::DaTicks(int64_t locale) {
  const auto c = WTempo::Civile(locale);
  return QDate(c.Anno, c.Mese, c.Giorno);
}

// Counts from midnight of the day: 90 minutes gives 01:30. DaTicks drops the time of day, so a
// round trip returns midnight.
int64_t VelCalendarioUi::ATicks(const QDate& d, int minuti) {
  return WTempo::Ticks({d.year(), d.month(), d.day(), 0, 0, 0, 0}) + minuti * TicksPerMinuto;
}
