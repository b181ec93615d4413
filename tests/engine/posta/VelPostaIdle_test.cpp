// IDLE listening against a scripted server that misbehaves while the listener waits.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WTempo.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/ServerFinto.h"

using namespace std::chrono_literals;

namespace velpostaidle_test {

constexpr const char* kIndirizzo = "utente@esempio.test";

// A scripted IMAP server that signs in, examines INBOX and waits in IDLE until DONE, any number
// of times on one connection, and answers LOGOUT.
void ServerSemplice(velpeer::Canale& c) {
  c.Invia("* OK [CAPABILITY IMAP4rev1 IDLE] pronto\r\n");
  for (;;) {
    auto riga = c.LeggiRiga(std::chrono::seconds(120));
    if (!riga) return;
    const std::string tag = riga->substr(0, riga->find(' '));
    const std::string comando = riga->size() > tag.size() ? riga->substr(tag.size() + 1) : std::string();
    if (comando.rfind("LOGIN", 0) == 0) {
      c.Invia(tag + " OK [CAPABILITY IMAP4rev1 IDLE] benvenuto\r\n");
    } else if (comando.rfind("EXAMINE", 0) == 0) {
      c.Invia("* 0 EXISTS\r\n" + tag + " OK [READ-ONLY] fatto\r\n");
    } else if (comando == "IDLE") {
      c.Invia("+ idling\r\n");
      if (!c.LeggiRiga(std::chrono::seconds(120))) return;
      c.Invia(tag + " OK IDLE terminato\r\n");
    } else if (comando == "LOGOUT") {
      c.Invia("* BYE ciao\r\n" + tag + " OK fatto\r\n");
      return;
    } else {
      c.Invia(tag + " BAD sconosciuto\r\n");
    }
  }
}

}  // namespace velpostaidle_test

// Only enabled IMAP accounts get a listener; one without its secret ends at once and silently; a
// second AvviaAscolto stops the first set before starting its own; disposal stops them all.
TEST(VelPostaIdle, WhoListensAndRestarting) {
  velprova::RegistroCatturato registro;
  velpeer::ServerFinto srv(velpostaidle_test::ServerSemplice);
  velpostaprova::Profilo profilo;
  VelPosta::Opzioni o;
  o.SincronizzaTuttoAsync = [](std::stop_token, bool) {};
  auto posta = profilo.Apri(std::move(o));
  auto account = [&](const std::string& id, VelProtocollo protocollo, bool attivo) {
    VelAccount a = velpostaprova::NuovoAccount(id + "@esempio.test", "127.0.0.1");
    a.Id = id;
    a.PortaImap = srv.Porta();
    a.Sicurezza = WImapSicurezza::Nessuna;
    a.Protocollo = protocollo;
    a.Attivo = attivo;
    posta->Salva(a, "segreta");
  };
  account("imap", VelProtocollo::Imap, true);
  account("pop", VelProtocollo::Pop3, true);
  account("jmap", VelProtocollo::Jmap, true);
  account("spento", VelProtocollo::Imap, false);
  account("senza", VelProtocollo::Imap, true);
  profilo.segreti.Elimina(posta->AccountDaId("senza")->ChiaveSegreto());

  posta->AvviaAscolto();
  ASSERT_TRUE(registro.Attendi("imap@esempio.test: in ascolto della Posta in arrivo (IDLE)")) << registro.Tutto();
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return posta->AscoltiInCorso() == 1; }, 120s));
  EXPECT_EQ(srv.Connessioni(), 1);

  posta->AvviaAscolto();
  // The account without its secret ends again by itself.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return posta->AscoltiInCorso() == 1; }, 120s));
  ASSERT_TRUE(registro.Attendi("imap@esempio.test: in ascolto della Posta in arrivo (IDLE)", 2)) << registro.Tutto();
  EXPECT_EQ(srv.Connessioni(), 2);
  posta->Dispose();
  EXPECT_EQ(posta->AscoltiInCorso(), 0u);
  // Disposed: nothing starts again.
  posta->AvviaAscolto();
  EXPECT_EQ(posta->AscoltiInCorso(), 0u);
  EXPECT_EQ(registro.Conta("senza@esempio.test:"), 0) << registro.Tutto();
}

// A scripted server: the first connection never ends a line of its IDLE, the second floods the
// wait with status lines. The first fails once the listener's line limit is reached, far before
// the server has sent what it could; the second still stops on request.
TEST(IdleServerOstile, LineWithoutEndAndFlood) {
  velprova::RegistroCatturato registro;
  std::atomic<size_t> senzaFine{0};
  std::atomic<size_t> inondazione{0};
  std::atomic<int> connessione{0};
  velpeer::ServerFinto srv([&](velpeer::Canale& c) {
    const int n = ++connessione;
    c.Invia("* OK [CAPABILITY IMAP4rev1 IDLE] pronto\r\n");
    for (;;) {
      auto riga = c.LeggiRiga(120s);
      if (!riga) return;
      const std::string tag = riga->substr(0, riga->find(' '));
      const std::string comando = riga->substr(tag.size() + (tag.size() < riga->size() ? 1 : 0));
      if (comando.rfind("LOGIN", 0) == 0) {
        c.Invia(tag + " OK [CAPABILITY IMAP4rev1 IDLE] benvenuto\r\n");
      } else if (comando.rfind("EXAMINE", 0) == 0) {
        c.Invia("* 0 EXISTS\r\n* OK [UIDVALIDITY 1] u\r\n" + tag + " OK [READ-ONLY] fatto\r\n");
      } else if (comando == "LOGOUT") {
        c.Invia("* BYE ciao\r\n" + tag + " OK fatto\r\n");
        return;
      } else if (comando == "IDLE") {
        c.Invia("+ idling\r\n");
        if (n == 1) {
          c.Invia("* OK ");
          const std::string x(65536, 'x');
          while (senzaFine.load() < 256u * 1024 * 1024 && c.Invia(x)) senzaFine += x.size();
          return;
        }
        std::atomic<bool> basta{false};
        std::thread t([&] {
          std::string pezzo;
          while (pezzo.size() < 65536) pezzo += "* OK ancora qui\r\n";
          while (!basta.load() && c.Invia(pezzo)) inondazione += pezzo.size();
        });
        auto done = c.LeggiRiga(120s);
        basta = true;
        t.join();
        if (!done) return;
        c.Invia(tag + " OK IDLE terminato\r\n");
      } else {
        c.Invia(tag + " BAD sconosciuto\r\n");
      }
    }
  });

  velpostaprova::Profilo profilo;
  auto orologio = std::make_shared<WOrologioFinto>();
  VelPosta::Opzioni o;
  o.Orologio = orologio;
  o.SincronizzaTuttoAsync = [](std::stop_token, bool) {};
  auto posta = profilo.Apri(std::move(o));
  VelAccount a = velpostaprova::NuovoAccount(velpostaidle_test::kIndirizzo, "127.0.0.1");
  a.Id = "ostile";
  a.PortaImap = srv.Porta();
  a.Sicurezza = WImapSicurezza::Nessuna;
  posta->Salva(a, "segreta");
  posta->AvviaAscolto();

  ASSERT_TRUE(registro.Attendi(std::string(velpostaidle_test::kIndirizzo) +
                               ": ascolto interrotto (WErroreIO), nuovo tentativo tra 15 s"))
      << registro.Tutto();
  // The line limit of the listening connection is 1 MiB: the server could not push much more
  // than that and the socket buffers before the connection was dropped.
  EXPECT_LT(senzaFine.load(), 64u * 1024 * 1024);

  orologio->Avanza(15s);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return inondazione.load() > 8u * 1024 * 1024; }, 120s))
      << registro.Tutto();
  posta->FermaAscolto();
  EXPECT_EQ(posta->AscoltiInCorso(), 0u);
  EXPECT_EQ(registro.Conta("ascolto interrotto"), 1) << registro.Tutto();
}
