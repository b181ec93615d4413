/*
 * Checks how mail server settings are found for an address: first the parsing of an autoconfig
 * document, then the small rules for ranking, security and base domains, and last the whole
 * search. The search runs without a network, against an HTTP client with prepared answers and DNS
 * maps wrapped as lookup functions. Each search test fills those two, runs the search and compares
 * the settings, the name of the winning source and the progress messages. Both recorders take a
 * lock, because probes may report from several threads.
 */
#include "mail/protocols/autoconfig/WMailAutoconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <mutex>
#include <thread>


namespace {

using namespace std::chrono_literals;
using S = WImapSicurezza;

// Wraps the server entries in a minimal document. Passing an empty extra removes the display name,
// which the result then reports as nullopt. The arguments go in as raw XML, without escaping.
std::string Documento(const std::string& incoming, const std::string& outgoing = "",
                      const std::string& extra = "<displayName>Posta Prova</displayName>") {
  return "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\"><emailProvider id=\"example.test\">" + extra +
         incoming + outgoing + "</emailProvider></clientConfig>";
}

// An empty porta or socket leaves the element out altogether, which is how the cases test a
// missing port or socketType. The text in altro goes inside the server element, after those.
std::string Server(const std::string& elemento, const std::string& tipo, const std::string& host,
                   const std::string& porta, const std::string& socket, const std::string& altro = "") {
  std::string s = "<" + elemento + " type=\"" + tipo + "\"><hostname>" + host + "</hostname>";
  if (!porta.empty()) s += "<port>" + porta + "</port>";
  if (!socket.empty()) s += "<socketType>" + socket + "</socketType>";
  return s + altro + "</" + elemento + ">";
}

TEST(WMailAutoconfigAnalizza, SceltaDelServerEValori) {
  const std::string in = "incomingServer", out = "outgoingServer";
  // Without an outgoing server the expected values are an empty host, port 465 and TLS. A port
  // that is not a number falls back to 993 or 465, while a numeric one is kept as read, so " +0 "
  // gives 0 and "70000" stays 70000. The document with a DTD must give nothing although its server
  // entry is otherwise complete.
  struct Caso {
    const char* nome;
    std::string doc;
    // nullopt means that the document yields no settings at all, as when it has no server of type
    // "imap" in exactly that case.
    std::optional<WMailParametri> atteso;
  } casi[] = {
      {"SSL preferito a STARTTLS",
       Documento(Server(in, "imap", "st.example.test", "143", "STARTTLS") + Server(in, "imap", "ssl.example.test", "993", "SSL"),
                 Server(out, "smtp", "smtp.example.test", "587", "STARTTLS")),
       WMailParametri{"ssl.example.test", 993, S::Tls, "smtp.example.test", 587, S::StartTls, "a@example.test",
                      "fonte", "Posta Prova", false}},
      {"due SSL: il primo",
       Documento(Server(in, "imap", "uno", "993", "ssl") + Server(in, "imap", "due", "993", "SSL")),
       WMailParametri{"uno", 993, S::Tls, "", 465, S::Tls, "a@example.test", "fonte", "Posta Prova", false}},
      {"IMAP in maiuscolo non e' IMAP", Documento(Server(in, "IMAP", "x", "993", "SSL")), std::nullopt},
      {"pop3 soltanto", Documento(Server(in, "pop3", "x", "995", "SSL")), std::nullopt},
      {"socketType assente: ultimo ma sicurezza 0", Documento(Server(in, "imap", "solo", "993", "")),
       WMailParametri{"solo", 993, S::Tls, "", 465, S::Tls, "a@example.test", "fonte", "Posta Prova", false}},
      {"porta non intera", Documento(Server(in, "imap", "h", "abc", "PLAIN"), Server(out, "smtp", "s", "x", "")),
       WMailParametri{"h", 993, S::Nessuna, "s", 465, S::Tls, "a@example.test", "fonte", "Posta Prova", false}},
      {"porta con spazi e segno, 0 e oltre 65535 come letti",
       Documento(Server(in, "imap", "h", " +0 ", "SSL"), Server(out, "smtp", "s", "70000", "SSL")),
       WMailParametri{"h", 0, S::Tls, "s", 70000, S::Tls, "a@example.test", "fonte", "Posta Prova", false}},
      {"OAuth2 e nome utente",
       Documento(Server(in, "imap", "h", "993", "SSL",
                        "<authentication>password-cleartext</authentication><authentication> oauth2 </authentication>"
                        "<username>%EMAILLOCALPART%</username>"),
                 "", ""),
       WMailParametri{"h", 993, S::Tls, "", 465, S::Tls, "a", "fonte", std::nullopt, true}},
      {"senza emailProvider", "<clientConfig/>", std::nullopt},
      {"non ben formato", "<clientConfig><emailProvider>", std::nullopt},
      {"DTD rifiutata",
       "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
           Documento(Server(in, "imap", "&e;", "993", "SSL")),
       std::nullopt},
  };
  // The address and "fonte" come back in the result as user name and source. The address serves as
  // user name because most cases give no username element.
  for (const auto& c : casi) EXPECT_EQ(WMailAutoconfig::Analizza(c.doc, "a@example.test", "fonte"), c.atteso) << c.nome;
}

TEST(WMailAutoconfigAnalizza, SegnapostiDelNomeUtente) {
  std::string doc = Documento(Server("incomingServer", "imap", "h", "993", "SSL",
                                     "<username>%EMAILADDRESS%|%EMAILLOCALPART%|%EMAILDOMAIN%|%emaildomain%</username>"));
  // Two "@": the templates split at the first one; the domain for the search is after the last.
  auto p = WMailAutoconfig::Analizza(doc, "a@b@example.test", "f");
  // Stops the test here on an empty result, since the next line dereferences it.
  ASSERT_TRUE(p);
  // Placeholders are matched with their case, so the lower-case one is left as it stands.
  EXPECT_EQ(p->Utente, "a@b@example.test|a|b@example.test|%emaildomain%");
  auto senzaAt = WMailAutoconfig::Analizza(doc, "nessuno", "f");
  ASSERT_TRUE(senzaAt);
  // Without an "@" the whole string counts as the local part and the domain is empty, hence the
  // two bars in a row.
  EXPECT_EQ(senzaAt->Utente, "nessuno|nessuno||%emaildomain%");
}

TEST(WMailAutoconfigRegole, PesoSicurezzaDominioBaseMicrosoft) {
  // A lower weight is preferred. An unknown value such as "TLS" and a missing one rank last
  // together with "Plain", yet still mean TLS; only "Plain" turns encryption off.
  struct {
    std::optional<std::string_view> st;
    int peso;
    S sic;
  } socket[] = {{"SSL", 0, S::Tls}, {"starttls", 1, S::StartTls}, {"Plain", 2, S::Nessuna},
                {"TLS", 2, S::Tls}, {std::nullopt, 2, S::Tls}};
  for (const auto& c : socket) {
    EXPECT_EQ(WMailAutoconfig::Peso(c.st), c.peso);
    EXPECT_EQ(WMailAutoconfig::Sicurezza(c.st), c.sic);
  }
  // The base is normally the last two labels, or three when those two form a known suffix: "co.uk"
  // gives example.co.uk, while "co.com" is not one and is itself the result. Outer dots are
  // dropped, letters are lower-cased, and a single label has no base.
  struct {
    const char* host;
    std::optional<std::string> base;
  } basi[] = {{"mx.example.com", "example.com"},   {"a.b.example.co.uk", "example.co.uk"},
              {"a.b.example.co.com", "co.com"},    {"mail.example.com.au", "example.com.au"},
              {".MX.Example.ORG.", "example.org"}, {"localhost", std::nullopt},
              {"x.y.gov.it", "y.gov.it"}};
  for (const auto& c : basi) EXPECT_EQ(WMailAutoconfig::DominioBase(c.host), c.base) << c.host;
  EXPECT_TRUE(WMailAutoconfig::Microsoft("Outlook.com."));
  EXPECT_TRUE(WMailAutoconfig::Microsoft("x.mail.protection.outlook.com"));
  EXPECT_TRUE(WMailAutoconfig::Microsoft("contoso.onmicrosoft.com"));
  // The suffix must begin at a label boundary; a plain ends-with test would accept this host.
  EXPECT_FALSE(WMailAutoconfig::Microsoft("notoutlook.com"));
  EXPECT_FALSE(WMailAutoconfig::Microsoft("example.test"));
}

// An HTTP client whose answers the test writes: per URL a status, a body and a delay.
class HttpFinto : public WHttp {
 public:
  struct Voce {
    int stato = 200;
    std::string corpo;
    std::chrono::milliseconds ritardo{0};
  };
  // Filled before the search starts, because Esegui reads it outside the lock. Keys must equal the
  // requested URL exactly.
  std::map<std::string, Voce> voci;
  // Records the request first, so that failed and cancelled ones are listed too, and then waits
  // out the delay and answers.
  WHttpRisposta Esegui(const WHttpRichiesta& r, std::stop_token st) override {
    {
      // One lock covers the four vectors, so the same index describes the same request in each. It
      // is released before the wait, so a slow answer does not hold up other requests.
      std::lock_guard g(m_);
      chiesti.push_back(r.Url);
      limiti.push_back(r.TempoLimite);
      // The placeholder shows a request that left the choice of protocols to the client, which a
      // comparison with "https" then catches.
      protocolli.push_back(r.Protocolli.value_or("(del client)"));
      std::string guardia;
      for (const char* ip : {"127.0.0.1", "192.168.1.10", "10.0.0.1", "8.8.8.8"}) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        // A request without a guard counts as allowing each address, so a forgotten guard shows up
        // as "+" on the private ones.
        bool si = !r.Consenti || r.Consenti(reinterpret_cast<const sockaddr*>(&a), sizeof a);
        guardia += std::string(guardia.empty() ? "" : " ") + ip + (si ? "+" : "-");
      }
      guardie.push_back(guardia);
    }
    auto it = voci.find(r.Url);
    // An unlisted URL acts like an unknown host, so a test lists just the sources that should
    // answer.
    if (it == voci.end()) throw WHttpException("richiesta HTTP fallita: host sconosciuto");
    auto fine = std::chrono::steady_clock::now() + it->second.ritardo;
    // Waits in short steps so that a stop request is noticed within a few milliseconds and not
    // after the full delay.
    while (std::chrono::steady_clock::now() < fine) {
      if (st.stop_requested()) throw WAnnullato("operazione annullata");
      std::this_thread::sleep_for(2ms);
    }
    WHttpRisposta risposta;
    risposta.Stato = it->second.stato;
    risposta.Corpo = it->second.corpo;
    return risposta;
  }
  std::vector<std::string> chiesti;
  std::vector<std::chrono::milliseconds> limiti;
  std::vector<std::string> protocolli;
  std::vector<std::string> guardie;  // per request: each test address with "+" (allowed) or "-"

 private:
  std::mutex m_;
};

// Base of the ISPDB addresses; the domain looked up is appended to it.
const std::string kIspdb = "https://autoconfig.thunderbird.net/v1.1/";

// DNS records by name. A name missing from a map gives an empty answer, not an error.
struct Dns {
  std::map<std::string, std::vector<WDnsMx>> mx;
  std::map<std::string, std::vector<WDnsSrv>> srv;
  std::map<std::string, std::string> cname;
  std::map<std::string, std::vector<std::string>> txt;
  // The returned function holds this object's address, so the Dns must outlive the search that
  // uses it. The same goes for the three below.
  WMailAutoconfig::FonteMx Mx() const {
    return [this](const std::string& n) { auto it = mx.find(n); return it == mx.end() ? std::vector<WDnsMx>{} : it->second; };
  }
  WMailAutoconfig::FonteSrv Srv() const {
    return [this](const std::string& n) { auto it = srv.find(n); return it == srv.end() ? std::vector<WDnsSrv>{} : it->second; };
  }
  WMailAutoconfig::FonteCname Cname() const {
    return [this](const std::string& n) { auto it = cname.find(n); return it == cname.end() ? std::optional<std::string>{} : it->second; };
  }
  WMailAutoconfig::FonteTxt Txt() const {
    return [this](const std::string& n) { auto it = txt.find(n); return it == txt.end() ? std::vector<std::string>{} : it->second; };
  }
};

struct Esito {
  std::optional<WMailParametri> p;
  std::vector<std::string> avanzamento;
};

// Runs one search that cannot be cancelled, as the stop token is empty, and collects the progress
// messages in the order they arrive.
Esito Cerca(HttpFinto& http, const Dns& dns, const std::string& indirizzo) {
  Esito e;
  std::mutex m;
  // The callback refers to the locals e and m, so it must not run after CercaAsync has returned.
  e.p = WMailAutoconfig::CercaAsync(http, indirizzo, dns.Mx(), dns.Srv(),
                                    [&](const std::string& t) {
                                      std::lock_guard g(m);
                                      e.avanzamento.push_back(t);
                                    },
                                    {}, dns.Cname(), dns.Txt());
  return e;
}

// A missing "@", local part or domain ends the search before any progress message or request.
TEST(WMailAutoconfigCerca, IndirizzoSenzaChiocciolaNonChiedeNulla) {
  HttpFinto http;
  Dns dns;
  for (const char* a : {"nessuno", "@example.test", "a@"}) {
    auto e = Cerca(http, dns, a);
    EXPECT_FALSE(e.p) << a;
    EXPECT_TRUE(e.avanzamento.empty()) << a;
  }
  EXPECT_TRUE(http.chiesti.empty());
}

// Every probe, the MX one included, goes over HTTPS only and only to public addresses: the domain
// and its DNS records are outside data and must not steer a request into this machine or its LAN.
TEST(WMailAutoconfigCerca, SondeSoloHttpsVersoIndirizziPubblici) {
  HttpFinto http;
  Dns dns;
  dns.mx["example.test"] = {{10, "mx.provider.test"}};
  auto e = Cerca(http, dns, "mario@example.test");
  EXPECT_FALSE(e.p);
  // Two requests go to the domain itself, one to the ISPDB for example.test and one for
  // provider.test, the base of the MX host. The assertion also protects the indexing below.
  ASSERT_EQ(http.chiesti.size(), 4u);
  for (size_t i = 0; i < http.chiesti.size(); ++i) {
    EXPECT_EQ(http.protocolli[i], "https") << http.chiesti[i];
    EXPECT_EQ(http.guardie[i], "127.0.0.1- 192.168.1.10- 10.0.0.1- 8.8.8.8+") << http.chiesti[i];
  }
}

TEST(WMailAutoconfigCerca, OrdineDelleFontiRispettatoAncheSeUnaSuccessivaRispondePrima) {
  HttpFinto http;
  Dns dns;
  std::string doc = Documento(Server("incomingServer", "imap", "imap.example.test", "993", "SSL"));
  // The first source answers after 300 ms and the second at once. The slower one must still win,
  // because order decides and not speed.
  http.voci["https://autoconfig.example.test/mail/config-v1.1.xml"] = {200, doc, 300ms};
  http.voci["https://example.test/.well-known/autoconfig/mail/config-v1.1.xml"] = {200, doc, 0ms};
  dns.srv["_imaps._tcp.example.test"] = {{0, 0, 993, "srv.example.test."}};
  auto e = Cerca(http, dns, "Mario@EXAMPLE.test");
  ASSERT_TRUE(e.p);
  EXPECT_EQ(e.p->Fonte, "autoconfig del dominio");
  // The user name keeps the case it was typed in, although the domain is lower-cased for the
  // requests.
  EXPECT_EQ(e.p->Utente, "Mario@EXAMPLE.test");
  // The range below takes six elements, so a shorter list must stop the test here.
  ASSERT_GE(e.avanzamento.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(e.avanzamento.begin(), e.avanzamento.begin() + 6),
            (std::vector<std::string>{"autoconfig del dominio", "well-known del dominio", "ISPDB di Mozilla",
                                      "MX del dominio", "SRV del dominio", "Autodiscover del dominio"}));
  // Every probe runs under the 8-second limit.
  for (auto l : http.limiti) EXPECT_EQ(l, 8000ms);
  // The domain is lower-cased in every address asked.
  for (const auto& u : http.chiesti) EXPECT_EQ(u.find("EXAMPLE"), std::string::npos) << u;
}

TEST(WMailAutoconfigCerca, MxVersoIspdbSrvAutodiscoverSpf) {
  std::string docIspdb = Documento(Server("incomingServer", "imap", "imap.provider.test", "993", "SSL"));
  {
    HttpFinto http;
    Dns dns;
    // The MX with the lowest preference lies in the searched domain itself, so the next one is
    // used. Its base is provider.co.uk, and the third host must not be asked about.
    dns.mx["example.test"] = {{5, "mx.example.test"}, {10, "mx1.provider.co.uk"}, {20, "mx.other.test"}};
    http.voci[kIspdb + "provider.co.uk"] = {200, docIspdb, 0ms};
    auto e = Cerca(http, dns, "a@example.test");
    ASSERT_TRUE(e.p);
    EXPECT_EQ(e.p->Fonte, "MX -> ISPDB provider.co.uk");
    EXPECT_NE(std::find(e.avanzamento.begin(), e.avanzamento.end(), "ISPDB del server di posta (provider.co.uk)"),
              e.avanzamento.end());
    EXPECT_EQ(std::count(http.chiesti.begin(), http.chiesti.end(), kIspdb + "other.test"), 0);
  }
  {
    HttpFinto http;
    Dns dns;
    dns.mx["example.test"] = {{0, "example-test.mail.protection.outlook.com"}};
    http.voci[kIspdb + "outlook.com"] = {200, docIspdb, 0ms};
    auto e = Cerca(http, dns, "a@example.test");
    ASSERT_TRUE(e.p);
    // The ISPDB document names imap.provider.test, but an MX at Microsoft must give the fixed
    // Microsoft 365 settings instead.
    EXPECT_EQ(*e.p, WMailAutoconfig::Microsoft365("a@example.test", "MX -> ISPDB outlook.com"));
  }
  {
    HttpFinto http;
    Dns dns;
    // The dots around the target must be removed. The service name decides the security: _imap
    // means STARTTLS, while _imaps in the next block means TLS.
    dns.srv["_imap._tcp.example.test"] = {{0, 0, 143, ".imap.example.test."}};
    dns.srv["_submission._tcp.example.test"] = {{0, 0, 587, "smtp.example.test"}};
    auto e = Cerca(http, dns, "a@example.test");
    EXPECT_EQ(e.p, (WMailParametri{"imap.example.test", 143, S::StartTls, "smtp.example.test", 587, S::StartTls,
                                   "a@example.test", "SRV del dominio", std::nullopt, false}));
  }
  {
    HttpFinto http;
    Dns dns;
    // With no submission record the outgoing side keeps the same defaults as in the parser: empty
    // host, 465, TLS.
    dns.srv["_imaps._tcp.example.test"] = {{0, 0, 993, "imap.example.test"}};
    auto e = Cerca(http, dns, "a@example.test");
    EXPECT_EQ(e.p, (WMailParametri{"imap.example.test", 993, S::Tls, "", 465, S::Tls, "a@example.test",
                                   "SRV del dominio", std::nullopt, false}));
  }
  {
    HttpFinto http;
    Dns dns;
    // The record supplies just the host. It serves for both IMAP and SMTP with fixed ports, so the
    // 443 of the record does not appear in the result.
    dns.srv["_autodiscover._tcp.example.test"] = {{0, 0, 443, "exchange.example.test."}};
    auto e = Cerca(http, dns, "a@example.test");
    EXPECT_EQ(e.p, (WMailParametri{"exchange.example.test", 993, S::Tls, "exchange.example.test", 587, S::StartTls,
                                   "a@example.test", "Autodiscover (SRV)", "Microsoft Exchange", false}));
  }
  {
    HttpFinto http;
    Dns dns;
    dns.cname["autodiscover.example.test"] = "autodiscover.outlook.com";
    auto e = Cerca(http, dns, "a@example.test");
    ASSERT_TRUE(e.p);
    EXPECT_EQ(e.p->Fonte, "Autodiscover (CNAME)");
  }
  // The SPF text is compared without regard to case, but the record must start with the version
  // tag: the second text has the right include and no tag, so it does not count.
  for (auto [testo, trovato] : std::vector<std::pair<std::string, bool>>{
           {"V=SPF1 INCLUDE:SPF.PROTECTION.OUTLOOK.COM -all", true},
           {"include:spf.protection.outlook.com", false}}) {
    HttpFinto http;
    Dns dns;
    // The SPF record comes second, so the search has to look past the first TXT entry.
    dns.txt["example.test"] = {"google-site-verification=x", testo};
    auto e = Cerca(http, dns, "a@example.test");
    EXPECT_EQ(e.p.has_value(), trovato) << testo;
    if (trovato) {
      EXPECT_EQ(e.p->Fonte, "SPF del dominio");
    }
    // The step is announced whether or not it finds anything.
    EXPECT_NE(std::find(e.avanzamento.begin(), e.avanzamento.end(), "SPF del dominio"), e.avanzamento.end());
  }
}

TEST(WMailAutoconfigCerca, AnnullamentoDelChiamanteDaNullo) {
  HttpFinto http;
  Dns dns;
  std::string doc = Documento(Server("incomingServer", "imap", "h", "993", "SSL"));
  // The delay is far longer than the time allowed below, so a quick return can only come from the
  // cancellation.
  http.voci["https://autoconfig.example.test/mail/config-v1.1.xml"] = {200, doc, 20000ms};
  std::stop_source s;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    s.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto p = WMailAutoconfig::CercaAsync(http, "a@example.test", dns.Mx(), dns.Srv(), {}, s.get_token(), dns.Cname(),
                                       dns.Txt());
  // Cancellation by the caller must give an empty result and not let WAnnullato escape.
  EXPECT_FALSE(p);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A thread still joinable when destroyed ends the program. The checks above use EXPECT, so a
  // failed one still reaches this line.
  t.join();
}

TEST(WMailAutoconfigCerca, NessunaFonteENullo) {
  HttpFinto http;
  Dns dns;
  // A 404 and the unknown hosts of the other probes both count as no answer, and the search ends
  // empty without throwing.
  http.voci["https://autoconfig.example.test/mail/config-v1.1.xml"] = {404, "", 0ms};
  EXPECT_FALSE(Cerca(http, dns, "a@example.test").p);
}

}  // namespace
