// The assistant channel inside the application (one handler per connection, NonPronto, line
// limits, hostile input, closing) and the lazy bridge of the "--mcp" process over pipes standing
// in for standard input and output.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "assistant/mcp/VelMcpCanale.h"
#include "assistant/mcp/VelMcpFreno.h"
#include "assistant/mcp/VelMcpPonte.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WJsonRpc.h"
#include "tests/assistant/mcp/VelMcpSessione.h"
#include "tests/support/VelTest.h"

namespace velmcpcanale_test {

using Ponte = VelMcpCanale::PontePigro;

// A client's end of a channel: one line out, one line back.
struct Cliente {
  // Treated as null when no connection could be made, so the tests assert on it before they ask
  // anything.
  std::unique_ptr<WCanaleLocale> c;
  explicit Cliente(const std::string& nome) : c(WCanaleLocale::Connetti(nome, 10000)) {}
  // Waits for one line, so use it only for requests that get an answer: after a notification it
  // would keep waiting. "<fine>" stands for a closed connection; it is not JSON, so a comparison
  // with an expected answer fails cleanly instead of reading an empty optional.
  std::string Chiedi(const std::string& riga) {
    c->Scrittore().ScriviRiga(riga);
    auto r = c->Lettore().LeggiRiga();
    return r ? *r : "<fine>";
  }
};

// Every test gets an archive folder of its own and closes the channel at the end.
class CanaleMcp : public ::testing::Test {
 protected:
  // Runs even when an assertion ended the test early, and before the members below are destroyed.
  // That order matters: the functions given to the channel point into sessione, and the channel is
  // shared by the whole process, so the next test must find it closed.
  void TearDown() override { VelMcpPonte::Ferma(); }
  // The name is derived from the archive path, the same path Avvia passes on, which is how clients
  // and channel meet.
  std::string Nome() const { return WCanaleLocale::NomeCanale("Velastro", archivio.Percorso()); }
  // With conMotore false, Posta stays empty and the channel answers as not ready. The assertion at
  // the end leaves only this helper, not the calling test.
  void Avvia(bool conMotore, std::shared_ptr<VelMcpFreno> freno = nullptr) {
    VelMcpPonte::Applicazione app;
    if (freno) app.Freno = std::move(freno);
    if (conMotore) app.Posta = [p = sessione.finta] { return std::shared_ptr<IVelMcpPosta>(p); };
    app.Worker = &sessione.worker;
    app.Conferma = sessione.conferme.Funzione();
    // Both settings are loaded at each call rather than copied here, so a test can flip them while
    // connections are open.
    app.AssistentiAi = [this] { return sessione.attivi.load(); };
    app.AssistentiAiInvio = [this] { return sessione.invio.load(); };
    VelMcpPonte::Avvia(archivio.Percorso(), std::move(app));
    ASSERT_TRUE(VelMcpCanale::Aperto());
  }
  veltest::CartellaTemporanea archivio;
  velmcpprova::Sessione sessione;
};

// A stand-in for the application's channel that records every line and answers each request with
// {"app":true}; with `chiudi` it closes each connection at once.
class AppFinta {
 public:
  // The handler holds its own reference to the state, so it does not depend on this object's
  // address. With `chiudi` the connection is counted first and then dropped by returning, without
  // reading a line.
  explicit AppFinta(std::string nome, bool chiudi = false)
      : stato_(std::make_shared<Stato>()),
        server_(nome, [s = stato_, chiudi](WLettoreRigheLocali& l, WScrittoreRigheLocali& w) {
          {
            std::lock_guard lk(s->m);
            ++s->connessioni;
          }
          if (chiudi) return;
          while (auto riga = l.LeggiRiga()) {
            {
              // The line is recorded before its answer is written: once a test has read the
              // answer, Righe() is certain to contain the request.
              std::lock_guard lk(s->m);
              s->righe.push_back(*riga);
            }
            WJsonTool t;
            auto radice = t.Parse(*riga);
            // Lines without an id, such as notifications, and lines that do not parse are recorded
            // but get no answer.
            const WJsonTool::Jnode* id = radice ? radice->Membro("id") : nullptr;
            if (id) w.ScriviRiga(WJsonRpc::RispostaOk(WJsonRpc::TestoId(id), R"({"app":true})"));
          }
        }) {}
  int Connessioni() {
    std::lock_guard lk(stato_->m);
    return stato_->connessioni;
  }
  std::vector<std::string> Righe() {
    std::lock_guard lk(stato_->m);
    return stato_->righe;
  }

 private:
  struct Stato {
    std::mutex m;
    int connessioni = 0;
    std::vector<std::string> righe;
  };
  // Must stay declared before server_, whose initialiser copies this pointer into the handler.
  std::shared_ptr<Stato> stato_;
  WCanaleLocaleServer server_;
};

// The bridge over two pipes, run on its own thread; the test writes standard input and reads
// standard output line by line.
class PonteInProva {
 public:
  // The test keeps the write end of the first pipe and the read end of the second; the bridge gets
  // the other two. The thread starts last, when the bridge exists and codice_ already holds its
  // initial -1.
  PonteInProva(Ponte::Opzioni opzioni, std::function<bool()> avvia) {
    int in[2], out[2];
    // GoogleTest's fatal assertions cannot be used in a constructor, and without pipes there is
    // nothing to test.
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    ingresso_ = in[1];
    uscita_ = std::make_unique<WLettoreRigheLocali>(std::make_shared<WDescrittore>(out[0], true));
    ponte_ = std::make_unique<Ponte>(std::make_shared<WLettoreRigheLocali>(std::make_shared<WDescrittore>(in[0], true)),
                                     std::make_shared<WScrittoreRigheLocali>(std::make_shared<WDescrittore>(out[1], true)),
                                     std::move(avvia), std::move(opzioni));
    filo_ = std::thread([this] { codice_ = ponte_->Servi(); });
  }
  // Input is closed before the join because its end is what makes Servi() return; the other way
  // round the join would wait forever. After Fine() the thread is no longer joinable and both
  // steps do nothing.
  ~PonteInProva() {
    ChiudiIngresso();
    if (filo_.joinable()) filo_.join();
  }
  void Scrivi(const std::string& riga) {
    const std::string s = riga + "\n";
    ASSERT_EQ(write(ingresso_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string Leggi() {
    auto r = uscita_->LeggiRiga();
    if (!r) return "<fine>";
    // Standard output carries only JSON-RPC lines.
    WJsonTool t;
    auto radice = t.Parse(*r);
    // A batch answer is an array, seen through its items; a single answer must carry
    // "jsonrpc":"2.0". A line that does not parse fails here too.
    EXPECT_TRUE(radice && ((radice->items) || VelMcp::Testo(radice.get(), "jsonrpc") == "2.0")) << *r;
    return *r;
  }
  std::string Chiedi(const std::string& riga) {
    Scrivi(riga);
    return Leggi();
  }
  void ChiudiIngresso() {
    // Resetting the descriptor to -1 makes a second call harmless: Fine() and then the destructor
    // both come here, and closing the same number twice could close a descriptor opened in the
    // meantime.
    if (ingresso_ >= 0) close(ingresso_);
    ingresso_ = -1;
  }
  // Ends standard input and waits for the bridge; its exit code.
  int Fine() {
    ChiudiIngresso();
    // Call Fine() only once, since joining a finished std::thread object again throws. The join
    // also makes it sound to read codice_, and the plain counters the start functions change, from
    // the test's thread.
    filo_.join();
    return codice_;
  }
  Ponte& P() { return *ponte_; }

 private:
  int ingresso_ = -1;
  std::unique_ptr<WLettoreRigheLocali> uscita_;
  std::unique_ptr<Ponte> ponte_;
  std::thread filo_;
  int codice_ = -1;
};

// A random name for each use keeps a bridge from meeting the channel of another test or of another
// run going on at the same time.
std::string NomeUnico() { return "VelastroProvaMcp-" + WCasuale::Esadecimale(8); }

Ponte::Opzioni Opzioni(const std::string& canale, bool attivi, bool invio) {
  Ponte::Opzioni o;
  o.Canale = canale;
  // Sending counts only together with the main switch: attivi=false with invio=true gives {false,
  // false}.
  o.LeggiPermessi = [attivi, invio] { return Ponte::Permessi{attivi, attivi && invio}; };
  // The waits are kept short because the tests that find no application have to sit through them.
  o.PrimoTentativo = std::chrono::milliseconds(200);
  o.Tentativo = std::chrono::milliseconds(100);
  o.AttesaAvvio = std::chrono::milliseconds(400);
  o.AttesaFine = std::chrono::milliseconds(50);
  return o;
}

// Its id is 6, so the expected answers to it carry "id":6. It is also wrapped in brackets to make
// a batch.
const std::string kChiamata = R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"velastro_folders"}})";

// Counts tools by their text, which relies on compact JSON without a space after the colon. The
// underscore keeps the server's own name, "velastro", out of the count. Moving one character past
// each match stops the search from finding it again.
int Strumenti(const std::string& risposta) {
  int n = 0;
  for (size_t p = 0; (p = risposta.find("\"name\":\"velastro_", p)) != std::string::npos; ++p) ++n;
  return n;
}

namespace vct = velmcpcanale_test;

// ---- the channel ----

TEST_F(CanaleMcp, OgniConnessioneHaIlSuoGestore) {
  // Both connections stay open together and use the same request ids, so a handler shared between
  // them would mix up the client names checked below.
  Avvia(true);
  vct::Cliente a(Nome()), b(Nome());
  ASSERT_TRUE(a.c && b.c);
  a.Chiedi(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Primo"}}})");
  b.Chiedi(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Secondo"}}})");
  sessione.finta->AggiungiAccount("A1", "io@esempio.test", true);
  sessione.conferme.Imposta(velmcpprova::Risposta::No);
  // Chiedi waits for each answer, so the request of `a` is over before that of `b` begins and the
  // order of the recorded confirmations is fixed.
  for (auto* c : {&a, &b})
    c->Chiedi(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velastro_send","arguments":{"to":"x@esempio.test","body":"ciao"}}})");
  const auto chieste = sessione.conferme.Chieste();
  ASSERT_EQ(chieste.size(), 2u);
  EXPECT_EQ(chieste[0].Cliente, "Primo");
  EXPECT_EQ(chieste[1].Cliente, "Secondo");
  // The settings are read again on every request of an open connection.
  EXPECT_EQ(vct::Strumenti(a.Chiedi(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})")), 6);
  sessione.invio = false;
  // Turning sending off removes one tool from the six, on a connection opened before the change.
  EXPECT_EQ(vct::Strumenti(a.Chiedi(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})")), 5);
  // A second start does nothing; closing ends the open connections.
  VelMcpCanale::Avvia(archivio.Percorso(), nullptr);
  // Five tools, not the empty list of a channel without an engine, show that the second start did
  // not replace the first one's engine.
  EXPECT_EQ(vct::Strumenti(b.Chiedi(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})")), 5);
  VelMcpPonte::Ferma();
  EXPECT_FALSE(VelMcpCanale::Aperto());
  EXPECT_THROW(
      {
        a.c->Scrittore().ScriviRiga(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
        if (a.c->Lettore().LeggiRiga()) throw WErroreIO("ancora aperta");
        throw WErroreIO("chiusa");
      },
      WErrore);
}

// An assistant the user refused three times in a row gets no fourth window, from any connection,
// until ten minutes have passed since the last refusal; a send the user confirms clears the count.
TEST_F(CanaleMcp, RifiutiDiFilaNonRiapronoFinestre) {
  // The fake clock lets the ten-minute pauses pass without waiting.
  WOrologioFinto orologio;
  Avvia(true, std::make_shared<VelMcpFreno>(orologio));
  sessione.finta->AggiungiAccount("A1", "io@esempio.test", true);
  auto invia = [&](vct::Cliente& c) {
    return velmcpprova::Sessione::Leggi(c.Chiedi(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velastro_send","arguments":{"to":"x@esempio.test","body":"ciao"}}})"));
  };
  const std::string nonConfermato =
      "The user did not confirm: the email was NOT sent. Do not retry unless the user asks.";
  // Differs from the text above in saying that the user was not asked, which is how the checks
  // below tell a blocked send from a refused one.
  const std::string fermo =
      "The user refused the last emails an assistant asked to send: this one was NOT sent and the user was not "
      "asked. Do not retry unless the user asks.";
  vct::Cliente a(Nome());
  ASSERT_TRUE(a.c);
  sessione.conferme.Imposta(velmcpprova::Risposta::No);
  EXPECT_EQ(invia(a).Testo, nonConfermato);
  // A confirmed send in between starts the count again.
  sessione.conferme.Imposta(velmcpprova::Risposta::Si);
  EXPECT_FALSE(invia(a).Errore);
  sessione.conferme.Imposta(velmcpprova::Risposta::No);
  // Each of these refusals still opens a window. Had the refusal before the confirmed send
  // counted, the last of the three would already be blocked.
  for (int i = 0; i < VelMcpFreno::kRifiutiDiFila; ++i) EXPECT_EQ(invia(a).Testo, nonConfermato);
  // One refusal, one confirmation and three refusals make five windows. The count must stay at
  // five while sends are blocked.
  EXPECT_EQ(sessione.conferme.Chieste().size(), 5u);
  // The fourth is refused without a window, also over a new connection.
  auto e = invia(a);
  EXPECT_TRUE(e.Errore);
  EXPECT_EQ(e.Testo, fermo);
  vct::Cliente b(Nome());
  ASSERT_TRUE(b.c);
  EXPECT_EQ(invia(b).Testo, fermo);
  EXPECT_EQ(sessione.conferme.Chieste().size(), 5u);
  // One second short of the pause. The blocked attempt made here must not extend it, since the
  // pause runs from the last refusal: one second later the user is asked again.
  orologio.Avanza(VelMcpFreno::kPausa - std::chrono::seconds(1));
  EXPECT_EQ(invia(b).Testo, fermo);
  // Once the pause is over the user is asked again; one more refusal starts another pause.
  orologio.Avanza(std::chrono::seconds(1));
  EXPECT_EQ(invia(b).Testo, nonConfermato);
  EXPECT_EQ(sessione.conferme.Chieste().size(), 6u);
  // The passing of time reopens the window but does not clear the count, so a single new refusal
  // is enough to block again.
  EXPECT_EQ(invia(a).Testo, fermo);
  orologio.Avanza(VelMcpFreno::kPausa);
  sessione.conferme.Imposta(velmcpprova::Risposta::Si);
  EXPECT_FALSE(invia(a).Errore);
  sessione.conferme.Imposta(velmcpprova::Risposta::No);
  EXPECT_EQ(invia(a).Testo, nonConfermato);
  // Only the two confirmed sends reached the mail engine.
  EXPECT_EQ(sessione.finta->Inviate(), 2u);
}

TEST_F(CanaleMcp, NonProntoSenzaMotore) {
  Avvia(false);
  vct::Cliente c(Nome());
  ASSERT_TRUE(c.c);
  // The client asks for 2024-11-05 and is told 2025-06-18: without an engine the channel does not
  // repeat the requested version, while the bridge's local answer does.
  const std::string inizio = c.Chiedi(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  WJsonTool t;
  auto radice = t.Parse(inizio);
  ASSERT_TRUE(radice) << inizio;
  const auto* ris = radice->Membro("result");
  EXPECT_EQ(VelMcp::Testo(ris, "protocolVersion"), "2025-06-18");
  EXPECT_EQ(VelMcp::Testo(VelMcp::Figlio(ris, "serverInfo"), "name"), "velastro");
  EXPECT_EQ(VelMcp::Testo(ris, "instructions"),
            "Velastro is not open or still loading its mail: ask the user to open Velastro, then reconnect this server.");
  struct Caso {
    std::string richiesta, risposta;
  };
  // Listing tools and ping succeed even without an engine, so a client can stay connected. The
  // other requests here get an internal error that keeps their id.
  const std::vector<Caso> casi = {
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {vct::kChiamata,
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32603,"message":"Velastro is not open: ask the user to open it."}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Velastro is not open: ask the user to open it."}})"},
  };
  for (const auto& x : casi) EXPECT_EQ(c.Chiedi(x.richiesta), x.risposta) << x.richiesta;
  // A notification gets no answer: the next line answered is the ping's.
  c.c->Scrittore().ScriviRiga(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(c.Chiedi(R"({"jsonrpc":"2.0","id":8,"method":"ping"})"), R"({"jsonrpc":"2.0","id":8,"result":{}})");
}

TEST_F(CanaleMcp, IngressoOstileNonFermaLaConnessione) {
  Avvia(true);
  vct::Cliente c(Nome());
  ASSERT_TRUE(c.c);
  struct Caso {
    std::string riga;
    std::string inizio;  // how the answer begins
  };
  // In order: a line one byte over the limit, nesting 100000 levels deep, a string that never
  // ends, an object where a number is expected, and an empty batch. Only the fourth is a usable
  // request, so only its answer keeps the id, and its fault comes back as a tool result. All go
  // over one connection, so each answer also shows that the line before did not end it.
  const std::vector<Caso> casi = {
      {std::string(VelMcpCanale::kRigaMassima + 1, 'x'), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"},
      {"{\"a\":\"" + std::string(1000, '\\'), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"velastro_read","arguments":{"id":{"x":[1,2]}}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"id is required)"},
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
  };
  for (const auto& x : casi) {
    const std::string r = c.Chiedi(x.riga);
    // Only the beginning is compared, and the failure message is cut, because the lines sent can
    // be very long.
    EXPECT_TRUE(r.starts_with(x.inizio)) << x.riga.substr(0, 80) << " -> " << r.substr(0, 200);
  }
  // A flood of requests is answered one by one, in order.
  // (Written on a thread of its own: the answers fill the socket while the requests are written.)
  std::thread scrittore([&] {
    for (int i = 0; i < 2000; ++i)
      c.c->Scrittore().ScriviRiga(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})");
  });
  for (int i = 0; i < 2000; ++i)
    EXPECT_EQ(*c.c->Lettore().LeggiRiga(), R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})");
  scrittore.join();
}

// ---- the bridge ----

TEST(PontePigroMcp, IngressoChiusoSubitoEsceSenzaAvviare) {
  int avvii = 0;
  // The comma expression counts the call and then reports a successful start.
  vct::PonteInProva p(vct::Opzioni(vct::NomeUnico(), true, true), [&] { return ++avvii, true; });
  EXPECT_EQ(p.Fine(), 0);
  EXPECT_EQ(avvii, 0);
}

TEST(PontePigroMcp, RispondeDaSoloSenzaCollegarsi) {
  const std::string nome = vct::NomeUnico();
  // Listening for the whole test under the name the bridges use: a bridge that tried to connect
  // would succeed and be counted, so zero connections at the end is real evidence.
  vct::AppFinta app(nome);
  struct Caso {
    bool attivi, invio;
    std::string richiesta;
    std::string risposta;  // "" : checked below by its tool count
    int strumenti = -1;
  };
  // Switched-off assistants are reported as a tool result marked as an error, not as a JSON-RPC
  // error.
  const std::string spenti = VelMcp::Contenuto(VelMcp::kTestoSpenti, true);
  // Without a requested version the handshake answers 2025-06-18. The tool list has five entries
  // even with everything off, and the sixth appears only when sending is allowed.
  const std::vector<Caso> casi = {
      {false, false, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":1,"result":)" + VelMcp::RispostaInizio("2024-11-05") + "}"},
      {false, false, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":1,"result":)" + VelMcp::RispostaInizio("2025-06-18") + "}"},
      {false, false, R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {false, false, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", "", 5},
      {true, false, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", "", 5},
      {true, true, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", "", 6},
      {false, true, vct::kChiamata, R"({"jsonrpc":"2.0","id":6,"result":)" + spenti + "}"},
      {true, true, R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: prompts/list"}})"},
      // Not an object, or a batch: answered here, never a reason to connect.
      {true, true, "[" + vct::kChiamata + "]",
       "[" + std::string(R"({"jsonrpc":"2.0","id":6,"result":)") +
           VelMcp::Contenuto("Velastro is not open and could not be started: ask the user to open Velastro, then try again.", true) +
           "}]"},
      {true, true, "42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {true, true, R"({"jsonrpc":"2.0","id":9,"method":"tools/call")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
  };
  for (const auto& c : casi) {
    int avvii = 0;
    vct::PonteInProva p(vct::Opzioni(nome, c.attivi, c.invio), [&] { return ++avvii, true; });
    // A notification and blank lines get nothing back.
    p.Scrivi(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // Had this or the notification been answered, Chiedi below would read that line in place of
    // the expected one and the case would fail.
    p.Scrivi("   ");
    const std::string r = p.Chiedi(c.richiesta);
    if (c.strumenti >= 0) {
      EXPECT_EQ(vct::Strumenti(r), c.strumenti) << c.richiesta;
    } else {
      EXPECT_EQ(r, c.risposta) << c.richiesta;
    }
    EXPECT_EQ(p.Fine(), 0);
    EXPECT_EQ(avvii, 0);
  }
  EXPECT_EQ(app.Connessioni(), 0);
}

TEST(PontePigroMcp, CollegaRipeteLInizioEPoiCopia) {
  // Run with and without a handshake from the client, because the application must receive one in
  // both cases.
  for (bool conInizio : {true, false}) {
    const std::string nome = vct::NomeUnico();
    vct::AppFinta app(nome);
    // The start function would fail, but it must not be needed: the application is already
    // listening, and Avvii() stays at zero.
    vct::PonteInProva p(vct::Opzioni(nome, true, true), [] { return false; });
    const std::string inizio =
        R"({"jsonrpc":"2.0","id":"i-5","method":"initialize","params":{"protocolVersion":"2025-03-26","clientInfo":{"name":"SDK"}}})";
    if (conInizio) {
      // The leading spaces are there to be found again in the application's record: the handshake
      // is replayed exactly as received. Its string id must come back as a string.
      const std::string locale = p.Chiedi("  " + inizio);
      EXPECT_EQ(locale, R"({"jsonrpc":"2.0","id":"i-5","result":)" + VelMcp::RispostaInizio("2025-03-26") + "}");
    }
    // The answer of the call is the application's; its answer to the replayed handshake is dropped.
    EXPECT_EQ(p.Chiedi(vct::kChiamata), R"({"jsonrpc":"2.0","id":6,"result":{"app":true}})");
    // Once connected the bridge no longer answers this itself: {"app":true} comes from the
    // application, where the local answer would list tools.
    EXPECT_EQ(p.Chiedi(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"),
              R"({"jsonrpc":"2.0","id":7,"result":{"app":true}})");
    // The client never sent the "initialized" notification; the bridge adds it after the
    // handshake, before the first forwarded request.
    const std::vector<std::string> attese = {
        conInizio ? "  " + inizio : std::string(vct::Ponte::kInizioPredefinito),
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})", vct::kChiamata,
        R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"};
    EXPECT_EQ(app.Righe(), attese);
    EXPECT_EQ(p.Fine(), 0);
    EXPECT_EQ(app.Connessioni(), 1);
    EXPECT_EQ(p.P().Avvii(), 0);
  }
}

TEST(PontePigroMcp, AvviaLApplicazioneUnaVoltaSola) {
  // The application comes up when started.
  {
    const std::string nome = vct::NomeUnico();
    // Declared before the bridge, so it is destroyed after it: the bridge's thread, which fills
    // this pointer, has been joined by then.
    std::unique_ptr<vct::AppFinta> app;
    std::atomic<int> avvii{0};
    vct::PonteInProva p(vct::Opzioni(nome, true, true), [&] {
      ++avvii;
      // The channel comes into being only inside the start function, so the first attempt to
      // connect must fail and a later one succeed.
      app = std::make_unique<vct::AppFinta>(nome);
      return true;
    });
    auto o = vct::Opzioni(nome, true, true);
    EXPECT_EQ(p.Chiedi(vct::kChiamata), R"({"jsonrpc":"2.0","id":6,"result":{"app":true}})");
    EXPECT_EQ(p.Fine(), 0);
    EXPECT_EQ(avvii.load(), 1);
  }
  // Started but never listening, or not started at all: the local answer, and no second start.
  const std::string nonAvviata = R"({"jsonrpc":"2.0","id":6,"result":)" +
                                 VelMcp::Contenuto(
                                     "Velastro is not open and could not be started: ask the user to open Velastro, "
                                     "then try again.",
                                     true) +
                                 "}";
  for (bool parte : {true, false}) {
    int avvii = 0;
    vct::PonteInProva p(vct::Opzioni(vct::NomeUnico(), true, true), [&] { return ++avvii, parte; });
    EXPECT_EQ(p.Chiedi(vct::kChiamata), nonAvviata);
    // The second call gets the same answer, but the start function is not run again, whether it
    // had reported success or failure.
    EXPECT_EQ(p.Chiedi(vct::kChiamata), nonAvviata);
    EXPECT_EQ(p.Fine(), 0);
    EXPECT_EQ(avvii, 1);
  }
  // An application that closes the channel instead of answering the handshake.
  const std::string nome = vct::NomeUnico();
  // Accepts the connection and closes it unread, so connecting succeeds and the handshake fails.
  // The client must still get the local answer rather than silence.
  vct::AppFinta muta(nome, true);
  vct::PonteInProva p(vct::Opzioni(nome, true, true), [] { return false; });
  EXPECT_EQ(p.Chiedi(vct::kChiamata), nonAvviata);
  EXPECT_EQ(p.Fine(), 0);
}

TEST_F(CanaleMcp, PonteVersoUnaConnessioneNonPronta) {
  Avvia(false);
  vct::PonteInProva p(vct::Opzioni(Nome(), true, true), [] { return false; });
  // A JSON-RPC error, the application's own words, and not the bridge's "could not be started"
  // tool result: an open channel without an engine counts as reached.
  EXPECT_EQ(p.Chiedi(vct::kChiamata),
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32603,"message":"Velastro is not open: ask the user to open it."}})");
  EXPECT_EQ(p.Chiedi(R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":8,"result":{"tools":[]}})");
  EXPECT_EQ(p.Fine(), 0);
}

TEST_F(CanaleMcp, PonteVersoLApplicazioneVera) {
  Avvia(true);
  vct::PonteInProva p(vct::Opzioni(Nome(), true, true), [] { return false; });
  // The bridge answers this on its own, before any connection exists; the client's name reaches
  // the application only when the first call makes the bridge connect.
  p.Chiedi(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Ponte"}}})");
  sessione.finta->AggiungiAccount("A1", "io@esempio.test", true);
  sessione.conferme.Imposta(velmcpprova::Risposta::Si);
  const std::string r = p.Chiedi(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velastro_send","arguments":{"to":"x@esempio.test","body":"ciao"}}})");
  EXPECT_EQ(r, R"({"jsonrpc":"2.0","id":2,"result":)" + VelMcp::Contenuto("Sent from io@esempio.test.", false) + "}");
  ASSERT_EQ(sessione.conferme.Chieste().size(), 1u);
  // The replayed handshake named the client.
  EXPECT_EQ(sessione.conferme.Chieste()[0].Cliente, "Ponte");
  EXPECT_EQ(p.Fine(), 0);
}

TEST(PontePigroMcp, LApplicazionePartStaccataESenzaIngressiNeUscite) {
  veltest::CartellaTemporanea dir;
  const std::filesystem::path script = dir / "app.sh";
  const std::filesystem::path esito = dir / "esito";
  // The links are read through /proc/$$ because $$ remains the script's own shell inside $(...),
  // where standard output is a pipe. The result is written aside and then renamed, so the wait
  // below cannot see a half-written file.
  veltest::ScriviFile(script, "#!/bin/sh\ni=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); s=$(cat /proc/$$/stat)\n"
                                  "printf '%s\\n%s\\n%s\\n' \"$i\" \"$o\" \"$s\" > '" +
                                  esito.string() + ".tmp' && mv '" + esito.string() + ".tmp' '" + esito.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(VelMcpCanale::AvviaProcesso(script));
  // The script is not a child of this process and cannot be waited for, so its result file is the
  // sign that it ran.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return std::filesystem::exists(esito); }, std::chrono::seconds(30)));
  std::istringstream righe(veltest::LeggiFile(esito));
  std::string in, out, stat;
  std::getline(righe, in);
  std::getline(righe, out);
  std::getline(righe, stat);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  // "pid (comm) state ppid pgrp session ...": a session of its own, and not a child of this process.
  std::istringstream campi(stat.substr(stat.rfind(')') + 2));
  std::string stato;
  long ppid = 0, pgrp = 0, sessione = 0;
  // For example, "S 1 1234 1234" gives state S, parent 1, group 1234 and session 1234.
  campi >> stato >> ppid >> pgrp >> sessione;
  EXPECT_NE(sessione, static_cast<long>(getsid(0))) << stat;
  EXPECT_NE(ppid, static_cast<long>(getpid())) << stat;

  // A program that cannot start: false, and the reason on standard error only.
  const std::filesystem::path errori = dir / "stderr";
  // Empties the buffer while standard error is still the real one, so that earlier text does not
  // end up in the file.
  fflush(stderr);
  const int salvato = dup(STDERR_FILENO);
  const int f = open(errori.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(f, STDERR_FILENO);
  close(f);
  const bool partito = VelMcpCanale::AvviaProcesso(dir / "manca");
  // Restored before the checks, so that nothing they cause to be printed is lost in the file.
  dup2(salvato, STDERR_FILENO);
  close(salvato);
  EXPECT_FALSE(partito);
  EXPECT_TRUE(veltest::LeggiFile(errori).starts_with("Velastro: avvio non riuscito: ")) << veltest::LeggiFile(errori);
}

TEST(PontePigroMcp, Metodo) {
  struct Caso {
    std::string riga, metodo;
  };
  // A number is read as its text, "7". An object as method, a batch, a truncated line, plain text
  // and an empty line all give an empty method instead of an error.
  const std::vector<Caso> casi = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", "tools/call"},
      {R"(  {"method":"initialize"}  )", "initialize"},
      {R"({"method":7})", "7"},
      {R"({"method":{"a":1}})", ""},
      {"[" + vct::kChiamata + "]", ""},
      {R"({"method":"tools/call")", ""},
      {"tools/call", ""},
      {"", ""},
  };
  for (const auto& c : casi) EXPECT_EQ(vct::Ponte::Metodo(c.riga), c.metodo) << c.riga;
}

}  // namespace velmcpcanale_test
