#include "ui/logica/WUiWatchdog.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/core/VelOperazione.h"

namespace WUiWatchdogTest {

using namespace std::chrono_literals;

// A simulated interface thread: it is busy until `liberaAlle`, then runs what was posted. Time moves
// only when the watchdog waits or sleeps.
class TempoFinto : public IWSentinellaTempo {
 public:
  std::chrono::steady_clock::time_point ora{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point liberaAlle = ora;
  std::deque<std::function<void()>> coda;
  std::optional<std::string> nomeDopoSoglia;  // an operation named while the probe waits

  std::chrono::steady_clock::time_point Adesso() override { return ora; }
  bool Attendi(WSegnaleSonda& s, std::optional<std::chrono::milliseconds> limite) override {
    if (s.Impostato()) return true;
    const auto risposta = std::max(ora, liberaAlle);
    if (!limite || ora + *limite >= risposta) {
      ora = risposta;
      while (!coda.empty()) {
        auto f = std::move(coda.front());
        coda.pop_front();
        f();
      }
      return s.Impostato();
    }
    ora += *limite;
    if (nomeDopoSoglia) VelOperazione::Inizia(std::exchange(nomeDopoSoglia, std::nullopt));
    return false;
  }
  void Dormi(std::chrono::milliseconds d) override { ora += d; }
  void Blocca(std::chrono::milliseconds d) { liberaAlle = ora + d; }
};

struct Banco {
  TempoFinto tempo;
  std::vector<std::string> righe;
  WUiSentinella sentinella{[this](std::function<void()> f) { tempo.coda.push_back(std::move(f)); }, tempo,
                           [this](const std::string& r) { righe.push_back(r); }};
  Banco() { VelOperazione::Inizia(std::nullopt); }
  ~Banco() { VelOperazione::Inizia(std::nullopt); }
};

TEST(WUiWatchdog, ANamedOneSecondBlockGivesOneLine) {
  Banco b;
  VelOperazione::Ambito op("apertura cartella");
  b.tempo.Blocca(1000ms);
  b.sentinella.Passo();
  ASSERT_EQ(b.righe.size(), 1u);
  EXPECT_EQ(b.righe[0], "interfaccia ferma 1000 ms durante: apertura cartella");
}

TEST(WUiWatchdog, ShortBlocksAreOnlyMeasured) {
  Banco b;
  b.tempo.Blocca(300ms);
  b.sentinella.Passo();
  b.tempo.Blocca(399ms);
  b.sentinella.Passo();
  EXPECT_TRUE(b.righe.empty());
  EXPECT_EQ(b.sentinella.Ritardi().Massimo(), 399 * 10000);
  EXPECT_EQ(b.sentinella.Ritardi().Superamenti(), 2);
  b.tempo.Blocca(400ms);
  b.sentinella.Passo();
  ASSERT_EQ(b.righe.size(), 1u);
}

TEST(WUiWatchdog, StartUpIsNamedInTheFirstTenSeconds) {
  Banco b;
  b.tempo.Blocca(512ms);
  b.sentinella.Passo();
  ASSERT_EQ(b.righe.size(), 1u);
  EXPECT_EQ(b.righe[0], "interfaccia ferma 512 ms durante: avvio");
  b.tempo.ora += 10s;
  b.tempo.Blocca(512ms);
  b.sentinella.Passo();
  ASSERT_EQ(b.righe.size(), 2u);
  EXPECT_EQ(b.righe[1], "interfaccia ferma 512 ms");
}

TEST(WUiWatchdog, ALongStallGivesTwoLines) {
  Banco b;
  b.tempo.ora += 20s;
  b.tempo.nomeDopoSoglia = "importazione";  // named only after the probe was posted
  b.tempo.Blocca(15000ms);
  b.sentinella.Passo();
  ASSERT_EQ(b.righe.size(), 2u);
  EXPECT_EQ(b.righe[0], "interfaccia ferma da oltre 10 s durante: importazione");
  EXPECT_EQ(b.righe[1], "interfaccia ferma 15000 ms durante: importazione");
}

TEST(WUiWatchdog, PassesRepeatAfterTheirPause) {
  Banco b;
  const auto t0 = b.tempo.ora;
  b.sentinella.Passo();
  b.sentinella.Passo();
  EXPECT_EQ(b.tempo.ora - t0, 400ms);  // an idle interface: only the two pauses
  EXPECT_TRUE(b.righe.empty());
}

// The threads of this process named as the watchdog names its own.
int ThreadsOfTheWatchdog() {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string nome;
    std::getline(f, nome);
    n += nome == "Velastro sentin";
  }
  return n;
}

// The watchdog is one per process and runs until the process ends: it is checked in a process of
// its own, started afresh, so that the check holds however often the test program runs it.
TEST(WUiWatchdog, StartsOnceAndOnlyWithAPoster) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int esito = 0;
        if (WUiWatchdog::Avvia()) esito = 2;  // no poster yet
        WUiWatchdog::ImpostaPoster([](std::function<void()> f) { f(); });
        if (esito == 0 && !WUiWatchdog::Avvia()) esito = 3;
        // The thread names itself: waited for, with a generous limit that is a failure.
        const auto limite = std::chrono::steady_clock::now() + 60s;
        while (esito == 0 && ThreadsOfTheWatchdog() == 0 && std::chrono::steady_clock::now() < limite)
          std::this_thread::sleep_for(5ms);
        if (esito == 0 && ThreadsOfTheWatchdog() != 1) esito = 4;
        if (esito == 0 && WUiWatchdog::Avvia()) esito = 5;
        if (esito == 0 && ThreadsOfTheWatchdog() != 1) esito = 6;
        if (esito == 0 && WUiWatchdog::Durante(std::string("x")) != " durante: x") esito = 7;
        ::_exit(esito);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace WUiWatchdogTest
