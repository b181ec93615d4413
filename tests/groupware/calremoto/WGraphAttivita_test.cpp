// The To Do client against a fake Graph server on loopback (HTTPS with the test CA), and its
// conversions from the documented member tables: importance, status, due day, body.

#include "groupware/calremoto/WGraphAttivita.h"

#include <gtest/gtest.h>

#include "net/http/WHttp.h"
#include "tests/peers/ClientHttpsProva.h"

namespace wgraph_attivita_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;

int64_t Giorno(int a, int m, int g, int h = 0, int mi = 0) { return WTempo::Ticks(WDataCivile{a, m, g, h, mi, 0, 0}); }

// The result is empty when the JSON yields no task, so a test that dereferences it at once relies
// on a string id in its JSON.
std::optional<WCalAttivita> Leggi(const std::string& json) { return WGraphAttivita::Attivita(VelJsonValore::Leggi(json)); }

TEST(WGraphAttivitaJson, LetturaDallaTabella) {
  struct Caso {
    std::string json;
    bool fatta;
    int32_t priorita;
    std::optional<int64_t> scadenza;
    std::string note;
  };
  // Status and importance match by exact case: "Completed" is not done and "HIGH" gives priority
  // 0. The due day is the date as written, never shifted by its zone, so 22:00 UTC on 30 June
  // stays 30 June. Members of the wrong type, as in row 10, fall back to defaults instead of
  // rejecting the task.
  const std::vector<Caso> casi = {
      {R"({"id":"1","status":"completed","importance":"high"})", true, 1, std::nullopt, ""},
      {R"({"id":"2","status":"inProgress","importance":"low"})", false, 9, std::nullopt, ""},
      {R"({"id":"3","status":"Completed","importance":"normal"})", false, 0, std::nullopt, ""},
      {R"({"id":"4","status":"waitingOnOthers","importance":"HIGH"})", false, 0, std::nullopt, ""},
      {R"({"id":"5","dueDateTime":{"dateTime":"2024-06-30T22:00:00.0000000","timeZone":"UTC"}})", false, 0,
       Giorno(2024, 6, 30), ""},
      {R"({"id":"6","dueDateTime":{"dateTime":"2024-07-01T00:00:00","timeZone":"Pacific Standard Time"}})", false, 0,
       Giorno(2024, 7, 1), ""},
      {R"({"id":"7","dueDateTime":{"dateTime":"30/06/2024"}})", false, 0, std::nullopt, ""},
      {R"({"id":"8","body":{"content":"  righe\r\nuno  ","contentType":"text"}})", false, 0, std::nullopt,
       "righe\r\nuno"},
      {R"({"id":"9","body":{"content":"<html><body><p>Compra <b>pane</b></p></body></html>","contentType":"html"}})",
       false, 0, std::nullopt, "Compra pane"},
      {R"({"id":"10","body":{"content":5},"importance":7,"title":null})", false, 0, std::nullopt, ""},
  };
  for (const auto& c : casi) {
    auto a = Leggi(c.json);
    ASSERT_TRUE(a) << c.json;
    EXPECT_EQ(a->Fatta, c.fatta) << c.json;
    EXPECT_EQ(a->Priorita, c.priorita) << c.json;
    EXPECT_EQ(a->Scadenza, c.scadenza) << c.json;
    EXPECT_EQ(a->Note, c.note) << c.json;
    // SoloData holds even for rows with no due day, and FattaIl stays empty even for the completed
    // one.
    EXPECT_TRUE(a->SoloData);
    EXPECT_FALSE(a->Mail);
    EXPECT_FALSE(a->FattaIl);
  }
  auto a = Leggi(R"({"id":"AAQk=/x","title":"Tè","lastModifiedDateTime":"2024-03-01T10:00:00.1234567+02:00"})");
  // The raw id follows the prefix unescaped; escaping is left to the step that builds an address.
  EXPECT_EQ(a->Uid, "todo:AAQk=/x");
  EXPECT_EQ(a->Titolo, "Tè");
  // 10:00 at +02:00 is 08:00 UTC, and seven fraction digits count whole ticks, so .1234567 adds
  // 1234567.
  EXPECT_EQ(a->Modificata.UtcTicks(), Giorno(2024, 3, 1, 8) + 1234567);
  EXPECT_EQ(Leggi(R"({"id":"x","lastModifiedDateTime":"2024-03-01T10:00:00Z"})")->Modificata.UtcTicks(),
            Giorno(2024, 3, 1, 10));
  // A time with neither Z nor offset is read as UTC.
  EXPECT_EQ(Leggi(R"({"id":"x","lastModifiedDateTime":"2024-03-01T10:00:00"})")->Modificata.UtcTicks(),
            Giorno(2024, 3, 1, 10));
  for (std::string senza : {R"({"title":"x"})", R"({"id":5})", R"([])", R"("id")"})
    EXPECT_FALSE(Leggi(senza)) << senza;
}

TEST(WGraphAttivitaJson, CorpoDallaTabella) {
  WCalAttivita a;
  a.Titolo = "Tè <b> & \"x\"";
  a.Note = "riga\nseconda";
  a.Priorita = 1;
  // The time of day is lost on writing: 15:30 on 1 July is sent as midnight of that day, in UTC.
  a.Scadenza = Giorno(2024, 7, 1, 15, 30);
  EXPECT_EQ(WGraphAttivita::Corpo(a),
            R"({"title":"T\u00E8 \u003Cb\u003E \u0026 \u0022x\u0022","body":{"content":"riga\nseconda","contentType":"text"},)"
            R"("status":"notStarted","importance":"high","dueDateTime":{"dateTime":"2024-07-01T00:00:00","timeZone":"UTC"}})");
  struct Caso {
    int32_t priorita;
    std::string importanza;
    int32_t riletta;
  };
  // Graph has three levels, so the round trip loses detail: 4 is sent as "high" and comes back as
  // 1, 7 as "low" and comes back as 9, and 5 ends as 0.
  for (const Caso& c : std::vector<Caso>{{0, "normal", 0}, {1, "high", 1}, {4, "high", 1}, {5, "normal", 0},
                                          {6, "low", 9}, {7, "low", 9}, {9, "low", 9}, {-3, "normal", 0}}) {
    WCalAttivita b;
    b.Priorita = c.priorita;
    b.Fatta = true;
    auto v = VelJsonValore::Leggi(WGraphAttivita::Corpo(b, false));
    EXPECT_EQ(v.Membro("importance")->Testo, c.importanza) << c.priorita;
    EXPECT_EQ(v.Membro("status")->Testo, "completed");
    EXPECT_EQ(v.Membro("body"), nullptr);
    // A missing due day is written as null, not left out, so that an update clears a day the
    // server still holds.
    EXPECT_EQ(v.Membro("dueDateTime")->Tipo, VelJsonLettore::Tipo::Null);
    // Corpo writes no id and Attivita gives no task without one, so one is added before reading
    // the JSON back.
    v.Membri.emplace_back("id", VelJsonValore{VelJsonLettore::Tipo::Stringa, false, "x", {}, {}});
    EXPECT_EQ(WGraphAttivita::Attivita(v)->Priorita, c.riletta) << c.priorita;
  }
}

// A fake Graph: the test sets the answer of each request.
struct ToDoFinto : velpeer::ServerConClient<WGraphAttivita> {
  ToDoFinto() {
    client.Radice = server.Url("/v1.0");
    client.Autorizzazione = [](std::stop_token, bool) { return std::optional<std::string>("Bearer t1"); };
  }
};

TEST(WGraphAttivita, ElenchiEAttivitaAPagine) {
  ToDoFinto g;
  // Targets are matched in their raw form, which proves that the list id "L/1" travels as L%2F1
  // and does not split the path.
  g.gestore = [&](const RichiestaHttp& r) {
    if (r.Intestazione("Authorization") != "Bearer t1") return RispostaHttp{401, {}, ""};
    if (r.Bersaglio == "/v1.0/me/todo/lists")
      return RispostaHttp{200, {}, R"({"value":[{"id":"L1","displayName":"Spesa"},{"displayName":"senza id"}],)"
                                   R"("@odata.nextLink":")" + g.U("/v1.0/me/todo/lists?$skip=2") + R"("})"};
    if (r.Bersaglio == "/v1.0/me/todo/lists?$skip=2") return RispostaHttp{200, {}, R"({"value":[{"id":"L2"}]})"};
    if (r.Bersaglio == "/v1.0/me/todo/lists/L%2F1/tasks?$top=100")
      return RispostaHttp{200, {}, R"({"value":[{"id":"a","title":"uno"},{"title":"x"}],"@odata.nextLink":")" +
                                       g.U("/v1.0/me/todo/lists/L%2F1/tasks?$skiptoken=p2") + R"("})"};
    if (r.Bersaglio == "/v1.0/me/todo/lists/L%2F1/tasks?$skiptoken=p2")
      // A server that repeats its link would be asked for the same page for ever.
      return RispostaHttp{200, {}, R"({"value":[{"id":"b","title":"due"}],"@odata.nextLink":")" +
                                       g.U("/v1.0/me/todo/lists/L%2F1/tasks?$skiptoken=p2") + R"("})"};
    return RispostaHttp{404, {}, "{}"};
  };
  auto elenchi = g.client.ElenchiAsync({});
  // L2 has no displayName and takes its id as name; the entry without an id is dropped.
  EXPECT_EQ(elenchi, (std::vector<WToDoElenco>{{"L1", "Spesa"}, {"L2", "L2"}}));
  auto attivita = g.client.AttivitaAsync("L/1", {});
  ASSERT_EQ(attivita.size(), 2u);
  EXPECT_EQ(attivita[0].Uid, "todo:a");
  EXPECT_EQ(attivita[1].Titolo, "due");
  EXPECT_EQ(g.server.Richieste().size(), 4u);  // two pages each; the repeated link asks nothing
}

TEST(WGraphAttivita, LinkSuUnAltroServerRifiutato) {
  ToDoFinto g;
  // The page itself is valid and empty, so the foreign link is what makes the call throw.
  g.gestore = [&](const RichiestaHttp&) {
    return RispostaHttp{200, {}, R"({"value":[],"@odata.nextLink":"https://altro.example/v1.0/me/todo/lists?x=1"})"};
  };
  EXPECT_THROW(g.client.ElenchiAsync({}), WGraphException);
  EXPECT_EQ(g.server.Richieste().size(), 1u);
}

TEST(WGraphAttivita, CreaAggiornaElimina) {
  ToDoFinto g;
  std::string notaServer = "<p>Nota <i>ricca</i></p>";
  // The first match wins, so the 404 for "gone" must stand before the general DELETE answer.
  g.gestore = [&](const RichiestaHttp& r) {
    const std::string base = "/v1.0/me/todo/lists/L1/tasks";
    if (r.Metodo == "POST" && r.Bersaglio == base)
      return RispostaHttp{201, {}, R"({"id":"nuovo=","title":"creata"})"};
    if (r.Metodo == "GET" && r.Bersaglio == base + "/X%3D")
      return RispostaHttp{200, {}, R"({"id":"X=","body":{"content":")" + notaServer + R"(","contentType":"html"}})"};
    if (r.Metodo == "PATCH" && r.Bersaglio == base + "/X%3D") return RispostaHttp{200, {}, R"({"id":"X="})"};
    if (r.Metodo == "DELETE" && r.Bersaglio == base + "/gone") return RispostaHttp{404, {}, R"({"error":{}})"};
    if (r.Metodo == "DELETE") return RispostaHttp{204, {}, ""};
    return RispostaHttp{404, {}, "{}"};
  };
  WCalAttivita a;
  a.Titolo = "creata";
  EXPECT_EQ(g.client.CreaAsync("L1", a, {}).Uid, "todo:nuovo=");
  auto post = g.server.Richieste().back();
  EXPECT_EQ(post.Intestazione("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(post.Corpo, WGraphAttivita::Corpo(a));

  // The notes equal the text of the server's HTML body: the body is not sent, so the formatting stays.
  a.Uid = "todo:X=";
  // This is the plain text of notaServer, which the client gets by reading the task before it
  // writes.
  a.Note = "Nota ricca";
  g.server.Dimentica();
  g.client.AggiornaAsync("L1", a, {});
  auto r = g.server.Richieste();
  // An update takes two requests: a GET to compare the notes, then the PATCH.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].Metodo, "PATCH");
  EXPECT_EQ(r[1].Corpo, WGraphAttivita::Corpo(a, false));
  a.Note = "Nota cambiata";
  g.server.Dimentica();
  g.client.AggiornaAsync("L1", a, {});
  EXPECT_EQ(g.server.Richieste().back().Corpo, WGraphAttivita::Corpo(a, true));

  g.server.Dimentica();
  // The 404 for a task already gone counts as a successful delete, so this call must not throw.
  g.client.EliminaAsync("L1", "todo:gone", {});
  g.client.EliminaAsync("L1", "Y", {});
  r = g.server.Richieste();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].Bersaglio, "/v1.0/me/todo/lists/L1/tasks/Y");
  EXPECT_EQ(g.client.Indirizzo("L 1", "todo:a/b"), g.U("/v1.0/me/todo/lists/L%201/tasks/a%2Fb"));
}

TEST(WGraphAttivita, ErroriConIPrimi300Caratteri) {
  ToDoFinto g;
  std::string corpo;
  // The text has 500 characters but 750 bytes in UTF-8, as é takes two. A limit of 300 characters
  // keeps 250 é and 50 x; a limit of 300 bytes would keep 150 é.
  for (int i = 0; i < 250; ++i) corpo += "é";
  for (int i = 0; i < 250; ++i) corpo += "x";
  g.gestore = [&](const RichiestaHttp& r) {
    if (r.Metodo == "POST") return RispostaHttp{201, {}, R"({"title":"senza id"})"};
    if (r.Metodo == "GET" && r.Bersaglio.find("/lists/bad") != std::string::npos) return RispostaHttp{200, {}, "non json"};
    return RispostaHttp{403, {}, corpo};
  };
  try {
    g.client.EliminaAsync("L1", "a", {});
    FAIL();
  } catch (const WGraphException& e) {
    EXPECT_EQ(e.Stato(), 403);
    std::string atteso = "To Do: 403 ";
    for (int i = 0; i < 250; ++i) atteso += "é";
    for (int i = 0; i < 50; ++i) atteso += "x";
    EXPECT_EQ(e.Messaggio(), atteso);
  }
  try {
    g.client.CreaAsync("L1", WCalAttivita{}, {});
    FAIL();
  } catch (const WGraphException& e) {
    EXPECT_EQ(e.Messaggio(), "risposta di Graph senza attivita'");
    // The HTTP answer was a 201, so the exception carries no status: the fault lies in the
    // content.
    EXPECT_FALSE(e.Stato());
  }
  // A 200 whose body is not JSON must surface as WGraphException too, so callers have one type to
  // catch.
  EXPECT_THROW(g.client.AttivitaAsync("bad", {}), WGraphException);
  WGraphAttivita insicuro(g.http);
  insicuro.Radice = "http://graph.example/v1.0";
  EXPECT_THROW(insicuro.ElenchiAsync({}), WGraphException);
}

}  // namespace wgraph_attivita_test
