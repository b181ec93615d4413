// Replacing the program folder: the previous folder kept aside, restored on request, and the program
// folder holding one whole version whatever step the process is stopped at.

#include "net/aggiornamenti/WAggiornamento.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "tests/support/VelTest.h"

namespace waggiornamento_test {

namespace fs = std::filesystem;

// Every file under a folder with its content.
std::map<std::string, std::string> Albero(const fs::path& radice) {
  std::map<std::string, std::string> r;
  std::error_code ec;
  // A missing folder gives an empty map instead of an exception, so a path that may not exist can
  // be compared directly and simply comes out different from a real version.
  if (!fs::is_directory(radice, ec)) return r;
  // Keys are relative to the root, so the same version under two roots compares equal. Empty
  // folders and file modes leave no trace in the map.
  for (const auto& v : fs::recursive_directory_iterator(radice))
    if (v.is_regular_file()) r[fs::relative(v.path(), radice).string()] = veltest::LeggiFile(v.path());
  return r;
}

// Builds six files whose contents all carry the name, so "uno" puts "uno2" in lib/f2. Two versions
// share every path and differ in every file, which makes a mixed folder equal to neither.
void FaiVersione(const fs::path& dove, const std::string& nome) {
  fs::create_directories(dove / "lib" / "dati");
  veltest::ScriviFile(dove / "Velastro", "#!/bin/sh\necho " + nome + "\n");
  fs::permissions(dove / "Velastro", fs::perms(0755));
  for (int i = 0; i < 4; ++i) veltest::ScriviFile(dove / "lib" / ("f" + std::to_string(i)), nome + std::to_string(i));
  veltest::ScriviFile(dove / "lib" / "dati" / "x", nome);
}

// The step hook and the rename pause are static, and the hooks below capture locals by reference.
// Resetting them in a destructor also covers a test that leaves early through a failed ASSERT.
struct Ripristina {
  ~Ripristina() {
    WAggiornamento::PassoDiProva = nullptr;
    WAggiornamento::PausaRinomina = std::chrono::milliseconds(300);
  }
};

TEST(WAggiornamento, InstallaDueVolteERimettiPrima) {
  Ripristina r;
  veltest::CartellaTemporanea dir;
  fs::path prog = dir / "Velastro";
  FaiVersione(prog, "uno");
  FaiVersione(dir / "due", "due");
  FaiVersione(dir / "tre", "tre");
  auto uno = Albero(prog), due = Albero(dir / "due"), tre = Albero(dir / "tre");

  // With no folder kept aside, the restore returns false and must leave the program folder as it
  // was.
  EXPECT_FALSE(WAggiornamento::RimettiPrima(prog));
  EXPECT_EQ(Albero(prog), uno);

  // The trailing slash leaves the path with an empty last component; the kept folder must still
  // appear beside the program folder, not inside it.
  WAggiornamento::Installa(dir / "due", prog.string() + "/");
  EXPECT_EQ(Albero(prog), due);
  EXPECT_EQ(Albero(dir / "Velastro.prima"), uno);
  struct stat st {};
  ASSERT_EQ(::stat((prog / "Velastro").c_str(), &st), 0);
  // The map ignores modes, so the executable bits are checked apart; the mask drops the file type
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  WAggiornamento::Installa(dir / "tre", prog);
  EXPECT_EQ(Albero(prog), tre);
  // One previous version is kept: the second install replaces "uno" with "due".
  EXPECT_EQ(Albero(dir / "Velastro.prima"), due);
  EXPECT_FALSE(fs::exists(dir / "Velastro.nuova"));

  EXPECT_TRUE(WAggiornamento::RimettiPrima(prog));
  EXPECT_EQ(Albero(prog), due);
  EXPECT_FALSE(fs::exists(dir / "Velastro.prima"));
}

TEST(WAggiornamento, CopiaFallitaLasciaLaVersioneDiPrima) {
  Ripristina r;
  veltest::CartellaTemporanea dir;
  fs::path prog = dir / "Velastro";
  FaiVersione(prog, "uno");
  FaiVersione(dir / "due", "due");
  auto uno = Albero(prog);
  int copiati = 0;
  // Fails at the third "copia" step, in the middle of the installation; steps with other names
  // pass.
  WAggiornamento::PassoDiProva = [&](std::string_view passo) {
    if (passo == "copia" && ++copiati == 3) throw WErroreIO("disco pieno");
  };
  try {
    WAggiornamento::Installa(dir / "due", prog);
    ADD_FAILURE() << "installata";
  } catch (const WAggiornamentoException& e) {
    EXPECT_EQ(e.Messaggio(), "installazione non riuscita: rimessa la versione di prima");
    ASSERT_NE(e.Interno(), nullptr);
    EXPECT_EQ(e.Interno()->Messaggio(), "disco pieno");
  }
  EXPECT_EQ(Albero(prog), uno);
  EXPECT_FALSE(fs::exists(dir / "Velastro.nuova"));
  EXPECT_FALSE(fs::exists(dir / "Velastro.prima"));
}

// The installing process is killed at each of its steps in turn (a child stops itself with _exit at
// step k, leaving everything as a kill would). The program folder must always hold one whole version,
// and the old version must survive whole somewhere beside it.
TEST(WAggiornamento, InterrottaAOgniPasso) {
  Ripristina r;
  veltest::CartellaTemporanea dir;
  FaiVersione(dir / "uno", "uno");
  FaiVersione(dir / "due", "due");
  auto uno = Albero(dir / "uno"), due = Albero(dir / "due");
  fs::path prog = dir / "Velastro";
  bool completata = false;
  // Step k ends the child with 77. Once k exceeds the number of steps the hook never fires, the
  // child exits with 0 and the loop stops; the limit of 100 keeps a runaway from looping forever.
  for (int k = 1; k < 100 && !completata; ++k) {
    // A stopped child leaves its folders half done, so each round rebuilds the starting state.
    fs::remove_all(prog);
    fs::remove_all(dir / "Velastro.prima");
    fs::remove_all(dir / "Velastro.nuova");
    WAggiornamento::CopiaCartella(dir / "uno", prog);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int passi = 0;
      WAggiornamento::PassoDiProva = [&](std::string_view) {
        if (++passi == k) _exit(77);
      };
      // The child must leave through _exit on every path: returning would destroy the test's
      // locals, temporary folder included, and run the remaining tests in a second process. Code 1
      // marks an exception, distinct from the planned stop.
      try {
        WAggiornamento::Installa(dir / "due", prog);
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_NE(WEXITSTATUS(st), 1) << "step " << k;
    completata = WEXITSTATUS(st) == 0;
    auto ora = Albero(prog);
    EXPECT_TRUE(ora == uno || ora == due) << "step " << k;
    // The old version may be still in place, already kept aside, or under the temporary name,
    // depending on the step reached.
    bool vecchiaSalva = ora == uno || Albero(dir / "Velastro.prima") == uno || Albero(dir / "Velastro.nuova") == uno;
    EXPECT_TRUE(vecchiaSalva) << "step " << k;
    if (completata) {
      EXPECT_EQ(ora, due);
      EXPECT_EQ(Albero(dir / "Velastro.prima"), uno);
    }
  }
  EXPECT_TRUE(completata);
}

TEST(WAggiornamento, Sostituibile) {
  veltest::CartellaTemporanea dir;
  fs::create_directories(dir / "genitore" / "Velastro");
  EXPECT_TRUE(WAggiornamento::Sostituibile(dir / "genitore" / "Velastro"));
  // Asking the question must leave nothing behind in the folder.
  EXPECT_TRUE(fs::is_empty(dir / "genitore" / "Velastro"));
  EXPECT_FALSE(WAggiornamento::Sostituibile("/"));
  EXPECT_FALSE(WAggiornamento::Sostituibile(dir / "manca" / "Velastro"));
  // A parent that refuses new files even to the superuser.
  EXPECT_FALSE(WAggiornamento::Sostituibile("/proc/sys/kernel"));
  // Mode bits do not hold back the superuser, so this case is meaningful only for other users.
  if (geteuid() != 0) {
    // A writable program folder inside a parent that is not.
    fs::permissions(dir / "genitore", fs::perms(0555));
    EXPECT_FALSE(WAggiornamento::Sostituibile(dir / "genitore" / "Velastro"));
    // Write permission comes back so that the temporary folder can be emptied afterwards.
    fs::permissions(dir / "genitore", fs::perms(0755));
  }
}

TEST(WAggiornamento, RinominaRiprovaEPoiCede) {
  Ripristina r;
  // Shortens the wait from 300 ms to 1 ms so that a rename that keeps failing does not slow the
  // test.
  WAggiornamento::PausaRinomina = std::chrono::milliseconds(1);
  veltest::CartellaTemporanea dir;
  fs::create_directories(dir / "a");
  WAggiornamento::Rinomina(dir / "a", dir / "b");
  EXPECT_TRUE(fs::exists(dir / "b"));
  try {
    WAggiornamento::Rinomina(dir / "manca", dir / "c");
    ADD_FAILURE();
  } catch (const WErrore& e) {
    EXPECT_EQ(e.Tipo(), WTipoErrore::NonTrovato);
  }
}

}  // namespace waggiornamento_test
