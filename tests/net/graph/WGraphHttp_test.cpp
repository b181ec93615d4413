// The Graph HTTP layer against a scripted fake Graph server in the test program (HTTPS, test CA).
// Throttling waits go to an injected sleeper: nothing really waits.

#include "net/graph/WGraphHttp.h"

#include <gtest/gtest.h>

#include <deque>

#include "foundation/base/WTempo.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace {

using namespace std::chrono_literals;
using velpeer::RispostaHttp;

// The handler inside server_ reads coda_ under m_, so both are declared before it: they exist when
// the server starts and outlive it when the fixture is torn down. A test queues its answers first,
// then calls the layer, then looks at what the server and the sleeper recorded.
class WGraphHttpProva : public ::testing::Test {
 protected:
  WGraphHttpProva() {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    http_ = std::make_unique<WHttp>(o);
  }
  // A layer over the fake with a counting token supplier and the recording sleeper.
  WGraphHttp Graph() {
    // The root is given with two trailing slashes, which the layer must drop: the address test
    // expects Base to end in "/v1.0". The supplier numbers its tokens, so a test can tell how
    // often it was asked. It captures the fixture, so the layer must not outlive it.
    WGraphHttp g(*http_, server_.Url("/v1.0//"),
                 [this](std::stop_token) { return "Bearer t" + std::to_string(++token_); });
    // Records each wait in seconds and returns at once, leaving the stop token unread.
    g.Dormi = [this](std::chrono::seconds s, std::stop_token) { attese_.push_back(s.count()); };
    return g;
  }
  // Replaces the whole queue, so answers left over from an earlier step cannot reach the next one.
  void Metti(std::vector<RispostaHttp> r) {
    std::lock_guard l(m_);
    coda_.assign(r.begin(), r.end());
  }

  std::mutex m_;
  std::deque<RispostaHttp> coda_;
  velpeer::ServerHttps server_{[this](const velpeer::RichiestaHttp&) {
    std::lock_guard l(m_);
    // A request beyond the script gets a 500, so an unexpected extra call shows up as an error.
    if (coda_.empty()) return RispostaHttp{500, {}, ""};
    RispostaHttp r = coda_.front();
    coda_.pop_front();
    return r;
  }};
  std::unique_ptr<WHttp> http_;
  int token_ = 0;
  std::vector<int64_t> attese_;
};

// Without a value the header is left out altogether, which is a different case from a header that
// is present but empty.
WHttpRisposta ConRitardo(std::optional<std::string> valore) {
  WHttpRisposta r;
  r.Stato = 429;
  if (valore) r.Intestazioni.emplace_back("Retry-After", *valore);
  return r;
}

TEST(WGraphHttpAttesa, RetryAfterLimitato) {
  const int64_t adesso = WTempo::DaUnixSecondi(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Caso {
    std::optional<std::string> valore;
    int64_t secondi;
  };
  // Dates are measured from 08:49:37: 08:50:07 gives 30 seconds, 08:49:00 is already past and is
  // raised to 1, and 08:59:37 is ten minutes away and is cut to 60. Plain numbers keep the same 1
  // to 60 range, even one too large for 64 bits. A missing, empty, negative or unreadable value
  // gives 5. The last two dates use the older HTTP forms.
  const std::vector<Caso> casi = {
      {"0", 1},
      {"7", 7},
      {"120", 60},
      {"99999999999999999999", 60},
      {std::nullopt, 5},
      {"", 5},
      {"-3", 5},
      {"abc", 5},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 1},
      {"Sunday, 06-Nov-94 08:49:57 GMT", 20},
      {"Sun Nov  6 08:59:37 1994", 60},
  };
  for (const auto& c : casi)
    EXPECT_EQ(WGraphHttp::Attesa(ConRitardo(c.valore), adesso).count(), c.secondi) << c.valore.value_or("(none)");
}

TEST_F(WGraphHttpProva, RitentaDopoLimitazioniEPoiFallisce) {
  // Three throttled answers and then a success: the waits must be 2 as asked, 5 for the missing
  // header, and 1 for the zero that is raised to the minimum.
  Metti({{429, {{"Retry-After", "2"}}, ""}, {503, {}, ""}, {429, {{"Retry-After", "0"}}, ""}, {200, {}, R"({"a":1})"}});
  WGraphHttp g = Graph();
  VelJsonValore v = g.GetAsync("/me", {}, "IdType=\"ImmutableId\"");
  EXPECT_EQ(WGraphHttp::Testo(v, "a"), std::nullopt);  // a number, not a string
  EXPECT_EQ(attese_, (std::vector<int64_t>{2, 5, 1}));
  auto r = server_.Richieste();
  ASSERT_EQ(r.size(), 4u);
  for (size_t i = 0; i < r.size(); ++i) {
    // The header is asked for again on every attempt.
    EXPECT_EQ(r[i].Intestazione("Authorization"), "Bearer t" + std::to_string(i + 1));
    EXPECT_EQ(r[i].Intestazione("Prefer"), "IdType=\"ImmutableId\"");
    EXPECT_EQ(r[i].Bersaglio, "/v1.0/me");
  }

  // The layer is kept, but the recorded requests and waits are cleared so that the counts below
  // belong to the second call alone.
  server_.Dimentica();
  attese_.clear();
  const std::string errore = R"({"error":{"code":"TooManyRequests","message":"Rallenta"}})";
  // Four attempts are the limit, with three waits between them. The fifth answer is a success that
  // must stay unused: one retry too many would reach it and the call would not throw.
  Metti({{429, {}, errore}, {429, {}, errore}, {429, {}, errore}, {429, {}, errore}, {200, {}, "{}"}});
  try {
    g.GetAsync("/me", {});
    ADD_FAILURE();
  } catch (const WGraphException& e) {
    EXPECT_EQ(e.Messaggio(), "GET 429: TooManyRequests Rallenta");
    EXPECT_EQ(e.Stato(), 429);
  }
  EXPECT_EQ(server_.Richieste().size(), 4u);
  EXPECT_EQ(attese_.size(), 3u);
  EXPECT_FALSE(server_.Richieste()[0].Intestazione("Prefer"));
}

TEST_F(WGraphHttpProva, ErroriCorpiVuotiEDocumentiNonLeggibili) {
  WGraphHttp g = Graph();
  struct Caso {
    RispostaHttp risposta;
    std::string messaggio;
    std::optional<int32_t> stato;
  };
  // Without a code the message still keeps the code's place, hence the two spaces after "GET
  // 400:". A body that is not JSON, or has no error object, adds nothing to the status. An
  // unreadable 200 is an error with no status, because HTTP itself succeeded.
  const std::vector<Caso> casi = {
      {{404, {}, R"({"error":{"code":"ErrorItemNotFound","message":"Not found"}})"},
       "GET 404: ErrorItemNotFound Not found",
       404},
      {{500, {}, ""}, "GET 500", 500},
      {{400, {}, R"({"error":{"message":"solo messaggio"}})"}, "GET 400:  solo messaggio", 400},
      {{400, {}, R"({"altro":1})"}, "GET 400", 400},
      {{502, {}, "<html>gateway</html>"}, "GET 502", 502},
      {{200, {}, "<html>non json</html>"}, "risposta di Graph non leggibile: ", std::nullopt},
  };
  for (const auto& c : casi) {
    Metti({c.risposta});
    try {
      g.GetAsync("/x", {});
      ADD_FAILURE() << c.messaggio;
    } catch (const WGraphException& e) {
      // The prefix is compared for every case and the full text only when there is a status: the
      // unreadable answer ends with further detail that the test does not fix.
      EXPECT_EQ(e.Messaggio().substr(0, c.messaggio.size()), c.messaggio);
      if (c.stato) {
        EXPECT_EQ(e.Messaggio(), c.messaggio);
      }
      EXPECT_EQ(e.Stato(), c.stato);
    }
  }
  // An empty body on success reads as an empty object, so callers can look up members without a
  // special case.
  Metti({{204, {}, ""}});
  VelJsonValore vuoto = g.JsonAsync("PATCH", "/me/messages/1", "{\"isRead\":true}", {});
  EXPECT_EQ(vuoto.Tipo, VelJsonLettore::Tipo::Oggetto);
  EXPECT_TRUE(vuoto.Membri.empty());
  auto r = server_.Richieste().back();
  EXPECT_EQ(r.Metodo, "PATCH");
  EXPECT_EQ(r.Intestazione("Content-Type"), "application/json");
  EXPECT_EQ(r.Corpo, "{\"isRead\":true}");

  // Deleting something already gone counts as done, so 404 is accepted; other failures such as 403
  // still throw.
  Metti({{404, {}, ""}});
  EXPECT_NO_THROW(g.EliminaAsync("/me/messages/1", {}));
  EXPECT_EQ(server_.Richieste().back().Metodo, "DELETE");
  Metti({{403, {}, ""}});
  EXPECT_THROW(g.EliminaAsync("/me/messages/1", {}), WGraphException);

  // Answers are read whole into memory: their size is capped (JSON more tightly than MIME).
  g.MaxJson = 1000;
  // The body is 2008 bytes against a cap of 1000. The refusal comes from the HTTP layer, so its
  // type is WHttpException and not WGraphException.
  Metti({{200, {}, "{\"a\":\"" + std::string(2000, 'x') + "\"}"}});
  EXPECT_THROW(g.GetAsync("/grande", {}), WHttpException);
  g.MaxCorpo = 10;
  // Eleven bytes against a cap of ten: one byte over is enough to refuse.
  Metti({{200, {}, std::string(11, 'x')}});
  EXPECT_THROW(g.ByteAsync("GET", "/mime", nullptr, std::nullopt, std::nullopt, {}), WHttpException);
  g.MaxCorpo = 1000;

  Metti({{200, {}, "abc"}});
  EXPECT_EQ(g.ByteAsync("POST", "/b", nullptr, std::nullopt, std::nullopt, {}), "abc");
  // The body goes by pointer, null meaning none. With no content type given, a body is sent as
  // plain bytes.
  std::string corpo = "\x01\x02";
  Metti({{200, {}, ""}});
  g.ByteAsync("POST", "/b", &corpo, std::nullopt, std::nullopt, {});
  EXPECT_EQ(server_.Richieste().back().Intestazione("Content-Type"), "application/octet-stream");
}

TEST_F(WGraphHttpProva, IndirizziEdAltriServer) {
  WGraphHttp g = Graph();
  EXPECT_EQ(g.Base, server_.Url("/v1.0"));
  EXPECT_EQ(g.Url("/me"), server_.Url("/v1.0/me"));
  EXPECT_EQ(g.Url("HTTPS://altro.example/x"), "HTTPS://altro.example/x");
  // A text shorter than any scheme is still relative, and it is appended as it stands, with no
  // slash put in.
  EXPECT_EQ(g.Url("htt"), server_.Url("/v1.0htt"));

  // An absolute link on the service root's own origin is followed (scheme and host in any case).
  Metti({{200, {}, "{}"}});
  std::string proprio = server_.Url("/v1.0/me/pagina2");
  proprio.replace(0, 5, "HTTPS");
  g.GetAsync(proprio, {});
  EXPECT_EQ(server_.Richieste().back().Bersaglio, "/v1.0/me/pagina2");

  // Links to any other origin never get the token: nothing is sent at all.
  int richiesteAltro = 0;
  velpeer::ServerHttps altro([&](const velpeer::RichiestaHttp&) {
    ++richiesteAltro;
    return RispostaHttp{200, {}, "{}"};
  });
  const std::string porta = std::to_string(server_.Porta());
  // Each link differs from the service root in one part of the origin: the port, the host, the
  // scheme, or user information placed before the host.
  for (const std::string& link :
       {altro.Url("/v1.0/me"), "https://127.0.0.2:" + porta + "/v1.0/me", "http://127.0.0.1:" + porta + "/v1.0/me",
        "https://u@127.0.0.1:" + porta + "/v1.0/me"}) {
    try {
      g.GetAsync(link, {});
      ADD_FAILURE() << link;
    } catch (const WGraphException& e) {
      EXPECT_EQ(e.Stato(), std::nullopt);
      EXPECT_EQ(e.Messaggio().rfind("indirizzo di Graph su un altro server: ", 0), 0u) << e.Messaggio();
    }
  }
  EXPECT_EQ(richiesteAltro, 0);
  // The single token belongs to the request to pagina2 above.
  EXPECT_EQ(token_, 1);  // the supplier was not even asked
}

TEST_F(WGraphHttpProva, AnnullamentoDuranteLAttesa) {
  Metti({{429, {{"Retry-After", "30"}}, ""}});
  // Built without a token supplier, so the request must carry no Authorization header, as the last
  // line checks.
  WGraphHttp g(*http_, server_.Url("/v1.0"));
  std::stop_source fonte;
  // The capture copies the real sleeper before the assignment replaces it. Asking for the stop
  // here puts the cancellation inside the wait without relying on timing.
  g.Dormi = [&, vero = g.Dormi](std::chrono::seconds s, std::stop_token st) {
    EXPECT_EQ(s.count(), 30);
    fonte.request_stop();
    vero(s, st);  // the real sleeper returns at once on the stop
  };
  EXPECT_THROW(g.GetAsync("/me", fonte.get_token()), WAnnullato);
  EXPECT_FALSE(server_.Richieste()[0].Intestazione("Authorization"));
}

TEST(WGraphHttpJson, AiutantiJson) {
  VelJsonValore v = WGraphHttp::Json(R"({"s":"x","n":1,"o":{},"value":[{"id":"a"},2],"nulla":null})");
  EXPECT_EQ(WGraphHttp::Testo(v, "s"), "x");
  EXPECT_EQ(WGraphHttp::Testo(v, "n"), std::nullopt);
  EXPECT_EQ(WGraphHttp::Testo(v, "nulla"), std::nullopt);
  EXPECT_EQ(WGraphHttp::Testo(v, "manca"), std::nullopt);
  // The second element is the number 2, not an object: a lookup in it gives nothing instead of
  // failing.
  EXPECT_EQ(WGraphHttp::Testo(v.Membro("value")->Elementi[1], "id"), std::nullopt);
  EXPECT_EQ(WGraphHttp::Valori(v).size(), 2u);
  // Anything but an array under "value", or a root that is not an object, yields an empty list.
  EXPECT_TRUE(WGraphHttp::Valori(WGraphHttp::Json(R"({"value":null})")).empty());
  EXPECT_TRUE(WGraphHttp::Valori(WGraphHttp::Json(R"({"value":{"id":"a"}})")).empty());
  EXPECT_TRUE(WGraphHttp::Valori(WGraphHttp::Json("[1]")).empty());
  EXPECT_TRUE(WGraphHttp::Json("").Membri.empty());
  EXPECT_EQ(WGraphHttp::Stringa(std::nullopt), "null");
  EXPECT_EQ(WGraphHttp::Stringa("a\"b<c>&'\n\\è"), R"("a\u0022b\u003Cc\u003E\u0026\u0027\n\\\u00E8")");
  EXPECT_EQ(WGraphHttp::Json(WGraphHttp::Stringa("a\"b<c>&'\n\\è")).Testo, "a\"b<c>&'\n\\è");
  EXPECT_EQ(WGraphHttp::Dettaglio(R"({"error":{"code":"C","message":"M"}})"), ": C M");
  // An "error" that is not an object still yields the separators, with code and message both
  // empty; a body that is not JSON yields nothing at all.
  EXPECT_EQ(WGraphHttp::Dettaglio(R"({"error":"testo"})"), ":  ");
  EXPECT_EQ(WGraphHttp::Dettaglio("nonjson"), "");
  EXPECT_EQ(WGraphHttp::Dettaglio(""), "");
}

}  // namespace
