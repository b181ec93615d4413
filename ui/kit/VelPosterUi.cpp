/*
 * Callables from other threads are wrapped in a custom Qt event and run one at a time by a single
 * receiver object. That receiver belongs to the application object and lives on the thread that
 * called Installa. A mutex guards the pointer to it across installing, posting and destruction;
 * work posted while the pointer is null is dropped.
 */
#include "ui/kit/VelPosterUi.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <mutex>

#include "foundation/app/VelLog.h"
#include "ui/logica/WUiWatchdog.h"

namespace {

const QEvent::Type VelPosterTipo = static_cast<QEvent::Type>(QEvent::registerEventType());

class VelPosterEvento final : public QEvent {
 public:
  explicit VelPosterEvento(std::function<void()> f) : QEvent(VelPosterTipo), azione(std::move(f)) {}
  std::function<void()> azione;
};

class VelPosterRicevitore;
std::mutex VelPosterMutex;
VelPosterRicevitore* VelPosterAttivo = nullptr;

class VelPosterRicevitore final : public QObject {
 public:
  explicit VelPosterRicevitore(QObject* padre) : QObject(padre) {}
  // Runs when the application object deletes its children; later calls of Posta then find no
  // receiver.
  ~VelPosterRicevitore() override {
    std::lock_guard lk(VelPosterMutex);
    if (VelPosterAttivo == this) VelPosterAttivo = nullptr;
  }
  bool event(QEvent* e) override {
    if (e->type() != VelPosterTipo) return QObject::event(e);
    auto& f = static_cast<VelPosterEvento*>(e)->azione;
    // An exception must not travel through Qt's event loop, so it is logged here and the following
    // events still run.
    try {
      if (f) f();
    } catch (...) {
      VelLog::Errore("eccezione in un'azione dell'interfaccia", std::current_exception());
    }
    return true;
  }
};

}  // namespace

void VelPosterUi::Installa() {
  std::lock_guard lk(VelPosterMutex);
  if (VelPosterAttivo || !QCoreApplication::instance()) return;
  VelPosterAttivo = new VelPosterRicevitore(QCoreApplication::instance());
}

void VelPosterUi::Posta(std::function<void()> f, int priorita) {
  std::lock_guard lk(VelPosterMutex);
  // Posting under the lock: the receiver cannot be destroyed in between (its destructor takes it).
  if (!VelPosterAttivo) return;
  // Qt takes ownership of the event and deletes it after delivery.
  QCoreApplication::postEvent(VelPosterAttivo, new VelPosterEvento(std::move(f)), priorita);
}

std::function<void(std::function<void()>)> VelPosterUi::Batcher() {
  return [](std::function<void()> f) { Posta(std::move(f), Qt::LowEventPriority); };
}

std::function<void(std::function<void()>)> VelPosterUi::Sonda() {
  return [](std::function<void()> f) { Posta(std::move(f), Qt::HighEventPriority); };
}

void VelPosterUi::AvviaSentinella() {
  // The receiver has to exist before the watchdog starts, or its first probes would be dropped.
  Installa();
  WUiWatchdog::ImpostaPoster(Sonda());
  (void)WUiWatchdog::Avvia();
}
