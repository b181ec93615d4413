/*
 * Checks the compaction of a mail index: when it is due, that it drops deleted documents without
 * changing search results, and what remains when a change or a kill interrupts it. Small helpers
 * fill an index with predictable words, delete some documents, search it, and read ids straight
 * from the forward log. Several tests then reopen the same directory, after the first index has
 * been closed by its scope, by Dispose or by the end of its process, to compare what is on disk
 * with what was in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

// One word is common to all documents, one to about a seventh of them and one belongs to a single
// id, so expected hits follow from the id: 777 gives comune, gruppo0 and unico777.
WDocumentoIndice Doc(int32_t id) {
  WDocumentoIndice d;
  d.Oggetto = "comune gruppo" + std::to_string(id % 7) + " unico" + std::to_string(id);
  return d;
}

void Indicizza(WMailIndex& i, int32_t id) { i.Aggiungi(id, i.Vettore(Doc(id))); }

void Riempi(WMailIndex& i, int vivi, int eliminati) {
  for (int32_t id = 1; id <= vivi + eliminati; ++id) Indicizza(i, id);
  // Spreads the deletions evenly up to the last id: with 1000 and 250, id * 1250 / 250 removes 5,
  // 10 and so on to 1250. The step is at least one, so no id is picked twice and exactly vivi
  // documents stay live.
  for (int32_t id = 1; id <= eliminati; ++id) i.Elimina(id * (vivi + eliminati) / eliminati);
}

WIds CercaCompatta(const WMailIndex& i, std::string_view q) { return i.Cerca(WMailQuery::Analizza(q), 100000); }

// The ids of the add frames of a forward log, in file order (the layout: "WLID" + version, then
// [int32 n][kind][int32 id]...[u32 hash] with n counting from the kind byte).
std::vector<int32_t> IdDelLog(const fs::path& log) {
  const std::string b = veltest::LeggiFile(log);
  std::vector<int32_t> ids;
  for (size_t p = 8; p + 9 <= b.size();) {
    int32_t n = 0, id = 0;
    std::memcpy(&n, b.data() + p, 4);
    std::memcpy(&id, b.data() + p + 5, 4);
    if (b[p + 4] == 1) ids.push_back(id);
    // n leaves out itself and the hash, four bytes each: a delete frame with n = 6 takes 14 bytes.
    p += static_cast<size_t>(n) + 8;
  }
  return ids;
}

TEST(WMailIndexCompatta, DueRule) {
  // The cases sit on both sides of two limits: 199 deleted are too few even beside 100 live, while
  // 200 are enough for 4000 live (one in twenty) but not for 4001.
  const struct {
    int vivi, eliminati;
    bool dovuta;
  } casi[] = {{100, 199, false}, {4000, 200, true}, {4001, 200, false}, {0, 200, true}, {5000, 250, true}};
  for (const auto& c : casi) {
    veltest::CartellaTemporanea tmp;
    WMailIndex i(tmp / "i");
    Riempi(i, c.vivi, c.eliminati);
    ASSERT_EQ(i.Conteggio(), c.vivi);
    EXPECT_EQ(i.DaCompattare(), c.dovuta) << c.vivi << " " << c.eliminati;
    if (!c.dovuta) {
      EXPECT_EQ(i.CompattaSeServe(), 0);
    }
  }
}

TEST(WMailIndexCompatta, BesideReadersDropsDeletedAndKeepsResults) {
  veltest::CartellaTemporanea tmp;
  std::vector<WIds> prima;
  const std::vector<std::string> query = {"comune", "gruppo3", "unico777", "-gruppo2", "gruppo1 OR gruppo5", "unico1*"};
  {
    WMailIndex i(tmp / "i");
    Riempi(i, 1000, 250);
    for (const auto& q : query) prima.push_back(CercaCompatta(i, q));
    const auto dimensione = fs::file_size(tmp / "i/diretto.log");
    EXPECT_EQ(i.CompattaSeServe(), 250);
    EXPECT_FALSE(i.DaCompattare());
    EXPECT_LT(fs::file_size(tmp / "i/diretto.log"), dimensione);
    EXPECT_FALSE(fs::exists(tmp / "i/diretto.nuovo"));
    EXPECT_TRUE(fs::exists(tmp / "i/inverso.dat"));
    for (size_t k = 0; k < query.size(); ++k) EXPECT_EQ(CercaCompatta(i, query[k]), prima[k]) << query[k];
    // Deleted ids are gone from the posting lists themselves.
    EXPECT_EQ(i.IdDelTermine({"comune", false, {}}).size(), 1000u);
    const auto ids = IdDelLog(tmp / "i/diretto.log");
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // The reopened log keeps working: new frames go after the rewritten ones.
    Indicizza(i, 5000);
    // The first id is 1, still live because only multiples of 5 were deleted. One add and one
    // delete leave the count at 1000 for the reopened index.
    i.Elimina(ids.front());
  }
  WMailIndex i(tmp / "i");
  EXPECT_EQ(i.Conteggio(), 1000);
  EXPECT_EQ(CercaCompatta(i, "unico5000"), WIds{5000});
}

TEST(WMailIndexCompatta, ChangeDuringTheUnlockedStepAbandonsTheSwap) {
  const struct {
    const char* nome;
    std::function<void(WMailIndex&)> cambia;
    std::function<void(WMailIndex&)> controlla;
  } casi[] = {
      {"aggiungi", [](WMailIndex& i) { Indicizza(i, 9000); },
       [](WMailIndex& i) { EXPECT_EQ(CercaCompatta(i, "unico9000"), WIds{9000}); }},
      {"elimina", [](WMailIndex& i) { i.Elimina(301); },
       [](WMailIndex& i) { EXPECT_TRUE(CercaCompatta(i, "unico301").empty()); }},
      {"svuota", [](WMailIndex& i) { i.Svuota(); },
       [](WMailIndex& i) {
         EXPECT_EQ(i.Conteggio(), 0);
         EXPECT_TRUE(CercaCompatta(i, "comune").empty());
       }},
      {"compatta", [](WMailIndex& i) { i.Compatta(); }, [](WMailIndex& i) { EXPECT_EQ(i.Conteggio(), 1000); }},
  };
  for (const auto& c : casi) {
    veltest::CartellaTemporanea tmp;
    WMailIndex i(tmp / "i");
    Riempi(i, 1000, 250);
    // Starts at -1 so that the 0 expected below also proves that the hook ran.
    int secondo = -1;
    i.PrimaDelloScambio = [&] {
      EXPECT_TRUE(fs::exists(tmp / "i/diretto.nuovo"));
      secondo = i.CompattaSeServe();  // one at a time: a second caller returns at once
      c.cambia(i);
    };
    EXPECT_EQ(i.CompattaSeServe(), 0) << c.nome;
    EXPECT_EQ(secondo, 0);
    EXPECT_FALSE(fs::exists(tmp / "i/diretto.nuovo")) << c.nome;
    c.controlla(i);
    // The hook refers to locals of this loop round, so it is removed before they go.
    i.PrimaDelloScambio = nullptr;
    i.Dispose();
    WMailIndex riaperto(tmp / "i");
    c.controlla(riaperto);
  }
}

TEST(WMailIndexCompatta, InPlaceWritesFramesInAscendingOrder) {
  veltest::CartellaTemporanea tmp;
  {
    WMailIndex i(tmp / "i");
    for (int32_t id : {50, 3, 17, 9, 40, 1}) Indicizza(i, id);
    Indicizza(i, 3);  // re-indexed
    i.Elimina(17);
    const WIds prima = CercaCompatta(i, "comune");
    i.Compatta();
    EXPECT_EQ(IdDelLog(tmp / "i/diretto.log"), (std::vector<int32_t>{1, 3, 9, 40, 50}));
    EXPECT_EQ(CercaCompatta(i, "comune"), prima);
    // Compaction also forgets the deletion mark, since no frame or list names 17 any longer.
    EXPECT_FALSE(i.Eliminato(17));
  }
  WMailIndex i(tmp / "i");
  EXPECT_EQ(CercaCompatta(i, "comune"), (WIds{50, 40, 9, 3, 1}));
}

// A process killed at any moment of an in-place compaction leaves an index that opens with every
// live document: the new log takes the old one's name only once it is complete.
TEST(WMailIndexCompatta, KilledDuringInPlaceCompactionLosesNothing) {
  veltest::CartellaTemporanea tmp;
  const auto dir = tmp / "i";
  {
    WMailIndex i(dir);
    Riempi(i, 1500, 300);
  }
  // This index closes before the first fork, so no child inherits an open one.
  const WIds attesi = [&] {
    WMailIndex i(dir);
    return CercaCompatta(i, "comune");
  }();
  ASSERT_EQ(attesi.size(), 1500u);
  std::mt19937 gen(20261217);
  for (int giro = 0; giro < 12; ++giro) {
    int tubo[2];
    ASSERT_EQ(::pipe(tubo), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(tubo[0]);
      WMailIndex i(dir);
      const char pronto = 1;
      // The byte tells the parent that opening is over, so the kill falls in the compaction loop.
      // On failure _exit leaves without running the test program's exit handlers.
      if (::write(tubo[1], &pronto, 1) != 1) ::_exit(3);
      for (;;) i.Compatta();
    }
    ::close(tubo[1]);
    char pronto = 0;
    ASSERT_EQ(::read(tubo[0], &pronto, 1), 1);
    ::close(tubo[0]);
    ::usleep(static_cast<useconds_t>(gen() % 30000));
    ::kill(pid, SIGKILL);
    int stato = 0;
    // Waits until the killed process is really gone before opening its directory. Later rounds
    // reuse that directory, so any loss would carry over.
    ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
    WMailIndex i(dir);
    EXPECT_EQ(i.Conteggio(), 1500) << giro;
    EXPECT_EQ(CercaCompatta(i, "comune"), attesi) << giro;
  }
}

}  // namespace
