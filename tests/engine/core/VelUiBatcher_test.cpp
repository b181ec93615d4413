#include "engine/core/VelUiBatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stands in for the user-interface thread: posted callables wait here until the test runs them.
struct CodaInterfaccia {
  std::mutex m;
  std::vector<std::function<void()>> posti;
  int conteggio = 0;

  VelUiBatcher::Poster Poster() {
    return [this](std::function<void()> f) {
      std::lock_guard g(m);
      posti.push_back(std::move(f));
      ++conteggio;
    };
  }
  size_t InAttesa() {
    std::lock_guard g(m);
    return posti.size();
  }
  // Runs what was posted so far (not what those callables post in turn).
  void Svuota() {
    std::vector<std::function<void()>> ora;
    {
      std::lock_guard g(m);
      ora.swap(posti);
    }
    for (auto& f : ora) f();
  }
};

struct ErroriCatturatiBatcher {
  std::vector<std::string> righe;
  VelUiBatcher::RegistroErrori Sink() {
    return [this](std::string_view r, std::exception_ptr e) {
      std::string testo(r);
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        testo += " · " + std::string(x.what());
      }
      righe.push_back(testo);
    };
  }
};

}  // namespace

TEST(VelUiBatcher, UnaPostaPerRaffica_OrdineDiPrimaImpostazione_VinceLUltima) {
  CodaInterfaccia ui;
  VelUiBatcher b(ui.Poster());
  std::vector<std::string> eseguite;
  b.Imposta("stato", [&] { eseguite.push_back("a1"); });
  b.Imposta("posta", [&] { eseguite.push_back("b"); });
  b.Imposta("stato", [&] { eseguite.push_back("a2"); });
  EXPECT_EQ(ui.conteggio, 1);
  EXPECT_TRUE(eseguite.empty());
  ui.Svuota();
  EXPECT_EQ(eseguite, (std::vector<std::string>{"a2", "b"}));

  // After a flush the order starts over: "posta" first this time.
  eseguite.clear();
  b.Imposta("posta", [&] { eseguite.push_back("b2"); });
  b.Imposta("avanzamento", [&] { eseguite.push_back("c"); });
  b.Imposta("stato", [&] { eseguite.push_back("a3"); });
  EXPECT_EQ(ui.conteggio, 2);
  ui.Svuota();
  EXPECT_EQ(eseguite, (std::vector<std::string>{"b2", "c", "a3"}));
  // A flush with nothing pending runs nothing.
  eseguite.clear();
  b.Applica();
  EXPECT_TRUE(eseguite.empty());
}

TEST(VelUiBatcher, ImpostaDuranteIlFlushPostaUnSecondoFlush) {
  CodaInterfaccia ui;
  VelUiBatcher b(ui.Poster());
  std::vector<std::string> eseguite;
  b.Imposta("stato", [&] {
    eseguite.push_back("a");
    b.Imposta("posta", [&] { eseguite.push_back("dopo"); });
  });
  b.Imposta("posta", [&] { eseguite.push_back("prima"); });
  ui.Svuota();
  // The update made during the flush waits for a flush of its own; the old "posta" still ran.
  EXPECT_EQ(eseguite, (std::vector<std::string>{"a", "prima"}));
  EXPECT_EQ(ui.conteggio, 2);
  ASSERT_EQ(ui.InAttesa(), 1u);
  ui.Svuota();
  EXPECT_EQ(eseguite, (std::vector<std::string>{"a", "prima", "dopo"}));
}

TEST(VelUiBatcher, UnAzioneCheFallisceNonFaPerdereLeAltre) {
  CodaInterfaccia ui;
  ErroriCatturatiBatcher errori;
  VelUiBatcher b(ui.Poster(), errori.Sink());
  std::vector<std::string> eseguite;
  b.Imposta("stato", [&] { eseguite.push_back("stato"); });
  b.Imposta("avanzamento", [] { throw std::runtime_error("controllo distrutto"); });
  b.Imposta("posta", [&] { eseguite.push_back("posta"); });
  ui.Svuota();
  EXPECT_EQ(eseguite, (std::vector<std::string>{"stato", "posta"}));
  EXPECT_EQ(errori.righe,
            std::vector<std::string>{"aggiornamento dell'interfaccia \"avanzamento\" non riuscito · controllo distrutto"});
  // The batcher keeps working afterwards.
  b.Imposta("stato", [&] { eseguite.push_back("ancora"); });
  EXPECT_EQ(ui.conteggio, 2);
  ui.Svuota();
  EXPECT_EQ(eseguite.back(), "ancora");
}

TEST(VelUiBatcher, PosterCheFallisceNonBloccaIFlushSuccessivi) {
  bool rifiuta = true;
  std::vector<std::function<void()>> posti;
  VelUiBatcher b([&](std::function<void()> f) {
    if (rifiuta) throw std::runtime_error("finestra chiusa");
    posti.push_back(std::move(f));
  });
  int n = 0;
  EXPECT_THROW(b.Imposta("stato", [&] { ++n; }), std::runtime_error);
  rifiuta = false;
  b.Imposta("stato", [&] { n += 10; });
  ASSERT_EQ(posti.size(), 1u);
  posti[0]();
  EXPECT_EQ(n, 10);
}

TEST(VelUiBatcher, FlushDopoLaDistruzioneNonFaNulla) {
  CodaInterfaccia ui;
  bool eseguita = false;
  {
    VelUiBatcher b(ui.Poster());
    b.Imposta("stato", [&] { eseguita = true; });
  }
  ui.Svuota();
  EXPECT_FALSE(eseguita);
}

TEST(VelUiBatcher, ChiamantiConcorrenti) {
  CodaInterfaccia ui;
  VelUiBatcher b(ui.Poster());
  constexpr int kThread = 8, kGiri = 2000;
  std::atomic<int> eseguite{0};
  std::vector<std::string> chiavi;
  std::mutex mc;

  // The interface thread drains while the writers write: each flush runs each key at most once.
  std::atomic<bool> fine{false};
  std::thread interfaccia([&] {
    while (!fine) ui.Svuota();
    ui.Svuota();
  });
  std::vector<std::thread> t;
  for (int i = 0; i < kThread; ++i)
    t.emplace_back([&, i] {
      for (int j = 0; j < kGiri; ++j) {
        std::string k = "k" + std::to_string((i + j) % 3);
        b.Imposta(k, [&, k] {
          ++eseguite;
          std::lock_guard g(mc);
          chiavi.push_back(k);
        });
      }
    });
  for (auto& x : t) x.join();
  fine = true;
  interfaccia.join();
  ui.Svuota();

  // Never more runs than flushes × keys, and never more flushes than updates.
  EXPECT_LE(ui.conteggio, kThread * kGiri);
  EXPECT_LE(eseguite.load(), ui.conteggio * 3);
  EXPECT_GE(eseguite.load(), 3);
  // Nothing is left pending: the last flush ran everything it was posted for.
  EXPECT_EQ(ui.InAttesa(), 0u);
  int prima = ui.conteggio;
  b.Imposta("k0", [] {});
  EXPECT_EQ(ui.conteggio, prima + 1) << "a flush was still marked outstanding";
}
