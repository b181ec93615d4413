#pragma once
// A job on the application's runner whose outcome comes back to the interface thread: the job's
// value or its failure is handed to `poi` there, and only while the window that asked is still
// open (its guard, made on the interface thread, is read there only).

#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/core/VelWorker.h"
#include "ui/kit/VelPosterUi.h"

// The outcome of a background step: its value, or the failure it ended with.
template <class T>
struct VelEsitoUi {
  std::optional<T> Valore;
  std::exception_ptr Errore;
};

template <class F>
using VelValoreLavoroUi = std::conditional_t<std::is_void_v<std::invoke_result_t<F, std::stop_token>>, std::monostate,
                                             std::invoke_result_t<F, std::stop_token>>;

template <class F>
void VelLavoroUi(VelWorker& worker, int priorita, QObject* guardia, F lavoro,
                 std::function<void(VelEsitoUi<VelValoreLavoroUi<F>>)> poi,
                 std::optional<std::string> nome = std::nullopt) {
  using T = VelValoreLavoroUi<F>;
  auto g = std::make_shared<QPointer<QObject>>(guardia);
  try {
    (void)worker.Run(
        priorita,
        [lavoro = std::move(lavoro), poi = std::move(poi), g](std::stop_token st) mutable {
          VelEsitoUi<T> esito;
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, std::stop_token>>) {
              lavoro(st);
              esito.Valore = std::monostate{};
            } else {
              esito.Valore = lavoro(st);
            }
          } catch (...) {
            esito.Errore = std::current_exception();
          }
          VelPosterUi::Posta(
              [poi = std::move(poi), g, esito = std::move(esito)]() mutable {
                if (*g) poi(std::move(esito));
              },
              0);
        },
        std::move(nome));
  } catch (...) {
    // The runner is closed: the application is ending, nothing waits for this job.
  }
}
