// OAuth2 against a fake authorisation and token server in the test program (HTTPS by the test CA).
// The "browser" is a function that follows the authorisation page's redirect to the loopback
// listener on a thread of its own.

#include "net/oauth2/WOAuth2.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "foundation/app/VelLog.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WLog.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"
#include "tests/support/VelTest.h"

namespace {

using namespace std::chrono_literals;
using Campi = std::vector<std::pair<std::string, std::string>>;

// Distinctive texts that the fake server hands out, so the log can later be searched for each of
// them.
constexpr const char* kCodice = "codice-segreto-4f1a";
constexpr const char* kAccesso = "accesso-segreto-77c2";
constexpr const char* kRinnovo = "rinnovo-segreto-91be";

// The test's own URL-safe encoding, kept apart from WOAuth2::Base64Url so that the fake server
// does not check the client with the client's own code. It drops the padding and swaps the two
// characters that are special in addresses.
std::string Base64Url(std::string_view s) {
  std::string b = CodificaBase64(s);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b;
}

// Only the middle piece carries data. The signature is a fixed word, so the client must read the
// identity without checking it.
std::string IdToken(const std::string& carico) {
  return Base64Url("{\"alg\":\"none\"}") + "." + Base64Url(carico) + ".firma";
}

// The wall clock stands still, so expiry times can be compared exactly, while the monotonic clock
// runs on, so that timeouts measured with it can still pass.
struct OrologioFisso : WOrologio {
  int64_t UtcTicks() const override { return WTempo::DaUnixSecondi(1'800'000'000); }
  std::chrono::steady_clock::time_point Monotono() const override { return std::chrono::steady_clock::now(); }
};

// Of a repeated name the first value is kept, and the order is lost; tests that care about order
// use the list itself.
std::map<std::string, std::string> Mappa(const Campi& c) { return {c.begin(), c.end()}; }

// The fake provider: checks what the client sends (PKCE included) the way a real one does.
class Fornitore {
 public:
  Fornitore() : server_([this](const velpeer::RichiestaHttp& r) { return Rispondi(r); }) {}

  // The client id and the extra parameter contain a space, a slash and an ampersand, so they
  // arrive intact only if the client encodes them. The host is the one used in the return address.
  WOAuth2Fornitore Descrizione(std::string host = "127.0.0.1") const {
    WOAuth2Fornitore f;
    f.UrlAutorizzazione = server_.Url("/authorize");
    f.UrlToken = server_.Url("/token");
    f.Ambito = "posta offline_access";
    f.IdClient = "client id/1";
    f.Parametri = {{"prompt", "select_account"}, {"extra", "a b&c"}};
    f.HostRitorno = std::move(host);
    return f;
  }

  // What the authorisation endpoint redirects with, besides the state (empty: a code).
  std::string ErroreRedirect;
  std::optional<std::string> StatoRedirect;  // replaces the state sent back
  // The next token answer (status, body) for the refresh tests; empty: the real exchange.
  std::optional<velpeer::RispostaHttp> RispostaToken;
  // What the last authorisation request carried. The list beside it keeps the order of the names,
  // which the map cannot.
  std::map<std::string, std::string> ParametriAutorizzazione;
  std::vector<std::string> OrdineAutorizzazione;
  // The fields of the last token request in the order sent, recorded also when the answer is
  // scripted.
  Campi CampiToken;

  velpeer::ServerHttps server_;

 private:
  // Plays both ends of the provider. The authorisation step stores the PKCE challenge and
  // redirects to the address the client gave; the token step hashes the verifier and compares it
  // with that challenge. The two must therefore come in this order.
  velpeer::RispostaHttp Rispondi(const velpeer::RichiestaHttp& r) {
    if (r.Metodo == "GET" && r.Percorso() == "/authorize") {
      auto campi = velpeer::ServerHttps::Modulo(r.Query());
      ParametriAutorizzazione = Mappa(campi);
      OrdineAutorizzazione.clear();
      for (auto& [n, v] : campi) OrdineAutorizzazione.push_back(n);
      // The client's own state is echoed unless a test replaces it, which lets a test forge the
      // return.
      std::string stato = StatoRedirect.value_or(ParametriAutorizzazione["state"]);
      std::string dove = ParametriAutorizzazione["redirect_uri"] + "?";
      if (ErroreRedirect.empty()) {
        sfida_ = ParametriAutorizzazione["code_challenge"];
        dove += std::string("code=") + kCodice + "&state=" + stato;
      } else {
        // The text goes in as it stands, so a test may give several parameters, already encoded.
        dove += ErroreRedirect + "&state=" + stato;
      }
      return {302, {{"Location", dove}}, ""};
    }
    if (r.Metodo == "POST" && r.Percorso() == "/token") {
      CampiToken = velpeer::ServerHttps::Modulo(r.Corpo);
      // Checked before the scripted answer is used, so the refresh tests also depend on the right
      // content type.
      if (r.Intestazione("Content-Type") != "application/x-www-form-urlencoded") return {415, {}, "{}"};
      if (RispostaToken) return *RispostaToken;
      auto c = Mappa(CampiToken);
      unsigned char d[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(c["code_verifier"].data()), c["code_verifier"].size(), d);
      // The challenge must equal the unpadded Base64 of the verifier's SHA-256. Without a stored
      // challenge the check fails, so a token request cannot succeed before an authorisation. The
      // length of 43 is what 32 bytes give without padding.
      bool pkce = !sfida_.empty() && Base64Url(std::string_view(reinterpret_cast<char*>(d), sizeof d)) == sfida_ &&
                  c["code_verifier"].size() == 43;
      // The return address must be the very one used in the authorisation request, port included.
      if (c["grant_type"] != "authorization_code" || c["code"] != kCodice || !pkce ||
          c["redirect_uri"] != ParametriAutorizzazione["redirect_uri"] || c["client_id"] != "client id/1")
        return {400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant","error_description":"pkce"})"};
      // The e-mail is empty on purpose: the client has to pass over it and take preferred_username
      // as the identity.
      return {200,
              {{"Content-Type", "application/json"}},
              std::string(R"({"token_type":"Bearer","access_token":")") + kAccesso + R"(","refresh_token":")" +
                  kRinnovo + R"(","expires_in":3599,"id_token":")" +
                  IdToken(R"({"email":"","preferred_username":"anna@example.test"})") + "\"}"};
    }
    return {404, {}, ""};
  }
  std::string sfida_;
};

// A browser: follows the page's redirect with its own client, optionally after a favicon request
// and a connection that sends nothing. Runs on its own thread.
struct Browser {
  // The optional entries override name resolution for this client alone, so a test can choose the
  // address that "localhost" leads to.
  explicit Browser(std::vector<std::string> risolvi = {}) {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    o.Risolvi = std::move(risolvi);
    http = std::make_unique<WHttp>(o);
  }
  // The opener returns true at once and the visit runs on another thread, because the sign-in
  // starts to wait for the return only after the opener has come back. The closure refers to this
  // Browser, which must stay in place until fatto is ready.
  std::function<bool(const std::string&)> Funzione(bool rumore = false) {
    return [this, rumore](const std::string& pagina) {
      fatto = std::async(std::launch::async, [this, pagina, rumore] {
        WHttpRichiesta r;
        r.Url = pagina;
        // The redirect is not followed automatically: its target is needed first, so that the
        // stray connections can reach the listener before the real return does.
        r.MaxRedirect = 0;
        auto a = http->Esegui(r);
        auto dove = a.Intestazione("Location");
        if (a.Stato != 302 || !dove) return;
        // Everything before the query, that is the listener's root with its final slash, to which
        // favicon.ico can be added directly.
        std::string radice = dove->substr(0, dove->find('?'));
        if (rumore) {
          auto favicon = http->Get(radice + "favicon.ico");
          stati.push_back(favicon.Stato);
          // Records 0 when the answer declares an empty body, -1 otherwise.
          stati.push_back(favicon.Intestazione("Content-Length") == "0" ? 0 : -1);
          stati.push_back(Grezzo(radice, "", true));                         // hangs up at once
          stati.push_back(Grezzo(radice, std::string(8192, 'x')));           // no line end in 8192 bytes
          stati.push_back(Grezzo(radice, "GET /?code=x&state=y HTTP/1.1"));  // never ends its line
          stati.push_back(Grezzo(radice));                                   // sends nothing
        }
        WHttpRichiesta indietro;
        indietro.Url = *dove;
        indietro.TempoLimite = 30s;
        // Lets every address through and serves only to note which family the connection used.
        indietro.Consenti = [this](const sockaddr* indirizzo, socklen_t) {
          famiglia = indirizzo->sa_family;
          return true;
        };
        ritorno = http->Esegui(indietro);
      });
      return true;
    };
  }
  // Connects to the listener, sends nothing and reads the answer: 404 expected.
  // Connects to the listener, sends `dati` (nothing: a silent peer) and reads the answer: 404
  // expected. With `chiudi` it hangs up at once instead and reports 0.
  static int Grezzo(const std::string& radice, const std::string& dati = {}, bool chiudi = false) {
    int porta = std::stoi(radice.substr(radice.rfind(':') + 1));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each failure has its own negative value, so a mismatch in the list of results tells the
    // step: -2 for connecting, -4 and -5 for sending, -3 for an unexpected answer.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -2;
    if (chiudi) {
      linger l{1, 0};  // a reset, not an orderly close
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      // Part of a request line goes out first, so the listener has accepted data in hand when the
      // reset arrives. MSG_NOSIGNAL turns a broken connection into an error code instead of a
      // signal that would end the program.
      if (send(fd, "GET /", 5, MSG_NOSIGNAL) != 5) return -5;
      close(fd);
      return 0;
    }
    if (!dati.empty() && send(fd, dati.data(), dati.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(dati.size()))
      return -4;
    std::string risposta;
    char b[512];
    // Reads until the other side closes or fails, so this returns only if the listener closes the
    // connection after its answer.
    for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) risposta.append(b, static_cast<size_t>(n));
    close(fd);
    // Both the status line and the empty body are required, so a 404 with content would count as
    // wrong.
    return risposta.rfind("HTTP/1.1 404 Not Found\r\n", 0) == 0 &&
                   risposta.find("Content-Length: 0\r\n") != std::string::npos
               ? 404
               : -3;
  }
  std::unique_ptr<WHttp> http;
  std::vector<int> stati;
  WHttpRisposta ritorno;
  std::atomic<int> famiglia{AF_UNSPEC};  // of the address the redirect went to
  // Last, so that it is destroyed first: a failed sign-in still waits for the browser's thread
  // before what that thread writes to goes away.
  std::future<void> fatto;
};

class WOAuth2Prova : public ::testing::Test {
 protected:
  // Called while http_ is being initialised, which is fine because it uses no member.
  WHttp::Opzioni Opzioni() {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    return o;
  }
  OrologioFisso orologio_;
  Fornitore fornitore_;
  WHttp http_{Opzioni()};
};

TEST_F(WOAuth2Prova, AccessoConPkceETokenNonNelRegistro) {
  veltest::CartellaTemporanea dir;
  // Started before the sign-in so that everything the sign-in logs ends up in the file searched at
  // the end.
  VelLog::Avvia((dir / "velastro.log").string(), false);
  WOAuth2 o(fornitore_.Descrizione(), &http_);
  o.Orologio = &orologio_;
  o.AttesaRichiesta = 2s;  // the silent connection is answered after this
  // Holds each character that HTML must escape; the page expected below shows them replaced.
  o.TestoPagina = "Fatto <bene> & \"pulito\" l'accesso";
  Browser b;
  o.ApriBrowser = b.Funzione(true);
  WOAuth2Token t = o.AutorizzaAsync(std::string("anna@example.test"));
  // Waits for the browser's thread before its results are read, and passes on any exception it
  // met.
  b.fatto.get();

  EXPECT_EQ(t.Accesso, kAccesso);
  EXPECT_EQ(t.Rinnovo, kRinnovo);
  EXPECT_EQ(t.Identita, "anna@example.test");
  // The lifetime the server declared, 3599 seconds, counted from the fixed clock.
  EXPECT_EQ(t.Scadenza.UtcTicks(), orologio_.UtcTicks() + 3599 * TicksPerSecondo);
  // The favicon, a peer that hangs up, endless or unfinished request lines and a silent
  // connection got 404 (or nothing) and did not end the wait.
  EXPECT_EQ(b.stati, (std::vector<int>{404, 0, 0, 404, 404, 404}));
  EXPECT_EQ(b.ritorno.Stato, 200);
  EXPECT_EQ(
      b.ritorno.Corpo,
      "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"font-family:sans-serif;padding:40px\">"
      "<p>Fatto &lt;bene&gt; &amp; &quot;pulito&quot; l&#39;accesso</p></body></html>");
  EXPECT_EQ(b.ritorno.Intestazione("Content-Type"), "text/html; charset=utf-8");

  auto& p = fornitore_.ParametriAutorizzazione;
  EXPECT_EQ(fornitore_.OrdineAutorizzazione,
            (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state", "code_challenge",
                                      "code_challenge_method", "login_hint", "prompt", "extra"}));
  EXPECT_EQ(p["response_type"], "code");
  EXPECT_EQ(p["client_id"], "client id/1");
  EXPECT_EQ(p["scope"], "posta offline_access");
  EXPECT_EQ(p["code_challenge_method"], "S256");
  // Without padding, 32 bytes encode to 43 characters and 16 bytes to 22, so these lengths also
  // bound how much randomness the state can hold.
  EXPECT_EQ(p["code_challenge"].size(), 43u);
  EXPECT_EQ(p["state"].size(), 22u);
  EXPECT_EQ(p["extra"], "a b&c");
  EXPECT_EQ(p["redirect_uri"].rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(p["redirect_uri"].back(), '/');
  // The verifier is new at each sign-in, so it is taken from the token request in order to look
  // for it in the log.
  const std::string verificatore = Mappa(fornitore_.CampiToken)["code_verifier"];

  // Logging is closed before the file is read, so the search covers the finished log.
  WLog::Quit();
  std::string registro = veltest::LeggiFile(dir / "velastro.log");
  // The log must contain the sign-in line; otherwise an empty file would pass the search for
  // secrets below.
  EXPECT_NE(registro.find("accesso OAuth2"), std::string::npos);
  for (const std::string& segreto :
       {std::string(kCodice), std::string(kAccesso), std::string(kRinnovo), verificatore, p["state"]})
    EXPECT_EQ(registro.find(segreto), std::string::npos) << segreto;
}

TEST_F(WOAuth2Prova, RitorniRifiutati) {
  struct Caso {
    std::string errore;
    std::optional<std::string> stato;
    std::string atteso;
  };
  // The state is judged before the error. In the description both the plus sign and %20 become
  // spaces, and an empty description adds no brackets. An "error" that is present but empty still
  // counts as a refusal, not as a missing code.
  const std::vector<Caso> casi = {
      {"", "stato-falso", "il parametro state non corrisponde: accesso annullato per sicurezza"},
      {"error=access_denied", std::nullopt, "accesso negato: access_denied"},
      {"error=access_denied&error_description=l+utente+ha%20rifiutato", std::nullopt,
       "accesso negato: access_denied (l utente ha rifiutato)"},
      {"error=access_denied&error_description=", std::nullopt, "accesso negato: access_denied"},
      // An error sent with a wrong state is not believed: any local program can reach the listener.
      {"error=access_denied", "stato-falso", "il parametro state non corrisponde: accesso annullato per sicurezza"},
      {"error=", std::nullopt, "accesso negato: "},
  };
  for (const auto& c : casi) {
    fornitore_.ErroreRedirect = c.errore;
    fornitore_.StatoRedirect = c.stato;
    WOAuth2 o(fornitore_.Descrizione(), &http_);
    Browser b;
    o.ApriBrowser = b.Funzione();
    try {
      o.AutorizzaAsync(std::nullopt);
      ADD_FAILURE() << c.errore;
    } catch (const WOAuth2Exception& e) {
      EXPECT_EQ(e.Messaggio(), c.atteso) << c.errore;
    }
    // The refusal is thrown on this thread while the browser may still be reading its page, so its
    // answer is checked only after this.
    b.fatto.get();
    EXPECT_EQ(b.ritorno.Stato, 200) << c.errore;  // the browser still gets the page
    EXPECT_EQ(fornitore_.ParametriAutorizzazione.count("login_hint"), 0u);
  }
  // A redirect with the right state and no code.
  fornitore_.ErroreRedirect = "code=";
  // The true state is echoed again, so the return passes that check and fails only for its empty
  // code.
  fornitore_.StatoRedirect.reset();
  WOAuth2 o(fornitore_.Descrizione(), &http_);
  Browser b;
  o.ApriBrowser = b.Funzione();
  try {
    o.AutorizzaAsync(std::string());
    ADD_FAILURE();
  } catch (const WOAuth2Exception& e) {
    EXPECT_EQ(e.Messaggio(), "nessun codice di autorizzazione ricevuto");
  }
  b.fatto.get();
}

// Binds to ::1 on a port chosen by the system. Creating the socket is not proof enough: it can
// succeed on a machine that has no IPv6 loopback address.
bool Ipv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(WOAuth2Prova, LocalhostSuIpv6) {
  if (!Ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  WOAuth2 o(fornitore_.Descrizione("localhost"), &http_);
  // The browser's resolver gives ::1 for "localhost": the second listener must answer.
  std::string porta;
  o.ApriBrowser = [&](const std::string& pagina) {
    auto p = velpeer::ServerHttps::Modulo(pagina.substr(pagina.find('?') + 1));
    std::string ritorno = Mappa(p)["redirect_uri"];
    EXPECT_EQ(ritorno.rfind("http://localhost:", 0), 0u) << ritorno;
    porta = ritorno.substr(17, ritorno.size() - 18);
    return true;
  };
  // The browser must be built once the port is known: wrap the opener.
  auto apri = o.ApriBrowser;
  std::unique_ptr<Browser> b;
  o.ApriBrowser = [&](const std::string& pagina) {
    apri(pagina);
    // Maps localhost on that port to ::1 only, so the IPv4 listener cannot answer in place of the
    // IPv6 one.
    b = std::make_unique<Browser>(std::vector<std::string>{"localhost:" + porta + ":[::1]"});
    return b->Funzione()(pagina);
  };
  WOAuth2Token t = o.AutorizzaAsync(std::nullopt);
  b->fatto.get();
  EXPECT_EQ(t.Accesso, kAccesso);
  EXPECT_EQ(b->ritorno.Stato, 200);
  // Proves that the return really travelled over IPv6.
  EXPECT_EQ(b->famiglia, AF_INET6);
}

TEST_F(WOAuth2Prova, AttesaScadutaAnnullamentoEBrowserMancante) {
  WOAuth2 o(fornitore_.Descrizione(), &http_);
  o.ApriBrowser = [](const std::string&) { return true; };  // nobody comes back
  // 1.2 seconds is 0.02 minutes, which the message writes with the Italian decimal comma.
  o.AttesaMassima = 1200ms;
  try {
    o.AutorizzaAsync(std::nullopt);
    ADD_FAILURE();
  } catch (const WOAuth2Exception& e) {
    EXPECT_EQ(e.Messaggio(), "accesso non completato entro 0,02 minuti");
  }

  std::stop_source fonte;
  // Long enough that the stop, and not the timeout, has to end the next call.
  o.AttesaMassima = 300s;
  o.ApriBrowser = [&](const std::string&) {
    fonte.request_stop();
    return true;
  };
  EXPECT_THROW(o.AutorizzaAsync(std::nullopt, fonte.get_token()), WAnnullato);

  // An opener that reports failure must end the sign-in with its own message, not leave it waiting
  // for a return.
  o.ApriBrowser = [](const std::string&) { return false; };
  try {
    o.AutorizzaAsync(std::nullopt);
    ADD_FAILURE();
  } catch (const WOAuth2Exception& e) {
    EXPECT_EQ(e.Messaggio(), "impossibile aprire il browser per l'accesso");
  }
}

TEST_F(WOAuth2Prova, RispostePerIlRinnovo) {
  struct Caso {
    int stato;
    std::string corpo;
    std::string errore;  // expected message, or empty for a token
  };
  // An "error" member is a refusal even with status 200 and a token beside it, and a null one
  // counts too, leaving the brackets empty. A body that is not JSON is reported with its HTTP
  // status. An access_token that is null is treated as missing.
  const std::vector<Caso> casi = {
      {400, R"({"error":"invalid_grant","error_description":"expired"})", "token rifiutato (invalid_grant: expired)"},
      {400, R"({"error":"invalid_grant"})", "token rifiutato (invalid_grant)"},
      {200, R"({"error":"invalid_request","access_token":"x"})", "token rifiutato (invalid_request)"},
      {401, R"({"error":null})", "token rifiutato ()"},
      {502, "<html><body>Bad Gateway</body></html>", "risposta del server dei token non valida (HTTP 502)"},
      {200, "", "risposta del server dei token non valida (HTTP 200)"},
      {200, R"({"token_type":"Bearer"})", "access_token mancante"},
      {200, R"({"access_token":null})", "access_token mancante"},
  };
  for (const auto& c : casi) {
    fornitore_.RispostaToken = velpeer::RispostaHttp{c.stato, {}, c.corpo};
    WOAuth2 o(fornitore_.Descrizione(), &http_);
    try {
      o.RinnovaAsync("r-vecchio");
      ADD_FAILURE() << c.corpo;
    } catch (const WOAuth2Exception& e) {
      EXPECT_EQ(e.Messaggio(), c.errore) << c.corpo;
    }
  }

  struct Token {
    std::string corpo;
    std::optional<std::string> rinnovo;
    int64_t durata;
    std::optional<std::string> identita;
  };
  // A missing refresh token keeps the old one, but an explicit null clears it. A lifetime written
  // as text is accepted; one that is too large or not whole falls back to 3600 seconds. In the
  // last case the e-mail is a number, so the identity comes from upn.
  const std::vector<Token> token = {
      {R"({"access_token":"a"})", "r-vecchio", 3600, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r-nuovo","expires_in":120})", "r-nuovo", 120, std::nullopt},
      {R"({"access_token":"a","refresh_token":null,"expires_in":"1200"})", std::nullopt, 1200, std::nullopt},
      {R"({"access_token":"a","expires_in":99999999999})", "r-vecchio", 3600, std::nullopt},
      {R"({"access_token":"a","expires_in":12.5})", "r-vecchio", 3600, std::nullopt},
      {R"({"access_token":"a","id_token":")" + IdToken(R"({"upn":"u@example.test","email":7})") + "\"}", "r-vecchio",
       3600, "u@example.test"},
  };
  for (const auto& t : token) {
    fornitore_.RispostaToken = velpeer::RispostaHttp{200, {}, t.corpo};
    WOAuth2 o(fornitore_.Descrizione(), &http_);
    o.Orologio = &orologio_;
    WOAuth2Token r = o.RinnovaAsync("r-vecchio");
    EXPECT_EQ(r.Accesso, "a");
    EXPECT_EQ(r.Rinnovo, t.rinnovo) << t.corpo;
    EXPECT_EQ(r.Scadenza.UtcTicks(), orologio_.UtcTicks() + t.durata * TicksPerSecondo) << t.corpo;
    EXPECT_EQ(r.Identita, t.identita) << t.corpo;
  }
  // The whole list is compared, so an additional field, a secret included, would fail here.
  EXPECT_EQ(fornitore_.CampiToken,
            (Campi{{"grant_type", "refresh_token"}, {"refresh_token", "r-vecchio"}, {"client_id", "client id/1"}}));

  // A provider secret is sent after the caller's fields; the Microsoft provider has none.
  auto google = WOAuth2Fornitore::Google("id-g", "segreto-g");
  // Only the token address is turned to the fake server, which still gives the last scripted
  // answer from the loop above; the provider's other settings stay as built.
  google.UrlToken = fornitore_.Descrizione().UrlToken;
  WOAuth2 g(google, &http_);
  g.RinnovaAsync("r");
  EXPECT_EQ(fornitore_.CampiToken.back(), (std::pair<std::string, std::string>{"client_secret", "segreto-g"}));
  auto ms = WOAuth2Fornitore::Microsoft("id-m", "organizations");
  EXPECT_FALSE(ms.SegretoClient);
  EXPECT_EQ(ms.HostRitorno, "localhost");
  EXPECT_TRUE(ms.UrlToken.ends_with("/organizations/oauth2/v2.0/token")) << ms.UrlToken;
  EXPECT_TRUE(ms.UrlAutorizzazione.ends_with("/organizations/oauth2/v2.0/authorize")) << ms.UrlAutorizzazione;
  ms.UrlToken = fornitore_.Descrizione().UrlToken;
  WOAuth2 m(ms, &http_);
  m.RinnovaAsync("r");
  // Three fields are the grant type, the refresh token and the client id, so no secret was added.
  EXPECT_EQ(fornitore_.CampiToken.size(), 3u);
  EXPECT_EQ(google.HostRitorno, "127.0.0.1");
  EXPECT_EQ(google.Parametri, (Campi{{"access_type", "offline"}, {"prompt", "consent"}}));
}

TEST(WOAuth2Funzioni, IdentitaQueryEBase64) {
  // An empty or null claim is passed over in favour of the next one, and email wins over upn when
  // both are filled. The "name" claim is not accepted as an identity. A missing token or a
  // malformed one gives nullopt instead of an exception.
  EXPECT_EQ(WOAuth2::IdentitaDa(IdToken(R"({"email":"","preferred_username":"p@x"})")), "p@x");
  EXPECT_EQ(WOAuth2::IdentitaDa(IdToken(R"({"email":"e@x","upn":"u@x"})")), "e@x");
  EXPECT_EQ(WOAuth2::IdentitaDa(IdToken(R"({"email":null,"name":"n"})")), std::nullopt);
  EXPECT_EQ(WOAuth2::IdentitaDa(std::string("un-solo-pezzo")), std::nullopt);
  EXPECT_EQ(WOAuth2::IdentitaDa(std::nullopt), std::nullopt);
  EXPECT_EQ(WOAuth2::IdentitaDa(std::string("a.!!!.c")), std::nullopt);
  EXPECT_EQ(WOAuth2::IdentitaDa(std::string("a.") + Base64Url("[1,2]")), std::nullopt);
  EXPECT_EQ(WOAuth2::IdentitaDa(std::string("a.") + Base64Url("{\"email\":\"x@y\"")), std::nullopt);

  using M = std::map<std::string, std::string>;
  // The last value of a repeated name wins, unlike in Mappa. An escaped plus stays a plus while a
  // bare one becomes a space, and a name without an equals sign gets an empty value.
  EXPECT_EQ(WOAuth2::ParametriQuery("GET /?code=a%2Bb+c&state=s&state=t&vuoto HTTP/1.1"),
            (M{{"code", "a+b c"}, {"state", "t"}, {"vuoto", ""}}));
  EXPECT_EQ(WOAuth2::ParametriQuery("GET /favicon.ico HTTP/1.1"), M{});
  EXPECT_EQ(WOAuth2::ParametriQuery("GET"), M{});
  EXPECT_EQ(WOAuth2::ParametriQuery("GET  /?code=x HTTP/1.1"), M{});  // the target is the empty piece
  // Empty pieces between ampersands are skipped, but "=2" is kept under an empty name.
  EXPECT_EQ(WOAuth2::ParametriQuery("GET /?&&a=1&&=2 HTTP/1.1"), (M{{"a", "1"}, {"", "2"}}));

  // 300 seconds give 5 minutes and 90 give 1,5: decimals appear only when needed, and 1200 has no
  // thousands separator.
  EXPECT_EQ(WOAuth2::TestoAttesaScaduta(std::chrono::seconds(300)), "accesso non completato entro 5 minuti");
  EXPECT_EQ(WOAuth2::TestoAttesaScaduta(std::chrono::seconds(90)), "accesso non completato entro 1,5 minuti");
  EXPECT_EQ(WOAuth2::TestoAttesaScaduta(std::chrono::hours(20)), "accesso non completato entro 1200 minuti");

  // These two bytes are "+/8=" in ordinary Base64, so one case covers both replaced characters and
  // the dropped padding.
  EXPECT_EQ(WOAuth2::Base64Url("\xfb\xff"), "-_8");
  // RFC 7636 appendix B.
  const std::string verificatore = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verificatore.data()), verificatore.size(), d);
  EXPECT_EQ(WOAuth2::Base64Url(std::string_view(reinterpret_cast<char*>(d), sizeof d)),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The literal is split after \x01 because a hexadecimal escape would also swallow the "a" of
  // "auth".
  EXPECT_EQ(WOAuth2::XOAuth2("u@x", "tok"), CodificaBase64("user=u@x\x01"
                                                           "auth=Bearer tok\x01\x01"));
}

}  // namespace

namespace {

TEST(WOAuth2Browser, ApritoreDiSistemaSenzaShell) {
  namespace fs = std::filesystem;
  veltest::CartellaTemporanea tmp;
  fs::create_directories(tmp / "bin");
  // PATH holds only this directory, still empty, so an opener installed on the machine cannot be
  // found.
  veltest::VariabileAmbiente path("PATH", (tmp / "bin").native());
  veltest::VariabileAmbiente finto("VELASTRO_FINTO", tmp.Percorso().native());
  EXPECT_FALSE(WOAuth2::ApriBrowserDiSistema("https://login.example.test/a"));  // no opener at all

  veltest::ScriviFile(tmp / "bin" / "xdg-open",
                      "#!/bin/sh\nprintf '%s|%s|fine' \"$#\" \"$1\" > \"$VELASTRO_FINTO/argomenti\"\n");
  fs::permissions(tmp / "bin" / "xdg-open", fs::perms::owner_all);
  // Quotes, a command substitution, a semicolon and backquotes: a shell would act on them, so the
  // address arrives unchanged only if none reads it.
  const std::string pagina = "https://login.example.test/authorize?a=1&b='$(touch x)'&c=;`id`";
  EXPECT_TRUE(WOAuth2::ApriBrowserDiSistema(pagina));
  // The opener may return before the script has finished, so this waits for the closing mark; the
  // file's mere existence could mean a half-written text.
  ASSERT_TRUE(veltest::AttendiCondizione(
      [&] { return fs::exists(tmp / "argomenti") && veltest::LeggiFile(tmp / "argomenti").ends_with("|fine"); },
      std::chrono::seconds(20)));
  // One argument, never re-read by a shell.
  EXPECT_EQ(veltest::LeggiFile(tmp / "argomenti"), "1|" + pagina + "|fine");
  // Refused although an opener is now available, so the refusal is due to the address itself.
  EXPECT_FALSE(WOAuth2::ApriBrowserDiSistema("file:///etc/passwd"));
}

}  // namespace
