#pragma once
// How the windows of this library hand slow work away and get its result back on the interface
// thread: a job on the application's job runner, or a thread of the window's own for the long
// import steps. The result comes back through the interface poster and is dropped when the
// window has gone meanwhile (VelVitaUi), so a late answer never touches a destroyed widget.

#include <QtGlobal>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/VelWorker.h"
#include "foundation/app/VelLog.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelPosterUi.h"

// The life of a window as seen by callbacks that come back to it: alive until its destructor.
class VelVitaUi {
 public:
  VelVitaUi() : vivo_(std::make_shared<std::atomic<bool>>(true)) {}
  ~VelVitaUi() { vivo_->store(false); }
  VelVitaUi(const VelVitaUi&) = delete;
  VelVitaUi& operator=(const VelVitaUi&) = delete;
  using Segno = std::shared_ptr<std::atomic<bool>>;
  // What a background job keeps of the owner: a copy outlives the owner and says it has gone.
  Segno Vivo() const { return vivo_; }
  // Queues f for the interface thread; it runs only while the owner lives. Any thread.
  void Posta(std::function<void()> f, int priorita = Qt::NormalEventPriority) const {
    Posta(vivo_, std::move(f), priorita);
  }
  static void Posta(const Segno& vivo, std::function<void()> f, int priorita = Qt::NormalEventPriority) {
    VelPosterUi::Posta(
        [v = vivo, f = std::move(f)] {
          if (v->load()) f();
        },
        priorita);
  }

 private:
  std::shared_ptr<std::atomic<bool>> vivo_;
};


// Runs `lavoro(token)` as a job of `worker` and hands its outcome to `fine` on the interface
// thread while `vita`'s owner lives. A job whose token stopped before its turn never runs and
// reports nothing; so does a runner that is already closed.
template <class T, class F>
void VelSulWorker(VelWorker& worker, int priorita, const VelVitaUi& vita, std::stop_token token, F lavoro,
                  std::function<void(VelEsitoUi<T>)> fine) {
  try {
    (void)worker.Run(
        priorita,
        [vivo = vita.Vivo(), lavoro = std::move(lavoro), fine = std::move(fine)](std::stop_token t) mutable {
          auto esito = std::make_shared<VelEsitoUi<T>>();
          try {
            esito->Valore.emplace(lavoro(t));
          } catch (...) {
            esito->Errore = std::current_exception();
          }
          VelVitaUi::Posta(vivo, [fine = std::move(fine), esito] { fine(std::move(*esito)); });
        },
        token);
  } catch (...) {
    VelLog::Errore("lavoro non avviato", std::current_exception());
  }
}

// Threads of a window for its long steps (profile reads, copies): each step runs on a thread of
// its own; the destructor asks them to stop and waits for them.
class VelSfondoUi {
 public:
  VelSfondoUi() = default;
  ~VelSfondoUi() {
    for (auto& f : fili_) f.filo.request_stop();
    fili_.clear();
  }
  VelSfondoUi(const VelSfondoUi&) = delete;
  VelSfondoUi& operator=(const VelSfondoUi&) = delete;

  template <class T, class F>
  void Avvia(const VelVitaUi& vita, F lavoro, std::function<void(VelEsitoUi<T>)> fine) {
    Pota();
    auto finito = std::make_shared<std::atomic<bool>>(false);
    Filo f;
    f.finito = finito;
    f.filo = std::jthread([vivo = vita.Vivo(), lavoro = std::move(lavoro), fine = std::move(fine), finito](std::stop_token t) mutable {
      auto esito = std::make_shared<VelEsitoUi<T>>();
      try {
        esito->Valore.emplace(lavoro(t));
      } catch (...) {
        esito->Errore = std::current_exception();
      }
      VelVitaUi::Posta(vivo, [fine = std::move(fine), esito] { fine(std::move(*esito)); });
      finito->store(true);
    });
    fili_.push_back(std::move(f));
  }

 private:
  struct Filo {
    std::jthread filo;
    std::shared_ptr<std::atomic<bool>> finito;
  };
  void Pota() {
    for (auto it = fili_.begin(); it != fili_.end();)
      it = it->finito->load() ? fili_.erase(it) : std::next(it);
  }
  std::vector<Filo> fili_;
};
