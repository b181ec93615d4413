// Installer mode with small shell scripts standing for the old and the new version: arguments
// checked, confirmation, roll-back when the new version does not start, and the installer's log.

#include "net/aggiornamenti/VelInstallatore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>

#include "net/aggiornamenti/WAggiornamento.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velinstallatore_test {

namespace fs = std::filesystem;

// Runs the installer inside the test process on program folders whose executable is a shell
// script. Each script notes its name and arguments in one common file, which tells a test who was
// started and how, and then runs a tail that confirms, exits or stays alive. Processes started
// through Installa are recorded so that TearDown can end them. The time limits and the step hook
// are static, hence shared between tests: SetUp sets the times, and TearDown restores them and
// clears the hook.
class VelInstallatoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    programma_ = dir_ / "opt" / "Velastro";
    nuova_ = dir_ / "dati" / "aggiornamenti" / "2.0.0" / "estratto" / "Velastro";
    Script(programma_, "vecchia", "");
    VelInstallatore::LimiteConferma = std::chrono::seconds(30);
    VelInstallatore::LimiteChiusura = std::chrono::seconds(30);
    VelInstallatore::Intervallo = std::chrono::milliseconds(20);
  }
  void TearDown() override {
    // Scripts that end in a long sleep would outlive the test. The waitpid after the kill collects
    // the child, so no zombie is left.
    for (pid_t p : avviati_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    WAggiornamento::PassoDiProva = nullptr;
    VelInstallatore::LimiteConferma = std::chrono::seconds(90);
    VelInstallatore::LimiteChiusura = std::chrono::seconds(60);
    VelInstallatore::Intervallo = std::chrono::milliseconds(250);
  }

  // A program folder whose "Velastro" notes each start in the file "avvii", then runs `dopo`.
  void Script(const fs::path& cartella, const std::string& nome, const std::string& dopo) {
    fs::create_directories(cartella);
    // The name is followed by a space and the arguments, so a start without arguments is noted as
    // "vecchia " with the trailing space that later checks look for. Appending keeps the starts in
    // order.
    veltest::ScriviFile(cartella / "Velastro", "#!/bin/sh\necho \"" + nome + " $*\" >> '" + (dir_ / "avvii").string() +
                                                   "'\n" + dopo + "\n");
    fs::permissions(cartella / "Velastro", fs::perms(0755));
  }

  // Passes the installer a start function that wraps the real one, only to record the process
  // number. An empty result, meaning a failed start, is handed on unchanged.
  int Installa(const std::vector<std::string>& argomenti) {
    return VelInstallatore::Esegui(argomenti, [this](const std::string& e, const std::vector<std::string>& a) {
      auto p = VelInstallatore::Avvia(e, a);
      if (p) avviati_.push_back(*p);
      return p;
    });
  }
  std::vector<std::string> Argomenti() {
    return {"--installa", std::to_string(morto_), programma_.string(), nuova_.string()};
  }
  std::string Log() {
    std::error_code ec;
    return fs::exists(dir_ / "dati" / "log" / "aggiornamento.log", ec)
               ? veltest::LeggiFile(dir_ / "dati" / "log" / "aggiornamento.log")
               : "";
  }
  std::string Avvii() { return fs::exists(dir_ / "avvii") ? veltest::LeggiFile(dir_ / "avvii") : ""; }
  std::string Contenuto(const fs::path& cartella) { return veltest::LeggiFile(cartella / "Velastro"); }

  veltest::CartellaTemporanea dir_;
  // The profile variable brings the installer's log under dir_, and TMPDIR does the same for the
  // confirmation file. Both read dir_ and must be declared after it.
  veltest::VariabileAmbiente profilo_{"VELASTRO_PROFILO", dir_.Percorso().string()};
  veltest::VariabileAmbiente tmp_{"TMPDIR", dir_.Percorso().string()};
  fs::path programma_, nuova_;
  std::vector<pid_t> avviati_;
  int morto_ = 999999;  // beyond the default pid_max: no such process
};

TEST_F(VelInstallatoreTest, ArgomentiNonValidi) {
  Script(nuova_, "nuova", "");
  // A complete program folder, so that its refusal below comes from where it lies and not from
  // what it holds.
  Script(dir_ / "altrove" / "Velastro", "altrove", "");
  fs::create_directories(dir_ / "vuota");
  const std::string p = programma_.string(), n = nuova_.string();
  // In order: a process number with a letter, a missing argument, another switch, a negative
  // number, one beyond a 32-bit int (99999999999 > 2147483647), the root as program folder, a
  // folder without the executable, a relative path, a new version outside the updates folder, and
  // the two folders swapped.
  const std::vector<std::vector<std::string>> casi = {
      {"--installa", "12a", p, n},
      {"--installa", "1", p},
      {"--altro", "1", p, n},
      {"--installa", "-1", p, n},
      {"--installa", "99999999999", p, n},
      {"--installa", "1", "/", n},
      {"--installa", "1", (dir_ / "vuota").string(), n},
      {"--installa", "1", "relativa/Velastro", n},
      {"--installa", "1", p, (dir_ / "altrove" / "Velastro").string()},
      {"--installa", "1", n, p},
  };
  for (const auto& a : casi) {
    EXPECT_EQ(Installa(a), 1) << a.size();
    EXPECT_EQ(Contenuto(programma_).find("vecchia") != std::string::npos, true);
  }
  std::string log = Log();
  size_t righe = 0;
  // Each search restarts one character after the last match, so every refused call counts once.
  for (size_t i = 0; (i = log.find(" argomenti di --installa non validi\n", i)) != std::string::npos; ++i) ++righe;
  EXPECT_EQ(righe, casi.size()) << log;
  // Refused arguments start nothing, not even the old version.
  EXPECT_EQ(Avvii(), "");
  // Line form: "yyyy-MM-dd HH:mm:ss <version> <text>".
  ASSERT_GT(log.size(), 20u);
  // The date fills positions 0 to 9, so 4 is its first dash, 10 the space before the time, 13 the
  // first colon and 19 the space after the seconds.
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[10], ' ');
  EXPECT_EQ(log[13], ':');
  EXPECT_EQ(log.substr(19, 1), " ");
}

TEST_F(VelInstallatoreTest, ConfermataDopoUnAttimo) {
  // Confirms only after 0.3 s, so the installer really has to wait, then stays alive. With exec
  // the sleep keeps the script's process number, and the kill in TearDown reaches it.
  Script(nuova_, "nuova", "[ \"$1\" = --dopo-aggiornamento ] && { sleep 0.3; printf ok > \"$2\"; exec sleep 20; }");
  EXPECT_EQ(Installa(Argomenti()), 0);
  EXPECT_NE(Contenuto(programma_).find("nuova"), std::string::npos);
  // The replaced version is kept beside the program folder under the suffix ".prima".
  EXPECT_NE(Contenuto(fs::path(programma_.string() + ".prima")).find("vecchia"), std::string::npos);
  std::string avvii = Avvii();
  EXPECT_EQ(avvii.rfind("nuova --dopo-aggiornamento " + dir_.Percorso().string() + "/velastro-conferma-", 0), 0u)
      << avvii;
  // The confirmation file is gone.
  for (const auto& v : fs::directory_iterator(dir_.Percorso()))
    EXPECT_EQ(v.path().filename().string().rfind("velastro-conferma-", 0), std::string::npos);
  std::string log = Log();
  EXPECT_NE(log.find(" installata in " + programma_.string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" la versione nuova e' partita\n"), std::string::npos) << log;
}

TEST_F(VelInstallatoreTest, NuovaCheNonParteRimetteLaVecchia) {
  Script(nuova_, "nuova", "exit 3");
  // 2 means that the new version was put in place and then rolled back; 1, in the other tests,
  // that it was never installed.
  EXPECT_EQ(Installa(Argomenti()), 2);
  EXPECT_NE(Contenuto(programma_).find("vecchia"), std::string::npos);
  EXPECT_FALSE(fs::exists(programma_.string() + ".prima"));
  // The old version is started again (it runs on its own: wait for its note).
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return Avvii().find("vecchia \n") != std::string::npos; }))
      << Avvii();
  EXPECT_NE(Avvii().find("nuova --dopo-aggiornamento"), std::string::npos);
  EXPECT_NE(Log().find(" la versione nuova non e' partita: rimetto quella di prima\n"), std::string::npos);
}

TEST_F(VelInstallatoreTest, NuovaCheNonConfermaMaRestaVivaVale) {
  // The limit runs out while the script still sleeps. A process alive at that point counts as
  // started, unlike one that has exited without confirming.
  VelInstallatore::LimiteConferma = std::chrono::milliseconds(300);
  Script(nuova_, "nuova", "exec sleep 20");
  EXPECT_EQ(Installa(Argomenti()), 0);
  EXPECT_NE(Contenuto(programma_).find("nuova"), std::string::npos);
}

TEST_F(VelInstallatoreTest, EseguibileNuovoCheNonSiAvvia) {
  Script(nuova_, "nuova", "");
  // The new tree's executable cannot be run: the start fails, the wait answers at once.
  WAggiornamento::PassoDiProva = [this](std::string_view passo) {
    // At this step the new version already stands in the program folder, so the execute bits are
    // taken from it and not from the old one.
    if (passo == "fine") fs::permissions(programma_ / "Velastro", fs::perms(0644));
  };
  EXPECT_EQ(Installa(Argomenti()), 2);
  EXPECT_NE(Log().find(" avvio di " + (programma_ / "Velastro").string() + " non riuscito: "), std::string::npos)
      << Log();
  EXPECT_NE(Contenuto(programma_).find("vecchia"), std::string::npos);
}

TEST_F(VelInstallatoreTest, CopiaFallitaRiavviaLaVecchia) {
  Script(nuova_, "nuova", "");
  WAggiornamento::PassoDiProva = [](std::string_view passo) {
    // Stands in for a copy that fails midway. The text thrown here must come back at the end of
    // the log line checked below.
    if (passo == "copia") throw WErroreIO("disco pieno");
  };
  EXPECT_EQ(Installa(Argomenti()), 1);
  EXPECT_NE(Contenuto(programma_).find("vecchia"), std::string::npos);
  // Compares the whole file, so it also proves that the new version was never started. The old one
  // writes its note on its own time, hence the wait.
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return Avvii() == "vecchia \n"; })) << Avvii();
  EXPECT_NE(Log().find(" installazione non riuscita, resta la versione di prima: installazione non riuscita: "
                       "rimessa la versione di prima disco pieno\n"),
            std::string::npos)
      << Log();
}

TEST_F(VelInstallatoreTest, AttesaDelVecchioProcesso) {
  VelInstallatore::AspettaChiusura(morto_);
  {
    velpeer::Processo breve({"/bin/sleep", "0.3"});
    VelInstallatore::AspettaChiusura(breve.Pid());
    // The wait by process number must leave the exit status uncollected, so that Attendi can still
    // obtain a result.
    EXPECT_TRUE(breve.Attendi(std::chrono::seconds(5)).has_value());
  }
  // 100 ms against a sleep of 30 s: the wait gives up, logs it and returns normally, so that the
  // installation can go on.
  VelInstallatore::LimiteChiusura = std::chrono::milliseconds(100);
  velpeer::Processo lungo({"/bin/sleep", "30"});
  VelInstallatore::AspettaChiusura(lungo.Pid());
  EXPECT_NE(Log().find(" il processo " + std::to_string(lungo.Pid()) + " non si chiude: provo lo stesso\n"),
            std::string::npos);
  // Without a process number the start has failed, and the answer is false.
  EXPECT_FALSE(VelInstallatore::AspettaConferma(std::nullopt, (dir_ / "x").string()));
}

TEST_F(VelInstallatoreTest, ConfermaAvvio) {
  // The accepted form: directly in the temporary folder, the fixed prefix, then 32 characters.
  std::string buono = (fs::temp_directory_path() / ("velastro-conferma-" + std::string(32, 'a'))).string();
  EXPECT_FALSE(VelInstallatore::ConfermaAvvio({"--dopo-aggiornamento"}));
  EXPECT_FALSE(VelInstallatore::ConfermaAvvio({"--altro", buono}));
  // Three refusals: a right name in a subfolder, another file name, and the right prefix with a
  // wrong ending. The argument decides where a file gets written, so a refusal must also create
  // nothing.
  for (const std::string& fuori : {(dir_ / "sub" / ("velastro-conferma-" + std::string(32, 'a'))).string(),
                                   (dir_ / "settings.json").string(),
                                   (fs::temp_directory_path() / "velastro-conferma-xyz").string()}) {
    EXPECT_FALSE(VelInstallatore::ConfermaAvvio({"--dopo-aggiornamento", fuori})) << fuori;
    EXPECT_FALSE(fs::exists(fuori)) << fuori;
  }
  EXPECT_FALSE(fs::exists(buono));
  // The switch is found even when it is not the first argument, and the path is the one right
  // after it.
  EXPECT_TRUE(VelInstallatore::ConfermaAvvio({"x", "--dopo-aggiornamento", buono}));
  EXPECT_EQ(veltest::LeggiFile(buono), "ok");
}

}  // namespace velinstallatore_test
