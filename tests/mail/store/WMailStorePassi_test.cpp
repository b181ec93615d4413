// Step-by-step crash test: a child process stops dead (no destructor, no flush) just before the n-th
// write, sync, cut or rename of the archive's files, for every n, during a save, a batch save, an
// in-place index compaction and a reconciliation. Each time the archive is reopened: nothing that was
// there before is lost, nothing is there twice, and searching gives what a rebuilt index gives.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "mail/archive/WFileArchivio.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

std::string MessaggioPassi(const std::string& oggetto, bool conId = true) {
  return "From: mario@example.com\r\nTo: anna@example.com\r\nSubject: " + oggetto + "\r\n" +
         (conId ? "Message-ID: <" + oggetto + "@x>\r\n" : std::string()) + "\r\ncorpo comune " + oggetto + "\r\n";
}

int passiFatti = 0;
int passoFatale = 0;
void Conta(const char*) {
  if (++passiFatti == passoFatale) ::_exit(0);
}

WIds CercaPassi(WMailStore& s, std::string_view q) { return s.Indice().Cerca(WMailQuery::Analizza(q), 100000); }

// The largest id the model archive ever handed out (that of a message deleted after the others), 0
// when the test does not know it.
int32_t idPiuAlto = 0;

// The archive after the stop: what was there before is there once, each scenario message at most
// once (and with its UID when it has a record from the batch), and the index agrees with one built
// from the files.
void Controlla(const fs::path& dir, const std::vector<std::string>& prima, const std::map<std::string, uint32_t>& nuovi,
               int n) {
  SCOPED_TRACE("passo " + std::to_string(n));
  WMailStore s(dir);
  (void)s.Riconcilia();
  std::map<std::string, std::vector<WMailRecord>> perOggetto;
  for (const auto& r : s.Tabella().Tutti()) perOggetto[r.Oggetto].push_back(r);
  for (const auto& o : prima) {
    ASSERT_EQ(perOggetto[o].size(), 1u) << o;
    EXPECT_EQ(s.Leggi(perOggetto[o][0].Id), MessaggioPassi(o, o.find("senzaid") == std::string::npos)) << o;
  }
  for (const auto& [o, uid] : nuovi) {
    EXPECT_LE(perOggetto[o].size(), 1u) << o;
    if (perOggetto[o].size() == 1 && uid != 0 && perOggetto[o][0].Uid != 0) {
      EXPECT_EQ(perOggetto[o][0].Uid, uid) << o;
    }
  }
  // The index holds exactly the records, and every query answers as over a fresh index of the files.
  auto ids = s.Indice().Id();
  std::vector<int32_t> record;
  for (const auto& r : s.Tabella().Tutti()) record.push_back(r.Id);
  std::sort(ids.begin(), ids.end());
  std::sort(record.begin(), record.end());
  EXPECT_EQ(ids, record);
  veltest::CartellaTemporanea altro;
  WMailIndex nuovo(altro / "indice");
  for (const auto& r : s.Tabella().Tutti()) {
    const auto m = WMailMessage::Analizza(s.Leggi(r.Id));
    nuovo.Aggiungi(r.Id, nuovo.Vettore(m));
  }
  for (const auto& [o, v] : perOggetto) {
    EXPECT_EQ(CercaPassi(s, o), nuovo.Cerca(WMailQuery::Analizza(o), 100000)) << o;
  }
  EXPECT_EQ(CercaPassi(s, "comune"), nuovo.Cerca(WMailQuery::Analizza("comune"), 100000));
  // Phrases give what the phrase test over each message's text gives, whatever the phrase cache
  // held after the stop; after one search every message's words are cached again.
  int chiamate = 0;
  const WMailIndex::TestoId testo = [&](int32_t id) {
    ++chiamate;
    return s.TestoFrase(id);
  };
  for (int giro = 0; giro < 2; ++giro) {
    std::vector<std::string> frasi = {"\"corpo comune\""};
    for (const auto& [o, v] : perOggetto) frasi.push_back("\"comune " + o + "\"");
    for (const auto& q : frasi) {
      const WMailQuery query = WMailQuery::Analizza(q);
      WIds atteso;
      for (int32_t id : nuovo.Cerca(query, 100000))
        if (WMailIndex::ContieneFrase(*s.TestoFrase(id), query.Frasi.at(0))) atteso.push_back(id);
      EXPECT_EQ(s.Indice().Cerca(query, 100000, std::nullopt, {}, testo), atteso) << q;
    }
    if (giro == 1) {
      EXPECT_EQ(chiamate, 0);
    }
    chiamate = 0;
  }
  EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
  // No id handed out before is handed out again, a deleted message's included.
  if (idPiuAlto > 0) {
    EXPECT_GT(s.Salva("Acc", {"INBOX"}, MessaggioPassi("controllo"), 0, {}, false).Id, idPiuAlto);
  }
}

struct Scenario {
  const char* nome;
  std::function<void(const fs::path&)> prepara;  // outside changes made before the child opens
  std::function<void(WMailStore&)> esegui;
  std::map<std::string, uint32_t> nuovi;
  bool dallApertura = false;  // the stops begin with the opening (which repairs what `prepara` did)
  int passi = 4;              // it has more steps than this
};

TEST(WMailStorePassi, EveryStepOfEveryWriteCanBeTheLast) {
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  std::vector<std::string> prima;
  {
    WMailStore s(modello);
    for (int i = 0; i < 6; ++i) {
      const std::string o = "esistente" + std::to_string(i);
      prima.push_back(o);
      s.Salva("Acc", {"INBOX"}, MessaggioPassi(o), static_cast<uint32_t>(i + 1), {}, true);
    }
    const auto via = s.Salva("Acc", {"INBOX"}, MessaggioPassi("eliminato"), 50, {}, true);
    s.RimuoviMail(via.Id);
    idPiuAlto = via.Id;
  }
  struct Azzera {
    ~Azzera() { idPiuAlto = 0; }
  } azzera;
  const std::vector<std::string> lotto = {MessaggioPassi("lottouno", false), MessaggioPassi("lottodue", false),
                                          MessaggioPassi("lottotre")};
  // Messages of several write calls each, so that stops also land inside a file's bytes.
  std::vector<std::string> lottoGrande;
  for (const char* o : {"grandeuno", "grandedue"}) {
    std::string m = MessaggioPassi(o);
    for (int i = 0; i < 3000; ++i) m += "riga di riempimento numero " + std::to_string(i) + " del messaggio\r\n";
    lottoGrande.push_back(std::move(m));
  }
  const Scenario scenari[] = {
      {"salva", nullptr,
       [](WMailStore& s) { s.Salva("Acc", {"INBOX"}, MessaggioPassi("singolo"), 11, WMailFlags::Letto, true); },
       {{"singolo", 11}}},
      {"lotto", nullptr,
       [&](WMailStore& s) {
         std::vector<WMailDaSalvare> d;
         for (size_t i = 0; i < lotto.size(); ++i) d.push_back({lotto[i], static_cast<uint32_t>(21 + i), {}, {}});
         s.SalvaLotto("Acc", {"INBOX"}, d, true);
       },
       {{"lottouno", 21}, {"lottodue", 22}, {"lottotre", 23}}},
      {"lottogrande", nullptr,
       [&](WMailStore& s) {
         std::vector<WMailDaSalvare> d;
         for (size_t i = 0; i < lottoGrande.size(); ++i) d.push_back({lottoGrande[i], static_cast<uint32_t>(31 + i), {}, {}});
         s.SalvaLotto("Acc", {"INBOX"}, d, true);
       },
       {{"grandeuno", 31}, {"grandedue", 32}}},
      {"compatta", nullptr, [](WMailStore& s) { s.Indice().Compatta(); }, {}},
      {"riconcilia",
       [](const fs::path& dir) {
         veltest::ScriviFile(dir / "Acc/INBOX/nota.eml", MessaggioPassi("straniero"));
         veltest::ScriviFile(dir / "Acc/INBOX/900.eml", MessaggioPassi("novecento"));
       },
       [](WMailStore& s) { (void)s.Riconcilia(); }, {{"straniero", 0}, {"novecento", 0}}},
      // A folder renamed by hand to a name that is not UTF-8: the reconciliation renames it again.
      {"cartellanonutf8", [](const fs::path& dir) { fs::rename(dir / "Acc/INBOX", dir / "Acc/Posta\xE9"); },
       [](WMailStore& s) { (void)s.Riconcilia(); }, {}},
      // The index lost: the opening builds it again from the files.
      {"indicericostruito", [](const fs::path& dir) { fs::remove_all(dir / ".wmail/indice"); }, [](WMailStore&) {}, {},
       true},
      // The index built again from nothing, as the search settings' rebuild does.
      {"ricostruzioneindice", nullptr,
       [](WMailStore& s) {
         s.Indice().Svuota();
         (void)s.AllineaIndice();
         s.Indice().Compatta();
       },
       {}},
      // A damaged frame early in the record table: the opening writes the log again.
      {"tabellariscritta",
       [](const fs::path& dir) {
         std::string log = veltest::LeggiFile(dir / ".wmail/tabella.log");
         log[20] = static_cast<char>(log[20] ^ 0x55);
         veltest::ScriviFile(dir / ".wmail/tabella.log", log);
       },
       [](WMailStore&) {}, {}, true},
      // Enough changes for closing to write the table's snapshot.
      {"fotodellatabella", nullptr,
       [](WMailStore& s) {
         // (The changes themselves are not stopped: only the closing's steps are.)
         PassoArchivioGancio = nullptr;
         const auto tutti = s.Tabella().Tutti();
         for (int giro = 0; giro < 300; ++giro) {
           const auto& r = tutti[static_cast<size_t>(giro) % tutti.size()];
           s.ImpostaFlag(r.Id, (static_cast<size_t>(giro) / tutti.size()) % 2 ? WMailFlags::Nessuno : WMailFlags::Letto);
         }
         PassoArchivioGancio = &Conta;
         s.Dispose();
       },
       {}, false, 2},
  };
  for (const auto& sc : scenari) {
    SCOPED_TRACE(sc.nome);
    bool finito = false;
    int n = 1;
    for (; !finito && n < 200; ++n) {
      const fs::path dir = tmp / (std::string(sc.nome) + std::to_string(n));
      fs::copy(modello, dir, fs::copy_options::recursive);
      if (sc.prepara) sc.prepara(dir);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        try {
          passiFatti = 0;
          passoFatale = n;
          if (sc.dallApertura) PassoArchivioGancio = &Conta;
          WMailStore s(dir);
          PassoArchivioGancio = &Conta;
          sc.esegui(s);
        } catch (...) {
          ::_exit(2);
        }
        ::_exit(1);  // the scenario has fewer steps than n
      }
      int stato = 0;
      ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
      ASSERT_TRUE(WIFEXITED(stato)) << stato;
      ASSERT_NE(WEXITSTATUS(stato), 2) << "passo " << n;
      finito = WEXITSTATUS(stato) == 1;
      Controlla(dir, prima, sc.nuovi, n);
      if (HasFailure()) return;
      fs::remove_all(dir);
    }
    EXPECT_TRUE(finito);
    // Every scenario writes, syncs and renames several times: the stops really cut it short.
    EXPECT_GT(n, sc.passi);
  }
}

// Every file of the archive's data folder, cut short, zero-filled or with flipped bits at several
// places: the archive still opens, every message keeps its record (the UIDs, flags and labels of all
// records whose own frames are intact), searching agrees with a rebuilt index, and damage that loses
// anything is logged.
TEST(WMailStorePassi, DamageTable) {
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  std::vector<std::string> prima;
  {
    // The phrase cache's directory and pairs are written at closing however small the cache is.
    struct SogliaPassi {
      uint64_t prima = WTestiFrase::CrescitaDirectory;
      SogliaPassi() { WTestiFrase::CrescitaDirectory = 1; }
      ~SogliaPassi() { WTestiFrase::CrescitaDirectory = prima; }
    } soglia;
    WMailStore s(modello);
    for (int i = 0; i < 40; ++i) {
      const std::string o = "esistente" + std::to_string(i);
      prima.push_back(o);
      s.Salva("Acc", {i % 2 ? "INBOX" : "Altro"}, MessaggioPassi(o), static_cast<uint32_t>(i + 1), WMailFlags::Letto, false,
              {"rosso"});
    }
    s.Azioni().Aggiungi(WMailAzione{WMailTipoAzione::AggiungiFlag, "Acc/INBOX", 3, WMailFlags::Bozza, std::nullopt, 3});
  }
  const char* file[] = {"tabella.log",        "next.id",          "azioni.log",       "indice/termini.log",
                        "indice/termini.posti", "indice/diretto.log", "indice/inverso.dat", "indice/frasi.log",
                        "indice/frasi.dir",     "indice/frasi.coppie"};
  enum Danno { Tagliato, Azzerato, Invertito };
  for (const char* f : file) {
    const size_t dimensione = fs::file_size(modello / ".wmail" / f);
    for (Danno d : {Tagliato, Azzerato, Invertito}) {
      for (size_t dove : {size_t{0}, size_t{3}, dimensione / 3, dimensione / 2, dimensione > 20 ? dimensione - 20 : 1}) {
        SCOPED_TRACE(std::string(f) + " " + std::to_string(static_cast<int>(d)) + " @" + std::to_string(dove));
        const fs::path dir = tmp / "prova";
        fs::remove_all(dir);
        fs::copy(modello, dir, fs::copy_options::recursive);
        const fs::path p = dir / ".wmail" / f;
        std::string byte = veltest::LeggiFile(p);
        if (dove >= byte.size()) continue;
        if (d == Tagliato) byte.resize(dove);
        for (size_t i = dove; d != Tagliato && i < std::min(byte.size(), dove + 8); ++i)
          byte[i] = d == Azzerato ? '\0' : static_cast<char>(byte[i] ^ 0x5A);
        veltest::ScriviFile(p, byte);
        Controlla(dir, prima, {}, 0);
        WMailStore s(dir);
        // Only a damaged record table can lose what the files do not hold; its intact frames keep
        // their UIDs, flags and labels.
        int conUid = 0;
        for (const auto& r : s.Tabella().Tutti()) conUid += r.Uid != 0 && r.Flag == WMailFlags::Letto &&
                                                        r.Etichette == std::vector<std::string>{"rosso"};
        if (std::string(f) != "tabella.log") {
          EXPECT_EQ(conUid, 40);
        } else if (d != Tagliato) {
          // (A cut file has lost its frames for good: the files still give every message a record.)
          EXPECT_GE(conUid, 38);
          if (d != Tagliato && dove >= 8) {
            EXPECT_TRUE(fs::exists(dir / ".wmail/tabella.log.danneggiato"));
          }
        }
        const auto n = s.Salva("Acc", {"INBOX"}, MessaggioPassi("dopo"), 99, {}, false);
        EXPECT_EQ(s.Leggi(n.Id), MessaggioPassi("dopo"));
        EXPECT_EQ(s.Tabella().Conteggio(), 41);
      }
    }
  }

  // Beside a good snapshot of the record table ("tabella.dat", written at closing once enough frames
  // came), a record table cut short, emptied or removed loses nothing the snapshot holds; and bytes
  // changed inside the term dictionary never make a message unfindable by its own words. Each is
  // logged, and what was damaged is kept aside.
  const fs::path conFoto = tmp / "con-foto";
  {
    WMailStore s(conFoto);
    for (int i = 0; i < 40; ++i)
      s.Salva("Acc", {i % 2 ? "INBOX" : "Altro"}, MessaggioPassi(prima[static_cast<size_t>(i)]),
              static_cast<uint32_t>(i + 1), WMailFlags::Nessuno, false, {"rosso"});
    // Flag changes until the snapshot is due, the last one leaving every message read.
    const auto ids = s.Tabella().Id();
    for (int giro = 0; giro < 7; ++giro) {
      std::vector<std::pair<int32_t, WMailFlags>> flag;
      for (const int32_t id : ids) flag.emplace_back(id, giro % 2 ? WMailFlags::Nessuno : WMailFlags::Letto);
      (void)s.ImpostaFlagTutti(flag);
    }
  }
  ASSERT_TRUE(fs::exists(conFoto / ".wmail/tabella.dat"));
  const std::string termini = veltest::LeggiFile(conFoto / ".wmail/indice/termini.log");
  const size_t parola = termini.find("esistente17");
  ASSERT_NE(parola, std::string::npos);
  struct CasoFoto {
    const char* nome;
    const char* file;
    std::function<void(const fs::path&)> danneggia;
    const char* riga;  // what the log must say
    bool copia;        // a copy of the damaged file kept beside it
  };
  auto cambia = [](size_t dove) {
    return [dove](const fs::path& p) {
      std::string b = veltest::LeggiFile(p);
      for (size_t i = dove; i < dove + 8 && i < b.size(); ++i) b[i] = static_cast<char>(b[i] ^ 0x5A);
      veltest::ScriviFile(p, b);
    };
  };
  const CasoFoto casiFoto[] = {
      {"tabella.log a metà", "tabella.log",
       [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, "record ripresi da tabella.dat", true},
      {"tabella.log di 3 byte", "tabella.log", [](const fs::path& p) { fs::resize_file(p, 3); },
       "record ripresi da tabella.dat", true},
      {"tabella.log vuoto", "tabella.log", [](const fs::path& p) { fs::resize_file(p, 0); },
       "record ripresi da tabella.dat", false},
      {"tabella.log rimosso", "tabella.log", [](const fs::path& p) { fs::remove(p); }, "record ripresi da tabella.dat",
       false},
      {"parola di termini.log cambiata", "indice/termini.log", cambia(parola), "termini.log danneggiato", false},
      {"metà di termini.log cambiata", "indice/termini.log", cambia(termini.size() / 2), "termini.log danneggiato",
       false},
  };
  for (const auto& c : casiFoto) {
    SCOPED_TRACE(c.nome);
    const fs::path dir = tmp / "prova-foto";
    fs::remove_all(dir);
    fs::copy(conFoto, dir, fs::copy_options::recursive);
    c.danneggia(dir / ".wmail" / c.file);
    velprova::RegistroCatturato registro;
    Controlla(dir, prima, {}, 0);
    {
      WMailStore s(dir);
      // Every record as it was: UID, flags and labels.
      ASSERT_EQ(s.Tabella().Conteggio(), 40);
      for (const auto& r : s.Tabella().Tutti()) {
        EXPECT_NE(r.Uid, 0u) << r.Id;
        EXPECT_EQ(r.Flag, WMailFlags::Letto) << r.Id;
        EXPECT_EQ(r.Etichette, std::vector<std::string>{"rosso"}) << r.Id;
      }
      // The start-up alignment rebuilds an index over a damaged dictionary: prefixes too find every
      // message again.
      (void)s.AllineaIndice();
      EXPECT_FALSE(s.Indice().Termini().Danneggiato());
      EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("esistente*"), 100).size(), 40u);
      EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("esistente17"), 100).size(), 1u);
    }
    const auto righe = registro.Righe();
    EXPECT_TRUE(velprova::Contiene(righe, c.riga)) << registro.Tutto();
    EXPECT_EQ(fs::exists(dir / ".wmail" / (std::string(c.file) + ".danneggiato")), c.copia);
    Controlla(dir, prima, {}, 0);
  }
}

}  // namespace
