// Kills a process that is saving messages at random points (SIGKILL, no clean-up of any kind) and
// reopens the archive: every save that returned must be there with its record and index entry, no
// message is there twice, and the archive opens and reconciles.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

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
