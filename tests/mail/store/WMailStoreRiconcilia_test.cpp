#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/base/WErrore.h"
#include "mail/store/WMailStore.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

std::string MessaggioRic(const std::string& oggetto) {
  return "From: mario@example.com\r\nTo: Anna <anna@example.com>, bruno@example.com\r\nSubject: " + oggetto +
         "\r\nMessage-ID: <" + oggetto + "@x>\r\n\r\ncorpo " + oggetto + "\r\n";
}

WRiconciliazione R(int a, int m, int s, int r) { return {a, m, s, r}; }

WIds CercaRic(WMailStore& s, std::string_view q) { return s.Indice().Cerca(WMailQuery::Analizza(q), 1000); }

struct WMailStoreRiconcilia : ::testing::Test {
  veltest::CartellaTemporanea tmp;
  std::unique_ptr<WMailStore> s = std::make_unique<WMailStore>(tmp.Percorso());
  fs::path Dir(std::string_view rel) { return s->PercorsoAssoluto(rel); }
};

TEST_F(WMailStoreRiconcilia, TextForm) {
  EXPECT_EQ(R(1, 2, 3, 4).ToString(), "aggiunti 1, modificati 2, spostati 3, rimossi 4");
  EXPECT_EQ(R(1, 2, 3, 4).Totale(), 10);
}

TEST_F(WMailStoreRiconcilia, UnchangedArchiveGivesZero) {
  s->Salva("Acc", {"INBOX"}, MessaggioRic("zanzara"), 1, {}, false);
  s->Salva("Acc", {}, MessaggioRic("due"), 2, {}, true);
  EXPECT_EQ(s->Riconcilia(), WRiconciliazione{});
  EXPECT_EQ(s->Riconcilia(), WRiconciliazione{});
}

TEST_F(WMailStoreRiconcilia, AppendedByteRebuildsRecordAndIndex) {
  const auto r = s->Salva("Acc", {"INBOX"}, MessaggioRic("zanzara"), 31, WMailFlags::Letto, false, {"Casa"});
  {
    std::ofstream f(Dir(r.Cartella) / r.NomeFile(), std::ios::app | std::ios::binary);
    f << "parolanuova\r\n";
  }
  EXPECT_EQ(s->Riconcilia(), R(0, 1, 0, 0));
  const auto n = *s->Tabella().Trova(r.Id);
  EXPECT_EQ(n.Dimensione, static_cast<int64_t>(fs::file_size(Dir(r.Cartella) / r.NomeFile())));
  EXPECT_NE(n.Dimensione, r.Dimensione);
  EXPECT_EQ(n.Uid, 31u);
  EXPECT_EQ(n.Flag, WMailFlags::Letto);
  EXPECT_EQ(n.Etichette, std::vector<std::string>{"Casa"});
  EXPECT_EQ(CercaRic(*s, "parolanuova"), WIds{r.Id});
  EXPECT_EQ(s->Riconcilia(), WRiconciliazione{});
}

TEST_F(WMailStoreRiconcilia, HandMovedFileKeepsIdButLosesItsServerUid) {
  const auto r = s->Salva("Acc", {"INBOX"}, MessaggioRic("zanzara"), 77, WMailFlags::Contrassegnato, false, {"Lavoro"});
  const std::string altra = s->Cartella("Acc", {"Archivio"});
  fs::rename(Dir(r.Cartella) / r.NomeFile(), Dir(altra) / r.NomeFile());
  EXPECT_EQ(s->Riconcilia(), R(0, 0, 1, 0));
  const auto n = *s->Tabella().Trova(r.Id);
  EXPECT_EQ(n.Cartella, "Acc/Archivio");
  EXPECT_EQ(n.Uid, 0u);
  EXPECT_EQ(n.Flag, WMailFlags::Contrassegnato);
  EXPECT_EQ(n.Etichette, std::vector<std::string>{"Lavoro"});
  EXPECT_EQ(CercaRic(*s, "zanzara"), WIds{r.Id});
  EXPECT_EQ(s->Leggi(r.Id), MessaggioRic("zanzara"));
}

// A folder renamed by hand to a name that is not UTF-8 (a record's folder is text, so it could not be
// found again) is renamed to one that is: its messages keep their ids and can be read, and the next
// pass, in this process or the next, finds nothing to do.
TEST_F(WMailStoreRiconcilia, FolderRenamedToANameThatIsNotUtf8GetsOneThatIs) {
  struct CasoNome {
    const char* nome;
    std::string daMano;       // the new name of Acc/Lavoro, relative to the root
    std::string atteso;       // the folder of its messages afterwards
    const char* gia = nullptr;  // a folder already there, relative to the root
  };
  const std::vector<CasoNome> casi = {
      {"latin-1", "Acc/Caf\xE9", "Acc/Caf\xC3\xA9"},
      {"windows-1252 and undefined bytes", "Acc/\x80uro\x81", "Acc/\xE2\x82\xACuro%81"},
      {"valid sequences kept", "Acc/\xC3\xA8\xFF", "Acc/\xC3\xA8\xC3\xBF"},
      {"clash with a folder there", "Acc/Caf\xE9", "Acc/Caf\xC3\xA9%!2", "Acc/CAF\xC3\xA9"},
      {"below another such folder", "Vecchio\xE9/Caf\xE9", "Vecchio\xC3\xA9/Caf\xC3\xA9"},
  };
  for (const CasoNome& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea base;
    std::vector<WMailRecord> salvati;
    {
      WMailStore st(base.Percorso());
      for (int i = 0; i < 3; ++i)
        salvati.push_back(st.Salva("Acc", {"Lavoro"}, MessaggioRic("busta" + std::to_string(i)), 40 + i, {}, false));
      if (c.gia) st.Salva("Acc", {"Altro"}, MessaggioRic("altro"), 0, {}, false);
    }
    if (c.gia) fs::rename(base / "Acc/Altro", base / c.gia);
    fs::create_directories((base / c.daMano).parent_path());
    fs::rename(base / "Acc/Lavoro", base / c.daMano);
    {
      WMailStore st(base.Percorso());
      EXPECT_EQ(st.Riconcilia(), R(0, 0, c.gia ? 4 : 3, 0));
      EXPECT_TRUE(fs::is_directory(base / c.atteso));
      EXPECT_FALSE(fs::exists(base / c.daMano));
      for (const auto& r : salvati) {
        const auto n = st.Tabella().Trova(r.Id);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->Cartella, c.atteso);
        EXPECT_EQ(st.Leggi(r.Id), MessaggioRic(r.Oggetto));
        EXPECT_EQ(CercaRic(st, r.Oggetto), WIds{r.Id});
      }
      EXPECT_EQ(st.Riconcilia(), WRiconciliazione{});
      // Saving into the account still works.
      const auto nuovo = st.Salva("Acc", {"Lavoro"}, MessaggioRic("dopo"), 0, {}, false);
      EXPECT_EQ(st.Leggi(nuovo.Id), MessaggioRic("dopo"));
    }
    WMailStore st(base.Percorso());
    EXPECT_EQ(st.Riconcilia(), WRiconciliazione{});
    EXPECT_EQ(st.Tabella().Conteggio(), c.gia ? 5 : 4);
    for (const auto& r : salvati) EXPECT_EQ(st.Leggi(r.Id), MessaggioRic(r.Oggetto));
  }
}

TEST_F(WMailStoreRiconcilia, CopiesForeignNamesAndNumberedFiles) {
  const auto r = s->Salva("Acc", {"INBOX"}, MessaggioRic("zanzara"), 5, {}, false);
  const std::string altra = s->Cartella("Acc", {"Copia"});
  fs::copy_file(Dir(r.Cartella) / r.NomeFile(), Dir(altra) / r.NomeFile());
  veltest::ScriviFile(Dir(altra) / "nota.eml", MessaggioRic("nota"));
  veltest::ScriviFile(Dir(altra) / "900.eml", MessaggioRic("novecento"));
  veltest::ScriviFile(Dir(altra) / "0.eml", MessaggioRic("zero"));
  veltest::ScriviFile(Dir(altra) / "-3.eml", MessaggioRic("meno"));
  // Not messages: other extensions, temporaries, the data folder.
  veltest::ScriviFile(Dir(altra) / "leggimi.txt", "x");
  veltest::ScriviFile(Dir(altra) / "8.eml.tmp-0badc0de", MessaggioRic("temporaneo"));
  veltest::ScriviFile(tmp / ".wmail/99.eml", MessaggioRic("dati"));
  EXPECT_EQ(s->Riconcilia(), R(5, 0, 0, 0));
  EXPECT_EQ(s->Tabella().Conteggio(), 6);
  EXPECT_EQ(s->Tabella().Trova(r.Id)->Cartella, "Acc/INBOX");
  EXPECT_EQ(s->Tabella().Trova(900)->Oggetto, "novecento");
  EXPECT_FALSE(fs::exists(Dir(altra) / "nota.eml"));
  EXPECT_FALSE(fs::exists(Dir(altra) / "0.eml"));
  EXPECT_FALSE(fs::exists(Dir(altra) / r.NomeFile()));  // the copy got a name of its own...
  std::set<std::string> oggetti;
  for (const auto& rec : s->Tabella().Tutti()) {
    EXPECT_TRUE(fs::exists(Dir(rec.Cartella) / rec.NomeFile())) << rec.Id;
    EXPECT_EQ(WMailStore::IdDaNome(rec.NomeFile()), rec.Id);
    EXPECT_EQ(rec.Uid, rec.Id == r.Id ? 5u : 0u);
    oggetti.insert(rec.Oggetto);
  }
  EXPECT_EQ(oggetti, (std::set<std::string>{"zanzara", "nota", "novecento", "zero", "meno"}));
  EXPECT_EQ(CercaRic(*s, "zanzara").size(), 2u);  // ...but the record of the original stays where it was
  EXPECT_EQ(s->Riconcilia(), WRiconciliazione{});
  EXPECT_GT(s->Salva("Acc", {}, MessaggioRic("dopo"), 0, {}, false).Id, 900);
}

// An archive that is moved, removed or replaced while the store is open is not an empty archive:
// the reconciliation fails and every record stays, in the moved archive as well.
TEST_F(WMailStoreRiconcilia, VanishedRootFailsAndLosesNothing) {
  enum Modo { Spostata, Rimossa, Sostituita, DatiRimossi };
  for (Modo modo : {Spostata, Rimossa, Sostituita, DatiRimossi}) {
    SCOPED_TRACE(static_cast<int>(modo));
    veltest::CartellaTemporanea base;
    const fs::path radice = base / "Posta";
    auto st = std::make_unique<WMailStore>(radice);
    for (int i = 0; i < 3; ++i) st->Salva("Acc", {"INBOX"}, MessaggioRic("m" + std::to_string(i)), 10u + i, {}, false);
    const fs::path altrove = base / "Spostata";
    if (modo == Spostata || modo == Sostituita) fs::rename(radice, altrove);
    if (modo == Rimossa) fs::remove_all(radice);
    if (modo == Sostituita) fs::create_directories(radice / ".wmail");
    if (modo == DatiRimossi) fs::rename(radice / ".wmail", base / "dati");
    try {
      (void)st->Riconcilia();
      ADD_FAILURE() << "la riconciliazione doveva fallire";
    } catch (const WErrore& e) {
      EXPECT_EQ(e.Tipo(), WTipoErrore::NonTrovato);
      EXPECT_NE(std::string(e.what()).find("archivio non trovato"), std::string::npos) << e.what();
    }
    EXPECT_EQ(st->Tabella().Conteggio(), 3);
    st.reset();
    if (modo == Spostata) {
      WMailStore spostata(altrove);
      EXPECT_EQ(spostata.Tabella().Conteggio(), 3);
      EXPECT_EQ(spostata.Riconcilia(), WRiconciliazione{});
      EXPECT_EQ(spostata.Tabella().Conteggio(), 3);
    }
    if (modo == DatiRimossi) {
      // Closing saved the index snapshot under the old path; the real data folder comes back over it.
      fs::remove_all(radice / ".wmail");
      fs::rename(base / "dati", radice / ".wmail");
      WMailStore tornata(radice);
      EXPECT_EQ(tornata.Riconcilia(), WRiconciliazione{});
      EXPECT_EQ(tornata.Tabella().Conteggio(), 3);
    }
  }
}

// Only canonical names below the bound keep their id: a leading zero or a name at the top of the id
// range gets a new id, and the counter stays where it was.
TEST_F(WMailStoreRiconcilia, LeadingZerosAndTopOfRangeNamesGetNewIds) {
  const std::string c = s->Cartella("Acc", {"INBOX"});
  veltest::ScriviFile(Dir(c) / "0042.eml", MessaggioRic("zeri"));
  veltest::ScriviFile(Dir(c) / "2147483647.eml", MessaggioRic("massimo"));
  veltest::ScriviFile(Dir(c) / "1000000000.eml", MessaggioRic("miliardo"));
  veltest::ScriviFile(Dir(c) / "999999999.eml", MessaggioRic("sotto"));
  EXPECT_FALSE(WMailStore::IdDaNome("0042.eml"));
  EXPECT_EQ(WMailStore::IdDaNome("42.eml"), 42);
  EXPECT_EQ(s->Riconcilia(), R(4, 0, 0, 0));
  EXPECT_FALSE(s->Tabella().Trova(42));
  EXPECT_FALSE(s->Tabella().Trova(2147483647));
  EXPECT_TRUE(s->Tabella().Trova(999999999));
  for (const auto& r : s->Tabella().Tutti()) EXPECT_TRUE(fs::exists(Dir(r.Cartella) / r.NomeFile())) << r.Id;
  EXPECT_FALSE(fs::exists(Dir(c) / "0042.eml"));
  EXPECT_EQ(s->Riconcilia(), WRiconciliazione{});
  // Saving still works after the bounded name raised the counter.
  const auto r = s->Salva("Acc", {"INBOX"}, MessaggioRic("dopo"), 0, {}, false);
  EXPECT_GT(r.Id, 999999999);
  EXPECT_EQ(s->Leggi(r.Id), MessaggioRic("dopo"));
}

// A lost or damaged "next.id" never makes the store reuse the id of a record.
TEST_F(WMailStoreRiconcilia, LostCounterNeverReusesIds) {
  for (const char* contenuto : std::initializer_list<const char*>{"", "1", "abc", nullptr}) {
    SCOPED_TRACE(contenuto ? contenuto : "(rimosso)");
    veltest::CartellaTemporanea base;
    std::vector<WMailRecord> salvati;
    {
      WMailStore st(base.Percorso());
      for (int i = 0; i < 3; ++i) salvati.push_back(st.Salva("Acc", {}, MessaggioRic("v" + std::to_string(i)), 0, {}, false));
    }
    if (contenuto)
      veltest::ScriviFile(base / ".wmail/next.id", contenuto);
    else
      fs::remove(base / ".wmail/next.id");
    WMailStore st(base.Percorso());
    const auto n = st.Salva("Acc", {}, MessaggioRic("nuovo"), 0, {}, false);
    for (const auto& r : salvati) {
      EXPECT_NE(n.Id, r.Id);
      EXPECT_EQ(st.Leggi(r.Id), MessaggioRic(r.Oggetto));
    }
    EXPECT_EQ(st.Tabella().Conteggio(), 4);
  }
  // A file without a record holds its id too: a new save never takes its name.
  const std::string c = s->Cartella("Acc", {});
  veltest::ScriviFile(Dir(c) / "1.eml", MessaggioRic("orfano"));
  const auto n = s->Salva("Acc", {}, MessaggioRic("nuovo"), 0, {}, false);
  EXPECT_NE(n.Id, 1);
  EXPECT_EQ(veltest::LeggiFile(Dir(c) / "1.eml"), MessaggioRic("orfano"));
}

// Nor the id of a deleted message above the last record: whether the log still holds its deletion,
// a snapshot of the table was written over it, or the log was written again after damage.
TEST(WMailStoreContatore, LostCounterNeverReusesTheIdsOfDeletedMessages) {
  enum class Dopo { Niente, Foto, LogRiscritto };
  struct CasoContatore {
    const char* nome;
    int salvati;  // messages saved; the last fifth of them is deleted
    Dopo dopo;
  };
  for (const CasoContatore& c : {CasoContatore{"log", 10, Dopo::Niente}, CasoContatore{"snapshot", 400, Dopo::Foto},
                        CasoContatore{"log written again", 10, Dopo::LogRiscritto}}) {
    for (const char* contenuto : std::initializer_list<const char*>{"", "1", "abc", "7", nullptr}) {
      SCOPED_TRACE(std::string(c.nome) + " / " + (contenuto ? contenuto : "(rimosso)"));
      veltest::CartellaTemporanea base;
      int32_t massimo = 0;
      {
        WMailStore st(base.Percorso());
        std::vector<int32_t> ids;
        for (int i = 0; i < c.salvati; ++i) ids.push_back(st.Salva("Acc", {}, MessaggioRic("v" + std::to_string(i)), 0, {}, false).Id);
        massimo = ids.back();
        for (size_t i = ids.size() - ids.size() / 5; i < ids.size(); ++i) st.RimuoviMail(ids[i]);
      }
      if (c.dopo == Dopo::Foto) {
        ASSERT_TRUE(fs::exists(base / ".wmail/tabella.dat"));
        // Another session after it: the snapshot stays and the log's tail is replayed again.
        WMailStore st(base.Percorso());
        EXPECT_EQ(st.Tabella().Conteggio(), c.salvati - c.salvati / 5);
      }
      if (c.dopo == Dopo::LogRiscritto) {
        // A damaged byte in the first record's frame: the log is written again from the records.
        std::string log = veltest::LeggiFile(base / ".wmail/tabella.log");
        log[20] = static_cast<char>(log[20] ^ 0x55);
        veltest::ScriviFile(base / ".wmail/tabella.log", log);
        WMailStore st(base.Percorso());
        EXPECT_TRUE(st.Tabella().Danneggiata());
      }
      if (contenuto)
        veltest::ScriviFile(base / ".wmail/next.id", contenuto);
      else
        fs::remove(base / ".wmail/next.id");
      WMailStore st(base.Percorso());
      EXPECT_GT(st.Salva("Acc", {}, MessaggioRic("nuovo"), 0, {}, false).Id, massimo);
    }
  }
}

// Symbolic links are not followed (a link to a folder above would loop), and temporary files of
// saves killed before the store opened are removed; a young one is left to its save.
TEST_F(WMailStoreRiconcilia, SymlinksAreNotFollowedAndStaleTemporariesGo) {
  const auto r = s->Salva("Acc", {"INBOX"}, MessaggioRic("zanzara"), 0, {}, false);
  fs::create_directory_symlink(tmp.Percorso(), Dir(r.Cartella) / "giro");
  fs::create_symlink(Dir(r.Cartella) / r.NomeFile(), Dir(r.Cartella) / "77.eml");
  const fs::path vecchio = Dir(r.Cartella) / "12.eml.tmp-0123abcd";
  const fs::path giovane = Dir(r.Cartella) / "13.eml.tmp-0123abce";
  veltest::ScriviFile(vecchio, "parziale");
  veltest::ScriviFile(giovane, "parziale");
  fs::last_write_time(vecchio, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(s->Riconcilia(), WRiconciliazione{});
  EXPECT_FALSE(fs::exists(vecchio));
  EXPECT_TRUE(fs::exists(giovane));
  EXPECT_EQ(s->Tabella().Conteggio(), 1);
}

// A record without its index entry (a process killed between the two), an index entry without a
// record, and an index whose dictionary lost terms are all put right when the store opens.
TEST_F(WMailStoreRiconcilia, IndexIsRealignedWithTheTableAtOpening) {
  std::vector<WMailRecord> salvati;
  for (int i = 0; i < 6; ++i) salvati.push_back(s->Salva("Acc", {"INBOX"}, MessaggioRic("parola" + std::to_string(i)), 0, {}, false));
  // The record of a seventh message reached the table, its index entry never did.
  const std::string c = s->Cartella("Acc", {"INBOX"});
  veltest::ScriviFile(Dir(c) / "500.eml", MessaggioRic("senzaindice"));
  WMailRecord orfano = salvati[0];
  orfano.Id = 500;
  orfano.Oggetto = "senzaindice";
  orfano.Dimensione = static_cast<int64_t>(fs::file_size(Dir(c) / "500.eml"));
  s->Tabella().Scrivi(orfano);
  s->Indice().Aggiungi(777, std::vector<uint32_t>{});
  s.reset();
  s = std::make_unique<WMailStore>(tmp.Percorso());
  EXPECT_EQ(CercaRic(*s, "senzaindice"), WIds{500});
  auto ids = s->Indice().Id();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{salvati[0].Id, salvati[1].Id, salvati[2].Id, salvati[3].Id, salvati[4].Id,
                                       salvati[5].Id, 500}));

  // The dictionary loses its second half: every message is found again, and a new word never
  // finds old messages.
  s.reset();
  const fs::path termini = tmp / ".wmail/indice/termini.log";
  fs::resize_file(termini, fs::file_size(termini) / 2);
  s = std::make_unique<WMailStore>(tmp.Percorso());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(CercaRic(*s, "parola" + std::to_string(i)), WIds{salvati[static_cast<size_t>(i)].Id}) << i;
  const auto nuovo = s->Salva("Acc", {"INBOX"}, MessaggioRic("inedita"), 0, {}, false);
  EXPECT_EQ(CercaRic(*s, "inedita"), WIds{nuovo.Id});
  EXPECT_EQ(CercaRic(*s, "mario").size(), 8u);
}

TEST_F(WMailStoreRiconcilia, TheFirstCopyInOrdinalPathOrderIsTheMovedOne) {
  const auto r = s->Salva("Acc", {"Z"}, MessaggioRic("zanzara"), 0, {}, false);
  const std::string a = s->Cartella("Acc", {"a"}), ax = s->Cartella("Acc", {"a.x"});
  fs::copy_file(Dir(r.Cartella) / r.NomeFile(), Dir(a) / r.NomeFile());
  fs::rename(Dir(r.Cartella) / r.NomeFile(), Dir(ax) / r.NomeFile());
  EXPECT_EQ(s->Riconcilia(), R(1, 0, 1, 0));
  // "Acc/a.x/..." sorts before "Acc/a/..." as text ('.' < '/'), though not component by component.
  EXPECT_EQ(s->Tabella().Trova(r.Id)->Cartella, "Acc/a.x");
  EXPECT_FALSE(fs::exists(Dir(a) / r.NomeFile()));
}

TEST_F(WMailStoreRiconcilia, DeletedFileRemovesRecordAndIndexEntry) {
  const auto r = s->Salva("Acc", {}, MessaggioRic("zanzara"), 0, {}, false);
  const auto t = s->Salva("Acc", {}, MessaggioRic("due"), 0, {}, false);
  fs::remove(Dir(r.Cartella) / r.NomeFile());
  EXPECT_EQ(s->Riconcilia(), R(0, 0, 0, 1));
  EXPECT_FALSE(s->Tabella().Trova(r.Id));
  EXPECT_TRUE(CercaRic(*s, "zanzara").empty());
  EXPECT_EQ(CercaRic(*s, "due"), WIds{t.Id});
}

TEST_F(WMailStoreRiconcilia, AlignIndexBothWaysWithProgress) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 130; ++i) ids.push_back(s->Salva("Acc", {}, MessaggioRic("m" + std::to_string(i)), 0, {}, false).Id);
  s->Indice().Svuota();
  s->Indice().Aggiungi(5000, s->Indice().Vettore(WDocumentoIndice{{}, {}, {}, {}, "orfano", "", {}}));
  fs::remove(Dir("Acc") / (std::to_string(ids[3]) + ".eml"));
  std::vector<std::pair<int, int>> avanzamento;
  EXPECT_EQ(s->AllineaIndice([&](int n, int t) { avanzamento.emplace_back(n, t); }), 130);
  EXPECT_EQ(avanzamento, (std::vector<std::pair<int, int>>{{64, 130}, {128, 130}, {130, 130}}));
  EXPECT_TRUE(CercaRic(*s, "orfano").empty());
  EXPECT_EQ(CercaRic(*s, "m77"), WIds{ids[77]});
  EXPECT_EQ(s->AllineaIndice(), 1);  // the record whose file is gone stays missing
  std::stop_source ss;
  ss.request_stop();
  s->Indice().Svuota();
  EXPECT_THROW(s->AllineaIndice({}, ss.get_token()), WAnnullato);
}

TEST_F(WMailStoreRiconcilia, AttachmentFlagsAndRecipientsRepair) {
  const std::string conAllegato =
      "Subject: a\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=f.pdf\r\n\r\ny\r\n--b--\r\n";
  const auto a = s->Salva("Acc", {}, conAllegato, 0, {}, false);
  EXPECT_TRUE(HaFlag(a.Flag, WMailFlags::Allegati));
  s->ImpostaFlag(a.Id, WMailFlags::Letto);
  EXPECT_EQ(s->CompletaAllegati(), 1);
  EXPECT_EQ(s->Tabella().Trova(a.Id)->Flag, WMailFlags::Letto | WMailFlags::Allegati);
  EXPECT_EQ(s->CompletaAllegati(), 0);

  const auto b = s->Salva("Acc", {}, MessaggioRic("due"), 0, {}, false);
  const auto c = s->Salva("Acc", {}, MessaggioRic("tre"), 0, {}, false);
  for (auto rec : {b, c}) {
    rec.A.reset();
    s->Tabella().Scrivi(rec);
  }
  fs::remove(Dir("Acc") / c.NomeFile());
  EXPECT_EQ(s->CompletaDestinatari(), 1);
  EXPECT_EQ(s->Tabella().Trova(b.Id)->A, "Anna <anna@example.com>, bruno@example.com");
  EXPECT_FALSE(s->Tabella().Trova(c.Id)->A);
}

TEST_F(WMailStoreRiconcilia, WatcherIgnoresHiddenAndTemporaryFilesAndFiresOnceAfterABurst) {
  const std::string cartella = s->Cartella("Acc", {"INBOX"});
  veltest::ScriviFile(Dir(cartella) / "prima.eml", MessaggioRic("prima"));  // pending before watching
  std::mutex m;
  std::vector<WRiconciliazione> chiamate;
  constexpr int kRitardo = 250;
  s->AvviaOsservazione(
      [&](const WRiconciliazione& r) {
        std::lock_guard l(m);
        chiamate.push_back(r);
      },
      kRitardo);
  auto numero = [&] {
    std::lock_guard l(m);
    return chiamate.size();
  };
  // Changes that must not start a reconciliation: had one run, it would have picked up prima.eml.
  veltest::ScriviFile(Dir(cartella) / ".nascosto", "x");
  fs::remove(Dir(cartella) / ".nascosto");
  veltest::ScriviFile(Dir(cartella) / "5.eml.tmp-12345678", "x");
  fs::remove(Dir(cartella) / "5.eml.tmp-12345678");
  veltest::ScriviFile(tmp / ".wmail/stato.json", "{}");
  EXPECT_FALSE(veltest::AttendiCondizione([&] { return numero() > 0; }, std::chrono::milliseconds(kRitardo * 4)));
  EXPECT_EQ(s->Tabella().Conteggio(), 0);
  // A burst of changes to a message file: one reconciliation after the quiet delay.
  for (int i = 0; i < 5; ++i) {
    std::ofstream f(Dir(cartella) / "x.eml", std::ios::app | std::ios::binary);
    f << (i == 0 ? MessaggioRic("x") : "altra riga\r\n");
  }
  fs::create_directories(Dir(cartella) / "Nuova");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return numero() > 0; }));
  // A message written into a directory that appeared after the watch started is seen as well.
  veltest::ScriviFile(Dir(cartella) / "Nuova/y.eml", MessaggioRic("y"));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return numero() > 1; }));
  // The renames the reconciliation itself made fire events too, but find nothing left to do.
  EXPECT_FALSE(veltest::AttendiCondizione([&] { return numero() > 2; }, std::chrono::milliseconds(kRitardo * 4)));
  s->FermaOsservazione();
  std::lock_guard l(m);
  ASSERT_EQ(chiamate.size(), 2u);
  EXPECT_EQ(chiamate[0], R(2, 0, 0, 0));
  EXPECT_EQ(chiamate[1], R(1, 0, 0, 0));
  EXPECT_FALSE(s->UltimoErrore());
  s->FermaOsservazione();  // safe twice
}

// The store's own moves start no reconciliation of the whole archive; a change from outside after
// them still does.
TEST_F(WMailStoreRiconcilia, WatcherLetsTheStoresOwnMovesPass) {
  const std::string inbox = s->Cartella("Acc", {"INBOX"});
  const std::string cestino = s->Cartella("Acc", {"Cestino"});
  std::vector<int32_t> ids;
  for (const char* o : {"uno", "due", "tre"}) ids.push_back(s->Salva("Acc", {"INBOX"}, MessaggioRic(o), 1, {}, false).Id);
  veltest::ScriviFile(Dir(inbox) / "prima.eml", MessaggioRic("prima"));  // pending: a reconciliation would take it
  std::atomic<int> chiamate{0};
  constexpr int kRitardoPropri = 250;
  s->AvviaOsservazione([&](const WRiconciliazione&) { ++chiamate; }, kRitardoPropri);
  EXPECT_EQ(s->SpostaTutti(std::vector<int32_t>{ids[0], ids[1]}, cestino).size(), 2u);
  (void)s->Sposta(ids[2], cestino, 0);
  EXPECT_FALSE(veltest::AttendiCondizione([&] { return chiamate.load() > 0; }, std::chrono::milliseconds(kRitardoPropri * 4)));
  EXPECT_EQ(s->Tabella().Conteggio(), 3);
  // A file moved by hand is news.
  fs::rename(Dir(cestino) / s->Tabella().Trova(ids[0])->NomeFile(), Dir(inbox) / s->Tabella().Trova(ids[0])->NomeFile());
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return chiamate.load() > 0; }));
  EXPECT_EQ(s->Tabella().Conteggio(), 4);
  EXPECT_EQ(s->Tabella().Trova(ids[0])->Cartella, inbox);
  s->FermaOsservazione();
}

TEST_F(WMailStoreRiconcilia, WatcherKeepsTheLastFailureAndCarriesOn) {
  std::atomic<int> chiamate{0};
  s->AvviaOsservazione([&](const WRiconciliazione&) { ++chiamate; }, 20);
  s->Tabella().Dispose();  // every record write now fails
  veltest::ScriviFile(Dir(s->Cartella("Acc")) / "z.eml", MessaggioRic("z"));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return s->UltimoErrore().has_value(); }));
  EXPECT_EQ(s->UltimoErrore(), "tabella dei messaggi chiusa");
  EXPECT_EQ(chiamate.load(), 0);
  s->FermaOsservazione();
}

TEST_F(WMailStoreRiconcilia, WatcherStopsWithTheStore) {
  s->AvviaOsservazione({}, 10);
  s->AvviaOsservazione({}, 10);  // replaces the running one
  veltest::ScriviFile(Dir(s->Cartella("Acc")) / "z.eml", MessaggioRic("z"));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return s->Tabella().Conteggio() == 1; }));
  s.reset();
}

}  // namespace

namespace {

// Every folder of the archive as if last changed an hour ago: a stamp taken now can be trusted
// (a folder changed within its clock step of the pass is read again the next time).
void InvecchiaCartelle(const fs::path& radice) {
  const timespec ora[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, radice.c_str(), ora, 0);
  for (const auto& e : fs::recursive_directory_iterator(radice))
    if (e.is_directory() && e.path().filename() != ".wmail") ::utimensat(AT_FDCWD, e.path().c_str(), ora, 0);
}

struct CasoRapido {
  const char* nome;
  std::function<void(WMailStore&, const fs::path& radice)> cambia;  // with the store closed, unless it needs it
  WRiconciliazione atteso;
};

}  // namespace

// The start-up's quick pass reads only folders whose stamp changed, and finds what a full pass finds
// for every change made by hand while the program was closed; an untouched archive reads no folder.
TEST(WMailStoreRiconciliaRapida, HandChangesWhileClosedAreFound) {
  auto id = [](const fs::path& radice, const char* cartella) {
    for (const auto& e : fs::directory_iterator(radice / cartella))
      if (e.path().extension() == ".eml") return e.path();
    return fs::path();
  };
  const std::vector<CasoRapido> casi = {
      {"nothing", [](WMailStore&, const fs::path&) {}, {}},
      {"file added", [](WMailStore&, const fs::path& r) { veltest::ScriviFile(r / "Acc/INBOX/nuovo.eml", MessaggioRic("nuovo")); },
       R(1, 0, 0, 0)},
      {"file added deep down",
       [](WMailStore&, const fs::path& r) { veltest::ScriviFile(r / "Acc/Lavoro/Vecchi/9000.eml", MessaggioRic("nove")); },
       R(1, 0, 0, 0)},
      {"file removed", [&](WMailStore&, const fs::path& r) { fs::remove(id(r, "Acc/Lavoro")); }, R(0, 0, 0, 1)},
      {"file moved", [&](WMailStore&, const fs::path& r) {
         const fs::path p = id(r, "Acc/INBOX");
         fs::rename(p, r / "Acc/Lavoro/Vecchi" / p.filename());
       }, R(0, 0, 1, 0)},
      {"folder removed", [](WMailStore&, const fs::path& r) { fs::remove_all(r / "Acc/Lavoro/Vecchi"); }, R(0, 0, 0, 2)},
      {"folder renamed", [](WMailStore&, const fs::path& r) { fs::rename(r / "Acc/Lavoro/Vecchi", r / "Acc/Antichi"); },
       R(0, 0, 2, 0)},
      {"folder made with a file",
       [](WMailStore&, const fs::path& r) {
         fs::create_directories(r / "Acc/Nuova");
         veltest::ScriviFile(r / "Acc/Nuova/1.eml", MessaggioRic("uno"));
       },
       R(1, 0, 0, 0)},
      {"file swapped for another of the same name",
       [&](WMailStore&, const fs::path& r) {
         const fs::path p = id(r, "Acc/INBOX");
         fs::remove(p);
         veltest::ScriviFile(p.string() + ".tmp", MessaggioRic("sostituto piu lungo"));
         fs::rename(p.string() + ".tmp", p);
       },
       R(0, 1, 0, 0)},
      // The folder's entries as they were, but the table lost a record (as a repair can lose one):
      // the folder no longer has as many records as it had files, and is read.
      {"record lost", [&](WMailStore& s, const fs::path& r) {
         s.Tabella().Elimina(*WMailStore::IdDaNome(id(r, "Acc/Lavoro").filename().string()));
       }, R(1, 0, 0, 0)},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    veltest::CartellaTemporanea tmp;
    {
      WMailStore s(tmp.Percorso());
      int n = 0;
      for (const auto& [cartella, quante] : std::vector<std::pair<std::vector<std::string>, int>>{
               {{"INBOX"}, 3}, {{"Lavoro"}, 2}, {{"Lavoro", "Vecchi"}, 2}})
        for (int i = 0; i < quante; ++i) s.Salva("Acc", cartella, MessaggioRic("m" + std::to_string(++n)), 0, {}, false);
      InvecchiaCartelle(tmp.Percorso());
      // The pass that keeps the stamps.
      EXPECT_EQ(s.Riconcilia(true), WRiconciliazione{});
    }
    {
      WMailStore s(tmp.Percorso());
      caso.cambia(s, tmp.Percorso());
    }
    WMailStore s(tmp.Percorso());
    EXPECT_EQ(s.Riconcilia(true), caso.atteso);
    const auto [lette, saltate] = s.CartelleUltimaRiconciliazione();
    EXPECT_GT(saltate, 0);
    if (caso.atteso == WRiconciliazione{}) {
      EXPECT_EQ(lette, 0);
    }
    // What is left for a full pass: nothing.
    EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
    for (const auto& f : s.ElencoEml()) {
      const auto r = s.Tabella().Trova(*WMailStore::IdDaNome(f.Nome));
      ASSERT_TRUE(r) << f.Percorso;
      EXPECT_EQ(r->Cartella, f.Cartella);
    }
    EXPECT_EQ(s.Tabella().Conteggio(), static_cast<int>(s.ElencoEml().size()));
  }
}

// A stamp file that is damaged, or missing, only costs a full read.
// A folder changed just before a pass has a stamp too young to keep; the folders above it, though
// unchanged, must not be passed over next time, since their list of subfolders comes from the
// stamps (a program killed right after such a pass once lost the whole inbox at its next start).
TEST(WMailStoreRiconciliaRapida, AFolderTooYoungToStampIsFoundBelowUnchangedOnes) {
  veltest::CartellaTemporanea tmp;
  {
    WMailStore s(tmp.Percorso());
    for (int i = 0; i < 3; ++i) s.Salva("Acc", {"INBOX"}, MessaggioRic("m" + std::to_string(i)), 0, {}, false);
    InvecchiaCartelle(tmp.Percorso());
    // The inbox changes now: its stamp is too young to keep, those of the folders above are old.
    veltest::ScriviFile(tmp.Percorso() / "Acc/INBOX/appunto.txt", "x");
    fs::remove(tmp.Percorso() / "Acc/INBOX/appunto.txt");
    EXPECT_EQ(s.Riconcilia(true), WRiconciliazione{});
  }
  WMailStore s(tmp.Percorso());
  EXPECT_EQ(s.Riconcilia(true), WRiconciliazione{});
  EXPECT_EQ(s.Tabella().Conteggio(), 3);
}

TEST(WMailStoreRiconciliaRapida, DamagedStampsReadEveryFolder) {
  veltest::CartellaTemporanea tmp;
  {
    WMailStore s(tmp.Percorso());
    s.Salva("Acc", {"INBOX"}, MessaggioRic("uno"), 0, {}, false);
    InvecchiaCartelle(tmp.Percorso());
    EXPECT_EQ(s.Riconcilia(true), WRiconciliazione{});
  }
  const fs::path stampe = tmp.Percorso() / ".wmail/cartelle.stato";
  std::string f = veltest::LeggiFile(stampe);
  ASSERT_GT(f.size(), 20u);
  f[f.size() / 2] = static_cast<char>(f[f.size() / 2] ^ 1);
  veltest::ScriviFile(stampe, f);
  WMailStore s(tmp.Percorso());
  veltest::ScriviFile(tmp.Percorso() / "Acc/INBOX/nuovo.eml", MessaggioRic("nuovo"));
  InvecchiaCartelle(tmp.Percorso());
  EXPECT_EQ(s.Riconcilia(true), R(1, 0, 0, 0));
  EXPECT_EQ(s.CartelleUltimaRiconciliazione().second, 0);
}

// A folder whose directory still has the stamp the last pass kept has the subfolders that pass
// found (the tree learns them without listing a folder's files); any entry added, removed or
// renamed in it since, or stamps that do not read, and it must be listed.
TEST(WMailStoreRiconciliaRapida, SubfoldersFromTheStampsUntilTheFolderChanges) {
  veltest::CartellaTemporanea tmp;
  const fs::path r = tmp.Percorso();
  WMailStore s(r);
  s.Salva("Acc", {"INBOX"}, MessaggioRic("uno"), 0, {}, false);
  s.Salva("Acc", {"INBOX", "Sotto"}, MessaggioRic("due"), 0, {}, false);
  s.Salva("Acc", {"Lavoro"}, MessaggioRic("tre"), 0, {}, false);
  fs::create_directories(r / "Acc/INBOX/Vuota");
  fs::create_directories(r / "Acc/INBOX/Altra");
  InvecchiaCartelle(r);
  EXPECT_EQ(s.Riconcilia(true), WRiconciliazione{});
  using Nomi = std::optional<std::vector<std::string>>;
  {
    const auto note = s.LeggiCartelleNote();
    EXPECT_EQ(note.Sottocartelle(r / "Acc", "Acc"), (Nomi{{"INBOX", "Lavoro"}}));
    EXPECT_EQ(note.Sottocartelle(r / "Acc/INBOX", "Acc/INBOX"), (Nomi{{"Altra", "Sotto", "Vuota"}}));
    EXPECT_EQ(note.Sottocartelle(r / "Acc/INBOX/Sotto", "Acc/INBOX/Sotto"), Nomi{std::vector<std::string>{}});
    EXPECT_EQ(note.Sottocartelle(r / "Acc/Manca", "Acc/Manca"), std::nullopt);
    EXPECT_EQ(note.Sottocartelle(r, ""), std::nullopt);
  }
  struct Caso {
    const char* nome;
    std::function<void()> cambia;
    const char* cartella;  // whose subfolders are no longer known
  } casi[] = {
      {"folder made", [&] { fs::create_directories(r / "Acc/INBOX/Nuova"); }, "Acc/INBOX"},
      {"folder removed", [&] { fs::remove(r / "Acc/INBOX/Altra"); }, "Acc/INBOX"},
      {"folder renamed", [&] { fs::rename(r / "Acc/INBOX/Vuota", r / "Acc/INBOX/Piena"); }, "Acc/INBOX"},
      {"file added", [&] { veltest::ScriviFile(r / "Acc/Lavoro/nuovo.eml", MessaggioRic("nuovo")); }, "Acc/Lavoro"},
      {"folder put back in its place", [&] {
         fs::rename(r / "Acc/Lavoro", r / "Acc/Vecchio");
         fs::create_directories(r / "Acc/Lavoro");
       }, "Acc/Lavoro"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    c.cambia();
    const auto note = s.LeggiCartelleNote();
    EXPECT_EQ(note.Sottocartelle(r / c.cartella, c.cartella), std::nullopt);
    (void)s.Riconcilia(true);  // takes the change in; the changed folder's stamp is too young to keep
    InvecchiaCartelle(r);
    ASSERT_EQ(s.Riconcilia(true), WRiconciliazione{});
    EXPECT_NE(s.LeggiCartelleNote().Sottocartelle(r / c.cartella, c.cartella), std::nullopt);
  }
  EXPECT_EQ(s.LeggiCartelleNote().Sottocartelle(r / "Acc/INBOX", "Acc/INBOX"), (Nomi{{"Nuova", "Piena", "Sotto"}}));
  // A damaged stamp file knows nothing.
  const fs::path stampe = r / ".wmail/cartelle.stato";
  std::string f = veltest::LeggiFile(stampe);
  f[f.size() / 2] = static_cast<char>(f[f.size() / 2] ^ 1);
  veltest::ScriviFile(stampe, f);
  EXPECT_EQ(s.LeggiCartelleNote().Sottocartelle(r / "Acc", "Acc"), std::nullopt);
}
