#include "engine/core/VelAttivitaLunga.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/VelWorker.h"
#include "foundation/base/WAttesa.h"
#include "foundation/base/WErrore.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;

namespace {

struct ErroriCatturati {
  std::mutex m;
  std::vector<std::string> righe;
  VelAttivitaLunga::RegistroErrori Sink() {
    return [this](std::string_view r, std::exception_ptr e) {
      std::string testo(r);
      try {
        std::rethrow_exception(e);
      } catch (const WErrore& x) {
        testo += " · " + x.Messaggio();
      }
      std::lock_guard g(m);
      righe.push_back(testo);
    };
  }
  std::vector<std::string> Righe() {
    std::lock_guard g(m);
    return righe;
  }
};

}  // namespace

// Listeners that block for as long as they live run beside the runner, whose loops stay free for
// the user's actions: with two loops and more listeners than loops, a priority-0 job still runs.
TEST(VelAttivitaLunga, AttivitaBloccantiNonOccupanoILoopDelGestore) {
  VelWorker w(2);
  std::vector<std::unique_ptr<VelAttivitaLunga>> ascoltatori;
  std::atomic<int> inAscolto{0};
  for (int i = 0; i < 4; ++i)
    ascoltatori.push_back(std::make_unique<VelAttivitaLunga>("idle " + std::to_string(i), [&](std::stop_token st) {
      ++inAscolto;
      WDormi(st, 24h);  // stands in for a socket read woken by a stop callback
    }));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return inAscolto == 4; }));
  EXPECT_EQ(w.Run(0, [] { return 1; }, "salva allegato").get(), 1);
  for (auto& a : ascoltatori) {
    EXPECT_FALSE(a->Finita());
    a->Ferma();
    EXPECT_TRUE(a->Finita());
  }
}

TEST(VelAttivitaLunga, NomeDelThreadEArresto) {
  std::string nomeVisto;
  std::stop_token visto;
  {
    VelAttivitaLunga a("chat irc libera.example", [&](std::stop_token st) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      nomeVisto = buf;
      visto = st;
      WDormi(st, 24h);
    });
    EXPECT_EQ(a.Nome(), "chat irc libera.example");
  }  // the destructor stops and joins
  EXPECT_EQ(nomeVisto, "chat irc libera");
  EXPECT_TRUE(visto.stop_requested());
}

TEST(VelAttivitaLunga, UnErroreCheNessunoRiceveFinisceNelRegistro) {
  ErroriCatturati errori;
  {
    VelAttivitaLunga rotta("passaggio posta", [](std::stop_token) { throw WErroreRete("connessione rifiutata"); },
                           errori.Sink());
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return rotta.Finita(); }));
    // Cancellation after a stop request is the normal way out, and is not an error.
    VelAttivitaLunga fermata("idle", [](std::stop_token st) {
      WDormi(st, 24h);
      throw WAnnullato("Operazione annullata");
    }, errori.Sink());
    fermata.Ferma();
    // A cancellation nobody asked for is.
    VelAttivitaLunga annullata("feed", [](std::stop_token) { throw WAnnullato("interrotta dal server"); },
                               errori.Sink());
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return annullata.Finita(); }));
  }
  EXPECT_EQ(errori.Righe(), (std::vector<std::string>{
                                "attività passaggio posta terminata con errore · connessione rifiutata",
                                "attività feed terminata con errore · interrotta dal server"}));
}
