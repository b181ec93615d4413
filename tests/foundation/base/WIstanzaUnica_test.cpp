#include "foundation/base/WIstanzaUnica.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WPuntoLocale.h"
#include "tests/foundation/base/IstanzaUnicaProva.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class IstanzaUnica : public VelIstanzaUnicaProva {};

std::string Messaggi(std::mutex& m, const std::vector<std::string>& v, size_t i) {
  std::lock_guard lk(m);
  return i < v.size() ? v[i] : std::string("<nessuno>");
}

}  // namespace

TEST_F(IstanzaUnica, NomeCanaleIsTheHashOfTheNormalisedPath) {
  // SHA-256("/home/anna/posta") computed with sha256sum.
  EXPECT_EQ(WIstanzaUnica::NomeCanale("Velastro", "/home/anna/posta"), "Velastro-0E25DB67947C260D");
  EXPECT_EQ(WIstanzaUnica::NomeCanale("Velastro", "/home/anna/posta/"), "Velastro-0E25DB67947C260D");
  // Root: every trailing "/" is removed, so the empty text is hashed (e3b0c442...).
  EXPECT_EQ(WIstanzaUnica::NomeCanale("Velastro", "/"), "Velastro-E3B0C44298FC1C14");
  EXPECT_EQ(WIstanzaUnica::NomeCanale("A", "/a/b"), WIstanzaUnica::NomeCanale("A", "/a/b/"));
  EXPECT_EQ(WIstanzaUnica::NomeCanale("A", "/a/b"), WIstanzaUnica::NomeCanale("A", "/a/b///"));
  EXPECT_EQ(WIstanzaUnica::NomeCanale("A", "/a/b"), WIstanzaUnica::NomeCanale("A", "/a/./b/."));
  EXPECT_EQ(WIstanzaUnica::NomeCanale("A", "/a/b"), WIstanzaUnica::NomeCanale("A", "/a/c/../b"));
  EXPECT_NE(WIstanzaUnica::NomeCanale("A", "/a/b"), WIstanzaUnica::NomeCanale("A", "/a/B"));
  std::string n = WIstanzaUnica::NomeCanale("Velastro", "/x");
  ASSERT_EQ(n.size(), std::string("Velastro").size() + 17);
  for (char c : n.substr(9)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << n;
}

TEST_F(IstanzaUnica, RelativeFolderResolvesAgainstTheWorkingFolder) {
  fs::create_directories(archivio / "sub");
  fs::path prima = fs::current_path();
  fs::current_path(archivio / "sub");
  std::string relativo = WIstanzaUnica::NomeCanale("A", "..");
  std::string punto = WIstanzaUnica::NomeCanale("A", "../.");
  fs::current_path(prima);
  EXPECT_EQ(relativo, WIstanzaUnica::NomeCanale("A", archivio));
  EXPECT_EQ(punto, WIstanzaUnica::NomeCanale("A", archivio));
}

TEST_F(IstanzaUnica, TakesTheLockAndWritesThePid) {
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  ASSERT_TRUE(g);
  fs::path file = archivio / ".velastro.lock";
  EXPECT_EQ(WIstanzaUnica::FileBlocco("Velastro", archivio), file);
  EXPECT_EQ(veltest::LeggiFile(file), std::to_string(getpid()));
  // The lock is a real advisory lock that any other open file description sees.
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  g->Dispose();
  EXPECT_FALSE(fs::exists(file));
  g->Dispose();  // harmless
  auto g2 = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  EXPECT_TRUE(g2);
}

TEST_F(IstanzaUnica, StaleLockFileIsTakenOver) {
  fs::create_directories(archivio);
  veltest::ScriviFile(archivio / ".velastro.lock", "999999999\nresto di un processo morto");
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  ASSERT_TRUE(g);
  EXPECT_EQ(veltest::LeggiFile(archivio / ".velastro.lock"), std::to_string(getpid()));
}

TEST_F(IstanzaUnica, SecondTakeDeliversTheMessageAndGetsNull) {
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  ASSERT_TRUE(g);
  std::mutex m;
  std::vector<std::string> ricevuti;
  g->Richiesta().Iscrivi([&](const std::string& s) {
    std::lock_guard lk(m);
    ricevuti.push_back(s);
  });
  // Same folder spelt differently: same lock, same channel.
  auto t0 = std::chrono::steady_clock::now();
  auto g2 = WIstanzaUnica::Prendi("Velastro", archivio.native() + "/sub/.././/", "mostra", rapidi);
  EXPECT_FALSE(g2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(veltest::AttendiCondizione([&] {
    std::lock_guard lk(m);
    return !ricevuti.empty();
  }));
  EXPECT_EQ(Messaggi(m, ricevuti, 0), "mostra");
}

TEST_F(IstanzaUnica, MessagesEmptyLongAndInvalid) {
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  ASSERT_TRUE(g);
  std::mutex m;
  std::vector<std::string> ricevuti;
  g->Richiesta().Iscrivi([&](const std::string& s) {
    std::lock_guard lk(m);
    ricevuti.push_back(s);
  });
  auto attendi = [&](size_t n) {
    return veltest::AttendiCondizione([&] {
      std::lock_guard lk(m);
      return ricevuti.size() >= n;
    });
  };
  ASSERT_TRUE(WIstanzaUnica::Avvisa(g->Canale(), ""));
  ASSERT_TRUE(attendi(1));
  EXPECT_EQ(Messaggi(m, ricevuti, 0), "");
  ASSERT_TRUE(WIstanzaUnica::Avvisa(g->Canale(), std::string("a\xff" "b", 3)));
  ASSERT_TRUE(attendi(2));
  EXPECT_EQ(Messaggi(m, ricevuti, 1), "a\xEF\xBF\xBD" "b");
  // 100,000 bytes: the reader stops once it holds 65,536 bytes or more; the sender may or may not
  // see its write fail.
  (void)WIstanzaUnica::Avvisa(g->Canale(), std::string(100000, 'x'));
  ASSERT_TRUE(attendi(3));
  size_t n = Messaggi(m, ricevuti, 2).size();
  EXPECT_GE(n, 65536u);
  EXPECT_LE(n, 69631u);
  // The listener still serves after the cut message.
  ASSERT_TRUE(WIstanzaUnica::Avvisa(g->Canale(), "ancora"));
  ASSERT_TRUE(attendi(4));
  EXPECT_EQ(Messaggi(m, ricevuti, 3), "ancora");
}

TEST_F(IstanzaUnica, MessageWithoutSubscriberIsDroppedButDelivered) {
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  ASSERT_TRUE(g);
  EXPECT_TRUE(WIstanzaUnica::Avvisa(g->Canale(), "nessuno ascolta l'evento"));
}

TEST_F(IstanzaUnica, HeldWithoutListenerGivesNullAfterTheAttempts) {
  // Another holder that does not listen (a link to the folder gives another channel name, the
  // same lock file): three attempts, each waiting its connect time-out and pause.
  fs::create_directories(archivio);
  int fd = open((archivio / ".velastro.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi));
  auto durata = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(durata, 3 * (200ms + 50ms) - 50ms);
  close(fd);
  EXPECT_TRUE(WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi));
}

TEST_F(IstanzaUnica, SymlinkGivesOtherChannelSameLock) {
  fs::create_directories(archivio);
  fs::create_directory_symlink(archivio, tmp / "collegamento");
  EXPECT_NE(WIstanzaUnica::NomeCanale("Velastro", tmp / "collegamento"),
            WIstanzaUnica::NomeCanale("Velastro", archivio));
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  ASSERT_TRUE(g);
  std::atomic<int> n{0};
  g->Richiesta().Iscrivi([&](const std::string&) { ++n; });
  EXPECT_FALSE(WIstanzaUnica::Prendi("Velastro", tmp / "collegamento", "mostra", rapidi));
  EXPECT_EQ(n.load(), 0);
}

TEST_F(IstanzaUnica, LockFileRemovedBetweenOpenAndLockIsNotTrusted) {
  // The holder lets go (removes the file, then closes it) just after this process opened the old
  // file: the lock it then gets is on a file no longer at the path, which guards nothing. It must
  // start over on the path's file, so that a third start cannot take the folder as well.
  fs::create_directories(archivio);
  fs::path file = archivio / ".velastro.lock";
  int vecchio = open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(flock(vecchio, LOCK_EX | LOCK_NB), 0);
  WIstanzaUnica::Tempi t = rapidi;
  int chiamate = 0;
  t.dopoApertura = [&] {
    if (chiamate++ == 0) {
      unlink(file.c_str());
      close(vecchio);
    }
  };
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", t);
  ASSERT_TRUE(g);
  EXPECT_EQ(chiamate, 2);
  int terzo = open(file.c_str(), O_RDWR);
  ASSERT_GE(terzo, 0) << "the guard holds a file that is not at the path";
  EXPECT_NE(flock(terzo, LOCK_EX | LOCK_NB), 0);
  close(terzo);
  EXPECT_FALSE(WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi));
}

TEST_F(IstanzaUnica, DisposeEndsTheListenerEvenDuringAStuckClient) {
  auto g = WIstanzaUnica::Prendi("Velastro", archivio, "mostra", rapidi);
  ASSERT_TRUE(g);
  std::string canale = g->Canale();
  // A client that connects and never closes.
  int fd = WPuntoLocale::Connetti(canale, 1000ms);
  ASSERT_GE(fd, 0);
  fs::path sock = WPuntoLocale::Percorso(canale);
  EXPECT_TRUE(fs::exists(fs::symlink_status(sock)));
  g->Dispose();
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  // The listener let go of the stuck connection: the client sees the end.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char c;
  EXPECT_LE(read(fd, &c, 1), 0);
  close(fd);
}

TEST_F(IstanzaUnica, RuntimeFolderIsPrivate) {
  EXPECT_EQ(WPuntoLocale::Cartella(), tmp / "run" / "velastro-canali");
  struct stat st {};
  ASSERT_EQ(stat((tmp / "run" / "velastro-canali").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A folder opened up by mistake is closed again on the next use.
  chmod((tmp / "run" / "velastro-canali").c_str(), 0777);
  WPuntoLocale::Cartella();
  ASSERT_EQ(stat((tmp / "run" / "velastro-canali").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Without XDG_RUNTIME_DIR the folder is a name in the shared temporary folder, which another user
// (or a link, or a file) may hold first: the user's processes then all meet in the next free name.
TEST_F(IstanzaUnica, SharedFolderNameTakenByOthersMovesToTheNextOne) {
  const std::string base = (tmp / "condivisa" / "velastro-canali-1000").native();
  fs::create_directories(tmp / "condivisa");
  struct Caso {
    const char* nome;
    std::function<bool(const fs::path&)> occupa;  // false: this case cannot be made here
  };
  const Caso casi[] = {
      {"another user's folder",
       [](const fs::path& p) {
         if (geteuid() != 0) return false;
         fs::create_directory(p);
         return chown(p.c_str(), 65534, 65534) == 0;
       }},
      {"a link to a folder of ours",
       [this](const fs::path& p) {
         fs::create_directories(tmp / "esca");
         fs::create_directory_symlink(tmp / "esca", p);
         return true;
       }},
      {"a plain file", [](const fs::path& p) { return veltest::ScriviFile(p, "x"), true; }},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(tmp / "condivisa");
    fs::create_directories(tmp / "condivisa");
    if (!c.occupa(base)) continue;
    const fs::path presa = WPuntoLocale::CartellaCondivisa(base);
    EXPECT_EQ(presa, base + "-1");
    struct stat st {};
    ASSERT_EQ(lstat(presa.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A second process walks the same names and lands in the same folder.
    EXPECT_EQ(WPuntoLocale::CartellaCondivisa(base), presa);
  }
  // Every name taken: refused, never a folder of someone else's.
  fs::remove_all(tmp / "condivisa");
  fs::create_directories(tmp / "condivisa");
  fs::create_directories(tmp / "esca");
  for (int n = 0; n <= 16; ++n)
    fs::create_directory_symlink(tmp / "esca", n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n)));
  EXPECT_THROW(WPuntoLocale::CartellaCondivisa(base), WAccessoNegato);
}

TEST_F(IstanzaUnica, LinkInPlaceOfTheRuntimeFolderIsRefused) {
  fs::create_directories(tmp / "altrove");
  fs::create_directory_symlink(tmp / "altrove", tmp / "run" / "velastro-canali");
  EXPECT_THROW(WPuntoLocale::Cartella(), WAccessoNegato);
  EXPECT_EQ(WPuntoLocale::Connetti("Velastro-0000000000000000", 100ms), -1);
}
