// IDLE against scripted servers that misbehave while the client waits: a flood of responses that
// never falls quiet, a line without end, an oversized literal, a BYE, and the meaning of each kind
// of response.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "mail/protocols/imap/WImapClient.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;

namespace wimapidle_test {

const char* kSaluto = "* OK [CAPABILITY IMAP4rev1 IDLE] pronto\r\n";

WImapRisposta Risposta(const std::string& riga) { return WImapRisposta({riga}); }

// A client connected to `porta`; the greeting runs under a long limit, the rest under `limite`.
std::unique_ptr<WImapClient> Client(int porta, std::chrono::milliseconds limite, WImapLimiti limiti = {}) {
  auto c = std::make_unique<WImapClient>();
  c->Limiti = limiti;
  c->TempoLimite = 60s;
  c->ConnettiAsync("127.0.0.1", porta, WImapSicurezza::Nessuna, {});
  c->TempoLimite = limite;
  return c;
}

// Sends untagged status lines in 64 KiB pieces from a thread of its own until told to stop or the
// client goes away; adds the bytes sent to `inviati`.
class Inondazione {
 public:
  Inondazione(velpeer::Canale& c, std::atomic<size_t>& inviati) : inviati_(inviati) {
    filo_ = std::thread([this, &c] {
      std::string pezzo;
      while (pezzo.size() < 65536) pezzo += "* OK ancora qui\r\n";
      while (!fine_.load()) {
        if (!c.Invia(pezzo)) return;
        inviati_ += pezzo.size();
      }
    });
  }
  ~Inondazione() { Ferma(); }
  void Ferma() {
    fine_ = true;
    if (filo_.joinable()) filo_.join();
  }

 private:
  std::atomic<bool> fine_{false};
  std::atomic<size_t>& inviati_;
  std::thread filo_;
};

}  // namespace wimapidle_test

TEST(WImapIdle, MeaningOfEachResponse) {
  struct Caso {
    const char* riga;
    WImapEventoIdle atteso;
  };
  const Caso casi[] = {
      {"* 4 EXISTS", WImapEventoIdle::Novita},
      {"* 2 expunge", WImapEventoIdle::Novita},
      {"* 3 FETCH (FLAGS (\\Seen))", WImapEventoIdle::Novita},
      {"* 0 RECENT", WImapEventoIdle::Novita},
      {"* OK ancora qui", WImapEventoIdle::Altro},
      {"* OK FETCH più tardi", WImapEventoIdle::Altro},
      {"* NO EXISTS", WImapEventoIdle::Altro},
      {"* x4 EXISTS", WImapEventoIdle::Altro},
      {"* \"4\" EXISTS", WImapEventoIdle::Altro},
      {"* 99999999999 EXISTS", WImapEventoIdle::Altro},
      {"* 4", WImapEventoIdle::Altro},
      {"* 3 FLAGS (\\Seen)", WImapEventoIdle::Altro},
      {"* BYE spegnimento", WImapEventoIdle::Bye},
      {"+ ancora", WImapEventoIdle::Altro},
      {"A0007 OK IDLE terminato", WImapEventoIdle::Fine},
      {"A0007 NO troppo a lungo", WImapEventoIdle::FineConErrore},
      {"A0007 BAD", WImapEventoIdle::FineConErrore},
      {"A0006 OK vecchio", WImapEventoIdle::Altro},
      {"A0006 4 EXISTS", WImapEventoIdle::Altro},
      {"", WImapEventoIdle::Altro},
      {"*", WImapEventoIdle::Altro},
  };
  for (const auto& c : casi)
    EXPECT_EQ(WImapClient::EventoIdle(wimapidle_test::Risposta(c.riga), "A0007"), c.atteso) << c.riga;
}

// A server that keeps sending status lines must hold neither the wait past its duration nor past a
// stop, and the dropped responses must not pile up: the flood is many times the memory one command
// may collect, and the connection stays in step for the next command.
TEST(WImapIdle, FloodDoesNotHoldTheWait) {
  std::atomic<size_t> inviati{0};
  velpeer::ServerFinto srv([&](velpeer::Canale& c) {
    c.Invia(wimapidle_test::kSaluto);
    for (int giro = 0; giro < 2; ++giro) {
      auto riga = c.LeggiRiga(60s);
      if (!riga) return;
      std::string tag = riga->substr(0, riga->find(' '));
      c.Invia("+ idling\r\n");
      wimapidle_test::Inondazione inondazione(c, inviati);
      auto done = c.LeggiRiga(60s);
      inondazione.Ferma();
      if (!done) return;
      c.Invia(tag + " OK IDLE terminato\r\n");
    }
    auto riga = c.LeggiRiga(60s);
    if (riga) c.Invia(riga->substr(0, riga->find(' ')) + " OK NOOP fatto\r\n");
    c.AttendiChiusura();
  });
  WImapLimiti limiti;
  limiti.ComandoMassimo = 65536;
  auto c = wimapidle_test::Client(srv.Porta(), 60s, limiti);

  // 1: the duration ends the wait while the flood goes on.
  EXPECT_EQ(c->IdleAsync(300ms, {}), WImapFineIdle::Scaduto);

  // 2: a stop ends it; it is asked for once the client itself has read, inside this second wait,
  // flood lines worth several times what one command may hold. They are counted from its protocol
  // log, hooked only now (so the next continuation opens the wait), and the test depends neither on
  // the flood's speed nor on how much the socket buffers hold.
  std::atomic<int> continuazioni{0};
  std::atomic<size_t> righeNellAttesa{0};
  c->Registro = [&](const std::string& riga) {
    if (riga.rfind("S: + ", 0) == 0)
      ++continuazioni;
    else if (continuazioni.load() >= 1 && riga == "S: * OK ancora qui")
      ++righeNellAttesa;
  };
  std::stop_source ss;
  auto esito = std::async(std::launch::async, [&] { return c->IdleAsync(1h, ss.get_token()); });
  const size_t righeVolute = 4 * static_cast<size_t>(limiti.ComandoMassimo) / std::string_view("* OK ancora qui\r\n").size();
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return righeNellAttesa.load() > righeVolute; }, 600s));
  ss.request_stop();
  ASSERT_EQ(esito.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(esito.get(), WImapFineIdle::Annullato);
  EXPECT_TRUE(c->Connesso());
  EXPECT_EQ(c->InviaAsync({std::string("NOOP")}, {}).Stato, "OK");
  auto ricevute = srv.Ricevute();
  ASSERT_EQ(ricevute.size(), 5u);
  EXPECT_EQ(ricevute[1], "DONE");
  EXPECT_EQ(ricevute[3], "DONE");
}

// What a hostile or broken server may send during the wait, and what the client makes of it.
// Memory stays bounded by the reader's limits: a line without end or an oversized literal fails
// the connection once the limit is reached.
TEST(WImapIdle, HostileLinesDuringTheWait) {
  struct Caso {
    const char* nome;
    std::function<void(velpeer::Canale&, const std::string& tag)> copione;  // closes the channel or not
    std::string messaggio;  // expected failure text; empty: the wait ends with news
    bool connesso;          // the client is still connected afterwards
  };
  auto senzaFine = [](velpeer::Canale& c, const std::string&) {
    c.Invia("* OK ");
    std::string x(65536, 'x');
    for (int i = 0; i < 64 && c.Invia(x); ++i) {
    }
  };
  std::vector<Caso> casi = {
      {"riga senza fine", senzaFine, "riga IMAP oltre 262144 byte", false},
      {"letterale enorme",
       [](velpeer::Canale& c, const std::string&) { c.Invia("* 1 FETCH (BODY[] {300000000}\r\nabc"); },
       "letterale IMAP oltre 1048576 byte", false},
      {"BYE", [](velpeer::Canale& c, const std::string&) { c.Invia("* OK x\r\n* BYE addio\r\n"); },
       "il server ha chiuso la connessione", false},
      {"fine con errore", [](velpeer::Canale& c, const std::string& t) { c.Invia(t + " NO basta\r\n"); },
       "IDLE terminato con errore", true},
      {"chiusura", [](velpeer::Canale& c, const std::string&) { c.Chiudi(); }, "connessione chiusa dall'altra parte",
       false},
      {"novità dopo rumore",
       [](velpeer::Canale& c, const std::string& t) {
         c.Invia("* OK FETCH dopo\r\n* 2 FLAGS ()\r\n+ di nuovo\r\n* 9 EXISTS\r\n");
         if (c.LeggiRiga(60s)) c.Invia(t + " OK fatto\r\n");
       },
       "", true},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    velpeer::ServerFinto srv([&](velpeer::Canale& c) {
      c.Invia(wimapidle_test::kSaluto);
      auto riga = c.LeggiRiga(60s);
      if (!riga) return;
      c.Invia("+ idling\r\n");
      caso.copione(c, riga->substr(0, riga->find(' ')));
      if (c.Fd() >= 0) c.AttendiChiusura(60s);
    });
    WImapLimiti limiti;
    limiti.RigaMassima = 262144;
    limiti.LetteraleMassimo = 1048576;
    auto c = wimapidle_test::Client(srv.Porta(), 60s, limiti);
    if (caso.messaggio.empty()) {
      EXPECT_EQ(c->IdleAsync(1h, {}), WImapFineIdle::Novita);
    } else {
      try {
        c->IdleAsync(1h, {});
        ADD_FAILURE() << "nessun errore";
      } catch (const WErrore& e) {
        EXPECT_EQ(e.Messaggio(), caso.messaggio);
      }
    }
    EXPECT_EQ(c->Connesso(), caso.connesso);
    c->Chiudi();
  }
}

// Updates a server sends before its continuation (mail that came since the last command) count:
// news among them ends the wait at once with DONE, and other lines are passed over.
TEST(WImapIdle, UpdatesBeforeTheContinuation) {
  velpeer::ServerFinto srv([](velpeer::Canale& c) {
    c.Invia(wimapidle_test::kSaluto);
    auto riga = c.LeggiRiga(60s);
    if (!riga) return;
    std::string tag = riga->substr(0, riga->find(' '));
    c.Invia("* OK [ALERT] avviso\r\n* 7 EXISTS\r\n+ idling\r\n");
    if (c.LeggiRiga(60s) != "DONE") return;
    c.Invia(tag + " OK IDLE terminato\r\n");
    riga = c.LeggiRiga(60s);
    if (!riga) return;
    tag = riga->substr(0, riga->find(' '));
    c.Invia("* 3 FLAGS (\\Seen)\r\n+ idling\r\n* 8 EXISTS\r\n");
    if (c.LeggiRiga(60s) != "DONE") return;
    c.Invia(tag + " OK IDLE terminato\r\n");
    c.AttendiChiusura();
  });
  auto c = wimapidle_test::Client(srv.Porta(), 60s);
  EXPECT_EQ(c->IdleAsync(1h, {}), WImapFineIdle::Novita);
  EXPECT_EQ(c->IdleAsync(1h, {}), WImapFineIdle::Novita);
  EXPECT_TRUE(c->Connesso());
  EXPECT_EQ(srv.Ricevute(), (std::vector<std::string>{"A0001 IDLE", "DONE", "A0002 IDLE", "DONE"}));
}
