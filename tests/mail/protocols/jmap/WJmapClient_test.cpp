// The JMAP client against a fake JMAP server in the test program (HTTPS with the test CA), for what
// a real server will not do on demand: refused Basic credentials, failing statuses, method errors,
// changes that cannot be calculated or never end, refused creations and submissions.

#include "mail/protocols/jmap/WJmapClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "foundation/base/WBase64.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace wjmapclient_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;

const char* const kSessione = R"({"primaryAccounts":{"urn:ietf:params:jmap:mail":"A 1"},
  "capabilities":{"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:submission":{}},
  "apiUrl":"/api/","downloadUrl":"scarica/{accountId}/{blobId}/{name}?t={type}",
  "uploadUrl":"/carica/{accountId}/"})";

// A fake JMAP server: the session, uploads and downloads, and one handler per method that turns
// the arguments of an invocation into the arguments of its answer (or throws Errore for an
// "error" answer). Every invocation and every request is recorded.
class WJmapFinto {
 public:
  struct Errore {
    std::string Argomenti;  // the JSON object of the "error" answer
  };
  using Metodo = std::function<std::string(const VelJsonValore& argomenti)>;

  std::map<std::string, Metodo> Metodi;
  std::string Sessione = kSessione;
  // Statuses of the session GET by the scheme of its Authorization ("Basic", "Bearer").
  std::map<std::string, RispostaHttp> RisposteSessione;
  std::function<RispostaHttp(const RichiestaHttp&)> Api;  // replaces the method dispatch when set

  std::vector<std::string> Invocazioni() {
    std::lock_guard g(m_);
    return invocazioni_;
  }
  std::string UltimoCorpoApi() {
    std::lock_guard g(m_);
    return ultimoCorpo_;
  }
  velpeer::ServerHttps& Server() { return server_; }
  std::string Url(const std::string& p) const { return server_.Url(p); }

 private:
  RispostaHttp Rispondi(const RichiestaHttp& r) {
    if (r.Percorso() == "/.well-known/jmap" || r.Percorso() == "/sessione") {
      std::string schema = r.Intestazione("Authorization").value_or("");
      schema = schema.substr(0, schema.find(' '));
      if (auto i = RisposteSessione.find(schema); i != RisposteSessione.end()) return i->second;
      return {200, {{"Content-Type", "application/json"}}, Sessione};
    }
    if (r.Metodo == "POST" && r.Percorso().rfind("/carica/", 0) == 0)
      return {201, {}, R"({"accountId":"A 1","blobId":"B-)" + std::to_string(r.Corpo.size()) + R"(","size":1})"};
    if (r.Metodo == "GET" && r.Percorso().rfind("/scarica/", 0) == 0) return {200, {}, "messaggio di " + r.Bersaglio};
    if (r.Metodo == "POST" && r.Percorso() == "/api/") {
      {
        std::lock_guard g(m_);
        ultimoCorpo_ = r.Corpo;
      }
      if (Api) return Api(r);
      VelJsonValore richiesta = VelJsonValore::Leggi(r.Corpo);
      std::string risposte;
      for (const VelJsonValore& c : richiesta.Membro("methodCalls")->Elementi) {
        const std::string& nome = c.Elementi[0].Testo;
        const std::string& id = c.Elementi[2].Testo;
        {
          std::lock_guard g(m_);
          invocazioni_.push_back(nome + " " + WJmapClient::Serializza(c.Elementi[1]));
        }
        std::string uno;
        auto i = Metodi.find(nome);
        if (i == Metodi.end()) {
          uno = R"(["error",{"type":"unknownMethod"},")" + id + "\"]";
        } else {
          try {
            uno = "[\"" + nome + "\"," + i->second(c.Elementi[1]) + ",\"" + id + "\"]";
          } catch (const Errore& e) {
            uno = "[\"error\"," + e.Argomenti + ",\"" + id + "\"]";
          }
        }
        risposte += (risposte.empty() ? "" : ",") + uno;
      }
      return {200, {{"Content-Type", "application/json"}}, R"({"methodResponses":[)" + risposte + R"(],"sessionState":"s"})"};
    }
    return {404, {}, "non trovato"};
  }

  std::mutex m_;
  std::vector<std::string> invocazioni_;
  std::string ultimoCorpo_;
  velpeer::ServerHttps server_{[this](const RichiestaHttp& r) { return Rispondi(r); }};
};

class WJmapClientProva : public ::testing::Test {
 protected:
  WJmapClientProva() {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    http_ = std::make_unique<WHttp>(o);
    client_ = std::make_unique<WJmapClient>(*http_);
  }

  void Connetti() {
    finto_.Metodi["Identity/get"] = [](const VelJsonValore&) {
      return std::string(R"({"accountId":"A 1","list":[{"id":"id-1","email":"primo@example.org"},
        {"email":"senza-id@example.org"},{"id":"id-2","email":"Utente@Example.org"},{"id":"id-3"}]})");
    };
    client_->ConnettiAsync(finto_.Url("/sessione"), "utente", "segreta");
  }

  // The "Authorization" values of every request received, in order.
  std::vector<std::string> Autorizzazioni() {
    std::vector<std::string> a;
    for (const auto& r : finto_.Server().Richieste()) a.push_back(r.Intestazione("Authorization").value_or("-"));
    return a;
  }

  WJmapFinto finto_;
  std::unique_ptr<WHttp> http_;
  std::unique_ptr<WJmapClient> client_;
};

std::string Dump(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const WJmapException& j) {
    return j.Messaggio() + " | " + j.Tipo().value_or("-") + " | " + (j.Stato() ? std::to_string(*j.Stato()) : "-");
  } catch (const std::exception& x) {
    return std::string("altro: ") + x.what();
  }
}

// "message | Tipo | Stato" of the failure of f.
std::string Fallimento(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return Dump(std::current_exception());
  }
  return "nessun errore";
}

TEST(WJmapClientTesti, UrlDiSessione) {
  struct Caso {
    const char* host;
    const char* url;
  } casi[] = {
      {"  mail.example.org//  ", "https://mail.example.org/.well-known/jmap"},
      {"mail.example.org:8443", "https://mail.example.org:8443/.well-known/jmap"},
      {"HTTPS://Mail.Example.org/jmap/session", "HTTPS://Mail.Example.org/jmap/session"},
      {" http://127.0.0.1:8080/s/ ", "http://127.0.0.1:8080/s/"},
  };
  for (const auto& c : casi) EXPECT_EQ(WJmapClient::UrlSessione(c.host), c.url) << c.host;
}

TEST(WJmapClientTesti, IndirizziAssoluti) {
  const std::string s = "https://u@mail.example.org:8443/.well-known/jmap?x=1";
  struct Caso {
    const char* url;
    const char* atteso;
  } casi[] = {
      {"/jmap/", "https://u@mail.example.org:8443/jmap/"},
      {"jmap/api", "https://u@mail.example.org:8443/jmap/api"},
      {"HtTpS://altro.example.org/api", "HtTpS://altro.example.org/api"},
      {"", ""},
  };
  for (const auto& c : casi) EXPECT_EQ(WJmapClient::Assoluto(c.url, s), c.atteso) << c.url;
}

TEST(WJmapClientTesti, PuntatoreJson) {
  EXPECT_EQ(WJmapClient::Puntatore("$seen"), "$seen");
  EXPECT_EQ(WJmapClient::Puntatore("a/b~c"), "a~1b~0c");
  // "~" first, so the escape of "/" is not escaped again.
  EXPECT_EQ(WJmapClient::Puntatore("~/~1"), "~0~1~01");
}

TEST(WJmapClientTesti, CredenzialiSoloSuHttps) {
  struct Caso {
    const char* url;
    bool sicuro;
  } casi[] = {
      {"https://mail.example.org/jmap", true},   {"HTTPS://mail.example.org/jmap", true},
      {"http://mail.example.org/jmap", false},   {"http://127.0.0.1:8080/jmap", true},
      {"http://127.9.0.1/jmap", true},           {"http://localhost/jmap", true},
      {"http://[::1]:80/jmap", true},            {"http://127.0.0.1.example.org/", false},
      {"http://127.0.0.1@evil.example.org/", false}, {"ftp://127.0.0.1/", false},
      {"", false},
  };
  for (const auto& c : casi) EXPECT_EQ(WJmapClient::IndirizzoSicuro(c.url), c.sicuro) << c.url;
}

TEST_F(WJmapClientProva, BasicRifiutatoPoiBearerPerOgniRichiesta) {
  for (int stato : {401, 403}) {
    WJmapFinto finto;
    finto.RisposteSessione["Basic"] = {stato, {}, ""};
    finto.Metodi["Identity/get"] = [](const VelJsonValore&) { return std::string(R"({"list":[]})"); };
    WJmapClient c(*http_);
    c.ConnettiAsync(finto.Url("/sessione"), "utente", "segreta");
    EXPECT_EQ(c.Autorizzazione, "Bearer segreta");
    std::vector<std::string> a;
    for (const auto& r : finto.Server().Richieste()) a.push_back(r.Intestazione("Authorization").value_or("-"));
    EXPECT_EQ(a, (std::vector<std::string>{"Basic " + CodificaBase64(std::string("utente:segreta")), "Bearer segreta",
                                           "Bearer segreta"}))
        << stato;
  }
}

TEST_F(WJmapClientProva, Errore500SenzaTentativoBearer) {
  finto_.RisposteSessione["Basic"] = {500, {}, ""};
  EXPECT_EQ(Fallimento([&] { client_->ConnettiAsync(finto_.Url("/sessione"), "utente", "segreta"); }),
            "GET 500 | - | 500");
  EXPECT_EQ(finto_.Server().Richieste().size(), 1u);
}

TEST_F(WJmapClientProva, BearerRifiutatoAncheLuiFallisce) {
  finto_.RisposteSessione["Basic"] = {401, {}, ""};
  finto_.RisposteSessione["Bearer"] = {401, {}, "{\"detail\":\"token scaduto\"}"};
  EXPECT_EQ(Fallimento([&] { client_->ConnettiAsync(finto_.Url("/sessione"), "utente", "segreta"); }),
            "GET 401: {\"detail\":\"token scaduto\"} | - | 401");
  EXPECT_EQ(finto_.Server().Richieste().size(), 2u);
}

TEST_F(WJmapClientProva, SessioneConUrlRelativiEIdentita) {
  Connetti();
  EXPECT_EQ(client_->Autorizzazione, "Basic " + CodificaBase64(std::string("utente:segreta")));
  EXPECT_EQ(client_->AccountId, "A 1");
  const std::string base = finto_.Url("");
  EXPECT_EQ(client_->UrlApi, base + "/api/");
  EXPECT_EQ(client_->UrlDownload, base + "/scarica/{accountId}/{blobId}/{name}?t={type}");
  EXPECT_EQ(client_->UrlUpload, base + "/carica/{accountId}/");
  EXPECT_TRUE(client_->PuoInviare);
  using I = WJmapClient::WJmapIdentita;
  EXPECT_EQ(client_->Identita, (std::vector<I>{{"id-1", "primo@example.org"}, {"id-2", "Utente@Example.org"}, {"id-3", ""}}));
  EXPECT_EQ(finto_.UltimoCorpoApi(),
            R"({"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"],)"
            R"("methodCalls":[["Identity/get",{"accountId":"A 1","ids":null},"i"]]})");
  auto api = finto_.Server().Richieste().back();
  EXPECT_EQ(api.Intestazione("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(WJmapClientProva, SessioneSenzaInvioNonChiedeIdentita) {
  finto_.Sessione = R"({"primaryAccounts":{"urn:ietf:params:jmap:mail":"a"},"apiUrl":"api",
    "capabilities":{"urn:ietf:params:jmap:mail":{}}})";
  client_->ConnettiAsync(finto_.Url("/sessione"), "u", "p");
  EXPECT_FALSE(client_->PuoInviare);
  EXPECT_TRUE(client_->Identita.empty());
  EXPECT_EQ(client_->UrlApi, finto_.Url("/api"));
  EXPECT_EQ(client_->UrlUpload, "");
  EXPECT_EQ(finto_.Server().Richieste().size(), 1u);
  // Sending is refused before anything is uploaded.
  EXPECT_EQ(Fallimento([&] { (void)client_->InviaAsync("x", "a@b", {"c@d"}, "mb"); }),
            "il server JMAP non permette l'invio | forbidden | -");
  EXPECT_EQ(finto_.Server().Richieste().size(), 1u);
}

TEST_F(WJmapClientProva, SessioniMalformate) {
  struct Caso {
    std::string corpo;
    std::string atteso;
  } casi[] = {
      {R"({"primaryAccounts":{"urn:ietf:params:jmap:contacts":"a"},"apiUrl":"/api"})",
       "il server JMAP non ha un account di posta | - | -"},
      {R"({"primaryAccounts":{"urn:ietf:params:jmap:mail":7},"apiUrl":"/api"})",
       "il server JMAP non ha un account di posta | - | -"},
      {R"({"primaryAccounts":["urn:ietf:params:jmap:mail"],"apiUrl":"/api"})",
       "il server JMAP non ha un account di posta | - | -"},
      {R"({"primaryAccounts":{"urn:ietf:params:jmap:mail":"a"}})", "sessione JMAP senza apiUrl | - | -"},
      {R"({"primaryAccounts":{"urn:ietf:params:jmap:mail":"a"},"apiUrl":["/api"]})", "sessione JMAP senza apiUrl | - | -"},
      {R"(["primaryAccounts"])", "il server JMAP non ha un account di posta | - | -"},
      {"\"testo\"", "il server JMAP non ha un account di posta | - | -"},
      {"", "risposta JMAP non leggibile: "},
      {"<html>", "risposta JMAP non leggibile: "},
      {R"({"apiUrl":"/api",})", "risposta JMAP non leggibile: "},
      {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", "risposta JMAP non leggibile: "},
      {[] {
         std::string s = "[";
         for (int i = 0; i < 2'100'000; ++i) s += "0,";
         return s + "0]";
       }(),
       "risposta JMAP non leggibile: troppi valori | - | -"},
  };
  for (const auto& c : casi) {
    finto_.Sessione = c.corpo;
    WJmapClient cl(*http_);
    std::string f = Fallimento([&] { cl.ConnettiAsync(finto_.Url("/sessione"), "u", "p"); });
    EXPECT_EQ(f.substr(0, c.atteso.size()), c.atteso) << c.corpo.substr(0, 80);
  }
}

TEST_F(WJmapClientProva, CredenzialiNonVannoSuHttpInChiaro) {
  // Nothing is sent to a plain-http session address elsewhere than on this machine.
  EXPECT_EQ(Fallimento([&] { client_->ConnettiAsync("http://mail.example.invalid/jmap", "u", "p"); }),
            "il server JMAP non usa https: le credenziali non vengono inviate | - | -");
  // An https session that names a plain-http API elsewhere: the call fails before sending.
  finto_.Sessione = R"({"primaryAccounts":{"urn:ietf:params:jmap:mail":"a"},"apiUrl":"http://mail.example.invalid/api"})";
  client_->ConnettiAsync(finto_.Url("/sessione"), "u", "p");
  EXPECT_EQ(Fallimento([&] { (void)client_->CaselleAsync(); }),
            "il server JMAP non usa https: le credenziali non vengono inviate | - | -");
  EXPECT_EQ(finto_.Server().Richieste().size(), 1u);
}

TEST_F(WJmapClientProva, ErroreTraRisposteBuone) {
  Connetti();
  struct Caso {
    std::string errore;
    std::string atteso;
  } casi[] = {
      {R"({"type":"serverFail","description":"disco pieno"})", "JMAP: serverFail (disco pieno) | serverFail | -"},
      {R"({"type":"accountNotFound"})", "JMAP: accountNotFound | accountNotFound | -"},
      {R"({"description":5})", "JMAP: error | error | -"},
      {R"("non un oggetto")", "JMAP: error | error | -"},
  };
  for (const auto& c : casi) {
    finto_.Api = [&](const RichiestaHttp&) {
      return RispostaHttp{200, {}, R"({"methodResponses":[["Email/query",{"ids":["a"]},"q"],["error",)" + c.errore +
                                       R"(,"g"],["Email/get",{"list":[]},"x"]]})"};
    };
    EXPECT_EQ(Fallimento([&] { (void)client_->TuttiAsync(); }), c.atteso);
  }
  finto_.Api = [](const RichiestaHttp&) {
    return RispostaHttp{200, {}, R"({"methodResponses":[["Email/query",{"ids":[]},"q"],["error"],[1,2,3]]})"};
  };
  EXPECT_EQ(Fallimento([&] { (void)client_->TuttiAsync(); }), "risposta JMAP senza il metodo g | - | -");
  finto_.Api = [](const RichiestaHttp&) { return RispostaHttp{200, {}, R"({"methodResponses":{"q":1}})"}; };
  EXPECT_EQ(Fallimento([&] { (void)client_->CaselleAsync(); }), "risposta JMAP senza il metodo m | - | -");
}

TEST_F(WJmapClientProva, TestiDegliStatiHttp) {
  Connetti();
  std::string lungo;
  std::string primi200;
  for (int i = 0; i < 30; ++i) lungo += "àbcdefghi";  // 270 characters
  for (int i = 0; i < 22; ++i) primi200 += "àbcdefghi";
  primi200 += "àb";
  struct Caso {
    int stato;
    std::string corpo;
    std::string atteso;
  } casi[] = {
      {503, "", "POST 503 | - | 503"},
      {400, lungo, "POST 400: " + primi200 + " | - | 400"},
      {302, "x", "POST 302: x | - | 302"},
  };
  for (const auto& c : casi) {
    finto_.Api = [&](const RichiestaHttp&) { return RispostaHttp{c.stato, {}, c.corpo}; };
    EXPECT_EQ(Fallimento([&] { (void)client_->CaselleAsync(); }), c.atteso);
  }
}

}  // namespace wjmapclient_test
