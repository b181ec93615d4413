// Kills a process that is saving messages at random points (SIGKILL, no clean-up of any kind) and
// reopens the archive: every save that returned must be there with its record and index entry, no
// message is there twice, and the archive opens and reconciles.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "foundation/base/WErrore.h"
#include "mail/store/WMailStore.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"
#include "tests/support/VelTest.h"

namespace {

std::string Etichetta(int n) { return "salvataggio" + std::to_string(n); }

std::string MessaggioCrash(int n) {
  // Sizes from a few bytes to a few hundred KiB, so a kill often lands inside a write.
  const size_t corpo = (static_cast<size_t>(n) * 7919) % 300000;
  return "From: a@example.com\r\nSubject: " + Etichetta(n) + "\r\nMessage-ID: <" + std::to_string(n) +
         "@x>\r\n\r\n" + std::string(corpo, 'q') + "\r\nfine\r\n";
}

struct Conferma {
  int32_t id;
  int32_t n;
};

void Segnala(int scrittura, int32_t id, int n) {
  const Conferma c{id, n};
  if (::write(scrittura, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) ::_exit(3);
}

// Saves one message at a time, or batches of one to four messages into one folder.
[[noreturn]] void Figlio(const std::filesystem::path& dir, int primo, int scrittura, bool lotti) {
  WMailStore s(dir);
  for (int n = primo;;) {
    const std::vector<std::string> livelli{n % 3 == 0 ? "INBOX" : "Altro"};
    if (!lotti) {
      const WMailRecord r =
          s.Salva("Acc", livelli, MessaggioCrash(n), static_cast<uint32_t>(n), WMailFlags::Nessuno, n % 2 == 0);
      Segnala(scrittura, r.Id, n);
      ++n;
      continue;
    }
    const int quanti = 1 + n % 4;
    std::vector<std::string> byte;
    for (int k = 0; k < quanti; ++k) byte.push_back(MessaggioCrash(n + k));
    std::vector<WMailDaSalvare> lotto;
    for (int k = 0; k < quanti; ++k) lotto.push_back({byte[static_cast<size_t>(k)], static_cast<uint32_t>(n + k), {}, {}});
    const auto r = s.SalvaLotto("Acc", livelli, lotto, n % 2 == 0);
    for (int k = 0; k < quanti; ++k) Segnala(scrittura, r[static_cast<size_t>(k)].Id, n + k);
    n += quanti;
  }
}

class WMailStoreCrash : public ::testing::TestWithParam<bool> {};

TEST_P(WMailStoreCrash, KilledWhileSavingLosesNothingThatReturned) {
  veltest::CartellaTemporanea tmp;
  const auto dir = tmp / "archivio";
  std::mt19937 gen(20240304);
  std::map<int, int32_t> confermati;  // message number -> id
  int prossimo = 0;
  for (int giro = 0; giro < 20; ++giro) {
    int tubo[2];
    ASSERT_EQ(::pipe(tubo), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(tubo[0]);
      Figlio(dir, prossimo, tubo[1], GetParam());
    }
    ::close(tubo[1]);
    const int attese = static_cast<int>(gen() % 12);
    int lette = 0;
    Conferma c{};
    while (lette < attese && ::read(tubo[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
      confermati[c.n] = c.id;
      ++lette;
    }
    ::usleep(static_cast<useconds_t>(gen() % 20000));
    ::kill(pid, SIGKILL);
    int stato = 0;
    ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(stato)) << "the child ended on its own: " << stato;
    // Confirmations written before the kill are saves that returned.
    while (::read(tubo[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c)) confermati[c.n] = c.id;
    ::close(tubo[0]);
    prossimo += 1000;

    WMailStore s(dir);
    for (const auto& [n, id] : confermati) {
      const auto r = s.Tabella().Trova(id);
      ASSERT_TRUE(r) << "giro " << giro << ", messaggio " << n;
      EXPECT_EQ(r->Oggetto, Etichetta(n));
      EXPECT_EQ(r->Uid, static_cast<uint32_t>(n));
      EXPECT_EQ(s.Leggi(id), MessaggioCrash(n));
      EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza(Etichetta(n)), 10), WIds{id}) << n;
    }
    // What the kill interrupted is either complete or absent once the disk is reconciled.
    const WRiconciliazione dopoIlColpo = s.Riconcilia();
    EXPECT_EQ(dopoIlColpo.Modificati + dopoIlColpo.Spostati + dopoIlColpo.Rimossi, 0) << dopoIlColpo.ToString();
    s.AllineaIndice();
    std::map<std::string, int> copie;
    for (const auto& r : s.Tabella().Tutti()) {
      ++copie[r.Oggetto];
      const int n = std::stoi(r.Oggetto.substr(std::string("salvataggio").size()));
      EXPECT_EQ(s.Leggi(r.Id), MessaggioCrash(n)) << r.Id;
      EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza(r.Oggetto), 10), WIds{r.Id});
    }
    for (const auto& [oggetto, k] : copie) EXPECT_EQ(k, 1) << oggetto;
    EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
  }
  EXPECT_GT(confermati.size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Salvataggi, WMailStoreCrash, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? std::string("Lotti") : std::string("Singoli"); });

}  // namespace

namespace {

std::string MessaggioDisco(int n) {
  return "From: a@example.com\r\nSubject: pieno" + std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
         "@disco>\r\n\r\nparola" + std::to_string(n) + " comune\r\n";
}

// Fills the file system of `cartella` until a write is refused; gives the filler file.
std::filesystem::path Riempi(const std::filesystem::path& cartella) {
  const auto p = cartella / "riempimento";
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const std::string blocco(4096, 'x');
  for (size_t n = blocco.size(); n > 0;) {
    if (::write(fd, blocco.data(), n) < 0) {
      if (errno != ENOSPC) ADD_FAILURE() << std::strerror(errno);
      n /= 2;  // the last pages, then the last bytes
    }
  }
  ::close(fd);
  return p;
}

}  // namespace

// A full disk stops an append of the record table half way: the archive opens again (an opening needs
// no free space), every message keeps its record, and once there is room the next write repairs the
// table's torn tail and lands.
TEST(WMailStoreDisco, AFullDiskStopsAWriteAndTheArchiveStillOpens) {
  veltest::CartellaTemporanea tmp;
  const std::filesystem::path disco = tmp / "disco";
  std::filesystem::create_directories(disco);
  if (::mount("tmpfs", disco.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
    GTEST_SKIP() << "no small file system to fill here (mount: " << std::strerror(errno) << ")";
  struct Smonta {
    std::filesystem::path p;
    ~Smonta() { ::umount2(p.c_str(), MNT_DETACH); }
  } smonta{disco};
  const auto dir = disco / "archivio";
  std::vector<int32_t> ids;
  {
    WMailStore s(dir);
    for (int i = 0; i < 30; ++i)
      ids.push_back(s.Salva("Acc", {"INBOX"}, MessaggioDisco(i), static_cast<uint32_t>(i + 1), WMailFlags::Nessuno,
                            false, {"rosso"})
                        .Id);
  }
  const auto riempimento = Riempi(disco);
  bool fermato = false;
  {
    WMailStore s(dir);
    // Flag changes append to the record table until the disk refuses one.
    for (int giro = 0; giro < 200 && !fermato; ++giro) {
      std::vector<std::pair<int32_t, WMailFlags>> flag;
      for (const int32_t id : ids) flag.emplace_back(id, giro % 2 ? WMailFlags::Letto : WMailFlags::Contrassegnato);
      try {
        (void)s.ImpostaFlagTutti(flag);
      } catch (const WErrore&) {
        fermato = true;
      }
    }
  }
  ASSERT_TRUE(fermato);
  {
    // A batch whose records are booked before its files: room for the booking only, then the disk
    // stops the files.
    std::filesystem::resize_file(riempimento, std::filesystem::file_size(riempimento) - 3 * 4096);
    WMailStore s(dir);
    std::vector<std::string> testi;
    for (int i = 0; i < 40; ++i) testi.push_back(MessaggioDisco(100 + i) + std::string(5000, 'z'));
    std::vector<WMailDaSalvare> lotto;
    for (const auto& t : testi) lotto.push_back({t, 0, WMailFlags::Nessuno, {}});
    EXPECT_THROW((void)s.SalvaLotto("Acc", {"INBOX"}, lotto, false), WErrore);
  }
  for (int volta = 0; volta < 2; ++volta) {
    SCOPED_TRACE(volta);
    // (The stopped batch's booked records wait, pending, for a pass that has room to conclude them.)
    WMailStore s(dir);
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto r = s.Tabella().Trova(ids[i]);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Uid, i + 1);
      EXPECT_EQ(r->Etichette, std::vector<std::string>{"rosso"});
      EXPECT_EQ(s.Leggi(ids[i]), MessaggioDisco(static_cast<int>(i)));
    }
    EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("parola7"), 10), WIds{ids[7]});
  }
  std::filesystem::remove(riempimento);
  {
    WMailStore s(dir);
    const auto n = s.Salva("Acc", {"INBOX"}, MessaggioDisco(99), 99, WMailFlags::Nessuno, false);
    s.ImpostaFlag(ids[0], WMailFlags::Letto);
    ids.push_back(n.Id);
  }
  WMailStore s(dir);
  // The earlier 30, the new one, and those of the stopped batch whose files were written before the
  // disk filled, each with its file.
  EXPECT_GE(s.Tabella().Conteggio(), 31);
  for (const auto& r : s.Tabella().Tutti()) EXPECT_NO_THROW((void)s.Leggi(r.Id)) << r.Id;
  EXPECT_EQ(s.Tabella().Trova(ids[0])->Flag, WMailFlags::Letto);
  EXPECT_EQ(s.Tabella().Trova(ids.back())->Uid, 99u);
  EXPECT_FALSE(s.Tabella().Danneggiata());
  EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
}
