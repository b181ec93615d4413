#include "engine/core/VelWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;

namespace {

// Lines the runner would have written to the log.
struct RegistroCatturato {
  std::mutex m;
  std::vector<std::string> righe;

  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view r) {
      std::lock_guard g(m);
      righe.emplace_back(r);
    };
  }
  std::vector<std::string> Righe() {
    std::lock_guard g(m);
    return righe;
  }
};

// A gate that jobs wait at until the test opens it.
struct Cancello {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Apri() { p.set_value(); }
  void Attendi() const { f.wait(); }
};

// Occupies one loop with a priority-3 job (never logged) until `cancello` opens.
std::future<void> OccupaLoop(VelWorker& w, const Cancello& cancello, std::atomic<int>& avviati) {
  return w.Run(3, [&cancello, &avviati] {
    ++avviati;
    cancello.Attendi();
  });
}

enum class Comportamento { Ritorna, Lancia, GiaAnnullato, AnnullatoInCoda };

struct LavoroDiProva {
  int priorita;
  std::optional<std::string> nome;
  Comportamento comportamento = Comportamento::Ritorna;
  double corsaMs = 0;  // how far the job moves the clock while it runs
};

struct CasoWorker {
  const char* descrizione;
  std::vector<LavoroDiProva> lavori;
  double attesaMs;             // how far the clock moves while the jobs are queued
  std::vector<int> ordine;     // indices of the jobs in the order they start
  std::vector<std::string> righe;
};

std::chrono::nanoseconds Ns(double ms) {
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1'000'000.0 + 0.5));
}

}  // namespace

// Every job is queued while both loops are busy; then one loop is freed so that the jobs run one
// after the other, in the runner's order, against a clock that only the test moves.
TEST(VelWorker, OrdineEsitiERigheDelRegistro) {
  using C = Comportamento;
  const std::vector<CasoWorker> casi = {
      {"priorità 3, 3, 0, 1, 3",
       {{3, "a"}, {3, "b"}, {0, "c"}, {1, "d"}, {3, "e"}}, 0, {2, 3, 0, 1, 4}, {}},
      {"token già annullato o annullato in coda: mai eseguito",
       {{0, "x", C::GiaAnnullato}, {0, "y", C::AnnullatoInCoda}, {0, "z"}}, 0, {2}, {}},
      {"un lavoro che lancia non ferma il ciclo",
       {{1, "rotto", C::Lancia}, {1, "sano"}}, 0, {0, 1}, {}},
      {"attesa di 1501 ms a priorità 0",
       {{0, "salva allegato"}, {3, "posta nuova"}}, 1501, {0, 1},
       {"lavoro salva allegato (0) rimasto in coda 1501 ms, ancora in coda 1"}},
      {"attesa di 1500 ms esatti: nessuna riga", {{0, "posticipa"}}, 1500, {0}, {}},
      {"attesa arrotondata al millisecondo", {{1, "elenco delle chat"}}, 1500.6, {0},
       {"lavoro elenco delle chat (1) rimasto in coda 1501 ms, ancora in coda 0"}},
      {"lavoro senza nome", {{1, std::nullopt}}, 2000, {0},
       {"lavoro senza nome (1) rimasto in coda 2000 ms, ancora in coda 0"}},
      {"durata di 5001 ms a priorità 1", {{1, "albero delle cartelle", C::Ritorna, 5001}}, 0, {0},
       {"lavoro albero delle cartelle (1) durato 5001 ms"}},
      {"durata di 5000 ms esatti: nessuna riga", {{0, "pdf della mail", C::Ritorna, 5000}}, 0, {0}, {}},
      {"priorità 2 e 3 non sono mai registrate",
       {{2, "anteprima", C::Ritorna, 60000}, {3, "feed", C::Ritorna, 60000}}, 10000, {0, 1}, {}},
      {"un lavoro fallito non registra la durata", {{0, "mcp ricerca", C::Lancia, 6000}}, 0, {0}, {}},
      {"attesa e durata insieme",
       {{0, "catalogo degli allegati", C::Ritorna, 7000}}, 2000, {0},
       {"lavoro catalogo degli allegati (0) rimasto in coda 2000 ms, ancora in coda 0",
        "lavoro catalogo degli allegati (0) durato 7000 ms"}},
      {"annullato in coda dopo una lunga attesa: nessuna riga",
       {{0, "salva allegato", C::AnnullatoInCoda}}, 3000, {}, {}},
  };

  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.descrizione);
    auto orologio = std::make_shared<WOrologioFinto>();
    RegistroCatturato registro;
    VelWorker w(VelWorker::Opzioni{2, orologio, registro.Sink(), 2000ms});

    Cancello primo, secondo;
    std::atomic<int> occupati{0};
    auto g1 = OccupaLoop(w, primo, occupati);
    auto g2 = OccupaLoop(w, secondo, occupati);
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return occupati == 2; }));

    std::mutex m;
    std::vector<int> avvii;
    std::vector<std::stop_source> sorgenti(caso.lavori.size());
    std::vector<std::future<int>> futuri;
    for (size_t i = 0; i < caso.lavori.size(); ++i) {
      const auto& l = caso.lavori[i];
      if (l.comportamento == C::GiaAnnullato) sorgenti[i].request_stop();
      futuri.push_back(w.Run(
          l.priorita,
          [&, i, l](std::stop_token) -> int {
            {
              std::lock_guard g(m);
              avvii.push_back(static_cast<int>(i));
            }
            orologio->Avanza(Ns(l.corsaMs));
            if (l.comportamento == C::Lancia) throw WErroreIO("disco pieno");
            return static_cast<int>(i) * 10;
          },
          sorgenti[i].get_token(), l.nome));
    }
    EXPECT_EQ(w.ContaInCoda(), caso.lavori.size());
    for (size_t i = 0; i < caso.lavori.size(); ++i)
      if (caso.lavori[i].comportamento == C::AnnullatoInCoda) sorgenti[i].request_stop();
    orologio->Avanza(Ns(caso.attesaMs));

    primo.Apri();
    for (size_t i = 0; i < futuri.size(); ++i) {
      switch (caso.lavori[i].comportamento) {
        case C::Ritorna:
          EXPECT_EQ(futuri[i].get(), static_cast<int>(i) * 10);
          break;
        case C::Lancia:
          try {
            futuri[i].get();
            ADD_FAILURE() << "il lavoro " << i << " doveva fallire";
          } catch (const WErroreIO& e) {
            EXPECT_EQ(e.Messaggio(), "disco pieno");
          }
          break;
        case C::GiaAnnullato:
        case C::AnnullatoInCoda:
          EXPECT_THROW(futuri[i].get(), WAnnullato) << "lavoro " << i;
          break;
      }
    }
    secondo.Apri();
    g1.get();
    g2.get();
    // Disposing joins the loops, so every line the jobs cause is written by now.
    w.Dispose();
    {
      std::lock_guard g(m);
      EXPECT_EQ(avvii, caso.ordine);
    }
    EXPECT_EQ(registro.Righe(), caso.righe);
  }
}

TEST(VelWorker, FormeDiRun) {
  VelWorker w(2);
  std::atomic<bool> fatto{false};
  auto azione = w.Run(1, [&](std::stop_token) { fatto = true; }, "azione");
  auto testo = w.Run(0, [] { return std::string("pronto"); });
  // A job that hands back a future of its own: the loop waits for it.
  auto asincrono = w.Run(2, [](std::stop_token) {
    return std::async(std::launch::async, [] { return 42; });
  });
  auto asincronoFallito = w.Run(2, [](std::stop_token) {
    return std::async(std::launch::async, []() -> int { throw WTempoScaduto("il server non risponde"); });
  });
  azione.get();
  EXPECT_TRUE(fatto);
  EXPECT_EQ(testo.get(), "pronto");
  EXPECT_EQ(asincrono.get(), 42);
  EXPECT_THROW(asincronoFallito.get(), WTempoScaduto);
}

TEST(VelWorker, NumeroDiLoop) {
  {
    VelWorker predefinito;
    EXPECT_EQ(predefinito.Loops(), std::max(static_cast<int>(std::thread::hardware_concurrency()) - 1, 2));
    VelWorker zero(0), negativo(-3);
    EXPECT_EQ(zero.Loops(), predefinito.Loops());
    EXPECT_EQ(negativo.Loops(), predefinito.Loops());
  }
  // Three loops run three blocking jobs at once, and a fourth job waits in the queue.
  VelWorker w(3);
  Cancello c;
  std::atomic<int> avviati{0};
  std::vector<std::future<void>> f;
  for (int i = 0; i < 4; ++i) f.push_back(OccupaLoop(w, c, avviati));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return avviati == 3; }));
  EXPECT_EQ(w.ContaInCoda(), 1u);
  EXPECT_EQ(w.InCoda(), 1u);
  c.Apri();
  for (auto& x : f) x.get();
  EXPECT_EQ(avviati, 4);
  EXPECT_EQ(w.ContaInCoda(), 0u);
}

TEST(VelWorker, AccodamentoDaMoltiThread) {
  VelWorker w(3);
  static constexpr int kThread = 8, kLavori = 200;
  std::vector<std::vector<std::future<int>>> futuri(kThread);
  std::vector<std::thread> t;
  for (int i = 0; i < kThread; ++i)
    t.emplace_back([&, i] {
      for (int j = 0; j < kLavori; ++j) futuri[i].push_back(w.Run(j % 4, [i, j] { return i * kLavori + j; }));
    });
  for (auto& x : t) x.join();
  long somma = 0;
  for (auto& v : futuri)
    for (auto& f : v) somma += f.get();
  const long n = kThread * kLavori;
  EXPECT_EQ(somma, n * (n - 1) / 2);
}

// Queued jobs must not leave their callers waiting for ever, and a loop that outlives the runner
// (its job ran past the closing wait) must finish on state that is still alive.
TEST(VelWorker, DisposeAnnullaLaCodaENonToccaStatoLiberato) {
  auto orologio = std::make_shared<WOrologioFinto>();
  RegistroCatturato registro;
  auto w = std::make_unique<VelWorker>(VelWorker::Opzioni{1, orologio, registro.Sink(), 50ms});

  Cancello c;
  std::atomic<bool> avviato{false};
  auto lungo = w->Run(
      0,
      [&] {
        avviato = true;
        c.Attendi();
        orologio->Avanza(6s);
        return 7;
      },
      "salva allegato");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return avviato.load(); }));

  std::atomic<int> chiamati{0};
  auto q1 = w->Run(0, [&] { ++chiamati; });
  auto q2 = w->Run(3, [&] { ++chiamati; return 1; }, "posta nuova");
  w->Dispose();
  ASSERT_EQ(q1.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(q2.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(q1.get(), WAnnullato);
  EXPECT_THROW(q2.get(), WAnnullato);
  EXPECT_THROW(w->Run(0, [] {}), WGiaChiuso);
  w->Dispose();  // a second call does nothing

  std::weak_ptr<const void> traccia = w->Traccia();
  w.reset();
  EXPECT_FALSE(traccia.expired()) << "the busy loop still holds the shared state";

  c.Apri();
  EXPECT_EQ(lungo.get(), 7);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return traccia.expired(); }));
  EXPECT_EQ(chiamati, 0);
  // The straggler still timed its job and logged it after the runner was gone.
  EXPECT_EQ(registro.Righe(), std::vector<std::string>{"lavoro salva allegato (0) durato 6000 ms"});
}

TEST(VelWorker, DisposeDaDentroUnLavoro) {
  auto w = std::make_unique<VelWorker>(2);
  auto dentro = w->Run(0, [&] { w->Dispose(); });
  dentro.get();
  EXPECT_THROW(w->Run(0, [] {}), WGiaChiuso);
  std::weak_ptr<const void> traccia = w->Traccia();
  w.reset();
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return traccia.expired(); }));
}

TEST(VelWorker, DisposeSenzaLavori) {
  std::weak_ptr<const void> traccia;
  {
    VelWorker w(4);
    traccia = w.Traccia();
  }
  // Idle loops end at once and are joined: nothing is left holding the state.
  EXPECT_TRUE(traccia.expired());
}
