#include "mail/archive/WMailAzioni.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <vector>
#include <thread>
#include <utility>

#include "tests/support/VelTest.h"

namespace {

WMailAzione Sposta() {
  return {WMailTipoAzione::Sposta, "Lavoro", 812, WMailFlags::Nessuno, "Archivio", 42};
}

TEST(WMailAzione, LineGolden) {
  EXPECT_EQ(Sposta().Riga(), "Sposta\tLavoro\t812\t0\tArchivio\t42");
  const WMailAzione flag{WMailTipoAzione::AggiungiFlag, "", 7, WMailFlags::Letto | WMailFlags::Contrassegnato,
                         std::nullopt, 0};
  EXPECT_EQ(flag.Riga(), "AggiungiFlag\t\t7\t5\t\t0");
  const WMailAzione strana{static_cast<WMailTipoAzione>(9), "a\\b\tc\nd\re", 1, WMailFlags::Nessuno,
                           "x", 3};
  EXPECT_EQ(strana.Riga(), "9\ta\\\\b\\tc\\nd\\re\t1\t0\tx\t3");
}

TEST(WMailAzione, EscapesSurviveTheRoundTrip) {
  const char* testi[] = {"a\tb", "riga\nnuova", "ritorno\rcarrello", "c:\\dir\\", "\\t letterale", "\\",
                         "fine\\"};
  for (const char* t : testi) {
    WMailAzione a = Sposta();
    a.Cartella = t;
    a.Destinazione = std::string(t) + "!";
    const std::string riga = a.Riga();
    EXPECT_EQ(riga.find_first_of("\r\n"), std::string::npos) << t;
    EXPECT_EQ(WMailAzione::DaRiga(riga), a) << t;
  }
  // A backslash at the very end stays; a backslash before any other character yields that character.
  EXPECT_EQ(WMailAzione::Unescape("a\\"), "a\\");
  EXPECT_EQ(WMailAzione::Unescape("\\x\\\\\\t"), "x\\\t");
}

TEST(WMailAzione, ReadingLines) {
  struct Caso {
    const char* riga;
    std::optional<WMailAzione> attesa;
  };
  const WMailAzione cinque{WMailTipoAzione::Elimina, "INBOX", 12, WMailFlags::Nessuno, std::nullopt, 0};
  const WMailAzione numero{static_cast<WMailTipoAzione>(17), "INBOX", 12, WMailFlags::Nessuno, std::nullopt, 0};
  const WMailAzione flagZero{WMailTipoAzione::TogliFlag, "INBOX", 12, WMailFlags::Nessuno, std::nullopt, 5};
  const Caso casi[] = {
      {"Sposta\tLavoro\t812\t0\tArchivio\t42", Sposta()},
      {"Sposta\tLavoro\t812\t0\tArchivio\t42\textra\tcampi", Sposta()},
      {"Elimina\tINBOX\t12\t0\t", cinque},                 // five fields: Id 0
      {"Elimina\tINBOX\t12\t0\t\t-3", cinque},             // negative Id reads as 0
      {"Elimina\tINBOX\t12\t0\t\t4x", cinque},
      {"17\tINBOX\t12\t0\t", numero},                      // a number that names no kind
      {"TogliFlag\tINBOX\t12\tletto\t\t5", flagZero},      // unreadable flags: 0
      {"Elimina\tINBOX\t12\t0", std::nullopt},             // four fields
      {"Cancella\tINBOX\t12\t0\t\t1", std::nullopt},       // no such kind
      {"sposta\tINBOX\t12\t0\t\t1", std::nullopt},         // names are exact
      {"Elimina\tINBOX\t-1\t0\t\t1", std::nullopt},
      {"Elimina\tINBOX\t12a\t0\t\t1", std::nullopt},
      {"Elimina\tINBOX\t 12\t0\t\t1", std::nullopt},
      {"Elimina\tINBOX\t4294967296\t0\t\t1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casi) EXPECT_EQ(WMailAzione::DaRiga(c.riga), c.attesa) << c.riga;
}

TEST(WMailAzioni, FileGoldenAndOrder) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / ".wmail/azioni.log";
  WMailAzioni q(p);
  EXPECT_TRUE(q.Tutte().empty());
  EXPECT_FALSE(std::filesystem::exists(p));  // reading creates nothing
  const WMailAzione etichetta{WMailTipoAzione::AggiungiEtichetta, "Posta\tin arrivo", 3, WMailFlags::Nessuno,
                              "rosso", 0};
  q.Aggiungi(Sposta());
  q.Aggiungi(etichetta);
  EXPECT_EQ(veltest::LeggiFile(p),
            "Sposta\tLavoro\t812\t0\tArchivio\t42\n"
            "AggiungiEtichetta\tPosta\\tin arrivo\t3\t0\trosso\t0\n");
  EXPECT_EQ(q.Tutte(), (std::vector<WMailAzione>{Sposta(), etichetta}));
}

// Blocks appended without a sync are in the file at once (a killed process leaves them) and read
// back like synced ones; a sync before the first append creates nothing.
TEST(WMailAzioni, UnsyncedBlocksThenOneSync) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "azioni.log";
  WMailAzioni q(p);
  q.Sincronizza();
  EXPECT_FALSE(std::filesystem::exists(p));
  WMailAzione seconda = Sposta();
  seconda.Uid = 813;
  q.AggiungiTutte({Sposta()}, false);
  EXPECT_EQ(veltest::LeggiFile(p), "Sposta\tLavoro\t812\t0\tArchivio\t42\n");
  q.AggiungiTutte({seconda}, false);
  q.Sincronizza();
  EXPECT_EQ(WMailAzioni(p).Tutte(), (std::vector<WMailAzione>{Sposta(), seconda}));
  // A torn last line left by a crash is ended before an unsynced block too.
  veltest::ScriviFile(p, "Sposta\tLav");
  WMailAzioni r(p);
  r.AggiungiTutte({seconda}, false);
  EXPECT_EQ(r.Tutte(), (std::vector<WMailAzione>{seconda}));
}

TEST(WMailAzioni, ReadsAnyLineEndAndSkipsJunk) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "azioni.log";
  veltest::ScriviFile(p, "Sposta\tLavoro\t812\t0\tArchivio\t42\r\nrumore\rElimina\tA\t1\t0\t\n\nSposta\tLav");
  WMailAzioni q(p);
  const auto tutte = q.Tutte();
  ASSERT_EQ(tutte.size(), 2u);
  EXPECT_EQ(tutte[0], Sposta());
  EXPECT_EQ(tutte[1].Tipo, WMailTipoAzione::Elimina);
}

TEST(WMailAzioni, CompletateRemovesByCount) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "azioni.log";
  WMailAzioni q(p);
  const WMailAzione altra{WMailTipoAzione::Elimina, "X", 1, WMailFlags::Nessuno, std::nullopt, 0};
  q.Aggiungi(Sposta());
  q.Aggiungi(altra);
  q.Aggiungi(Sposta());
  q.Aggiungi(Sposta());
  q.Completate({Sposta(), Sposta()});
  EXPECT_EQ(q.Tutte(), (std::vector<WMailAzione>{altra, Sposta()}));
  EXPECT_EQ(veltest::LeggiFile(p), altra.Riga() + "\n" + Sposta().Riga() + "\n");
  // Rewritten even when nothing matches: rejected lines disappear.
  veltest::ScriviFile(p, veltest::LeggiFile(p) + "spazzatura\n");
  q.Completate({});
  EXPECT_EQ(veltest::LeggiFile(p), altra.Riga() + "\n" + Sposta().Riga() + "\n");
}

// A change the server failed to take keeps its retry state on its own line, in two fields after the
// six a reader that knows only those ignores; a line without them (an older file) reads as never
// tried. The state is no part of what the action is: a completion by value still takes the line.
TEST(WMailAzioni, TheRetryStateRidesOnTheLineAndOlderLinesReadAsNeverTried) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "azioni.log";
  const WMailAzione altra{WMailTipoAzione::Elimina, "X", 1, WMailFlags::Nessuno, std::nullopt, 0};
  veltest::ScriviFile(p, "Sposta\tLavoro\t812\t0\tArchivio\t42\nElimina\tX\t1\t0\t\t0\n");
  WMailAzioni q(p);
  const WMailAzione rinviata = Sposta().Rinviata(1'000'000);
  EXPECT_EQ(rinviata, Sposta());
  EXPECT_EQ(rinviata.Tentativi, 1);
  EXPECT_EQ(rinviata.NonPrima, 1'000'060);
  q.Rimanda({rinviata, rinviata.Rinviata(1'000'060)});  // the second names no further line
  EXPECT_EQ(veltest::LeggiFile(p), "Sposta\tLavoro\t812\t0\tArchivio\t42\t1\t1000060\nElimina\tX\t1\t0\t\t0\n");
  const auto lette = q.Tutte();
  ASSERT_EQ(lette.size(), 2u);
  EXPECT_EQ(lette[0].Tentativi, 1);
  EXPECT_EQ(lette[0].NonPrima, 1'000'060);
  EXPECT_TRUE(lette[0].InAttesa(1'000'059));
  EXPECT_FALSE(lette[0].InAttesa(1'000'060));
  EXPECT_EQ(lette[1].Tentativi, 0);
  // An older program's reading of the new line: its six fields, the rest ignored.
  EXPECT_EQ(WMailAzione::DaRiga(veltest::LeggiFile(p).substr(0, veltest::LeggiFile(p).find('\n'))), Sposta());
  // A rewrite keeps the state of the lines it keeps; a completion by value takes the failed line.
  q.Completate({altra});
  EXPECT_EQ(veltest::LeggiFile(p), "Sposta\tLavoro\t812\t0\tArchivio\t42\t1\t1000060\n");
  q.Completate({Sposta()});
  EXPECT_EQ(veltest::LeggiFile(p), "");
  // A state that does not read is none.
  for (const char* riga : {"Sposta\tLavoro\t812\t0\tArchivio\t42\t-1\t5", "Sposta\tLavoro\t812\t0\tArchivio\t42\t2",
                           "Sposta\tLavoro\t812\t0\tArchivio\t42\t2\tpoi", "Sposta\tLavoro\t812\t0\tArchivio\t42\t0\t9"}) {
    const auto a = WMailAzione::DaRiga(riga);
    ASSERT_TRUE(a) << riga;
    EXPECT_EQ(a->Tentativi, 0) << riga;
    EXPECT_EQ(a->NonPrima, 0) << riga;
  }
}

TEST(WMailAzione, TheWaitDoublesToAnHourAndTheTenthFailureGivesUp) {
  const std::pair<int32_t, int64_t> attese[] = {{0, 0},    {1, 60},    {2, 120},   {3, 240},   {6, 1920},
                                                {7, 3600}, {8, 3600}, {40, 3600}, {70, 3600}};
  for (const auto& [n, s] : attese) EXPECT_EQ(WMailAzione::Attesa(n), s) << n;
  WMailAzione a = Sposta();
  int fallimenti = 0;
  while (!a.Esaurita()) {
    a = a.Rinviata(0);
    ++fallimenti;
  }
  EXPECT_EQ(fallimenti, WMailAzione::TentativiMassimi);
  EXPECT_EQ(WMailAzione::TentativiMassimi, 10);
}

TEST(WMailAzioni, ConcurrentAppendsStayWhole) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "azioni.log";
  WMailAzioni q(p);
  std::vector<std::thread> th;
  for (int k = 0; k < 4; ++k)
    th.emplace_back([&q, k] {
      for (int i = 0; i < 25; ++i) {
        WMailAzione a = Sposta();
        a.Uid = static_cast<uint32_t>(k * 100 + i);
        a.Cartella = std::string(static_cast<size_t>(i * 13 % 200), 'c');
        q.Aggiungi(a);
      }
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(q.Tutte().size(), 100u);
}


// AttendiCambi waits for the changes under way when it is called, on other threads: not for one of
// its own thread (it would never end), nor for one begun while it waits.
TEST(WMailAzioni, AttendiCambiWaitsForTheChangesUnderWayOnOtherThreads) {
  veltest::CartellaTemporanea tmp;
  WMailAzioni q(tmp / "azioni.log");
  q.AttendiCambi();  // none under way
  {
    const auto mio = q.Inizia({1});
    const auto vuoto = q.Inizia({});
    q.AttendiCambi();  // both of this thread
  }
  std::promise<void> iniziato, chiudi, chiudiDopo, iniziatoDopo;
  std::thread prima([&] {
    const auto c = q.Inizia({});  // no ids: still a change to wait for
    iniziato.set_value();
    chiudi.get_future().wait();
  });
  iniziato.get_future().wait();
  std::atomic<bool> tornato = false;
  std::thread attesa([&] {
    q.AttendiCambi();
    tornato = true;
  });
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return q.InAttesaDiCambi() == 1; }, std::chrono::seconds(120)));
  std::thread dopo([&] {
    const auto c = q.Inizia({7});
    iniziatoDopo.set_value();
    chiudiDopo.get_future().wait();
  });
  iniziatoDopo.get_future().wait();
  EXPECT_FALSE(tornato);
  chiudi.set_value();
  prima.join();
  attesa.join();  // returns with the later change still under way
  EXPECT_TRUE(tornato);
  EXPECT_EQ(q.InCorso(), std::set<int32_t>{7});
  chiudiDopo.set_value();
  dopo.join();
  EXPECT_TRUE(q.InCorso().empty());
  EXPECT_EQ(q.InAttesaDiCambi(), 0u);
}

// A disk that takes only part of an append (here a file size limit, as a full disk takes what
// fits): the append fails and the file is left as it was, none of the refused lines queued; the
// next append, with room again, goes in whole.
TEST(WMailAzioni, AnAppendTheDiskTakesOnlyPartOfLeavesNothing) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "azioni.log";
  WMailAzioni q(p);
  q.Aggiungi(Sposta());
  const auto dimensione = std::filesystem::file_size(p);
  std::vector<WMailAzione> molte;
  for (uint32_t u = 1; u <= 300; ++u) {
    WMailAzione a = Sposta();
    a.Uid = u;
    molte.push_back(a);
  }
  {
    // The limit binds the process's writes; its signal is ignored so that the write fails instead.
    struct Limite {
      struct sigaction vecchia {};
      rlimit prima{};
      explicit Limite(rlim_t byte) {
        struct sigaction ignora {};
        ignora.sa_handler = SIG_IGN;
        EXPECT_EQ(::sigaction(SIGXFSZ, &ignora, &vecchia), 0);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &prima), 0);
        rlimit stretto = prima;
        stretto.rlim_cur = byte;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &stretto), 0);
      }
      ~Limite() {
        ::setrlimit(RLIMIT_FSIZE, &prima);
        ::sigaction(SIGXFSZ, &vecchia, nullptr);
      }
    } limite(dimensione + 500);
    EXPECT_ANY_THROW(q.AggiungiTutte(molte, true));
    EXPECT_ANY_THROW(q.AggiungiTutte(molte, false));
  }
  EXPECT_EQ(std::filesystem::file_size(p), dimensione);
  EXPECT_EQ(q.Tutte(), std::vector<WMailAzione>{Sposta()});
  q.AggiungiTutte(molte, true);
  EXPECT_EQ(q.Tutte().size(), 301u);
}

}  // namespace
