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

// The account id holds a space, so expanding a template shows whether it is percent-encoded. The
// addresses are relative, with and without a leading slash, and the submission capability makes
// connecting ask for identities.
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

  // Keyed by method name. The returned text goes into the answer unparsed, so a handler must
  // return valid JSON. A method without a handler is answered with "unknownMethod". The map is not
  // guarded by m_, so tests change it between client calls.
  std::map<std::string, Metodo> Metodi;
  // Sent as the session body exactly as it stands, which lets tests serve text that is not JSON at
  // all.
  std::string Sessione = kSessione;
  // Statuses of the session GET by the scheme of its Authorization ("Basic", "Bearer").
  std::map<std::string, RispostaHttp> RisposteSessione;
  // Requests handled here still update UltimoCorpoApi, but they add nothing to Invocazioni,
  // because the recording is part of the dispatch that this replaces.
  std::function<RispostaHttp(const RichiestaHttp&)> Api;  // replaces the method dispatch when set

  // Copies the list under the lock. An entry is the method name, a space and the arguments written
  // back as JSON, so tests compare member order as well as values.
  std::vector<std::string> Invocazioni() {
    std::lock_guard g(m_);
    return invocazioni_;
  }
  // Holds the latest POST to "/api/"; session reads, uploads and downloads leave it unchanged.
  std::string UltimoCorpoApi() {
    std::lock_guard g(m_);
    return ultimoCorpo_;
  }
  velpeer::ServerHttps& Server() { return server_; }
  std::string Url(const std::string& p) const { return server_.Url(p); }

 private:
  // Routes by path. The two session paths are tested before the method is looked at, and whatever
  // matches no route ends in the 404 at the bottom.
  RispostaHttp Rispondi(const RichiestaHttp& r) {
    if (r.Percorso() == "/.well-known/jmap" || r.Percorso() == "/sessione") {
      std::string schema = r.Intestazione("Authorization").value_or("");
      // Keeps the text before the first space, so "Basic abc" becomes "Basic". Without the header
      // the key is the empty string, and the normal session is returned unless a test registers
      // that key.
      schema = schema.substr(0, schema.find(' '));
      if (auto i = RisposteSessione.find(schema); i != RisposteSessione.end()) return i->second;
      return {200, {{"Content-Type", "application/json"}}, Sessione};
    }
    // The blob id is made from the body length, so "ciao!" gives "B-5" and a test can tell that
    // the uploaded bytes arrived. The account segment of the path is not checked here.
    if (r.Metodo == "POST" && r.Percorso().rfind("/carica/", 0) == 0)
      return {201, {}, R"({"accountId":"A 1","blobId":"B-)" + std::to_string(r.Corpo.size()) + R"(","size":1})"};
    // The body repeats the raw request target, so the caller sees how the client encoded the
    // download template.
    if (r.Metodo == "GET" && r.Percorso().rfind("/scarica/", 0) == 0) return {200, {}, "messaggio di " + r.Bersaglio};
    if (r.Metodo == "POST" && r.Percorso() == "/api/") {
      {
        std::lock_guard g(m_);
        // Saved before Api is consulted, so the body is available to tests that replace the
        // dispatch too.
        ultimoCorpo_ = r.Corpo;
      }
      if (Api) return Api(r);
      VelJsonValore richiesta = VelJsonValore::Leggi(r.Corpo);
      std::string risposte;
      // An invocation is the array [name, arguments, call id]. Answers are built in request order
      // and carry the same call id, which is how the client finds the answer it wants.
      for (const VelJsonValore& c : richiesta.Membro("methodCalls")->Elementi) {
        const std::string& nome = c.Elementi[0].Testo;
        const std::string& id = c.Elementi[2].Testo;
        {
          std::lock_guard g(m_);
          // Recorded before the handler runs, so calls that end in an error answer or have no
          // handler are in the list as well.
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
            // The name becomes "error" while the call id stays, so the client can still tie the
            // refusal to its call.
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
  // Declared last, so it is constructed after and destroyed before the mutex and the strings that
  // Rispondi uses.
  velpeer::ServerHttps server_{[this](const RichiestaHttp& r) { return Rispondi(r); }};
};

// Gives a test one fake server and a client that accepts its certificate. Nothing is connected
// yet, so a test can still change the session or the handlers before it calls Connetti or
// ConnettiAsync.
class WJmapClientProva : public ::testing::Test {
 protected:
  WJmapClientProva() {
    WHttp::Opzioni o;
    // The fake server's certificate comes from the test authority, so HTTPS to it would fail
    // verification without this file.
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    http_ = std::make_unique<WHttp>(o);
    client_ = std::make_unique<WJmapClient>(*http_);
  }

  // Connects through the Basic path and costs two requests: the session GET and the Identity/get
  // POST. The identity list mixes complete entries with one lacking an id and one lacking an
  // address. Handlers a test needs during connecting have to be set before this call.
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

  // The order matters on destruction: client_ goes first, then the http_ it was built on, then the
  // server both were talking to.
  WJmapFinto finto_;
  std::unique_ptr<WHttp> http_;
  std::unique_ptr<WJmapClient> client_;
};

// Flattens a failure into one comparable line. A missing Tipo or Stato is written "-", so a bare
// status failure reads "GET 500 | - | 500". Exceptions of another kind get the prefix "altro: ",
// which keeps them from matching an expected JMAP failure by accident.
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
  // A call that unexpectedly succeeds yields this text, so the comparison fails and shows what
  // happened.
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
  // The base carries a user, a port, a path and a query, to show which of them survive. User and
  // port do; the path and the query are dropped.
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
  // "jmap/api" is resolved from the root of the host, not from "/.well-known/". An empty address
  // stays empty, so a session without an upload address does not end up with the server root in
  // its place.
  for (const auto& c : casi) EXPECT_EQ(WJmapClient::Assoluto(c.url, s), c.atteso) << c.url;
}

// Traced for "~/~1": escaping "~" first gives "~0/~01", then escaping "/" gives "~0~1~01". In the
// opposite order the "~" of a new "~1" would be escaped once more.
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
  // Both statuses mean refused credentials and lead to the second attempt with the password as a
  // bearer token.
  for (int stato : {401, 403}) {
    // A server of its own for each status, so the recorded requests start from none.
    WJmapFinto finto;
    finto.RisposteSessione["Basic"] = {stato, {}, ""};
    finto.Metodi["Identity/get"] = [](const VelJsonValore&) { return std::string(R"({"list":[]})"); };
    WJmapClient c(*http_);
    c.ConnettiAsync(finto.Url("/sessione"), "utente", "segreta");
    EXPECT_EQ(c.Autorizzazione, "Bearer segreta");
    std::vector<std::string> a;
    for (const auto& r : finto.Server().Richieste()) a.push_back(r.Intestazione("Authorization").value_or("-"));
    // Three requests in order: the refused Basic GET, the GET repeated with Bearer, and the
    // Identity/get POST. The last one shows that the scheme that worked is kept for later calls.
    EXPECT_EQ(a, (std::vector<std::string>{"Basic " + CodificaBase64(std::string("utente:segreta")), "Bearer segreta",
                                           "Bearer segreta"}))
        << stato;
  }
}

TEST_F(WJmapClientProva, Errore500SenzaTentativoBearer) {
  // A 500 says nothing about the credentials, so there is no second attempt and the first failure
  // is reported. With an empty body the message ends at the status, without a colon.
  finto_.RisposteSessione["Basic"] = {500, {}, ""};
  EXPECT_EQ(Fallimento([&] { client_->ConnettiAsync(finto_.Url("/sessione"), "utente", "segreta"); }),
            "GET 500 | - | 500");
  EXPECT_EQ(finto_.Server().Richieste().size(), 1u);
}

TEST_F(WJmapClientProva, BearerRifiutatoAncheLuiFallisce) {
  finto_.RisposteSessione["Basic"] = {401, {}, ""};
  // The failure reported is that of the second attempt, including its body. The two recorded
  // requests show that the client stops there.
  finto_.RisposteSessione["Bearer"] = {401, {}, "{\"detail\":\"token scaduto\"}"};
  EXPECT_EQ(Fallimento([&] { client_->ConnettiAsync(finto_.Url("/sessione"), "utente", "segreta"); }),
            "GET 401: {\"detail\":\"token scaduto\"} | - | 401");
  EXPECT_EQ(finto_.Server().Richieste().size(), 2u);
}

TEST_F(WJmapClientProva, SessioneConUrlRelativiEIdentita) {
  Connetti();
  EXPECT_EQ(client_->Autorizzazione, "Basic " + CodificaBase64(std::string("utente:segreta")));
  EXPECT_EQ(client_->AccountId, "A 1");
  // The address without a path; the relative session addresses are expected to be attached to it.
  const std::string base = finto_.Url("");
  EXPECT_EQ(client_->UrlApi, base + "/api/");
  // The template placeholders keep their braces here. They are filled in when a download is made,
  // not while connecting.
  EXPECT_EQ(client_->UrlDownload, base + "/scarica/{accountId}/{blobId}/{name}?t={type}");
  EXPECT_EQ(client_->UrlUpload, base + "/carica/{accountId}/");
  EXPECT_TRUE(client_->PuoInviare);
  using I = WJmapClient::WJmapIdentita;
  // The entry without an id is left out, since a submission could not refer to it. The one without
  // an address stays, with an empty address.
  EXPECT_EQ(client_->Identita, (std::vector<I>{{"id-1", "primo@example.org"}, {"id-2", "Utente@Example.org"}, {"id-3", ""}}));
  // The whole body is compared, so the order of members is fixed too. The submission capability is
  // listed in "using" because Identity/get belongs to it.
  EXPECT_EQ(finto_.UltimoCorpoApi(),
            R"({"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"],)"
            R"("methodCalls":[["Identity/get",{"accountId":"A 1","ids":null},"i"]]})");
  auto api = finto_.Server().Richieste().back();
  EXPECT_EQ(api.Intestazione("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(WJmapClientProva, SessioneSenzaInvioNonChiedeIdentita) {
  // The capabilities lack submission and there is no uploadUrl. The client then connects with a
  // single request, skips Identity/get and leaves UrlUpload empty.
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

TEST_F(WJmapClientProva, AccountSenzaInvioSiConnetteLoStesso) {
  // The session announces submission, but the account refuses the identity call with this type.
  // That is read as an account that cannot send: connecting succeeds, with PuoInviare false and no
  // identities.
  finto_.Metodi["Identity/get"] = [](const VelJsonValore&) -> std::string {
    throw WJmapFinto::Errore{R"({"type":"accountNotSupportedByMethod"})"};
  };
  client_->ConnettiAsync(finto_.Url("/sessione"), "u", "p");
  EXPECT_FALSE(client_->PuoInviare);
  EXPECT_TRUE(client_->Identita.empty());
  EXPECT_EQ(Fallimento([&] { (void)client_->InviaAsync("x", "a@b", {"c@d"}, "mb"); }),
            "il server JMAP non permette l'invio | forbidden | -");
  // Any other refusal of Identity/get still fails connecting.
  finto_.Metodi["Identity/get"] = [](const VelJsonValore&) -> std::string {
    throw WJmapFinto::Errore{R"({"type":"serverFail"})"};
  };
  // A new client, so nothing learned from the first connection affects the outcome.
  WJmapClient altro(*http_);
  EXPECT_EQ(Fallimento([&] { altro.ConnettiAsync(finto_.Url("/sessione"), "u", "p"); }),
            "JMAP: serverFail | serverFail | -");
}

TEST_F(WJmapClientProva, SessioniMalformate) {
  // The bodies fall into three groups: JSON without a usable mail account, JSON without a text
  // apiUrl, and bodies that the reader refuses. The account is checked first, so an array or a
  // plain string at the top level is reported as a missing account.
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
         // The array is flat and holds 2,100,001 numbers in roughly 4 MB, so it is the count of
         // values that stops the reader. The case before it has few values but nests 200 arrays,
         // so there the depth does.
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
    // Only the start is compared, because some expected texts leave out the reader's own detail
    // that follows the colon. The printed body is cut to 80 characters since one of them is
    // megabytes long.
    EXPECT_EQ(f.substr(0, c.atteso.size()), c.atteso) << c.corpo.substr(0, 80);
  }
}

TEST_F(WJmapClientProva, CredenzialiNonVannoSuHttpInChiaro) {
  // Nothing is sent to a plain-http session address elsewhere than on this machine.
  EXPECT_EQ(Fallimento([&] { client_->ConnettiAsync("http://mail.example.invalid/jmap", "u", "p"); }),
            "il server JMAP non usa https: le credenziali non vengono inviate | - | -");
  // An https session that names a plain-http API elsewhere: the call fails before sending.
  finto_.Sessione = R"({"primaryAccounts":{"urn:ietf:params:jmap:mail":"a"},"apiUrl":"http://mail.example.invalid/api"})";
  // Connecting succeeds: the session itself is on https and announces no submission, so the API
  // address is not used yet. It is checked when the first call needs it.
  client_->ConnettiAsync(finto_.Url("/sessione"), "u", "p");
  EXPECT_EQ(Fallimento([&] { (void)client_->CaselleAsync(); }),
            "il server JMAP non usa https: le credenziali non vengono inviate | - | -");
  // The one request is the session GET; the refused mailbox call did not reach this server.
  EXPECT_EQ(finto_.Server().Richieste().size(), 1u);
}

TEST_F(WJmapClientProva, ErroreTraRisposteBuone) {
  Connetti();
  // The error answers the call "g" between a good "q" and an unrelated "x". The whole operation
  // has to fail, even though the answers around it are usable.
  struct Caso {
    std::string errore;
    std::string atteso;
  } casi[] = {
      {R"({"type":"serverFail","description":"disco pieno"})", "JMAP: serverFail (disco pieno) | serverFail | -"},
      {R"({"type":"accountNotFound"})", "JMAP: accountNotFound | accountNotFound | -"},
      {R"({"description":5})", "JMAP: error | error | -"},
      {R"("non un oggetto")", "JMAP: error | error | -"},
  };
  // A missing type, or arguments that are not an object, fall back to the word "error". A
  // description that is not text, such as 5, is left out of the message.
  for (const auto& c : casi) {
    finto_.Api = [&](const RichiestaHttp&) {
      return RispostaHttp{200, {}, R"({"methodResponses":[["Email/query",{"ids":["a"]},"q"],["error",)" + c.errore +
                                       R"(,"g"],["Email/get",{"list":[]},"x"]]})"};
    };
    EXPECT_EQ(Fallimento([&] { (void)client_->TuttiAsync(); }), c.atteso);
  }
  // The answers after "q" have the wrong shape: one has a single element and the other holds
  // numbers. They are passed over, so the failure is the missing answer to "g", not a crash on an
  // absent element.
  finto_.Api = [](const RichiestaHttp&) {
    return RispostaHttp{200, {}, R"({"methodResponses":[["Email/query",{"ids":[]},"q"],["error"],[1,2,3]]})"};
  };
  EXPECT_EQ(Fallimento([&] { (void)client_->TuttiAsync(); }), "risposta JMAP senza il metodo g | - | -");
  // Here methodResponses is an object instead of an array, which counts as having no answers.
  finto_.Api = [](const RichiestaHttp&) { return RispostaHttp{200, {}, R"({"methodResponses":{"q":1}})"}; };
  EXPECT_EQ(Fallimento([&] { (void)client_->CaselleAsync(); }), "risposta JMAP senza il metodo m | - | -");
}

TEST_F(WJmapClientProva, TestiDegliStatiHttp) {
  Connetti();
  std::string lungo;
  std::string primi200;
  // Each block is 9 characters but 10 bytes, because "à" takes two bytes in UTF-8. The expected
  // text is 22 blocks plus "àb", 22 * 9 + 2 = 200 characters, so the cut counts characters and
  // does not fall inside one.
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
  // An empty body adds no colon to the message. The 302, which carries no Location, is reported as
  // a failure like the others.
  for (const auto& c : casi) {
    finto_.Api = [&](const RichiestaHttp&) { return RispostaHttp{c.stato, {}, c.corpo}; };
    EXPECT_EQ(Fallimento([&] { (void)client_->CaselleAsync(); }), c.atteso);
  }
}


// ----- Mail operations -----

// The ids "m0".."m<n-1>" as a JSON array, from `da`.
std::string Ids(int da, int n) {
  // Ids(5, 2) gives ["m5","m6"], and a count of 0 gives an empty array, which the paging test uses
  // as its last page.
  std::string s = "[";
  for (int i = da; i < da + n; ++i) s += (i > da ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  return s + "]";
}

// Every message has one mailbox set to false and one keyword set to null beside those set to true.
// A correct reading keeps just "inbox" and "$seen".
std::string Messaggi(int da, int n) {
  std::string s = "[";
  for (int i = da; i < da + n; ++i)
    s += (i > da ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + R"(","blobId":"b)" + std::to_string(i) +
         R"(","mailboxIds":{"inbox":true,"x":false},"keywords":{"$seen":true,"$flagged":null}})";
  return s + "]";
}

TEST_F(WJmapClientProva, CaselleConRuoliENomiMancanti) {
  Connetti();
  // The list mixes good and damaged entries. The one without an id and the plain string are
  // skipped; the one without a name is shown under its id "n", and its numeric role counts as no
  // role.
  finto_.Metodi["Mailbox/get"] = [](const VelJsonValore&) {
    return std::string(R"({"list":[{"id":"i","name":"Inbox","parentId":null,"role":"inbox"},
      {"id":"s","name":"Inviata","parentId":"i","role":"sent"},{"name":"senza id"},{"id":"n","role":7},"x"]})");
  };
  using C = WJmapCasella;
  EXPECT_EQ(client_->CaselleAsync(), (std::vector<C>{{"i", "Inbox", std::nullopt, "inbox"},
                                                     {"s", "Inviata", "i", "sent"},
                                                     {"n", "n", std::nullopt, std::nullopt}}));
  // "ids" null asks for all the mailboxes, and the properties are limited to what WJmapCasella
  // holds.
  EXPECT_EQ(finto_.Invocazioni().back(),
            R"(Mailbox/get {"accountId":"A 1","ids":null,"properties":["id","name","parentId","role"]})");
}

TEST_F(WJmapClientProva, ListaCompletaAPagine) {
  Connetti();
  // "total" of exactly 500: one page. No "total": read until a page has no ids.
  for (bool conTotale : {true, false}) {
    int pagine = 0;
    finto_.Api = [&](const RichiestaHttp& r) {
      VelJsonValore q = VelJsonValore::Leggi(r.Corpo).Membro("methodCalls")->Elementi[0].Elementi[1];
      // The JSON value keeps a number as its text, hence the conversion.
      int pos = std::stoi(q.Membro("position")->Testo);
      // With a total there are 500 ids at position 0 and none after. Without one, positions 0 and
      // 500 return 500 ids and position 1000 returns none. That gives one page in the first case
      // and three in the second, the third being the empty page that ends the reading.
      int n = conTotale ? (pos == 0 ? 500 : 0) : (pos < 1000 ? 500 : 0);
      ++pagine;
      std::string totale = conTotale ? R"(,"total":500)" : "";
      // The state carries the position, so the three pages report "st0", "st500" and "st1000" and
      // the test can see which one the client keeps.
      return RispostaHttp{200, {}, R"({"methodResponses":[["Email/query",{"ids":)" + Ids(pos, n) + totale +
                                       R"(},"q"],["Email/get",{"state":"st)" + std::to_string(pos) + R"(","list":)" +
                                       Messaggi(pos, n) + R"(},"g"]]})"};
    };
    auto [lista, stato] = client_->TuttiAsync();
    EXPECT_EQ(pagine, conTotale ? 1 : 3);
    ASSERT_EQ(lista.size(), conTotale ? 500u : 1000u);
    EXPECT_EQ(lista[7], (WJmapEmail{"m7", "b7", {"inbox"}, {"$seen"}}));
    EXPECT_EQ(stato, "st0");  // the first page's state
  }
  // This is the last request of the second round, hence position 1000. Email/get takes its ids
  // from the query's answer through "#ids", so a page costs one request instead of two.
  EXPECT_EQ(finto_.UltimoCorpoApi(),
            R"({"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"],"methodCalls":[["Email/query",)"
            R"({"accountId":"A 1","position":1000,"limit":500,"calculateTotal":true,"sort":[{"property":"receivedAt",)"
            R"("isAscending":false}]},"q"],["Email/get",{"accountId":"A 1","properties":["id","blobId","mailboxIds",)"
            R"("keywords","size"],"#ids":{"resultOf":"q","name":"Email/query","path":"/ids"}},"g"]]})");
  // A "total" beyond 32 bits is a format failure.
  finto_.Api = [](const RichiestaHttp&) {
    return RispostaHttp{200, {}, R"({"methodResponses":[["Email/query",{"ids":["a"],"total":4294967296},"q"],)"
                                 R"(["Email/get",{"list":[]},"g"]]})"};
  };
  // The first 28 characters are the fixed part of the message; the detail after the colon is left
  // open. 4294967296 is 2 to the 32nd, one more than an unsigned 32-bit number can hold.
  EXPECT_EQ(Fallimento([&] { (void)client_->TuttiAsync(); }).substr(0, 28), "risposta JMAP non leggibile:");
}

// Two rounds of changes are merged. Changed ids are a, b, c, d and e; c was destroyed, so a, b, d
// and e are read, each once, although a and b are reported twice. The number 7 is not an id and is
// ignored.
TEST_F(WJmapClientProva, ModificheCreateAggiornateEliminate) {
  Connetti();
  int richieste = 0;
  finto_.Metodi["Email/changes"] = [&](const VelJsonValore& a) {
    ++richieste;
    if (a.Membro("sinceState")->Testo == "s0")
      return std::string(R"({"oldState":"s0","newState":"s1","hasMoreChanges":true,)"
                         R"("created":["a","b","c"],"updated":["a","d"],"destroyed":["c"]})");
    // No "newState": the state stays at s1.
    return std::string(R"({"oldState":"s1","hasMoreChanges":false,"created":["e"],"updated":["b",7],"destroyed":["x","x"]})");
  };
  // Describes the requested messages except "d", and does not list "d" under "notFound" either.
  finto_.Metodi["Email/get"] = [](const VelJsonValore& a) {
    std::string lista = "[";
    for (const auto& id : a.Membro("ids")->Elementi)
      if (id.Testo != "d") lista += std::string(lista.size() > 1 ? "," : "") + R"({"id":")" + id.Testo + R"(","blobId":"b"})";
    return R"({"list":)" + lista + "]}";
  };
  WJmapModifiche m = client_->ModificheAsync("s0");
  // The first round announces more changes and the second does not, so there are exactly two
  // requests.
  EXPECT_EQ(richieste, 2);
  EXPECT_EQ(m.Stato, "s1");
  // Destroyed ids are passed on as reported, repeats included, so a caller has to cope with an id
  // that occurs twice.
  EXPECT_EQ(m.Eliminati, (std::vector<std::string>{"c", "x", "x"}));
  std::vector<std::string> letti;
  for (const auto& e : m.Messaggi) letti.push_back(e.Id);
  EXPECT_EQ(letti, (std::vector<std::string>{"a", "b", "e"}));
  // "d" was changed but Email/get neither describes it nor reports it gone.
  EXPECT_EQ(m.Omessi, std::vector<std::string>{"d"});
  auto inv = finto_.Invocazioni();
  // The last three calls are two Email/changes and one Email/get. The messages are thus read after
  // all the rounds, not after each one.
  EXPECT_EQ(inv[inv.size() - 3], R"(Email/changes {"accountId":"A 1","sinceState":"s0","maxChanges":500})");
  EXPECT_EQ(inv.back(),
            R"(Email/get {"accountId":"A 1","ids":["a","b","d","e"],"properties":["id","blobId","mailboxIds","keywords","size"]})");

  // Only destructions: no Email/get; no state given: sinceState null.
  finto_.Metodi["Email/changes"] = [](const VelJsonValore&) {
    // "k" was created and destroyed in the same span, so no message remains to be read.
    return std::string(R"({"newState":"s9","created":["k"],"destroyed":["k"]})");
  };
  const size_t prima = finto_.Invocazioni().size();
  m = client_->ModificheAsync(std::nullopt);
  EXPECT_TRUE(m.Messaggi.empty());
  EXPECT_EQ(finto_.Invocazioni().size(), prima + 1);
  EXPECT_EQ(finto_.Invocazioni().back(), R"(Email/changes {"accountId":"A 1","sinceState":null,"maxChanges":500})");
}

TEST_F(WJmapClientProva, EmailElencateMaNonDescritte) {
  Connetti();
  // The server lists m0..m4; Email/get describes m0 and m3, reports m1 as gone, describes m2
  // without a blob and leaves m4 out: m2 and m4 are still on the server, unread.
  const std::string get =
      R"({"state":"st","list":[{"id":"m0","blobId":"b0"},{"id":"m2"},{"id":"m3","blobId":"b3"}],"notFound":["m1"]})";
  finto_.Api = [&](const RichiestaHttp& r) {
    // TuttiAsync sends query and get together, while LeggiAsync sends get alone. The body tells
    // them apart, and the reply has to hold an answer for each call that was made.
    const bool elenco = r.Corpo.find("Email/query") != std::string::npos;
    return RispostaHttp{200, {}, elenco ? R"({"methodResponses":[["Email/query",{"ids":)" + Ids(0, 5) +
                                              R"(,"total":5},"q"],["Email/get",)" + get + R"(,"g"]]})"
                                        : R"({"methodResponses":[["Email/get",)" + get + R"(,"g"]]})"};
  };
  std::vector<std::string> omessi;
  auto [lista, stato] = client_->TuttiAsync(omessi, {});
  EXPECT_EQ(lista.size(), 2u);
  // Of the five ids, m0 and m3 are read and m1 is reported gone. The remaining m2 and m4 go into
  // omessi, so a caller does not mistake them for deleted messages.
  EXPECT_EQ(omessi, (std::vector<std::string>{"m2", "m4"}));
  std::vector<WJmapEmail> letti;
  // Emptied so that the next comparison sees what LeggiAsync adds by itself.
  omessi.clear();
  client_->LeggiAsync({"m0", "m1", "m2", "m3", "m4"}, letti, omessi, {});
  EXPECT_EQ(letti.size(), 2u);
  EXPECT_EQ(omessi, (std::vector<std::string>{"m2", "m4"}));
}

TEST_F(WJmapClientProva, ModificheInBlocchiDiLimite) {
  Connetti();
  finto_.Metodi["Email/changes"] = [](const VelJsonValore&) {
    // 1001 is two full batches of 500 and one more, which shows that the short last batch is sent
    // too.
    return R"({"newState":"n","created":)" + Ids(0, 1001) + "}";
  };
  std::vector<size_t> lotti;
  finto_.Metodi["Email/get"] = [&](const VelJsonValore& a) {
    lotti.push_back(a.Membro("ids")->Elementi.size());
    return std::string(R"({"list":[]})");
  };
  (void)client_->ModificheAsync("s");
  EXPECT_EQ(lotti, (std::vector<size_t>{500, 500, 1}));
}

TEST_F(WJmapClientProva, ServerCheNonFiniscePiuHaUnLimite) {
  Connetti();
  // Lowered from its default so that the limit is reached after a few pages.
  client_->MaxElenco = 2000;
  int richieste = 0;
  // Pages that never end (no "total", never empty) and changes that never stop growing.
  finto_.Api = [&](const RichiestaHttp& r) {
    ++richieste;
    if (r.Corpo.find("Email/changes") != std::string::npos)
      return RispostaHttp{200, {}, R"({"methodResponses":[["Email/changes",{"newState":"n","hasMoreChanges":true,)"
                                   R"("created":)" + Ids(0, 600) + "},\"c\"]]}"};
    // The same 500 ids come back whatever the position, so nothing in the answers would ever end
    // the reading.
    return RispostaHttp{200, {}, R"({"methodResponses":[["Email/query",{"ids":)" + Ids(0, 500) +
                                     R"(},"q"],["Email/get",{"list":)" + Messaggi(0, 500) + R"(},"g"]]})"};
  };
  EXPECT_EQ(Fallimento([&] { (void)client_->TuttiAsync(); }),
            "elenco JMAP troppo lungo: oltre 2000 messaggi | - | -");
  // Four pages bring exactly 2000 messages, which is still allowed; the fifth brings 2500 and
  // fails.
  EXPECT_EQ(richieste, 5);
  // The rounds repeat the same 600 ids, yet the limit is reached. It therefore counts the ids
  // reported, not the distinct ones: the fourth round makes 2400.
  EXPECT_EQ(Fallimento([&] { (void)client_->ModificheAsync("s"); }),
            "modifiche JMAP troppo numerose: oltre 2000 | - | -");
}

TEST(WJmapClientSenzaConnessione, OgniOperazioneFallisce) {
  WHttp http;
  // ConnettiAsync is not called, so the client has no account and no addresses. A listing, a
  // download and an import must then end in WErrore.
  WJmapClient c(http);
  EXPECT_THROW((void)c.CaselleAsync(), WErrore);
  EXPECT_THROW((void)c.ScaricaAsync("b"), WErrore);
  EXPECT_THROW((void)c.ImportaAsync("x", "m", {}), WErrore);
}

TEST_F(WJmapClientProva, ModificheNonCalcolabili) {
  Connetti();
  // The server can refuse when the state is too old for it to work out the changes. Tipo keeps the
  // server's word, which lets a caller tell this case from other failures.
  finto_.Metodi["Email/changes"] = [](const VelJsonValore&) -> std::string {
    throw WJmapFinto::Errore{R"({"type":"cannotCalculateChanges"})"};
  };
  EXPECT_EQ(Fallimento([&] { (void)client_->ModificheAsync("vecchio"); }),
            "JMAP: cannotCalculateChanges | cannotCalculateChanges | -");
}

TEST_F(WJmapClientProva, AltreModificheSenzaFineSiFermanoAMille) {
  Connetti();
  int richieste = 0;
  finto_.Metodi["Email/changes"] = [&](const VelJsonValore&) {
    ++richieste;
    // Each round has a new state and still claims that more follows.
    return R"({"newState":"n)" + std::to_string(richieste) + R"(","hasMoreChanges":true,"created":[],"updated":[],"destroyed":["d"]})";
  };
  WJmapModifiche m = client_->ModificheAsync("s");
  // After 1000 rounds the client returns what it has instead of failing. The state is that of the
  // last round, so a later call can continue from "n1000" without losing changes.
  EXPECT_EQ(richieste, 1000);
  EXPECT_EQ(m.Stato, "n1000");
  EXPECT_EQ(m.Eliminati.size(), 1000u);
}

TEST_F(WJmapClientProva, ParoleChiaveSpostamentiEliminazioni) {
  Connetti();
  // Answers by id: "via" is already gone, "mio" and "ro" may not be changed, and other ids
  // succeed. "notDestroyed" is null on success, which must be read as no refusals.
  finto_.Metodi["Email/set"] = [](const VelJsonValore& a) {
    if (const VelJsonValore* d = a.Membro("destroy")) {
      const std::string& id = d->Elementi[0].Testo;
      if (id == "via") return std::string(R"({"notDestroyed":{"via":{"type":"notFound"}}})");
      if (id == "mio") return std::string(R"({"notDestroyed":{"mio":{"type":"forbidden"}}})");
      return R"({"destroyed":[")" + id + R"("],"notDestroyed":null})";
    }
    if (a.Membro("update")->Membri[0].first == "ro")
      return std::string(R"({"notUpdated":{"ro":{"type":"forbidden","description":"sola lettura"}}})");
    // The refusal listed here concerns another id, so the change to m1 still counts as done.
    return std::string(R"({"updated":{"m1":null},"notUpdated":{"altro":{"type":"notFound"}}})");
  };
  client_->ParolaChiaveAsync("m1", "$flagged", true);
  client_->ParolaChiaveAsync("m1", "a/b~c", false);
  client_->SpostaAsync("m1", "cestino");
  client_->EliminaAsync("m1");
  // Must not throw: a message that the server no longer has is already in the wanted condition.
  client_->EliminaAsync("via");
  auto inv = finto_.Invocazioni();
  ASSERT_GE(inv.size(), 5u);
  // A keyword is changed by a patch on its own path, true to set it and null to remove it, so the
  // other keywords of the message are untouched. The name goes through the pointer escaping, hence
  // "a~1b~0c" in the next call.
  EXPECT_EQ(inv[inv.size() - 5], R"(Email/set {"accountId":"A 1","update":{"m1":{"keywords/$flagged":true}}})");
  EXPECT_EQ(inv[inv.size() - 4], R"(Email/set {"accountId":"A 1","update":{"m1":{"keywords/a~1b~0c":null}}})");
  // The whole mailboxIds object is replaced, which takes the message out of every mailbox other
  // than the target.
  EXPECT_EQ(inv[inv.size() - 3], R"(Email/set {"accountId":"A 1","update":{"m1":{"mailboxIds":{"cestino":true}}}})");
  EXPECT_EQ(inv[inv.size() - 2], R"(Email/set {"accountId":"A 1","destroy":["m1"]})");
  EXPECT_EQ(Fallimento([&] { client_->EliminaAsync("mio"); }), "JMAP: forbidden | forbidden | -");
  EXPECT_EQ(Fallimento([&] { client_->ParolaChiaveAsync("ro", "$seen", true); }),
            "JMAP: forbidden (sola lettura) | forbidden | -");
}

TEST_F(WJmapClientProva, CaselleCreateRinominateEliminate) {
  Connetti();
  std::string creata = R"({"created":{"c":{"id":"nuova"}}})";
  // Refusals name "x" alone, so the same answers mean success for "y". The text for creations is
  // captured by reference, and the loop at the end changes it between calls.
  finto_.Metodi["Mailbox/set"] = [&](const VelJsonValore& a) {
    if (a.Membro("create")) return creata;
    if (a.Membro("update")) return std::string(R"({"notUpdated":{"x":{"type":"invalidProperties"}}})");
    return std::string(R"({"notDestroyed":{"x":{"type":"mailboxHasChild","description":"ha figli"}}})");
  };
  EXPECT_EQ(client_->CreaCasellaAsync(std::nullopt, "Progetti"), "nuova");
  EXPECT_EQ(finto_.Invocazioni().back(),
            R"(Mailbox/set {"accountId":"A 1","create":{"c":{"name":"Progetti","parentId":null}}})");
  EXPECT_EQ(client_->CreaCasellaAsync("p", "Sotto"), "nuova");
  EXPECT_EQ(finto_.Invocazioni().back(), R"(Mailbox/set {"accountId":"A 1","create":{"c":{"name":"Sotto","parentId":"p"}}})");
  client_->RinominaCasellaAsync("y", "Nuovo nome");
  EXPECT_EQ(finto_.Invocazioni().back(), R"(Mailbox/set {"accountId":"A 1","update":{"y":{"name":"Nuovo nome"}}})");
  client_->EliminaCasellaAsync("y");
  // Without onDestroyRemoveEmails the server would refuse to destroy a mailbox that still holds
  // messages.
  EXPECT_EQ(finto_.Invocazioni().back(),
            R"(Mailbox/set {"accountId":"A 1","destroy":["y"],"onDestroyRemoveEmails":true})");
  EXPECT_EQ(Fallimento([&] { client_->RinominaCasellaAsync("x", "n"); }), "JMAP: invalidProperties | invalidProperties | -");
  EXPECT_EQ(Fallimento([&] { client_->EliminaCasellaAsync("x"); }),
            "JMAP: mailboxHasChild (ha figli) | mailboxHasChild | -");
  // The reason is the type, a space and the description, so the first case ends in a space because
  // it has no description. When no reason is given for the creation id "c", the message has "?" in
  // its place. A "created" entry without an id counts as not created.
  struct Caso {
    std::string risposta;
    std::string atteso;
  } casi[] = {
      {R"({"created":null,"notCreated":{"c":{"type":"invalidArguments"}}})", "casella non creata: invalidArguments "},
      {R"({"created":{},"notCreated":{"c":{"type":"forbidden","description":"quota"}}})", "casella non creata: forbidden quota"},
      {R"({"created":{"c":{"name":"senza id"}}})", "casella non creata: ?"},
      {R"({"notCreated":null})", "casella non creata: ?"},
      {R"({"notCreated":{"altro":{"type":"x"}}})", "casella non creata: ?"},
  };
  for (const auto& c : casi) {
    creata = c.risposta;
    EXPECT_EQ(Fallimento([&] { (void)client_->CreaCasellaAsync(std::nullopt, "n"); }), c.atteso + " | notCreated | -");
  }
}

TEST_F(WJmapClientProva, ImportazioneInBozze) {
  Connetti();
  std::string risposta = R"({"created":{"e":{"id":"M1","blobId":"B-5"}}})";
  finto_.Metodi["Email/import"] = [&](const VelJsonValore&) { return risposta; };
  // "$draft" is given twice, but keywords are the keys of a JSON object, so the request below has
  // it once.
  EXPECT_EQ(client_->ImportaAsync("ciao!", "bozze", {"$draft", "$seen", "$draft"}), "M1");
  auto richieste = finto_.Server().Richieste();
  // The upload comes just before the final Email/import request.
  const auto& carica = richieste[richieste.size() - 2];
  // The space of "A 1" is percent-encoded when the upload template is filled in.
  EXPECT_EQ(carica.Bersaglio, "/carica/A%201/");
  EXPECT_EQ(carica.Intestazione("Content-Type"), "message/rfc822");
  EXPECT_EQ(carica.Corpo, "ciao!");
  // "B-5" is the id the upload returned for the five bytes of "ciao!", so the import refers to
  // what was just stored.
  EXPECT_EQ(finto_.Invocazioni().back(),
            R"(Email/import {"accountId":"A 1","emails":{"e":{"blobId":"B-5","mailboxIds":{"bozze":true},)"
            R"("keywords":{"$draft":true,"$seen":true}}}})");
  // The same bytes again, on a server that derives ids from content: the message it holds.
  risposta = R"({"created":null,"notCreated":{"e":{"type":"alreadyExists","existingId":"M1"}}})";
  EXPECT_EQ(client_->ImportaAsync("ciao!", "bozze", {}), "M1");
  risposta = R"({"notCreated":{"e":{"type":"invalidEmail","description":"vuoto"}}})";
  // Other refusals do fail. The empty message was still uploaded, so it is the server that judges
  // the content, not the client.
  EXPECT_EQ(Fallimento([&] { (void)client_->ImportaAsync("", "bozze", {}); }),
            "importazione rifiutata: invalidEmail vuoto | notCreated | -");
}

TEST_F(WJmapClientProva, UploadSenzaBlobId) {
  Connetti();
  // No route of the fake server matches this path, so the upload itself gets the 404 and no import
  // is attempted.
  client_->UrlUpload = finto_.Url("/altro/");
  EXPECT_EQ(Fallimento([&] { (void)client_->ImportaAsync("x", "b", {}); }), "POST 404: non trovato | - | 404");
  finto_.Api = [](const RichiestaHttp&) { return RispostaHttp{200, {}, R"({"blobId":7})"}; };
  // Sends the upload to the API address, where the replaced handler answers 200 with a numeric
  // blobId. A successful status is not enough: the id must be text.
  client_->UrlUpload = client_->UrlApi;
  EXPECT_EQ(Fallimento([&] { (void)client_->ImportaAsync("x", "b", {}); }), "upload senza blobId | - | -");
}

TEST_F(WJmapClientProva, DownloadConModello) {
  Connetti();
  client_->AccountId = "A 1";
  // The "/" in the blob id becomes %2F, since unencoded it would split the path into one more
  // segment. The client fills in the name and the type itself, and encodes the slash of the type
  // as well.
  EXPECT_EQ(client_->ScaricaAsync("G/1"), "messaggio di /scarica/A%201/G%2F1/messaggio.eml?t=message%2Frfc822");
  // Downloads carry the same credentials as the API calls.
  EXPECT_EQ(Autorizzazioni().back(), "Basic " + CodificaBase64(std::string("utente:segreta")));
}

TEST_F(WJmapClientProva, InvioConIdentitaECopiaInviata) {
  Connetti();
  finto_.Metodi["Email/import"] = [](const VelJsonValore&) { return std::string(R"({"created":{"e":{"id":"M9"}}})"); };
  // Captured by reference below, so a later assignment turns the accepted submission into a
  // refused one.
  std::string esito = R"({"created":{"s":{"id":"S1"}}})";
  finto_.Metodi["EmailSubmission/set"] = [&](const VelJsonValore&) { return esito; };
  finto_.Metodi["Email/set"] = [](const VelJsonValore&) { return std::string(R"({"destroyed":["M9"]})"); };
  // The case of the address does not matter; the Email/import files the copy as seen.
  EXPECT_EQ(client_->InviaAsync("corpo", "utente@EXAMPLE.org", {"a@example.org", "b@example.org", "a@example.org"}, "inviata"),
            "M9");
  // The order is fixed: the copy is filed first, because the submission refers to it by its id,
  // M9.
  auto inv = finto_.Invocazioni();
  EXPECT_EQ(inv[inv.size() - 2],
            R"(Email/import {"accountId":"A 1","emails":{"e":{"blobId":"B-5","mailboxIds":{"inviata":true},)"
            R"("keywords":{"$seen":true}}}})");
  // "id-2" was chosen by its address, compared without regard to case. The envelope keeps the
  // sender as the caller wrote it and the recipients in their order, with the repeated one still
  // there.
  EXPECT_EQ(inv.back(),
            R"(EmailSubmission/set {"accountId":"A 1","create":{"s":{"identityId":"id-2","emailId":"M9","envelope":)"
            R"({"mailFrom":{"email":"utente@EXAMPLE.org"},"rcptTo":[{"email":"a@example.org"},{"email":"b@example.org"},)"
            R"({"email":"a@example.org"}]}}}})");
  EXPECT_NE(finto_.UltimoCorpoApi().find("urn:ietf:params:jmap:submission"), std::string::npos);
  // An address no identity has: the first identity.
  (void)client_->InviaAsync("corpo", "altro@example.org", {"a@example.org"}, "inviata");
  EXPECT_NE(finto_.Invocazioni().back().find(R"("identityId":"id-1")"), std::string::npos);
  // A refused submission destroys the filed copy, then fails with the reason.
  esito = R"({"created":null,"notCreated":{"s":{"type":"forbiddenFrom","description":"mittente non ammesso"}}})";
  // No identity has this address, so the submission goes out with the first identity and the
  // server's refusal decides the outcome.
  EXPECT_EQ(Fallimento([&] { (void)client_->InviaAsync("corpo", "x@example.org", {"a@example.org"}, "inviata"); }),
            "invio rifiutato: forbiddenFrom mittente non ammesso | notCreated | -");
  // Without this step the sent folder would show a message that did not leave.
  EXPECT_EQ(finto_.Invocazioni().back(), R"(Email/set {"accountId":"A 1","destroy":["M9"]})");
  // When that destruction fails too, its failure is the one reported.
  finto_.Metodi["Email/set"] = [](const VelJsonValore&) {
    return std::string(R"({"notDestroyed":{"M9":{"type":"forbidden"}}})");
  };
  // The leftover copy is what the user can still find on the server, and the message about the
  // refused submission is not shown in this case.
  EXPECT_EQ(Fallimento([&] { (void)client_->InviaAsync("corpo", "x@example.org", {"a@example.org"}, "inviata"); }),
            "JMAP: forbidden | forbidden | -");
  // Without identities nothing is uploaded.
  client_->Identita.clear();
  // Counted before the call, so that the comparison afterwards also covers uploads, which
  // Invocazioni does not record.
  const size_t prima = finto_.Server().Richieste().size();
  EXPECT_EQ(Fallimento([&] { (void)client_->InviaAsync("corpo", "x@example.org", {"a@example.org"}, "inviata"); }),
            "nessuna identità di invio sul server | forbidden | -");
  EXPECT_EQ(finto_.Server().Richieste().size(), prima);
}

TEST_F(WJmapClientProva, InvioRifiutatoNonEliminaUnMessaggioGiaPresente) {
  Connetti();
  // The import finds the message already on the server and yields its id M0, so this send did not
  // create it.
  finto_.Metodi["Email/import"] = [](const VelJsonValore&) {
    return std::string(R"({"notCreated":{"e":{"type":"alreadyExists","existingId":"M0"}}})");
  };
  // A refusal that names no reason still counts as a refusal, because "created" is missing; the
  // message then shows "?".
  finto_.Metodi["EmailSubmission/set"] = [](const VelJsonValore&) { return std::string(R"({"notCreated":{}})"); };
  EXPECT_EQ(Fallimento([&] { (void)client_->InviaAsync("corpo", "x@example.org", {"a@example.org"}, "inviata"); }),
            "invio rifiutato: ? | notCreated | -");
  // The last call is the submission, with no Email/set after it. Destroying M0 would remove a
  // message that was there before the send.
  EXPECT_EQ(finto_.Invocazioni().back().rfind("EmailSubmission/set", 0), 0u);
}

TEST_F(WJmapClientProva, RisposteDiTipoSbagliato) {
  Connetti();
  // Wrong types anywhere give empty results or clear failures, never a crash.
  const char* risposte[] = {
      R"({"methodResponses":[["Mailbox/get",{"list":{"id":"x"}},"m"]]})",
      R"({"methodResponses":[["Mailbox/get",{"list":[1,null,[],{"id":5,"name":"x"}]},"m"]]})",
      R"({"methodResponses":[["Mailbox/get",null,"m"]]})",
      R"({"methodResponses":[["Mailbox/get",{"list":[{"id":"x","name":null,"parentId":3,"role":{}}]},"m"]]})",
  };
  for (const char* r : risposte) {
    finto_.Api = [&](const RichiestaHttp&) { return RispostaHttp{200, {}, r}; };
    auto c = client_->CaselleAsync();
    // The answers give no mailbox, with one exception: the last has a valid id, and its wrong
    // name, parent and role do not discard it.
    EXPECT_LE(c.size(), 1u) << r;
  }
  finto_.Api = [](const RichiestaHttp&) {
    return RispostaHttp{200, {}, R"({"methodResponses":[["Email/changes",{"created":"a","updated":[1,{"a":1}],)"
                                 R"("destroyed":null,"hasMoreChanges":"true","newState":5},"c"]]})"};
  };
  // A text instead of an array, and elements that are not text, give no ids. "hasMoreChanges" is
  // the string "true", not the JSON value, so it does not ask for another round.
  WJmapModifiche m = client_->ModificheAsync("s");
  EXPECT_TRUE(m.Messaggi.empty());
  EXPECT_TRUE(m.Eliminati.empty());
  // The numeric newState is ignored and the state passed in is kept, so a later call asks from the
  // same point again.
  EXPECT_EQ(m.Stato, "s");
}

}  // namespace wjmapclient_test
