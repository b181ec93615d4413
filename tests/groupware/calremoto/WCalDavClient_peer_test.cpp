// The CalDAV client against real servers on loopback: Radicale (HTTPS with the test CA, users with
// passwords) and xandikos (plain HTTP on loopback, no sign-in), with python3-caldav as the second
// client that changes the same calendars.

#include <gtest/gtest.h>

#include <mutex>

#include "foundation/schema/VelJson.h"
#include "groupware/calremoto/WCalDavClient.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Radicale.h"
#include "tests/peers/Xandikos.h"
#include "tests/support/VelTest.h"

namespace caldav_peer_test {

// An HTTP client that records the requests it sends.
class HttpRegistrato : public WHttp {
 public:
  explicit HttpRegistrato(WHttp::Opzioni o) : WHttp(std::move(o)) {}
  // The request is copied before it is sent, so one that fails is recorded too. The lock covers
  // only the copy; holding it during the network call would make other threads wait for the
  // server.
  WHttpRisposta Esegui(const WHttpRichiesta& r, std::stop_token st = {}) override {
    {
      std::lock_guard lk(m);
      richieste.push_back(r);
    }
    return WHttp::Esegui(r, st);
  }
  // Hands over the recorded requests and empties the list. Tests call it once to discard earlier
  // traffic, then again after the step they want to inspect.
  std::vector<WHttpRichiesta> Prendi() {
    std::lock_guard lk(m);
    return std::exchange(richieste, {});
  }
  std::mutex m;
  std::vector<WHttpRichiesta> richieste;
};

// The search moves on by one character after a match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Conta(const std::string& testo, const std::string& parte) {
  size_t n = 0;
  for (size_t p = testo.find(parte); p != std::string::npos; p = testo.find(parte, p + 1)) ++n;
  return n;
}

// A one-hour event in UTC. The uid and title go in without escaping, so callers must pass plain
// text free of commas, semicolons, backslashes and line breaks.
std::string Ics(const std::string& uid, const std::string& titolo) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvesi Ingegneria//Velastro//IT\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240305T090000Z\r\nDTEND:20240305T100000Z\r\nSUMMARY:" + titolo +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// One account on one of the two servers.
struct Conto {
  std::string Base;       // server root
  std::string Inizio;     // the address a user would type
  std::string Home;       // calendar home
  // User and password stay empty for xandikos, which has no sign-in; the Python script still
  // receives them as empty arguments.
  std::string Utente;
  std::string Password;
  std::string Ca;         // CA file for python3-caldav ("" for plain http)
};

// Runs each test once per server, with the parameter naming the server. SetUp builds a fresh HTTP
// recorder, client and account description; tests then act through client_ or, as the second
// client, through Python(). Names made by Id() keep the calendars of one test apart from those of
// another.
class CalDavPeer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const bool radicale = GetParam() == "radicale";
    if (radicale) {
      VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
    } else {
      VEL_RICHIEDI_PEER(velpeer::XandikosProva::Programma().has_value(), "xandikos");
    }
    std::string verifica;
    // Importing the module in a separate interpreter shows early whether the second client can run
    // at all.
    VEL_RICHIEDI_PEER(velpeer::Esegui({"/usr/bin/python3", "-c", "import caldav"}, &verifica) == 0, "python3-caldav");
    WHttp::Opzioni o;
    // Needed for the HTTPS server, whose certificate comes from the test CA.
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    o.TempoRichiesta = std::chrono::seconds(120);
    http_ = std::make_unique<HttpRegistrato>(o);
    client_ = std::make_unique<WCalDavClient>(*http_);
    if (radicale) {
      auto& s = velpeer::RadicaleProva::Condivisa();
      conto_.Password = "segreta-" + std::to_string(++contatore_);
      // The user name returned by the server helper is the one to use, since the calendar home is
      // built from it.
      conto_.Utente = s.NuovoUtente(conto_.Password, "anna");
      conto_.Base = s.Base();
      conto_.Inizio = s.Base() + "/";
      conto_.Home = s.Base() + "/" + conto_.Utente + "/";
      conto_.Ca = velpeer::CaProva::Condivisa().Ca.string();
      std::string b = WCalDavClient::Basic(conto_.Utente, conto_.Password);
      // The lambda keeps its own copy of the credential because b ends with this block. It ignores
      // its arguments, so a repeated request for credentials gets the same value.
      client_->Autorizzazione = [b](std::stop_token, bool) { return std::optional<std::string>(b); };
    } else {
      auto& s = velpeer::XandikosProva::Condivisa();
      conto_.Base = s.Base();
      conto_.Inizio = s.Base() + "/";
      // The home is the same for each xandikos test, so only the name prefix separates their
      // calendars.
      conto_.Home = s.Base() + "/user/calendars/";
    }
    // The counter has already advanced for the password with Radicale, so prefixes may skip
    // numbers; what matters is that they do not repeat within the process.
    prefisso_ = "t" + std::to_string(++contatore_);
  }

  // Runs python3-caldav on the account; the JSON list of results.
  VelJsonValore Python(const std::string& azioni) {
    std::string uscita;
    auto script = veltest::Sorgenti() / "tests/groupware/calremoto/caldav_peer.py";
    int rc = velpeer::Esegui({"/usr/bin/python3", script.string(), conto_.Inizio, conto_.Utente, conto_.Password,
                              conto_.Ca, azioni},
                             &uscita);
    // A failing script is reported with its output, but the function still goes on to parse, since
    // it must return a value.
    EXPECT_EQ(rc, 0) << uscita;
    // The script may print other lines before its result, so parsing begins at the last line that
    // opens with "[". For "note\n[1]" that gives "[1]"; with no such line the whole output is
    // parsed.
    auto riga = uscita.rfind("\n[");
    return VelJsonValore::Leggi(riga == std::string::npos ? uscita : uscita.substr(riga + 1));
  }
  std::string Id(const std::string& nome) const { return prefisso_ + "-" + nome; }
  // The trailing slash matters: tests append file names directly and compare the result with the
  // Href the client returns.
  std::string Collezione(const std::string& nome) const { return conto_.Home + Id(nome) + "/"; }

  // Static because the fixture is built anew for each test, and an ordinary member would restart
  // at 0.
  static inline int contatore_ = 0;
  Conto conto_;
  std::string prefisso_;
  // Declared before client_, so it is destroyed after the client that sends through it.
  std::unique_ptr<HttpRegistrato> http_;
  std::unique_ptr<WCalDavClient> client_;
};

TEST_P(CalDavPeer, ScopreCalendariPerComponenteConColoreECTag) {
  Python(R"([{"crea":")" + Id("lavoro") + R"(","nome":"Lavoro","comp":["VEVENT"],"colore":"#FF8800FF"},)"
         R"({"crea":")" + Id("compiti") + R"(","nome":"Compiti","comp":["VTODO"]}])");
  // Returns a pointer into the vector it is given, so that vector must outlive the pointer. Null
  // means the calendar is not listed.
  auto trova = [&](const std::vector<WCalDavCalendario>& v, const std::string& nome) -> const WCalDavCalendario* {
    for (const auto& c : v)
      if (c.Href == Collezione(nome)) return &c;
    return nullptr;
  };
  auto eventi = client_->CalendariAsync(conto_.Inizio, {}, "VEVENT");
  const WCalDavCalendario* lavoro = trova(eventi, "lavoro");
  ASSERT_NE(lavoro, nullptr) << "calendars: " << eventi.size();
  EXPECT_EQ(lavoro->Nome, "Lavoro");
  EXPECT_TRUE(lavoro->Scrivibile);
  EXPECT_TRUE(lavoro->CTag.has_value() && !lavoro->CTag->empty());
  if (GetParam() == "radicale") {
    // Created as "#FF8800FF" and read back without the last two digits: the alpha part is dropped.
    EXPECT_EQ(lavoro->Colore, std::optional<std::string>("#FF8800"));
  }
  auto compiti = client_->CalendariAsync(conto_.Inizio, {}, "VTODO");
  ASSERT_NE(trova(compiti, "compiti"), nullptr);
  EXPECT_EQ(trova(compiti, "compiti")->Nome, "Compiti");
  // xandikos keeps no component set given at creation: every calendar takes every component.
  if (GetParam() == "radicale") {
    EXPECT_EQ(trova(eventi, "compiti"), nullptr);
    EXPECT_EQ(trova(compiti, "lavoro"), nullptr);
  }

  // A new event changes the change tag.
  auto prima = client_->CTagAsync(Collezione("lavoro"), {});
  // The tag asked for on its own must equal the one from the listing, or a comparison between the
  // two would report a change that never happened.
  EXPECT_EQ(prima, lavoro->CTag);
  // The event text holds CR LF pairs, so it has to be escaped before it goes inside a JSON string.
  Python(R"([{"evento":")" + Id("lavoro") + R"(","ics":")" + VelJsonScrittore::Sfuggita(Ics(Id("e1"), "Riunione")) + R"("}])");
  auto dopo = client_->CTagAsync(Collezione("lavoro"), {});
  // Without this check a missing tag would also differ from the first one, and the comparison
  // below would pass for the wrong reason.
  ASSERT_TRUE(dopo.has_value());
  EXPECT_NE(dopo, prima);
}

TEST_P(CalDavPeer, ScopreAncheDaUnIndirizzoCheNonEUnCalendario) {
  // The address typed is not a DAV resource: discovery goes through "/.well-known/caldav".
  Python(R"([{"crea":")" + Id("casa") + R"(","nome":"Casa","comp":["VEVENT"]}])");
  // The path does not exist on the server, so the calendar can be found only if the client looks
  // beyond the address it was given.
  auto v = client_->CalendariAsync(conto_.Base + "/non/esiste/qui", {}, "VEVENT");
  bool trovato = false;
  for (const auto& c : v) trovato |= c.Href == Collezione("casa");
  EXPECT_TRUE(trovato);
}

TEST_P(CalDavPeer, ScaricaACinquantaESeguiCambiECancellazioniDelServer) {
  Python(R"([{"crea":")" + Id("grande") + R"(","nome":"Grande","comp":["VEVENT"]}])");
  const std::string coll = Collezione("grande");
  // Written by this client (PUT, create only), then changed by the other one.
  for (int i = 0; i < 120; ++i) {
    // An absent ETag asks for creation only, so each of the 120 names must be new on the server.
    auto etag = client_->ScriviAsync(coll + Id("ev") + "-" + std::to_string(i) + ".ics",
                                     Ics(Id("ev") + "-" + std::to_string(i), "Evento " + std::to_string(i)), std::nullopt, {});
    ASSERT_TRUE(etag.has_value());
  }
  auto elenco = client_->EtagAsync(coll, {});
  ASSERT_EQ(elenco.size(), 120u);
  for (const auto& r : elenco) {
    // A search from the end limited to position 0 is a prefix test: each Href must be a full
    // address under the collection, not a bare path.
    EXPECT_EQ(r.Href.rfind(coll, 0), 0u) << r.Href;
    EXPECT_FALSE(r.Etag.empty());
  }
  std::vector<std::string> hrefs;
  for (const auto& r : elenco) hrefs.push_back(r.Href);
  // Discards the 120 PUTs and the listing, leaving only the download to be counted.
  http_->Prendi();
  auto scaricati = client_->ScaricaAsync(coll, hrefs, {});
  ASSERT_EQ(scaricati.size(), 120u);
  // Downloads go out in batches of at most 50 addresses, so 120 become 50, 50 and 20. Each batch
  // is one REPORT, and its size is the number of href elements in the body.
  std::vector<size_t> gruppi;
  for (const auto& r : http_->Prendi())
    if (r.Metodo == "REPORT") gruppi.push_back(Conta(r.Corpo.value_or(""), "<d:href>"));
  EXPECT_EQ(gruppi, (std::vector<size_t>{50, 50, 20}));
  // Hrefs of the listing and keys of the multiget compare equal, and ETags agree.
  for (const auto& r : elenco) {
    auto it = scaricati.find(r.Href);
    ASSERT_NE(it, scaricati.end()) << r.Href;
    // The map is keyed by Href; each value holds the ETag first and the calendar text second.
    EXPECT_EQ(it->second.first, r.Etag);
    EXPECT_NE(it->second.second.find("BEGIN:VCALENDAR"), std::string::npos);
  }

  // The other client changes one event and deletes another.
  Python(R"([{"modifica":")" + Id("grande") + R"(","uid":")" + Id("ev") + R"(-7","titolo":"Spostato"},)"
         R"({"elimina":")" + Id("grande") + R"(","uid":")" + Id("ev") + R"(-8"}])");
  auto nuovo = client_->EtagAsync(coll, {});
  // 120 less the one deleted.
  EXPECT_EQ(nuovo.size(), 119u);
  std::vector<std::string> cambiati;
  // A resource counts as changed when its Href is new or its ETag differs. The deleted event is
  // simply missing from the new listing, so just the edited one is collected.
  for (const auto& r : nuovo) {
    auto it = std::find_if(elenco.begin(), elenco.end(), [&](const WCalDavRisorsa& x) { return x.Href == r.Href; });
    if (it == elenco.end() || it->Etag != r.Etag) cambiati.push_back(r.Href);
  }
  ASSERT_EQ(cambiati.size(), 1u);
  auto dati = client_->ScaricaAsync(coll, cambiati, {});
  ASSERT_EQ(dati.size(), 1u);
  EXPECT_NE(dati.begin()->second.second.find("Spostato"), std::string::npos);
  EXPECT_NE(dati.begin()->second.second.find(Id("ev") + "-7"), std::string::npos);
}

TEST_P(CalDavPeer, PrecondizioniLascianoVincereIlServer) {
  Python(R"([{"crea":")" + Id("cond") + R"(","nome":"Cond","comp":["VEVENT"]}])");
  const std::string url = Collezione("cond") + Id("x") + ".ics";
  // This ETag goes stale once the other client edits the event, and it is kept to be used as such
  // below.
  auto etag = client_->ScriviAsync(url, Ics(Id("x"), "Prima"), std::nullopt, {});
  ASSERT_TRUE(etag.has_value());
  // Create-only on an existing resource: a conflict.
  try {
    (void)client_->ScriviAsync(url, Ics(Id("x"), "Doppione"), std::nullopt, {});
    FAIL() << "PUT with If-None-Match * succeeded over an existing resource";
  } catch (const WCalDavException& e) {
    EXPECT_TRUE(e.Conflitto());
    EXPECT_EQ(e.Messaggio(), "PUT: 412");
  }
  // The other client changes it: our old ETag loses.
  Python(R"([{"modifica":")" + Id("cond") + R"(","uid":")" + Id("x") + R"(","titolo":"DalServer"}])");
  try {
    (void)client_->ScriviAsync(url, Ics(Id("x"), "Nostra"), etag, {});
    // Reached only if the write went through; FAIL also leaves the test at once.
    FAIL() << "PUT with a stale ETag succeeded";
  } catch (const WCalDavException& e) {
    EXPECT_TRUE(e.Conflitto());
  }
  try {
    client_->EliminaAsync(url, etag, {});
    FAIL() << "DELETE with a stale ETag succeeded";
  } catch (const WCalDavException& e) {
    // 412 is Precondition Failed, the HTTP answer when If-Match does not hold.
    EXPECT_EQ(e.Stato(), 412);
  }
  // After three refused requests the server must still hold one resource, with the title set by
  // the other client.
  auto attuale = client_->EtagAsync(Collezione("cond"), {});
  ASSERT_EQ(attuale.size(), 1u);
  auto dati = client_->ScaricaAsync(Collezione("cond"), {url}, {});
  ASSERT_EQ(dati.size(), 1u);
  EXPECT_NE(dati.begin()->second.second.find("DalServer"), std::string::npos);

  // The current ETag written bare still goes out as a quoted If-Match, never as a blind write.
  std::string nudo = attuale[0].Etag;
  nudo.erase(std::remove(nudo.begin(), nudo.end(), '"'), nudo.end());
  // Clears the record so that the last request found below belongs to the write that follows.
  http_->Prendi();
  auto nuovo = client_->ScriviAsync(url, Ics(Id("x"), "Nostra"), nudo, {});
  auto inviate = http_->Prendi();
  ASSERT_FALSE(inviate.empty());
  bool ifMatch = false;
  // The header must be the bare tag with one pair of quotes put back, an exact match and not just
  // a header that is present.
  for (const auto& [k, v] : inviate.back().Intestazioni) ifMatch |= k == "If-Match" && v == "\"" + nudo + "\"";
  EXPECT_TRUE(ifMatch);

  // python3-caldav reads what we wrote.
  auto letto = Python(R"([{"leggi":")" + Id("cond") + R"("}])");
  // The first result belongs to the only action sent; its "eventi" member maps each UID to the
  // event's title.
  const VelJsonValore* eventi = letto.Elementi.at(0).Membro("eventi");
  ASSERT_NE(eventi, nullptr);
  ASSERT_NE(eventi->Membro(Id("x")), nullptr);
  EXPECT_EQ(eventi->Membro(Id("x"))->Testo, "Nostra");

  // Uses the ETag of the last write, the only one the server still accepts. The second call finds
  // nothing there and must not throw.
  client_->EliminaAsync(url, nuovo, {});
  client_->EliminaAsync(url, nuovo, {});  // already gone: still deleted
  EXPECT_TRUE(client_->EtagAsync(Collezione("cond"), {}).empty());
}

// The name function puts the server in the test name, as in "Server/CalDavPeer.<test>/radicale",
// so one server can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Server, CalDavPeer, ::testing::Values("radicale", "xandikos"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// Stands outside the fixture because it applies to just one server: the other has no sign-in that
// could refuse a password.
TEST(CalDavRadicale, PasswordSbagliataDaIlSuoTestoESenzaSegreti) {
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  auto& s = velpeer::RadicaleProva::Condivisa();
  std::string utente = s.NuovoUtente("giusta-123", "bruno");
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  WHttp http(o);
  WCalDavClient client(http);
  int chiamate = 0;
  std::string b = WCalDavClient::Basic(utente, "sbagliata-456");
  // Counts how often the client asks for a credential and gives the same wrong one each time. The
  // first call serves the first request and the second follows the 401; as nothing new is offered,
  // the client must stop there.
  client.Autorizzazione = [&](std::stop_token, bool) {
    ++chiamate;
    return std::optional<std::string>(b);
  };
  try {
    (void)client.CalendariAsync(s.Base() + "/", {}, "VEVENT");
    FAIL() << "discovery succeeded with a wrong password";
  } catch (const WCalDavException& e) {
    EXPECT_EQ(e.Stato(), 401);
    EXPECT_EQ(e.Messaggio(), "accesso negato dal server del calendario");
    // The text shown to the user is derived from the exception and differs from the exception's
    // own message.
    EXPECT_EQ(WCalRemoto::SpiegaCalDav(e, s.Base() + "/"), "Utente o password non corretti.");
    // The exception text may end up in logs, so the password must not appear in it.
    EXPECT_EQ(std::string(e.what()).find("sbagliata"), std::string::npos);
  }
  // The same Basic value is not sent twice: a 401 retries only with a different credential.
  EXPECT_EQ(chiamate, 2);
}

}  // namespace caldav_peer_test
