#pragma once
// The calendar windows over a real calendar service in a temporary folder, a fixed clock (Monday
// 2 March 2026, 10:00 in Rome) and a job runner of their own; helpers that wait for the interface
// to settle and that press and drag with the mouse.

#include <QApplication>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/VelWorker.h"
#include "foundation/base/WTempo.h"
#include "groupware/calservizio/VelCalendario.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/calendario/VelCalendarioUi.h"

namespace velcaluiprova {

// A local reading (the tests run with TZ=Europe/Rome).
inline int64_t L(int anno, int mese, int giorno, int ora = 0, int minuto = 0) {
  return WTempo::Ticks({anno, mese, giorno, ora, minuto, 0, 0});
}

// Runs the event loop until `condizione` holds; false after 30 s (a failure, never a timing rule).
template <class F>
bool Attendi(F condizione) {
  QDeadlineTimer limite(30000);
  while (!condizione()) {
    if (limite.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

inline void Mouse(QWidget* w, QEvent::Type tipo, QPoint globale, Qt::MouseButton pulsante, Qt::MouseButtons premuti) {
  QMouseEvent e(tipo, QPointF(w->mapFromGlobal(globale)), QPointF(globale), pulsante, premuti, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// A top-level window of the given kind whose object name matches, or null.
template <class W>
W* Finestra(const char* nome) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* x = qobject_cast<W*>(w); x && w->objectName() == nome && w->isVisible()) return x;
  return nullptr;
}

class ProvaCalendarioUi : public ::testing::Test {
 protected:
  // The application exists before any widget of a fixture.
  bool applicazione_ = (VelUiApp(), true);
  WOrologioFinto orologio_{WTempo::UtcDaLocale(L(2026, 3, 2, 10, 0))};
  veltest::CartellaTemporanea dir_;
  std::unique_ptr<VelCalendario> cal_ = std::make_unique<VelCalendario>(dir_ / "calendario", nullptr, orologio_);
  VelWorker worker_{2};
  VelContestoCalendario contesto_{*cal_, worker_, orologio_, nullptr, {}, {}, {}};
  std::string personale_;

  void SetUp() override {
    VelUiApp();
    personale_ = cal_->Calendari().at(0).Id;
  }
  void TearDown() override {
    // Jobs still queued finish before the service goes.
    worker_.Dispose();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  VelCalendario& C() { return *cal_; }

  std::string Evento(const std::string& titolo, int64_t inizio, int64_t fine, bool tuttoIlGiorno = false,
                     VelRipetizione ripetizione = VelRipetizione::Nessuna, const std::string& calendario = "") {
    auto m = C().Nuovo(calendario.empty() ? personale_ : calendario, inizio, true, fine, tuttoIlGiorno);
    m.Titolo = titolo;
    m.Avvisi.clear();
    m.Ripetizione = ripetizione;
    return C().Salva(m, VelAmbito::Tutte);
  }
  std::vector<VelOccorrenza> Righe(int64_t da, int64_t a) { return C().Occorrenze(da, a, false); }
  std::optional<VelOccorrenza> Trova(const std::string& titolo, int64_t da, int64_t a) {
    for (const auto& o : Righe(da, a))
      if (o.Titolo == titolo) return o;
    return std::nullopt;
  }
  void SoloLettura(const std::string& id, bool valore = true) {
    C().Store().Modifica(id, [&](WCalCalendario& d) {
      d.SoloLettura = valore;
      return true;
    });
  }
};

}  // namespace velcaluiprova
