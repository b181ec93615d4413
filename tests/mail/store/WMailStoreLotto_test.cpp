// Saving a batch of messages into one folder: the same records, files and index entries as saving
// them one by one, no record before every file of the batch is in place, and a failure half-way
// keeps what came before it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "foundation/base/WErrore.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"
#include "mail/store/WMailStore.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

std::string MessaggioLotto(const std::string& oggetto, const std::string& corpo = "testo del messaggio") {
  return "From: Mario Rossi <mario@example.com>\r\nTo: Anna Bianchi <anna@example.com>\r\nSubject: " + oggetto +
         "\r\nDate: Mon, 4 Mar 2024 10:00:00 +0100\r\nMessage-ID: <" + oggetto + "@example.com>\r\n\r\n" + corpo +
         "\r\n";
}

std::string ConAllegato(const std::string& oggetto) {
  return "From: a@example.com\r\nSubject: " + oggetto +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\ncorpo\r\n--b\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"fattura.pdf\"\r\n\r\nxyz\r\n--b--\r\n";
}

// A batch of the messages, UIDs counted up from `primoUid` (all 0 when it is 0).
std::vector<WMailDaSalvare> Lotto(const std::vector<std::string>& byte, uint32_t primoUid = 0) {
  std::vector<WMailDaSalvare> lotto;
  for (size_t i = 0; i < byte.size(); ++i)
    lotto.push_back({byte[i], primoUid == 0 ? 0 : primoUid + static_cast<uint32_t>(i), WMailFlags::Nessuno, {}});
  return lotto;
}

std::vector<std::string> FileDi(const fs::path& cartella) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(cartella)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WMailStoreLotto, SameResultAsSavingOneByOne) {
  const std::vector<std::string> byte = {MessaggioLotto("primo"), ConAllegato("secondo"), MessaggioLotto("terzo", "zeta"),
                                         "Subject: solo intestazioni"};
  const std::vector<WMailDaSalvare> lotto = {
      {byte[0], 7, WMailFlags::Letto, {" Work", "work", "", "Casa"}},
      {byte[1], 8, WMailFlags::Nessuno, {}},
      {byte[2], 9, WMailFlags::Allegati | WMailFlags::Contrassegnato, {"x"}},
      {byte[3], 0, WMailFlags::Nessuno, {}},
  };
  for (bool atomico : {false, true}) {
    SCOPED_TRACE(atomico);
    veltest::CartellaTemporanea tmp;
    WMailStore uno(tmp / "uno"), tutti(tmp / "tutti");
    std::vector<WMailRecord> attesi;
    for (const auto& m : lotto)
      attesi.push_back(uno.Salva("Acc", {"INBOX", "Fatture"}, m.Byte, m.Uid, m.Flag, atomico, m.Etichette));
    auto ottenuti = tutti.SalvaLotto("Acc", {"INBOX", "Fatture"}, lotto, atomico);
    ASSERT_EQ(ottenuti.size(), attesi.size());
    for (size_t i = 0; i < ottenuti.size(); ++i) {
      if (i > 0) {
        EXPECT_GT(ottenuti[i].Id, ottenuti[i - 1].Id);
      }
      EXPECT_EQ(tutti.Tabella().Trova(ottenuti[i].Id), ottenuti[i]);
      EXPECT_EQ(tutti.Leggi(ottenuti[i].Id), byte[i]);
      struct stat st {};
      ASSERT_EQ(::stat((tutti.PercorsoAssoluto(ottenuti[i].Cartella) / ottenuti[i].NomeFile()).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // The write time is the file's own; everything else must match.
      ottenuti[i].ModificaTick = attesi[i].ModificaTick;
      EXPECT_EQ(ottenuti[i], attesi[i]) << i;
    }
    EXPECT_EQ(FileDi(tmp / "tutti/Acc/INBOX/Fatture"), FileDi(tmp / "uno/Acc/INBOX/Fatture"));
    for (const char* q : {"primo", "secondo", "zeta", "fattura", "intestazioni", "mario"})
      EXPECT_EQ(tutti.Indice().Cerca(WMailQuery::Analizza(q), 10), uno.Indice().Cerca(WMailQuery::Analizza(q), 10))
          << q;
    EXPECT_EQ(tutti.Riconcilia(), WRiconciliazione{});
    EXPECT_TRUE(tutti.SalvaLotto("Acc", {"INBOX"}, {}, atomico).empty());
  }
}

// The batch's records (with their UIDs) exist before any file, but stay pending until every file is in
// place: a kill in between leaves no file without its UID.
TEST(WMailStoreLotto, NoCompleteRecordBeforeEveryFileIsInPlace) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  const std::vector<std::string> byte = {MessaggioLotto("a"), MessaggioLotto("b"), MessaggioLotto("c")};
  const std::vector<WMailDaSalvare> lotto = Lotto(byte);
  std::vector<fs::path> visti;
  s.DopoScrittura = [&](const fs::path& p) {
    visti.push_back(p);
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_EQ(s.Tabella().Conteggio(), 3) << p;
    for (const auto& r : s.Tabella().Tutti()) EXPECT_EQ(r.Dimensione, WMailStore::DimensioneInSospeso) << p;
  };
  const auto r = s.SalvaLotto("Acc", {}, lotto, true);
  ASSERT_EQ(visti.size(), 3u);
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(visti[i].filename(), r[i].NomeFile());
  EXPECT_EQ(s.Tabella().Conteggio(), 3);
}

// The batch's pending records are in the table while the files are written: a change made to
// one meanwhile (the user marks it read, a rule labels it, the user deletes it) outlives the
// completion of the record.
TEST(WMailStoreLotto, AChangeToAPendingRecordIsKept) {
  const struct {
    const char* nome;
    std::function<void(WMailStore&, int32_t)> cambia;
    WMailFlags flag;
    std::vector<std::string> etichette;
    bool tolto;
    std::string cartella = "Acc";  // where the record and its file end up
    uint32_t uid = 2;
  } casi[] = {
      {"flags", [](WMailStore& s, int32_t id) { s.ImpostaFlag(id, WMailFlags::Letto | WMailFlags::Contrassegnato); },
       WMailFlags::Letto | WMailFlags::Contrassegnato, {"$label1"}, false},
      {"labels", [](WMailStore& s, int32_t id) { s.ImpostaEtichette(id, {"$label2", "Casa"}); }, WMailFlags::Letto,
       {"$label2", "Casa"}, false},
      {"removal", [](WMailStore& s, int32_t id) { s.RimuoviMail(id); }, WMailFlags::Letto, {}, true},
      // Its file is not written yet: the completion carries it to the folder the record went to.
      {"move", [](WMailStore& s, int32_t id) { EXPECT_EQ(s.SpostaTutti(std::vector{id}, "Acc/Cestino").size(), 1u); },
       WMailFlags::Letto, {"$label1"}, false, "Acc/Cestino", 0},
      {"move with a UID", [](WMailStore& s, int32_t id) { (void)s.Sposta(id, "Acc/Cestino", 7); }, WMailFlags::Letto,
       {"$label1"}, false, "Acc/Cestino", 7},
      {"move, then removal",
       [](WMailStore& s, int32_t id) {
         (void)s.Sposta(id, "Acc/Cestino", 0);
         s.RimuoviMail(id);
       },
       WMailFlags::Letto, {}, true, "Acc/Cestino"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea tmp;
    WMailStore s(tmp.Percorso());
    const std::vector<std::string> byte = {MessaggioLotto("uno"), MessaggioLotto("cambiato", "zampogna")};
    const std::vector<WMailDaSalvare> lotto = {{byte[0], 1, WMailFlags::Letto, {"$label1"}},
                                               {byte[1], 2, WMailFlags::Letto, {"$label1"}}};
    bool fatto = false;
    s.DopoScrittura = [&](const fs::path&) {
      if (std::exchange(fatto, true)) return;
      for (const auto& r : s.Tabella().Tutti())
        if (r.Uid == 2) c.cambia(s, r.Id);
    };
    const auto salvati = s.SalvaLotto("Acc", {}, lotto, true);
    s.DopoScrittura = nullptr;
    ASSERT_TRUE(fatto);
    ASSERT_EQ(salvati.size(), 2u);
    const int32_t id = salvati[1].Id;
    const auto r = s.Tabella().Trova(id);
    const auto trovati = s.Indice().Cerca(WMailQuery::Analizza("zampogna"), 10);
    const std::string nome = std::to_string(id) + ".eml";
    if (c.tolto) {
      EXPECT_FALSE(r.has_value());
      EXPECT_FALSE(fs::exists(tmp / "Acc" / nome));
      EXPECT_FALSE(fs::exists(tmp / c.cartella / nome));
      EXPECT_TRUE(trovati.empty());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->Flag, c.flag);
      EXPECT_EQ(r->Etichette, c.etichette);
      EXPECT_EQ(r->Cartella, c.cartella);
      EXPECT_EQ(r->Uid, c.uid);
      EXPECT_EQ(r->Dimensione, static_cast<int64_t>(byte[1].size()));
      EXPECT_EQ(s.Leggi(id), byte[1]);
      EXPECT_EQ(fs::exists(tmp / "Acc" / nome), c.cartella == "Acc");
      EXPECT_EQ(trovati.size(), 1u);
    }
    // The other message of the batch is stored as it came.
    const auto altro = s.Tabella().Trova(salvati[0].Id);
    ASSERT_TRUE(altro.has_value());
    EXPECT_EQ(altro->Flag, WMailFlags::Letto);
    EXPECT_EQ(altro->Etichette, std::vector<std::string>{"$label1"});
    // Nothing for reconciliation to find: the table and the folder agree.
    EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
  }
}

// A file that turns up under a batch message's name while the batch is writing (put there from
// outside) is never replaced: that message fails, the ones before it are stored, and the stranger
// stays as it was for reconciliation to pick up.
TEST(WMailStoreLotto, AFileTakingTheNameIsNotReplaced) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  const std::vector<std::string> byte = {MessaggioLotto("uno"), MessaggioLotto("due"), MessaggioLotto("tre")};
  const std::vector<WMailDaSalvare> lotto = Lotto(byte);
  fs::path preso;
  s.DopoScrittura = [&](const fs::path& p) {
    if (!preso.empty()) return;
    preso = p.parent_path() / (std::to_string(std::stoi(p.stem().string()) + 1) + ".eml");
    veltest::ScriviFile(preso, MessaggioLotto("straniero"));
  };
  EXPECT_THROW(s.SalvaLotto("Acc", {}, lotto, true), WErrore);
  s.DopoScrittura = nullptr;
  const auto tutti = s.Tabella().Tutti();
  ASSERT_EQ(tutti.size(), 1u);
  EXPECT_EQ(s.Leggi(tutti[0].Id), byte[0]);
  EXPECT_EQ(veltest::LeggiFile(preso), MessaggioLotto("straniero"));
  EXPECT_EQ(FileDi(tmp / "Acc").size(), 3u);  // the first message, the stranger and ".wmailfolder"
  const auto esito = s.Riconcilia();
  EXPECT_EQ(esito.Aggiunti, 1);
  EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("straniero"), 10).size(), 1u);
}

// A batch larger than the unnamed files it keeps open writes the rest under temporary names: every
// message is stored all the same, and no temporary file is left.
TEST(WMailStoreLotto, ALargeBatchWritesTheRestUnderTemporaryNames) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  std::vector<std::string> byte;
  for (int i = 0; i < 300; ++i) byte.push_back(MessaggioLotto("grande" + std::to_string(i)));
  const std::vector<WMailDaSalvare> lotto = Lotto(byte);
  const auto r = s.SalvaLotto("Acc", {}, lotto, true);
  ASSERT_EQ(r.size(), byte.size());
  for (size_t i = 0; i < r.size(); i += 37) EXPECT_EQ(s.Leggi(r[i].Id), byte[i]) << i;
  EXPECT_EQ(s.Leggi(r.back().Id), byte.back());
  EXPECT_EQ(FileDi(tmp / "Acc").size(), byte.size() + 1);
  EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
}

TEST(WMailStoreLotto, FailureHalfWayKeepsTheEarlierMessages) {
  for (bool atomico : {false, true}) {
    SCOPED_TRACE(atomico);
    veltest::CartellaTemporanea tmp;
    WMailStore s(tmp.Percorso());
    s.Cartella("Acc", {});
    // The third message is over the file size limit: its write fails half-way, as on a full disk.
    const std::vector<std::string> byte = {MessaggioLotto("alfa"), MessaggioLotto("beta"),
                                           MessaggioLotto("gamma", std::string(20000, 'a')), MessaggioLotto("delta")};
    const std::vector<WMailDaSalvare> lotto = Lotto(byte, 1);
    rlimit prima{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &prima), 0);
    const auto vecchioSegnale = std::signal(SIGXFSZ, SIG_IGN);
    rlimit piccolo = prima;
    piccolo.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &piccolo), 0);
    EXPECT_THROW(s.SalvaLotto("Acc", {}, lotto, atomico), WErrore);
    ::setrlimit(RLIMIT_FSIZE, &prima);
    std::signal(SIGXFSZ, vecchioSegnale);

    const auto tutti = s.Tabella().Tutti();
    ASSERT_EQ(tutti.size(), 2u);
    std::set<std::string> oggetti;
    for (const auto& r : tutti) {
      oggetti.insert(r.Oggetto);
      EXPECT_EQ(s.Leggi(r.Id), r.Oggetto == "alfa" ? byte[0] : byte[1]);
      EXPECT_EQ(r.Uid, r.Oggetto == "alfa" ? 1u : 2u);
      EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza(r.Oggetto), 10), WIds{r.Id});
    }
    EXPECT_EQ(oggetti, (std::set<std::string>{"alfa", "beta"}));
    for (const char* q : {"gamma", "delta"}) EXPECT_TRUE(s.Indice().Cerca(WMailQuery::Analizza(q), 10).empty()) << q;
    // Neither the failed message nor a temporary file is left for reconciliation to pick up.
    EXPECT_EQ(s.ElencoEml().size(), 2u);
    EXPECT_EQ(FileDi(tmp / "Acc").size(), 3u);  // two messages and ".wmailfolder"
    EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
    const auto dopo = s.SalvaLotto("Acc", {}, std::span(lotto).subspan(2), atomico);
    ASSERT_EQ(dopo.size(), 2u);
    EXPECT_EQ(s.Leggi(dopo[0].Id), byte[2]);
    EXPECT_EQ(s.Tabella().Conteggio(), 4);
  }
}

// The index keys are made beside the files' writing: when making them fails for a message (here the
// dictionary's write, which a message of many new words brings about, fails off the caller's
// thread), that message fails as a file that could not be written would.
std::thread::id filoDelTest;
void FallisceFuoriDalFilo(const char* passo) {
  if (std::string_view(passo) == "scrittura" && std::this_thread::get_id() != filoDelTest)
    throw WErroreIO("scrittura non riuscita");
}

TEST(WMailStoreLotto, FailedKeysKeepTheEarlierMessages) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  std::string molte;
  for (int i = 0; i < 12000; ++i) molte += "parolanuova" + std::to_string(i) + " ";
  const std::vector<std::string> byte = {MessaggioLotto("alfa"), MessaggioLotto("beta"), MessaggioLotto("gamma", molte),
                                         MessaggioLotto("delta")};
  const std::vector<WMailDaSalvare> lotto = Lotto(byte, 1);
  filoDelTest = std::this_thread::get_id();
  PassoArchivioGancio = &FallisceFuoriDalFilo;
  EXPECT_THROW(s.SalvaLotto("Acc", {}, lotto, true), WErrore);
  PassoArchivioGancio = nullptr;
  std::set<std::string> oggetti;
  for (const auto& r : s.Tabella().Tutti()) {
    oggetti.insert(r.Oggetto);
    EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza(r.Oggetto), 10), WIds{r.Id});
  }
  EXPECT_EQ(oggetti, (std::set<std::string>{"alfa", "beta"}));
  EXPECT_EQ(FileDi(tmp / "Acc").size(), 3u);  // two messages and ".wmailfolder"
  EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
  const auto dopo = s.SalvaLotto("Acc", {}, std::span(lotto).subspan(2), true);
  ASSERT_EQ(dopo.size(), 2u);
  EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("parolanuova11999"), 10), WIds{dopo[0].Id});
  EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("delta"), 10), WIds{dopo[1].Id});
}

// The flush that makes a batch's files durable fails (as on an I/O error): none of the batch's
// messages may keep a record, since none is known to be on the device, and no file is left behind.
int lottoFlushFallito = 0;
void FallisceAlFlush(const char* passo) {
  if (std::string_view(passo) == "sincronizzazione dei messaggi") {
    ++lottoFlushFallito;
    throw WErroreIO("sincronizzazione non riuscita");
  }
}

TEST(WMailStoreLotto, FailedFlushKeepsNothingOfTheBatch) {
  lottoFlushFallito = 0;  // counted afresh each time the test runs
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  const auto prima = s.Salva("Acc", {}, MessaggioLotto("prima"), 1, {}, true);
  const std::vector<std::string> byte = {MessaggioLotto("lottoalfa"), MessaggioLotto("lottobeta")};
  const std::vector<WMailDaSalvare> lotto = Lotto(byte, 2);
  PassoArchivioGancio = &FallisceAlFlush;
  EXPECT_THROW(s.SalvaLotto("Acc", {}, lotto, true), WErrore);
  PassoArchivioGancio = nullptr;
  EXPECT_EQ(lottoFlushFallito, 1);
  const auto tutti = s.Tabella().Tutti();
  ASSERT_EQ(tutti.size(), 1u);
  EXPECT_EQ(tutti[0].Id, prima.Id);
  EXPECT_EQ(FileDi(tmp / "Acc").size(), 2u);  // the first message and ".wmailfolder"
  EXPECT_TRUE(s.Indice().Cerca(WMailQuery::Analizza("lottoalfa"), 10).empty());
  EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
  // The same batch goes through once the device answers again.
  EXPECT_EQ(s.SalvaLotto("Acc", {}, lotto, true).size(), 2u);
  EXPECT_EQ(s.Tabella().Conteggio(), 3);
}


// A copy the program put on the server itself (a draft saved, a message sent) and a pass of that
// folder that downloads the same UID may store it in either order; it is stored once, and the copy
// finds the pass's record. A record of that UID holding another message (an earlier UIDVALIDITY's,
// not yet reconciled) is no such copy.
TEST(WMailStoreLotto, TheProgramsOwnCopyAndAPassStoringItsUidStoreItOnce) {
  const std::string bozza = MessaggioLotto("bozza");
  struct CasoCopia {
    const char* nome;
    bool passaPrima;
    std::string dalServer;  // what the pass stores under the UID
    size_t record;
  };
  const std::vector<CasoCopia> casi = {
      {"the pass first", true, bozza, 1},
      {"the copy first", false, bozza, 1},
      {"another message under that UID", true, MessaggioLotto("vecchio"), 2},
      {"the pass first, then a long pull of another folder", true, bozza, 1},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    veltest::CartellaTemporanea tmp;
    WMailStore s(tmp / "a");
    const WMailFlags flag = WMailFlags::Letto | WMailFlags::Bozza;
    std::vector<WMailRecord> dalPasso;
    std::optional<WMailRecord> copia;
    if (caso.passaPrima) dalPasso = s.SalvaLotto("Acc", {"Drafts"}, Lotto({MessaggioLotto("altra"), caso.dalServer}, 6), true);
    if (std::string_view(caso.nome).ends_with("long pull of another folder")) {
      // More records with a UID than the table remembers: the copy is still found among the folder's.
      (void)s.SalvaLotto("Acc", {"INBOX"}, Lotto(std::vector<std::string>(4100, MessaggioLotto("posta")), 100), true);
      ASSERT_FALSE(s.Tabella().ScrittiConUidTutti());
    }
    copia = s.SalvaCopiaConUid("Acc", {"Drafts"}, bozza, 7, flag, true);
    if (!caso.passaPrima) dalPasso = s.SalvaLotto("Acc", {"Drafts"}, Lotto({MessaggioLotto("altra"), caso.dalServer}, 6), true);
    const auto tutti = s.Tabella().Dove([](const WMailRecord& r) { return r.Uid == 7; });
    ASSERT_EQ(tutti.size(), caso.record);
    const auto file = FileDi(s.PercorsoAssoluto(copia->Cartella));
    EXPECT_EQ(std::count_if(file.begin(), file.end(), [](const std::string& f) { return f.ends_with(".eml"); }),
              static_cast<std::ptrdiff_t>(caso.record + 1));
    EXPECT_TRUE(s.Tabella().Trova(copia->Id).has_value());
    EXPECT_EQ(s.Leggi(copia->Id), bozza);
    if (caso.record == 1) {
      EXPECT_EQ(tutti[0].Id, copia->Id);
    }
    EXPECT_EQ(dalPasso.size(), caso.passaPrima || caso.record == 2 ? 2u : 1u);
    // The message the pass stored beside it is there either way.
    EXPECT_EQ(s.Tabella().Dove([](const WMailRecord& r) { return r.Uid == 6; }).size(), 1u);
  }
}


// A message of a batch is listed (its record pending) before its file has its name: the user who
// opens or answers it in that moment gets its bytes once the file is there, not a missing file.
TEST(WMailStoreLotto, AMessageReadWhileItsBatchIsStoredIsReadOnceItsFileIsThere) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  const std::vector<std::string> byte = {MessaggioLotto("primo"), MessaggioLotto("secondo")};
  std::future<std::string> letto;
  std::atomic<bool> mancava{false};
  s.DopoScrittura = [&](const fs::path&) {
    if (letto.valid()) return;
    // The first file has its name, the second not yet: its record is there, pending.
    const auto tutti = s.Tabella().Tutti();
    ASSERT_EQ(tutti.size(), 2u);
    const WMailRecord secondo = tutti[0].Id > tutti[1].Id ? tutti[0] : tutti[1];
    ASSERT_EQ(secondo.Dimensione, WMailStore::DimensioneInSospeso);
    const fs::path file = s.PercorsoAssoluto(secondo.Cartella) / secondo.NomeFile();
    letto = std::async(std::launch::async, [&s, &mancava, file, id = secondo.Id] {
      mancava = !fs::exists(file);
      return s.Leggi(id);
    });
    // Time for the reading to find the file missing (were it late, the test would merely not show it).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  s.SalvaLotto("Acc", {"INBOX"}, Lotto(byte, 1), true);
  ASSERT_TRUE(letto.valid());
  EXPECT_EQ(letto.get(), byte[1]);
  EXPECT_TRUE(mancava.load()) << "the reading came after the file";
}

}  // namespace
