// The Teams Graph calls against a fake Graph server on loopback.
#include "groupware/chat/WGraphTeams.h"

#include <gtest/gtest.h>

#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace velgraphteams_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;

// A Graph server and an HTTP client that trusts it. The member order matters: members are built
// from top to bottom and destroyed in reverse, so the server outlives the client that talks to it.
struct GraphFinto {
  std::string base;
  velpeer::ServerHttps server{[this](const RichiestaHttp& r) { return Rispondi(r); }};
  WHttp http{[] {
    WHttp::Opzioni o;
    // Without the test CA the client would refuse the server's certificate.
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    return o;
  }()};
  // Set in the body because the address is known only once the server member has been built.
  GraphFinto() { base = server.Url("/v1.0"); }

  RispostaHttp Rispondi(const RichiestaHttp& r) {
    // The token is checked before the path, so a wrong one gives 401 for every request.
    if (r.Intestazione("Authorization") != "Bearer segreto") return {401, {}, R"({"error":{"code":"InvalidAuthenticationToken","message":"no"}})"};
    std::string p = r.Percorso();
    // The null mail makes the client fall back to userPrincipalName.
    if (p == "/v1.0/me") return {200, {}, R"({"id":"u1","mail":null,"userPrincipalName":"io@example.test"})"};
    // The first page mixes good and poor entries: one chat without an id, one with a date that
    // cannot be read, and a member with an empty name.
    if (p == "/v1.0/me/chats" && r.Query().find("skip=") == std::string::npos)
      return {200, {}, R"({"value":[{"id":"19:a","chatType":"oneOnOne","lastUpdatedDateTime":"2025-03-02T14:05:09.123Z",
        "members":[{"userId":"u1","displayName":"Io"},{"userId":"u2","displayName":""},{"displayName":"Ospite"}]},
        {"topic":"senza id"},{"id":"19:b","topic":"Progetto","lastUpdatedDateTime":"ieri"}],
        "@odata.nextLink":")" + server.Url("/v1.0/me/chats?$skip=2") + R"("})"};
    // The link leads back to this same page: a client that followed it blindly would never finish.
    if (p == "/v1.0/me/chats")
      return {200, {}, R"({"value":[{"id":"19:c"}],"@odata.nextLink":")" + server.Url("/v1.0/me/chats?$skip=2") + R"("})"};
    // The path is matched in its escaped form, so the colon of the chat id must arrive as %3A.
    // Messages are listed newest first, with a system event and a deleted message among them.
    if (p == "/v1.0/me/chats/19%3Aa/messages")
      return {200, {}, R"({"value":[
        {"id":"3","messageType":"message","createdDateTime":"2025-03-02T14:05:11Z","from":{"user":{"id":"u2","displayName":"Anna"}},
         "body":{"contentType":"html","content":"<p>ciao <b>a</b> tutti</p>"}},
        {"id":"2","messageType":"systemEventMessage","body":{"content":"aggiunto"}},
        {"id":"1b","messageType":"message","deletedDateTime":"2025-03-02T14:05:10Z","body":{"content":"via"}},
        {"id":"1","messageType":"message","createdDateTime":"2025-03-02T14:05:09","from":{"application":{"displayName":"Bot"}},
         "body":{"contentType":"TEXT","content":"  spazi  "}}]})"};
    if (p == "/v1.0/chats/19%3Aa/messages" && r.Metodo == "POST") return {201, {}, R"({"id":"42"})"};
    if (p == "/v1.0/chats" && r.Metodo == "POST") return {201, {}, R"({"id":"19:nuova"})"};
    // A wrongly built path or method ends here instead of getting a usable reply.
    return {404, {}, R"({"error":{"code":"NotFound","message":"x"}})"};
  }
  WGraphTeams Client() {
    WGraphTeams t(http);
    t.Base = base;
    t.Autorizzazione = [](std::stop_token) { return std::string("Bearer segreto"); };
    t.Adesso = [] { return int64_t(5); };
    return t;
  }
};

TEST(WGraphTeams, MeChatsPagingAndMessages) {
  GraphFinto g;
  auto t = g.Client();
  EXPECT_EQ(t.IoAsync({}), (std::pair<std::string, std::string>{"u1", "io@example.test"}));
  auto chat = t.ChatAsync(50, {});
  // The second page repeats its own link: the reading stops there.
  ASSERT_EQ(chat.size(), 3u);
  EXPECT_EQ(chat[0].Tipo, "oneOnOne");
  // Two of the three members remain. The guest has no userId, so its id is nullopt and not an
  // empty string.
  ASSERT_EQ(chat[0].Membri->size(), 2u);
  EXPECT_EQ((*chat[0].Membri)[1], (WTeamsMembro{std::nullopt, "Ospite"}));
  // The fraction .123 s is 1,230,000 ticks of 100 ns.
  EXPECT_EQ(chat[0].Aggiornata->UtcTicks(), WTempo::Ticks({2025, 3, 2, 14, 5, 9, 1230000}));
  // A chat without a chatType is taken as a group.
  EXPECT_EQ(chat[1].Tipo, "group");
  EXPECT_EQ(chat[1].Argomento, std::optional<std::string>("Progetto"));
  // The text "ieri" is not a date: the field stays empty and the chat is kept.
  EXPECT_FALSE(chat[1].Aggiornata);
  // The limit does not cut a page short: with 1 the two valid chats of the first page come back,
  // and the second page adds nothing.
  EXPECT_EQ(t.ChatAsync(1, {}).size(), 2u);
  auto copia = chat[0];
  // Same members in a new vector: the chats must differ, because Membri is compared by pointer and
  // not by content.
  copia.Membri = std::make_shared<std::vector<WTeamsMembro>>(*chat[0].Membri);
  EXPECT_NE(copia, chat[0]);

  auto m = t.MessaggiAsync("19:a", 100, {});
  // The system event and the deleted message are left out, and the order is turned round to oldest
  // first.
  ASSERT_EQ(m.size(), 2u);
  // The content type is recognised in capitals too, and plain text keeps its outer spaces.
  EXPECT_EQ(m[0].Testo, "  spazi  ");
  // The sender is an application, not a user, so there is no author name.
  EXPECT_EQ(m[0].Autore, "");
  // A time without the final Z is read as UTC.
  EXPECT_EQ(m[0].Ora.UtcTicks(), WTempo::Ticks({2025, 3, 2, 14, 5, 9, 0}));
  EXPECT_EQ(m[1].Testo, "ciao a tutti");
  EXPECT_EQ(m[1].AutoreId, "u2");
  // The 100 asked for above is lowered to 50 in the request; the 0 asked for below is raised to 1.
  auto richieste = g.server.Richieste();
  EXPECT_NE(std::find_if(richieste.begin(), richieste.end(),
                         [](const RichiestaHttp& r) { return r.Bersaglio == "/v1.0/me/chats/19%3Aa/messages?$top=50"; }),
            richieste.end());
  (void)t.MessaggiAsync("19:a", 0, {});
  EXPECT_EQ(g.server.Richieste().back().Bersaglio, "/v1.0/me/chats/19%3Aa/messages?$top=1");
}

TEST(WGraphTeams, PostBodies) {
  GraphFinto g;
  auto t = g.Client();
  EXPECT_EQ(t.ScriviAsync("19:a", "ciao \"tutti\"\n", {}), std::optional<std::string>("42"));
  // Bodies are compared as JSON values (the writer may escape characters its own way).
  auto json = [](const std::string& testo) { return VelJsonValore::Leggi(testo); };
  EXPECT_EQ(json(g.server.Richieste().back().Corpo),
            json(R"({"body":{"contentType":"text","content":"ciao \"tutti\"\n"}})"));
  // A quote inside an OData string is doubled, so o'hara must be sent as o''hara.
  EXPECT_EQ(t.ChatConAsync("u1", "o'hara@example.test", {}), "19:nuova");
  // The shared start of both members, cut right after the last key so that each user address can
  // be appended. The J delimiter is needed in the pieces below, where )" occurs inside the text
  // and would end a plain raw string.
  const std::string membro = R"J({"@odata.type":"#microsoft.graph.aadUserConversationMember","roles":["owner"],"user@odata.bind":")J";
  EXPECT_EQ(json(g.server.Richieste().back().Corpo),
            json(R"J({"chatType":"oneOnOne","members":[)J" + membro + g.base + R"J(/users('u1')"},)J" + membro +
                 g.base + R"J(/users('o''hara@example.test')"}]})J"));
  // The callback is replaced on the same client, so the next request carries a token the server
  // refuses.
  t.Autorizzazione = [](std::stop_token) { return std::string("Bearer scaduto"); };
  try {
    t.IoAsync({});
    FAIL();
  } catch (const WGraphException& e) {
    EXPECT_EQ(e.Stato(), 401);
  }
}

}  // namespace velgraphteams_test
