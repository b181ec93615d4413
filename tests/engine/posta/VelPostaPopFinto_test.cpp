// The POP3 pass against a scripted server on loopback, for what Dovecot will not do: a listing that
// leaves out messages the server still holds, a LIST that lies about a size, a RETR that never ends.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaPop.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/ServerFinto.h"

using namespace std::chrono_literals;

namespace velpostapopfinto_test {

// A mailbox of (unique id, message) the test changes between passes; with `muta` set, the listing
// leaves every message out while RETR still gives them; the ids in `omessi` are left out of UIDL and
// LIST alone. `dichiarate` replaces the size LIST gives for a message number; a number in `infinite`
// answers RETR with a message that never ends (lines until the client hangs up), and one in `lente`
// the same way, slowly. DELE marks, QUIT
// carries the marks out; with `cadeAlQuit` set, QUIT drops the connection and carries out none.
struct Casella {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> messaggi;
  bool muta = false;
  std::set<std::string> omessi;
  std::map<size_t, int64_t> dichiarate;
  std::set<size_t> infinite;
  std::set<size_t> lente;  // RETR of these never ends either, a short line now and then
  bool cadeAlQuit = false;
  std::atomic<int64_t> byteInfiniti{0};  // bytes of never-ending messages the server got written
};

void Server(velpeer::Canale& c, Casella& casella) {
  c.Invia("+OK pronto\r\n");
  std::set<size_t> marcati;
  for (;;) {
    auto riga = c.LeggiRiga(120s);
    if (!riga) return;
    const std::string comando = riga->substr(0, riga->find(' '));
    std::unique_lock lk(casella.m);
    auto& m = casella.messaggi;
    auto elencato = [&](size_t i) { return !casella.muta && !casella.omessi.count(m[i].first); };
    if (comando == "CAPA") {
      c.Invia("+OK elenco\r\nUSER\r\nUIDL\r\n.\r\n");
    } else if (comando == "USER" || comando == "PASS" || comando == "NOOP" || comando == "RSET") {
      c.Invia("+OK\r\n");
    } else if (comando == "DELE") {
      marcati.insert(std::stoul(riga->substr(5)));
      c.Invia("+OK\r\n");
    } else if (comando == "STAT") {
      c.Invia("+OK " + std::to_string(casella.muta ? 0 : m.size()) + " 0\r\n");
    } else if (comando == "UIDL" || comando == "LIST") {
      std::string r = "+OK\r\n";
      for (size_t i = 0; i < m.size(); ++i) {
        if (!elencato(i)) continue;
        int64_t dimensione = static_cast<int64_t>(m[i].second.size());
        if (auto it = casella.dichiarate.find(i + 1); it != casella.dichiarate.end()) dimensione = it->second;
        r += std::to_string(i + 1) + " " + (comando == "UIDL" ? m[i].first : std::to_string(dimensione)) + "\r\n";
      }
      c.Invia(r + ".\r\n");
    } else if (comando == "RETR") {
      const size_t n = std::stoul(riga->substr(5));
      if (n < 1 || n > m.size()) {
        c.Invia("-ERR nessun messaggio\r\n");
        continue;
      }
      if (casella.lente.count(n)) {
        lk.unlock();
        if (!c.Invia("+OK\r\nSubject: lento\r\n")) return;
        while (c.Invia("x\r\n")) std::this_thread::sleep_for(20ms);
        return;  // the client hung up
      }
      if (casella.infinite.count(n)) {
        lk.unlock();
        const std::string righe = "Subject: senza fine\r\n" + std::string(1000, 'x') + "\r\n";
        if (!c.Invia("+OK\r\n")) return;
        while (c.Invia(righe)) casella.byteInfiniti += static_cast<int64_t>(righe.size());
        return;  // the client hung up
      }
      c.Invia("+OK\r\n" + m[n - 1].second + ".\r\n");
    } else if (comando == "QUIT") {
      if (casella.cadeAlQuit) return;  // the connection drops before the marks are carried out
      // The marked messages go, the others are numbered anew.
      std::vector<std::pair<std::string, std::string>> resto;
      for (size_t i = 0; i < m.size(); ++i)
        if (!marcati.count(i + 1)) resto.push_back(m[i]);
      m = std::move(resto);
      c.Invia("+OK ciao\r\n");
      return;
    } else {
      c.Invia("-ERR sconosciuto\r\n");
    }
  }
}

std::string Mail(int n) {
  return "From: Mittente <m@esempio.test>\r\nSubject: Messaggio " + std::to_string(n) + "\r\nMessage-ID: <" +
         std::to_string(n) + "@esempio.test>\r\n\r\nMARCATORE-" + std::to_string(n) + "\r\n";
}

const int64_t kInizio = TicksEpocaUnix + int64_t{1797508800} * TicksPerSecondo;  // 2026-12-17 12:00 UTC

// One account of the engine as the program composes it, on the scripted server, with a clock of
// the test's own.
struct Prova {
  Casella casella;
  velpeer::ServerFinto server{[this](velpeer::Canale& c) { Server(c, casella); }};
  velpostaprova::Profilo profilo;
  std::shared_ptr<WOrologioFinto> orologio = std::make_shared<WOrologioFinto>(kInizio);
  std::unique_ptr<VelPosta> posta;
  VelAccount account;

  explicit Prova(bool lascia) {
    VelPosta::Opzioni o;
    o.Orologio = orologio;
    posta = profilo.Apri(std::move(o));
    account = velpostaprova::NuovoAccount("pop@esempio.test", "127.0.0.1");
    account.Protocollo = VelProtocollo::Pop3;
    account.ServerImap = "127.0.0.1";
    account.PortaImap = server.Porta();
    account.Sicurezza = WImapSicurezza::Nessuna;
    account.CredenzialiSenzaTls = true;
    account.Utente = "pop";
    account.LasciaSulServer = lascia;
    posta->Salva(account, "segreto");
  }
  void Giro() { posta->SincronizzaPopAsync(account, "segreto", {}); }
  // The subjects in the account's INBOX.
  std::multiset<std::string> Oggetti() {
    const std::string inbox = posta->Archivio().Cartella(account.Indirizzo, {"INBOX"});
    std::multiset<std::string> out;
    for (const auto& r : posta->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == inbox; }))
      out.insert(r.Oggetto);
    return out;
  }
  std::set<std::string> Noti() {
    std::set<std::string> out;
    for (const auto& [id, quando] : posta->LeggiUidPop(account)) out.insert(id);
    return out;
  }
  std::vector<std::string> SulServer() {
    std::lock_guard lk(casella.m);
    std::vector<std::string> out;
    for (const auto& [id, testo] : casella.messaggi) out.push_back(id);
    return out;
  }
  int Comandi(const std::string& comando) {
    int n = 0;
    for (const auto& r : server.Ricevute())
      if (r == comando) ++n;
    return n;
  }
};

// Mail left on the server, listed once with nothing in it and then listed again whole: each
// message is stored once, and the ids known stay known through the empty listing.
TEST(VelPostaPopFinto, AnEmptyListingOfMailLeftOnTheServerForgetsNothingAndTakesNothingTwice) {
  Prova p(true);
  p.casella.messaggi = {{"uid-a", Mail(1)}, {"uid-b", Mail(2)}};
  const std::multiset<std::string> due{"Messaggio 1", "Messaggio 2"};

  p.Giro();
  ASSERT_EQ(p.posta->Problema(p.account.Id), std::nullopt);
  ASSERT_EQ(p.Oggetti(), due);

  {
    std::lock_guard lk(p.casella.m);
    p.casella.muta = true;
  }
  p.Giro();
  EXPECT_EQ(p.posta->Problema(p.account.Id), std::nullopt);
  EXPECT_EQ(p.posta->LeggiUidPop(p.account).size(), 2u);
  EXPECT_EQ(p.Comandi("LIST"), 1);  // the sizes are asked for only when there is something to take

  {
    std::lock_guard lk(p.casella.m);
    p.casella.muta = false;
    p.casella.messaggi.push_back({"uid-c", Mail(3)});
  }
  p.Giro();
  EXPECT_EQ(p.Oggetti(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 2", "Messaggio 3"}));
  // Nothing was missing from a listing with something in it.
  EXPECT_FALSE(std::filesystem::exists(p.posta->FileUidPop(p.account).replace_extension(".assenti")));
}

// A server that leaves one of three ids out of its listing for a while (a transient fault, a replica
// behind) and then lists it again: nothing is stored twice, in either mode. An id missing for long
// enough (passes and days both) is forgotten, and the file of missing ids empties with it.
TEST(VelPostaPopFinto, AnIdLeftOutForAWhileStaysKnownAndIsForgottenOnlyWhenLongGone) {
  for (bool lascia : {true, false}) {
    SCOPED_TRACE(lascia ? "lascia sul server" : "cancella");
    Prova p(true);
    p.casella.messaggi = {{"uid-a", Mail(1)}, {"uid-b", Mail(2)}, {"uid-c", Mail(3)}};
    const std::multiset<std::string> tre{"Messaggio 1", "Messaggio 2", "Messaggio 3"};
    p.Giro();  // taken while mail is left on the server
    ASSERT_EQ(p.Oggetti(), tre);
    // Then the account may switch to deleting: the ids taken before are not deleted, and stay known.
    p.account.LasciaSulServer = lascia;
    const auto fileAssenti = p.posta->FileUidPop(p.account).replace_extension(".assenti");

    auto omette = [&](std::set<std::string> ids) {
      std::lock_guard lk(p.casella.m);
      p.casella.omessi = std::move(ids);
    };
    omette({"uid-b"});
    p.Giro();
    EXPECT_EQ(p.posta->Problema(p.account.Id), std::nullopt);
    EXPECT_EQ(p.Noti(), (std::set<std::string>{"uid-a", "uid-b", "uid-c"}));
    omette({});
    p.Giro();
    EXPECT_EQ(p.Oggetti(), tre);
    EXPECT_EQ(p.Noti(), (std::set<std::string>{"uid-a", "uid-b", "uid-c"}));
    EXPECT_FALSE(std::filesystem::exists(fileAssenti));  // listed again: no longer missing

    // Missing in many passes within a day: kept. Missing for many days in fewer passes: kept.
    omette({"uid-b"});
    for (int i = 0; i < 2 * VelPostaPop::AssenzaGiri; ++i) p.Giro();
    EXPECT_TRUE(p.Noti().count("uid-b"));
    ASSERT_TRUE(std::filesystem::exists(fileAssenti));
    omette({});
    p.Giro();
    omette({"uid-b"});
    p.Giro();
    p.orologio->Avanza(std::chrono::hours(24 * (VelPostaPop::AssenzaGiorni + 1)));
    for (int i = 1; i < VelPostaPop::AssenzaGiri - 1; ++i) p.Giro();
    EXPECT_TRUE(p.Noti().count("uid-b"));
    // The last of the passes needed, days after the first miss: forgotten.
    p.Giro();
    EXPECT_EQ(p.Noti(), (std::set<std::string>{"uid-a", "uid-c"}));
    EXPECT_FALSE(std::filesystem::exists(fileAssenti));
    EXPECT_EQ(p.Oggetti(), tre);
  }
}

// Two faults at once, deleting: the DELEs of a pass go on a connection lost before QUIT (the server
// keeps the messages), and the next listing leaves one of them out. Its id stays known and its
// deletion booked: listed again, it is deleted, not stored a second time. Left out for long (passes
// and days both), it is forgotten with its booking. A deletion the server carried out is forgotten
// at the first listing without it.
TEST(VelPostaPopFinto, ADeletionLostBeforeQuitAndThenLeftOutOfAListingIsSentAgainNotTakenTwice) {
  for (bool torna : {true, false}) {
    SCOPED_TRACE(torna ? "listed again" : "gone for long");
    Prova p(false);
    p.casella.messaggi = {{"uid-a", Mail(1)}, {"uid-b", Mail(2)}};
    const std::multiset<std::string> due{"Messaggio 1", "Messaggio 2"};
    const auto fileDele = p.posta->FileUidPop(p.account).replace_extension(".dele");
    auto imposta = [&](std::set<std::string> omessi, bool cade) {
      std::lock_guard lk(p.casella.m);
      p.casella.omessi = std::move(omessi);
      p.casella.cadeAlQuit = cade;
    };
    imposta({}, true);
    p.Giro();
    ASSERT_EQ(p.Oggetti(), due);
    ASSERT_EQ(p.SulServer(), (std::vector<std::string>{"uid-a", "uid-b"}));  // no QUIT answered
    ASSERT_EQ(p.Comandi("DELE 1"), 1);

    imposta({"uid-a"}, false);
    p.Giro();
    EXPECT_EQ(p.posta->Problema(p.account.Id), std::nullopt);
    EXPECT_EQ(p.SulServer(), std::vector<std::string>{"uid-a"});  // uid-b's DELE went again, with QUIT
    EXPECT_EQ(p.Noti(), (std::set<std::string>{"uid-a", "uid-b"}));
    EXPECT_EQ(VelPostaPop::LeggiRigheDele(veltest::LeggiFile(fileDele)),
              (VelPostaPop::Dele{{"uid-a", "uid-b"}, {"uid-b"}}));
    if (torna) {
      imposta({}, false);
      p.Giro();
      EXPECT_EQ(p.Oggetti(), due);
      EXPECT_TRUE(p.SulServer().empty());
      EXPECT_EQ(p.Comandi("RETR 1"), 1);  // only in the first pass
      // Carried out: the next listing without them forgets both.
      p.Giro();
      EXPECT_TRUE(p.Noti().empty());
      EXPECT_FALSE(std::filesystem::exists(fileDele));
    } else {
      p.orologio->Avanza(std::chrono::hours(24 * (VelPostaPop::AssenzaGiorni + 1)));
      for (int i = 1; i < VelPostaPop::AssenzaGiri; ++i) p.Giro();
      EXPECT_TRUE(p.Noti().empty());
      EXPECT_FALSE(std::filesystem::exists(fileDele));
      EXPECT_FALSE(std::filesystem::exists(p.posta->FileUidPop(p.account).replace_extension(".assenti")));
    }
    EXPECT_EQ(p.Oggetti(), due);
  }
}

// Two POP3 accounts of one address on two servers, both deleting, the whole pass as the program runs
// it: the first server drops QUIT once and then leaves one id out, the second holds a message under
// the same id. Each account keeps its own ids and bookings: every message is stored once, and both
// servers end empty.
TEST(VelPostaPopFinto, TwoAccountsOfOneAddressKeepTheirOwnIdsThroughTheFaults) {
  Prova p(false);
  Casella altra;
  velpeer::ServerFinto server2{[&](velpeer::Canale& c) { Server(c, altra); }};
  VelAccount secondo = p.account;
  secondo.Id = "pop-secondo";
  secondo.Nome = "Secondo";
  secondo.PortaImap = server2.Porta();
  // As a list written before the program refused a second account of an address holds it.
  p.posta.reset();
  VelAccounts::Salva(p.profilo.FileAccount(), {p.account, secondo});
  p.profilo.segreti.Salva(secondo.ChiaveSegreto(), "segreto");
  VelPosta::Opzioni o;
  o.Orologio = p.orologio;
  p.posta = p.profilo.Apri(std::move(o));
  ASSERT_EQ(p.posta->Account().size(), 2u);
  p.casella.messaggi = {{"uid-a", Mail(1)}, {"uid-b", Mail(2)}};
  altra.messaggi = {{"uid-a", Mail(3)}};
  auto tutto = [&] {
    p.posta->SincronizzaTuttoAsync({}, false);
    EXPECT_EQ(p.posta->Problema(p.account.Id), std::nullopt);
    EXPECT_EQ(p.posta->Problema(secondo.Id), std::nullopt);
  };
  {
    std::lock_guard lk(p.casella.m);
    p.casella.cadeAlQuit = true;
  }
  p.posta->SincronizzaTuttoAsync({}, false);
  {
    std::lock_guard lk(p.casella.m);
    p.casella.cadeAlQuit = false;
    p.casella.omessi = {"uid-a"};
  }
  tutto();
  {
    std::lock_guard lk(p.casella.m);
    p.casella.omessi.clear();
  }
  tutto();
  tutto();
  EXPECT_EQ(p.Oggetti(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 2", "Messaggio 3"}));
  EXPECT_TRUE(p.SulServer().empty());
  std::lock_guard lk(altra.m);
  EXPECT_TRUE(altra.messaggi.empty());
}

// The file of missing ids as a damaged disk or an older program leaves it: an absent file is no
// missing id, a torn or wrong line counts for nothing, and an id the known-uid file does not hold is
// dropped.
TEST(VelPostaPopFinto, TheFileOfMissingIdsIsReadAsItIsFound) {
  Prova p(true);
  p.casella.messaggi = {{"uid-a", Mail(1)}, {"uid-b", Mail(2)}};
  p.Giro();
  const auto fileAssenti = p.posta->FileUidPop(p.account).replace_extension(".assenti");
  // uid-b has been missing for long and in many passes: one more miss forgets it.
  const int64_t vecchio = kInizio - int64_t{30} * TicksPerGiorno;
  veltest::ScriviFile(fileAssenti, "uid-b\t" + std::to_string(vecchio) + "\t99\nestraneo\t5\t5\nuid-a\t5\t");
  {
    std::lock_guard lk(p.casella.m);
    p.casella.omessi = {"uid-b"};
  }
  p.Giro();
  EXPECT_EQ(p.Noti(), (std::set<std::string>{"uid-a"}));
  EXPECT_FALSE(std::filesystem::exists(fileAssenti));
  EXPECT_EQ(p.Oggetti(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 2"}));
}

// A message over the size limit costs only itself, whatever its LIST says: it is left on the server
// (not stored, not deleted, its id not kept), the messages after it come, and the account's problem
// says how big it is and that it stayed on the server. One that LIST shows too big is never
// downloaded; one that turns out too big while it streams (a LIST that lies, a RETR without end)
// is cut at the limit and the rest comes over a new connection.
TEST(VelPostaPopFinto, AMessageOverTheLimitIsLeftOnTheServerAndTheOthersCome) {
  constexpr int64_t kLimite = 64 * 1024;
  const std::string grande = "Subject: grande\r\n\r\n" + [] {
    std::string corpo;
    for (int i = 0; i < 100; ++i) corpo += std::string(998, 'g') + "\r\n";
    return corpo;
  }();
  ASSERT_EQ(grande.size(), 100019u);
  static constexpr const char* kGrande97 =
      "Un messaggio di almeno 97 KB è rimasto sul server: è troppo grande per essere scaricato (al massimo 64 KB).";
  static constexpr const char* kOltre64 =
      "Un messaggio di almeno 64 KB è rimasto sul server: è troppo grande per essere scaricato (al massimo 64 KB).";
  enum class Tipo { ListaOnesta, ListaBugiarda, SenzaFine };
  struct Caso {
    const char* nome;
    Tipo tipo;
    bool lascia;
    const char* problema;
    int retr;  // RETR 2 sent in the first pass
  };
  const Caso casi[] = {
      {"LIST onesto, lascia", Tipo::ListaOnesta, true, kGrande97, 0},
      {"LIST onesto, cancella", Tipo::ListaOnesta, false, kGrande97, 0},
      {"LIST bugiardo", Tipo::ListaBugiarda, false, kOltre64, 1},
      {"RETR senza fine", Tipo::SenzaFine, true, kOltre64, 1},
      {"RETR senza fine, cancella", Tipo::SenzaFine, false, kOltre64, 1},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    Prova p(c.lascia);
    p.posta->MessaggioPopMassimo = kLimite;
    p.casella.messaggi = {{"uid-a", Mail(1)}, {"uid-b", c.tipo == Tipo::SenzaFine ? Mail(2) : grande},
                          {"uid-c", Mail(3)}, {"uid-d", Mail(4)}};
    if (c.tipo != Tipo::ListaOnesta) p.casella.dichiarate[2] = 100;
    if (c.tipo == Tipo::SenzaFine) p.casella.infinite = {2};
    const std::string atteso = c.problema;

    p.Giro();
    EXPECT_EQ(p.Oggetti(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 3", "Messaggio 4"}));
    EXPECT_EQ(p.Noti(), (std::set<std::string>{"uid-a", "uid-c", "uid-d"}));
    EXPECT_EQ(p.posta->Problema(p.account.Id), atteso);
    EXPECT_EQ(p.Comandi("RETR 2"), c.retr);
    EXPECT_EQ(p.SulServer(), c.lascia ? (std::vector<std::string>{"uid-a", "uid-b", "uid-c", "uid-d"})
                                      : (std::vector<std::string>{"uid-b"}));
    if (c.tipo == Tipo::SenzaFine) {
      EXPECT_GT(p.casella.byteInfiniti.load(), kLimite);
    }

    // The next pass meets it again, and stores nothing twice.
    {
      std::lock_guard lk(p.casella.m);
      p.casella.messaggi.push_back({"uid-e", Mail(5)});
      if (!c.lascia && c.tipo != Tipo::ListaOnesta) {
        p.casella.dichiarate = {{1, 100}};  // uid-b is message 1 now
        if (c.tipo == Tipo::SenzaFine) p.casella.infinite = {1};
      }
    }
    p.Giro();
    EXPECT_EQ(p.Oggetti(),
              (std::multiset<std::string>{"Messaggio 1", "Messaggio 3", "Messaggio 4", "Messaggio 5"}));
    EXPECT_FALSE(p.Noti().count("uid-b"));
    EXPECT_EQ(p.posta->Problema(p.account.Id), atteso);
  }
}

// A message that never ends and comes slowly (so that the time limit ends it, not the size limit)
// costs only itself once in a synchronisation: it stays on the server and the others come over a new
// connection. A second one is the server's silence and ends the synchronisation as before, the
// messages taken so far kept. The limit is generous: only the endless messages can reach it.
TEST(VelPostaPopFinto, AMessageThatNeverComesInTimeHoldsBackOnlyItselfOnce) {
  struct Caso {
    const char* nome;
    std::set<size_t> lente;
    std::multiset<std::string> presi;
    std::set<std::string> noti;
  };
  const Caso casi[] = {
      {"uno", {2}, {"Messaggio 1", "Messaggio 3", "Messaggio 4"}, {"uid-a", "uid-c", "uid-d"}},
      {"due", {2, 3}, {"Messaggio 1"}, {"uid-a"}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    Prova p(true);
    p.posta->TempoLimiteComandi = std::chrono::seconds(10);
    p.casella.messaggi = {{"uid-a", Mail(1)}, {"uid-b", Mail(2)}, {"uid-c", Mail(3)}, {"uid-d", Mail(4)}};
    p.casella.lente = c.lente;
    p.Giro();
    EXPECT_EQ(p.Oggetti(), c.presi);
    EXPECT_EQ(p.Noti(), c.noti);
    EXPECT_EQ(p.posta->Problema(p.account.Id), "Il server non risponde.");
    EXPECT_EQ(p.Comandi("RETR 2"), 1);
  }
}

// Listings of odd form: ids with blanks, a tab, control bytes or far over 70 characters, numbers that
// skip, one id listed twice, a line without an id. Every message with an id is stored once however
// many passes run, its id kept as it was listed; the one without an id, which could never be kept,
// is not taken at all (it would be stored again at every pass).
TEST(VelPostaPopFinto, OddIdsAndNumbersAreTakenOnceEach) {
  const std::string lungo(300, 'L');
  const std::vector<std::pair<std::string, std::string>> elenco = {
      {"2", "con spazi"}, {"5", "con\ttab"}, {"9", std::string("ctl\x01\x7f") + "x"},
      {"11", lungo},      {"12", "doppio"},  {"13", "doppio"},
      {"14", ""}};
  std::map<std::string, std::string> messaggi;  // by number
  for (size_t i = 0; i < elenco.size(); ++i) messaggi[elenco[i].first] = Mail(static_cast<int>(i + 1));
  velpostaprova::Profilo profilo;
  velpeer::ServerFinto server([&](velpeer::Canale& c) {
    c.Invia("+OK pronto\r\n");
    for (;;) {
      auto riga = c.LeggiRiga(120s);
      if (!riga) return;
      const std::string comando = riga->substr(0, riga->find(' '));
      if (comando == "UIDL" || comando == "LIST") {
        std::string r = "+OK\r\n";
        for (const auto& [numero, id] : elenco)
          r += numero + " " + (comando == "UIDL" ? id : std::to_string(messaggi[numero].size())) + "\r\n";
        c.Invia(r + ".\r\n");
      } else if (comando == "RETR") {
        const auto it = messaggi.find(riga->substr(5));
        c.Invia(it == messaggi.end() ? std::string("-ERR no\r\n") : "+OK\r\n" + it->second + ".\r\n");
      } else if (comando == "QUIT") {
        c.Invia("+OK\r\n");
        return;
      } else {
        c.Invia(comando == "CAPA" ? "+OK\r\nUIDL\r\n.\r\n" : "+OK\r\n");
      }
    }
  });
  auto posta = profilo.Apri();
  VelAccount account = velpostaprova::NuovoAccount("pop@esempio.test", "127.0.0.1");
  account.Protocollo = VelProtocollo::Pop3;
  account.PortaImap = server.Porta();
  account.Sicurezza = WImapSicurezza::Nessuna;
  account.CredenzialiSenzaTls = true;
  posta->Salva(account, "segreto");
  const std::multiset<std::string> attesi{"Messaggio 1", "Messaggio 2", "Messaggio 3", "Messaggio 4",
                                          "Messaggio 5", "Messaggio 6"};
  for (int giro = 0; giro < 3; ++giro) {
    posta->SincronizzaPopAsync(account, "segreto", {});
    EXPECT_EQ(posta->Problema(account.Id), std::nullopt);
    const std::string inbox = posta->Archivio().Cartella(account.Indirizzo, {"INBOX"});
    std::multiset<std::string> oggetti;
    for (const auto& r : posta->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == inbox; }))
      oggetti.insert(r.Oggetto);
    EXPECT_EQ(oggetti, attesi);
    std::set<std::string> noti;
    for (const auto& [id, quando] : posta->LeggiUidPop(account)) noti.insert(id);
    EXPECT_EQ(noti, (std::set<std::string>{"con spazi", "con\ttab", std::string("ctl\x01\x7f") + "x", lungo, "doppio"}));
  }
}

// A hostile server that lists a new id at every connection, each a message without end: the
// synchronisation gives up after a few connections instead of opening new ones for ever, and says
// why. Nothing is stored and no id is kept.
TEST(VelPostaPopFinto, AServerThatMakesUpEndlessMessagesIsLeftAfterAFewConnections) {
  std::atomic<int> connessioni{0};
  velpeer::ServerFinto server([&](velpeer::Canale& c) {
    const int k = ++connessioni;
    c.Invia("+OK pronto\r\n");
    for (;;) {
      auto riga = c.LeggiRiga(120s);
      if (!riga) return;
      const std::string comando = riga->substr(0, riga->find(' '));
      if (comando == "UIDL") {
        c.Invia("+OK\r\n1 nuovo-" + std::to_string(k) + "\r\n.\r\n");
      } else if (comando == "LIST") {
        c.Invia("+OK\r\n1 10\r\n.\r\n");
      } else if (comando == "RETR") {
        if (!c.Invia("+OK\r\n")) return;
        while (c.Invia(std::string(1000, 'z') + "\r\n")) {
        }
        return;
      } else if (comando == "QUIT") {
        c.Invia("+OK\r\n");
        return;
      } else {
        c.Invia(comando == "CAPA" ? "+OK\r\nUIDL\r\n.\r\n" : "+OK\r\n");
      }
    }
  });
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri();
  posta->MessaggioPopMassimo = 16 * 1024;
  VelAccount account = velpostaprova::NuovoAccount("pop@esempio.test", "127.0.0.1");
  account.Protocollo = VelProtocollo::Pop3;
  account.PortaImap = server.Porta();
  account.Sicurezza = WImapSicurezza::Nessuna;
  account.CredenzialiSenzaTls = true;
  posta->Salva(account, "segreto");
  posta->SincronizzaPopAsync(account, "segreto", {});
  EXPECT_GE(connessioni.load(), 2);
  EXPECT_LE(connessioni.load(), 20);
  EXPECT_EQ(posta->Problema(account.Id),
            "Un messaggio di almeno 16 KB è rimasto sul server: è troppo grande per essere scaricato (al massimo 16 KB).");
  EXPECT_TRUE(posta->LeggiUidPop(account).empty());
  EXPECT_TRUE(posta->Archivio().Tabella().Id().empty());
}

}  // namespace velpostapopfinto_test
