/*
 * Checks that one archive folder has a single holder at a time and that a refused attempt wakes
 * the holder. The test program serves as its own second process: Esegui starts the same binary
 * with an environment variable set, a static initializer tries the lock and exits before main, and
 * the exit code carries the result back. Meanwhile the first process counts how often Mostra
 * fires.
 */
#include "foundation/app/VelIstanza.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Second real process: this same test program started with VELASTRO_PROVA_ISTANZA=<archive>
// tries the lock and exits 0 when it got it, 3 when another process holds it.
const int kSecondaAvvio = [] {
  if (const char* cartella = getenv("VELASTRO_PROVA_ISTANZA")) {
    auto g = VelIstanza::Prendi(cartella);
    fflush(nullptr);
    // _exit runs no destructors and flushes no stdio buffers, hence the fflush before it.
    _exit(g ? 0 : 3);
  }
  return 0;
}();

class Istanza : public ::testing::Test {
 protected:
  veltest::CartellaTemporanea tmp;
  // Initialized from tmp, so tmp has to be declared first.
  veltest::VariabileAmbiente run{"XDG_RUNTIME_DIR", (tmp / "run").native()};
  fs::path archivio = tmp / "posta";
  void SetUp() override { fs::create_directories(tmp / "run"); }
};

}  // namespace

TEST_F(Istanza, SecondProcessAsksTheFirstToShowItself) {
  (void)kSecondaAvvio;
  auto prima = VelIstanza::Prendi(archivio);
  ASSERT_TRUE(prima);
  auto volte = std::make_shared<std::atomic<int>>(0);
  prima->Mostra().Iscrivi([volte] { ++*volte; });
  std::string uscita;
  // The child gets the same folder spelled with "sub/.." and a trailing slash; code 3 proves that
  // both spellings lead to one lock.
  int codice = velpeer::Esegui({fs::read_symlink("/proc/self/exe").native()}, &uscita,
                               {{"VELASTRO_PROVA_ISTANZA", (tmp.Percorso() / "sub" / ".." / "posta/").native()}});
  EXPECT_EQ(codice, 3) << uscita;
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return volte->load() == 1; }));
  EXPECT_EQ(veltest::LeggiFile(archivio / ".velastro.lock"), std::to_string(getpid()));
  prima->Dispose();
  EXPECT_FALSE(fs::exists(archivio / ".velastro.lock"));
  // Released: the other process now gets the lock.
  codice = velpeer::Esegui({fs::read_symlink("/proc/self/exe").native()}, &uscita,
                           {{"VELASTRO_PROVA_ISTANZA", archivio.native()}});
  EXPECT_EQ(codice, 0) << uscita;
  EXPECT_EQ(volte->load(), 1);
}

TEST_F(Istanza, AnyMessageRaisesMostra) {
  auto prima = VelIstanza::Prendi(archivio);
  ASSERT_TRUE(prima);
  auto volte = std::make_shared<std::atomic<int>>(0);
  prima->Mostra().Iscrivi([volte] { ++*volte; });
  // The text differs from any real request, yet Mostra still fires once.
  ASSERT_TRUE(WIstanzaUnica::Avvisa(WIstanzaUnica::NomeCanale("Velastro", archivio), "altro"));
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return volte->load() == 1; }));
}
