/*
 * Measures how promptly the interface thread runs a posted callable. Each pass of the background
 * thread resets a shared event, posts a probe that sets it, waits in stages, logs a late answer,
 * records the delay and pauses. A pass ends only after the event is set, so a blocked interface
 * does not collect a queue of probes. The process-wide state is created on first use, and its
 * mutex guards the poster and the started flag.
 */
#include "ui/logica/WUiWatchdog.h"

#include <pthread.h>

#include <cmath>
#include <thread>

#include "engine/core/VelOperazione.h"
#include "foundation/app/VelLog.h"

void WSegnaleSonda::Imposta() {
  {
    std::lock_guard lk(m_);
    impostato_ = true;
  }
  cv_.notify_all();
}

void WSegnaleSonda::Reimposta() {
  std::lock_guard lk(m_);
  impostato_ = false;
}

bool WSegnaleSonda::Impostato() const {
  std::lock_guard lk(m_);
  return impostato_;
}

// The condition is tested before sleeping and after each wake-up, so an event set before the call
// and a spurious wake-up are both handled.
bool WSegnaleSonda::Attendi(std::optional<std::chrono::milliseconds> limite) {
  std::unique_lock lk(m_);
  if (!limite) {
    cv_.wait(lk, [this] { return impostato_; });
    return true;
  }
  return cv_.wait_for(lk, *limite, [this] { return impostato_; });
}

namespace {

class WUiWatchdogTempoReale final : public IWSentinellaTempo {
 public:
  std::chrono::steady_clock::time_point Adesso() override { return std::chrono::steady_clock::now(); }
  bool Attendi(WSegnaleSonda& segnale, std::optional<std::chrono::milliseconds> limite) override {
    return segnale.Attendi(limite);
  }
  void Dormi(std::chrono::milliseconds durata) override { std::this_thread::sleep_for(durata); }
};

}  // namespace

IWSentinellaTempo& IWSentinellaTempo::Reale() {
  static auto* tempo = new WUiWatchdogTempoReale;  // used by a thread that outlives exit's destructors
  return *tempo;
}

WUiSentinella::WUiSentinella(Poster poster, IWSentinellaTempo& tempo, Registro registro)
    : poster_(std::move(poster)), tempo_(tempo), registro_(std::move(registro)), inizio_(tempo.Adesso()) {
  // An empty function is replaced here, so Passo can call registro_ without testing it.
  if (!registro_) registro_ = [](const std::string& riga) { VelLog::Info(riga); };
}

// A known name wins even during start-up. The leading space lets callers append the result as it
// is.
std::string WUiSentinella::Durante(const std::optional<std::string>& nome) {
  if (nome) return " durante: " + *nome;
  if (tempo_.Adesso() - inizio_ < Avvio) return " durante: avvio";
  return {};
}

void WUiSentinella::Passo() {
  // Must come before the post: a probe that ran first would have its signal wiped, and the
  // unlimited wait below would not end.
  segnale_->Reimposta();
  const auto t0 = tempo_.Adesso();
  std::optional<std::string> nome = VelOperazione::Attuale();
  // The probe holds the event, not the watchdog: a probe run late never reaches a freed object.
  poster_([s = segnale_] { s->Imposta(); });
  if (!tempo_.Attendi(*segnale_, Soglia)) {
    // Asked again after 400 ms, as the operation now running is the likelier cause; if there is
    // none, the name from the start of the pass stays.
    if (auto ora = VelOperazione::Attuale()) nome = std::move(ora);
    if (!tempo_.Attendi(*segnale_, Blocco)) {
      registro_("interfaccia ferma da oltre 10 s" + Durante(nome));
      // A stop of 12.3 s thus writes two lines: one while it lasts, and one with 12300 ms once the
      // probe has run.
      tempo_.Attendi(*segnale_, std::nullopt);
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(tempo_.Adesso() - t0).count();
  ritardi_.Registra(ms);
  if (ms >= static_cast<double>(Soglia.count()))
    registro_("interfaccia ferma " + std::to_string(std::llround(ms)) + " ms" + Durante(nome));
  tempo_.Dormi(Pausa);
}

namespace {

struct WUiWatchdogStato {
  std::mutex m;
  WUiSentinella::Poster poster;
  bool avviato = false;
  // Created with the first use of the class: its start stands for the start of the process.
  WUiSentinella sentinella{[](std::function<void()> f) {
                             // The poster is copied under the lock and called outside it, so a
                             // slow poster does not hold up ImpostaPoster. Stato() is reached only
                             // when the lambda runs, not while the state is still being built.
                             std::unique_lock lk(Stato().m);
                             auto p = Stato().poster;
                             lk.unlock();
                             if (p) p(std::move(f));
                           },
                           IWSentinellaTempo::Reale()};
  static WUiWatchdogStato& Stato();
};

WUiWatchdogStato& WUiWatchdogStato::Stato() {
  // Never destroyed: the watchdog thread runs until the process ends and must not meet a state torn
  // down by the exit's destructors.
  static WUiWatchdogStato* s = new WUiWatchdogStato;
  return *s;
}

}  // namespace

void WUiWatchdog::ImpostaPoster(WUiSentinella::Poster poster) {
  auto& s = WUiWatchdogStato::Stato();
  std::lock_guard lk(s.m);
  s.poster = std::move(poster);
}

bool WUiWatchdog::Avvia() {
  auto& s = WUiWatchdogStato::Stato();
  std::lock_guard lk(s.m);
  // Test and flag share one lock, so two callers at once start a single thread.
  if (s.avviato || !s.poster) return false;
  s.avviato = true;
  std::thread t([] {
    pthread_setname_np(pthread_self(), "Velastro sentin");  // the kernel keeps 15 bytes
    Ciclo();
  });
  t.detach();  // a background thread: it never keeps the process alive
  return true;
}

void WUiWatchdog::Ciclo() {
  for (;;) WUiWatchdogStato::Stato().sentinella.Passo();
}

void WUiWatchdog::SondaArrivata() { WUiWatchdogStato::Stato().sentinella.SondaArrivata(); }

std::string WUiWatchdog::Durante(const std::optional<std::string>& nome) {
  return WUiWatchdogStato::Stato().sentinella.Durante(nome);
}

VelLagMeter& WUiWatchdog::Ritardi() { return WUiWatchdogStato::Stato().sentinella.Ritardi(); }
