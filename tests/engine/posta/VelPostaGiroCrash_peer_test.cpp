// A pass killed with SIGKILL at random points: the engine runs in a child process (this program,
// re-run on a hidden test) that is killed while it downloads; the engine opened again on the same
// profile must then complete its next pass with every server message in the archive exactly once,
// each stored file byte for byte the server's and with the server's flags.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaCrashProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/Peer.h"

namespace velpostagirocrash_test {

using velpostacrashprova::SeminaCrash;
using velpostacrashprova::SulServerCrash;

const char* kIndirizzoCrash = "crash@esempio.test";
const char* kCartelleCrash[] = {"INBOX", "Uno", "Due", "Tre"};

// The child's pass: the profile folder and the server's port come in the environment.
TEST(DISABLED_VelPostaGiroFiglio, Giro) {
  const char* cartella = std::getenv("VELGIRO_PROFILO");
  const char* porta = std::getenv("VELGIRO_PORTA");
  if (!cartella || !porta) GTEST_SKIP() << "run only by VelPostaGiroCrash";
  velpostaprova::SegretiProva segreti;
  const std::filesystem::path dir = cartella;
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);
  VelAccount a = velpostaprova::NuovoAccount(kIndirizzoCrash, "127.0.0.1");
  a.Id = "crash";
  a.Utente = velpeer::DovecotProva::kUtente;
  a.Sicurezza = WImapSicurezza::Nessuna;
  a.PortaImap = std::atoi(porta);
  posta.Salva(a, velpeer::DovecotProva::kPassword);
  posta.SincronizzaTuttoAsync({}, false);
  ASSERT_FALSE(posta.Problema(a.Id).has_value()) << *posta.Problema(a.Id);
}

// The child of the Trash round: everything in the inbox into the Trash, then the replay of those
// moves on a thread of its own while this one empties the Trash.
TEST(DISABLED_VelPostaGiroFiglio, CestinoSvuotatoDuranteLaReplica) {
  const char* cartella = std::getenv("VELGIRO_PROFILO");
  const char* porta = std::getenv("VELGIRO_PORTA");
  if (!cartella || !porta) GTEST_SKIP() << "run only by VelPostaGiroCrash";
  velpostaprova::SegretiProva segreti;
  const std::filesystem::path dir = cartella;
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);
  VelAccount a = velpostaprova::NuovoAccount(kIndirizzoCrash, "127.0.0.1");
  a.Id = "crash";
  a.Utente = velpeer::DovecotProva::kUtente;
  a.Sicurezza = WImapSicurezza::Nessuna;
  a.PortaImap = std::atoi(porta);
  posta.Salva(a, velpeer::DovecotProva::kPassword);
  posta.GiroDopoCartella = nullptr;
  const std::string inbox = posta.Archivio().Cartella(kIndirizzoCrash, {"INBOX"});
  const std::string cestino = posta.Archivio().Cartella(kIndirizzoCrash, {"Trash"});
  EXPECT_EQ(posta.Elimina(posta.Archivio().Tabella().IdDove([&](const WMailRecord& r) { return r.Cartella == inbox; })),
            0);
  std::thread replica([&] { posta.InviaAzioniAsync({}); });
  EXPECT_GT(posta.SvuotaCartella(cestino), 0);
  replica.join();
}

class VelPostaGiroCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::DovecotProva::Programma().has_value(), "dovecot (dovecot-imapd)");
  }

  // Runs the child's pass; kills its process group after `uccidiDopo` when given. Returns the wait
  // status (nothing when killed).
  std::optional<int> Figlio(std::optional<std::chrono::milliseconds> uccidiDopo) {
    return velpostacrashprova::FiglioCrash(
        "DISABLED_VelPostaGiroFiglio.Giro",
        {{"VELGIRO_PROFILO", profilo_.Percorso().string()}, {"VELGIRO_PORTA", std::to_string(dovecot_->Porta())}},
        profilo_.Percorso() / "figlio.log", uccidiDopo);
  }

  std::optional<int> FiglioCestino(std::optional<std::chrono::milliseconds> uccidiDopo) {
    return velpostacrashprova::FiglioCrash(
        "DISABLED_VelPostaGiroFiglio.CestinoSvuotatoDuranteLaReplica",
        {{"VELGIRO_PROFILO", profilo_.Percorso().string()}, {"VELGIRO_PORTA", std::to_string(dovecot_->Porta())}},
        profilo_.Percorso() / "figlio.log", uccidiDopo);
  }

  std::unique_ptr<velpeer::DovecotProva> dovecot_;
  veltest::CartellaTemporanea profilo_;
};

TEST_F(VelPostaGiroCrash, Ucciso50VolteNessunMessaggioPersoODoppio) {
  if (IsSkipped()) return;
  dovecot_ = std::make_unique<velpeer::DovecotProva>();
  int volte = 50;
  if (const char* v = std::getenv("VELASTRO_GIRO_UCCISIONI")) volte = std::max(1, std::atoi(v));
  std::mt19937 caso(20261218);
  std::map<std::string, int> sulServer;
  std::map<std::string, std::map<std::string, SulServerCrash>> messaggiServer;  // by folder, Message-ID
  auto aggiungi = [&](int perCartella) {
    for (const char* c : kCartelleCrash) {
      SeminaCrash(*dovecot_, c, sulServer[c], perCartella, messaggiServer[c]);
      sulServer[c] += perCartella;
    }
  };
  int uccisi = 0;
  velpostacrashprova::UccisioniACaso(
      volte, caso, 60, 30, aggiungi, [this](auto punto) { return Figlio(punto); }, profilo_.Percorso() / "figlio.log",
      [&](int i) {
        // The restart (here, in this process) and its next pass, which completes and leaves every
        // server message here once.
        velpostaprova::SegretiProva segreti;
        VelPosta posta(profilo_.Percorso() / "config" / "accounts.json", profilo_.Percorso() / "posta", segreti);
        auto account = posta.AccountDaId("crash");
        ASSERT_TRUE(account);
        segreti.Salva(account->ChiaveSegreto(), velpeer::DovecotProva::kPassword);
        posta.SincronizzaTuttoAsync({}, false);
        ASSERT_FALSE(posta.Problema("crash").has_value()) << "round " << i << ": " << *posta.Problema("crash") << "\n"
                                                          << dovecot_->Registro();
        auto& store = posta.Archivio();
        std::map<std::string, std::multiset<std::string>> locali;
        for (const auto& r : store.Tabella().Tutti()) locali[r.Cartella].insert(r.MessageId);
        for (const char* c : kCartelleCrash) {
          std::multiset<std::string> attesi;
          for (int n = 0; n < sulServer[c]; ++n)
            attesi.insert(std::string(c) + "-" + std::to_string(n) + "@crash.test");
          const std::string cartella = store.Cartella(kIndirizzoCrash, {c});
          ASSERT_EQ(locali[cartella], attesi) << "round " << i << ", folder " << c;
          // Each stored file is the server's message byte for byte, with the server's flags: a file
          // cut short by the kill, or one whose flags were lost with it, does not pass.
          const auto& server = messaggiServer[c];
          int diversi = 0;
          std::string primi;  // the first few differences
          for (const auto& r : store.Tabella().Tutti()) {
            if (r.Cartella != cartella) continue;
            const auto& atteso = server.at(r.MessageId);
            const bool byteUguali = store.Leggi(r.Id) == atteso.Byte;
            const bool flagUguali = (r.Flag & ~WMailFlags::Allegati) == atteso.Flag;
            if (byteUguali && flagUguali) continue;
            if (++diversi <= 5)
              primi += "\n  " + r.MessageId + (byteUguali ? "" : ": stored file differs from the server's") +
                       (flagUguali ? ""
                                   : ": flags " + std::to_string(static_cast<uint32_t>(r.Flag)) + ", on the server " +
                                         std::to_string(static_cast<uint32_t>(atteso.Flag)));
          }
          ASSERT_EQ(diversi, 0) << "round " << i << ", folder " << c << primi;
        }
      },
      uccisi);
  if (HasFatalFailure()) return;
  // Most kill points fall inside a pass (the rest after it ended, which proves nothing but harms nothing).
  EXPECT_GT(uccisi, volte / 3);
}

// Killed while it replays the user's changes: read marks, stars and a label put on and taken off
// message by message in two folders, then a pass in a child killed at a random point (most fall in
// its replay, which comes first). After the restart and its next pass no change is lost, none is
// undone by the server's old state, the log is empty, and the server has each message as the user
// left it.
TEST_F(VelPostaGiroCrash, UccisoDuranteLaReplicaNessunCambioPersoNeDisfatto) {
  if (IsSkipped()) return;
  dovecot_ = std::make_unique<velpeer::DovecotProva>();
  int volte = 12;
  if (const char* v = std::getenv("VELASTRO_GIRO_UCCISIONI")) volte = std::max(1, std::atoi(v));
  std::mt19937 caso(20261221);
  std::map<std::string, SulServerCrash> server;
  for (const char* c : {"INBOX", "Uno"}) SeminaCrash(*dovecot_, c, 0, 40, server);
  const auto esito = Figlio(std::nullopt);
  ASSERT_TRUE(esito && WIFEXITED(*esito) && WEXITSTATUS(*esito) == 0)
      << veltest::LeggiFile(profilo_.Percorso() / "figlio.log");
  constexpr WMailFlags kMaschera = WMailFlags::Letto | WMailFlags::Contrassegnato;
  struct Voluto {
    WMailFlags Flag;
    bool Etichetta;
  };
  std::map<std::string, Voluto> voluti;  // by Message-ID
  auto apri = [&](velpostaprova::SegretiProva& segreti) {
    auto posta = std::make_unique<VelPosta>(profilo_.Percorso() / "config" / "accounts.json",
                                            profilo_.Percorso() / "posta", segreti);
    segreti.Salva(posta->AccountDaId("crash")->ChiaveSegreto(), velpeer::DovecotProva::kPassword);
    return posta;
  };
  std::chrono::milliseconds durata{0};
  int uccisi = 0;
  for (int giro = 0; giro <= volte; ++giro) {
    SCOPED_TRACE("round " + std::to_string(giro));
    {
      velpostaprova::SegretiProva segreti;
      auto posta = apri(segreti);
      std::bernoulli_distribution cambia(0.6);
      std::uniform_int_distribution<int> quale(0, 2);
      for (const auto& r : posta->Archivio().Tabella().Tutti()) {
        if (!cambia(caso)) continue;
        const bool etichetta = std::find(r.Etichette.begin(), r.Etichette.end(), "$label1") != r.Etichette.end();
        switch (quale(caso)) {
          case 0:
            posta->CambiaFlag({r.Id}, WMailFlags::Letto, !HaFlag(r.Flag, WMailFlags::Letto), std::nullopt);
            break;
          case 1:
            posta->CambiaFlag({r.Id}, WMailFlags::Contrassegnato, !HaFlag(r.Flag, WMailFlags::Contrassegnato),
                              std::nullopt);
            break;
          default:
            posta->Etichetta({r.Id}, "$label1", !etichetta, "Importante");
        }
      }
      for (const auto& r : posta->Archivio().Tabella().Tutti())
        voluti[r.MessageId] = {r.Flag & kMaschera,
                               std::find(r.Etichette.begin(), r.Etichette.end(), "$label1") != r.Etichette.end()};
      ASSERT_FALSE(posta->Archivio().Azioni().Tutte().empty());
    }
    // The first round runs whole, to give the length of a pass with its replay.
    const auto inizio = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> punto;
    if (giro > 0) punto = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, durata.count())(caso));
    if (!Figlio(punto)) ++uccisi;
    if (giro == 0)
      durata = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inizio);
    // The restart and its pass.
    velpostaprova::SegretiProva segreti;
    auto posta = apri(segreti);
    posta->SincronizzaTuttoAsync({}, false);
    ASSERT_FALSE(posta->Problema("crash").has_value()) << *posta->Problema("crash");
    EXPECT_TRUE(posta->Archivio().Azioni().Tutte().empty());
    WImapClient c;
    c.ConnettiAsync("127.0.0.1", dovecot_->Porta(), WImapSicurezza::Nessuna, {});
    c.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
    int diversi = 0;
    std::string primi;
    for (const char* nome : {"INBOX", "Uno"}) {
      (void)c.SelezionaAsync(nome, true, {});
      const auto stati = c.StatoMessaggiAsync("1:*", {});
      const std::string cartella = posta->Archivio().Cartella(kIndirizzoCrash, {nome});
      for (const auto& r : posta->Archivio().Tabella().Tutti()) {
        if (r.Cartella != cartella) continue;
        const Voluto& v = voluti.at(r.MessageId);
        const bool qui = (r.Flag & kMaschera) == v.Flag && (std::find(r.Etichette.begin(), r.Etichette.end(),
                                                                      "$label1") != r.Etichette.end()) == v.Etichetta;
        const auto s = stati.find(r.Uid);
        const bool la = s != stati.end() && (s->second.Flag & kMaschera) == v.Flag &&
                        (std::find(s->second.Etichette.begin(), s->second.Etichette.end(), "$label1") !=
                         s->second.Etichette.end()) == v.Etichetta;
        if (qui && la) continue;
        if (++diversi <= 5) primi += "\n  " + r.MessageId + (qui ? "" : ": here") + (la ? "" : ": on the server");
      }
    }
    c.LogoutAsync({});
    ASSERT_EQ(diversi, 0) << primi;
  }
  EXPECT_GT(uccisi, volte / 3);
}

// Killed while the Trash is emptied as the replay carries the moves into it: every round new mail in
// the inbox, mirrored here, then a child that deletes all the inbox into the Trash and empties the
// Trash while the replay of those moves runs, killed at a random point. After the restart and its passes
// the log is empty, each folder holds the same mail here and on the server, once; mail the kill had
// left gone here is gone on the server too (an emptying is not undone), and mail that was still in
// the inbox here, or never reached here, is still on the server. One kill is known to undo an
// emptying, nothing lost: after the server did a move and before its answer was read, with the
// emptied copies' deletions queued under the moved mail's old UIDs. The next replay's move finds
// nothing at the source and those deletions hit nothing, so the mail comes back from the server's
// Trash. Such a round is counted and told, not failed; any other mail back or lost fails.
TEST_F(VelPostaGiroCrash, UccisoMentreIlCestinoSiSvuotaDuranteLaReplicaNienteTornaNeSiPerde) {
  if (IsSkipped()) return;
  dovecot_ = std::make_unique<velpeer::DovecotProva>();
  int volte = 12;
  if (const char* v = std::getenv("VELASTRO_GIRO_UCCISIONI")) volte = std::max(1, std::atoi(v));
  std::mt19937 caso(20261222);
  std::map<std::string, SulServerCrash> server;
  int seminati = 0;
  std::set<std::string> conosciuti;  // the Message-IDs here after the last restart
  std::chrono::milliseconds durata{0};
  int uccisi = 0;
  int annullati = 0;  // rounds whose emptying the known window undid
  auto sulServer = [&] {
    std::map<std::string, std::multiset<std::string>> out;  // folder -> Message-IDs
    WImapClient c;
    c.ConnettiAsync("127.0.0.1", dovecot_->Porta(), WImapSicurezza::Nessuna, {});
    c.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
    for (const char* nome : {"INBOX", "Trash"}) {
      (void)c.SelezionaAsync(nome, true, {});
      const auto uid = c.CercaUidAsync("ALL", {});
      if (uid.empty()) continue;
      for (const auto& m : c.ScaricaAsync(uid, true, {})) {
        if (!m.Byte) continue;
        const std::string testo(m.Byte->begin(), m.Byte->end());
        const size_t i = testo.find("Message-ID: <") + 13;
        out[nome].insert(testo.substr(i, testo.find('>', i) - i));
      }
    }
    c.LogoutAsync({});
    return out;
  };
  for (int giro = 0; giro <= volte; ++giro) {
    SCOPED_TRACE("round " + std::to_string(giro));
    SeminaCrash(*dovecot_, "INBOX", seminati, 300, server);
    seminati += 300;
    {
      // The new mail mirrored here before the child starts.
      velpostaprova::SegretiProva segreti;
      VelPosta posta(profilo_.Percorso() / "config" / "accounts.json", profilo_.Percorso() / "posta", segreti);
      if (giro == 0) {
        VelAccount a = velpostaprova::NuovoAccount(kIndirizzoCrash, "127.0.0.1");
        a.Id = "crash";
        a.Utente = velpeer::DovecotProva::kUtente;
        a.Sicurezza = WImapSicurezza::Nessuna;
        a.PortaImap = dovecot_->Porta();
        posta.Salva(a, velpeer::DovecotProva::kPassword);
      } else {
        segreti.Salva(posta.AccountDaId("crash")->ChiaveSegreto(), velpeer::DovecotProva::kPassword);
      }
      posta.GiroDopoCartella = nullptr;
      posta.SincronizzaTuttoAsync({}, false);
      ASSERT_FALSE(posta.Problema("crash").has_value()) << *posta.Problema("crash");
      ASSERT_EQ(posta.Archivio().Tabella().Conteggio(), static_cast<int>(conosciuti.size()) + 300);
    }
    // The first round runs whole, to give the length of the child's work.
    const auto inizio = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> punto;
    if (giro > 0) punto = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, durata.count())(caso));
    const auto esito = FiglioCestino(punto);
    if (!esito) ++uccisi;
    if (giro == 0) {
      ASSERT_TRUE(esito && WIFEXITED(*esito) && WEXITSTATUS(*esito) == 0)
          << veltest::LeggiFile(profilo_.Percorso() / "figlio.log");
      durata = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inizio);
    }
    velpostaprova::SegretiProva segreti;
    VelPosta posta(profilo_.Percorso() / "config" / "accounts.json", profilo_.Percorso() / "posta", segreti);
    segreti.Salva(posta.AccountDaId("crash")->ChiaveSegreto(), velpeer::DovecotProva::kPassword);
    posta.GiroDopoCartella = nullptr;
    const std::string inbox = posta.Archivio().Cartella(kIndirizzoCrash, {"INBOX"});
    std::map<std::string, std::string> dopoLaMorte;  // Message-ID -> folder here after the kill
    for (const auto& r : posta.Archivio().Tabella().Tutti()) dopoLaMorte[r.MessageId] = r.Cartella;
    for (int passo = 0; passo < 2; ++passo) {
      posta.SincronizzaTuttoAsync({}, false);
      ASSERT_FALSE(posta.Problema("crash").has_value()) << *posta.Problema("crash");
    }
    for (const auto& a : posta.Archivio().Azioni().Tutte()) ADD_FAILURE() << "left in the log: " << a.Riga();
    const auto la = sulServer();
    std::map<std::string, std::multiset<std::string>> qui;
    conosciuti.clear();
    for (const auto& r : posta.Archivio().Tabella().Tutti()) {
      qui[r.Cartella.substr(r.Cartella.rfind('/') + 1)].insert(r.MessageId);
      conosciuti.insert(r.MessageId);
    }
    for (const char* nome : {"INBOX", "Trash"}) {
      const auto q = qui[nome];
      const auto s = la.count(nome) ? la.at(nome) : std::multiset<std::string>{};
      EXPECT_EQ(q.size(), s.size()) << nome;
      std::vector<std::string> diversi;
      std::set_symmetric_difference(q.begin(), q.end(), s.begin(), s.end(), std::back_inserter(diversi));
      EXPECT_TRUE(diversi.empty()) << nome << ": " << diversi.size() << " differ, the first " << diversi.front();
    }
    int tornate = 0, perse = 0;
    bool nelCestino = true;  // every mail back is in the server's Trash
    std::string primi;
    for (int n = 0; n < seminati; ++n) {
      const std::string id = "INBOX-" + std::to_string(n) + "@crash.test";
      const bool inArrivo = la.count("INBOX") && la.at("INBOX").count(id);
      const bool presente = inArrivo || (la.count("Trash") && la.at("Trash").count(id));
      const auto d = dopoLaMorte.find(id);
      if (d == dopoLaMorte.end()) {
        // Gone here, emptied: gone on the server too.
        if (presente) {
          nelCestino = nelCestino && !inArrivo;
          if (++tornate <= 3) primi += "\n  back on the server: " + id;
        }
      } else if (d->second == inbox && !presente && ++perse <= 3) {
        primi += "\n  lost from the inbox: " + id;
      }
    }
    if (tornate > 0 && perse == 0 && nelCestino) {
      ++annullati;
      std::printf("round %d: an emptying undone by the kill, %d mail back in the Trash%s\n", giro, tornate, primi.c_str());
    } else {
      EXPECT_EQ(tornate + perse, 0) << primi;
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(uccisi, volte / 3);
  RecordProperty("emptyings_undone", annullati);
}

}  // namespace velpostagirocrash_test
