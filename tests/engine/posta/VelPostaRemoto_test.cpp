// Checks of Microsoft Graph accounts against a fake Graph mailbox and token endpoint in the test
// program (HTTPS, test CA), and the wording of JMAP and Graph failures.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include "engine/posta/VelPosta.h"
#include "mail/protocols/graph/WGraphPosta.h"
#include "mail/protocols/jmap/WJmapClient.h"
#include "net/http/WHttp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace velpostaremoto_test {

// Expected for a refused Graph token (401) and for a forbidden mailbox (403) alike. The tests
// compare the whole text, so a change of wording in the engine has to be made here too.
const char* const kMicrosoftRifiuta =
    "Microsoft ha rifiutato l'accesso alla casella: ripeti \"Accedi con Microsoft\". Per un account di lavoro può "
    "darsi che l'amministratore non abbia ancora approvato Velastro.";

// One HTTPS server plays both the token endpoint and Graph, so its request list shows the order in
// which the engine calls them. The order of the fields matters: the handler of server_ reads
// risposte_, which is therefore built before it and destroyed after it, and posta_, declared last,
// goes first, while the profile and the server still stand.
class VelPostaGraphProva : public ::testing::Test {
 protected:
  VelPostaGraphProva() {
    WHttp::Opzioni h;
    // The fake server's certificate comes from the test CA; a client that did not trust it would
    // fail in the TLS handshake, before any prepared answer is read.
    h.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    VelPosta::Opzioni o;
    o.Http = std::make_shared<WHttp>(h);
    WOAuth2Fornitore f;
    f.UrlToken = server_.Url("/token");
    f.IdClient = "cliente-prova";
    o.Microsoft = f;
    posta_ = profilo_.Apri(std::move(o));
    // Set before any request goes out. The "/v1.0" here is the prefix that kMe carries, so the two
    // change together.
    posta_->RadiceGraph = server_.Url("/v1.0");
  }

  VelAccount Account() const {
    VelAccount a = velpostaprova::NuovoAccount("casella@esempio.test", "graph.esempio.test");
    a.Protocollo = VelProtocollo::Graph;
    a.Autenticazione = VelAutenticazione::Microsoft;
    return a;
  }

  // Answers by "METHOD path?query"; anything else is 404 with a Graph error.
  std::map<std::string, velpeer::RispostaHttp> risposte_;
  // The lookup is an exact match on method, path and query: the same fields asked in another order
  // would get the 404. Tests fill the map before they call the engine, since nothing here locks
  // it.
  velpeer::ServerHttps server_{[this](const velpeer::RichiestaHttp& r) {
    auto i = risposte_.find(r.Metodo + " " + r.Bersaglio);
    if (i == risposte_.end())
      return velpeer::RispostaHttp{404, {}, R"({"error":{"code":"ErrorItemNotFound","message":"?"}})"};
    return i->second;
  }};
  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;

  static constexpr const char* kMe = "GET /v1.0/me?$select=mail,userPrincipalName";
  static constexpr const char* kTokenBuono = R"({"access_token":"accesso-1","token_type":"Bearer","expires_in":3600})";
};

TEST_F(VelPostaGraphProva, CasellaCheRispondeConTokenRinnovato) {
  risposte_["POST /token"] = {200, {}, kTokenBuono};
  risposte_[kMe] = {200, {}, R"({"mail":"casella@esempio.test","userPrincipalName":"upn@esempio.test"})"};
  velprova::RegistroCatturato log;
  // An empty optional means the mailbox answered; a failure comes back as the text for the user.
  EXPECT_EQ(posta_->VerificaAsync(Account(), "rinnovo-segreto", {}), std::nullopt);

  // The refresh token went to the token endpoint only, the access token to Graph only.
  auto richieste = server_.Richieste();
  // Exactly one renewal and then one read of the mailbox. The assertion stops the test here
  // because the lines below index both requests.
  ASSERT_EQ(richieste.size(), 2u);
  EXPECT_EQ(richieste[0].Percorso(), "/token");
  // Stays false both when the form has no refresh_token field and when the field holds another
  // value.
  bool rinnovo = false;
  for (const auto& [nome, valore] : velpeer::ServerHttps::Modulo(richieste[0].Corpo))
    if (nome == "refresh_token") rinnovo = valore == "rinnovo-segreto";
  EXPECT_TRUE(rinnovo) << richieste[0].Corpo;
  EXPECT_EQ(richieste[1].Intestazione("Authorization"), "Bearer accesso-1");
  EXPECT_EQ(richieste[1].Corpo.find("rinnovo-segreto"), std::string::npos);
  EXPECT_TRUE(velprova::Contiene(log.Righe(),
                                 "verifica Graph di casella@esempio.test riuscita (casella casella@esempio.test)"));
}

TEST_F(VelPostaGraphProva, RifiutiETestiDellUtente) {
  struct Caso {
    const char* nome;
    velpeer::RispostaHttp token;
    velpeer::RispostaHttp me;
    std::string atteso;
  };
  // In the third case the mailbox would answer well, so the text can only come from the refused
  // renewal. The error is a plain invalid_grant; what sets it apart is AADSTS65001 in the
  // description, which leads to the advice about the administrator instead of kMicrosoftRifiuta.
  const std::vector<Caso> casi = {
      {"token non più valido per Graph", {200, {}, kTokenBuono},
       {401, {}, R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token has expired."}})"},
       kMicrosoftRifiuta},
      {"casella vietata", {200, {}, kTokenBuono}, {403, {}, R"({"error":{"code":"ErrorAccessDenied"}})"},
       kMicrosoftRifiuta},
      {"rinnovo rifiutato per consenso mancante",
       {400, {}, R"({"error":"invalid_grant","error_description":"AADSTS65001: The user or administrator has not consented."})"},
       {200, {}, R"({"mail":"x@esempio.test"})"},
       "L'azienda chiede che un amministratore approvi Velastro prima di usarlo (AADSTS65001). Chiedi "
       "all'amministratore IT di Microsoft 365 di dare il consenso all'app Velastro per tutta l'organizzazione."},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    risposte_["POST /token"] = c.token;
    risposte_[kMe] = c.me;
    // A new capture for each case: the first two expect the same log line, and a shared one would
    // let the first case satisfy the second.
    velprova::RegistroCatturato log;
    EXPECT_EQ(posta_->VerificaAsync(Account(), "rinnovo-segreto", {}), c.atteso);
    EXPECT_TRUE(velprova::Contiene(log.Righe(), "verifica Graph di casella@esempio.test non riuscita: " + c.atteso));
  }
}

TEST_F(VelPostaGraphProva, AggiuntaRifiutataNonSalvaNulla) {
  risposte_["POST /token"] = {200, {}, kTokenBuono};
  risposte_[kMe] = {401, {}, R"({"error":{"code":"InvalidAuthenticationToken"}})"};
  EXPECT_EQ(posta_->AggiungiConPasswordAsync(Account(), "rinnovo-segreto", {}), kMicrosoftRifiuta);
  // A refused account must leave no trace in any of three places: the list in memory, the stored
  // secrets and the accounts file.
  EXPECT_TRUE(posta_->Account().empty());
  EXPECT_TRUE(profilo_.segreti.Tutti().empty());
  EXPECT_FALSE(std::filesystem::exists(profilo_.FileAccount()));
}

TEST_F(VelPostaGraphProva, AnnullamentoDelChiamantePassaOltre) {
  risposte_["POST /token"] = {200, {}, kTokenBuono};
  risposte_[kMe] = {200, {}, R"({"mail":"casella@esempio.test"})"};
  // Both answers are good, so only the token, stopped before the call, can end the check.
  // Cancellation has to arrive as WAnnullato and not as a returned text, which would read as a
  // failure of the mailbox.
  std::stop_source fermo;
  fermo.request_stop();
  EXPECT_THROW((void)posta_->VerificaAsync(Account(), "rinnovo-segreto", fermo.get_token()), WAnnullato);
}

TEST_F(VelPostaGraphProva, ServerJmapIrraggiungibile) {
  // Nobody listens on the port of a server that has just been closed.
  std::string url;
  {
    velpeer::ServerHttps chiuso([](const velpeer::RichiestaHttp&) { return velpeer::RispostaHttp{}; }, false);
    url = chiuso.Url("/.well-known/jmap");
  }
  // The account's host is the whole URL here, and the message repeats it as given; with a bare
  // host, as in ClassificazioneETesti, it shows just the host.
  VelAccount a = velpostaprova::NuovoAccount("jmap@esempio.test", url);
  a.Protocollo = VelProtocollo::Jmap;
  velprova::RegistroCatturato log;
  const std::string atteso = "Server " + url + " non raggiungibile.";
  EXPECT_EQ(posta_->VerificaAsync(a, "segreta", {}), atteso);
  EXPECT_TRUE(
      velprova::Contiene(log.Righe(), "verifica JMAP di jmap@esempio.test (" + url + ") non riuscita: " + atteso));
}

// A listener that completes connections in the kernel and never answers.
class VelPostaRemotoMuto {
 public:
  // The port stays zero in the cleared address, so the kernel picks a free one and getsockname
  // reads it back. No accept is ever called: the backlog of 8 lets clients connect and send, and
  // then they wait.
  VelPostaRemotoMuto() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0)
      throw std::runtime_error("listener non creato");
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
  }
  ~VelPostaRemotoMuto() { close(fd_); }
  // A copy would close the same descriptor a second time.
  VelPostaRemotoMuto(const VelPostaRemotoMuto&) = delete;
  VelPostaRemotoMuto& operator=(const VelPostaRemotoMuto&) = delete;
  int Porta() const { return porta_; }

 private:
  int fd_ = -1;
  int porta_ = 0;
};

TEST(VelPostaRemoto, ServerCheNonRisponde) {
  VelPostaRemotoMuto muto;
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  WHttp::Opzioni h;
  // Keeps the wait for the silent server short.
  h.TempoRichiesta = std::chrono::milliseconds(300);
  o.Http = std::make_shared<WHttp>(h);
  auto posta = p.Apri(std::move(o));
  // Plain http, so no TLS handshake comes first: the connection succeeds and what runs out is the
  // wait for the answer. Hence the text says the server does not respond, not that it is
  // unreachable.
  VelAccount a = velpostaprova::NuovoAccount(
      "jmap@esempio.test", "http://127.0.0.1:" + std::to_string(muto.Porta()) + "/.well-known/jmap");
  a.Protocollo = VelProtocollo::Jmap;
  EXPECT_EQ(posta->VerificaAsync(a, "segreta", {}), "Il server non risponde.");
}

TEST(VelPostaRemoto, ClassificazioneETesti) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount jmap = velpostaprova::NuovoAccount("j@esempio.test", "jmap.esempio.test");
  jmap.Protocollo = VelProtocollo::Jmap;
  VelAccount graph = velpostaprova::NuovoAccount("g@esempio.test", "ignorato.esempio.test");
  graph.Protocollo = VelProtocollo::Graph;
  std::stop_source fermo;
  fermo.request_stop();

  struct Caso {
    const char* nome;
    std::shared_ptr<const WErrore> errore;
    const VelAccount* account;
    // The result of ErroreRemoto with a token that cannot be stopped; the next field is the result
    // once the caller has asked to stop.
    bool remoto;
    bool remotoSeFermato;
    std::string testo;
  };
  // Only WAnnullato changes with the token: without a stop by the caller it counts as a remote
  // failure and is worded as an unreachable server, after one it does not. WDatiNonValidi is not
  // remote in either case. For connection failures a JMAP account names its own host, while Graph
  // names graph.microsoft.com and ignores the account's.
  const std::vector<Caso> casi = {
      {"jmap 401", std::make_shared<WJmapException>("HTTP 401", std::nullopt, 401), &jmap, true, true,
       "Utente o password non corretti."},
      {"jmap rifiuto di metodo", std::make_shared<WJmapException>("forbidden: no", "forbidden"), &jmap, true, true,
       "Il server ha risposto: forbidden: no"},
      {"graph 500", std::make_shared<WGraphException>("errore interno", 500), &graph, true, true,
       "Il server ha risposto: errore interno"},
      {"http su jmap", std::make_shared<WHttpException>("connessione rifiutata"), &jmap, true, true,
       "Server jmap.esempio.test non raggiungibile."},
      {"http su graph", std::make_shared<WHttpException>("connessione rifiutata"), &graph, true, true,
       "Server graph.microsoft.com non raggiungibile."},
      {"tempo scaduto", std::make_shared<WTempoScaduto>("scaduto"), &jmap, true, true, "Il server non risponde."},
      {"annullato dentro il trasferimento", std::make_shared<WAnnullato>("annullato"), &jmap, true, false,
       "Server jmap.esempio.test non raggiungibile."},
      {"io", std::make_shared<WErroreIO>("disco pieno"), &jmap, true, true, "disco pieno"},
      {"dati non validi", std::make_shared<WDatiNonValidi>("guasto"), &jmap, false, false, "guasto"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(VelPosta::ErroreRemoto(*c.errore, {}), c.remoto);
    EXPECT_EQ(VelPosta::ErroreRemoto(*c.errore, fermo.get_token()), c.remotoSeFermato);
    // The text is checked for errors that are not remote too: "guasto" comes back unchanged.
    EXPECT_EQ(posta->SpiegaRemoto(*c.errore, *c.account), c.testo);
  }
}

}  // namespace velpostaremoto_test
