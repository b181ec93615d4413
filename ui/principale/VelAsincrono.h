#pragma once
// Work handed to the job runner whose outcome comes back to the interface thread: the job runs on a
// worker loop, then `ok` (with the result) or `errore` (with the failure) runs on the interface
// thread, but only while `guardia` still exists. A job whose token was stopped before its turn is
// never called and reports nothing (a newer load took over); a job cancelled by the runner's
// closing reports nothing either.

#include <QObject>
#include <QPointer>

#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/core/VelWorker.h"
#include "ui/kit/VelPosterUi.h"

namespace velasincrono {

template <class F>
using Risultato = std::invoke_result_t<F&, std::stop_token>;

}  // namespace velasincrono

template <class F, class Ok, class Errore>
void VelDopo(VelWorker& worker, int priorita, QObject* guardia, F lavoro, Ok ok, Errore errore,
             std::stop_token token = {}, std::optional<std::string> nome = std::nullopt) {
  using R = velasincrono::Risultato<F>;
  QPointer<QObject> g(guardia);
  auto corpo = [g, lavoro = std::move(lavoro), ok = std::move(ok),
                errore = std::move(errore)](std::stop_token st) mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        lavoro(st);
        VelPosterUi::Posta(
            [g, ok]() mutable {
              if (g) ok();
            },
            0);
      } else {
        auto r = std::make_shared<R>(lavoro(st));
        VelPosterUi::Posta(
            [g, ok, r]() mutable {
              if (g) ok(std::move(*r));
            },
            0);
      }
    } catch (...) {
      auto e = std::current_exception();
      VelPosterUi::Posta(
          [g, errore, e]() mutable {
            if (g) errore(e);
          },
          0);
    }
  };
  try {
    (void)worker.Run(priorita, std::move(corpo), std::move(token), std::move(nome));
  } catch (const WGiaChiuso&) {
    // The runner is closed: the application is ending.
  }
}
