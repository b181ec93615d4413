#pragma once
// The application's background job runner. Windows, the main window's periodic jobs, the assistant
// server and the engine's callers hand short work to it as jobs instead of starting threads of
// their own. One queue, ordered by priority and then by arrival, is served by a fixed number of
// worker loops; each caller gets a std::future that completes with the job's result.
//
// Priorities, as callers use them:
//   0  an action the user is waiting for ("salva allegato", "pdf della mail", ...)
//   1  loading what the user is looking at ("albero delle cartelle", ...)
//   2  prefetching what the user is likely to look at next
//   3  background work ("posta nuova", "feed", ...)
//
// A loop runs one job at a time, so a job that blocks on the network keeps its loop busy. Work that
// blocks for long stretches (the timed mail pass, IDLE listeners, chat connection loops) must not
// run here: with two loops on a small machine it would starve the user's own actions. Such work
// runs on a thread of its own through VelAttivitaLunga (engine/core/VelAttivitaLunga.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"

class VelWorker {
 public:
  struct Opzioni {
    // Number of loops; 0 or less means max(processors − 1, 2).
    int loops = 0;
    // Clock that times the jobs (waiting and running); null means the system clock.
    std::shared_ptr<const WOrologio> orologio;
    // Where the slow-job lines go; empty means VelLog::Info. Called on a loop thread.
    std::function<void(std::string_view)> registro;
    // How long Dispose waits for busy loops to finish their current job.
    std::chrono::milliseconds attesaChiusura{2000};
  };

  // Starts `loops` loops at once (0 or less: max(processors − 1, 2)).
  explicit VelWorker(int loops = 0);
  explicit VelWorker(Opzioni opzioni);
  // Calls Dispose.
  ~VelWorker();
  VelWorker(const VelWorker&) = delete;
  VelWorker& operator=(const VelWorker&) = delete;

  // Queues `funzione` and returns at once. `funzione` is called on a loop with `token` (it may also
  // take no argument); it may return a value, nothing, or a std::future<T>, which the loop then
  // waits for (the job keeps its loop until that future is ready). The returned future gives the
  // result, rethrows the job's exception, or throws WAnnullato when `token` was cancelled before
  // the job's turn came (the job is then never called) or when the runner was disposed with the
  // job still queued. `nome` is a short Italian name for the log; most jobs carry none.
  // Any thread may call this. Throws WGiaChiuso after Dispose.
  template <class F>
  auto Run(int priorita, F&& funzione, std::stop_token token = {},
           std::optional<std::string> nome = std::nullopt);
  template <class F>
  auto Run(int priorita, F&& funzione, std::optional<std::string> nome) {
    return Run(priorita, std::forward<F>(funzione), std::stop_token{}, std::move(nome));
  }

  // Jobs queued and not yet started.
  size_t InCoda() const { return ContaInCoda(); }
  size_t ContaInCoda() const;
  // Number of loops this runner started.
  int Loops() const { return loops_; }

  // Stops the runner: idle loops end at once, busy loops after their current job. Jobs still queued
  // complete as cancelled (WAnnullato) without running. Waits for the loops for at most the closing
  // wait (2 s); a loop still busy after that is left to finish on its own, and it keeps the shared
  // state it uses alive until it ends. Idempotent: a second call waits for the first to finish.
  // Safe to call from inside a job (that job's own loop is then not waited for).
  void Dispose();

  // Expires once this runner is destroyed and the last loop has ended. Lets shut-down code and
  // tests wait for loops that outlived Dispose's wait.
  std::weak_ptr<const void> Traccia() const { return stato_; }

  struct Lavoro;
  struct Stato;

 private:
  void Accoda(std::unique_ptr<Lavoro> lavoro);

  std::shared_ptr<Stato> stato_;
  std::vector<std::thread> fili_;
  int loops_ = 0;
  std::chrono::milliseconds attesaChiusura_{2000};
  std::mutex chiusura_;
  bool disposto_ = false;
};

// One queued job, with its result type erased.
struct VelWorker::Lavoro {
  int priorita = 0;
  uint64_t sequenza = 0;
  std::optional<std::string> nome;
  std::stop_token token;
  std::chrono::steady_clock::time_point inCoda;

  virtual ~Lavoro() = default;
  // Calls the job and completes its future. True when the job returned normally, false when it
  // threw (the future then holds the exception).
  virtual bool Esegui() noexcept = 0;
  // Completes the future as cancelled without calling the job.
  virtual void Annulla() noexcept = 0;
};

namespace detail {

template <class F>
decltype(auto) ChiamaLavoro(F& f, std::stop_token token) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>)
    return f(std::move(token));
  else
    return f();
}

template <class R>
struct RisultatoLavoro {
  using Tipo = R;
};
template <class T>
struct RisultatoLavoro<std::future<T>> {
  using Tipo = T;
};

template <class F, class T>
class LavoroDi final : public VelWorker::Lavoro {
 public:
  explicit LavoroDi(F f) : f_(std::move(f)) {}
  std::future<T> Futuro() { return promessa_.get_future(); }

  bool Esegui() noexcept override {
    try {
      using R = decltype(ChiamaLavoro(f_, token));
      if constexpr (std::is_void_v<R>) {
        ChiamaLavoro(f_, token);
        promessa_.set_value();
      } else if constexpr (!std::is_same_v<typename RisultatoLavoro<R>::Tipo, R>) {
        auto futuro = ChiamaLavoro(f_, token);
        if constexpr (std::is_void_v<T>) {
          futuro.get();
          promessa_.set_value();
        } else {
          promessa_.set_value(futuro.get());
        }
      } else {
        promessa_.set_value(ChiamaLavoro(f_, token));
      }
      return true;
    } catch (...) {
      promessa_.set_exception(std::current_exception());
      return false;
    }
  }

  void Annulla() noexcept override {
    try {
      promessa_.set_exception(std::make_exception_ptr(WAnnullato("Operazione annullata")));
    } catch (...) {
    }
  }

 private:
  F f_;
  std::promise<T> promessa_;
};

}  // namespace detail

template <class F>
auto VelWorker::Run(int priorita, F&& funzione, std::stop_token token,
                    std::optional<std::string> nome) {
  using Fn = std::decay_t<F>;
  using R = decltype(detail::ChiamaLavoro(std::declval<Fn&>(), std::stop_token{}));
  using T = typename detail::RisultatoLavoro<R>::Tipo;
  auto lavoro = std::make_unique<detail::LavoroDi<Fn, T>>(Fn(std::forward<F>(funzione)));
  lavoro->priorita = priorita;
  lavoro->token = std::move(token);
  lavoro->nome = std::move(nome);
  std::future<T> futuro = lavoro->Futuro();
  Accoda(std::move(lavoro));
  return futuro;
}
