// Sign-in with Google and Microsoft against a fake provider in the test program: the access-token
// cache on an injected clock, refresh tokens the provider rotates, the browser sign-in that adds an
// account and its failure texts, and the providers the engine offers.

#include <gtest/gtest.h>

#include "engine/posta/VelOAuthClienti.h"
#include "engine/posta/VelPosta.h"
#include "foundation/schema/VelRecordAccount.h"
#include "tests/engine/posta/VelFornitoreProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"

namespace velpostaaccesso_test {

using velfornitoreprova::Token;

// Starts from the defaults of NuovoAccount and changes only the sign-in kind. Two calls give two
// accounts with different ids even for the same address, so a test that needs the same account
// twice must keep the object.
VelAccount Google(const std::string& indirizzo = "anna@esempio.test") {
  VelAccount a = velpostaprova::NuovoAccount(indirizzo);
  a.Autenticazione = VelAutenticazione::Google;
  return a;
}

// The address matches the one the browser sign-in answers with in the tests below. The Graph
// requests themselves are steered by RadiceGraph, which Apri points at the fake provider.
VelAccount Graph() {
  VelAccount a = velpostaprova::NuovoAccount("casella@esempio.test", "graph.esempio.test");
  a.Protocollo = VelProtocollo::Graph;
  a.Autenticazione = VelAutenticazione::Microsoft;
  return a;
}

class VelPostaAccessoProva : public ::testing::Test {
 protected:
  // Opens the engine on the fixture's profile, with the provider's options and the injected clock.
  // RadiceGraph is a field of the open engine rather than an option, so it has to be set here,
  // before a test makes its first Graph call.
  std::unique_ptr<VelPosta> Apri() {
    auto posta = profilo_.Apri(fornitore_.Opzioni(orologio_));
    posta->RadiceGraph = fornitore_.Url("/v1.0");
    return posta;
  }
  // Shared with the engine, so an Avanza in a test moves the same time the token cache reads. The
  // fixed start keeps expiry independent of the real clock.
  std::shared_ptr<WOrologioFinto> orologio_ = std::make_shared<WOrologioFinto>(WTempo::DaUnixSecondi(1'800'000'000));
  velfornitoreprova::Fornitore fornitore_;
  velpostaprova::Profilo profilo_;
};

// A cached token is handed out while more than five minutes of its life remain. With 60 minutes of
// life, 54:59 after the renewal leaves 5:01 and the cache answers; at 55:00 exactly 5:00 is left
// and the provider is asked again.
TEST_F(VelPostaAccessoProva, TokenUsatoFinoACinqueMinutiDallaScadenza) {
  struct Caso {
    const char* nome;
    std::chrono::seconds dopo;  // time passed since the renewal (the token lives 60 minutes)
    bool rinnovato;
  };
  const Caso casi[] = {
      {"sei minuti rimasti", std::chrono::minutes(54), false},
      {"cinque minuti e un secondo", std::chrono::minutes(55) - std::chrono::seconds(1), false},
      {"esattamente cinque minuti", std::chrono::minutes(55), true},
      {"quattro minuti rimasti", std::chrono::minutes(56), true},
      {"già scaduto", std::chrono::minutes(61), true},
  };
  auto posta = Apri();
  const VelAccount a = Google();
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    // All rows share one engine, so the entry of the row before must go first. Without this, the
    // second row would find accesso-1 with six minutes left, reuse it, and the count of renewals
    // would come out one short.
    posta->DimenticaAccesso(a);
    // Rows that expect no renewal leave accesso-2 unused. Setting the answers afresh in each row
    // is what makes its first call get accesso-1.
    fornitore_.ImpostaRinnovi({Token("accesso-1", std::nullopt), Token("accesso-2", std::nullopt)});
    // The provider's record of renewals keeps growing over the rows, so each row measures from its
    // own starting count.
    const size_t prima = fornitore_.Rinnovi().size();
    EXPECT_EQ(posta->TokenAccessoAsync(a, "rinnovo-0", {}), "accesso-1");
    orologio_->Avanza(c.dopo);
    EXPECT_EQ(posta->TokenAccessoAsync(a, "rinnovo-0", {}), c.rinnovato ? "accesso-2" : "accesso-1");
    EXPECT_EQ(fornitore_.Rinnovi().size(), prima + (c.rinnovato ? 2u : 1u));
  }
  // Each account has its own entry; the refresh token went to the provider as given.
  EXPECT_EQ(fornitore_.Rinnovi().back(), "rinnovo-0");
  // The clock has not moved since the last row, so Anna's accesso-2 is still fresh. If the cache
  // mixed accounts up, Bruno would receive that one instead of accesso-b.
  fornitore_.ImpostaRinnovi({Token("accesso-b", std::nullopt)});
  EXPECT_EQ(posta->TokenAccessoAsync(Google("bruno@esempio.test"), "rinnovo-b", {}), "accesso-b");
}

// A renewal always hands back the access token; what differs is the refresh token that comes with
// it. It is written under the account's ChiaveSegreto only when it has changed and the account is
// already in the list.
TEST_F(VelPostaAccessoProva, RinnovoRuotatoSalvatoSoloPerUnAccountNoto) {
  auto posta = Apri();
  VelAccount noto = Google();
  posta->Salva(noto, "rinnovo-0");

  // The same refresh token back: the stored secret stays as it is.
  fornitore_.ImpostaRinnovi({Token("accesso-1", "rinnovo-0")});
  EXPECT_EQ(posta->TokenAccessoAsync(noto, "rinnovo-0", {}), "accesso-1");
  EXPECT_EQ(profilo_.segreti.Leggi(noto.ChiaveSegreto()), "rinnovo-0");

  // A rotated one replaces the stored secret of an account in the list.
  posta->DimenticaAccesso(noto);
  // The forgotten entry above forces this renewal. With accesso-1 still cached the provider would
  // not be asked and no rotation could be seen.
  fornitore_.ImpostaRinnovi({Token("accesso-2", "rinnovo-1")});
  EXPECT_EQ(posta->TokenAccessoAsync(noto, "rinnovo-0", {}), "accesso-2");
  EXPECT_EQ(profilo_.segreti.Leggi(noto.ChiaveSegreto()), "rinnovo-1");

  // For an account not in the list nothing is stored: the token waits for the add under way.
  VelAccount ignoto = Google("carla@esempio.test");
  fornitore_.ImpostaRinnovi({Token("accesso-3", "rinnovo-ignoto")});
  EXPECT_EQ(posta->TokenAccessoAsync(ignoto, "rinnovo-x", {}), "accesso-3");
  EXPECT_EQ(profilo_.segreti.Leggi(ignoto.ChiaveSegreto()), std::nullopt);
  // Counting all the secrets also catches a token stored under some other key, which the lookup by
  // the unknown account's own key would miss.
  EXPECT_EQ(profilo_.segreti.Tutti().size(), 1u);
}

// A refused renewal reaches the caller as an exception that still carries the provider's code, and
// Spiega turns it into the text for the user. The refusal must not cost the account its stored
// secret.
TEST_F(VelPostaAccessoProva, RinnovoRifiutatoPassaAlChiamante) {
  auto posta = Apri();
  const VelAccount a = Google();
  posta->Salva(a, "rinnovo-0");
  fornitore_.ImpostaRinnovi({{400, {}, R"({"error":"invalid_grant","error_description":"AADSTS53003: bloccato"})"}});
  try {
    (void)posta->TokenAccessoAsync(a, "rinnovo-0", {});
    FAIL() << "rinnovo accettato";
  } catch (const WOAuth2Exception& e) {
    EXPECT_NE(e.Messaggio().find("AADSTS53003"), std::string::npos) << e.Messaggio();
    EXPECT_NE(posta->Spiega(e, a).find("criteri di accesso condizionale di Microsoft 365, AADSTS53003"),
              std::string::npos);
  }
  // The stored refresh token is kept for the next try.
  EXPECT_EQ(profilo_.segreti.Leggi(a.ChiaveSegreto()), "rinnovo-0");
}

TEST_F(VelPostaAccessoProva, AggiuntaConIlBrowser) {
  auto posta = Apri();
  std::vector<std::string> pagine;
  // Subscribed before the add, because the address of the page is raised while the sign-in is
  // running.
  posta->PaginaAccesso.Iscrivi([&](const std::string& p) { pagine.push_back(p); });
  // The sign-in's access token is nearly spent: the check renews it, and the provider rotates the
  // refresh token before the account is stored.
  fornitore_.ImpostaCodice(Token("accesso-browser", "rinnovo-browser", 120, "casella@esempio.test"));
  // The browser's token has 120 seconds left, under the five-minute limit, so the check renews
  // with rinnovo-browser and gets rinnovo-ruotato. The account is not in the list yet, so the
  // renewal itself stores nothing; the add has to pick up the rotated token when it saves.
  fornitore_.ImpostaRinnovi({Token("accesso-nuovo", "rinnovo-ruotato")});
  VelAccount a = Graph();
  a.Autenticazione = VelAutenticazione::Password;  // the add sets the kind
  EXPECT_EQ(posta->AggiungiConOAuthAsync(a, VelAutenticazione::Microsoft, {}), std::nullopt);
  fornitore_.AttendiBrowser();

  ASSERT_EQ(posta->Account().size(), 1u);
  EXPECT_EQ(posta->Account()[0]->Autenticazione, VelAutenticazione::Microsoft);
  // Storing rinnovo-browser here would keep a token the provider has already replaced.
  EXPECT_EQ(profilo_.segreti.Leggi(a.ChiaveSegreto()), "rinnovo-ruotato");
  EXPECT_EQ(fornitore_.Rinnovi(), std::vector<std::string>{"rinnovo-browser"});
  ASSERT_EQ(pagine.size(), 1u);
  // With a start position of 0, rfind can match only at the beginning, so this asks whether the
  // page address starts with the provider's authorize address.
  EXPECT_EQ(pagine[0].rfind(fornitore_.Url("/authorize?"), 0), 0u) << pagine[0];
  // A Graph account asks for the Graph mail permissions, with the address as the login hint.
  auto p = fornitore_.ParametriAutorizzazione();
  EXPECT_EQ(p["scope"],
            "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/Mail.Send "
            "https://graph.microsoft.com/User.Read offline_access");
  EXPECT_EQ(p["login_hint"], "casella@esempio.test");
  EXPECT_EQ(p["client_id"], "cliente-prova");
}

// Each row breaks the sign-in at a different point and expects the exact text for the user, with
// no account, secret or file left behind.
TEST_F(VelPostaAccessoProva, AggiunteNonRiusciteNonSalvanoNulla) {
  const std::string rifiutoGraph =
      "Microsoft ha rifiutato l'accesso alla casella: ripeti \"Accedi con Microsoft\". Per un account di lavoro può "
      "darsi che l'amministratore non abbia ancora approvato Velastro.";
  struct Caso {
    const char* nome;
    // The answer to the code exchange, followed by the answer to the Graph check. The first three
    // rows fail on the exchange or on its missing refresh token, so their check answer is a plain
    // 200.
    velpeer::RispostaHttp codice;
    velpeer::RispostaHttp me;
    std::string atteso;
  };
  // A missing and an empty refresh token count as the same failure. When the check is refused, the
  // signed-in address decides the text: altro@ differs from casella@, so the mismatch comes first
  // and the refusal follows in parentheses, while CASELLA@ is the same address in another case and
  // gives the refusal alone.
  const std::vector<Caso> casi = {
      {"accesso negato dai criteri dell'azienda",
       {400, {}, R"({"error":"invalid_grant","error_description":"AADSTS53001: device not compliant"})"},
       {200, {}, "{}"},
       "L'azienda non permette l'accesso alla posta da questo computer o da questa app (criteri di accesso "
       "condizionale di Microsoft 365, AADSTS53001). La password era giusta: chiedi all'amministratore IT di "
       "approvare l'app Velastro o di registrare questo computer."},
      {"nessun token di rinnovo", Token("accesso", std::nullopt), {200, {}, "{}"},
       "Microsoft non ha concesso l'accesso permanente: riprova."},
      {"token di rinnovo vuoto", Token("accesso", ""), {200, {}, "{}"},
       "Microsoft non ha concesso l'accesso permanente: riprova."},
      {"un altro account nel browser", Token("accesso", "rinnovo", 3600, "altro@esempio.test"),
       {401, {}, R"({"error":{"code":"InvalidAuthenticationToken"}})"},
       "Nel browser sei entrato con l'account altro@esempio.test, non con casella@esempio.test: ripeti l'accesso "
       "scegliendo casella@esempio.test (se serve, esci prima da Microsoft nel browser). (" +
           rifiutoGraph + ")"},
      {"stesso account, verifica rifiutata", Token("accesso", "rinnovo", 3600, "CASELLA@esempio.test"),
       {403, {}, R"({"error":{"code":"ErrorAccessDenied"}})"}, rifiutoGraph},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    // A new profile for each row, so that the empty list and the missing file cannot be the result
    // of an earlier row. The provider is shared, which is why both its answers are set again.
    velpostaprova::Profilo profilo;
    auto posta = profilo.Apri(fornitore_.Opzioni(orologio_));
    posta->RadiceGraph = fornitore_.Url("/v1.0");
    fornitore_.ImpostaCodice(c.codice);
    fornitore_.ImpostaMe(c.me);
    EXPECT_EQ(posta->AggiungiConOAuthAsync(Graph(), VelAutenticazione::Microsoft, {}), c.atteso);
    fornitore_.AttendiBrowser();
    EXPECT_TRUE(posta->Account().empty());
    EXPECT_TRUE(profilo.segreti.Tutti().empty());
    EXPECT_FALSE(std::filesystem::exists(profilo.FileAccount()));
  }
}

TEST(VelPostaAccesso, AccessoNonAttivoSenzaFornitore) {
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  // Throwing makes an attempt to open a browser fail the test instead of reaching a real one.
  o.ApriBrowser = [](const std::string&) -> bool { throw std::logic_error("nessun browser"); };
  veltest::VariabileAmbiente g("VELASTRO_GOOGLE_CLIENT_ID", "");
  VelOAuthClienti::ImpostaRisorsa([] { return std::optional<std::string>("{}"); });
  auto posta = p.Apri(o);
  // The replaced resource is static, so it would carry over into later tests. It is reset before
  // the assertions because a failing ASSERT leaves the function at once; the engine has read it
  // while opening.
  VelOAuthClienti::ImpostaRisorsa(nullptr);
  ASSERT_FALSE(posta->FornitoreGoogle());
  EXPECT_EQ(posta->FornitoreOAuth(VelAutenticazione::Google, false), std::nullopt);
  // The add reports the missing provider as its return value, while the request for a token below
  // throws the same text.
  EXPECT_EQ(posta->AggiungiConOAuthAsync(Google(), VelAutenticazione::Google, {}),
            "\"Accedi con Google\" non è attivo in questa versione di Velastro");
  try {
    (void)posta->TokenAccessoAsync(Google(), "rinnovo", {});
    FAIL() << "token senza fornitore";
  } catch (const WOAuth2Exception& e) {
    EXPECT_EQ(e.Messaggio(), "\"Accedi con Google\" non è attivo in questa versione di Velastro");
  }
  EXPECT_TRUE(posta->Account().empty());
}

TEST(VelPostaAccesso, Fornitori) {
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  WOAuth2Fornitore m = WOAuth2Fornitore::Microsoft("cliente-m", "organizations");
  // Changed by hand so that the last check can tell a Graph variant copied from the configured
  // provider from one built anew.
  m.HostRitorno = "localhost";
  o.Microsoft = m;
  o.Google = WOAuth2Fornitore::Google("cliente-g", "segreto-g");
  auto posta = p.Apri(o);
  EXPECT_EQ(VelPosta::NomeFornitore(VelAutenticazione::Microsoft), "Microsoft");
  EXPECT_EQ(VelPosta::NomeFornitore(VelAutenticazione::Google), "Google");
  // The name falls back to Google for a password account, although the next line shows that no
  // provider exists for it. A name is therefore no sign that a sign-in is available.
  EXPECT_EQ(VelPosta::NomeFornitore(VelAutenticazione::Password), "Google");
  EXPECT_EQ(posta->FornitoreOAuth(VelAutenticazione::Password, false), std::nullopt);
  EXPECT_EQ(posta->FornitoreOAuth(VelAutenticazione::Google, true)->IdClient, "cliente-g");
  EXPECT_EQ(posta->FornitoreOAuth(VelAutenticazione::Microsoft, false)->Ambito, m.Ambito);
  auto graph = posta->FornitoreOAuth(VelAutenticazione::Microsoft, true);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->Ambito,
            "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/Mail.Send "
            "https://graph.microsoft.com/User.Read offline_access");
  // Everything else is the Microsoft sign-in's own.
  EXPECT_EQ(graph->UrlAutorizzazione, m.UrlAutorizzazione);
  EXPECT_EQ(graph->UrlToken, m.UrlToken);
  EXPECT_EQ(graph->IdClient, m.IdClient);
  EXPECT_EQ(graph->Parametri, m.Parametri);
  EXPECT_EQ(graph->HostRitorno, "localhost");
}

// Codes are matched with their exact case, and a text without a known code comes back unchanged,
// so the user still sees what the provider said.
TEST(VelPostaAccesso, SpiegaOAuthSoloCodiciEsatti) {
  EXPECT_EQ(VelPosta::SpiegaOAuth("errore aadsts53003: bloccato"), "errore aadsts53003: bloccato");
  EXPECT_EQ(VelPosta::SpiegaOAuth("invalid_grant: token revoked"), "invalid_grant: token revoked");
  // The conditional-access codes are looked for first.
  EXPECT_NE(VelPosta::SpiegaOAuth("AADSTS65001 AADSTS53002").find("(criteri di accesso condizionale di Microsoft "
                                                                   "365, AADSTS53002)"),
            std::string::npos);
}

TEST(VelPostaAccesso, JmapNonMandaIlTokenDiRinnovoComePassword) {
  // Declared before the server, whose handler writes into it, so that it is destroyed after the
  // server.
  std::vector<velpeer::RichiestaHttp> ricevute;
  velpeer::ServerHttps server([&](const velpeer::RichiestaHttp& r) {
    ricevute.push_back(r);
    return velpeer::RispostaHttp{401, {}, ""};
  });
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  WHttp::Opzioni h;
  // The client must accept the test server's certificate. Otherwise a request sent by mistake
  // would die in the TLS handshake and the list of received requests would be empty for the wrong
  // reason.
  h.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  o.Http = std::make_shared<WHttp>(h);
  auto posta = p.Apri(o);
  for (auto tipo : {VelAutenticazione::Google, VelAutenticazione::Microsoft}) {
    VelAccount a = velpostaprova::NuovoAccount("jmap@esempio.test", server.Url("/.well-known/jmap"));
    a.Protocollo = VelProtocollo::Jmap;
    a.Autenticazione = tipo;
    auto testo = posta->VerificaAsync(a, "rinnovo-segreto", {});
    ASSERT_TRUE(testo);
    EXPECT_NE(testo->find("JMAP accede con utente e password"), std::string::npos) << *testo;
  }
  // Nothing may go out at all, not even a first request without credentials: the refusal comes
  // before any connection.
  EXPECT_TRUE(ricevute.empty());
}

}  // namespace velpostaaccesso_test
