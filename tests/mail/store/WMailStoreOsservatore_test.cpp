// The archive watcher tells the store's own writes from outside changes: saves (one by one and in
// batches), moves, deletions and folder changes of the store start no reconciliation of the whole
// archive; a message file added, changed, removed or moved by another program, and a folder moved
// in or removed by hand, still do, and their records follow.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mail/store/WMailStore.h"
#include "tests/support/VelTest.h"

namespace wmailstoreosservatore_test {

namespace fs = std::filesystem;

constexpr auto kAttesaOsservatore = std::chrono::seconds(120);  // only guards against a hang

std::string MessaggioOss(const std::string& oggetto) {
  return "From: mario@example.com\r\nTo: anna@example.com\r\nSubject: " + oggetto + "\r\nMessage-ID: <" + oggetto +
         "@x>\r\n\r\ncorpo " + oggetto + "\r\n";
}

struct WMailStoreOsservatore : ::testing::Test {
  veltest::CartellaTemporanea tmp;
  veltest::CartellaTemporanea fuori;  // another program's folder, outside the archive
  std::unique_ptr<WMailStore> s = std::make_unique<WMailStore>(tmp.Percorso());
  std::atomic<int> chiamate{0};

  void SetUp() override {
    s->AvviaOsservazione([this](const WRiconciliazione&) { ++chiamate; }, 50);
  }
  void TearDown() override { s->FermaOsservazione(); }
  fs::path Dir(std::string_view rel) { return s->PercorsoAssoluto(rel); }
  // Runs `cambio` and waits for the watcher's next pass.
  void PoiPassata(const std::function<void()>& cambio) {
    const int64_t prima = s->StatoOsservatore().Passate;
    cambio();
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return s->StatoOsservatore().Passate > prima; }, kAttesaOsservatore));
  }
  int32_t Salva(const std::string& oggetto, const std::string& cartella = "INBOX") {
    return s->Salva("Acc", {cartella}, MessaggioOss(oggetto), 1, {}, false).Id;
  }
};

TEST_F(WMailStoreOsservatore, TheStoresOwnWritesStartNoReconciliation) {
  const std::string inbox = s->Cartella("Acc", {"INBOX"});
  std::vector<int32_t> ids;
  const std::vector<std::string> lotto = {MessaggioOss("l1"), MessaggioOss("l2"), MessaggioOss("l3")};
  const struct {
    const char* nome;
    std::function<void()> cambio;
  } propri[] = {
      {"save", [&] { ids.push_back(Salva("uno")); }},
      {"synced save", [&] { ids.push_back(s->Salva("Acc", {"INBOX"}, MessaggioOss("due"), 2, {}, true).Id); }},
      {"batch save",
       [&] {
         std::vector<WMailDaSalvare> d;
         for (size_t i = 0; i < lotto.size(); ++i) d.push_back({lotto[i], static_cast<uint32_t>(10 + i), WMailFlags::Nessuno, {}});
         for (const auto& r : s->SalvaLotto("Acc", {"INBOX"}, d, true)) ids.push_back(r.Id);
       }},
      {"new folder", [&] { (void)s->Cartella("Acc", {"Progetti", "2026"}); }},
      {"move", [&] { (void)s->Sposta(ids[0], "Acc/Progetti", 0); }},
      {"move several", [&] { (void)s->SpostaTutti(std::vector<int32_t>{ids[1], ids[2]}, "Acc/Progetti/2026"); }},
      {"delete", [&] { s->RimuoviMail(ids[3]); }},
      {"rename a folder with mail", [&] { (void)s->RinominaCartella("Acc/Progetti", "Lavori"); }},
      {"rename by letter case", [&] { (void)s->RinominaCartella("Acc/Lavori", "LAVORI"); }},
      {"delete a folder with mail and a subfolder", [&] { (void)s->EliminaCartella("Acc/LAVORI"); }},
  };
  for (const auto& c : propri) {
    SCOPED_TRACE(c.nome);
    PoiPassata(c.cambio);
    EXPECT_EQ(s->StatoOsservatore().Riconciliazioni, 0);
  }
  EXPECT_EQ(chiamate.load(), 0);
  EXPECT_EQ(s->Tabella().Conteggio(), 1);  // only "l3" left in the INBOX
  EXPECT_EQ(s->Riconcilia(), WRiconciliazione{});
  EXPECT_FALSE(s->UltimoErrore());
}

TEST_F(WMailStoreOsservatore, OutsideChangesAreStillNoticed) {
  const std::string inbox = s->Cartella("Acc", {"INBOX"});
  const std::string archivio = s->Cartella("Acc", {"Archivio"});
  const int32_t cambiata = Salva("cambiata");
  const int32_t tolta = Salva("tolta");
  const int32_t spostata = Salva("spostata");
  const int32_t vecchia = Salva("vecchia", "Vecchie");
  auto file = [&](int32_t id) {
    const auto r = s->Tabella().Trova(id);
    return Dir(r->Cartella) / r->NomeFile();
  };
  fs::create_directories(fuori.Percorso() / "Portata");
  veltest::ScriviFile(fuori.Percorso() / "Portata" / "portata.eml", MessaggioOss("portata"));
  const struct {
    const char* nome;
    std::function<void()> cambio;
    std::function<bool()> visto;
  } esterni[] = {
      {"file added", [&] { veltest::ScriviFile(Dir(inbox) / "nuova.eml", MessaggioOss("nuova")); },
       [&] { return s->Tabella().Conteggio() == 5; }},
      {"file changed",
       [&] {
         std::ofstream f(file(cambiata), std::ios::app | std::ios::binary);
         f << "riga aggiunta\r\n";
       },
       [&] { return s->Tabella().Trova(cambiata)->Dimensione == static_cast<int64_t>(fs::file_size(file(cambiata))); }},
      {"file removed", [&] { fs::remove(file(tolta)); }, [&] { return !s->Tabella().Trova(tolta); }},
      {"file moved by hand", [&] { fs::rename(file(spostata), Dir(archivio) / (std::to_string(spostata) + ".eml")); },
       [&] { return s->Tabella().Trova(spostata)->Cartella == archivio; }},
      {"folder with mail moved in", [&] { fs::rename(fuori.Percorso() / "Portata", Dir("Acc") / "Portata"); },
       [&] {
         return !s->Tabella().Dove([](const WMailRecord& r) { return r.Cartella == "Acc/Portata"; }).empty();
       }},
      {"folder removed by hand", [&] { fs::remove_all(Dir("Acc/Vecchie")); },
       [&] { return !s->Tabella().Trova(vecchia); }},
  };
  int64_t riconciliazioni = 0;
  int viste = 0;
  for (const auto& c : esterni) {
    SCOPED_TRACE(c.nome);
    PoiPassata(c.cambio);
    ASSERT_TRUE(veltest::AttendiCondizione(c.visto, kAttesaOsservatore));
    EXPECT_GT(s->StatoOsservatore().Riconciliazioni, riconciliazioni);
    riconciliazioni = s->StatoOsservatore().Riconciliazioni;
    // The records change before the callback is called.
    EXPECT_TRUE(veltest::AttendiCondizione([&] { return chiamate.load() > viste; }, kAttesaOsservatore));
    viste = chiamate.load();
  }
  EXPECT_EQ(s->Riconcilia(), WRiconciliazione{});
}

// A message file that Salva has written but not yet recorded belongs to the store: neither the
// watcher's pass nor a reconciliation takes it for a new message in the meantime.
TEST_F(WMailStoreOsservatore, ASaveBetweenItsFileAndItsRecordIsTheStoresOwn) {
  (void)s->Cartella("Acc", {"INBOX"});
  WRiconciliazione nelMezzo{-1, -1, -1, -1};
  bool passata = false;
  s->DopoScrittura = [&](const fs::path&) {
    const int64_t prima = s->StatoOsservatore().Passate;
    passata = veltest::AttendiCondizione([&] { return s->StatoOsservatore().Passate > prima; }, kAttesaOsservatore);
    nelMezzo = s->Riconcilia();
  };
  const int32_t id = Salva("lenta");
  s->DopoScrittura = nullptr;
  EXPECT_TRUE(passata);
  EXPECT_EQ(nelMezzo, WRiconciliazione{});
  EXPECT_EQ(s->StatoOsservatore().Riconciliazioni, 0);
  EXPECT_EQ(chiamate.load(), 0);
  EXPECT_EQ(s->Tabella().Conteggio(), 1);
  EXPECT_EQ(s->Tabella().Trova(id)->Oggetto, "lenta");
  // Once recorded, the file is judged like any other: changed from outside, it is news.
  PoiPassata([&] {
    std::ofstream f(Dir("Acc/INBOX") / (std::to_string(id) + ".eml"), std::ios::app | std::ios::binary);
    f << "altro\r\n";
  });
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return chiamate.load() == 1; }, kAttesaOsservatore));
}

// A pull filling a folder makes one long burst of the store's own files. Its paths are checked as
// the burst goes on (so the watcher never holds the whole account's names): the store's own files
// still start no reconciliation, and a file or a folder another program puts in at any point of the
// burst, before or after such a check, still makes the burst's pass reconcile.
TEST_F(WMailStoreOsservatore, ALongBurstIsCheckedAsItGoesAndStillCatchesAnOutsideChange) {
  constexpr int kFile = 3000;  // more than the watcher keeps before it checks
  // A quiet delay no batch of these saves leaves between two of its files.
  s->AvviaOsservazione([this](const WRiconciliazione&) { ++chiamate; }, 3000);
  fs::create_directories(fuori.Percorso() / "Portata");
  veltest::ScriviFile(fuori.Percorso() / "Portata" / "portata.eml", MessaggioOss("portata"));
  const struct {
    const char* nome;
    int dopo;  // after this many of the batch's files (-1: nothing from outside)
    std::function<void()> cambio;
    std::function<bool()> visto;
  } casi[] = {
      {"only the store's own files", -1, {}, {}},
      {"a file dropped early into the folder being filled", 10,
       [&] { veltest::ScriviFile(Dir("Acc/INBOX") / "estranea.eml", MessaggioOss("estranea")); },
       [&] { return !s->Tabella().Dove([](const WMailRecord& r) { return r.Oggetto == "estranea"; }).empty(); }},
      {"a file dropped late into the folder being filled", 2500,
       [&] { veltest::ScriviFile(Dir("Acc/INBOX") / "tardiva.eml", MessaggioOss("tardiva")); },
       [&] { return !s->Tabella().Dove([](const WMailRecord& r) { return r.Oggetto == "tardiva"; }).empty(); }},
      {"a folder with mail moved in late", 2500,
       [&] { fs::rename(fuori.Percorso() / "Portata", Dir("Acc") / "Portata"); },
       [&] { return !s->Tabella().Dove([](const WMailRecord& r) { return r.Cartella == "Acc/Portata"; }).empty(); }},
  };
  std::vector<std::string> corpi;
  for (int i = 0; i < kFile; ++i) corpi.push_back(MessaggioOss("lotto" + std::to_string(i)));
  uint32_t uid = 0;
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const WStatoOsservatore prima = s->StatoOsservatore();
    const int chiamatePrima = chiamate.load();
    int scritti = 0;
    s->DopoScrittura = [&](const fs::path&) {
      if (++scritti == c.dopo) c.cambio();
    };
    std::vector<WMailDaSalvare> d;
    for (const auto& corpo : corpi) d.push_back({corpo, ++uid, WMailFlags::Nessuno, {}});
    ASSERT_EQ(s->SalvaLotto("Acc", {"INBOX"}, d, false).size(), corpi.size());
    s->DopoScrittura = nullptr;
    // The watcher follows on a thread of its own, and on a loaded machine the batch may stall for
    // longer than the quiet delay, which ends the burst early (its pass may then come before the
    // outside change): each outcome is waited for, not taken from the first pass.
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return s->StatoOsservatore().Passate > prima.Passate; },
                                           kAttesaOsservatore));
    EXPECT_TRUE(veltest::AttendiCondizione([&] { return s->StatoOsservatore().Anticipati > prima.Anticipati; },
                                           kAttesaOsservatore))
        << "the burst's paths were all kept until its end";
    if (!c.cambio) {
      EXPECT_EQ(s->StatoOsservatore().Riconciliazioni, prima.Riconciliazioni);
      EXPECT_EQ(chiamate.load(), chiamatePrima);
      continue;
    }
    EXPECT_TRUE(veltest::AttendiCondizione(
        [&] { return s->StatoOsservatore().Riconciliazioni > prima.Riconciliazioni; }, kAttesaOsservatore))
        << "the outside change made no pass reconcile";
    EXPECT_TRUE(veltest::AttendiCondizione(c.visto, kAttesaOsservatore));
    EXPECT_TRUE(veltest::AttendiCondizione([&] { return chiamate.load() > chiamatePrima; }, kAttesaOsservatore));
  }
  EXPECT_EQ(s->Riconcilia(), WRiconciliazione{});
  EXPECT_FALSE(s->UltimoErrore());
}

}  // namespace wmailstoreosservatore_test
