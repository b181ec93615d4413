// The remote address book readers against fake servers on loopback: Google People and Microsoft
// Graph listings with their paging and errors, WebDAV answers a real server would not give, and
// where credentials may and may not go.
#include "groupware/rubriche/WRubricheRemote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/base/WErrore.h"
#include "net/http/WHttp.h"
#include "tests/groupware/rubriche/StampaRubriche.h"
#include "tests/peers/ServerFinto.h"
#include "tests/peers/ServerHttps.h"
#include "tests/support/VelTest.h"

namespace wrubricheremote_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;
using velpeer::ServerHttps;
using Lista = std::vector<std::string>;

// A plain-http fake on 127.0.0.1 whose answers the test sets per path (query included).
struct Finto {
  // Called afresh for each request, so a test may assign or swap it after the server has started,
  // as long as it is set before the first request: calling an empty std::function throws. It is
  // declared before server so that it is destroyed after it.
  std::function<RispostaHttp(const RichiestaHttp&)> risposte;
  // The lambda keeps the address of this Finto, so the object has to stay where it was built; a
  // copy's server would still call the first object's risposte.
  ServerHttps server{[this](const RichiestaHttp& r) { return risposte(r); }, false};
  std::string Url(const std::string& p) const { return server.Url(p); }
};

// Gives a reader whose credentials are a fixed header value. The lambda captures the pointer and
// not the text, so token must outlive the reader, as a string literal does.
WRubricheRemote ConToken(WHttp& http, const char* token = "Bearer segreto") {
  WRubricheRemote r(http);
  r.Autorizzazione = [token](std::stop_token) { return std::optional<std::string>(token); };
  return r;
}

// The failure a call ends with (the test fails when it does not fail with a WRubricaException).
template <class F>
WRubricaException Fallimento(F&& f) {
  // Only WRubricaException is caught. Another type passes through and fails the test by itself, so
  // callers also check that the failure has the right kind, then look at its status and message.
  try {
    f();
  } catch (const WRubricaException& e) {
    return e;
  }
  // ADD_FAILURE records the failure without leaving the function, and the empty exception below
  // gives the caller's remaining checks something to look at.
  ADD_FAILURE() << "nessuna WRubricaException";
  return WRubricaException("");
}

TEST(WRubricheRemote, Basic) {
  // The value is the base64 of user, colon and password. A colon inside the password is kept as it
  // is: "anna:pa:ss" is encoded whole.
  EXPECT_EQ(WRubricheRemote::Basic("anna", "pa:ss"), "Basic YW5uYTpwYTpzcw==");
  // The text is encoded from its UTF-8 bytes: "zoë:ü" is the 7 bytes 7A 6F C3 AB 3A C3 BC, which
  // give 12 base64 characters with two of padding. Latin-1 would give 5 bytes and another string.
  EXPECT_EQ(WRubricheRemote::Basic("zoë", "ü"), "Basic em/DqzrDvA==");
  EXPECT_EQ(WRubricheRemote::Basic("", ""), "Basic Og==");
}

// The helpers read a server's JSON without trusting its shape: a missing member or one of another
// type yields an empty result and no exception.
TEST(WRubricheRemote, AccessoriJson) {
  auto v = VelJsonValore::Leggi(R"({"s":"x","n":1,"a":[{"f":""},{"f":2},"z",{"f":"b"},{"f":"a"},{"f":"b"},{"f":"B"}],
    "e":["1","",2,null,"1","3"],"o":{"f":"no"}})");
  // Only a JSON string counts as text. The number 1, a missing member and a root that is an array
  // all give nullopt, which stays distinct from an empty string.
  EXPECT_EQ(WRubricheRemote::Testo(v, "s"), std::optional<std::string>("x"));
  EXPECT_EQ(WRubricheRemote::Testo(v, "n"), std::nullopt);
  EXPECT_EQ(WRubricheRemote::Testo(v, "manca"), std::nullopt);
  EXPECT_EQ(WRubricheRemote::Testo(VelJsonValore::Leggi("[1]"), "s"), std::nullopt);
  // Primo walks the array a and passes over the empty string, the number 2 and the bare "z" before
  // it reaches "b". An object where the array should be gives an empty string.
  EXPECT_EQ(WRubricheRemote::Primo(v, "a", "f"), "b");
  EXPECT_EQ(WRubricheRemote::Primo(v, "o", "f"), "");
  EXPECT_EQ(WRubricheRemote::Primo(v, "manca", "f"), "");
  // Exact repeats are dropped and the first appearance sets the order. The comparison is case
  // sensitive, so "B" stays beside "b".
  EXPECT_EQ(WRubricheRemote::Tutti(v, "a", "f"), (Lista{"b", "a", "B"}));
  EXPECT_EQ(WRubricheRemote::Tutti(v, "s", "f"), Lista{});
  // Elenco drops the empty string, the number and the null but, unlike Tutti, keeps repeats: "1"
  // comes out twice.
  EXPECT_EQ(WRubricheRemote::Elenco(v, "e"), (Lista{"1", "1", "3"}));
  EXPECT_EQ(WRubricheRemote::Elenco(v, "o"), Lista{});
}

// The fake compares the whole request target with this text, so a change to the reader's field
// list, its order or the page size turns the answer into a 404.
constexpr const char* kGoogle =
    "/v1/people/me/connections?personFields=names,emailAddresses,phoneNumbers,organizations,nicknames&pageSize=1000";

TEST(WRubricheRemote, GooglePagine) {
  Finto f;
  f.risposte = [](const RichiestaHttp& r) -> RispostaHttp {
    // Checked before the paging, so the second page needs the token just as the first does.
    if (r.Intestazione("Authorization") != "Bearer segreto") return {401, {}, "{}"};
    if (r.Bersaglio == kGoogle)
      return {200, {}, R"({"connections":[
        {"resourceName":"people/c1","names":[{"displayName":""},{"displayName":"Anna Verdi"}],
         "emailAddresses":[{"value":"anna@x.example"},{"value":"ANNA@x.example"},{"value":"anna@x.example"},{"value":""}],
         "phoneNumbers":[{"value":"+39 1"},{"value":"+39 1"}],"organizations":[{"name":"Orvesi"}],"nicknames":[{"value":"Annie"}]},
        {"resourceName":"people/c2","phoneNumbers":[{"value":"+39 2"}]},
        {"names":[{"displayName":"Solo nome"}]}],
        "nextPageToken":"t/1 +"})"};
    // The page token "t/1 +" has to be percent-encoded: slash as %2F, blank as %20, plus as %2B.
    // Sent raw it would miss this branch, and a bare plus in a query is often read as a blank.
    if (r.Bersaglio == std::string(kGoogle) + "&pageToken=t%2F1%20%2B")
      return {200, {}, R"({"connections":[{"resourceName":"people/c3","emailAddresses":[{"value":"b@x.example"}]}]})"};
    return {404, {}, "{}"};
  };
  WHttp http;
  auto r = ConToken(http);
  r.RadiceGoogle = f.Url("/v1");
  auto c = r.ContattiGoogleAsync({});
  // Four people arrive over two pages and three remain. people/c2 has a phone number but neither a
  // name nor an address, and is left out; a name alone or an address alone is enough to stay.
  ASSERT_EQ(c.size(), 3u);
  // The empty first displayName is passed over for the next one. Exact repeats of addresses and
  // numbers go, while the address that differs only in case stays.
  EXPECT_EQ(c[0], (WContattoRemoto{"people/c1", "Anna Verdi", {"anna@x.example", "ANNA@x.example"}, {"+39 1"}, "Orvesi", "Annie"}));
  // An entry without a resourceName is still kept, with an empty id.
  EXPECT_EQ(c[1], (WContattoRemoto{"", "Solo nome", {}, {}, "", ""}));
  EXPECT_EQ(c[2], (WContattoRemoto{"people/c3", "", {"b@x.example"}, {}, "", ""}));
  EXPECT_EQ(f.server.Richieste().size(), 2u);
}

// A token that is empty or was already seen would ask for pages already read, for ever.
TEST(WRubricheRemote, GoogleSiFermaSuGettoneVuotoORipetuto) {
  // Each value is raw JSON, quotes included, pasted into the second page's nextPageToken: first an
  // empty token, then the same "uno" that led to that page.
  for (std::string secondo : {R"("")", R"("uno")"}) {
    Finto f;
    f.risposte = [&](const RichiestaHttp& r) -> RispostaHttp {
      if (r.Bersaglio == kGoogle)
        return {200, {}, R"({"connections":[{"names":[{"displayName":"P"}]}],"nextPageToken":"uno"})"};
      return {200, {}, R"({"connections":[{"names":[{"displayName":"S"}]}],"nextPageToken":)" + secondo + "}"};
    };
    WHttp http;
    WRubricheRemote r(http);
    r.RadiceGoogle = f.Url("/v1");
    // One contact from each page: the repeated or empty token ends the listing quietly, and what
    // was read so far is returned.
    EXPECT_EQ(r.ContattiGoogleAsync({}).size(), 2u) << secondo;
    EXPECT_EQ(f.server.Richieste().size(), 2u);
    // This reader has no Autorizzazione set, so the request must go out without the header.
    EXPECT_FALSE(f.server.Richieste()[0].Intestazione("Authorization"));
  }
}

// A server handing out new tokens for ever ends the listing with a failure, not an endless loop.
TEST(WRubricheRemote, GoogleLimiteDellePagine) {
  Finto f;
  // Atomic because the server's handler increments it while the test reads it.
  std::atomic<int> n{0};
  f.risposte = [&](const RichiestaHttp&) -> RispostaHttp {
    // The tokens run t1, t2, t3 and so on without a repeat, so the check for tokens already seen
    // cannot end this listing; only the page limit can.
    return {200, {}, R"({"connections":[],"nextPageToken":"t)" + std::to_string(++n) + "\"}"};
  };
  WHttp http;
  WRubricheRemote r(http);
  r.RadiceGoogle = f.Url("/v1");
  r.MaxPagine = 4;
  // With a limit of 4 the fourth page is still fetched, and its token t4 then causes the failure
  // without a fifth request. The limit is no HTTP answer, so the exception carries no status.
  auto e = Fallimento([&] { (void)r.ContattiGoogleAsync({}); });
  EXPECT_EQ(e.Stato(), std::nullopt);
  EXPECT_EQ(n.load(), 4);
}

TEST(WRubricheRemote, MicrosoftPagine) {
  Finto f;
  // The next link is a full URL holding the server's port, known only once the server exists. The
  // handler captures the string by reference, and it is filled in before the first request.
  std::string seconda;
  f.risposte = [&](const RichiestaHttp& r) -> RispostaHttp {
    if (r.Intestazione("Authorization") != "Bearer segreto") return {401, {}, "{}"};
    if (r.Bersaglio ==
        "/v1.0/me/contacts?$top=500&$select=id,displayName,emailAddresses,mobilePhone,businessPhones,homePhones,companyName,nickName")
      return {200, {}, R"({"value":[
        {"id":"AAA=","displayName":"Anna","mobilePhone":"+39 1","businessPhones":["+39 1","",7],"homePhones":["+39 3"],
         "companyName":"Orvesi","nickName":"Annie","emailAddresses":[{"name":"A","address":"a@x.example"},{"address":"a@x.example"},{"address":"A@x.example"}]},
        {"mobilePhone":"","businessPhones":null}],
        "@odata.nextLink":")" + seconda + R"("})"};
    // The next link is followed exactly as the server gave it; the reader must not add its own
    // $top and $select again.
    if (r.Bersaglio == "/v1.0/me/contacts?$skiptoken=2") return {200, {}, R"({"value":[{"id":"B"}]})"};
    return {404, {}, "{}"};
  };
  seconda = f.Url("/v1.0/me/contacts?$skiptoken=2");
  WHttp http;
  auto r = ConToken(http);
  r.RadiceGraph = f.Url("/v1.0");
  auto c = r.ContattiMicrosoftAsync({});
  // The entry with an empty mobilePhone and null businessPhones still counts as a contact, an
  // empty one. The Google reader drops entries without a name or address; this one does not.
  ASSERT_EQ(c.size(), 3u);
  // Numbers are joined in the order mobile, business, home. The empty string and the number 7 are
  // dropped but repeats stay, so "+39 1" appears twice. Addresses lose exact repeats only.
  EXPECT_EQ(c[0], (WContattoRemoto{"AAA=", "Anna", {"a@x.example", "A@x.example"}, {"+39 1", "+39 1", "+39 3"}, "Orvesi", "Annie"}));
  EXPECT_EQ(c[1], WContattoRemoto{});
  EXPECT_EQ(c[2].Id, "B");
}

TEST(WRubricheRemote, MicrosoftCollegamentiSuccessivi) {
  // A second server on another port, hence another origin. It would answer properly if asked, so
  // the empty request list at the end shows that the reader held back by itself.
  Finto altrove;
  altrove.risposte = [](const RichiestaHttp&) -> RispostaHttp { return {200, {}, R"({"value":[]})"}; };
  struct Caso {
    // Raw JSON for the link's value, quotes included, so that a null can be tried as well as
    // strings.
    std::string link;
    bool fallisce;
    size_t richieste;
  };
  Finto f;
  // The URL of the very first request. A next link that leads back to it must be recognised as
  // already read, or the listing would go round on the same page.
  const std::string prima = f.Url("/v1.0/me/contacts?$top=500&$select=id,displayName,emailAddresses,mobilePhone,"
                                  "businessPhones,homePhones,companyName,nickName");
  // An empty link, a link already visited and a null end the listing normally. A link to another
  // origin or to a scheme other than http is a failure, since ending quietly would pass off a
  // partial address book as a whole one. In each case one request has been made.
  const Caso casi[] = {
      {"\"\"", false, 1},
      {"\"" + prima + "\"", false, 1},
      {"null", false, 1},
      {"\"" + altrove.Url("/v1.0/me/contacts?p=2") + "\"", true, 1},
      {"\"ftp://127.0.0.1/x\"", true, 1},
  };
  for (const auto& caso : casi) {
    // The server is shared by all the cases, so its recorded requests are cleared to let each case
    // count its own.
    f.server.Dimentica();
    f.risposte = [&](const RichiestaHttp&) -> RispostaHttp {
      return {200, {}, R"({"value":[{"id":"1"}],"@odata.nextLink":)" + caso.link + "}"};
    };
    WHttp http;
    auto r = ConToken(http);
    r.RadiceGraph = f.Url("/v1.0");
    if (caso.fallisce) {
      auto e = Fallimento([&] { (void)r.ContattiMicrosoftAsync({}); });
      // The server answered 200; it is the reader that refuses the link, so there is no status to
      // report.
      EXPECT_EQ(e.Stato(), std::nullopt) << caso.link;
    } else {
      EXPECT_EQ(r.ContattiMicrosoftAsync({}).size(), 1u) << caso.link;
    }
    EXPECT_EQ(f.server.Richieste().size(), caso.richieste) << caso.link;
  }
  EXPECT_TRUE(altrove.server.Richieste().empty());
}

TEST(WRubricheRemote, ErroriJson) {
  Finto f;
  // Longer than the part of a body that an error message may quote.
  std::string lungo(400, 'x');
  f.risposte = [&](const RichiestaHttp& r) -> RispostaHttp {
    if (r.Bersaglio.rfind("/g401", 0) == 0) return {401, {}, R"({"error":{"code":"InvalidAuthenticationToken"}})"};
    if (r.Bersaglio.rfind("/g500", 0) == 0) return {500, {}, "è" + lungo};
    if (r.Bersaglio.rfind("/nonarray", 0) == 0) return {200, {}, R"({"value":{"id":"1"},"connections":"x"})"};
    return {200, {}, "{non json"};
  };
  WHttp http;
  auto r = ConToken(http);
  r.RadiceGraph = f.Url("/g401");
  auto e = Fallimento([&] { (void)r.ContattiMicrosoftAsync({}); });
  EXPECT_EQ(e.Stato(), 401);
  // The message is made of the host without its port, the status and the body, so that the
  // provider's own error code reaches the user or the log.
  EXPECT_EQ(std::string(e.what()), R"(127.0.0.1: 401 {"error":{"code":"InvalidAuthenticationToken"}})");
  r.RadiceGoogle = f.Url("/g500");
  e = Fallimento([&] { (void)r.ContattiGoogleAsync({}); });
  EXPECT_EQ(e.Stato(), 500);
  // The quoted body is cut to 300 characters: the "è" and 299 of the 400 x. "è" takes two bytes in
  // UTF-8, so a cut by bytes would leave 298 x.
  EXPECT_EQ(std::string(e.what()), "127.0.0.1: 500 è" + lungo.substr(0, 299));
  r.RadiceGraph = r.RadiceGoogle = f.Url("/nonarray");
  // A list member that is present but is not an array must be an error. Read as an empty list, it
  // would look like an address book with nobody in it.
  EXPECT_THROW((void)r.ContattiMicrosoftAsync({}), WErrore);
  EXPECT_THROW((void)r.ContattiGoogleAsync({}), WErrore);
  r.RadiceGraph = f.Url("/rotto");
  // For a body that is not JSON the parser's own exception reaches the caller.
  EXPECT_THROW((void)r.ContattiMicrosoftAsync({}), VelJsonErrore);
}

TEST(WRubricheRemote, FallimentiDelFornitoreEAnnullamento) {
  Finto f;
  f.risposte = [](const RichiestaHttp&) -> RispostaHttp { return {200, {}, R"({"value":[]})"}; };
  WHttp http;
  WRubricheRemote r(http);
  r.RadiceGraph = f.Url("/v1.0");
  r.Autorizzazione = [](std::stop_token) -> std::optional<std::string> {
    throw WRubricaException("credenziali mancanti per la rubrica");
  };
  // What the credentials callback throws comes out with its message unchanged, and no request has
  // been sent by then.
  auto e = Fallimento([&] { (void)r.ContattiMicrosoftAsync({}); });
  EXPECT_STREQ(e.what(), "credenziali mancanti per la rubrica");
  r.Autorizzazione = nullptr;
  std::stop_source fermo;
  fermo.request_stop();
  // The stop was requested before the call, so it must be noticed before anything goes out. The
  // empty request list below covers both this call and the one whose credentials failed.
  EXPECT_THROW((void)r.ContattiMicrosoftAsync(fermo.get_token()), WAnnullato);
  EXPECT_TRUE(f.server.Richieste().empty());

  // Stopped while the server holds its answer back.
  std::atomic<bool> arrivata{false}, libera{false};
  f.risposte = [&](const RichiestaHttp&) -> RispostaHttp {
    // Tells the other thread that the request has arrived, so the stop falls while the answer is
    // pending and not before the connection is made.
    arrivata = true;
    while (!libera) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {200, {}, R"({"value":[]})"};
  };
  std::stop_source durante;
  std::thread ferma([&] {
    while (!arrivata) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    durante.request_stop();
  });
  // The server is still holding its answer here, because libera is set only on the next line. The
  // call therefore has to break off the wait and cannot merely check the token after the answer.
  EXPECT_THROW((void)r.ContattiMicrosoftAsync(durante.get_token()), WAnnullato);
  // Without this the handler would loop for ever.
  libera = true;
  // Destroying a std::thread that is still joinable ends the whole program, so it is joined before
  // the scope closes.
  ferma.join();
}

// Credentials go over https, or plain http to loopback only; redirects keep them only on the
// first request's origin.
TEST(WRubricheRemote, CredenzialiNonLascianoLaLoroOrigine) {
  WHttp http;
  auto r = ConToken(http);
  // Names under .invalid are reserved and do not resolve, so the call would fail even without the
  // rule being tested. That is why the message is searched for "https": it tells the refusal apart
  // from a failed lookup.
  r.RadiceGraph = "http://contatti.example.invalid/v1.0";
  auto e = Fallimento([&] { (void)r.ContattiMicrosoftAsync({}); });
  EXPECT_NE(std::string(e.what()).find("https"), std::string::npos) << e.what();
  EXPECT_THROW((void)r.RubricheAsync("http://dav.example.invalid/", {}), WRubricaException);

  Finto altrove;
  altrove.risposte = [](const RichiestaHttp&) -> RispostaHttp { return {200, {}, R"({"value":[{"id":"altrove"}]})"}; };
  Finto f;
  // Two hops: a relative redirect within the same server, then one to the other server's port. The
  // first must keep the credentials and the second must lose them.
  f.risposte = [&](const RichiestaHttp& r2) -> RispostaHttp {
    if (r2.Percorso() == "/uno/me/contacts") return {302, {{"Location", "/due/me/contacts"}}, ""};
    if (r2.Percorso() == "/due/me/contacts") return {307, {{"Location", altrove.Url("/tre")}}, ""};
    return {404, {}, ""};
  };
  r.RadiceGraph = f.Url("/uno");
  auto c = r.ContattiMicrosoftAsync({});
  // The redirect itself is followed and the other server's answer is used; only the Authorization
  // header stays behind.
  ASSERT_EQ(c.size(), 1u);
  auto qui = f.server.Richieste();
  ASSERT_EQ(qui.size(), 2u);
  EXPECT_EQ(qui[1].Intestazione("Authorization"), "Bearer segreto");
  auto la = altrove.server.Richieste();
  ASSERT_EQ(la.size(), 1u);
  // Host and scheme are the same here and only the port differs, which is enough to make another
  // origin.
  EXPECT_FALSE(la[0].Intestazione("Authorization"));
}

TEST(WRubricheRemote, CorpoOltreIlLimite) {
  Finto f;
  f.risposte = [](const RichiestaHttp&) -> RispostaHttp {
    // Valid JSON of 4012 bytes: 10 before the blanks, 4000 blanks and 2 after. The size alone
    // decides between the refusal at 1000 and the empty list at 5000.
    return {200, {}, R"({"value":[)" + std::string(4000, ' ') + "]}"};
  };
  WHttp http;
  WRubricheRemote r(http);
  r.RadiceGraph = f.Url("/v1.0");
  r.MaxCorpoPagina = 1000;
  // The excess surfaces as the HTTP layer's exception, not as WRubricaException.
  EXPECT_THROW((void)r.ContattiMicrosoftAsync({}), WHttpException);
  // The same reader is used again, so the limit has to be read at each call and not fixed at
  // construction.
  r.MaxCorpoPagina = 5000;
  EXPECT_TRUE(r.ContattiMicrosoftAsync({}).empty());
}

// ---------------------------------------------------------------------------------------------
// WebDAV answers

std::string Multistatus(const std::string& risposte) {
  // Binds the prefixes d and c once, so the fragments passed in can use them without declaring
  // them.
  return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">)" +
         risposte + "</d:multistatus>";
}

// Builds an answer in which a DAV: property holds a single href, the shape in which a server names
// the principal.
std::string Principale(const std::string& prop, const std::string& href) {
  return Multistatus("<d:response><d:href>/x/</d:href><d:propstat><d:prop><d:" + prop + "><d:href>" + href +
                     "</d:href></d:" + prop + "></d:prop></d:propstat></d:response>");
}

TEST(WRubricheRemote, ScopertaAttraversoWellKnown) {
  Finto f;
  // The way through discovery: /dav/ refuses with 405, the well-known address redirects to
  // /principals/, that names the principal, the principal names the home, and the home is listed
  // with Depth 1.
  f.risposte = [&](const RichiestaHttp& r) -> RispostaHttp {
    const std::string& b = r.Corpo;
    // Stands before the paths so that the method is checked on each hop. After the 301 the request
    // must still be a PROPFIND with its body, though many clients turn a redirected POST into a
    // GET.
    if (r.Metodo != "PROPFIND") return {400, {}, ""};
    if (r.Percorso() == "/dav/") return {405, {}, ""};
    if (r.Percorso() == "/.well-known/carddav") return {301, {{"Location", "/principals/"}}, ""};
    if (r.Percorso() == "/principals/" && b.find("current-user-principal") != std::string::npos)
      return {207, {}, Principale("current-user-principal", "/principals/anna/")};
    if (r.Percorso() == "/principals/anna/")
      return {207, {}, Multistatus(R"(<d:response><d:href>/principals/anna/</d:href><d:propstat><d:prop>
        <c:addressbook-home-set><d:href>/rubriche/anna/</d:href></c:addressbook-home-set></d:prop></d:propstat></d:response>)")};
    if (r.Percorso() == "/rubriche/anna/" && r.Intestazione("Depth") == "1")
      return {207, {}, Multistatus(R"(
        <d:response><d:href>/rubriche/anna/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>
          <d:displayname>Casa di Anna</d:displayname></d:prop></d:propstat></d:response>
        <d:response><d:href>/rubriche/anna/lavoro/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>
          <d:displayname></d:displayname></d:prop></d:propstat></d:response>
        <d:response><d:href>/rubriche/anna/amici%20cari//</d:href><d:propstat><d:prop><d:resourcetype><c:addressbook/></d:resourcetype>
          </d:prop></d:propstat></d:response>
        <d:response><d:propstat><d:prop><d:resourcetype><c:addressbook/></d:resourcetype></d:prop></d:propstat></d:response>
        <d:response><d:href>)" + std::string("http://altrove.example/rubrica/") + R"(</d:href><d:propstat><d:prop>
          <d:resourcetype><c:addressbook/></d:resourcetype></d:prop></d:propstat></d:response>
        <d:response><d:href>famiglia</d:href><d:propstat><d:prop><d:resourcetype><c:addressbook/></d:resourcetype>
          <d:displayname>Famiglia &amp; parenti</d:displayname></d:prop></d:propstat></d:response>)")};
    return {404, {}, ""};
  };
  WHttp http;
  WRubricheRemote r(http);
  r.Autorizzazione = [](std::stop_token) { return std::optional<std::string>(WRubricheRemote::Basic("anna", "pw")); };
  auto rubriche = r.RubricheAsync(f.Url("/dav/"), {});
  // Three of six entries remain. The home is no addressbook, one entry has no href, and one lies
  // on another origin. An empty or missing displayname is replaced by the last path segment,
  // decoded and without trailing slashes: "amici%20cari//" gives "amici cari", while the URL keeps
  // its original spelling. The relative "famiglia" is resolved against the home.
  EXPECT_EQ(rubriche, (std::vector<WCardDavRubrica>{{f.Url("/rubriche/anna/lavoro/"), "lavoro"},
                                                    {f.Url("/rubriche/anna/amici%20cari//"), "amici cari"},
                                                    {f.Url("/rubriche/anna/famiglia"), "Famiglia & parenti"}}));
  auto richieste = f.server.Richieste();
  ASSERT_FALSE(richieste.empty());
  EXPECT_EQ(richieste[0].Corpo,
            R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:prop><d:current-user-principal/></d:prop></d:propfind>)");
  // The principal is a property of the addressed resource itself, so its members are not asked
  // for.
  EXPECT_EQ(richieste[0].Intestazione("Depth"), "0");
  EXPECT_EQ(richieste[0].Intestazione("Content-Type"), "application/xml; charset=utf-8");
  // All the hops stay on one origin, so the credentials must be on every request, the redirected
  // one included.
  for (const auto& q : richieste) EXPECT_EQ(q.Intestazione("Authorization"), "Basic YW5uYTpwdw==") << q.Bersaglio;
}

TEST(WRubricheRemote, ScopertaSenzaPrincipale) {
  Finto f;
  f.risposte = [&](const RichiestaHttp& r) -> RispostaHttp {
    // The answer is a proper 207 that simply lacks the property asked for. Discovery must treat
    // this as "no principal here" and not as an error.
    if (r.Intestazione("Depth") == "0") return {207, {}, Multistatus("<d:response><d:href>/x/</d:href></d:response>")};
    return {207, {}, Multistatus(R"(<d:response><d:href>/libri/uno/</d:href><d:propstat><d:prop>
      <d:resourcetype><c:addressbook/></d:resourcetype><d:displayname>Uno</d:displayname></d:prop></d:propstat></d:response>)")};
  };
  WHttp http;
  WRubricheRemote r(http);
  // With no principal found at either place, the address given by the user is taken as the home
  // and listed directly.
  EXPECT_EQ(r.RubricheAsync(f.Url("/libri/"), {}), (std::vector<WCardDavRubrica>{{f.Url("/libri/uno/"), "Uno"}}));
  auto richieste = f.server.Richieste();
  // The given address with Depth 0, the well-known address, then the given address again, this
  // time with Depth 1.
  ASSERT_EQ(richieste.size(), 3u);
  EXPECT_EQ(richieste[1].Percorso(), "/.well-known/carddav");
  EXPECT_EQ(richieste[2].Percorso(), "/libri/");
}

TEST(WRubricheRemote, ErroriDav) {
  Finto f;
  f.risposte = [&](const RichiestaHttp& r) -> RispostaHttp {
    if (r.Percorso() == "/altro-principale/")
      return {207, {}, Principale("current-user-principal", "https://altrove.example/p/")};
    if (r.Percorso() == "/doctype/")
      return {207, {}, R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaa">]><d:multistatus xmlns:d="DAV:">&a;</d:multistatus>)"};
    if (r.Percorso() == "/rotto/") return {207, {}, "<d:multistatus xmlns:d=\"DAV:\">"};
    if (r.Percorso() == "/errore/") return {500, {}, "no"};
    return {404, {}, ""};
  };
  WHttp http;
  WRubricheRemote r(http);
  auto e = Fallimento([&] { (void)r.RubricheAsync(f.Url("/errore/?x=1"), {}); });
  // The message names the method and the path only; the query "?x=1" is left out.
  EXPECT_STREQ(e.what(), "PROPFIND /errore/: 500");
  EXPECT_EQ(e.Stato(), 500);
  e = Fallimento([&] { (void)r.ContattiCardDavAsync(f.Url("/errore/"), {}); });
  EXPECT_STREQ(e.what(), "REPORT /errore/: 500");
  for (const char* p : {"/doctype/", "/rotto/"}) {
    e = Fallimento([&] { (void)r.ContattiCardDavAsync(f.Url(p), {}); });
    // A document that declares an entity and one whose root is never closed fail in the same way,
    // with a common prefix before the reason. The server said 207, so no status is attached.
    EXPECT_EQ(std::string(e.what()).rfind("risposta del server non valida: ", 0), 0u) << e.what();
    EXPECT_EQ(e.Stato(), std::nullopt);
  }
  // A principal on another origin is never asked with this account's credentials.
  e = Fallimento([&] { (void)r.RubricheAsync(f.Url("/altro-principale/"), {}); });
  // The answer naming the other principal was a success, so the refusal comes from the reader and
  // carries no status.
  EXPECT_EQ(e.Stato(), std::nullopt);
  // 404 at both places and at the home itself.
  e = Fallimento([&] { (void)r.RubricheAsync(f.Url("/nulla/"), {}); });
  // The error names the address the user entered, not the well-known one that was also tried, so
  // the message points at something they can correct.
  EXPECT_STREQ(e.what(), "PROPFIND /nulla/: 404");
}

// Used here for its length, to take the request body off the connection before answering. The text
// itself is compared in ContattiDiUnaRubrica.
constexpr std::string_view kReportAtteso =
    R"(<?xml version="1.0" encoding="utf-8"?><c:addressbook-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:prop><d:getetag/><c:address-data/></d:prop></c:addressbook-query>)";

// An address book answer is read as it arrives: a server that sends without end, one contact
// without end, or a broken document is stopped at its limit with the reason, not read whole.
TEST(WRubricheRemote, MultistatusSenzaFineFermatoAlLimite) {
  // About 200 bytes, with the same href each time. Repeats are dropped from the final list, yet
  // sending this one over and over must still reach the limit, so the limit counts contacts as
  // they are read.
  const std::string contatto =
      "<d:response><d:href>/r/x.vcf</d:href><d:propstat><d:prop><c:address-data>BEGIN:VCARD\r\nVERSION:3.0\r\n"
      "FN:Anna\r\nEMAIL:anna@x.example\r\nEND:VCARD\r\n</c:address-data></d:prop></d:propstat></d:response>\n";
  struct Caso {
    const char* nome;
    std::string inizio;   // sent once after the document's start
    std::string ripetuto;  // then sent again and again
    // What OltreIlLimite() must say: true when one of the reader's own limits was passed, false
    // when the document is at fault.
    bool limite;
    // Null where only the beginning of the message is compared, because the rest is the XML
    // parser's own detail.
    const char* messaggio;
  };
  const std::string testa = R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav">)";
  // One case for each limit: number of contacts, size of a single element, size of the whole
  // answer. Blanks between elements yield no contact and no large element, so only the total can
  // stop them. The last case closes the root while a response is still open.
  const Caso casi[] = {
      {"contatti senza fine", "", contatto, true, "rubrica oltre il limite di 50 contatti"},
      {"un contatto senza fine", "<d:response><d:propstat><d:prop><c:address-data>BEGIN:VCARD\r\nNOTE:",
       std::string(4096, 'a'), true, "un contatto della rubrica oltre 65536 byte (elemento troppo grande)"},
      {"spazi senza fine", "", std::string(4096, ' '), true, "risposta della rubrica oltre 1048576 byte"},
      {"documento rotto", contatto + "<d:response></d:multistatus>", "", false, nullptr},
  };
  for (const Caso& caso : casi) {
    // Set from the server's side once the connection is over, and awaited by the test at the end
    // of the case.
    std::atomic<bool> chiuso{false};
    // A raw connection is used in place of Finto because the body has no length and no end; with
    // "Connection: close" it lasts as long as the connection does.
    velpeer::ServerFinto server([&](velpeer::Canale& c) {
      while (auto riga = c.LeggiRiga())
        if (riga->empty()) break;
      (void)c.LeggiByte(std::string(kReportAtteso).size());
      if (!c.Invia("HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n" +
                   testa + caso.inizio))
        return;
      if (caso.ripetuto.empty()) {
        c.Chiudi();
        chiuso = true;
        return;
      }
      // Far more than any limit; the client stops reading and closes long before.
      for (int i = 0; i < 200000; ++i)
        if (!c.Invia(caso.ripetuto)) {
          // A send that fails is how the server learns that the client has hung up.
          chiuso = true;
          return;
        }
    });
    WHttp http;
    WRubricheRemote r(http);
    // The limits are spaced so that each case meets its own first: 50 contacts come to about 10
    // KB, below the 65536 bytes for one element, which in turn is far below the 1048576 for the
    // whole.
    r.MaxContatti = 50;
    r.MaxVoceRubrica = 64 << 10;
    r.MaxCorpoRubrica = 1 << 20;
    try {
      (void)r.ContattiCardDavAsync("http://127.0.0.1:" + std::to_string(server.Porta()) + "/r/", {});
      ADD_FAILURE() << caso.nome;
    } catch (const WRubricaException& e) {
      EXPECT_EQ(e.OltreIlLimite(), caso.limite) << caso.nome;
      if (caso.messaggio) {
        EXPECT_EQ(e.Messaggio(), caso.messaggio) << caso.nome;
      } else {
        EXPECT_EQ(e.Messaggio().rfind("risposta del server non valida: documento XML non ben formato", 0), 0u)
            << e.Messaggio();
      }
    }
    // Throwing is not enough: the reader must also have dropped the connection, or the server
    // would go on sending. In the broken document case the server closes by itself.
    EXPECT_TRUE(veltest::AttendiCondizione([&] { return chiuso.load(); })) << caso.nome;
  }
}

TEST(WRubricheRemote, ContattiDiUnaRubrica) {
  Finto f;
  f.risposte = [&](const RichiestaHttp& r) -> RispostaHttp {
    // Anything but a REPORT with Depth 1 gets a 400, which would make the call below throw.
    if (r.Metodo != "REPORT" || r.Intestazione("Depth") != "1") return {400, {}, ""};
    return {207, {}, Multistatus(R"(
      <d:response><d:href>/r/due.vcf</d:href><d:propstat><d:prop><d:getetag>"1"</d:getetag><c:address-data>BEGIN:VCARD
VERSION:3.0
FN:Anna
EMAIL;TYPE=INTERNET:anna@x.example
EMAIL;TYPE=INTERNET,PREF:anna@casa.example
TEL:+39 1
ORG:Orvesi;Ricerca
NICKNAME:Annie
END:VCARD
BEGIN:VCARD
UID:uid-bruno
N:Bianchi;Bruno;;;
END:VCARD
</c:address-data></d:prop></d:propstat></d:response>
      <d:response><d:href>/r/bruno-copia.vcf</d:href><d:propstat><d:prop><c:address-data>BEGIN:VCARD
UID:uid-bruno
FN:Bruno di nuovo
END:VCARD
</c:address-data></d:prop></d:propstat></d:response>
      <d:response><d:href>/r/vuota.vcf</d:href><d:propstat><d:prop><d:getetag>"2"</d:getetag></d:prop></d:propstat></d:response>
      <d:response><d:propstat><d:prop><c:address-data><![CDATA[BEGIN:VCARD
UID:
EMAIL:senza@href.example
END:VCARD]]></c:address-data></d:prop></d:propstat></d:response>
      <d:response><d:href>/r/due.vcf</d:href><d:propstat><d:prop><c:address-data>BEGIN:VCARD
FN:Anna
EMAIL:anna@x.example
END:VCARD
</c:address-data></d:prop></d:propstat></d:response>)")};
  };
  WHttp http;
  WRubricheRemote r(http);
  // Bruno's UID again under another href, and due.vcf's first card answered twice: each once.
  auto c = r.ContattiCardDavAsync(f.Url("/r/"), {});
  // One response can hold several cards. Anna has no UID and takes the href as her id; Bruno keeps
  // his UID, and his name is built from N as given name then family name. The preferred address
  // moves to the front. The response without address-data adds no contact, and the card with an
  // empty UID and no href is kept with an empty id.
  EXPECT_EQ(c, (std::vector<WContattoRemoto>{
                   {"/r/due.vcf", "Anna", {"anna@casa.example", "anna@x.example"}, {"+39 1"}, "Orvesi Ricerca", "Annie"},
                   {"uid-bruno", "Bruno Bianchi", {}, {}, "", ""},
                   {"", "", {"senza@href.example"}, {}, "", ""}}));
  // The cards come inside the one REPORT answer; no card is fetched by its own request.
  ASSERT_EQ(f.server.Richieste().size(), 1u);
  EXPECT_EQ(f.server.Richieste()[0].Corpo,
            R"(<?xml version="1.0" encoding="utf-8"?><c:addressbook-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:prop><d:getetag/><c:address-data/></d:prop></c:addressbook-query>)");
}

}  // namespace wrubricheremote_test
