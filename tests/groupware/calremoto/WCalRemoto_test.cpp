// The calendar service's remote access: failure texts, the clients of an account built from its
// secret, the access-token cache with an injected clock, and the fake token server of the OAuth2
// tests' kind on loopback.

#include "groupware/calremoto/WCalRemoto.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/app/IVelSegreti.h"
#include "foundation/app/VelInfo.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "groupware/calremoto/WGraphCalendari.h"
#include "net/graph/WGraphHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace cal_remoto_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;

// The map is public so that a test can plant or inspect a secret directly. Such access does not
// touch salvati, which therefore counts just the saves made by the service.
class SegretiInMemoria : public IVelSegreti {
 public:
  void Salva(const std::string& k, const std::string& v) override {
    ++salvati;
    m[k] = v;
  }
  std::optional<std::string> Leggi(const std::string& k) override {
    auto it = m.find(k);
    // A missing key gives nullopt, which is distinct from a stored empty text; the tests exercise
    // both.
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  void Elimina(const std::string& k) override { m.erase(k); }
  std::map<std::string, std::string> m;
  int salvati = 0;
};

TEST(WCalRemoto, TestiDeiFallimenti) {
  // The host is partly in upper case on purpose: the provider must be recognised whatever the case
  // of the address.
  const std::string google = "https://APIDATA.googleusercontent.com/caldav/v2/anna%40gmail.com/events/";
  const std::string graph = "https://graph.microsoft.com/v1.0";
  const std::string altro = "https://dav.example.test/cal/";
  const std::string googleScaduto =
      "Il permesso di Google per il calendario è scaduto o è stato revocato: scollega e ricollega il calendario.";
  const std::string microsoftScaduto =
      "Il permesso di Microsoft per il calendario è scaduto o è stato revocato: scollega e ricollega il calendario.";
  struct Caso {
    // Held by pointer because the text depends on the dynamic type; a std::exception stored by
    // value would be sliced and lose it.
    std::shared_ptr<std::exception> errore;
    std::optional<std::string> url;
    std::string testo;
  };
  // The same failure reads differently by provider. A CalDAV 401 means an expired grant for Google
  // but a wrong user or password elsewhere, and invalid_grant gets the reconnect advice just for
  // Google and Microsoft. A Graph exception needs no address to be recognised as Microsoft's.
  const std::vector<Caso> casi = {
      {std::make_shared<WOAuth2Exception>("invalid_grant"), google, googleScaduto},
      {std::make_shared<WOAuth2Exception>("invalid_grant"), graph, microsoftScaduto},
      {std::make_shared<WOAuth2Exception>("invalid_grant"), altro, "Calendario non scaricato: invalid_grant"},
      {std::make_shared<WGraphException>("GET 401", 401), std::nullopt, microsoftScaduto},
      {std::make_shared<WGraphException>("GET 403", 403), graph,
       "Microsoft ha rifiutato l'accesso al calendario (errore 403): per un account di lavoro può servire "
       "l'approvazione dell'amministratore. Prova a scollegare e ricollegare il calendario."},
      {std::make_shared<WGraphException>("GET 500", 500), graph, "Calendario non scaricato: GET 500"},
      {std::make_shared<WCalDavException>("PROPFIND x: 403", 403), google,
       "Google ha rifiutato l'accesso al calendario (errore 403): il servizio CalDAV di Google non è disponibile per "
       "Velastro oppure il permesso è stato tolto. Prova a scollegare e ricollegare il calendario."},
      {std::make_shared<WCalDavException>("PROPFIND x: 403", 403), altro, "Calendario non scaricato: PROPFIND x: 403"},
      {std::make_shared<WCalDavException>("accesso negato dal server del calendario", 401), google, googleScaduto},
      {std::make_shared<WCalDavException>("accesso negato dal server del calendario", 401), altro,
       "Utente o password non corretti."},
      {std::make_shared<WCalDavException>("senza stato", std::nullopt), altro, "Calendario non scaricato: senza stato"},
      // Matched by exact class: an HTTP failure is no CalDAV refusal.
      {std::make_shared<WHttpException>("connessione rifiutata"), google, "Calendario non scaricato: connessione rifiutata"},
      {std::make_shared<std::runtime_error>("boh"), std::nullopt, "Calendario non scaricato: boh"},
      // A request that reached no server, or a server whose certificate is not trusted: the user's
      // words, not libcurl's.
      {std::make_shared<WHttpException>("richiesta HTTP fallita: Could not resolve host: dav.example.test", "CURLE_6"),
       altro, "Non riesco a raggiungere dav.example.test: controlla la connessione e l'indirizzo."},
      {std::make_shared<WHttpException>("richiesta HTTP fallita: Failed to connect", "CURLE_7"), altro,
       "Non riesco a raggiungere dav.example.test: controlla la connessione e l'indirizzo."},
      {std::make_shared<WHttpException>("richiesta HTTP fallita: SSL certificate problem", "CURLE_60"), altro,
       "Connessione sicura non riuscita: certificato del server non valido."},
      {std::make_shared<WTempoScaduto>("tempo scaduto per la richiesta HTTP"), altro, "Il server non risponde."},
      {std::make_shared<WHttpException>("risposta HTTP troppo grande", "CURLE_WRITE_ERROR"), altro,
       "Calendario non scaricato: risposta HTTP troppo grande"},
  };
  for (const auto& c : casi) EXPECT_EQ(WCalRemoto::SpiegaCalDav(*c.errore, c.url), c.testo) << c.errore->what();
}

// A token server and a Graph server on loopback, a clock that moves when told, and the service.
struct Ambiente {
  // Counts the tokens issued and also names them: the first is A1, the second A2. A test can thus
  // tell from the header alone whether a token came from the cache or from a new request.
  int emessi = 0;
  // When empty, the answer carries no refresh token at all.
  std::optional<std::string> prossimoRinnovo = "R2";
  int durata = 3600;
  std::vector<std::string> rinnoviRicevuti;
  // Uses the fields above through this, so they are declared first and are ready before the server
  // can answer. Each request's refresh token is recorded in order of arrival.
  velpeer::ServerHttps token{[this](const RichiestaHttp& r) {
    for (const auto& [k, v] : velpeer::ServerHttps::Modulo(r.Corpo))
      if (k == "refresh_token") rinnoviRicevuti.push_back(v);
    ++emessi;
    // With the starting values the first answer is
    // {"access_token":"A1","token_type":"Bearer","expires_in":3600,"refresh_token":"R2"}.
    std::string json = R"({"access_token":"A)" + std::to_string(emessi) + R"(","token_type":"Bearer","expires_in":)" +
                       std::to_string(durata);
    if (prossimoRinnovo) json += R"(,"refresh_token":")" + *prossimoRinnovo + "\"";
    return RispostaHttp{200, {{"Content-Type", "application/json"}}, json + "}"};
  }};
  WOrologioFinto orologio{WTempo::Ticks(WDataCivile{2025, 1, 1, 12, 0, 0, 0})};
  SegretiInMemoria segreti;
  WHttp http{[] {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    return o;
  }()};
  // Declared last, so it is destroyed first: the secrets and the clock it points to outlive it. It
  // is a pointer because it can be built only in the constructor body, once the token server's
  // addresses are known.
  std::unique_ptr<WCalRemoto> servizio;

  // One provider serves as both Google and Microsoft, so the two share the same token server and
  // the same counter. The Graph base is a name that is merely compared; the test that really calls
  // Graph replaces it.
  Ambiente() {
    WOAuth2Fornitore f;
    f.UrlAutorizzazione = token.Url("/authorize");
    f.UrlToken = token.Url("/token");
    f.IdClient = "client-prova";
    f.Ambito = "openid";
    WCalRemoto::Opzioni o;
    o.Orologio = &orologio;
    o.Http.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    o.BaseGraph = "https://graph.example.test/v1.0";
    servizio = std::make_unique<WCalRemoto>(&segreti, f, f, o);
  }
  std::optional<std::string> Graph(bool rinnova = false) {
    return servizio->IntestazioneGraph(&http, "graph-k", {}, rinnova);
  }
};

// The service keeps the provider's client id but replaces its "openid" scope with the calendar
// scopes. A provider that is absent stays absent, and without options the public Graph address is
// used.
TEST(WCalRemoto, FornitoriConGliAmbitiDelCalendario) {
  Ambiente a;
  EXPECT_EQ(a.servizio->GoogleCalendario->Ambito, "https://www.googleapis.com/auth/calendar");
  EXPECT_EQ(a.servizio->MicrosoftCalendario->Ambito, "https://graph.microsoft.com/Calendars.ReadWrite offline_access");
  EXPECT_EQ(a.servizio->GoogleCalendario->IdClient, "client-prova");
  WCalRemoto senza(nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(senza.GoogleCalendario, std::nullopt);
  EXPECT_EQ(senza.MicrosoftCalendario, std::nullopt);
  EXPECT_EQ(senza.BaseGraph, "https://graph.microsoft.com/v1.0");
}

TEST(WCalRemoto, TokenGraphInCacheFinoAlLimiteERinnovoRuotatoSalvato) {
  Ambiente a;
  // A secret is a kind, a line break and the refresh token. A rotated token must be written back
  // with the same first line, or the next read would not recognise it.
  a.segreti.m["graph-k"] = "graph\nR1";
  EXPECT_EQ(a.Graph(), "Bearer A1");
  EXPECT_EQ(a.rinnoviRicevuti, std::vector<std::string>{"R1"});
  EXPECT_EQ(a.segreti.m["graph-k"], "graph\nR2");
  // A token is kept for its lifetime less five minutes, but at most fifty. One of 3600 seconds
  // would allow 55 and is held to 50: at 49 minutes A1 is still served, at exactly 50 it is
  // replaced.
  a.orologio.Avanza(std::chrono::minutes(49));
  EXPECT_EQ(a.Graph(), "Bearer A1");
  EXPECT_EQ(a.emessi, 1);
  a.orologio.Avanza(std::chrono::minutes(1));
  EXPECT_EQ(a.Graph(), "Bearer A2");
  // The same refresh token again leaves the secret alone.
  EXPECT_EQ(a.segreti.salvati, 1);
  // A token that lives ten minutes is kept five (its lifetime less the margin), not fifty.
  a.durata = 600;
  // The clock has not moved since A2 was issued, so A2 is still in the cache; the renew flag skips
  // it and fetches A3.
  EXPECT_EQ(a.Graph(true), "Bearer A3");
  a.orologio.Avanza(std::chrono::minutes(4));
  EXPECT_EQ(a.Graph(), "Bearer A3");
  a.orologio.Avanza(std::chrono::minutes(1));
  EXPECT_EQ(a.Graph(), "Bearer A4");
  // No refresh token in the answer: the one held stays valid and stored.
  a.prossimoRinnovo.reset();
  EXPECT_EQ(a.Graph(true), "Bearer A5");
  EXPECT_EQ(a.segreti.m["graph-k"], "graph\nR2");
}

TEST(WCalRemoto, SenzaSegretoUsabileNessunaIntestazione) {
  Ambiente a;
  // Another kind, a missing line break and an empty text are each refused before the token server
  // is contacted, as the zero count at the end confirms.
  for (std::string segreto : {"caldav\nx", "graphR1", ""}) {
    a.segreti.m["graph-k"] = segreto;
    EXPECT_EQ(a.Graph(), std::nullopt) << segreto;
  }
  a.segreti.m.erase("graph-k");
  EXPECT_EQ(a.Graph(), std::nullopt);
  WCalRemoto senzaMicrosoft(&a.segreti, std::nullopt, std::nullopt);
  a.segreti.m["graph-k"] = "graph\nR1";
  EXPECT_EQ(senzaMicrosoft.IntestazioneGraph(&a.http, "graph-k", {}, false), std::nullopt);
  EXPECT_EQ(a.emessi, 0);
}

TEST(WCalRemoto, ClientCalDavDalSegreto) {
  Ambiente a;
  // The user name ends at the first line break and the rest is the password, which may itself
  // contain colons and further line breaks.
  a.segreti.m["caldav-1"] = "anna\nse:greta\nancora";
  a.segreti.m["caldav-2"] = "senzariga";
  a.segreti.m["caldav-3"] = "\npassword";
  a.segreti.m["caldav-google-1"] = "google\nG1";
  auto basic = a.servizio->Client(a.http, "caldav-1");
  ASSERT_TRUE(basic->Autorizzazione);
  EXPECT_EQ(basic->Autorizzazione({}, false), WCalDavClient::Basic("anna", "se:greta\nancora"));
  // The credentials are encoded as UTF-8 before base64: "è" is the two bytes C3 A8, which give the
  // ending "DqA==".
  EXPECT_EQ(WCalDavClient::Basic("anna", "è"), "Basic YW5uYTrDqA==");
  // No line break, an empty user name or no secret at all still yields a client, but one without a
  // callback, so its requests carry no credentials.
  for (std::string k : {"caldav-2", "caldav-3", "assente"}) EXPECT_FALSE(a.servizio->Client(a.http, k)->Autorizzazione) << k;
  // Google: bearer tokens from the refresh token, a rotated one stored with its prefix.
  auto google = a.servizio->Client(a.http, "caldav-google-1");
  ASSERT_TRUE(google->Autorizzazione);
  EXPECT_EQ(google->Autorizzazione({}, false), "Bearer A1");
  EXPECT_EQ(google->Autorizzazione({}, false), "Bearer A1");
  EXPECT_EQ(a.segreti.m["caldav-google-1"], "google\nR2");
  EXPECT_EQ(google->Autorizzazione({}, true), "Bearer A2");
  // Two entries for three calls: the second call was served from the cache, and the forced renewal
  // used R2, the rotated token, instead of the original G1.
  EXPECT_EQ(a.rinnoviRicevuti, (std::vector<std::string>{"G1", "R2"}));
  // Without Google sign-in a Google secret gives no credentials at all.
  WCalRemoto senzaGoogle(&a.segreti, std::nullopt, std::nullopt);
  EXPECT_FALSE(senzaGoogle.Client(a.http, "caldav-google-1")->Autorizzazione);
}

TEST(WCalRemoto, GraphScartaIlTokenRifiutatoERiprovaUnaVolta) {
  Ambiente a;
  a.segreti.m["graph-k"] = "graph\nR1";
  // Refuses everything but the second token, so the first call with A1 gets a 401 and the client
  // has to ask for a renewal to succeed.
  velpeer::ServerHttps graph([](const RichiestaHttp& r) {
    if (r.Intestazione("Authorization") != "Bearer A2") return RispostaHttp{401, {}, ""};
    return RispostaHttp{200, {}, R"({"value":[{"id":"c1","name":"Calendario"}]})"};
  });
  auto client = a.servizio->Graph(a.http, "graph-k");
  EXPECT_EQ(client->Radice, "https://graph.example.test/v1.0");
  // Moves the client to the loopback server after the configured base has been checked; the
  // authorization set up by the service stays in place.
  client->Radice = graph.Url("/v1.0");
  auto c = client->CalendariAsync({});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(a.emessi, 2);
  // The cache holds the bare token, without the "Bearer " that the header adds, and A2 has taken
  // the place of the refused A1.
  EXPECT_EQ(a.servizio->InCache("graph-k"), "A2");
}

TEST(WCalRemoto, ClientHttpDellaPassata) {
  Ambiente a;
  velpeer::ServerHttps s([](const RichiestaHttp&) { return RispostaHttp{200, {}, "ok"}; });
  // The new client takes its CA file from the service's options; without it the test server's
  // certificate would not be accepted and the request would fail.
  auto http = a.servizio->NuovoHttp();
  EXPECT_EQ(http->Get(s.Url("/")).Corpo, "ok");
  EXPECT_EQ(s.Richieste().at(0).Intestazione("User-Agent"), "Velastro/" + VelInfo::Versione());
}

}  // namespace cal_remoto_test
