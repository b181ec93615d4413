#pragma once
// The watchdog of the user-interface thread: a background thread that posts a probe to the
// interface about every 200 ms, measures how long the probe takes to run, and writes a log line
// when the interface answered late (400 ms or more) or not at all for over 10 s, naming the
// operation in progress (VelOperazione). It only measures and logs.
//
// WUiSentinella is the measuring loop with everything injected (the poster that reaches the
// interface thread, the clock and its waits, the log); WUiWatchdog is the process-wide instance
// that the application starts once, after the interface kit has given it the poster.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/VelLagMeter.h"

// A manual-reset event that the probe sets.
class WSegnaleSonda {
 public:
  void Imposta();
  void Reimposta();
  bool Impostato() const;
  // Waits until set or until `limite` has passed (none: without limit); true when set.
  bool Attendi(std::optional<std::chrono::milliseconds> limite);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool impostato_ = false;
};

// The clock of the watchdog and its ways of waiting. The real one uses the monotonic clock.
class IWSentinellaTempo {
 public:
  virtual ~IWSentinellaTempo() = default;
  virtual std::chrono::steady_clock::time_point Adesso() = 0;
  virtual bool Attendi(WSegnaleSonda& segnale, std::optional<std::chrono::milliseconds> limite) = 0;
  virtual void Dormi(std::chrono::milliseconds durata) = 0;
  // The real clock (a process-wide instance).
  static IWSentinellaTempo& Reale();
};

class WUiSentinella {
 public:
  using Poster = std::function<void(std::function<void()>)>;
  using Registro = std::function<void(const std::string&)>;

  static constexpr std::chrono::milliseconds Soglia{400};
  static constexpr std::chrono::milliseconds Blocco{10'000};
  static constexpr std::chrono::milliseconds Pausa{200};
  static constexpr std::chrono::milliseconds Avvio{10'000};

  // `poster` queues a callable at the interface thread's highest priority; `registro` empty means
  // VelLog::Info. The start of the process is taken as now.
  WUiSentinella(Poster poster, IWSentinellaTempo& tempo, Registro registro = {});

  // One measuring pass (probe, waits, log lines, the pause after them).
  void Passo();
  // The probe's body, on the interface thread.
  void SondaArrivata() { segnale_->Imposta(); }
  // " durante: <name>", else " durante: avvio" in the first 10 s, else "".
  std::string Durante(const std::optional<std::string>& nome);
  VelLagMeter& Ritardi() { return ritardi_; }

 private:
  Poster poster_;
  IWSentinellaTempo& tempo_;
  Registro registro_;
  std::shared_ptr<WSegnaleSonda> segnale_ = std::make_shared<WSegnaleSonda>();
  VelLagMeter ritardi_{50};
  std::chrono::steady_clock::time_point inizio_;
};

class WUiWatchdog {
 public:
  // The poster to the interface thread's highest priority; the interface kit sets it before Avvia.
  static void ImpostaPoster(WUiSentinella::Poster poster);
  // Starts the background thread "Velastro sentinella UI" once; later calls do nothing. Without a
  // poster nothing starts. True when this call started it.
  static bool Avvia();
  // The endless loop of the thread.
  [[noreturn]] static void Ciclo();
  static void SondaArrivata();
  static std::string Durante(const std::optional<std::string>& nome);
  static VelLagMeter& Ritardi();
};
