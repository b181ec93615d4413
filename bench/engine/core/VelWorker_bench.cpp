// How quickly the job runner starts a user's action while background work keeps it busy, and how
// many jobs per second it dispatches.
//
//   Avvio/priorita:0   latency from Run to the start of a priority-0 job while every loop runs a
//                      blocking priority-3 job (2 ms, a socket read stand-in) and four times as many
//                      wait behind them: it waits only for a running job to end.
//   Avvio/priorita:3   the same job queued at priority 3, behind the backlog (what a first-come,
//                      first-served pool would give).
//   AvvioConAttivitaLunghe  the blocking work runs on VelAttivitaLunga threads instead: the loops
//                      are free and the latency is the bare dispatch cost.
//   Smistamento        throughput of trivial jobs; std::async per job as the reference.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/VelAttivitaLunga.h"
#include "engine/core/VelWorker.h"
#include "foundation/base/WAttesa.h"

using namespace std::chrono_literals;
using Orologio = std::chrono::steady_clock;

namespace {

void AttendiFinche(const std::atomic<int>& v, int almeno) {
  while (v.load() < almeno) std::this_thread::yield();
}

void Avvio(benchmark::State& stato) {
  const int priorita = static_cast<int>(stato.range(0));
  VelWorker w;
  const int loops = w.Loops();
  for (auto _ : stato) {
    std::stop_source arretrato;
    std::atomic<int> avviati{0};
    std::vector<std::future<void>> fondo;
    for (int i = 0; i < loops * 5; ++i)
      fondo.push_back(w.Run(
          3,
          [&](std::stop_token st) {
            ++avviati;
            WDormi(st, 2ms);
          },
          arretrato.get_token(), "fondo"));
    AttendiFinche(avviati, loops);

    const auto t0 = Orologio::now();
    auto f = w.Run(priorita, [] { return Orologio::now(); }, "azione");
    const auto partito = f.get();
    stato.SetIterationTime(std::chrono::duration<double>(partito - t0).count());

    arretrato.request_stop();
    for (auto& x : fondo) {
      try {
        x.get();
      } catch (...) {
      }
    }
  }
  stato.counters["loop"] = loops;
}
BENCHMARK(Avvio)->ArgName("priorita")->Arg(0)->Arg(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

void AvvioConAttivitaLunghe(benchmark::State& stato) {
  VelWorker w;
  std::vector<std::unique_ptr<VelAttivitaLunga>> ascolto;
  std::atomic<int> inAscolto{0};
  for (int i = 0; i < w.Loops() + 2; ++i)
    ascolto.push_back(std::make_unique<VelAttivitaLunga>("idle", [&](std::stop_token st) {
      ++inAscolto;
      WDormi(st, 24h);
    }));
  AttendiFinche(inAscolto, w.Loops() + 2);
  for (auto _ : stato) {
    const auto t0 = Orologio::now();
    const auto partito = w.Run(0, [] { return Orologio::now(); }).get();
    stato.SetIterationTime(std::chrono::duration<double>(partito - t0).count());
  }
  stato.counters["loop"] = w.Loops();
}
BENCHMARK(AvvioConAttivitaLunghe)->UseManualTime()->Unit(benchmark::kMicrosecond);

constexpr int kLavori = 10000;

void Smistamento(benchmark::State& stato) {
  VelWorker w(static_cast<int>(stato.range(0)));
  std::vector<std::future<int>> f;
  f.reserve(kLavori);
  for (auto _ : stato) {
    f.clear();
    for (int i = 0; i < kLavori; ++i) f.push_back(w.Run(i % 4, [i] { return i; }));
    long somma = 0;
    for (auto& x : f) somma += x.get();
    benchmark::DoNotOptimize(somma);
  }
  stato.SetItemsProcessed(stato.iterations() * kLavori);
  stato.counters["loop"] = w.Loops();
}
BENCHMARK(Smistamento)->ArgName("loop")->Arg(1)->Arg(2)->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond);

void SmistamentoStdAsync(benchmark::State& stato) {
  std::vector<std::future<int>> f;
  f.reserve(kLavori);
  for (auto _ : stato) {
    f.clear();
    for (int i = 0; i < kLavori; ++i) f.push_back(std::async(std::launch::async, [i] { return i; }));
    long somma = 0;
    for (auto& x : f) somma += x.get();
    benchmark::DoNotOptimize(somma);
  }
  stato.SetItemsProcessed(stato.iterations() * kLavori);
}
BENCHMARK(SmistamentoStdAsync)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
