// How long a caller waits to hand a text to the log, above all while the writer thread is stalled
// (a slow disk, a full pipe): the caller must never wait for it. Side by side, what a synchronous
// logger costs the caller for the same line (write(2), and write(2) plus fdatasync on every line).
//
// Run: build/<dir>/bench/foundation/base/bench_foundation_base_log

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/base/WLog.h"
#include "foundation/base/WTempo.h"

namespace {

using Orologio = std::chrono::steady_clock;

const std::string kTesto = "IMAP posta@example.org: INBOX sincronizzata, 12 nuovi messaggi, 3 flag aggiornati";

std::string CartellaTemporanea() {
  std::string modello = "/tmp/velastro-bench-XXXXXX";
  if (!mkdtemp(modello.data())) std::abort();
  return modello;
}

// The log on a temporary file, with the writer held at its first text (or slowed on every text).
class Sessione {
 public:
  enum class Scrittore { Fermo, Lento, Libero };

  explicit Sessione(Scrittore modo) : cartella_(CartellaTemporanea()) {
    WLog::ImpostaConsole([](std::string_view) {});  // the "Coda Piena" notes are not measured
    WLog::ImpostaGancioScrittore([this, modo] {
      if (modo == Scrittore::Fermo) {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return rilasciato_.load(); });
      } else if (modo == Scrittore::Lento && !rilasciato_.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    WLogImpostazioni imp;
    imp.Abilitato = true;
    imp.Prefisso = "Velastro";
    imp.Percorso = cartella_ + "/velastro.log";
    imp.SuFile = true;
    imp.Rotazione = true;
    imp.Colori = false;
    WLog::Imposta(imp);
    WLog::Start();
    if (modo == Scrittore::Fermo)
      while (WLog::InCoda() != 0) std::this_thread::yield();  // the writer holds the start line
  }

  ~Sessione() {
    {
      std::lock_guard lk(m_);
      rilasciato_ = true;
    }
    cv_.notify_all();
    WLog::Quit();
    WLog::ImpostaGancioScrittore(nullptr);
    WLog::ImpostaConsole(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(cartella_, ec);
  }

 private:
  std::string cartella_;
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> rilasciato_{false};
};

void Percentili(benchmark::State& state, std::vector<int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  auto p = [&](double q) { return static_cast<double>(ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]); };
  state.counters["p50_ns"] = p(0.50);
  state.counters["p99_ns"] = p(0.99);
  state.counters["p999_ns"] = p(0.999);
  state.counters["max_ns"] = static_cast<double>(ns.back());
}

template <class F>
void Misura(benchmark::State& state, F&& chiamata) {
  std::vector<int64_t> ns;
  ns.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Orologio::now();
    chiamata();
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Orologio::now() - t0).count());
  }
  Percentili(state, ns);
}

// Enqueue while the writer is stalled: the queue fills but is never full here.
void BM_Log_ScrittoreFermo(benchmark::State& state) {
  Sessione s(Sessione::Scrittore::Fermo);
  Misura(state, [] { WLog::Log(kTesto); });
}
BENCHMARK(BM_Log_ScrittoreFermo)->Iterations(90000)->Repetitions(3)->ReportAggregatesOnly(false);

// The writer needs 200 us per text (a slow disk): the caller does not feel it.
void BM_Log_ScrittoreLento(benchmark::State& state) {
  Sessione s(Sessione::Scrittore::Lento);
  Misura(state, [] { WLog::Log(kTesto); });
}
BENCHMARK(BM_Log_ScrittoreLento)->Iterations(90000);

// The queue holds 100000 texts: every further text is dropped at once.
void BM_Log_CodaPiena(benchmark::State& state) {
  Sessione s(Sessione::Scrittore::Fermo);
  while (WLog::InCoda() < WLog::CapacitaCoda) WLog::Log(kTesto);
  Misura(state, [] { WLog::Log(kTesto); });
}
BENCHMARK(BM_Log_CodaPiena)->Iterations(100000);

// The writer running freely on the file.
void BM_Log_ScrittoreLibero(benchmark::State& state) {
  Sessione s(Sessione::Scrittore::Libero);
  Misura(state, [] { WLog::Log(kTesto); });
}
BENCHMARK(BM_Log_ScrittoreLibero)->Iterations(90000);

// Four threads enqueue at once while the writer is stalled.
void BM_Log_QuattroFili_ScrittoreFermo(benchmark::State& state) {
  constexpr int kFili = 4;
  constexpr int kPerFilo = 20000;
  for (auto _ : state) {
    Sessione s(Sessione::Scrittore::Fermo);
    std::vector<std::vector<int64_t>> tempi(kFili);
    std::vector<std::thread> fili;
    std::atomic<int> pronti{0};
    const auto inizio = Orologio::now();
    for (int f = 0; f < kFili; ++f)
      fili.emplace_back([&, f] {
        tempi[f].reserve(kPerFilo);
        ++pronti;
        while (pronti.load() < kFili) {
        }
        for (int i = 0; i < kPerFilo; ++i) {
          const auto t0 = Orologio::now();
          WLog::Log(kTesto);
          tempi[f].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Orologio::now() - t0).count());
        }
      });
    for (auto& t : fili) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Orologio::now() - inizio).count());
    std::vector<int64_t> tutti;
    for (auto& t : tempi) tutti.insert(tutti.end(), t.begin(), t.end());
    Percentili(state, tutti);
  }
}
BENCHMARK(BM_Log_QuattroFili_ScrittoreFermo)->UseManualTime()->Iterations(1);

// Comparison: a synchronous logger that stamps and writes each line itself.
void BM_Sincrono_Write(benchmark::State& state) {
  const std::string cartella = CartellaTemporanea();
  const int fd = ::open((cartella + "/s.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Misura(state, [&] {
    const WDataCivile c = WTempo::Civile(WTempo::LocaleDaUtc(WTempo::DaSystemClock(std::chrono::system_clock::now())));
    const std::string riga = fmt::format("Velastro[{:02}-{:02}-{:02} {:02}:{:02}:{:02}.{:04}]:{}\n", c.Anno % 100,
                                         c.Mese, c.Giorno, c.Ora, c.Minuto, c.Secondo, c.Frazione / 1000, kTesto);
    if (::write(fd, riga.data(), riga.size()) < 0) std::abort();
  });
  ::close(fd);
  std::filesystem::remove_all(cartella);
}
BENCHMARK(BM_Sincrono_Write)->Iterations(90000);

// Comparison: the same, with each line forced to the device (a logger that must not lose lines).
void BM_Sincrono_WriteFdatasync(benchmark::State& state) {
  const std::string cartella = CartellaTemporanea();
  const int fd = ::open((cartella + "/s.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Misura(state, [&] {
    const std::string riga = "Velastro[26-12-17 12:05:09.1234]:" + kTesto + "\n";
    if (::write(fd, riga.data(), riga.size()) < 0 || ::fdatasync(fd) != 0) std::abort();
  });
  ::close(fd);
  std::filesystem::remove_all(cartella);
}
BENCHMARK(BM_Sincrono_WriteFdatasync)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
