#include "app/Avvio.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <vector>

#include "foundation/app/VelAvvioAccesso.h"
#include "tests/support/VelTest.h"

namespace {

TEST(Avvio, ApreEChiudeIlLogNelProfilo) {
  veltest::CartellaTemporanea profilo;
  veltest::VariabileAmbiente p("VELASTRO_PROFILO", profilo.Percorso().string());
  // The real start-up on the offscreen platform; the window closes itself once started.
  veltest::VariabileAmbiente qpa("QT_QPA_PLATFORM", "offscreen");
  veltest::VariabileAmbiente chiudi("VELASTRO_CHIUDI_DOPO_AVVIO", "1");
  veltest::VariabileAmbiente xdg("XDG_CONFIG_HOME", (profilo.Percorso() / "xdg").string());
  char nome[] = "velastro";
  char* argv[] = {nome, nullptr};
  ASSERT_FALSE(VelAvvio::Iniziato());
  std::signal(SIGPIPE, SIG_DFL);  // the test program's main ignores it; the start must do so itself
  EXPECT_EQ(VelMain(1, argv), 0);
  struct sigaction sigpipe {};
  sigaction(SIGPIPE, nullptr, &sigpipe);
  EXPECT_EQ(sigpipe.sa_handler, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // No core dump of a process that held the user's secrets.
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  // The legacy code pages are there before anything else runs.
  EXPECT_TRUE(VelAvvio::Iniziato());

  const auto file = profilo / "dati/log/velastro.log";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::stringstream ss(veltest::LeggiFile(file));
  std::vector<std::string> testi;
  for (std::string riga; std::getline(ss, riga);) {
    const size_t fine = riga.find("]:");
    ASSERT_NE(fine, std::string::npos) << riga;
    testi.push_back(riga.substr(fine + 2));
  }
  ASSERT_GE(testi.size(), 3u);
  EXPECT_EQ(testi[0], "===== START LOG THREAD =====");
  EXPECT_EQ(testi[1].rfind("Velastro 1.0.0-beta.15 avviato \u00B7 WLIB ", 0), 0u) << testi[1];
  // The start-up reports its two timings, and the process ends with the closing line.
  auto ha = [&](std::string_view inizio) {
    for (auto& t : testi)
      if (t.rfind(inizio, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(ha("avvio: archivio aperto in "));
  EXPECT_TRUE(ha("avvio: elenco pronto in "));
  EXPECT_EQ(testi.back(), "Velastro chiuso");
  // The interface state is written at the end.
  EXPECT_TRUE(std::filesystem::exists(profilo / "config/ui.json"));
}

}  // namespace

namespace avvio_test_dump {

// The memory of every process mode is closed to core dumps and to the user's other processes
// (a password typed into the account editor was found in a core dump of the program).
TEST(Avvio, OgniModoSenzaCoreDump) {
  const std::vector<std::vector<std::string>> modi = {
      {"velastro", "--anteprima-pdf"},  // the PDF helper, refused arguments
      {"velastro", "--installa"},       // the installer, refused arguments
  };
  for (const auto& modo : modi) {
    SCOPED_TRACE(modo[1]);
    const pid_t figlio = fork();
    ASSERT_GE(figlio, 0);
    if (figlio == 0) {
      prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      std::vector<std::string> copia = modo;
      std::vector<char*> argv;
      for (auto& a : copia) argv.push_back(a.data());
      argv.push_back(nullptr);
      VelMain(static_cast<int>(copia.size()), argv.data());
      _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 3);
    }
    int stato = 0;
    ASSERT_EQ(waitpid(figlio, &stato, 0), figlio);
    ASSERT_TRUE(WIFEXITED(stato));
    EXPECT_EQ(WEXITSTATUS(stato), 0) << "the process can still be dumped";
  }
}

}  // namespace avvio_test_dump

namespace avvio_test_installa {

TEST(Avvio, ModoInstallatoreSenzaLog) {
  veltest::CartellaTemporanea profilo;
  veltest::VariabileAmbiente p("VELASTRO_PROFILO", profilo.Percorso().string());
  char nome[] = "velastro", installa[] = "--installa", pid[] = "12x";
  char* argv[] = {nome, installa, pid, nullptr};
  EXPECT_EQ(VelMain(3, argv), 1);
  EXPECT_FALSE(std::filesystem::exists(profilo / "dati/log/velastro.log"));
  EXPECT_NE(veltest::LeggiFile(profilo / "dati/log/aggiornamento.log").find(" argomenti di --installa non validi\n"),
            std::string::npos);
}

// Every mode of the process ignores SIGPIPE from its start: a peer that resets a TLS connection
// makes the next write fail with EPIPE, which would otherwise end the whole program. The test
// program's own main ignores it too, so each case starts from the default disposition.
TEST(Avvio, OgniModoIgnoraSigpipe) {
  veltest::CartellaTemporanea profilo;
  veltest::VariabileAmbiente p("VELASTRO_PROFILO", profilo.Percorso().string());
  struct Caso {
    std::vector<std::string> argomenti;
    int esito;
  };
  const Caso casi[] = {
      {{"velastro", "--installa", "12x"}, 1},  // the installer, refusing its arguments
      {{"velastro", "--anteprima-pdf"}, 2},    // the PDF preview helper, refusing its arguments
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.argomenti[1]);
    std::vector<char*> argv;
    std::vector<std::string> copie = c.argomenti;
    for (auto& a : copie) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(VelMain(static_cast<int>(copie.size()), argv.data()), c.esito);
    struct sigaction ora {};
    sigaction(SIGPIPE, nullptr, &ora);
    EXPECT_EQ(ora.sa_handler, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace avvio_test_installa
