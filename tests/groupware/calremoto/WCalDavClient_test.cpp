// The CalDAV client without a real server: the multistatus readers on answers written from the
// protocol's own examples, address resolution, preconditions, and the request rules (https only,
// credentials and redirects, the 401 retry, body caps) against a scripted server on loopback.

#include "groupware/calremoto/WCalDavClient.h"

#include <gtest/gtest.h>

#include "foundation/base/WXml.h"
#include "net/http/WHttp.h"
#include "tests/peers/ClientHttpsProva.h"

namespace caldav_client_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;

// The final slash matters: expected addresses are built by appending to this text, and a relative
// href resolves inside the collection only when its base ends in a slash. The hand-written hrefs
// start with the same "/cal/anna/", so changing the path here means changing them too.
const std::string Home = "https://dav.example.test/cal/anna/";

// Declares the four prefixes d, c, cs and ic once, so the fragments passed in may use those and no
// others. The text goes in unescaped: callers write any character references themselves. With an
// empty argument the result is still a well-formed multistatus, with no responses in it.
std::string Ms(const std::string& risposte) {
  return "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
         "xmlns:cs=\"http://calendarserver.org/ns/\" xmlns:ic=\"http://apple.com/ns/ical/\">" +
         risposte + "</d:multistatus>";
}

// The status sits on the propstat, not on the response. An answer whose whole resource is missing
// has another shape, which the multiget test writes out by hand.
std::string Risposta(const std::string& href, const std::string& prop, const std::string& stato = "HTTP/1.1 200 OK") {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + prop + "</d:prop><d:status>" + stato +
         "</d:status></d:propstat></d:response>";
}

// Both types are needed for a calendar: the plain collection type alone, as the home gives for
// itself, does not get a response listed.
const std::string Cal = "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>";

// Eight responses leave four for VEVENT, in document order. The home has no calendar type,
// "compiti" declares VTODO alone, the properties of "perso" came back 404, and "rubato" is on
// another host than the base address.
TEST(WCalDavMultistatus, CalendariComponentiColoriNomiPrivilegi) {
  std::string xml = Ms(
      Risposta("/cal/anna/", "<d:resourcetype><d:collection/></d:resourcetype>") +
      Risposta("/cal/anna/lavoro/", Cal + "<d:displayname>Lavoro</d:displayname><ic:calendar-color>#FF8800FF</ic:calendar-color>"
               "<cs:getctag>\"c-1\"</cs:getctag><c:supported-calendar-component-set><c:comp name=\"VEVENT\"/>"
               "</c:supported-calendar-component-set>") +
      Risposta("/cal/anna/compiti/", Cal + "<c:supported-calendar-component-set><c:comp name=\"VTODO\"/>"
               "</c:supported-calendar-component-set><ic:calendar-color>#F80</ic:calendar-color>") +
      Risposta("/cal/anna/Lavoro%20casa/", Cal + "<d:displayname></d:displayname>"
               "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege></d:current-user-privilege-set>") +
      Risposta("/cal/anna/condiviso/", Cal + "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege>"
               "<d:privilege><d:write-properties/></d:privilege></d:current-user-privilege-set>") +
      Risposta("/cal/anna/mio/", Cal + "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege>"
               "<d:privilege><d:write-content/></d:privilege></d:current-user-privilege-set>") +
      Risposta("/cal/anna/perso/", Cal, "HTTP/1.1 404 Not Found") +
      Risposta("https://altrove.example.test/cal/anna/rubato/", Cal));
  auto doc = WCalDavMultistatus::Leggi(xml);
  auto eventi = WCalDavMultistatus::Calendari(*doc, Home, "VEVENT");
  ASSERT_EQ(eventi.size(), 4u);
  // The alpha pair is cut from the colour, #FF8800FF becoming #FF8800, while the ctag keeps its
  // quotes as part of the value. No privilege set was sent for this calendar, and that counts as
  // writable.
  EXPECT_EQ(eventi[0], (WCalDavCalendario{Home + "lavoro/", "Lavoro", "#FF8800", "\"c-1\"", true}));
  // An empty display name falls back to the last path segment, unescaped for reading:
  // "Lavoro%20casa" becomes "Lavoro casa", while Href keeps the escape. A privilege set that
  // grants read alone makes the calendar read-only.
  EXPECT_EQ(eventi[1], (WCalDavCalendario{Home + "Lavoro%20casa/", "Lavoro casa", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(eventi[2].Nome, "condiviso");
  // The write-properties privilege does not let a client store events, so it is not enough; the
  // next calendar has write-content and is writable.
  EXPECT_FALSE(eventi[2].Scrivibile);
  EXPECT_TRUE(eventi[3].Scrivibile);
  auto compiti = WCalDavMultistatus::Calendari(*doc, Home, "VTODO");
  // A calendar without a component set is taken to accept every component. So the four are
  // "compiti", which names VTODO, plus "Lavoro casa", "condiviso" and "mio", which name nothing;
  // "lavoro" names VEVENT alone and drops out.
  ASSERT_EQ(compiti.size(), 4u);
  EXPECT_EQ(compiti[0].Href, Home + "compiti/");
  // The three-digit form #F80 is not expanded to six digits: the calendar is kept, without a
  // colour.
  EXPECT_EQ(compiti[0].Colore, std::nullopt);
}

// Six responses leave two. The collection itself is left out although its href has a final slash
// and the address asked for has none; the subcollection, the resource with an empty tag and the
// one on another host go as well.
TEST(WCalDavMultistatus, ElencoEtagLasciaFuoriCollezioneSottocollezioniEAltriServer) {
  const std::string coll = Home + "lavoro";  // asked without the final slash
  std::string xml = Ms(Risposta("/cal/anna/lavoro/", "<d:getetag>\"col\"</d:getetag>" + Cal) +
                       Risposta("/cal/anna/lavoro/a.ics", "<d:getetag>\"1\"</d:getetag><d:resourcetype/>") +
                       Risposta("/cal/anna/lavoro/sotto/", "<d:getetag>\"2\"</d:getetag><d:resourcetype><d:collection/></d:resourcetype>") +
                       Risposta("/cal/anna/lavoro/senza.ics", "<d:getetag></d:getetag>") +
                       Risposta("b%20c.ics", "<d:getetag>W/\"3\"</d:getetag>", "HTTP/1.1 404 Not Found") +
                       Risposta("https://altrove.example.test/x.ics", "<d:getetag>\"4\"</d:getetag>"));
  auto doc = WCalDavMultistatus::Leggi(xml);
  auto r = WCalDavMultistatus::Etag(*doc, coll);
  ASSERT_EQ(r.size(), 2u);
  // Tags are kept exactly as sent, quotes and any W/ prefix included, because the same text later
  // goes back to the server in If-Match.
  EXPECT_EQ(r[0], (WCalDavRisorsa{Home + "lavoro/a.ics", "\"1\""}));
  // The base ends in "lavoro" without a slash, so the relative "b%20c.ics" replaces that last
  // segment instead of going below it: the result is /cal/anna/b%20c.ics. The escaped space stays
  // escaped.
  EXPECT_EQ(r[1], (WCalDavRisorsa{Home + "b%20c.ics", "W/\"3\""}));
}

// The reader gives a map from the resolved address to a pair of tag and calendar text. Of three
// responses one survives: b.ics has a 404 and no properties, and c.ics belongs to another host
// even though it carries both tag and data.
TEST(WCalDavMultistatus, MultigetEDocumentiRifiutati) {
  std::string xml = Ms(
      "<d:response><d:href>/cal/anna/lavoro/a%2e%69cs</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag>"
      "<c:calendar-data>BEGIN:VCALENDAR&#13;\nEND:VCALENDAR&#13;\n</c:calendar-data></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/cal/anna/lavoro/b.ics</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>"
      "<d:response><d:href>https://altrove.example.test/c.ics</d:href><d:propstat><d:prop><d:getetag>\"9\"</d:getetag>"
      "<c:calendar-data>X</c:calendar-data></d:prop></d:propstat></d:response>");
  auto doc = WCalDavMultistatus::Leggi(xml);
  auto m = WCalDavMultistatus::Multiget(*doc, Home + "lavoro/");
  ASSERT_EQ(m.size(), 1u);
  // The escaped form of a listing's href and of a multiget key are the same text.
  EXPECT_EQ(m.begin()->first, Home + "lavoro/a.ics");
  EXPECT_EQ(m.begin()->second.first, "\"1\"");
  // The carriage returns come from the &#13; references in the answer. An XML parser turns a
  // literal CR LF into a plain LF, so a server has to escape the CR for the line ends of the
  // calendar text to survive.
  EXPECT_EQ(m.begin()->second.second, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  // A document type declaration, or broken XML, is refused outright.
  for (std::string cattivo : {std::string("<!DOCTYPE d [<!ENTITY a \"aaaaaaaa\">]><d:multistatus xmlns:d=\"DAV:\">&a;</d:multistatus>"),
                              std::string("<d:multistatus xmlns:d=\"DAV:\">"), std::string("")})
    EXPECT_THROW(WCalDavMultistatus::Leggi(cattivo), WDatiNonValidi) << cattivo;
}

// Addresses are compared as text and used as map keys, so each must have one spelling: host in
// lower case, default port dropped, dot segments resolved, fragment removed. What cannot be a
// server address (another scheme, a user name in the address, a port above 65535) gives nullopt
// instead of a best guess.
TEST(WCalDavClient, AssolutoInUnaFormaSola) {
  struct Caso {
    std::string base, href;
    std::optional<std::string> atteso;
  };
  // The third case in steps: from /cal/anna/, ".." leads to /cal/, "bruno/" is appended, "."
  // vanishes, and %2d becomes "-" because an unreserved character needs no escape. In the fifth,
  // %2f must stay escaped, since a decoded slash would split the segment in two; its hex digits
  // are just put in upper case.
  const std::vector<Caso> casi = {
      {"https://Dav.Example.TEST:443/cal/anna/", "lavoro/", "https://dav.example.test/cal/anna/lavoro/"},
      {"https://dav.example.test/cal/anna/x.ics", "/cal/bruno/", "https://dav.example.test/cal/bruno/"},
      {"https://dav.example.test/cal/anna/", "../bruno/./a%2ddue.ics", "https://dav.example.test/cal/bruno/a-due.ics"},
      {"https://dav.example.test/cal/", "a b@c.ics", "https://dav.example.test/cal/a%20b@c.ics"},
      {"https://dav.example.test/cal/", "a%2fb%c3%a8.ics", "https://dav.example.test/cal/a%2Fb%C3%A8.ics"},
      {"https://dav.example.test/cal/", "https://altro.example.test:8443/x#f", "https://altro.example.test:8443/x"},
      {"https://dav.example.test/cal/", "//altro.example.test/y", "https://altro.example.test/y"},
      {"https://dav.example.test/cal/?q=1", "", "https://dav.example.test/cal/?q=1"},
      {"http://127.0.0.1:80/", "x", "http://127.0.0.1/x"},
      {"https://dav.example.test/", "mailto:anna@example.test", std::nullopt},
      {"https://dav.example.test/", "https://utente@dav.example.test/", std::nullopt},
      {"https://dav.example.test/", "https://dav.example.test:99999/", std::nullopt},
  };
  for (const auto& c : casi) EXPECT_EQ(WCalDavClient::Assoluto(c.base, c.href), c.atteso) << c.base << " + " << c.href;
}

// Without a known tag a write carries If-None-Match: *, so it can create a resource but not
// replace one. With a tag it carries If-Match, so it replaces just the version that was read. A
// bare abc-1 gets quotes; tags already quoted, weak ones included, pass through unchanged.
TEST(WCalDavClient, PrecondizioniSempreTraVirgolette) {
  struct Caso {
    std::optional<std::string> etag;
    std::string intestazione, valore;  // empty: no precondition
  };
  const std::vector<Caso> scrivere = {
      {std::nullopt, "If-None-Match", "*"},
      {"\"abc\"", "If-Match", "\"abc\""},
      {"W/\"abc\"", "If-Match", "W/\"abc\""},
      {"abc-1", "If-Match", "\"abc-1\""},
      {"", "", ""},
  };
  for (const auto& c : scrivere) {
    WHttpRichiesta r;
    WCalDavClient::Condizione{c.etag}.PerScrivere(r);
    if (c.intestazione.empty()) {
      EXPECT_TRUE(r.Intestazioni.empty());
    } else {
      ASSERT_EQ(r.Intestazioni.size(), 1u) << c.etag.value_or("(none)");
      EXPECT_EQ(r.Intestazioni[0], std::make_pair(c.intestazione, c.valore));
    }
  }
  // Deleting differs from writing when no tag is known: no header is added, because If-None-Match:
  // * would make the request fail exactly when there is something to delete.
  WHttpRichiesta senza;
  WCalDavClient::Condizione{std::nullopt}.PerEliminare(senza);
  EXPECT_TRUE(senza.Intestazioni.empty());
  WHttpRichiesta nudo;
  WCalDavClient::Condizione{"abc"}.PerEliminare(nudo);
  ASSERT_EQ(nudo.Intestazioni.size(), 1u);
  EXPECT_EQ(nudo.Intestazioni[0].second, "\"abc\"");
  // A tag that cannot be quoted is never turned into a blind overwrite: the server's version wins.
  for (std::string cattivo : {"a b", "\"a\"b\"", "a\"b"}) {
    // A space, or a quote inside the tag, cannot stand in a valid entity tag. The exception is
    // raised while the header is being prepared, before there is anything to send, and it reports
    // a conflict like a tag the server no longer recognises.
    WHttpRichiesta r;
    try {
      WCalDavClient::Condizione{cattivo}.PerScrivere(r);
      FAIL() << cattivo;
    } catch (const WCalDavException& e) {
      EXPECT_TRUE(e.Conflitto());
    }
  }
}

// A scripted server with its own client.
using ServerCalDav = velpeer::ServerConClient<WCalDavClient>;

TEST(WCalDavClient, SoloHttpsTranneLoopback) {
  WHttp http;
  WCalDavClient client(http);
  int chiamate = 0;
  client.Autorizzazione = [&](std::stop_token, bool) {
    ++chiamate;
    return std::optional<std::string>("Basic eDp5");
  };
  // Plain http to a public name, plain http to a private network address and a scheme other than
  // http are all turned down. The missing status shows that the refusal comes from the client and
  // not from a server's answer, and the message names https so that the user knows what to change.
  for (std::string url : {"http://dav.example.test/cal/", "http://10.0.0.1/cal/", "ftp://dav.example.test/"}) {
    try {
      (void)client.CTagAsync(url, {});
      FAIL() << url;
    } catch (const WCalDavException& e) {
      EXPECT_EQ(e.Stato(), std::nullopt);
      EXPECT_NE(e.Messaggio().find("https"), std::string::npos);
    }
  }
  EXPECT_TRUE(WCalDavClient::IndirizzoSicuro("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(WCalDavClient::IndirizzoSicuro("http://localhost/x"));
  EXPECT_TRUE(WCalDavClient::IndirizzoSicuro("http://[::1]:5232/"));
  // The whole host is compared, not its beginning: this one starts with the loopback address but
  // is an ordinary DNS name that can resolve anywhere.
  EXPECT_FALSE(WCalDavClient::IndirizzoSicuro("http://127.0.0.1.example.test/"));
}

TEST(WCalDavClient, CredenzialiSoloAllaStessaOrigineENienteHttpsVersoHttp) {
  // Another origin (another port of loopback): the redirect is followed without credentials.
  ServerCalDav altro;
  // A 500 here turns leaked credentials into a failed call, so the later "t-9" can be read only if
  // the Authorization header was left out.
  altro.gestore = [](const RichiestaHttp& r) {
    if (r.Intestazione("Authorization")) return RispostaHttp{500, {}, "credenziali arrivate"};
    return RispostaHttp{207, {}, Ms("<d:response><d:href>/x/</d:href><d:propstat><d:prop><cs:getctag>t-9</cs:getctag></d:prop></d:propstat></d:response>")};
  };
  ServerCalDav primo;
  // "/stessa/" redirects within the same origin to "/qui/", which insists on the credentials; any
  // other path is sent to the second server, whose port makes it a different origin.
  primo.gestore = [&](const RichiestaHttp& r) {
    if (r.Percorso() == "/stessa/") return RispostaHttp{301, {{"Location", "/qui/"}}, ""};
    if (r.Percorso() == "/qui/") {
      if (r.Intestazione("Authorization") != "Basic eDp5") return RispostaHttp{401, {}, ""};
      return RispostaHttp{207, {}, Ms("<d:response><d:href>/qui/</d:href><d:propstat><d:prop><cs:getctag>t-1</cs:getctag></d:prop></d:propstat></d:response>")};
    }
    return RispostaHttp{307, {{"Location", altro.server.Url("/x/")}}, ""};
  };
  primo.client.Autorizzazione = [](std::stop_token, bool) { return std::optional<std::string>("Basic eDp5"); };
  EXPECT_EQ(primo.client.CTagAsync(primo.server.Url("/stessa/"), {}), "t-1");
  EXPECT_EQ(primo.client.CTagAsync(primo.server.Url("/via/"), {}), "t-9");
  // One request means the hop without credentials was answered directly, with no retry after it.
  EXPECT_EQ(altro.server.Richieste().size(), 1u);

  // The last argument makes this server speak plain http. It is on loopback, where http is
  // accepted as a starting address, so what refuses the hop below is the ban on going from https
  // to http and not the general https rule.
  velpeer::ServerHttps chiaro([](const RichiestaHttp&) { return RispostaHttp{207, {}, Ms("")}; }, false);
  primo.gestore = [&](const RichiestaHttp&) { return RispostaHttp{302, {{"Location", chiaro.Url("/x/")}}, ""}; };
  try {
    (void)primo.client.CTagAsync(primo.server.Url("/y/"), {});
    FAIL() << "https → http redirect followed";
  } catch (const WCalDavException& e) {
    EXPECT_NE(e.Messaggio().find("da https a http"), std::string::npos);
  }
  // The Location has to be checked before connecting; a check on the answer would come after the
  // request had already travelled in clear text.
  EXPECT_TRUE(chiaro.Richieste().empty());
}

// The callback's flag asks for a renewed token. The first attempt passes false and may use a held
// token; a 401 leads to a second call with true, and the same request is sent again with the new
// header.
TEST(WCalDavClient, Un401RiprovaUnaVoltaConUnTokenNuovo) {
  ServerCalDav s;
  s.gestore = [](const RichiestaHttp& r) {
    if (r.Intestazione("Authorization") != "Bearer nuovo") return RispostaHttp{401, {}, ""};
    return RispostaHttp{207, {}, Ms("<d:response><d:href>/c/</d:href><d:propstat><d:prop><cs:getctag>7</cs:getctag></d:prop></d:propstat></d:response>")};
  };
  std::vector<bool> rinnovi;
  s.client.Autorizzazione = [&](std::stop_token, bool rinnova) {
    rinnovi.push_back(rinnova);
    return std::optional<std::string>(rinnova ? "Bearer nuovo" : "Bearer vecchio");
  };
  EXPECT_EQ(s.client.CTagAsync(s.server.Url("/c/"), {}), "7");
  EXPECT_EQ(rinnovi, (std::vector<bool>{false, true}));
  // A refusal of the fresh token too ends with the 401 text, after one retry only.
  s.gestore = [](const RichiestaHttp&) { return RispostaHttp{401, {}, ""}; };
  // Clears the recorded requests, so the count of two below covers this call alone: the first
  // attempt and its single retry.
  s.server.Dimentica();
  try {
    (void)s.client.CTagAsync(s.server.Url("/c/"), {});
    FAIL();
  } catch (const WCalDavException& e) {
    EXPECT_EQ(e.Messaggio(), "accesso negato dal server del calendario");
    EXPECT_EQ(e.Stato(), 401);
  }
  EXPECT_EQ(s.server.Richieste().size(), 2u);
}

TEST(WCalDavClient, StatiInattesiEBody) {
  ServerCalDav s;
  std::string body;
  // The body is captured by reference: assigning it later changes what the next REPORT receives
  // without installing a new handler.
  s.gestore = [&](const RichiestaHttp& r) {
    if (r.Metodo == "PROPFIND") return RispostaHttp{200, {}, "<x/>"};
    if (r.Metodo == "REPORT") return RispostaHttp{207, {}, body};
    if (r.Metodo == "DELETE") return RispostaHttp{r.Percorso() == "/via.ics" ? 404 : 500, {}, ""};
    return RispostaHttp{403, {}, ""};
  };
  const std::string url = s.server.Url("/c/");
  try {
    (void)s.client.EtagAsync(url, {});
    FAIL();
  } catch (const WCalDavException& e) {
    // A PROPFIND must be answered with 207. Even a 200 is an error, because its body is not a
    // multistatus that could be read.
    EXPECT_EQ(e.Messaggio(), "PROPFIND " + url + ": 200");
  }
  try {
    (void)s.client.ScriviAsync(s.server.Url("/c/a.ics"), "BEGIN:VCALENDAR", std::nullopt, {});
    FAIL();
  } catch (const WCalDavException& e) {
    EXPECT_EQ(e.Messaggio(), "PUT: 403");
    EXPECT_FALSE(e.Conflitto());
  }
  // A 404 on a delete counts as success, since the resource is already gone; a 500 on the other
  // path still throws.
  EXPECT_NO_THROW(s.client.EliminaAsync(s.server.Url("/via.ics"), std::nullopt, {}));
  EXPECT_THROW(s.client.EliminaAsync(s.server.Url("/altro.ics"), std::nullopt, {}), WCalDavException);
  // No hrefs: nothing is sent.
  s.server.Dimentica();
  EXPECT_TRUE(s.client.ScaricaAsync(url, {}, {}).empty());
  EXPECT_TRUE(s.server.Richieste().empty());
  // A multiget answer beyond its cap fails the request instead of filling memory.
  body = Ms(std::string(4096, ' '));
  // The answer is well-formed XML with over 4096 characters against a cap of 1024, so size is what
  // stops it. The failure is a WHttpException, raised while the body is received and not by the
  // CalDAV reader.
  s.client.Limite.Multiget = 1024;
  EXPECT_THROW((void)s.client.ScaricaAsync(url, {url + "a.ics"}, {}), WHttpException);
  // Hrefs on another origin are never asked for.
  s.client.Limite.Multiget = 1u << 20;
  body = Ms("");
  s.server.Dimentica();
  (void)s.client.ScaricaAsync(url, {"https://altrove.example.test/a.ics", url + "b.ics"}, {});
  ASSERT_EQ(s.server.Richieste().size(), 1u);
  const std::string corpo = s.server.Richieste()[0].Corpo;
  // The whole body is compared, which shows two things: the href on the other host is gone, and
  // the remaining one is sent as a bare path, /c/b.ics, although the caller passed a full address.
  EXPECT_EQ(corpo,
            "<c:calendar-multiget xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/>"
            "<c:calendar-data/></d:prop><d:href>/c/b.ics</d:href></c:calendar-multiget>");
  EXPECT_EQ(s.server.Richieste()[0].Intestazione("Depth"), "1");
}

// Discovery takes four requests here: the address typed, then /.well-known/caldav, then the
// principal to learn its calendar home, and last the home to list the calendars.
TEST(WCalDavClient, ScopertaPrincipaleHomeECorpiDelleRichieste) {
  ServerCalDav s;
  s.gestore = [&](const RichiestaHttp& r) {
    const std::string p = r.Percorso();
    // A 405 on the address typed is not final: the search goes on with the well-known address of
    // the same server.
    if (p == "/inizio/") return RispostaHttp{405, {}, ""};
    if (p == "/.well-known/caldav")
      return RispostaHttp{207, {}, Ms("<d:response><d:href>/</d:href><d:propstat><d:prop><d:current-user-principal>"
                                      "<d:href>/p/anna/</d:href></d:current-user-principal></d:prop></d:propstat></d:response>")};
    if (p == "/p/anna/")
      return RispostaHttp{207, {}, Ms("<d:response><d:href>/p/anna/</d:href><d:propstat><d:prop><c:calendar-home-set>"
                                      "<d:href>/h/anna/</d:href></c:calendar-home-set></d:prop></d:propstat></d:response>")};
    if (p == "/h/anna/") return RispostaHttp{207, {}, Ms(Risposta("/h/anna/casa/", Cal))};
    return RispostaHttp{404, {}, ""};
  };
  auto v = s.client.CalendariAsync(s.server.Url("/inizio/"), {}, "VEVENT");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Href, s.server.Url("/h/anna/casa/"));
  EXPECT_EQ(v[0].Nome, "casa");
  auto r = s.server.Richieste();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Corpo,
            "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:cs=\"http://calendarserver.org/ns/\" "
            "xmlns:ic=\"http://apple.com/ns/ical/\"><d:prop><d:current-user-principal/></d:prop></d:propfind>");
  // Depth 0 asks about the address itself; the last request uses depth 1 because the calendars are
  // the children of the home.
  EXPECT_EQ(r[0].Intestazione("Depth"), "0");
  EXPECT_EQ(r[0].Intestazione("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(r[3].Intestazione("Depth"), "1");
  EXPECT_NE(r[3].Corpo.find("<d:resourcetype/><d:displayname/><ic:calendar-color/><cs:getctag/>"
                            "<c:supported-calendar-component-set/><d:current-user-privilege-set/>"),
            std::string::npos);

  // Neither candidate names a principal: the address typed is principal and home.
  s.gestore = [&](const RichiestaHttp& r2) {
    // Depth tells the two kinds of request apart: the listing gets a calendar, while the lookups
    // get a response without properties and so find neither principal nor home.
    if (r2.Intestazione("Depth") == "1") return RispostaHttp{207, {}, Ms(Risposta("/solo/cal/", Cal))};
    return RispostaHttp{207, {}, Ms("<d:response><d:href>/x</d:href></d:response>")};
  };
  s.server.Dimentica();
  v = s.client.CalendariAsync(s.server.Url("/solo/"), {}, "VEVENT");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(s.server.Richieste().back().Percorso(), "/solo/");

  // A 401 on the address typed ends discovery at once.
  s.gestore = [](const RichiestaHttp&) { return RispostaHttp{401, {}, ""}; };
  s.server.Dimentica();
  // No authorization callback is set in this test, so the 401 is not retried, and the well-known
  // address is not tried either: one request in total.
  EXPECT_THROW((void)s.client.CalendariAsync(s.server.Url("/inizio/"), {}, "VEVENT"), WCalDavException);
  EXPECT_EQ(s.server.Richieste().size(), 1u);
}

}  // namespace caldav_client_test
