// The Teams service against a fake Graph server on loopback, with a scripted token source.
#include "groupware/chat/VelTeams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/base/WTempo.h"
#include "net/http/WHttp.h"
#include "tests/groupware/chat/DiscoProva.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/GraphTeamsFinto.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

namespace velteams_test {

// Upper bound for the waits on the service's polling loop. The loop works in the background, so
// tests wait for its effects and do not assert right after an action.
constexpr std::chrono::seconds kAttesaProva{30};

using velpeer::GraphTeamsFinto;
int64_t TickDi(int minuto, int secondo) { return GraphTeamsFinto::TickDi(minuto, secondo); }

// Shared setup: the service gets its tokens from the scripted hooks, sends its requests through
// http to graph, keeps refresh tokens in segreti and its files under dir. The service keeps using
// these objects from its loop, so teams is declared last: members are destroyed in reverse order,
// and it goes before what it works with.
struct TeamsProva {
  veltest::CartellaTemporanea dir;
  velchatprova::SegretiProva segreti;
  GraphTeamsFinto graph;
  // The lambda runs at once because the options, here the file of the test certificate authority,
  // must be complete before the client is built.
  WHttp http{[] {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    return o;
  }()};
  velchatprova::RigheLog log;
  // Refresh token handed out by Autorizza. The hook reads it at call time through the captured
  // this, so a test can change or reset it after Apri has run.
  std::optional<std::string> rinnovo = "rin";
  std::unique_ptr<VelTeams> teams;

  TeamsProva() { Apri(); }
  // Builds the service on the same folder, secrets and fake server, so a second call acts as a
  // restart. The hooks belong to the service object, so they are set again each time, before any
  // loop is started.
  void Apri() {
    teams = std::make_unique<VelTeams>(dir / "teams", segreti, std::nullopt, &http, graph.server.Url(""));
    teams->Registro = log.Funzione();
    teams->Intervallo = std::chrono::hours(1);  // polls come from Sveglia only
    // Whatever number of seconds is requested, the pause lasts 20 ms, so a loop that retries after
    // a failure does so quickly. The stop token is passed on so that a stop can still cut the
    // pause short.
    teams->Attesa = [](std::stop_token st, std::chrono::seconds) { return WDormi(st, std::chrono::milliseconds(20)); };
    // The space check proves that the address was trimmed before it got here. Rinnova passes its
    // refresh token through the same lambda, so that text must have no spaces either.
    teams->Autorizza = [this](const std::string& indirizzo, std::stop_token) {
      EXPECT_EQ(indirizzo.find(' '), std::string::npos);
      WOAuth2Token t;
      t.Accesso = "acc";
      t.Rinnovo = rinnovo;
      // An expiry this far ahead keeps the token valid for the whole test, so refreshing plays no
      // part except after a restart.
      t.Scadenza = WDataOraOffset::DaUtc(WTempo::Ticks({2100, 1, 1, 0, 0, 0, 0}), 0);
      return t;
    };
    // After a restart the access token comes from the stored refresh token.
    teams->Rinnova = [this](const std::string& r, std::stop_token st) { return teams->Autorizza(r, st); };
  }
  // Reads the raw bytes, so tabs and line ends are compared exactly. A file that can't be opened
  // gives an empty string.
  std::string Leggi(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
};

TEST(VelTeams, StateLinesNamesAndKeys) {
  VelTeams::Stati s;
  s.Metti("19:g", {"Progetto", true, WTempo::Ticks({2025, 3, 2, 14, 5, 9, 0}), std::nullopt});
  s.Metti("19:a", {"Anna\tdue\nrighe", false, 0, std::nullopt});
  // Lines keep insertion order: 19:g stays before 19:a. The tab and line break inside Anna's name
  // become spaces, because either would split the record of one line with four tab-separated
  // fields.
  EXPECT_EQ(VelTeams::RigheStati(s), "19:g\t638765211090000000\t1\tProgetto\n19:a\t0\t0\tAnna due righe\n");

  // Dropped lines: too few fields, a negative time, a time with a letter, one just past the upper
  // limit and one too large for 64 bits. The highest allowed time is kept and its extra field
  // ignored. For a repeated id the later line wins, with a single entry in the order.
  auto l = VelTeams::LeggiStati(
      "tre\t1\t0\n"
      "neg\t-5\t0\tX\n"
      "let\t12a\t0\tX\n"
      "oltre\t3155378976000000000\t0\tX\n"
      "enorme\t99999999999999999999\t0\tX\n"
      "ok\t3155378975999999999\t1\tUltimo\textra\n"
      "19:g\t5\t0\tPrima\n"
      "19:g\t7\t1\tDopo\n");
  EXPECT_EQ(l.Ordine, (std::vector<std::string>{"ok", "19:g"}));
  EXPECT_EQ(l.Per["ok"], (VelTeams::StatoChat{"Ultimo", true, 3155378975999999999, std::nullopt}));
  EXPECT_EQ(l.Per["19:g"], (VelTeams::StatoChat{"Dopo", true, 7, std::nullopt}));

  auto membri = [](std::vector<WTeamsMembro> v) { return std::make_shared<const std::vector<WTeamsMembro>>(std::move(v)); };
  // Without a topic the name is built from the other members, leaving out the user's own id u1. A
  // member with no id can't be matched to the user and is kept. With nobody else left the chat id
  // is used, and a topic wins over all of these.
  WTeamsChat c{"19:x", std::nullopt, "group", membri({{"u1", "Io"}, {"u2", "Anna"}}), std::nullopt};
  EXPECT_EQ(VelTeams::Nome(c, "u1"), "Anna");
  c.Membri = membri({{"u2", "Anna"}, {"u1", "Io"}, {std::nullopt, "Bruno"}});
  EXPECT_EQ(VelTeams::Nome(c, "u1"), "Anna, Bruno");
  c.Membri = membri({{"u1", "Io"}});
  EXPECT_EQ(VelTeams::Nome(c, "u1"), "19:x");
  c.Argomento = "Progetto";
  EXPECT_EQ(VelTeams::Nome(c, "u1"), "Progetto");

  TeamsProva t;
  // Malformed or foreign keys give an empty list, not an error.
  EXPECT_TRUE(t.teams->Messaggi("teams|").empty());
  EXPECT_TRUE(t.teams->Messaggi("irc|a|b").empty());
  // The send calls return the text to show on failure and nullopt on success. No account has
  // signed in here, so the send is turned down.
  EXPECT_EQ(t.teams->ScriviAsync("teams|x", "ciao", {}),
            std::optional<std::string>("L'account di Teams non è collegato in questo momento: riprova tra poco."));
  EXPECT_EQ(t.teams->Fornitore(), std::nullopt);
  // A second service with a real provider description, in its own folder. The requested scopes are
  // prefixed with the configured base address, and the error text below takes its host from the
  // same address.
  VelTeams conFornitore(t.dir / "altro", t.segreti, WOAuth2Fornitore::Microsoft("cid", "organizations"), &t.http,
                        "https://graph.example.test");
  EXPECT_EQ(conFornitore.Fornitore()->Ambito,
            "https://graph.example.test/Chat.ReadWrite https://graph.example.test/User.Read offline_access");
  EXPECT_EQ(conFornitore.Spiega(WErroreRete("giù")), "Server graph.example.test non raggiungibile.");
}

TEST(VelTeams, SignInPollPageBackAndSend) {
  TeamsProva t;
  t.graph.Aggiungi("19:a", "u2", "Anna", "<p>primo</p>");
  t.graph.Aggiungi("19:a", "u2", "Anna", "<p> </p>");  // empty once converted: not logged
  t.graph.Aggiungi("19:g", "u3", "", "nel gruppo");
  ASSERT_EQ(t.teams->AccediAsync("  io@example.test ", {}), std::nullopt);
  auto conti = t.teams->Account();
  ASSERT_EQ(conti.size(), 1u);
  const std::string id = conti[0]->Id;
  EXPECT_EQ(conti[0]->IdUtente, "u1");
  // The capitals differ from what was typed at sign-in, so the stored address can't be the typed
  // text.
  EXPECT_EQ(conti[0]->Indirizzo, "Io@Example.test");
  EXPECT_EQ(t.segreti.Leggi("teams-" + id), std::optional<std::string>("rin"));

  // The first poll logs what is there as read.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return t.teams->Stato(id).Collegato; }, kAttesaProva));
  EXPECT_EQ(t.teams->Stato(id).Nick, "Io@Example.test");
  auto a = t.teams->Messaggi("teams|" + id + "|19:a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Testo, "primo");
  EXPECT_EQ(a[0].Da, "Anna");
  auto g = t.teams->Messaggi("teams|" + id + "|19:g");
  ASSERT_EQ(g.size(), 1u);
  // The sender's name was empty, and a question mark stands in for it.
  EXPECT_EQ(g[0].Da, "?");
  auto righe = t.teams->ComeChat();
  ASSERT_EQ(righe.size(), 2u);
  for (const auto& r : righe) EXPECT_EQ(r.DaLeggere, 0);
  EXPECT_EQ(t.Leggi(t.teams->FileStato(id)), "19:a\t" + std::to_string(TickDi(10, 1)) + "\t0\tAnna\n19:g\t" +
                                                 std::to_string(TickDi(10, 3)) + "\t1\tProgetto\n");

  // 25 new messages between two polls: all of them are read back, as unread; the unchanged chat
  // costs no message request.
  size_t primaG = t.graph.Richieste("19%3Ag/messages");
  for (int i = 0; i < 25; ++i) t.graph.Aggiungi("19:a", "u2", "Anna", "n" + std::to_string(i));
  t.teams->Sveglia(id);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return t.teams->Messaggi("teams|" + id + "|19:a").size() == 26; },
                                         kAttesaProva));
  a = t.teams->Messaggi("teams|" + id + "|19:a");
  // Index 0 is still "primo", so n0 to n24 fill 1 to 25 in the order sent. A reader that stopped
  // after one short page would miss some of them.
  EXPECT_EQ(a[1].Testo, "n0");
  EXPECT_EQ(a[25].Testo, "n24");
  EXPECT_EQ(t.graph.Richieste("19%3Ag/messages"), primaG);
  righe = t.teams->ComeChat();
  EXPECT_EQ(righe[0].Chiave, "teams|" + id + "|19:a");
  // 25 of the 26 messages count: the one logged by the first poll was already read.
  EXPECT_EQ(righe[0].DaLeggere, 25);
  EXPECT_EQ(righe[0].Anteprima, "Anna: n24");
  // Clears the 25 unread, so that the zero expected after sending shows that the user's own
  // message adds none.
  EXPECT_TRUE(t.teams->SegnaLetta(righe[0].Chiave));

  // Sending wakes the loop and the message comes back as the user's own.
  EXPECT_EQ(t.teams->ScriviAsync("teams|" + id + "|19:a", "mandato", {}), std::nullopt);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return t.teams->Messaggi("teams|" + id + "|19:a").size() == 27; },
                                         kAttesaProva));
  a = t.teams->Messaggi("teams|" + id + "|19:a");
  EXPECT_TRUE(a.back().Mio);
  EXPECT_EQ(a.back().Testo, "mandato");
  EXPECT_EQ(t.teams->ComeChat()[0].DaLeggere, 0);

  // One-on-one chat: an address without "@" asks nothing; a new chat starts from now.
  size_t prima = t.graph.Richieste("POST /v1.0/chats");
  EXPECT_EQ(t.teams->ScriviAPersonaAsync(id, "bruno", {}),
            std::optional<std::string>("Inserisci il tuo indirizzo email."));
  EXPECT_EQ(t.graph.Richieste("POST /v1.0/chats"), prima);
  EXPECT_EQ(t.teams->ScriviAPersonaAsync(id, " bruno@example.test ", {}), std::nullopt);
  auto s = t.teams->StatiDi(id);
  EXPECT_EQ(s.Ordine.back(), "19:nuova");
  EXPECT_EQ(s.Per["19:nuova"].Nome, "bruno@example.test");
  EXPECT_GT(s.Per["19:nuova"].Ultimo, 0);

  // A restart reads the state file back and logs nothing twice.
  t.teams.reset();
  // The old service was destroyed first. Apri alone would build the new one while the old was
  // still alive on the same folder, as the assignment releases the old object last.
  t.Apri();
  t.teams->AvviaTutti();
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return t.teams->Stato(id).Collegato; }, kAttesaProva));
  // Still 27: one from the first poll, 25 from the burst and one sent. Reading from an earlier
  // time would risk adding copies.
  EXPECT_EQ(t.teams->Messaggi("teams|" + id + "|19:a").size(), 27u);
  EXPECT_EQ(t.teams->StatiDi(id).Per["19:nuova"].Nome, "bruno@example.test");
}

// The chats' last times ("<account>.stato") tell the next poll where to read from: after a power
// cut they must never be on the disk while the history lines they point past are not.
TEST(VelTeams, TheChatsTimesReachTheDiskOnlyAfterTheHistoryTheyPointPast) {
  TeamsProva t;
  t.graph.Aggiungi("19:a", "u2", "Anna", "primo");
  // Declared outside the block because the recorder ends with it; the failures are copied out and
  // reported afterwards.
  std::vector<std::string> falle;
  {
    velchatprova::DiscoProva disco(".stato");
    ASSERT_EQ(t.teams->AccediAsync("io@example.test", {}), std::nullopt);
    const std::string id = t.teams->Account().at(0)->Id;
    const std::string chiave = "teams|" + id + "|19:a";
    ASSERT_TRUE(veltest::AttendiCondizione(
        [&] { return t.teams->Messaggi(chiave).size() == 1 && !disco.Posizioni().empty(); }, kAttesaProva));
    // Last recorded position before the new messages. The history grows before the state file
    // follows, so the wait below needs both the fourth message and a position different from this
    // one.
    const std::string prima = disco.Posizioni().back();
    for (int i = 0; i < 3; ++i) t.graph.Aggiungi("19:a", "u2", "Anna", "n" + std::to_string(i));
    t.teams->Sveglia(id);
    ASSERT_TRUE(veltest::AttendiCondizione(
        [&] { return t.teams->Messaggi(chiave).size() == 4 && disco.Posizioni().back() != prima; }, kAttesaProva));
    // Stops the loop before the recorded steps are judged.
    t.teams->Ferma(id);
    // Without this check an empty failure list would also pass when no history write had been
    // observed at all.
    EXPECT_TRUE(disco.Scritto()) << "no history written through the file steps";
    falle = disco.Falle();
  }
  for (const auto& f : falle) ADD_FAILURE() << f;
}

TEST(VelTeams, SignInFailuresReplacementAndRefusal) {
  TeamsProva t;
  // The token now arrives without a refresh token. Sign-in must fail and leave neither an account
  // nor the accounts file.
  t.rinnovo.reset();
  EXPECT_EQ(t.teams->AccediAsync("io@example.test", {}),
            std::optional<std::string>("Microsoft non ha concesso l'accesso permanente: riprova."));
  EXPECT_TRUE(t.teams->Account().empty());
  EXPECT_FALSE(std::filesystem::exists(t.dir / "teams" / "teams.json"));

  t.rinnovo = "rin";
  t.graph.Aggiungi("19:a", "u2", "Anna", "ciao");
  ASSERT_EQ(t.teams->AccediAsync("io@example.test", {}), std::nullopt);
  std::string vecchio = t.teams->Account().at(0)->Id;
  // Waits until the old state file exists; otherwise the later check that it is gone would prove
  // nothing.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return std::filesystem::exists(t.teams->FileStato(vecchio)); },
                                         kAttesaProva));
  // The same address again (other case): one account, the old loop, secret and state gone.
  ASSERT_EQ(t.teams->AccediAsync("IO@example.TEST", {}), std::nullopt);
  auto conti = t.teams->Account();
  ASSERT_EQ(conti.size(), 1u);
  EXPECT_NE(conti[0]->Id, vecchio);
  EXPECT_EQ(t.teams->Leggi().size(), 1u);
  EXPECT_FALSE(t.segreti.Leggi("teams-" + vecchio));
  EXPECT_FALSE(std::filesystem::exists(t.teams->FileStato(vecchio)));
  EXPECT_FALSE(t.teams->Stato(vecchio).Collegato);
  std::string id = conti[0]->Id;
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return t.teams->Stato(id).Collegato; }, kAttesaProva));

  // A refusal becomes the account's problem, and the loop keeps trying.
  {
    // The reply status is changed under the fake server's mutex, in a block of its own so that the
    // lock is released before the waits that need the server to answer.
    std::lock_guard g(t.graph.m);
    t.graph.stato = 403;
  }
  t.teams->Sveglia(id);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return t.teams->Stato(id).Problema.has_value(); }, kAttesaProva));
  EXPECT_EQ(*t.teams->Stato(id).Problema,
            "Microsoft non dà accesso alle chat di Teams: serve un account di lavoro o scuola, e l'amministratore può "
            "aver bloccato il consenso per le app.");
  // Taken once the problem is already set. With no further Sveglia, a higher count can only come
  // from the loop's own retry.
  size_t fallite = t.graph.Richieste("/me/chats?");
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return t.graph.Richieste("/me/chats?") > fallite; }, kAttesaProva));
  {
    std::lock_guard g(t.graph.m);
    t.graph.stato = 200;
  }
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return t.teams->Stato(id).Collegato; }, kAttesaProva));

  // A sign-in whose first Graph request fails keeps nothing.
  {
    std::lock_guard g(t.graph.m);
    t.graph.stato = 403;
  }
  // The failed sign-in must leave the existing account as the only one.
  EXPECT_NE(t.teams->AccediAsync("altro@example.test", {}), std::nullopt);
  EXPECT_EQ(t.teams->Account().size(), 1u);

  // Removing the account forgets its secret and state file; the history stays.
  {
    std::lock_guard g(t.graph.m);
    t.graph.stato = 200;
  }
  t.teams->TogliAccount(id);
  EXPECT_TRUE(t.teams->Account().empty());
  EXPECT_FALSE(t.segreti.Leggi("teams-" + id));
  EXPECT_FALSE(std::filesystem::exists(t.teams->FileStato(id)));
}

// A Graph server that takes the request and then stays silent, or drips its answer a byte at a
// time, is ended by the request limit (shortened here), not left to hang the sign-in.
TEST(VelTeams, SilentOrDrippingGraphEndsAtTheRequestLimit) {
  struct Caso {
    const char* nome;
    bool goccia;
  };
  for (const Caso& caso : {Caso{"silenzioso", false}, Caso{"a gocce", true}}) {
    // Written by the server's handler and read by the test, hence atomic. It is declared before
    // the server, so it outlives the handler that refers to it.
    std::atomic<bool> chiuso{false};
    velpeer::ServerFinto server([&](velpeer::Canale& c) {
      while (auto riga = c.LeggiRiga())
        if (riga->empty()) break;
      // Limits the dripping handler to 30 seconds, so a client that never hangs up makes the test
      // fail instead of hang.
      const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      if (caso.goccia) {
        // Announces 100000 bytes and then sends one space every 50 ms, which would take over an
        // hour. Data keeps arriving, so a limit on idle time alone would not fire; only one on the
        // whole request ends it.
        if (!c.Invia("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"))
          return;
        while (std::chrono::steady_clock::now() < fine)
          if (!c.Invia(" ") || c.AttendiChiusura(std::chrono::milliseconds(50))) {
            chiuso = true;
            return;
          }
      } else {
        chiuso = c.AttendiChiusura(std::chrono::seconds(30));
      }
    });
    veltest::CartellaTemporanea dir;
    velchatprova::SegretiProva segreti;
    WHttp http;
    VelTeams teams(dir / "teams", segreti, std::nullopt, &http, "http://127.0.0.1:" + std::to_string(server.Porta()));
    teams.TempoRichiesta = std::chrono::milliseconds(300);
    teams.Autorizza = [](const std::string&, std::stop_token) {
      WOAuth2Token t;
      t.Accesso = "acc";
      t.Rinnovo = "rin";
      t.Scadenza = WDataOraOffset::DaUtc(WTempo::Ticks({2100, 1, 1, 0, 0, 0, 0}), 0);
      return t;
    };
    EXPECT_EQ(teams.AccediAsync("io@example.test", {}),
              std::optional<std::string>("Server 127.0.0.1:" + std::to_string(server.Porta()) + " non raggiungibile."))
        << caso.nome;
    // The error text alone is not enough: the client must also have closed its connection, which
    // the handler sees as a closed channel or a failed send.
    EXPECT_TRUE(veltest::AttendiCondizione([&] { return chiuso.load(); })) << caso.nome;
    EXPECT_TRUE(teams.Account().empty()) << caso.nome;
  }
}

TEST(VelTeams, RefreshesAnExpiringToken) {
  TeamsProva t;
  int rinnovi = 0;
  // Replaces the fixture's hook before sign-in. It must receive the refresh token issued by
  // Autorizza, and it returns a different one with a distant expiry.
  t.teams->Rinnova = [&](const std::string& r, std::stop_token) {
    EXPECT_EQ(r, "rin");
    ++rinnovi;
    WOAuth2Token x;
    x.Accesso = "acc";
    x.Rinnovo = "rin2";
    x.Scadenza = WDataOraOffset::DaUtc(WTempo::Ticks({2100, 1, 1, 0, 0, 0, 0}), 0);
    return x;
  };
  t.teams->Autorizza = [](const std::string&, std::stop_token) {
    WOAuth2Token x;
    x.Accesso = "acc";
    x.Rinnovo = "rin";
    x.Scadenza = WDataOraOffset::DaUtc(WTempo::Ticks({2000, 1, 1, 0, 0, 0, 0}), 0);  // already expired
    return x;
  };
  ASSERT_EQ(t.teams->AccediAsync("io@example.test", {}), std::nullopt);
  std::string id = t.teams->Account().at(0)->Id;
  // Exactly one refresh: the token from sign-in has expired, while its replacement lasts until
  // 2100.
  EXPECT_EQ(rinnovi, 1);
  // The refresh token returned by the renewal must replace the first one in the store, or a
  // restart would use the old one.
  EXPECT_EQ(t.segreti.Leggi("teams-" + id), std::optional<std::string>("rin2"));
}

}  // namespace velteams_test
