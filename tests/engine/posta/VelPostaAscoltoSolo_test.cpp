// The IDLE listening family on its own: a scripted IMAP server on loopback and a stand-in for its
// neighbours (the account list, the client and its sign-in, the pass it starts), without the
// engine object.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/posta/IVelViciniAscolto.h"
#include "engine/posta/VelPostaAscolto.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WEvento.h"
#include "foundation/base/WTempo.h"
#include "mail/protocols/imap/WImapClient.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;

namespace velpostaascoltosolo_test {

// Signs in and examines INBOX; the first IDLE reports a new message at once, later ones wait for
// DONE.
void Server(velpeer::Canale& c, std::atomic<int>& idle) {
  c.Invia("* OK [CAPABILITY IMAP4rev1 IDLE] pronto\r\n");
  for (;;) {
    auto riga = c.LeggiRiga(120s);
    if (!riga) return;
    const std::string tag = riga->substr(0, riga->find(' '));
    const std::string comando = riga->size() > tag.size() ? riga->substr(tag.size() + 1) : std::string();
    if (comando.rfind("LOGIN", 0) == 0) {
      c.Invia(tag + " OK [CAPABILITY IMAP4rev1 IDLE] benvenuto\r\n");
    } else if (comando.rfind("EXAMINE", 0) == 0) {
      c.Invia("* 0 EXISTS\r\n" + tag + " OK [READ-ONLY] fatto\r\n");
    } else if (comando == "IDLE") {
      c.Invia(++idle == 1 ? "+ idling\r\n* 1 EXISTS\r\n" : "+ idling\r\n");
      if (!c.LeggiRiga(120s)) return;
      c.Invia(tag + " OK IDLE terminato\r\n");
    } else if (comando == "LOGOUT") {
      c.Invia("* BYE ciao\r\n" + tag + " OK fatto\r\n");
      return;
    } else {
      c.Invia(tag + " BAD sconosciuto\r\n");
    }
  }
}

// The neighbours as a test sets them: the account list it is given, a plain client signed in with
// the secret, and a pass that runs until its token stops; every call is counted.
struct Vicini final : IVelViciniAscolto {
  std::vector<std::shared_ptr<const VelAccount>> Account() override { return elenco; }
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account) override {
    std::lock_guard lk(m);
    clientPer.push_back(account.Id);
    return std::make_unique<WImapClient>();
  }
  void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                      std::stop_token st) override {
    client.LoginAsync(account.Utente, segreto, st);
  }
  bool ErroreDiRete(const WErrore&) override { return true; }
  void GiroAsync(std::stop_token st) override {
    ++giri;
    std::mutex attesa;
    std::condition_variable_any cv;
    std::unique_lock lk(attesa);
    cv.wait(lk, st, [] { return false; });
    ++giriFermati;
  }
  std::vector<std::string> Client() {
    std::lock_guard lk(m);
    return clientPer;
  }

  std::vector<std::shared_ptr<const VelAccount>> elenco;
  std::mutex m;
  std::vector<std::string> clientPer;
  std::atomic<int> giri{0};
  std::atomic<int> giriFermati{0};
};

}  // namespace velpostaascoltosolo_test

// Only the enabled IMAP accounts of the neighbours' list listen; news raises NovitaDalServer with
// the account's address and starts one pass through the neighbours; closing stops the listener and
// stops and joins that pass, and nothing listens afterwards.
TEST(VelPostaAscoltoSolo, LaNovitaAvviaIlGiroDeiVicini) {
  std::atomic<int> idle{0};
  velpeer::ServerFinto srv([&](velpeer::Canale& c) { velpostaascoltosolo_test::Server(c, idle); });
  velpostaprova::SegretiProva segreti;
  velpostaascoltosolo_test::Vicini vicini;
  auto account = [&](const std::string& id, VelProtocollo protocollo, bool attivo) {
    VelAccount a = velpostaprova::NuovoAccount(id + "@esempio.test", "127.0.0.1");
    a.Id = id;
    a.PortaImap = srv.Porta();
    a.Sicurezza = WImapSicurezza::Nessuna;
    a.Protocollo = protocollo;
    a.Attivo = attivo;
    segreti.Salva(a.ChiaveSegreto(), "segreta");
    vicini.elenco.push_back(std::make_shared<const VelAccount>(a));
  };
  account("imap", VelProtocollo::Imap, true);
  account("spento", VelProtocollo::Imap, false);
  account("pop", VelProtocollo::Pop3, true);

  WEvento<const std::string&> novita;
  std::mutex m;
  std::vector<std::string> indirizzi;
  novita.Iscrivi([&](const std::string& indirizzo) {
    std::lock_guard lk(m);
    indirizzi.push_back(indirizzo);
  });
  const std::chrono::milliseconds ciclo = 25min;
  const std::chrono::milliseconds attesa = 5min;
  VelPostaAscolto ascolto({segreti, WOrologio::Sistema(), novita, ciclo, attesa}, vicini);

  ascolto.AvviaAscolto();
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return vicini.giri.load() == 1; }, 120s));
  EXPECT_EQ(ascolto.AscoltiInCorso(), 1u);
  EXPECT_EQ(vicini.Client(), std::vector<std::string>{"imap"});
  {
    std::lock_guard lk(m);
    EXPECT_EQ(indirizzi, std::vector<std::string>{"imap@esempio.test"});
  }
  EXPECT_EQ(vicini.giriFermati.load(), 0);

  ascolto.Chiudi();
  EXPECT_EQ(ascolto.AscoltiInCorso(), 0u);
  EXPECT_EQ(vicini.giri.load(), 1);
  EXPECT_EQ(vicini.giriFermati.load(), 1);
  ascolto.AvviaAscolto();
  EXPECT_EQ(ascolto.AscoltiInCorso(), 0u);
  EXPECT_EQ(vicini.Client().size(), 1u);
  EXPECT_EQ(srv.Connessioni(), 1);
}
