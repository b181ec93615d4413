/*
 * Checks the Matrix client in two ways: by reading sync answers from JSON literals, and by sending
 * real requests to an HTTPS server fed by a handler in this code. The reading tests go through
 * Leggi, which fixes the user and the clock so that results can be compared exactly. The request
 * tests share FintoMatrix, which records what arrives and answers 429 while a counter is above
 * zero. The client reaches that server over TLS because the HTTP options name the test CA file,
 * and the retry test replaces the wait hook so that pauses are recorded.
 */
#include "groupware/chat/WMatrixClient.h"

#include <gtest/gtest.h>

#include "foundation/base/WTempo.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace velmatrixclient_test {

// Runs one parsed document through the client's sync reader. `since` is the token of the previous
// sync, which survives when the answer brings no new one.
WMatrixSync Leggi(const std::string& json, const std::string& io = "@io:casa",
                  std::optional<std::string> since = std::nullopt) {
  WHttp http;
  WMatrixClient c(http);
  c.Utente = io;
  // A fixed clock makes the fallback visible: a message without a usable timestamp must come out
  // with exactly this value.
  c.Adesso = [] { return int64_t(123456789); };
  WMatrixSync s;
  c.Leggi(VelJsonValore::Leggi(json), since, s);
  return s;
}

TEST(WMatrixClient, Dominio) {
  EXPECT_EQ(WMatrixClient::Dominio("@alice:casa"), std::optional<std::string>("casa"));
  // Each id breaks one rule: empty name, empty domain, no leading @, nothing at all, no colon.
  for (const char* u : {"@:casa", "@alice:", "alice:casa", "", "@alice"}) EXPECT_FALSE(WMatrixClient::Dominio(u)) << u;
  EXPECT_TRUE(WMatrixClient::IndirizzoAmmesso("https://matrix.example.org"));
  // Plain http passes for the loopback address, while the same scheme with a host name is refused
  // below.
  EXPECT_TRUE(WMatrixClient::IndirizzoAmmesso("http://127.0.0.1:8008"));
  EXPECT_FALSE(WMatrixClient::IndirizzoAmmesso("http://matrix.example.org"));
  EXPECT_FALSE(WMatrixClient::IndirizzoAmmesso("ftp://x"));
}

TEST(WMatrixClient, SyncReading) {
  auto s = Leggi(R"({"next_batch":"s2","rooms":{"join":{
    "!vuota:casa":{},
    "!a:casa":{"state":{"events":[
        {"type":"m.room.canonical_alias","content":{"alias":"#sala:casa"}},
        {"type":"m.room.name","content":{"name":"Sala"}},
        {"type":"m.room.member","state_key":"@io:casa","content":{"membership":"join","displayname":"Io"}},
        {"type":"m.room.member","state_key":"@bob:casa","content":{"membership":"leave","displayname":"Bob"}},
        {"type":"m.room.member","state_key":"@eva:casa","content":{"membership":"join"}}]},
      "timeline":{"events":[
        {"type":"m.room.message","event_id":"$1","sender":"@eva:casa","origin_server_ts":1740924309000,
         "content":{"msgtype":"m.image","body":"foto.jpg","url":"mxc://casa/x"}},
        {"type":"m.room.message","event_id":"$2","sender":"@eva:casa","origin_server_ts":"ieri",
         "content":{"msgtype":"m.emote","body":"saluta"}},
        {"type":"m.room.message","event_id":"$3","sender":"@eva:casa","content":{}},
        {"type":"m.reaction","event_id":"$4","sender":"@eva:casa","content":{"body":"x"}},
        {"type":"m.room.encrypted","event_id":"$5","sender":"@eva:casa","origin_server_ts":0},
        {"type":"m.room.member","state_key":"@ugo:casa","content":{"membership":"join","displayname":"Ugo"}},
        "non un oggetto", 42,
        {"type":"m.room.message","event_id":"$6","sender":"@eva:casa","content":{"body":"foto2.jpg","msgtype":"m.file"}}]}},
    "!b:casa":{"state":{"events":[{"type":"m.room.name","content":{"name":"B"}},
                                  {"type":"m.room.canonical_alias","content":{"alias":"#b:casa"}}]}},
    "!c:casa":"non un oggetto"},
   "invite":{"!i:casa":{"invite_state":{"events":[
        {"type":"m.room.member","state_key":"@io:casa","sender":"@bob:casa","content":{"membership":"invite"}}]}},
             "!j:casa":{}},
   "leave":{"!l:casa":{}}}})");
  EXPECT_EQ(s.Since, "s2");
  // Joined rooms are kept when their value is an object, even an empty one; "!c:casa" holds a
  // string and is dropped, which leaves three.
  EXPECT_EQ(s.Stanze.size(), 3u);
  EXPECT_EQ(s.Stanze.at("!vuota:casa"), std::nullopt);
  // An explicit name wins over the alias whatever the order: here the alias event comes first, in
  // "!b:casa" the name does.
  EXPECT_EQ(s.Stanze.at("!a:casa"), std::optional<std::string>("Sala"));
  EXPECT_EQ(s.Stanze.at("!b:casa"), std::optional<std::string>("B"));
  EXPECT_EQ(s.Nomi.at("@io:casa"), "Io");
  // Display names are gathered even from someone who has left, so bob has a name here but is
  // missing from the members below.
  EXPECT_EQ(s.Nomi.at("@bob:casa"), "Bob");
  // The user himself and bob, who left, are excluded. Eva counts without a display name, and ugo
  // is added by a membership event in the timeline.
  EXPECT_EQ(s.Membri.at("!a:casa"), (std::vector<std::string>{"@eva:casa", "@ugo:casa"}));
  // Of nine timeline entries only $1, $2, $5 and $6 become messages. $3 has no body, $4 is a
  // reaction, one is a membership event, and the string and the number are skipped without failing
  // the read.
  ASSERT_EQ(s.Messaggi.size(), 4u);
  EXPECT_EQ(s.Messaggi[0].Testo, "foto.jpg (mxc://casa/x)");
  // The timestamp is in milliseconds since 1970: 1740924309000 is 2 March 2025, 14:05:09 UTC.
  EXPECT_EQ(s.Messaggi[0].Ora, WTempo::Ticks({2025, 3, 2, 14, 5, 9, 0}));
  EXPECT_TRUE(s.Messaggi[1].Azione);
  // "ieri" is not a number, so the message takes the time of the fixed clock instead of being
  // lost.
  EXPECT_EQ(s.Messaggi[1].Ora, 123456789);
  EXPECT_TRUE(s.Messaggi[2].Cifrato);
  EXPECT_EQ(s.Messaggi[2].Testo, "");
  EXPECT_EQ(s.Messaggi[3].Testo, "foto2.jpg");
  // The inviter is the sender of the membership event about the user; an invite without state is
  // still listed, with an empty inviter.
  EXPECT_EQ(s.Inviti.at("!i:casa"), "@bob:casa");
  EXPECT_EQ(s.Inviti.at("!j:casa"), "");
  EXPECT_EQ(s.Lasciate, std::vector<std::string>{"!l:casa"});
  // `rooms` is an array where an object is expected and there is no next_batch: nothing throws and
  // the old token stays.
  auto vuoto = Leggi(R"({"rooms":[]})", "@io:casa", std::string("s9"));
  EXPECT_EQ(vuoto.Since, "s9");
  EXPECT_EQ(Leggi("{}").Since, "");
  EXPECT_EQ(Leggi("[1,2]").Since, "");
}

struct FintoMatrix {
  std::mutex m;
  int troppe = 0;        // 429 answers still to give
  // Pasted into the JSON as it stands, so a test can send a number or, with its own quotes, a
  // string.
  std::string dopo = "10";
  std::vector<velpeer::RichiestaHttp> viste;
  // Declared last so that the mutex, counter and list exist before the handler can run, and are
  // destroyed only after the server.
  velpeer::ServerHttps server{[this](const velpeer::RichiestaHttp& r) {
    std::lock_guard g(m);
    viste.push_back(r);
    // Tested before the path, so any request can be throttled, the login included.
    if (troppe > 0) {
      --troppe;
      return velpeer::RispostaHttp{429, {}, "{\"errcode\":\"M_LIMIT_EXCEEDED\",\"error\":\"Too many\",\"retry_after_ms\":" + dopo + "}"};
    }
    if (r.Percorso() == "/_matrix/client/v3/login")
      return r.Corpo.find("\"password\":\"giusta\"") != std::string::npos
                 ? velpeer::RispostaHttp{200, {}, R"({"access_token":"tok","user_id":"@io:casa"})"}
                 : velpeer::RispostaHttp{403, {}, R"({"errcode":"M_FORBIDDEN","error":"Invalid password"})"};
    return velpeer::RispostaHttp{200, {}, ""};
  }};
};

TEST(WMatrixClient, RetriesOn429WithClampedWaits) {
  FintoMatrix f;
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp http(o);
  WMatrixClient c(http);
  std::vector<int64_t> attese;
  // Replaces the real pause, so the test records the chosen waits without spending them.
  c.Attendi = [&](std::chrono::milliseconds d, std::stop_token) { attese.push_back(d.count()); };
  c.Server = "https://127.0.0.1:" + std::to_string(f.server.Porta());
  f.troppe = 3;
  f.dopo = "10";
  c.LasciaAsync("!a:casa", {});
  // The server asks for 10 ms, which is raised to the floor of 500. Three refusals use three
  // waits, and the fourth attempt succeeds.
  EXPECT_EQ(attese, (std::vector<int64_t>{500, 500, 500}));
  f.troppe = 1;
  f.dopo = "99999";
  attese.clear();
  c.EsciAsync({});
  // 99999 ms is cut to the ceiling of 30000.
  EXPECT_EQ(attese, std::vector<int64_t>{30000});
  // Four refusals use up the first attempt and its three retries, so the last 429 reaches the
  // caller as an exception.
  f.troppe = 4;
  f.dopo = "\"x\"";
  attese.clear();
  try {
    c.EntraAsync("#sala:casa", {});
    FAIL();
  } catch (const WMatrixException& e) {
    EXPECT_EQ(e.Messaggio(), "POST 429: M_LIMIT_EXCEEDED Too many");
    EXPECT_EQ(e.Stato(), 429);
    EXPECT_EQ(e.Codice(), std::optional<std::string>("M_LIMIT_EXCEEDED"));
  }
  // A delay that is not a number gives the default of 2000 ms each time.
  EXPECT_EQ(attese, (std::vector<int64_t>{2000, 2000, 2000}));
  std::lock_guard g(f.m);
  // The alias is one path segment, so # becomes %23 and : becomes %3A; a bare # would start a
  // fragment.
  EXPECT_EQ(f.viste.back().Percorso(), "/_matrix/client/v3/join/%23sala%3Acasa");
  EXPECT_EQ(f.viste.back().Intestazione("Authorization"), std::optional<std::string>("Bearer "));
}

TEST(WMatrixClient, LoginAndRefusedHttp) {
  FintoMatrix f;
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp http(o);
  WMatrixClient c(http);
  // The two trailing slashes must be gone from the stored address, or the request paths would
  // start with several.
  std::string base = "https://127.0.0.1:" + std::to_string(f.server.Porta()) + "//";
  EXPECT_EQ(c.AccediAsync(base, "@io:casa", "giusta", "Velastro", {}), "tok");
  EXPECT_EQ(c.Server, "https://127.0.0.1:" + std::to_string(f.server.Porta()));
  EXPECT_EQ(c.Utente, "@io:casa");
  {
    // The inner block frees the mutex before the next login: the handler takes the same one, so
    // holding it here would leave client and server waiting for each other.
    std::lock_guard g(f.m);
    EXPECT_EQ(f.viste.back().Corpo,
              R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":"@io:casa"},"password":"giusta","initial_device_display_name":"Velastro"})");
    // The login itself carries no token.
    EXPECT_FALSE(f.viste.back().Intestazione("Authorization"));
  }
  try {
    c.AccediAsync(base, "@io:casa", "sbagliata", "Velastro", {});
    FAIL();
  } catch (const WMatrixException& e) {
    EXPECT_EQ(e.Codice(), std::optional<std::string>("M_FORBIDDEN"));
    EXPECT_EQ(e.Messaggio(), "POST 403: M_FORBIDDEN Invalid password");
  }
  EXPECT_THROW(c.UsaTokenAsync("http://matrix.example.org", "tok", {}), WMatrixException);
}

}  // namespace velmatrixclient_test
